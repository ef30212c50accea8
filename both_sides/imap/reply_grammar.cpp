/*
 * Splits IMAP server replies into kind, status, bracketed code and text, and answers questions
 * about the result. ParseLine cuts a raw line at its first blank and passes tag and rest to
 * ParseAfterTag; FromParts builds the same record from a reply already split into tag, key and
 * text. Both routes find the status with StatusOf and leave the text after it to ReadRespText,
 * which calls ReadCode. No state is kept between calls.
 */
#include "imap/reply_grammar.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace imapreply {
namespace {

// Compares the lengths first, so strncasecmp stays inside the view, which need not end in a NUL,
// and OKAY does not pass for OK.
bool Same(std::string_view a, const char* b) {
  const size_t n = std::strlen(b);
  return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

bool Contains(std::string_view text, const char* word) {
  const size_t n = std::strlen(word);
  for (size_t i = 0; i + n <= text.size(); ++i)
    if (strncasecmp(text.data() + i, word, n) == 0) return true;
  return false;
}

std::string_view Chomp(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Status StatusOf(std::string_view word) {
  if (Same(word, "OK")) return Status::kOk;
  if (Same(word, "NO")) return Status::kNo;
  if (Same(word, "BAD")) return Status::kBad;
  if (Same(word, "PREAUTH")) return Status::kPreauth;
  if (Same(word, "BYE")) return Status::kBye;
  return Status::kNone;
}

// resp-text: ["[" resp-text-code "]" SP] text. A code without its closing
// bracket is text.
void ReadRespText(std::string_view s, Reply* r) {
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    if (close != std::string_view::npos) {
      // For "[ALERT] Hi", close is 6, the code is ALERT and the text becomes Hi. A code that
      // ReadCode turns down comes back empty, yet its brackets still go from the text.
      const Code code = ReadCode(s.substr(1, close - 1));
      r->code = code.atom;
      r->codeArgs = code.args;
      s.remove_prefix(close + 1);
      if (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    }
  }
  r->text = s;
}

// ATOM-CHAR: any CHAR but atom-specials; "]" ends a code.
bool IsAtomChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  // The lower bound also keeps NUL from strchr, which would find it as the string's terminator.
  return u > 0x20 && u < 0x7f && !std::strchr("(){%*\"\\]", c);
}

// An address literal as the library writes it in brackets: [1.2.3.4], [::1].
bool IsAddressLiteral(std::string_view s) {
  // Needs a dot or colon, so a numeric code such as 102 is not taken for an address.
  if (s.empty() || s.find_first_of(".:") == std::string_view::npos) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':') return false;
  return true;
}

}  // namespace

bool Code::AtomIs(const char* word) const { return Same(atom, word); }

Code ReadCode(std::string_view inside) {
  Code c;
  size_t n = 0;
  while (n < inside.size() && IsAtomChar(inside[n])) ++n;
  // The atom must run to a blank or the end: "UIDNEXT 12" gives atom UIDNEXT and args 12, while
  // "AB(C" gives an empty Code.
  if (n == 0 || (n < inside.size() && inside[n] != ' ')) return c;
  c.atom = inside.substr(0, n);
  if (n < inside.size()) c.args = inside.substr(n + 1);
  return c;
}

bool RefusesCredentials(const Code& code) {
  const std::string_view a = code.atom;
  // At most four digits keep n at 9999 or less, so the sum cannot overflow; 007 counts as 7.
  if (!a.empty() && a.size() <= 4 && a.find_first_not_of("0123456789") == std::string_view::npos) {
    int n = 0;
    for (char c : a) n = n * 10 + (c - '0');
    return (n >= 1 && n <= 9) || n == 102;
  }
  return code.AtomIs("AUTHENTICATIONFAILED") || code.AtomIs("AUTHORIZATIONFAILED") || code.AtomIs("EXPIRED");
}

LoggedCode CodeInLoggedText(std::string_view text) {
  LoggedCode r;
  for (size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open + 1)) {
    const size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view inside = text.substr(open + 1, close - open - 1);
    if (IsAddressLiteral(inside)) {
      // The loop's step then searches from the byte after this bracket, so in "[::1] [ALERT] x"
      // the code found is ALERT.
      open = close;
      continue;
    }
    r.found = true;
    r.code = ReadCode(inside);
    r.after = text.substr(close + 1);
    break;
  }
  return r;
}

