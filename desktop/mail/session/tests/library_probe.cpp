/*
 * Reads and sets the mail library's time-outs and IMAP port, and looks up a message's UID and seen
 * flag. The settings belong to the process, not to a stream, so a value set here stays for later
 * sessions.
 */
#include "mail/session/tests/library_probe.h"

#include <cstdio>

#include <c-client/c-client.h>

namespace probe {

Timeouts GetTimeouts() {
  Timeouts t;
  // The library passes numeric settings through a void pointer, hence the casts in both
  // directions.
  t.closing = reinterpret_cast<long>(mail_parameters(nullptr, GET_CLOSETIMEOUT, nullptr));
  t.reading = reinterpret_cast<long>(mail_parameters(nullptr, GET_READTIMEOUT, nullptr));
  t.writing = reinterpret_cast<long>(mail_parameters(nullptr, GET_WRITETIMEOUT, nullptr));
  return t;
}

void SetTimeouts(const Timeouts& t) {
  mail_parameters(nullptr, SET_CLOSETIMEOUT, reinterpret_cast<void*>(t.closing));
  mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void*>(t.reading));
  mail_parameters(nullptr, SET_WRITETIMEOUT, reinterpret_cast<void*>(t.writing));
}

long ImapPort() { return reinterpret_cast<long>(mail_parameters(nullptr, GET_IMAPPORT, nullptr)); }
void SetImapPort(long port) { mail_parameters(nullptr, SET_IMAPPORT, reinterpret_cast<void*>(port)); }

unsigned long Uid(MAILSTREAM* stream, unsigned long msgno) {
  // Message numbers run from 1 to nmsgs, so others are answered with 0 before the library sees
  // them.
  return stream && msgno >= 1 && msgno <= stream->nmsgs ? mail_uid(stream, msgno) : 0;
}

bool Seen(MAILSTREAM* stream, unsigned long msgno) {
  if (!stream || msgno < 1 || msgno > stream->nmsgs) return false;
  char seq[32];
  snprintf(seq, sizeof seq, "%lu", msgno);
  // Fetching the flags first fills the cached entry that mail_elt reads.
  mail_fetch_flags(stream, seq, 0);
  return mail_elt(stream, msgno)->seen;
}

}  // namespace probe
