// Bounds on everything the IMAP library reads from a server. The file
// net_guard.cpp interposes the library's TCP reads (imap/interpose.h) and
// its wait for a command's tagged reply:
//  - a command's reply must be whole within the session's time-out (the
//    library's read time-out), and each line read outside a command too;
//    ExchangeScope sets a deadline for anything longer (a whole logon);
//  - a line may be at most kMaxLineBytes, a literal kMaxLiteralBytes, a
//    mailbox kMaxMessages messages;
//  - a deadline passed or a limit broken closes the connection, after
//    telling the program why through the library's mm_log (error), so the
//    library sees a broken stream and answers its usual failure.
// The guard also lets a caller wait for server data without ever blocking
// on a reply that has only partly come (ReceiveReplies). It reads counted
// data (a literal) itself, piece by piece within the deadline, from what
// it read ahead or from the connection: the library's own counted read
// waits on the connection alone, with no time-out, and never sees bytes
// read ahead.
//
// Link vqimap_guard into the program or the shared library that defines the
// library's callbacks; GuardInEffect says whether the hooks took effect.
#pragma once

#include <string>

#include "imap/net_limits.h"

struct tcp_stream;

namespace imapnet {

// The session's time-out in milliseconds: the library's read time-out (45 s
// when the library has none).
long SessionTimeoutMs();

// A deadline for the exchanges inside this scope on this thread. Scopes
// nest: an inner one never outlasts the outer.
class ExchangeScope {
 public:
  explicit ExchangeScope(long milliseconds);
  ~ExchangeScope();
  ExchangeScope(const ExchangeScope&) = delete;
  ExchangeScope& operator=(const ExchangeScope&) = delete;
  const Deadline& deadline() const { return deadline_; }
  // The length of the scope whose deadline holds here.
  long milliseconds() const { return milliseconds_; }

 private:
  Deadline deadline_;
  long milliseconds_;
  ExchangeScope* outer_;
};

// Reads what the server sends within `milliseconds` (whatever it sends) and
// keeps it for the library. 1: at least one whole reply is ready for the
// library's reader; 0: none is (a partial one is kept for the next call);
// -1: the connection ended or failed, or the server broke a limit (then it
// is closed and mm_log told why). Answers 1 at once when a whole reply is
// already buffered.
int ReceiveReplies(struct tcp_stream* stream, std::chrono::microseconds wait);

// Whether a whole reply is ready for the library, so that reading it cannot
// block.
bool ReplyReady(struct tcp_stream* stream);

// Closes the connection after telling the program why (mm_log, error).
void Refuse(struct tcp_stream* stream, const std::string& why);

// Told of each literal the library reads by count: kLiteralStart with its
// size, kLiteralPiece with the bytes read so far before each piece
// (answering 0 cancels the read and closes the connection) and kLiteralEnd
// with the bytes read. One for the process, null for none; set it before
// the first connection.
enum : int { kLiteralStart = 1, kLiteralPiece = 2, kLiteralEnd = 3 };
using LiteralWatch = long (*)(unsigned long bytes, int event);
void SetLiteralWatch(LiteralWatch watch);

// Whether the library's calls reach the guard's hooks; *why says otherwise.
bool GuardInEffect(std::string* why = nullptr);

}  // namespace imapnet
