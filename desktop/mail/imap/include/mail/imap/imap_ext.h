// The program's additions to the IMAP library: IDLE (RFC 2177) on a stream,
// the server's telephone-switch capability words, and a counted read that
// reports progress through mm_download and can be cancelled.
//
// The library is not patched. imap_ext.cpp defines functions of the
// library's own names (imap_send, imap_parse_capabilities, tcp_getbuffer,
// imap_open, imap_close) that do the added work and call the library's own
// (imap/interpose.h). They take effect because the library calls its
// exported functions through the PLT and this code is linked into the
// executable (a static library). LinkLibrary checks that at start-up.
//
// UI thread only; the IMAP library is not thread-safe.
#pragma once

#include <string>

struct mail_stream;
struct tcp_stream;
struct net_stream;
struct imap_parsed_reply;

// Per stream: IDLE capable (the capability list held IDLE), idling, and the
// switch type (0 none named, 1 X_BRISKO_SWITCH_OTHER, 2 X_BRISKO_SWITCH_R5;
// the later word of the list counts and nothing resets it while the
// connection lives). All answer 0 for a null or unknown stream.
int imap_idle_capable(struct mail_stream* stream);
int imap_is_idling(struct mail_stream* stream);
int imap_switch_type(struct mail_stream* stream);

// Sends IDLE; 1 when the server answered with a continuation request,
// whatever its text, else logs the reply as an error and answers 0.
int imap_idle(struct mail_stream* stream);
// Keeps the first 15 characters of tag as the process's IDLE tag when the
// stream is IDLE capable.
void imap_save_idle_tag(struct mail_stream* stream, const char* tag);
// Ends IDLE: sends DONE and waits (up to the library's read time-out) for the
// tagged reply of the IDLE command. 1 for OK or when not idling, else logs
// the reply as an error and answers 0; the stream no longer counts as idling
// either way.
int imap_idle_done(struct mail_stream* stream);
// Waits at most the given time for server data while idling. 0: nothing
// came; 1: the replies that came were read (untagged data reaches the
// library's callbacks); -1: no stream, not IDLE capable, no connection, or
// the connection broke.
int imap_idle_wait(struct mail_stream* stream, long seconds, long microseconds);

// Waits until the socket has data (or data is already buffered): 1, 0 on
// time-out, -1 for a null stream, a closed socket or an error.
int tcp_wait_input(struct tcp_stream* stream, long seconds, long microseconds);

namespace mailimap {

// The tag of the last IDLE command sent on any stream (one per process).
std::string IdleTag();

// The connection of an open IMAP stream, reached through the installed
// headers and checked against the library (null when the stream has no
// connection or does not look as expected; the latter is logged once as an
// error).
struct net_stream* StreamNet(struct mail_stream* stream);
struct tcp_stream* StreamTcp(struct mail_stream* stream);
int StreamSocket(struct mail_stream* stream);  // -1 when none

// A command tag made the library's way from the stream's counter; consume
// moves the counter on, as sending the command would.
std::string CommandTag(struct mail_stream* stream, bool consume);

// Tag, key and text of a reply the driver parsed for the stream. False for
// no reply, or when it is not the driver's reply record (logged once as an
// error).
struct ReplyParts {
  std::string tag, key, text;
};
bool ParsedReply(struct mail_stream* stream, struct imap_parsed_reply* reply, ReplyParts* out);

// Once per process: checks that the library calls this program's versions
// of its functions, links the IMAP driver and exactly one authenticator
// (the program's X_BRISKO_HMAC_MD5 when hmacAuth, else the library's LOGIN),
// and settles the library's defaults: no rsh or ssh pre-authentication
// attempt, one logon trial, no TLS driver (so no automatic STARTTLS). False
// (with an error trace) when the library cannot be hooked; later calls
// answer the first result.
bool LinkLibrary(bool hmacAuth);

// The mailbox name of a server's half of a connection: "{[addr]/notls}" for a
// dotted address, "{host/notls}" otherwise; "{[127.0.0.1]/notls}" when
// tcpipGate (traced).
std::string MailboxName(const std::string& host, bool tcpipGate);

// How often each hook ran (tests prove with it that the library calls them).
struct HookCounts {
  unsigned long send = 0, capabilities = 0, getbuffer = 0, open = 0, close = 0;
};
HookCounts Hooks();

}  // namespace mailimap
