// The way out of the ANSI code page: UTF-16 text is cut into runs of one
// ISO 2022 character set each (the IMAP library's set numbers), and the
// first run that is not ASCII fixes the MIME charset and transfer encoding.
#pragma once

#include <cstddef>
#include <string>

namespace mailmime {

// Character sets (94-character sets 0x000 + final byte, 96-character sets
// 0x100 + final byte, 94x94 sets 0x200 + final byte).
enum : int {
  kSetBritish = 65,
  kSetAscii = 66,
  kSetJisKana = 73,
  kSetJisRoman = 74,
  kSetIso8859_1 = 321,
  kSetIso8859_3 = 323,
  kSetIso8859_7 = 326,
  kSetIso8859_6 = 327,
  kSetIso8859_8 = 328,
  kSetIso8859_5 = 332,
  kSetTis620 = 340,
  kSetIso8859_13 = 345,
  kSetGb2312 = 577,
  kSetJis0208 = 578,
  kSetKsc = 579,
  kSetJis0212 = 580,
  kSetBig5 = 590,
};

// The MIME charset and encoding a set fixes (null for none) and the trace
// line of a run of it; null for an unknown set.
struct SetInfo {
  int set;
  const char* charset;
  const char* encoding;
  const char* trace;
};
const SetInfo* FindSetInfo(int set);

// ISO-2022-JP with JIS X 0212 characters is labelled as its superset.
constexpr char kIso2022Jp2[] = "ISO-2022-JP-2";

struct RunState {
  explicit RunState(unsigned cp) : codePage(cp) {}
  unsigned codePage;
  int current = kSetAscii;
  int g0 = kSetAscii;          // what ISO 2022 has designated to G0
  int g1 = 0, g2 = 0, g3 = 0;  // designations, 0 for none
  bool shifted = false;
  bool lineStart = true;       // the next character starts a line
  bool afterCr = false;        // the last character written was CR
  // A character went out as bytes that mean something else under the
  // charset the text is labelled with (one the code page's set lacks, or
  // one of another charset's set). Kept over Fresh.
  bool strayed = false;
  // Every character in UTF-8 instead, fixing no charset.
  bool utf8 = false;
  // Clears everything but the code page and the line position: a block of
  // a file begins in ASCII with nothing designated.
  void Fresh() {
    current = g0 = kSetAscii;
    g1 = g2 = g3 = 0;
    shifted = false;
  }
};

// The set of a character under the code page and its code bytes.
int CharToCharset(unsigned codePage, char32_t c, unsigned char& first, unsigned char& second);
void SwitchCharset(RunState& state, int from, int to, std::string& out, std::string& charset,
                   std::string& encoding);
void WriteCharsetChar(int set, unsigned char first, unsigned char second, std::string& out);

// Empties out and converts; the text ends in ASCII. With bodyText, a full
// stop that starts a line is doubled and a bare LF becomes CR LF.
void ConvertRuns(RunState& state, const char16_t* text, size_t count, std::string& out,
                 std::string& charset, std::string& encoding, bool bodyText);
// The same from a fresh state under the machine's code page.
void ConvertRuns(const char16_t* text, size_t count, std::string& out, std::string& charset,
                 std::string& encoding, bool bodyText);

}  // namespace mailmime
