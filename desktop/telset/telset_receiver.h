// The telephone-set channel's receiver thread and the dispatcher of the
// server's replies. The receiver reads everything the server sends on the
// channel, cuts it into lines, finds the Telset each line belongs to by its
// tag, classifies the line and hands the reply code to the dispatcher,
// which moves the Telset's state, position and length, sets the events the
// player dialog and the play threads watch, and collects and shows error
// texts. A fetch start goes to the message fetch reader (telset_fetch_api.h).
//
// One receiver per channel; it holds the reply mutex while it handles the
// lines of one receive, so no Telset is made or destroyed meanwhile. Error
// boxes of a receive are shown once the mutex has been let go.
#pragma once

#include <atomic>
#include <cstdint>

class Telset;

// The reply code the dispatcher is handling; copied into a Telset's last
// error code whenever an error text is added.
extern std::atomic<int> g_TelsetLastReplyCode;

// The receiver thread: `telset` is the Telset that started the channel (its
// replies are the current ones until a tag names another). Runs until a
// receive fails, the server closes the connection or the channel is
// disconnected; then sets TelsetRPCInterfaceStopped. Always 0.
uint32_t TelsetClientInterface(void* telset);

// Handles one reply: `telset` may be null (no Telset for the reply), `text`
// is the reply's argument (a number at its start where the code has one).
// Always 0.
int VQcl_TelsetInfo2(Telset* telset, int code, const char* text, int reserved);

// The fetch literal's size noted for the Telset of `clientId`; 0 when the
// id is null or names none.
int GetTelsetLiteralSize(const char* clientId);

// Where the last CR LF of the data begins (the bytes before its CR); 0 when
// there is none or length is below 3.
int FindLastLineEnd(const char* data, int length);

// For the fetch reader on the receiver thread while it waits for more data:
// lets go of the reply mutex the receiver holds (nothing when it holds
// none), and takes it back. The retake answers 0 when it holds the mutex
// again, else the wait's result (0x102 timed out, -1 failed); the receiver
// then goes on without it and releases nothing it does not hold.
void TelsetReleaseReplyMutex();
int TelsetRetakeReplyMutex();

// How long the receiver waits for the reply mutex (10000 ms unless a test
// changes it); answers the wait it replaces.
uint32_t SetTelsetReplyWaitForTesting(uint32_t ms);
