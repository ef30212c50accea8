// Text bodies and header values out of and back into the ANSI code page,
// RFC 2047 encoded words and UTF-8.
#include "mail/mime/mime_charset.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "mail/mime/tests/mime_fixture.h"
#include "platform/base64.h"

extern "C" void fs_give(void** block);

using namespace mailmime;
using namespace mimetest;

namespace {

// The encoded words of a header value: charset and decoded data of each,
// after checking the folding between them.
struct Word {
  std::string charset, data;
};
std::vector<Word> Words(const std::string& value) {
  std::vector<Word> words;
  size_t at = 0;
  while (at < value.size()) {
    EXPECT_EQ(value.compare(at, 3, " =?"), 0) << Shown(value.substr(at));
    const size_t q = value.find("?B?", at + 3);
    const size_t end = value.find("?=", q + 3);
    if (q == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << Shown(value);
      break;
    }
    Word w;
    w.charset = value.substr(at + 3, q - at - 3);
    std::vector<unsigned char> data;
    EXPECT_TRUE(plat::Base64Decode(value.data() + q + 3, end - q - 3, &data));
    w.data.assign(data.begin(), data.end());
    words.push_back(w);
    at = end + 2;
    if (at < value.size()) {
      EXPECT_EQ(value.compare(at, 2, "\r\n"), 0) << Shown(value);
      at += 2;
    }
  }
  return words;
}

class MimeCharsetTest : public MimeTest {
 protected:
  std::string Input(const std::string& bytes) {
    const std::string path = machine_ / "input.txt";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  struct Result {
    bool ok;
    std::string path, charset, encoding, bytes;
  };
  Result ConvertFile(const std::string& input) {
    Result r;
    r.ok = mime_convert_text_file(input, r.path, r.charset, r.encoding);
    r.bytes = ReadFile(r.path);
    if (r.path != input) unlink(r.path.c_str());
    return r;
  }
  // Files left in the temporary folder.
  size_t Leftovers() const {
    size_t n = 0;
    for (const char* prefix : {"cmx", "cmq"}) {
      std::string cmd = "ls " + machine_.TempDir() + " 2>/dev/null | grep -c ^" + prefix;
      FILE* p = popen(cmd.c_str(), "r");
      int count = 0;
      if (p && fscanf(p, "%d", &count) == 1) n += size_t(count);
      if (p) pclose(p);
    }
    return n;
  }
};

TEST_F(MimeCharsetTest, TextFilesBecomeBodiesInTheCodePagesCharset) {
  struct Case {
    unsigned codePage;
    std::string input, charset, encoding, output, prefix;
  } cases[] = {
      {1252, "caf\xE9\r\n", "ISO-8859-1", "quoted-printable", "caf=E9\r\n", "cmq"},
      {1252, "plain\r\n.x\r\n", "US-ASCII", "7bit", "plain\r\n..x\r\n", "cmx"},
      {1252, "unix\nlines\n", "US-ASCII", "7bit", "unix\r\nlines\r\n", "cmx"},
      {932, "Hi \x93\xFA\x96\x7B there\r\n\x93\xFA\r\n", "ISO-2022-JP", "7bit",
       "Hi \x1B$BF|K\\\x1B(B there\r\n\x1B$BF|\x1B(B\r\n", "cmx"},
      {936, "a\xD6\xD0", "GB2312", "quoted-printable", "a=D6=D0", "cmq"},
      // Characters the code page's charset lacks: the whole text in UTF-8.
      {1250, "\xA3\xB3", "UTF-8", "quoted-printable", "=C5=81=C5=82", "cmq"},  // no table of its own
      {1252, "5 \x80 \x96 caf\xE9\n.x\r\n", "UTF-8", "quoted-printable", "5 =E2=82=AC =E2=80=93 caf=C3=A9\r\n..x\r\n",
       "cmq"},
      {65001,
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x80\x93\r\n",
       "UTF-8", "quoted-printable", "Gr=C3=BC=C3=9Fe =E2=80=93\r\n", "cmq"},
      {65001,
       "Gr\xC3\xBC\xC3\x9F"
       "e\r\n",
       "ISO-8859-1", "quoted-printable", "Gr=FC=DFe\r\n", "cmq"},
      // A NUL is a character like any other.
      {1252, std::string("\xE9\0x\r\n", 5), "ISO-8859-1", "quoted-printable", "=E9=00x\r\n", "cmq"},
      {1252, std::string("a\0b", 3), "US-ASCII", "7bit", std::string("a\0b", 3), "cmx"},
  };
  for (const Case& c : cases) {
    UseCodePage(c.codePage);
    const std::string input = Input(c.input);
    const Result r = ConvertFile(input);
    EXPECT_TRUE(r.ok) << c.codePage;
    EXPECT_EQ(r.charset, c.charset) << c.codePage << " " << Shown(c.input);
    EXPECT_EQ(r.encoding, c.encoding) << c.codePage << " " << Shown(c.input);
    EXPECT_EQ(Shown(r.bytes), Shown(c.output)) << c.codePage;
    EXPECT_EQ(r.path.rfind(machine_.TempDir() + "/" + c.prefix, 0), 0u) << r.path;
  }
  EXPECT_EQ(Leftovers(), 0u);
}

TEST_F(MimeCharsetTest, AMissingFileIsAnEmptyAsciiPart) {
  const std::string input = machine_ / "absent.txt";
  const Result r = ConvertFile(input);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.charset, "US-ASCII");
  EXPECT_EQ(r.encoding, "7bit");
  EXPECT_EQ(r.bytes, "");
  EXPECT_EQ(access(input.c_str(), F_OK), 0) << "created empty";
  // A folder cannot be read: the input path comes back.
  const Result bad = ConvertFile(machine_.TempDir());
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.path, machine_.TempDir());
  EXPECT_EQ(Leftovers(), 0u);
}

