// Small text helpers shared by the stores and the resource tables: names
// compare without regard to ASCII case, as the system's settings and registry
// keys do; tables are read line by line and quoted texts take one set of
// escapes. Also the cut of outside texts that message windows share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace plat {

inline char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

inline bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Drops leading and trailing blanks, tabs and line ends.
inline void TrimBlanks(std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(ws);
  if (first == std::string::npos) {
    s.clear();
    return;
  }
  s.erase(s.find_last_not_of(ws) + 1);
  s.erase(0, first);
}

// The value of a hexadecimal digit, or -1.
inline int HexDigit(char c) {
  c = AsciiLower(c);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The line of `s` that starts at *pos, without its '\n'; *pos moves to the
// start of the next one (or the end).
inline std::string NextLine(const std::string& s, size_t* pos) {
  size_t nl = s.find('\n', *pos);
  std::string line = s.substr(*pos, nl == std::string::npos ? std::string::npos : nl - *pos);
  *pos = nl == std::string::npos ? s.size() : nl + 1;
  return line;
}

// Decodes the escape whose letter is at s[*i] (just after a '\'): \n \r \t
// \\ \" \xHH. Appends its character and moves *i past it; false with *why
// when it is malformed.
inline bool TakeEscape(const std::string& s, size_t* i, std::string* out, std::string* why) {
  char e = s[(*i)++];
  switch (e) {
    case 'n': *out += '\n'; return true;
    case 'r': *out += '\r'; return true;
    case 't': *out += '\t'; return true;
    case '\\': *out += '\\'; return true;
    case '"': *out += '"'; return true;
    case 'x':
      if (*i + 1 >= s.size() || HexDigit(s[*i]) < 0 || HexDigit(s[*i + 1]) < 0)
        return *why = "bad \\x escape", false;
      *out += char(HexDigit(s[*i]) * 16 + HexDigit(s[*i + 1]));
      *i += 2;
      return true;
    default: return *why = std::string("unknown escape \\") + e, false;
  }
}

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
inline bool IsValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07u;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = cp << 6 | (t & 0x3Fu);
    }
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += n + 1;
  }
  return true;
}

// What a message window shows of a text from outside (a server's, say): a
// person reads no more than this, and laying out far more only stalls.
constexpr size_t kDisplayMaxChars = 1024;
constexpr size_t kDisplayMaxLines = 20;

// A text of at most `maxChars` bytes and kDisplayMaxLines lines: a longer
// one is cut and ends in "..." (counted in the limit, so cutting again
// changes nothing). The cut never parts a CR LF pair, nor a character of a
// text that is valid UTF-8; other texts are single-byte and cut on bytes.
// Texts within the limits come back as they are.
inline std::string CutForDisplay(const std::string& text, size_t maxChars = kDisplayMaxChars) {
  static const char kMark[] = "...";
  constexpr size_t kMarkSize = sizeof kMark - 1;
  size_t cut = text.size();
  size_t breaks = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && ++breaks == kDisplayMaxLines) {
      if (i + 1 < text.size()) cut = i;  // something follows the last line allowed
      break;
    }
  }
  if (cut == text.size() && text.size() <= maxChars) return text;
  cut = std::min(cut, maxChars > kMarkSize ? maxChars - kMarkSize : 0);
  if (IsValidUtf8(text))
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  if (cut > 0 && text[cut - 1] == '\r' && text[cut] == '\n') --cut;
  return text.substr(0, cut) + kMark;
}

// A name as one file name: every byte other than letters, digits, '_' and '-'
// becomes %XX, so no name can hold a '/', be "." or "..", or collide with
// another name.
inline std::string EncodeName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace plat
