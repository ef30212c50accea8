// The few IMAP library calls the tests make, behind plain C++ functions so
// that no test file includes the library's headers (their macros break
// GoogleTest).
#pragma once

#include <string>

struct mail_stream;

namespace shim {

constexpr long kHalfOpen = 0x40;  // OP_HALFOPEN, checked in the .cpp

// Open, read, write and close time-outs of the library, in seconds.
void SetTimeouts(long seconds);
void SetImapPort(long port);
struct mail_stream* Open(const std::string& name, long options);
void Close(struct mail_stream* stream);
bool Ping(struct mail_stream* stream);
unsigned long MessageCount(struct mail_stream* stream);
void FetchFast(struct mail_stream* stream, const std::string& sequence);
// mail_fetch_header of a message: what arrived of its text.
std::string FetchHeader(struct mail_stream* stream, unsigned long msgno);
// mail_list on the stream with reference and pattern.
void List(struct mail_stream* stream, const std::string& reference, const std::string& pattern);
}  // namespace shim
