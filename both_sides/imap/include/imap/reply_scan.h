// Finds where whole IMAP replies end in bytes as they arrive: a reply is
// lines joined by literals ("{N}" or "{N+}" at a line's end, then N bytes),
// ended by a CR LF that no literal follows. Linear in the bytes fed, and
// refuses a line or literal beyond the limits before it arrives in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace imapnet {

enum class ScanStatus { kOk, kLineTooLong, kLiteralTooLarge };

class ReplyScanner {
 public:
  // Scans `data` (of which the first `size` bytes are valid; the same bytes
  // as the previous call plus any new ones at the end) from where the last
  // call stopped.
  ScanStatus Scan(const char* data, size_t size);
  // Length of the prefix that holds whole replies.
  size_t complete() const { return complete_; }
  // The literal size claimed by the refused line (kLiteralTooLarge).
  uint64_t claimed() const { return claimed_; }
  void Reset() { *this = ReplyScanner(); }

 private:
  size_t complete_ = 0;      // end of the last whole reply
  size_t segment_ = 0;       // start of the line being scanned
  size_t at_ = 0;            // where the search for CR LF goes on
  uint64_t literal_ = 0;     // literal bytes still to come
  uint64_t claimed_ = 0;
};

// The literal size announced at the end of a line ("...{123}" or "{123+}");
// false when the line announces none. A size too large for 64 bits answers
// UINT64_MAX.
bool LiteralAtEnd(const char* line, size_t length, uint64_t* size);

// Whether a line (with or without its CR LF) ends where a literal's size
// stands ("...}"), whatever stands before it: a body follows even when its
// size is refused.
bool ClosesWithLiteral(const char* line, size_t length);

// The message count of an untagged EXISTS line ("* 12 EXISTS", any case);
// false for any other line. A count too large for 64 bits answers UINT64_MAX.
bool ExistsCount(const char* line, size_t length, uint64_t* count);

}  // namespace imapnet
