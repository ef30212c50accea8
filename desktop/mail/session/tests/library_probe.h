// The library settings the session tests look at, behind plain functions so
// no test includes the library's headers (their macros break GoogleTest).
#pragma once

struct mail_stream;

namespace probe {

struct Timeouts {
  long closing = 0, reading = 0, writing = 0;
};
Timeouts GetTimeouts();
void SetTimeouts(const Timeouts& t);
long ImapPort();
void SetImapPort(long port);
// The UID of a message, 0 when none.
unsigned long Uid(struct mail_stream* stream, unsigned long msgno);
bool Seen(struct mail_stream* stream, unsigned long msgno);

}  // namespace probe