TEST_F(MimeCharsetTest, LargeFilesConvertBlockByBlockWithoutBreakingCharactersOrLines) {
  // Kanji with an odd ASCII start, so that some block ends in the middle of
  // a two-byte character; one long line and a mid-line full stop at a block
  // start.
  UseCodePage(932);
  std::string sjis = "x";
  for (int i = 0; i < 12000; ++i) sjis += i % 40 == 39 ? "\r\n" : "\x93\xFA";
  Result r = ConvertFile(Input(sjis));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.charset, "ISO-2022-JP");
  std::string fromOutput, fromInput;
  ASSERT_TRUE(Iconv("ISO-2022-JP", "UTF-8", r.bytes, &fromOutput));
  ASSERT_TRUE(Iconv("CP932", "UTF-8", sjis, &fromInput));
  EXPECT_TRUE(fromOutput == fromInput);

  UseCodePage(1252);
  std::string latin(10231, 'a');
  latin += ".b\xE9";  // the second block starts with the full stop
  latin += std::string(30000, 'c') + "\r\n.end\r\n";
  r = ConvertFile(Input(latin));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.encoding, "quoted-printable");
  std::string expected = latin;
  expected.replace(expected.rfind(".end"), 1, "..");
  EXPECT_TRUE(DecodeQuotedPrintable(r.bytes) == expected);
  size_t start = 0, longest = 0;
  for (size_t nl; (nl = r.bytes.find("\r\n", start)) != std::string::npos; start = nl + 2)
    longest = std::max(longest, nl - start);
  EXPECT_LE(longest, 76u);

  // A euro sign in the last block, which Latin-1 lacks: all of it in UTF-8.
  r = ConvertFile(Input(latin + "5 \x80\r\n"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.charset, "UTF-8");
  std::string utf8;
  ASSERT_TRUE(Iconv("CP1252", "UTF-8", expected + "5 \x80\r\n", &utf8));
  EXPECT_TRUE(DecodeQuotedPrintable(r.bytes) == utf8);
  EXPECT_EQ(Leftovers(), 0u);
}

TEST_F(MimeCharsetTest, ACodePageIconvLacksFailsAndLeavesTheInput) {
  UseCodePage(4711);
  const std::string input = Input("caf\xE9");
  const Result r = ConvertFile(input);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.path, input);
  EXPECT_EQ(r.bytes, "caf\xE9");
  EXPECT_TRUE(Traced("imap: Unable to convert text from MULTIBYTE to UNICODE", kTraceRed));
  EXPECT_EQ(Leftovers(), 0u);

  std::string subject = "caf\xE9";
  mime_encode_header(subject);
  EXPECT_EQ(subject, "caf\xE9");
  EXPECT_TRUE(Traced("imap: Unable to convert string to <>", kTraceRed));
  std::string decoded = " =?ISO-8859-1?Q?caf=E9?= ";
  mime_decode_header(decoded);
  EXPECT_EQ(decoded, "=?ISO-8859-1?Q?caf=E9?=");
  EXPECT_TRUE(Traced("imap: Unable to convert string to MULTIBYTE", kTraceRed));
}

