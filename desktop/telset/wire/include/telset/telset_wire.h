// The telephone-set channel's wire layer: once the channel login has logged
// the process-wide mail session on, these functions talk to the server
// directly on the socket of that session's connection, outside the IMAP
// library. They write the program's own command lines and read the server's
// reply data for the receiver thread; they also own the command record and
// its base64 coding, and the helpers that cut a reply into tag and lines.
//
// One process-wide connection state, no object. Senders run on the UI
// thread and on the receiver thread (the hang-up record); get_IMAP_message
// runs on the receiver thread only. No function throws.
//
// Results of the senders:
//   0                        sent
//   1                        not connected (or no number / no base64 text)
//   2                        the line does not fit the 1024-byte line buffer
//   TELSET_WIRE_BAD_ARGUMENT a tag, number or section that would break the
//                            line (a control character such as CR or LF,
//                            which would smuggle a command of its own into
//                            the logged-on session), or no tag; nothing sent
//   other                    the socket's errno (ETIMEDOUT when the server
//                            took no data within the session's time-out);
//                            the channel is then disconnected
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// An argument refused before anything was sent (outside the errno range).
constexpr int TELSET_WIRE_BAD_ARGUMENT = 888;
// Results of get_IMAP_message besides 0, 3 and errno values.
constexpr int TELSET_WIRE_NOT_CONNECTED = 777;
constexpr int TELSET_WIRE_NO_BUFFER = 555;
constexpr int TELSET_WIRE_FAULT = 9999;  // kept for callers; not produced here

// The most one get_IMAP_message call stores.
constexpr unsigned TELSET_WIRE_RECEIVE_MAX = 6600;
// Every command line is formatted into a buffer of this size.
constexpr size_t TELSET_WIRE_LINE_MAX = 1024;

// --- Connection state -------------------------------------------------------

// The socket of the mail session's connection, stored by the channel login.
extern std::atomic<int> g_TelsetSocket;
// 1 after a successful channel login until the first disconnect.
extern std::atomic<int> g_TelsetConnected;
// UID and body part number of the current message (the part is one more
// than the section number a fetch without section text asks for). The
// reply parser overwrites them when the server reports a new recording.
extern std::atomic<int> g_TelsetUid;
extern std::atomic<int> g_TelsetPart;
// The current body section text (at most 31 characters) while
// g_TelsetSectionSet is 1.
extern char g_TelsetSection[32];
extern int g_TelsetSectionSet;
// Set by the reply parser when the server reports a new recording.
extern std::atomic<int> g_TelsetNewMessage;
// Counter of the layer's own tags X0, X1, ...
extern std::atomic<int> g_TelsetXTagCounter;

// The channel login's first step: makes the disconnect lock ready (once per
// login; waits while a disconnect is still running).
void vqdc_IMAP_Telset_InitDisconnectLock();
// The channel login's last step: tag counter and new-message flag 0, the
// disconnect lock ready, `socket` stored, connected.
void vqdc_IMAP_Telset_Attach(int socket);

// --- Command record -----------------------------------------------------------

enum TelsetCommandCode : uint16_t {
  TELSET_CMD_OPEN = 30,          // value: current position in ms
  TELSET_CMD_PLAY = 31,          // value: start position in ms
  TELSET_CMD_RECORD = 32,        // value: current position in ms
  TELSET_CMD_SKIP_PLAYING = 33,  // value: signed skip in ms
  TELSET_CMD_SKIP = 34,          // value: signed skip in ms
  TELSET_CMD_STOP = 35,
  TELSET_CMD_CLOSE = 36,
  TELSET_CMD_HANGUP = 37,
  TELSET_CMD_REFRESH = 38,
  TELSET_CMD_DELETED = 39,
};

// One telephone-set command as the server reads it: 136 bytes, multi-byte
// fields little-endian. The posting functions write the fields out
// byte by byte, so the record's memory layout is only a convenience.
#pragma pack(push, 1)
struct TelsetCommand {
  uint16_t code;   // a TelsetCommandCode
  char text[128];  // zero-terminated, zero-filled; always empty here
  uint16_t reserved;
  int32_t value;
};
#pragma pack(pop)
static_assert(sizeof(TelsetCommand) == 136, "the server reads 136-byte records");
static_assert(offsetof(TelsetCommand, code) == 0, "code at 0");
static_assert(offsetof(TelsetCommand, text) == 2, "text at 2");
static_assert(offsetof(TelsetCommand, reserved) == 130, "reserved at 130");
static_assert(offsetof(TelsetCommand, value) == 132, "value at 132");

// A record with every text and reserved byte zero.
TelsetCommand vqdc_MakeTelsetCommand(uint16_t code, int32_t value = 0);
// The wire bytes of `count` records (136 × count bytes at `out`).
void vqdc_TelsetCommandBytes(const TelsetCommand* records, int count, unsigned char* out);

// --- Senders --------------------------------------------------------------------

