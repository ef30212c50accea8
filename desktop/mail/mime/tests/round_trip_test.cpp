// Texts of every code page the composer knows, at real sizes, out to their
// MIME charset and back: a 40 KB body file (four conversion blocks) and
// header values long enough for several encoded words, read back by the
// desktop's reader and by the library decoder the web list uses. The
// characters are those each code page's charset holds, so nothing may be
// lost; the figures go to the output.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "mail/mime/charset_runs.h"
#include "mail/mime/mime_charset.h"
#include "mail/mime/tests/mime_fixture.h"
#include "platform/base64.h"

#include <c-client/c-client.h>

using namespace mailmime;
using namespace mimetest;

namespace {

struct Page {
  unsigned codePage;
  const char* charset;  // the charset its text goes out in
};
const Page kPages[] = {
    {874, "TIS-620"},      {932, "ISO-2022-JP"},  {936, "GB2312"},       {949, "EUC-KR"},      {950, "BIG5"},
    {1250, "ISO-8859-1"},  {1251, "ISO-8859-5"},  {1252, "ISO-8859-1"},  {1253, "ISO-8859-7"}, {1254, "ISO-8859-3"},
    {1255, "ISO-8859-8"},  {1256, "ISO-8859-6"},  {1257, "ISO-8859-13"}, {1258, "ISO-8859-1"},
};

// One iconv descriptor for many small conversions (opening one for each
// character would cost more than the test itself).
class Converter {
 public:
  Converter(const std::string& from, const std::string& to) : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
  }
  bool operator()(const std::string& in, std::string* out) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return false;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    out->assign(in.size() * 4 + 16, '\0');
    char* i = const_cast<char*>(in.data());
    size_t il = in.size();
    char* o = &(*out)[0];
    size_t ol = out->size();
    const bool ok = iconv(cd_, &i, &il, &o, &ol) != size_t(-1) && iconv(cd_, nullptr, nullptr, &o, &ol) != size_t(-1);
    out->resize(out->size() - ol);
    return ok;
  }

 private:
  iconv_t cd_;
};

// The code page's characters, each as its bytes, that its charset holds: a
// character alone comes back the same from the charset it goes out in. For
// the double-byte pages 120 of a sample of the table, every 41st position.
std::vector<std::string> Alphabet(const Page& page) {
  std::vector<std::string> candidates;
  const bool wide = page.codePage >= 932 && page.codePage <= 950;
  if (wide) {
    for (int lead = 0x81, n = 0; lead <= 0xFE; ++lead)
      for (int trail = 0x40; trail <= 0xFE; ++trail)
        if (n++ % 41 == 0) candidates.push_back({char(lead), char(trail)});
  } else {
    for (int b = 0xA0; b <= 0xFF; ++b) candidates.push_back(std::string(1, char(b)));
  }
  std::vector<std::string> kept;
  Converter toUtf8(CodePageCharset(page.codePage), "UTF-8"), toUtf16(CodePageCharset(page.codePage), "UTF-16LE"),
      fromCharset(page.charset, "UTF-8");
  for (const std::string& c : candidates) {
    if (kept.size() >= 120) break;
    Lines().clear();
    std::string utf8, back;
    if (!toUtf8(c, &utf8) || utf8.empty()) continue;
    if (!toUtf8("a" + c + "a", &back) || back != "a" + utf8 + "a") continue;
    std::string utf16;
    if (!toUtf16(c, &utf16)) continue;
    const std::u16string wide(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size() / 2);
    std::string bytes, charset, encoding;
    RunState state(page.codePage);
    ConvertRuns(state, wide.data(), wide.size(), bytes, charset, encoding, false);
    std::string decoded;
    if (charset == page.charset && fromCharset(bytes, &decoded) && decoded == utf8)
      kept.push_back(c);
  }
  return kept;
}

// Lines of ASCII words and the alphabet's characters, CR LF between them,
// never a full stop at a line start, to `size` bytes.
std::string Text(const std::vector<std::string>& alphabet, size_t size) {
  std::string text;
  size_t k = 0, column = 0;
  while (text.size() < size) {
    if (column > 60) {
      text += "\r\n";
      column = 0;
    }
    const std::string piece = k % 5 == 4 ? std::string(" w") + char('a' + k % 26) + " " : alphabet[k % alphabet.size()];
    if (text.size() + piece.size() > size) break;
    text += piece;
    column += piece.size();
    ++k;
  }
  while (text.size() < size) text += 'z';
  return text;
}

using RoundTripTest = MimeTest;