TEST_F(MimeCharsetTest, HeaderValuesBecomeEncodedWordsOnlyWhenNeeded) {
  struct Case {
    std::string value, encoded;
  } cases[] = {
      {"", ""},
      {"Hello there", "Hello there"},
      {"caf\xE9", " =?ISO-8859-1?B?Y2Fm6Q==?="},
      {".x \xE9", " =?ISO-8859-1?B?Lngg6Q==?="},  // no doubled full stop in a header
      // Line breaks never reach the header.
      {"Hi\r\nBcc: victim@example.com", "Hi Bcc: victim@example.com"},
      {"a\rb\nc\r\n\td", "a b c d"},
  };
  for (const Case& c : cases) {
    std::string value = c.value;
    mime_encode_header(value);
    EXPECT_EQ(Shown(value), Shown(c.encoded));
  }
  std::string injected = "caf\xE9\r\nBcc: victim@example.com";
  mime_encode_header(injected);
  const std::vector<Word> words = Words(injected);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words[0].data, "caf\xE9 Bcc: victim@example.com");
}

// Each word's label names the charset its bytes are in: the code page's
// charset where it holds the whole value, UTF-8 where it lacks a character
// (1252's own above Latin-1, a UTF-8 code page beyond it, a mixture).
TEST_F(MimeCharsetTest, EveryEncodedWordIsInTheCharsetItNames) {
  const std::string greeting = "Gr\u00FC\u00DFe aus K\u00F6ln \u2013 Sprachnachricht", latin = "Gr\u00FC\u00DFe";
  struct Case {
    unsigned codePage;
    std::string utf8, charset;
  } cases[] = {
      {1252, greeting, "UTF-8"},
      {1252, "5 \xE2\x82\xAC \xE2\x80\x9Equoted\xE2\x80\x9C", "UTF-8"},
      {1252, latin, "ISO-8859-1"},
      {65001, greeting, "UTF-8"},
      {65001, "\xE6\x97\xA5\xE6\x9C\xAC", "UTF-8"},
      {65001, latin, "ISO-8859-1"},
      {1251, "\xD0\x9F \xC2\xAB!\xC2\xBB", "UTF-8"},  // Cyrillic, then quotes Latin-5 lacks
      {1250, "\u0141\u00F3d\u017A", "UTF-8"},         // no table of its own
      {1256, "\xC2\xA3 5", "UTF-8"},                  // not "#" for the pound sign
      {932, "\xE6\x97\xA5 \xE2\x91\xA0", "UTF-8"},    // kanji, then a sign JIS lacks
      {932, "\xE6\x97\xA5\xE6\x9C\xAC", "ISO-2022-JP"},
      {1251, "\xD0\x9F\xD1\x80\xD0\xB8", "ISO-8859-5"},
  };
  for (const Case& c : cases) {
    UseCodePage(c.codePage);
    std::string value = Utf8ToAnsi(c.codePage, c.utf8);
    mime_encode_header(value);
    std::string joined;
    for (const Word& w : Words(value)) {
      EXPECT_EQ(w.charset, c.charset) << c.codePage << " " << c.utf8;
      std::string part;
      EXPECT_TRUE(Iconv(w.charset, "UTF-8", w.data, &part)) << Shown(w.data);
      joined += part;
    }
    EXPECT_EQ(joined, c.utf8) << c.codePage;
  }
}

