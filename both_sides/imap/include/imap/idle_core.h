// IDLE (RFC 2177) on a stream of the IMAP library, as the desktop session
// and the web mailbox library both do it: starting it, waiting for what the
// server sends meanwhile, and ending it with DONE. Each side keeps its own
// per-stream state and its own way of reporting; the exchanges are these.
// Every reply is read by the reply grammar (imap/reply_grammar.h), and only
// whole replies reach the library's reader (imap/net_guard.h), however the
// server's bytes arrive: several replies in one read or one reply in many.
// For .cpp files of the layers over the library (it needs its headers).
#pragma once

#include <chrono>
#include <string>

#include "imap/driver_view.h"

namespace imapidle {

// The time a caller gives as seconds and microseconds, to the microsecond;
// a negative part counts as none.
std::chrono::microseconds WaitTime(long seconds, long microseconds);

// Sends IDLE through imap_send. True when the server answered with a
// continuation request, whatever its text; otherwise *failure holds the
// reply's text.
bool Start(MAILSTREAM* stream, imapview::LayoutErrorFn layoutError, std::string* failure);

// Sends DONE and waits for the tagged reply of the IDLE command `tag`
// (untagged data before it reaches the library). True for OK; otherwise
// *failure holds the reply's text (or says the connection broke).
bool Done(MAILSTREAM* stream, const std::string& tag, imapview::LayoutErrorFn layoutError, std::string* failure);

enum class Waited {
  kNothing,       // nothing whole came within the time
  kRead,          // every whole reply that came was read and applied
  kBroken,        // the connection broke: the library has its local failure reply
  kNoConnection,  // the stream has no TCP connection
};

struct WaitResult {
  Waited waited = Waited::kNothing;
  std::string text;        // the last reply's text (kRead, kBroken)
  bool idleEnded = false;  // the server sent the IDLE command's tagged reply
};

// Waits at most `wait` for server data while idling and reads every whole
// reply that is there: untagged data goes to the library (EXISTS, EXPUNGE,
// FETCH ...), the tagged reply of `idleTag` ends the IDLE, any other tagged
// reply is told as the library tells one (a warning).
WaitResult Wait(MAILSTREAM* stream, std::chrono::microseconds wait, const std::string& idleTag,
                imapview::LayoutErrorFn layoutError);

// 1 when the socket can be read (or the library holds unread bytes), 0 when
// `wait` passes first (rounded up to a millisecond), -1 for a missing or
// closed socket or an error.
int WaitInput(TCPSTREAM* stream, std::chrono::microseconds wait);

}  // namespace imapidle
