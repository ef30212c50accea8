/*
 * Looks an address part up in a list of placeholder texts by exact, case-sensitive comparison, and
 * returns the caller's own pointer, not a copy, when nothing matches.
 */
#include "imap/address_placeholder.h"

#include <cstring>

namespace imapaddr {

namespace {

bool OneOf(const char* text, const char* const* list) {
  if (!text) return false;
  for (; *list; ++list)
    if (!strcmp(text, *list)) return true;
  return false;
}

// The library's own is its BADHOST.
const char* const kMissingHosts[] = {"MISSING_DOMAIN", "unspecified-domain", ".MISSING-HOST-NAME.", nullptr};
// The closing nullptr ends the loop in OneOf, so it must stay last.
const char* const kMissingMailboxes[] = {"MISSING_MAILBOX", nullptr};

}  // namespace

const char* HostAsWritten(const char* host) { return !host || OneOf(host, kMissingHosts) ? "" : host; }
const char* MailboxAsWritten(const char* mailbox) {
  return !mailbox || OneOf(mailbox, kMissingMailboxes) ? "" : mailbox;
}

}  // namespace imapaddr