TEST_F(MimeCharsetTest, EncodedWordsFitSeventyFiveCharactersAndEndOnCharacters) {
  std::string value = "\xE9" + std::string(45, 'a');  // 46 bytes: 42 fit a word of ISO-8859-1
  mime_encode_header(value);
  std::vector<Word> words = Words(value);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].data.size(), 42u);
  EXPECT_EQ(words[1].data, "aaaa");
  EXPECT_EQ(value.find("?=\r\n =?ISO-8859-1?B?"), 56u + 16u);

  struct Case {
    unsigned codePage;
    std::string utf8;
    std::string wordCharset;
  } cases[] = {
      {932, "\xE6\x97\xA5\xE6\x9C\xAC", "ISO-2022-JP"},   // 日本
      {932, "\xEF\xBD\xB1" "a\xE6\x97\xA5", "ISO-2022-JP"},  // ｱa日
      {936, "\xE4\xB8\xAD", "GB2312"},
      {949, "\xED\x95\x9C", "EUC-KR"},
      {950, "\xE4\xB8\xAD", "BIG5"},
  };
  for (const Case& c : cases) {
    UseCodePage(c.codePage);
    std::string utf8 = "x";
    for (int i = 0; i < 60; ++i) utf8 += c.utf8;
    std::string header = Utf8ToAnsi(c.codePage, utf8);
    mime_encode_header(header);
    words = Words(header);
    ASSERT_GT(words.size(), 2u) << c.codePage;
    std::string joined;
    for (const Word& w : words) {
      EXPECT_EQ(w.charset, c.wordCharset);
      EXPECT_LE(w.data.size(), 45u);
      EXPECT_LE(7 + w.charset.size() + plat::Base64Encode(w.data.data(), w.data.size()).size(), 75u);
      // Every word decodes by itself: it ends on a character, and in
      // ISO-2022-JP it begins and ends in ASCII.
      std::string part;
      EXPECT_TRUE(Iconv(c.wordCharset == "ISO-2022-JP" ? "ISO-2022-JP-3" : c.wordCharset, "UTF-8", w.data, &part))
          << c.codePage << " " << Shown(w.data);
      if (c.wordCharset == "ISO-2022-JP") {
        const size_t last = w.data.rfind('\x1B');
        EXPECT_TRUE(last == std::string::npos || w.data.compare(last, 3, "\x1B(B") == 0) << Shown(w.data);
      }
      joined += part;
    }
    EXPECT_EQ(joined, utf8) << c.codePage;
  }
}

TEST_F(MimeCharsetTest, HeaderValuesDecodeIntoTheCodePage) {
  struct Case {
    unsigned codePage;
    std::string value, decoded;
  } cases[] = {
      {1252, "  plain text  ", "plain text"},
      {1252, "=?ISO-8859-1?Q?caf=E9?=", "caf\xE9"},
      // Mixed words: the blank between two encoded words goes.
      {1252, "Re: =?UTF-8?B?R3LDvMOfZQ==?= =?ISO-8859-1?Q?_aus_K=F6ln?= !", "Re: Gr\xFC\xDF" "e aus K\xF6ln !"},
      {932, "=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?= =?UTF-8?Q?=EF=BD=B1?=", "\x93\xFA\x96\x7B\xB1"},
      {1251, "=?KOI8-R?B?8NLJ18XU?=", "\xCF\xF0\xE8\xE2\xE5\xF2"},
      // Beyond the BMP: one character the code page lacks.
      {1252, "=?UTF-8?B?8J+YgA==?= ok", "? ok"},
      // Line breaks inside encoded words come out as blanks.
      {1252, "=?UTF-8?Q?a=0D=0Ab?=", "a b"},
  };
  for (const Case& c : cases) {
    UseCodePage(c.codePage);
    std::string value = c.value;
    mime_decode_header(value);
    EXPECT_EQ(Shown(value), Shown(c.decoded)) << c.value;
  }
}

