/*
 * Passes the tests' requests on to c-client, converting strings to the non-const pointers its C
 * interface takes. Close, Ping and MessageCount accept a null stream, so a test can call them
 * after a failed open; the fetch and list calls need an open one.
 */
#include "mail/imap/tests/cclient_shim.h"

#include <cstring>

#include <c-client/c-client.h>

// The header repeats the value because it cannot include the library; a mismatch stops the build
// here.
static_assert(shim::kHalfOpen == OP_HALFOPEN, "OP_HALFOPEN changed");

namespace shim {

void SetTimeouts(long seconds) {
  // mail_parameters takes each value as void*, so the number itself travels as the pointer and is
  // not an address.
  void* v = reinterpret_cast<void*>(seconds);
  mail_parameters(nullptr, SET_OPENTIMEOUT, v);
  mail_parameters(nullptr, SET_READTIMEOUT, v);
  mail_parameters(nullptr, SET_WRITETIMEOUT, v);
  mail_parameters(nullptr, SET_CLOSETIMEOUT, v);
}

void SetImapPort(long port) { mail_parameters(nullptr, SET_IMAPPORT, reinterpret_cast<void*>(port)); }

struct mail_stream* Open(const std::string& name, long options) {
  return mail_open(nullptr, const_cast<char*>(name.c_str()), options);
}

void Close(struct mail_stream* stream) {
  if (stream) mail_close_full(stream, 0);
}

bool Ping(struct mail_stream* stream) { return stream && mail_ping(stream); }

unsigned long MessageCount(struct mail_stream* stream) { return stream ? stream->nmsgs : 0; }

void FetchFast(struct mail_stream* stream, const std::string& sequence) {
  mail_fetch_fast(stream, const_cast<char*>(sequence.c_str()), 0);
}

std::string FetchHeader(struct mail_stream* stream, unsigned long msgno) {
  unsigned long length = 0;
  char* text = mail_fetch_header(stream, msgno, nullptr, nullptr, &length, 0);
  // A connection that broke inside a literal leaves the claimed length but
  // only what arrived (terminated): take what arrived.
  return text ? std::string(text, strnlen(text, length)) : std::string();
}

void List(struct mail_stream* stream, const std::string& reference, const std::string& pattern) {
  mail_list(stream, const_cast<char*>(reference.c_str()), const_cast<char*>(pattern.c_str()));
}

}  // namespace shim