// "<tag> X_BRISKO_TELSET_REGISTER <number>[ <extra>]\r\n" (extra only when
// not 0).
int vqdc_IMAP_Telset_Register(const char* number, const char* tag, unsigned extra = 0);
// "<tag> X_BRISKO_TELSET_UNREGISTER\r\n"
int vqdc_IMAP_Telset_UnRegister(const char* tag);
// "<tag> SELECT \"INBOX\"\r\n"
int vqdc_IMAP_Telset_Select(const char* tag);
// The \Deleted store of the current message under `tag`, then one
// TELSET_CMD_DELETED record under the layer's next X-tag: the store's
// socket error, else the post's result.
int vqdc_IMAP_Telset_MarkDeleted(const char* tag);
// "<tag> UID STORE <uid> +FLAGS (\\Read)\r\n"
int vqdc_IMAP_Telset_MarkRead(const char* tag);
// The current message's body section (the section text when set, else the
// part number less one). 1 also when newMessageOnly is not 0 and the server
// reported no new recording.
int vqdc_IMAP_Telset_Fetch(const char* tag, int newMessageOnly);
// "<tag> X_BRISKO_TELSET_POST_CMDS <uid> <part> <count> <base64>\r\n": at
// most five records fit a line (more answer 2).
int vqdc_IMAP_Telset_PostCmds(const TelsetCommand* records, int count, const char* tag);
// One TELSET_CMD_HANGUP record.
int vqdc_IMAP_Telset_PostCommand(const char* tag);

// --- State setters and queries -------------------------------------------------

// What a command sent under a tag was: another server's replies name no
// command, so a tagged status means what its command makes of it. One tag
// may name several commands at once; the server answers them in order.
enum TelsetSentKind : int {
  TELSET_SENT_NONE = 0,
  TELSET_SENT_SELECT,
  TELSET_SENT_FETCH,
  TELSET_SENT_STORE,
  TELSET_SENT_REGISTER,
  TELSET_SENT_UNREGISTER,
  TELSET_SENT_POST_CMDS,
};
// The kind of the oldest command under `tag` still unanswered, else of the
// last one sent under it (the most recent tags only); TELSET_SENT_NONE for
// one never sent, forgotten, or sent before the channel's login.
int vqdc_IMAP_Telset_SentKind(const char* tag);
// A tagged status under `tag` answered its oldest unanswered command.
void vqdc_IMAP_Telset_ReplyEnded(const char* tag);

void vqdc_IMAP_Telset_SetMessage(int uid, int part);
void vqdc_IMAP_Telset_GetMessage(int* uid, int* part);
// Null clears the section; a text of at most 31 characters without control
// characters becomes the section; anything else is ignored (the previous
// section stays).
void vqdc_IMAP_Telset_SetPart(const char* section);
int vqdc_IMAP_Telset_IsConnected();
// Closes the channel once per login (a concurrent second call returns at
// once): wakes a receiver blocked on the socket (shutdown: reading only
// when abort is 0, so the session's LOGOUT can still go out) and logs the
// process-wide mail session off with `abort`, which closes the socket.
void vqdc_IMAP_Telset_Disconnect(int abort);

// --- Receive and cut ---------------------------------------------------------------

// Limits of get_IMAP_message's waits, in ms.
constexpr long TELSET_WAIT_SESSION_TIMEOUT = 0;  // the mail session's time-out
constexpr long TELSET_WAIT_NO_LIMIT = -1;

// Receives one reply (at most TELSET_WIRE_RECEIVE_MAX bytes, `buffer` holds
// at least `size` bytes, `tag` at least 10): keeps receiving while the data
// so far do not end with CR LF; *more says whether they do not at the end.
// Unless *more was 1 on entry (the data continue a reply whose tag was
// already cut), the first chunk's tag and its blank are cut into `tag`.
//
// Waits: for the reply to begin, up to idleTimeoutMs (no limit by default:
// the server's status lines come when the call changes, and a disconnect
// wakes the wait); once it has begun (or at once when *more was 1), the rest
// of it must come within replyTimeoutMs (the session's time-out unless a
// positive value is given).
//
// Results: 0; 777 not connected; 555 no buffer; 3 the server closed the
// connection; ETIMEDOUT a wait's limit passed; another errno on a socket
// error (-1 when it reads 0). Every result but 0, 555 and 777 disconnects.
int get_IMAP_message(char* buffer, unsigned size, int* received, int* more, char* tag,
                     long replyTimeoutMs = TELSET_WAIT_SESSION_TIMEOUT,
                     long idleTimeoutMs = TELSET_WAIT_NO_LIMIT);

// Cuts the tag off `data`: the data after the first blank within *length,
// with *length reduced and the tag (at most nine characters; a shorter one
// keeps its blank) in `tag`. No blank: `data` itself, nothing changed. Null
// data: null.
const char* split_IMAP_tag(const char* data, unsigned* length, char* tag);

// The data after the first LF within *length, with *length reduced by the
// bytes skipped; null when there is none (*length unchanged).
const char* next_IMAP_line(const char* data, unsigned* length);

// --- Base64 --------------------------------------------------------------------------

// The base64 text of `length` bytes (no line breaks), zero-terminated, its
// length in *textLength; null when it cannot be allocated. Free it with
// vqdc_Base64Free.
char* vqdc_Base64Encode(const void* data, int length, unsigned* textLength);

// Decodes `length` characters (line breaks and anything outside the
// alphabet skipped); the bytes and their count in *outLength. Null (count
// 0) on a misplaced "=". Free it with vqdc_Base64Free.
char* rfc822_base64_1(const char* text, unsigned length, int* outLength);

// Frees a buffer of vqdc_Base64Encode or rfc822_base64_1 (null is fine).
void vqdc_Base64Free(void* buffer);
