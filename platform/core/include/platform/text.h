// Small text helpers shared by the stores and the resource tables: names
// compare without regard to ASCII case, as the system's settings and registry
// keys do; tables are read line by line and quoted texts take one set of
// escapes.
#pragma once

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

// The value of a hexadecimal digit, or -1.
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

}  // namespace plat