TEST_F(RoundTripTest, FortyKilobyteTextsOfEveryCodePageComeBackWhole) {
  for (const Page& page : kPages) {
    UseCodePage(page.codePage);
    const std::vector<std::string> alphabet = Alphabet(page);

    ASSERT_GT(alphabet.size(), 20u) << page.codePage;
    const std::string text = Text(alphabet, 40 * 1024);
    std::string expected;
    ASSERT_TRUE(Iconv(CodePageCharset(page.codePage), "UTF-8", text, &expected)) << page.codePage;

    // The machine's conversion both ways.
    const auto start = std::chrono::steady_clock::now();
    std::u16string wide;
    ASSERT_TRUE(MultiByteToUtf16(page.codePage, text.data(), text.size(), &wide));
    std::string ansi;
    ASSERT_TRUE(Utf16ToMultiByte(page.codePage, wide.data(), wide.size(), &ansi));
    EXPECT_TRUE(ansi == text) << page.codePage << ": " << ansi.size() << " of " << text.size() << " bytes back";

    // The body.
    const std::string path = machine_ / "body.txt";
    std::ofstream(path, std::ios::binary) << text;
    std::string out, charset, encoding;
    ASSERT_TRUE(mime_convert_text_file(path, out, charset, encoding)) << page.codePage;
    std::string body = ReadFile(out);
    if (out != path) unlink(out.c_str());
    EXPECT_EQ(charset, page.charset);
    if (encoding == "quoted-printable") body = DecodeQuotedPrintable(body);
    std::string bodyBack;
    EXPECT_TRUE(Iconv(page.charset, "UTF-8", body, &bodyBack)) << page.codePage;
    size_t same = 0;
    while (same < bodyBack.size() && same < expected.size() && bodyBack[same] == expected[same]) ++same;
    EXPECT_TRUE(bodyBack == expected) << page.codePage << ": the body differs from byte " << same << " of "
                                      << expected.size() << " (UTF-8)";

    // Header values: a name, a long subject; read back by the desktop and
    // by the library's decoder, as the web list reads them.
    size_t headerBytes = 0, words = 0, longest = 0;
    for (const size_t size : {size_t(7), size_t(160), size_t(997)}) {
      std::string clean;
      for (char c : Text(alphabet, 2 * size))
        if (c != '\r' && c != '\n') clean += c;
      clean.resize(size);
      // A cut through a double-byte character at the end is not a text.
      std::string probe;
      if (!Iconv(CodePageCharset(page.codePage), "UTF-8", clean, &probe)) clean.pop_back();
      std::string header = clean;
      mime_encode_header(header);
      headerBytes += clean.size();
      for (size_t at = 0; (at = header.find("=?", at)) != std::string::npos;) {
        const size_t end = header.find("?=", header.find("?B?", at) + 3) + 2;
        if (end - at > longest) longest = end - at;
        EXPECT_LE(end - at, 75u) << page.codePage << ": " << header.substr(at, end - at);
        ++words;
        at = end;
      }
      std::string desktop = header;
      mime_decode_header(desktop);
      EXPECT_EQ(Shown(desktop), Shown(clean)) << page.codePage;

      SIZEDTEXT source{reinterpret_cast<unsigned char*>(&header[0]), header.size()};
      SIZEDTEXT decoded{nullptr, 0};
      ASSERT_TRUE(utf8_mime2text(&source, &decoded, 0)) << page.codePage;
      const std::string library(reinterpret_cast<const char*>(decoded.data), decoded.size);
      if (decoded.data && decoded.data != source.data) fs_give(reinterpret_cast<void**>(&decoded.data));
      std::string cleanUtf8;
      ASSERT_TRUE(Iconv(CodePageCharset(page.codePage), "UTF-8", clean, &cleanUtf8));
      EXPECT_EQ(library.find("=?"), std::string::npos) << page.codePage << ": " << library.substr(0, 200);
      EXPECT_TRUE(library == " " + cleanUtf8 || library == cleanUtf8) << page.codePage << ": " << library;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("code page %u: %zu characters in the alphabet; %zu bytes -> %zu UTF-16 units -> %zu bytes; body -> "
                "%s %s, %zu of %zu UTF-8 bytes back before the first difference (%zu in all); headers %zu bytes in "
                "%zu words (longest %zu); %.0f ms\n",
                page.codePage, alphabet.size(), text.size(), wide.size(), ansi.size(), charset.c_str(),
                encoding.c_str(), same, expected.size(), bodyBack.size(), headerBytes, words, longest, ms);
  }
}

}  // namespace
