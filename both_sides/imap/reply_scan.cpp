/*
 * Finds how far a growing buffer of server bytes holds whole IMAP replies, stepping over literals
 * and stopping at lines or literals beyond the limits. Scan resumes where the last call stopped,
 * so earlier bytes must still lie at the offsets kept in at_, segment_ and complete_. LiteralAtEnd
 * tells it whether a line continues in a literal.
 */
#include "imap/reply_scan.h"

#include <strings.h>

#include <cstring>

#include "imap/net_limits.h"

namespace imapnet {
namespace {

// Decimal digits to a value that saturates instead of wrapping.
uint64_t Digits(const char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned d = unsigned(p[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Works back from the closing brace, so length must exclude the CR LF; {12+} gives 12, {} fails,
// and size is written only on success.
bool LiteralAtEnd(const char* line, size_t length, uint64_t* size) {
  if (length < 3 || line[length - 1] != '}') return false;
  size_t end = length - 1;
  if (line[end - 1] == '+') --end;  // LITERAL+ form
  size_t start = end;
  while (start > 0 && IsDigit(line[start - 1])) --start;
  if (start == end || start == 0 || line[start - 1] != '{') return false;
  *size = Digits(line + start, end - start);
  return true;
}

bool ClosesWithLiteral(const char* line, size_t length) {
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  return length > 0 && line[length - 1] == '}';
}

bool ExistsCount(const char* line, size_t length, uint64_t* count) {
  if (length < 4 || line[0] != '*' || line[1] != ' ') return false;
  size_t i = 2, start = 2;
  while (i < length && IsDigit(line[i])) ++i;
  if (i == start || i >= length || line[i] != ' ') return false;
  const char* word = line + i + 1;
  // For "* 23 EXISTS", i is 4 and 11 - 5 leaves 6; a trailing byte, even a CR, makes it fail.
  if (length - (i + 1) != 6 || strncasecmp(word, "EXISTS", 6) != 0) return false;
  *count = Digits(line + start, i - start);
  return true;
}

ScanStatus ReplyScanner::Scan(const char* data, size_t size) {
  for (;;) {
    // Literal bytes are skipped by count, so a CR LF within them ends no line.
    if (literal_ > 0) {
      const uint64_t avail = size - at_;
      const uint64_t take = avail < literal_ ? avail : literal_;
      at_ += size_t(take);
      literal_ -= take;
      if (literal_ > 0) return ScanStatus::kOk;
      segment_ = at_;
    }
    // Look for CR LF from the last place a CR could start one.
    const void* lf = at_ < size ? memchr(data + at_, '\n', size - at_) : nullptr;
    while (lf) {
      const size_t nl = size_t(static_cast<const char*>(lf) - data);
      // A lone LF is passed over, and a CR before segment_, such as a literal's last byte, does
      // not count.
      if (nl > segment_ && data[nl - 1] == '\r') break;
      lf = nl + 1 < size ? memchr(data + nl + 1, '\n', size - nl - 1) : nullptr;
    }
    if (!lf) {
      at_ = size;
      if (size - segment_ > kMaxLineBytes) return ScanStatus::kLineTooLong;
      return ScanStatus::kOk;
    }
    const size_t nl = size_t(static_cast<const char*>(lf) - data);
    const size_t lineEnd = nl - 1;  // at the CR
    if (lineEnd - segment_ > kMaxLineBytes) return ScanStatus::kLineTooLong;
    uint64_t claim = 0;
    at_ = nl + 1;
    if (LiteralAtEnd(data + segment_, lineEnd - segment_, &claim)) {
      if (claim > kMaxLiteralBytes) {
        claimed_ = claim;
        return ScanStatus::kLiteralTooLarge;
      }
      literal_ = claim;
      segment_ = at_;
      continue;
    }
    // Moves only here, so a reply with literals counts once its final line is in.
    complete_ = at_;
    segment_ = at_;
  }
}

}  // namespace imapnet
