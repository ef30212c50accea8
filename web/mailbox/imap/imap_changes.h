// The web mailbox library's changes to the IMAP library, made without
// patching it: imap_changes.cpp defines library functions of the same names
// (mail_open, imap_open, imap_auth, imap_login, imap_send,
// imap_parse_capabilities, imap_close, tcp_open) that do the added work and hand on to the library's own
// (imap/interpose.h). They take effect when this code is in the program, or
// in a shared library that the IMAP library came in with (ChangesInEffect).
//
//  - every open that is not a prototype request ends with
//    mm_releaseCallback, whatever its outcome;
//  - a new connection sends the language command that mm_locale supplies,
//    after CAPABILITY and before authentication;
//  - IDLE (RFC 2177): a command sent while idling first ends IDLE;
//  - the TCP layer can wait for input with a time-out.
//
// A stream is used by one thread at a time; connections are opened one at
// a time, since the library's name lookup keeps process-wide state.
#pragma once

#include <string>

struct mail_stream;
struct tcp_stream;

extern "C" {

// 1 when the server announced IDLE (in any letter case); 0, also for null.
long imap_idle_capable(struct mail_stream* stream);
// 1 while an IDLE command is in progress; 0, also for null.
long imap_is_idling(struct mail_stream* stream);
// Sends IDLE: 1 when the server answered with a continuation request,
// whatever its text; otherwise logs the reply's text as an error and
// answers 0.
long imap_idle(struct mail_stream* stream);
// Ends IDLE with DONE and waits for the IDLE command's tagged reply: 1 for
// OK, or when not idling; else logs its text as an error and answers 0.
long imap_idle_done(struct mail_stream* stream);
// Waits at most the time given for server data while idling: 0 nothing
// came; 1 one reply was read and applied (its text logged at level 0; a
// broken connection gives the library's local failure reply); -1 no
// stream, not IDLE capable or no connection.
long imap_idle_wait(struct mail_stream* stream, long seconds, long microseconds);
// 1 when the socket can be read (or data is buffered), 0 on time-out, -1
// for a missing stream or socket or an error.
int tcp_wait_input(struct tcp_stream* stream, long seconds, long microseconds);

// Callbacks the changed library makes, defined by the gateway.
void mm_locale(char* command);  // command holds 200 bytes
void mm_releaseCallback(void);

}  // extern "C"

namespace imapchanges {

// The tag of the last IDLE command of the stream ("" when none was sent).
std::string IdleTag(struct mail_stream* stream);

// The stream's TCP connection; null when it has none.
struct tcp_stream* StreamTcp(struct mail_stream* stream);

// Whether the stream still has its connection: false once a failed exchange
// closed it, or when the server has ended it since (a restart, a hang-up),
// which a look at the socket tells without a command.
bool Connected(struct mail_stream* stream);

// FETCH of the items (a parenthesised list the caller writes) for a sequence
// of message numbers ("1:*", "3,7:9"), or of UIDs with byUid, in as many
// commands as keep each line within the library's command limit; the
// replies update the library's cache. A UID FETCH may also bring news of
// expunged messages, which a plain FETCH may not. False, with the failing
// reply logged as an error, when one fails.
bool Fetch(struct mail_stream* stream, const std::string& sequence, const char* items, bool byUid = false);

// Whether the library's calls reach every function named above, and the
// guard's (imap/net_guard.h, imap/structure_guard.h), and the library's own
// follow them; *why says what is wrong otherwise.
bool ChangesInEffect(std::string* why = nullptr);

}  // namespace imapchanges