bool CodeOfWarning(std::string_view text, std::string_view* inside) {
  const size_t open = text.find('[');
  if (open == std::string_view::npos) return false;
  std::string_view code = text.substr(open + 1);
  const size_t inner = code.find('[');
  // Reading starts after a second opening bracket if there is one: both "[x [ALERT] y" and "[x]
  // [ALERT] y" give ALERT.
  if (inner != std::string_view::npos) code.remove_prefix(inner + 1);
  const size_t close = code.find(']');
  if (close == std::string_view::npos) return false;
  *inside = code.substr(0, close);
  return true;
}

bool IsIdleCommand(const char* command) { return command && !std::strcmp(command, "IDLE"); }

// Places count from 1 so that 0 can mean absent: IDLE in "IMAP4rev1 IDLE" is at 2. A doubled blank
// makes an empty item that takes up a place.
size_t FindCapability(std::string_view list, const char* capability) {
  for (size_t place = 1; !list.empty(); ++place) {
    const size_t blank = list.find(' ');
    if (Same(list.substr(0, blank), capability)) return place;
    if (blank == std::string_view::npos) break;
    list.remove_prefix(blank + 1);
  }
  return 0;
}

bool HasCapability(std::string_view list, const char* capability) { return FindCapability(list, capability) != 0; }

bool Reply::CodeIs(const char* atom) const { return Same(code, atom); }

bool Reply::TagIs(std::string_view commandTag) const {
  // A reply of Kind::kNone can still match, since ParseAfterTag keeps the tag of a line it could
  // not read as a status.
  if (kind == Kind::kUntagged || kind == Kind::kContinuation || tag.empty()) return false;
  return tag.size() == commandTag.size() && strncasecmp(tag.data(), commandTag.data(), tag.size()) == 0;
}

Reply ParseAfterTag(std::string_view tag, std::string_view rest) {
  Reply r;
  rest = Chomp(rest);
  r.tag = tag;
  if (tag == "+") {
    r.kind = Kind::kContinuation;
    r.text = rest;
    return r;
  }
  if (tag.empty()) return r;
  r.kind = tag == "*" ? Kind::kUntagged : Kind::kTagged;
  const size_t blank = rest.find(' ');
  const std::string_view word = rest.substr(0, blank);
  r.status = StatusOf(word);
  // Without a status word the whole rest is data: for "* 3 EXISTS" that is "3 EXISTS", and the
  // kind stays untagged.
  if (r.status == Status::kNone) {
    if (r.kind == Kind::kTagged) r.kind = Kind::kNone;  // a tagged reply is a status
    r.data = rest;
    return r;
  }
  if (r.kind == Kind::kTagged && (r.status == Status::kPreauth || r.status == Status::kBye)) {
    r.kind = Kind::kNone;
    r.status = Status::kNone;
    r.data = rest;
    return r;
  }
  if (blank != std::string_view::npos) ReadRespText(rest.substr(blank + 1), &r);
  return r;
}

Reply ParseLine(std::string_view line) {
  line = Chomp(line);
  if (line == "+") return ParseAfterTag("+", "");
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0) return Reply();
  return ParseAfterTag(line.substr(0, blank), line.substr(blank + 1));
}

Reply FromParts(const unsigned char* tag, const unsigned char* key, const unsigned char* text) {
  auto view = [](const unsigned char* p) {
    return p ? std::string_view(reinterpret_cast<const char*>(p)) : std::string_view();
  };
  const std::string_view t = view(tag);
  if (t == "+") return ParseAfterTag(t, view(text));  // the library keeps the whole text
  Reply r;
  r.tag = t;
  if (t.empty()) return r;
  r.kind = t == "*" ? Kind::kUntagged : Kind::kTagged;
  r.status = StatusOf(view(key));
  if (r.status == Status::kNone) {
    if (r.kind == Kind::kTagged) r.kind = Kind::kNone;
    r.data = view(text);
    return r;
  }
  ReadRespText(view(text), &r);
  return r;
}

bool UnknownCommand(const Reply& r) {
  // A response code rules the answer out even for BAD, so only replies without one are judged by
  // status and wording.
  if (r.kind != Kind::kTagged || !r.code.empty()) return false;
  // BAD is a command the server could not take at all (RFC 3501 7.1.3).
  if (r.status == Status::kBad) return true;
  if (r.status != Status::kNo) return false;
  // A NO that says so in the usual words.
  const std::string_view t = r.text;
  return Contains(t, "unknown command") || Contains(t, "unrecognized command") || Contains(t, "command unrecognized") ||
         Contains(t, "not recognized") || Contains(t, "received by server") || Contains(t, "not supported");
}

}  // namespace imapreply
