/*
 * Cuts UTF-16 text into runs of one character set each and writes their code bytes, with escape
 * sequences where the label is an ISO-2022 one. ConvertRuns joins surrogate pairs, asks
 * CharToCharset for a character's set and bytes, lets SwitchCharset fix the label and designate
 * the set when it changes, and has WriteCharsetChar append the bytes. RunState carries the set,
 * the designations and the line position from one call to the next. A character whose bytes would
 * mean something else under the label sets strayed, which nothing here clears, so a caller can
 * redo the text in UTF-8.
 */
#include "charset_runs.h"

#include <cstring>

#include "codepage/ansi_codepage.h"
#include "charset_tables.h"
#include "vqtrace.h"

namespace mailmime {

namespace {

// A null charset leaves the label and the encoding open, so that a later run can still fix them.
const SetInfo kSets[] = {
    {kSetBritish, nullptr, nullptr, "BRITISH ASCII"},
    {kSetAscii, nullptr, nullptr, "ASCII"},
    {kSetJisKana, "ISO-2022-JP", "7bit", "I2CS_JIS_KANA"},
    {kSetJisRoman, "ISO-2022-JP", "7bit", "I2CS_JIS_ROMAN"},
    {kSetIso8859_1, "ISO-8859-1", "quoted-printable", "I2CS_ISO8859_XX"},
    {kSetIso8859_3, "ISO-8859-3", "quoted-printable", "I2CS_ISO8859_XX"},
    {kSetIso8859_7, "ISO-8859-7", "quoted-printable", "I2CS_ISO8859_XX"},
    {kSetIso8859_6, "ISO-8859-6", "quoted-printable", "I2CS_ISO8859_XX"},
    {kSetIso8859_8, "ISO-8859-8", "quoted-printable", "I2CS_ISO8859_XX"},
    {kSetIso8859_5, "ISO-8859-5", "quoted-printable", "I2CS_ISO8859_XX"},
    {kSetTis620, "TIS-620", "quoted-printable", "I2CS_TIS620"},
    {kSetIso8859_13, "ISO-8859-13", "quoted-printable", "I2CS_ISO8859_XX"},
    {kSetGb2312, "GB2312", "quoted-printable", "I2CS_GB"},
    {kSetJis0208, "ISO-2022-JP", "7bit", "I2CS_JIS_NEW"},
    {kSetKsc, "EUC-KR", "quoted-printable", "I2CS_KSC"},
    {kSetJis0212, "ISO-2022-JP", "7bit", "I2CS_JIS_EXT"},
    {kSetBig5, "BIG5", "quoted-printable", "I2CS_BIG5"},
};

constexpr char kShiftOut = 0x0E, kShiftIn = 0x0F;

// The tables hold 16-bit values, so the range check must come before the cast: without it U+14E00
// would be looked up as U+4E00. The row byte is dropped because a single-byte table has one row,
// numbered 0.
bool UpperHalf(Table table, char32_t c, unsigned char& first) {
  unsigned char row;
  return c <= 0xFFFF && FindInTable(table, char16_t(c), &row, &first);
}

bool DoubleByte(Table table, char32_t c, unsigned char& first, unsigned char& second) {
  return c <= 0xFFFF && FindInTable(table, char16_t(c), &first, &second);
}

// The G0 designation written for a set under ISO 2022 (66 for ASCII).
int G0Of(int set) { return set == kSetBritish ? kSetAscii : set; }

// A half of a surrogate pair alone becomes "?", as the code pages have it.
void AppendUtf8(char32_t c, std::string& out) {
  if (c >= 0xD800 && c <= 0xDFFF) c = '?';
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For example, U+20AC gives E2 82 AC.
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Whether the bytes written for `c` of `set` mean `c` under the label.
bool Faithful(int set, char32_t c, const std::string& charset) {
  if (set == kSetAscii) return true;
  // CharToCharset also uses the Latin-1 set as its last resort, keeping the low byte alone, so a
  // value above 0xFF has lost its meaning there. The British set has no charset to name it.
  if (set == kSetBritish || (set == kSetIso8859_1 && c > 0xFF)) return false;
  const SetInfo* info = FindSetInfo(set);
  if (!info || !info->charset) return false;
  // The superset label covers each set whose own label is ISO-2022-JP.
  return charset == info->charset || (charset == kIso2022Jp2 && !strcmp(info->charset, "ISO-2022-JP"));
}

}  // namespace

const SetInfo* FindSetInfo(int set) {
  for (const SetInfo& s : kSets)
    if (s.set == set) return &s;
  return nullptr;
}

// Only the code page's own tables are searched, so the answer does not depend on the text before.
// The bytes are as the table stores them; WriteCharsetChar settles the high bits.
int CharToCharset(unsigned codePage, char32_t c, unsigned char& first, unsigned char& second) {
  first = second = 0;
  if (c < 128) {
    first = static_cast<unsigned char>(c);
    return kSetAscii;
  }
  switch (codePage) {
    case 874:
      if (UpperHalf(Table::kTis620, c, first)) return kSetTis620;
      break;
    case 932:
      // JIS X 0208 is tried first, since a hit in JIS X 0212 makes SwitchCharset change the label
      // to the superset.
      if (DoubleByte(Table::kJis0208, c, first, second)) return kSetJis0208;
      if (DoubleByte(Table::kJis0212, c, first, second)) return kSetJis0212;
      if (c >= 0xFF61 && c <= 0xFF9F) {
        // Half-width katakana lie in one block in both codes: U+FF61 becomes 0x21 and U+FF9F
        // becomes 0x5F.
        first = static_cast<unsigned char>((c + 64) & 0x7F);
        return kSetJisKana;
      }
      if (c == 0x00A5) return first = 0x5C, kSetJisRoman;
      if (c == 0x203E) return first = 0x7E, kSetJisRoman;
      break;
    case 936:
      if (DoubleByte(Table::kGb2312, c, first, second)) return kSetGb2312;
      break;
    case 949:
      if (DoubleByte(Table::kKsc949, c, first, second)) return kSetKsc;
      break;
    case 950:
      if (c <= 0xFFFF && FindInBig5Table(char16_t(c), &first, &second)) return kSetBig5;
      break;
    case 1251:
      if (UpperHalf(Table::kIso8859_5, c, first)) return kSetIso8859_5;
      break;
    case 1252:
      if (c > 0xFF) break;  // one of the code page's own, which Latin-1 lacks
      first = static_cast<unsigned char>(c);
      return kSetIso8859_1;
    case 1253:
      if (UpperHalf(Table::kIso8859_7, c, first)) return kSetIso8859_7;
      break;
    case 1254:
      if (UpperHalf(Table::kIso8859_3, c, first)) return kSetIso8859_3;
      break;
    case 1255:
      if (UpperHalf(Table::kIso8859_8, c, first)) return kSetIso8859_8;
      break;
    case 1256:
      if (UpperHalf(Table::kIso8859_6, c, first)) return kSetIso8859_6;
      break;
    case 1257:
      if (UpperHalf(Table::kIso8859_13, c, first)) return kSetIso8859_13;
      break;
    default: break;
  }
  // The code page's own set lacks the character. The low byte sent as Latin-1 is right up to
  // U+00FF if that label holds; above it, as with U+20AC cut to 0xAC, Faithful reports the loss.
  first = second = 0;
  if (c == 0x00A3) {
    first = 0x23;
    return kSetBritish;
  }
  first = static_cast<unsigned char>(c & 0xFF);
  return kSetIso8859_1;
}

void SwitchCharset(RunState& state, int from, int to, std::string& out, std::string& charset,
                   std::string& encoding) {
  (void)from;
  const SetInfo* info = FindSetInfo(to);
  // The first set with a charset wins and later ones leave the label alone, because the bytes
  // already written depend on it. A label the caller passes in is kept in the same way.
  if (charset.empty() && info && info->charset) {
    charset = info->charset;
    encoding = info->encoding;
  }
  // JIS X 0212 has no place in ISO-2022-JP; its superset names it.
  if (to == kSetJis0212 && charset == "ISO-2022-JP") charset = kIso2022Jp2;
  if (info) TraceWrite(info->trace, kTraceBlack);
  // Under other labels the high bit alone tells the bytes apart, so no escape or shift may be
  // written.
  if (charset.find("ISO-2022") == std::string::npos) return;

  auto designateG0 = [&](int set, const char* sequence) {
    // While shifted out, bytes are read from G1, so the shift back has to come before anything
    // meant for G0.
    if (state.shifted) {
      out += kShiftIn;
      state.shifted = false;
    }
    if (state.g0 != set) {
      out += sequence;
      state.g0 = set;
    }
  };
  auto designateG1 = [&](int set, const char* sequence) {
    // The designation stands until the line ends, so a second run on the same line needs just the
    // shift.
    if (state.g1 != set) {
      out += sequence;
      state.g1 = set;
    }
    if (!state.shifted) {
      out += kShiftOut;
      state.shifted = true;
    }
  };
  switch (G0Of(to)) {
    case kSetAscii: designateG0(kSetAscii, "\x1B(B"); break;
    case kSetJisKana: designateG0(kSetJisKana, "\x1B(I"); break;
    case kSetJisRoman: designateG0(kSetJisRoman, "\x1B(J"); break;
    case kSetJis0208: designateG0(kSetJis0208, "\x1B$B"); break;
    case kSetJis0212: designateG0(kSetJis0212, "\x1B$(D"); break;
    // Reached only when the label was already an ISO-2022 one, since kSets gives this set and the
    // Korean one labels of their own.
    case kSetGb2312: designateG1(kSetGb2312, "\x1B$)A"); break;
    case kSetKsc: designateG1(kSetKsc, "\x1B$)C"); break;
    default: break;  // a set ISO 2022 cannot designate here: its bytes as they are
  }
}

void WriteCharsetChar(int set, unsigned char first, unsigned char second, std::string& out) {
  switch (set) {
    case kSetBritish:
    case kSetAscii:
    case kSetJisKana:
    case kSetJisRoman: out += char(first & 0x7F); break;
    // The table has both bytes in 7-bit form, and the GB2312 label wants them with the high bit
    // set.
    case kSetGb2312:
      out += char(first | 0x80);
      out += char(second | 0x80);
      break;
    case kSetJis0208:
    case kSetJis0212:
      out += char(first & 0x7F);
      out += char(second & 0x7F);
      break;
    case kSetKsc:
    case kSetBig5:
      // The second byte is already complete in these tables and may lie below 0x80, so setting its
      // high bit would turn it into another character.
      out += char(first | 0x80);
      out += char(second);
      break;
    default: out += char(first | 0x80); break;  // the ISO 8859 sets and TIS-620
  }
}

// Charset and encoding are not emptied, so the label fixed by one block of a file holds for the
// next.
void ConvertRuns(RunState& state, const char16_t* text, size_t count, std::string& out,
                 std::string& charset, std::string& encoding, bool bodyText) {
  out.clear();
  for (size_t i = 0; i < count; ++i) {
    char32_t c = text[i];
    // Both halves must be in this text to be joined: D83D DE00 becomes U+1F600. A half alone goes
    // on as a character of its own.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    unsigned char first = 0, second = 0;
    int set = kSetAscii;
    if (!state.utf8) {
      set = CharToCharset(state.codePage, c, first, second);
      if (set != state.current) {
        SwitchCharset(state, state.current, set, out, charset, encoding);
        state.current = set;
      }
      // This has to follow SwitchCharset, which may just have fixed the label or widened it to the
      // superset.
      if (!Faithful(set, c, charset)) state.strayed = true;
    }
    // The additions come after the switch, so that the CR and the extra full stop go out in ASCII
    // like the character they precede. afterCr and lineStart outlive the call, so a CR LF split
    // between two blocks gets no second CR.
    if (bodyText && c == '\n' && !state.afterCr) out += '\r';
    if (bodyText && c == '.' && state.lineStart) out += '.';
    if (state.utf8) {
      AppendUtf8(c, out);
    } else {
      WriteCharsetChar(set, first, second, out);
    }
    state.afterCr = c == '\r';
    state.lineStart = c == '\n';
    // G1 designations lapse at the end of a line and must be written again on the next. Under an
    // ISO-2022 label, the switch to ASCII for the LF has already written the shift back, so
    // clearing the flag matches the output.
    if (c == '\n') {
      state.g1 = state.g2 = state.g3 = 0;
      state.shifted = false;
    }
  }
  // Closing the last run lets the next block or encoded word start from ASCII. In UTF-8 mode the
  // set never leaves ASCII and nothing is written.
  if (state.current != kSetAscii) {
    SwitchCharset(state, state.current, kSetAscii, out, charset, encoding);
    state.current = kSetAscii;
  }
}

void ConvertRuns(const char16_t* text, size_t count, std::string& out, std::string& charset,
                 std::string& encoding, bool bodyText) {
  RunState state(AnsiCodePage());
  ConvertRuns(state, text, count, out, charset, encoding, bodyText);
}

}  // namespace mailmime
