// What IMAP servers and the IMAP library write into an envelope address
// where the message has no host or no mailbox: a sender "foo" comes back
// as foo@MISSING_DOMAIN (Dovecot) or foo@unspecified-domain (Cyrus), "<>"
// as MISSING_MAILBOX@MISSING_DOMAIN. Readers show the empty text instead,
// as the message has it.
#pragma once

namespace imapaddr {

// The text itself, or "" for a placeholder (and for null).
const char* HostAsWritten(const char* host);
const char* MailboxAsWritten(const char* mailbox);

}  // namespace imapaddr
