#include "reply_status.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "imap/net_limits.h"
#include "imap/reply_grammar.h"
#include "telset/telset_wire.h"

namespace {

// The received data from the line on: [begin, end).
struct Span {
  const char* begin;
  const char* end;
  size_t size() const { return size_t(end - begin); }
};

bool BeginsWith(const Span& s, const char* text) {
  const size_t n = std::strlen(text);
  return n <= s.size() && std::memcmp(s.begin, text, n) == 0;
}

const char* Find(const char* from, const char* end, const char* text) {
  const size_t n = std::strlen(text);
  for (const char* p = from; size_t(end - p) >= n; ++p)
    if (*p == text[0] && std::memcmp(p, text, n) == 0) return p;
  return nullptr;
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

void SkipSpace(const char*& p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
}

// A decimal number the way the C library reads "%d": blanks skipped, an
// optional sign, at least one digit. *overflow when it does not fit an int.
bool ScanInt(const char*& p, const char* end, int* value, bool* overflow) {
  const char* q = p;
  SkipSpace(q, end);
  bool negative = false;
  if (q < end && (*q == '-' || *q == '+')) negative = *q++ == '-';
  if (q >= end || *q < '0' || *q > '9') return false;
  int64_t v = 0;
  bool big = false;
  for (; q < end && *q >= '0' && *q <= '9'; ++q) {
    if (!big) v = v * 10 + (*q - '0');
    if (v > int64_t(INT_MAX) + 1) big = true;
  }
  if (negative) v = -v;
  if (big || v > INT_MAX || v < INT_MIN) {
    big = true;
    v = negative ? INT_MIN : INT_MAX;
  }
  *value = int(v);
  if (overflow) *overflow = big;
  p = q;
  return true;
}

// "FETCH (UID %d %s {%d}" read from `p` (which holds "FETCH (UID"): the
// number of items read.
int ScanFetch(const char* p, const char* end, int* literal, bool* overflow) {
  p += std::strlen("FETCH (UID");
  int uid = 0;
  if (!ScanInt(p, end, &uid, nullptr)) return 0;
  SkipSpace(p, end);
  const char* word = p;
  while (p < end && !IsSpace(*p) && p - word < 259) ++p;
  if (p == word) return 1;
  SkipSpace(p, end);
  if (p >= end || *p != '{') return 2;
  ++p;
  if (!ScanInt(p, end, literal, overflow)) return 2;
  return 3;
}

struct Exact {
  const char* text;
  int code;
};

// Begins-with tests after the fetch start, in their order.
const Exact kLater[] = {
    {"BAD X_BRISKO_TELSET_REGISTER\r\n", VQdc_enConnectBadParm},
    {"NO X_BRISKO_TELSET_REGISTER DN\r\n", VQdc_enConnectBadLogin},
    {"NO X_BRISKO_TELSET_REGISTER REGISTER\r\n", VQdc_enConnectBadBCR},
    {"OK_TA X_BRISKO_TELSET_UNREGISTER\r\n", VQdc_enUnRegisterSuccess},
    {"OK X_BRISKO_TELSET_UNREGISTER\r\n", VQdc_enOKUnRegister},
    {"NO X_BRISKO_TELSET_UNREGISTER\r\n", VQdc_enUnRegisterFail},
    {"BAD X_BRISKO_TELSET_POST_CMDS\r\n", VQdc_enPostBad},
    {"NO X_BRISKO_TELSET_POST_CMDS\r\n", VQdc_enPostFail},
    {"OK [READ-WRITE] SELECT completed", VQdc_enOKSelect},
    {"OK UID STORE", VQdc_enOKDelete},
};
// After the grammar: a BAD that named no command of ours.
const Exact kLast = {"BAD", VQdc_enBadSyntax};

// The tag as the wire layer cut it (with its blank, at most 8 characters).
std::string_view TagOf(const char* tag) {
  if (tag == nullptr) return {};
  std::string_view t(tag);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return t;
}

// Any server's tagged status by the protocol's grammar: what it means is
// what it says of the command sent under its tag. A completion with the
// select codes is a select's whatever its tag. 1 when it means nothing
// here.
int ByGrammar(std::string_view tag, const Span& line, const char* lineEnd, int* code) {
  const imapreply::Reply r = imapreply::ParseAfterTag(tag, std::string_view(line.begin, size_t(lineEnd - line.begin)));
  if (r.kind != imapreply::Kind::kTagged) return 1;
  const bool ok = r.status == imapreply::Status::kOk;
  if (ok && (r.CodeIs("READ-WRITE") || r.CodeIs("READ-ONLY"))) {
    *code = VQdc_enOKSelect;
    return 0;
  }
  const std::string id(tag);
  switch (vqdc_IMAP_Telset_SentKind(id.c_str())) {
    case TELSET_SENT_SELECT: *code = ok ? VQdc_enOKSelect : VQdc_enSelectRefused; return 0;
    case TELSET_SENT_FETCH: *code = ok ? VQdc_enFetchCompleted : VQdc_enFetchRefused; return 0;
    case TELSET_SENT_STORE:
      if (!ok) return 1;
      *code = VQdc_enOKDelete;
      return 0;
    case TELSET_SENT_REGISTER:
    case TELSET_SENT_UNREGISTER:
    case TELSET_SENT_POST_CMDS:
      if (!imapreply::UnknownCommand(r)) return 1;
      *code = VQdc_enNotOffered;
      return 0;
    default: return 1;
  }
}

const char kPostCmdsOk[] = "OK X_BRISKO_TELSET_POST_CMDS";
const char kStatus[] = "OK_TA X_BRISKO_STATUS";
const char kFetch[] = "FETCH (UID";

}  // namespace

int convert_IMAP_message_to_status(char** data, int* code, unsigned* length, char** next, int* literalSize,
                                   const char* tag) {
  if (data == nullptr || *data == nullptr || code == nullptr || length == nullptr) return 1;
  const Span all{*data, *data + *length};

  // The line and what follows it.
  const char* lf = static_cast<const char*>(std::memchr(all.begin, '\n', all.size()));
  const char* lineEnd = lf ? lf : all.end;
  *length = lf ? unsigned(all.end - (lf + 1)) : 0;
  if (next) *next = *length == 0 ? nullptr : const_cast<char*>(lf + 1);

  if (BeginsWith(all, "OK X_BRISKO_TELSET_REGISTER\r\n")) {
    *code = VQdc_enTelsetRegister;
    return 0;
  }
  if (BeginsWith(all, "OK_TA X_BRISKO_TELSET_REGISTER\r\n")) {
    *code = VQdc_enTA_TelsetRegister;
    return 0;
  }
  if (BeginsWith(all, "OK X_BRISKO_TELSET_POST_CMDS\r\n")) {
    *code = VQdc_enConnectSuccess;
    return 0;
  }
  if (BeginsWith(all, kPostCmdsOk)) {
    *code = VQdc_enConnectSuccess;
    const char* p = all.begin + std::strlen(kPostCmdsOk);
    *data = const_cast<char*>(p);
    // UID and part of a new recording, from this line only: a number of
    // another line must not become the message that is later deleted.
    int uid = 0, part = 0;
    bool bigUid = false, bigPart = false;
    if (!ScanInt(p, lineEnd, &uid, &bigUid) || !ScanInt(p, lineEnd, &part, &bigPart) || bigUid ||
        bigPart)
      return 3;
    vqdc_IMAP_Telset_SetMessage(uid, part);
    g_TelsetNewMessage.store(1);
    return 0;
  }
  if (BeginsWith(all, kStatus)) {
    const char* p = all.begin + std::strlen(kStatus);
    *data = const_cast<char*>(p);
    const char* q = p;
    int number = 0;
    if (!ScanInt(q, lineEnd, &number, nullptr)) number = 0;
    *code = number;
    // The argument follows the second blank, wherever in the data it is.
    const char* blank = static_cast<const char*>(std::memchr(p, ' ', size_t(all.end - p)));
    if (blank) blank = static_cast<const char*>(std::memchr(blank + 1, ' ', size_t(all.end - blank - 1)));
    if (blank == nullptr) return 2;
    *data = const_cast<char*>(blank + 1);
    return 0;
  }
  if (BeginsWith(all, "OK UID FETCH")) {
    *code = VQdc_enFetchCompleted;
    return 0;
  }
  if (const char* fetch = Find(all.begin, all.end, kFetch)) {
    *data = const_cast<char*>(fetch);
    *code = VQdc_enFetchStarted;
    int literal = 0;
    bool big = false;
    if (ScanFetch(fetch, all.end, &literal, &big) < 3) return 3;
    // Nothing downstream sizes a buffer from a number that is not sane.
    if (big || literal < 0 || uint64_t(literal) > imapnet::kMaxLiteralBytes) return 3;
    if (literalSize) *literalSize = literal;
    if (const void* brace = std::memchr(fetch, '}', size_t(all.end - fetch))) {
      // Past "}" and its CR LF, to the literal's first byte.
      const char* after = static_cast<const char*>(brace) + 1;
      const size_t left = size_t(all.end - after);
      *data = const_cast<char*>(after + (left < 2 ? left : 2));
    }
    return 0;
  }
  for (const Exact& e : kLater) {
    if (BeginsWith(all, e.text)) {
      *code = e.code;
      return 0;
    }
  }
  const std::string_view cut = TagOf(tag);
  if (!cut.empty() && ByGrammar(cut, all, lineEnd, code) == 0) return 0;
  if (BeginsWith(all, kLast.text)) {
    *code = kLast.code;
    return 0;
  }
  return 1;
}