TEST_F(MimeCharsetTest, HeaderValuesRoundTrip) {
  struct Case {
    unsigned codePage;
    std::string utf8;
  } cases[] = {
      {1252, "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln"},
      {932, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 re"},
      {1251, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {936, "\xE4\xB8\xAD\xE6\x96\x87 text"},
      // The converter holds a letter back for a mark that may follow it.
      {1255, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},  // שלום
  };
  for (const Case& c : cases) {
    UseCodePage(c.codePage);
    const std::string ansi = Utf8ToAnsi(c.codePage, c.utf8);
    std::string value = ansi;
    mime_encode_header(value);
    EXPECT_NE(value, ansi);
    mime_decode_header(value);
    EXPECT_EQ(Shown(value), Shown(ansi)) << c.codePage;
  }
}

TEST_F(MimeCharsetTest, Utf8BecomesUtf16WithSurrogatePairs) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
    const char* trace;  // null: none
    int colour;
  } cases[] = {
      {"A\xC3\xA9\xE2\x82\xAC", u"A\u00E9\u20AC", nullptr, 0},
      {"\xF0\x9F\x98\x80!", u"\U0001F600!", nullptr, 0},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF", nullptr, 0},
      // Bytes that begin no well-formed sequence stand for themselves.
      {"a\x80" "b", u"a\u0080b", "imap: Invalid UTF-8 sequence", kTraceOrange},
      {"\xE2\x82" "a", u"\u00E2\u0082a", "imap: Invalid UTF-8 sequence", kTraceOrange},
      {"\xC0\xAF", u"\u00C0\u00AF", "imap: Invalid UTF-8 sequence", kTraceOrange},
      {"\xED\xA0\x80", u"\u00ED\u00A0\u0080", "imap: Invalid UTF-8 sequence", kTraceOrange},
      {"\xF8\x88\x80\x80\x80", u"\u00F8\u0088\u0080\u0080\u0080", "imap: Unsupported UTF-8 sequence", kTraceRed},
  };
  for (const Case& c : cases) {
    Lines().clear();
    // A copy of exactly the data's size, so that reading past it shows.
    std::vector<unsigned char> data(c.utf8.begin(), c.utf8.end());
    const unsigned n = utf8_to_unicode(data.data(), unsigned(data.size()), nullptr, 0);
    EXPECT_EQ(n, c.utf16.size()) << Shown(c.utf8);
    std::u16string out(n, u'\0');
    EXPECT_EQ(utf8_to_unicode(data.data(), unsigned(data.size()), &out[0], n), n);
    EXPECT_EQ(out, c.utf16) << Shown(c.utf8);
    if (c.trace) EXPECT_TRUE(Traced(c.trace, c.colour)) << Shown(c.utf8);
    else EXPECT_TRUE(Lines().empty()) << Shown(c.utf8);
  }
  // A walk that does not end on a whole character counts nothing and
  // decodes nothing; the readers still show the text, its cut-off bytes as
  // they stand.
  for (const std::string cut : {"a\xE2\x82", "a\xE2", "\xC3", "ok\xF0\x9F\x98"}) {
    std::vector<unsigned char> data(cut.begin(), cut.end());
    EXPECT_EQ(utf8_to_unicode(data.data(), unsigned(data.size()), nullptr, 0), 0u) << Shown(cut);
    char16_t out[8] = {u'x'};
    EXPECT_EQ(utf8_to_unicode(data.data(), unsigned(data.size()), out, 8), 0u) << Shown(cut);
    EXPECT_EQ(out[0], 0);
    std::u16string shown;
    for (unsigned char b : cut) shown += char16_t(b);
    EXPECT_EQ(utf8_text_to_utf16(cut), shown) << Shown(cut);
  }
  EXPECT_EQ(utf8_text_to_utf16("\xC3\xA9t\xC3\xA9"), u"\u00E9t\u00E9");
  std::string raw = "Caf\xE9";  // an 8-bit header, no encoded word
  mime_decode_header(raw);
  EXPECT_EQ(raw, "Caf\xE9");

  // Too little room: nothing.
  char16_t small[2] = {u'x', u'x'};
  EXPECT_EQ(utf8_to_unicode(reinterpret_cast<const unsigned char*>("\xF0\x9F\x98\x80"), 4, small, 1), 0u);
  EXPECT_EQ(small[0], 0);
  EXPECT_EQ(utf8_to_unicode(reinterpret_cast<const unsigned char*>(""), 0, nullptr, 0), 0u);
}

TEST_F(MimeCharsetTest, Binary2047AllocatesWithTheLibrary) {
  const std::string data(46, 'a');
  unsigned long length = 0;
  char* text = rfc822_binary2047(reinterpret_cast<const unsigned char*>(data.data()), data.size(), "ISO-8859-1",
                                 &length);
  ASSERT_NE(text, nullptr);
  const std::string value(text, length);
  EXPECT_EQ(length, strlen(text));
  EXPECT_EQ(value, " =?ISO-8859-1?B?" + plat::Base64Encode(data.data(), 42) + "?=\r\n =?ISO-8859-1?B?YWFhYQ==?=");
  fs_give(reinterpret_cast<void**>(&text));
  EXPECT_EQ(text, nullptr);
}

}  // namespace
