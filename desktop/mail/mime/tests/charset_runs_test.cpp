// The way out of the ANSI code page: each code page's reverse lookup, the
// runs and the charset the first of them fixes, ISO 2022 escapes, SMTP
// transparency.
#include "mail/mime/charset_runs.h"
#include "mail/mime/charset_tables.h"
#include "mail/mime/tests/mime_fixture.h"

using namespace mailmime;
using namespace mimetest;

namespace {

using CharsetRunsTest = MimeTest;

struct Converted {
  std::string bytes, charset, encoding;
};
Converted Convert(unsigned codePage, const std::u16string& text, bool body, std::string charset = "") {
  Converted c;
  c.charset = charset;
  RunState state(codePage);
  ConvertRuns(state, text.data(), text.size(), c.bytes, c.charset, c.encoding, body);
  return c;
}

TEST_F(CharsetRunsTest, EachCodePageFixesItsCharsetEncodingAndBytes) {
  struct Case {
    unsigned codePage;
    std::u16string text;
    std::string bytes, charset, encoding, trace;
  } cases[] = {
      {874, u"\u0E01", "\xA1", "TIS-620", "quoted-printable", "I2CS_TIS620"},
      {932, u"\u65E5", "\x1B$BF|\x1B(B", "ISO-2022-JP", "7bit", "I2CS_JIS_NEW"},
      {932, u"\uFF71", "\x1B(I1\x1B(B", "ISO-2022-JP", "7bit", "I2CS_JIS_KANA"},
      {932, u"\u00A5\u203E", "\x1B(J\\~\x1B(B", "ISO-2022-JP", "7bit", "I2CS_JIS_ROMAN"},
      // Only in JIS X 0212: ESC $ ( D, and the label of the superset.
      {932, u"\u4E02", "\x1B$(D0!\x1B(B", "ISO-2022-JP-2", "7bit", "I2CS_JIS_EXT"},
      {936, u"\u4E2D", "\xD6\xD0", "GB2312", "quoted-printable", "I2CS_GB"},
      {949, u"\uD55C", "\xC7\xD1", "EUC-KR", "quoted-printable", "I2CS_KSC"},
      {950, u"\u4E2D", "\xA4\xA4", "BIG5", "quoted-printable", "I2CS_BIG5"},
      {1251, u"\u041F", "\xBF", "ISO-8859-5", "quoted-printable", "I2CS_ISO8859_XX"},
      {1252, u"\u00E9", "\xE9", "ISO-8859-1", "quoted-printable", "I2CS_ISO8859_XX"},
      {1252, u"\u20AC", "\xAC", "ISO-8859-1", "quoted-printable", "I2CS_ISO8859_XX"},
      {1253, u"\u03A9", "\xD9", "ISO-8859-7", "quoted-printable", "I2CS_ISO8859_XX"},
      {1254, u"\u011E", "\xAB", "ISO-8859-3", "quoted-printable", "I2CS_ISO8859_XX"},
      {1255, u"\u05D0", "\xE0", "ISO-8859-8", "quoted-printable", "I2CS_ISO8859_XX"},
      {1256, u"\u0639", "\xD9", "ISO-8859-6", "quoted-printable", "I2CS_ISO8859_XX"},
      {1257, u"\u0104", "\xC0", "ISO-8859-13", "quoted-printable", "I2CS_ISO8859_XX"},
      // No table: the low eight bits; the pound sign as British ASCII.
      {1250, u"\u0141", "\xC1", "ISO-8859-1", "quoted-printable", "I2CS_ISO8859_XX"},
      {1250, u"\u00A3", "#", "", "", "BRITISH ASCII"},
      // Beyond the BMP: one character (not two halves), the fallback byte.
      {1253, u"\U0001F600", "\x80", "ISO-8859-1", "quoted-printable", "I2CS_ISO8859_XX"},
      {932, u"a\U0001F600b", "a\x80" "b", "ISO-8859-1", "quoted-printable", "I2CS_ISO8859_XX"},
  };
  for (const Case& c : cases) {
    Lines().clear();
    const Converted got = Convert(c.codePage, c.text, false);
    EXPECT_EQ(Shown(got.bytes), Shown(c.bytes)) << c.codePage << " " << c.trace;
    EXPECT_EQ(got.charset, c.charset) << c.codePage;
    EXPECT_EQ(got.encoding, c.encoding) << c.codePage;
    EXPECT_TRUE(Traced(c.trace, kTraceBlack)) << c.codePage << " " << c.trace;
    EXPECT_TRUE(Traced("ASCII", kTraceBlack)) << "the run back to ASCII at the end";
  }
}

TEST_F(CharsetRunsTest, TheTablesKeepTheOlderEditionsPositions) {
  struct Case {
    Table table;
    char16_t c;
    bool found;
    unsigned row, column;
  } cases[] = {
      {Table::kIso8859_7, 0x02BD, true, 0, 0xA1},
      {Table::kIso8859_7, 0x02BC, true, 0, 0xA2},
      {Table::kIso8859_7, 0x2018, false, 0, 0},
      {Table::kIso8859_7, 0x20AC, false, 0, 0},
      {Table::kIso8859_8, 0x203E, true, 0, 0xAF},
      {Table::kIso8859_8, 0x00AF, false, 0, 0},
      {Table::kGb2312, 0x2225, true, 0x21, 0x2C},
      {Table::kGb2312, 0x2016, false, 0, 0},
      {Table::kJis0208, 0x005C, true, 0x21, 0x40},
      {Table::kJis0208, 0xFF3C, false, 0, 0},
      {Table::kJis0212, 0x30F7, true, 0x25, 0x77},
      {Table::kJis0212, 0x30FA, true, 0x25, 0x7A},
      {Table::kKsc949, 0x20AC, false, 0, 0},
      {Table::kKsc949, 0x00AE, false, 0, 0},
      {Table::kKsc949, 0xAC00, true, 0xB0, 0xA1},
      {Table::kBig5, 0x20AC, false, 0, 0},   // the euro of later tables, 0xA3E1
      {Table::kBig5, 0x7881, false, 0, 0},   // an ETEN extension, 0xF9D6
      {Table::kBig5, 0x4E00, true, 0xA4, 0x40},
      {Table::kBig5, 0xFFFD, false, 0, 0},
      {Table::kTis620, 0x0E01, true, 0, 0xA1},
  };
  for (const Case& c : cases) {
    unsigned char row = 0, column = 0;
    EXPECT_EQ(FindInTable(c.table, c.c, &row, &column), c.found) << std::hex << unsigned(c.c);
    if (c.found) {
      EXPECT_EQ(row, c.row) << std::hex << unsigned(c.c);
      EXPECT_EQ(column, c.column) << std::hex << unsigned(c.c);
    }
  }
  // The sizes of the tables, from iconv.
  EXPECT_EQ(GetTable(Table::kJis0208).rows(), 84u);
  EXPECT_EQ(GetTable(Table::kJis0212).rows(), 76u);
  EXPECT_EQ(GetTable(Table::kGb2312).rows(), 87u);
  EXPECT_EQ(GetTable(Table::kKsc949).rows(), 125u);
  EXPECT_EQ(GetTable(Table::kKsc949).columns.size(), 190u);
  EXPECT_EQ(GetTable(Table::kBig5).rows(), 89u);
  EXPECT_EQ(GetTable(Table::kBig5).columns.size(), 157u);
  EXPECT_EQ(GetTable(Table::kIso8859_5).columns.size(), 128u);
}

TEST_F(CharsetRunsTest, Iso2022JpDesignatesPerRunAndEachLineStartsAfresh) {
  // Kanji between ASCII words, two lines.
  const Converted got = Convert(932, u"ab \u65E5\u672C cd\n\u65E5x", true);
  EXPECT_EQ(Shown(got.bytes), Shown("ab \x1B$BF|K\\\x1B(B cd\r\n\x1B$BF|\x1B(Bx"));
  EXPECT_EQ(got.charset, "ISO-2022-JP");
  // Runs of different JIS sets switch directly.
  EXPECT_EQ(Shown(Convert(932, u"\u65E5\uFF71\u00A5\u4E02", false).bytes),
            Shown("\x1B$BF|\x1B(I1\x1B(J\\\x1B$(D0!\x1B(B"));

  // Sets that live in G1 shift out and in; a line feed drops the
  // designation, so the next line designates again.
  const Converted g1 = Convert(936, u"\u4E2Da\u4E2D\n\u4E2D", true, "ISO-2022-CN");
  EXPECT_EQ(Shown(g1.bytes), Shown("\x1B$)A\x0E\xD6\xD0\x0F" "a\x0E\xD6\xD0\x0F\r\n\x1B$)A\x0E\xD6\xD0\x0F"));
}

TEST_F(CharsetRunsTest, TheFirstRunThatIsNotAsciiFixesTheCharset) {
  // An unmapped character first: ISO-8859-1 holds, and the kanji after it
  // get no escapes.
  const Converted latin = Convert(932, u"\U0001F600\u65E5", false);
  EXPECT_EQ(latin.charset, "ISO-8859-1");
  EXPECT_EQ(Shown(latin.bytes), Shown("\x80" "F|"));
  const Converted jis = Convert(932, u"abc\u65E5\U0001F600", false);
  EXPECT_EQ(jis.charset, "ISO-2022-JP");
  EXPECT_EQ(jis.encoding, "7bit");
  // Pure ASCII, British ASCII included, fixes nothing.
  const Converted ascii = Convert(1252, std::u16string(u"plain \0text", 11), false);
  EXPECT_EQ(ascii.charset, "");
  EXPECT_EQ(ascii.bytes, std::string("plain \0text", 11));
}

TEST_F(CharsetRunsTest, BodyTextDoublesLineStartingFullStopsInCanonicalLines) {
  struct Case {
    std::u16string text;
    bool body;
    std::string bytes;
  } cases[] = {
      {u".x", true, "..x"},
      {u".x", false, ".x"},
      {u"a.b\r\n.\r\n..\nok.", true, "a.b\r\n..\r\n...\r\nok."},
      {u"a\nb\r\nc\rd", true, "a\r\nb\r\nc\rd"},
      {u"a\nb", false, "a\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(Shown(Convert(1252, c.text, c.body).bytes), Shown(c.bytes));
  // The line position carries from one call to the next.
  RunState state(1252);
  std::string out, charset, encoding;
  ConvertRuns(state, u"a\r", 2, out, charset, encoding, true);
  state.Fresh();
  ConvertRuns(state, u"\n.", 2, out, charset, encoding, true);
  EXPECT_EQ(out, "\n..");
  ConvertRuns(state, u".", 1, out, charset, encoding, true);
  EXPECT_EQ(out, ".");
}

}  // namespace
