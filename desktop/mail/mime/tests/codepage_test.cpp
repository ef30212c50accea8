// The ANSI code page setting and the conversions to and from UTF-16.
#include "mail/mime/tests/mime_fixture.h"

using namespace mailmime;
using namespace mimetest;

namespace {

using CodePageTest = MimeTest;

// Each change goes straight into the registry value with no reset in between, so a code page
// cached after the first call would fail here.
TEST_F(CodePageTest, TheSettingIsReadAfreshWithWindows1252ByDefault) {
  EXPECT_EQ(AnsiCodePage(), 1252u);
  UseCodePage(932);
  EXPECT_EQ(AnsiCodePage(), 932u);
  auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, kCodePageKey);
  ASSERT_TRUE(key->SetDword(kCodePageValue, 1251));
  EXPECT_EQ(AnsiCodePage(), 1251u);
  // A string where a DWORD belongs yields the default 1252, not the 1251 read just before.
  ASSERT_TRUE(key->SetString(kCodePageValue, "cp 936"));
  EXPECT_EQ(AnsiCodePage(), 1252u);
}

TEST_F(CodePageTest, CodePagesRoundTripThroughUtf16) {
  struct Case {
    unsigned codePage;
    std::string utf8;
  } cases[] = {
      {1252, "caf\xC3\xA9 \xE2\x82\xAC"},       // café €
      {932, "a\xE6\x97\xA5\xE6\x9C\xAC\xEF\xBD\xB1"},  // a日本ｱ
      {936, "\xE4\xB8\xAD\xE6\x96\x87"},        // 中文
      {949, "\xED\x95\x9C\xEA\xB8\x80"},        // 한글
      {950, "\xE4\xB8\xAD\xE6\x96\x87"},
      {1251, "\xD0\x9F\xD1\x80\xD0\xB8"},       // При
      {874, "\xE0\xB8\x81"},                    // ก
      {1253, "\xCE\xA9"}, {1254, "\xC4\x9E"}, {1255, "\xD7\x90"}, {1256, "\xD8\xB9"}, {1257, "\xC4\x84"},
      {65001, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    // The NUL is added as a counted string because a literal would end at it; a conversion that
    // stops at a NUL would lose the "x".
    const std::string ansi = Utf8ToAnsi(c.codePage, c.utf8) + std::string(1, '\0') + "x";
    std::u16string wide;
    ASSERT_TRUE(MultiByteToUtf16(c.codePage, ansi.data(), ansi.size(), &wide)) << c.codePage;
    std::string utf16;
    // UTF-16LE output carries no byte order mark, so half its byte count is the number of UTF-16
    // units: 2 for U+1F600, which makes `wide` 4 units long.
    ASSERT_TRUE(Iconv("UTF-8", "UTF-16LE", c.utf8, &utf16));
    EXPECT_EQ(wide.substr(0, utf16.size() / 2), std::u16string(reinterpret_cast<const char16_t*>(utf16.data()),
                                                                utf16.size() / 2))
        << c.codePage;
    EXPECT_EQ(wide.size(), utf16.size() / 2 + 2) << "the NUL and what follows it stay";
    std::string back;
    ASSERT_TRUE(Utf16ToMultiByte(c.codePage, wide.data(), wide.size(), &back));
    EXPECT_EQ(back, ansi) << c.codePage;
  }
}

TEST_F(CodePageTest, UndefinedBytesAndCharactersTheCodePageLacks) {
  std::u16string wide;
  // Windows keeps 1252's unassigned bytes as C1 controls; elsewhere U+FFFD,
  // and a lead byte cut off at the end is one.
  ASSERT_TRUE(MultiByteToUtf16(1252, "a\x81" "b", 3, &wide));
  EXPECT_EQ(wide, u"a\u0081b");
  ASSERT_TRUE(MultiByteToUtf16(932, "a\x93", 2, &wide));
  EXPECT_EQ(wide, u"a\uFFFD");
  ASSERT_TRUE(MultiByteToUtf16(1253, "\xAA" "b", 2, &wide));
  EXPECT_EQ(wide, u"\uFFFDb");

  std::string bytes;
  const std::u16string lacking = u"a\u65E5\U0001F600\xD800z";  // kanji, astral, lone surrogate
  ASSERT_TRUE(Utf16ToMultiByte(1252, lacking.data(), lacking.size(), &bytes));
  // Six UTF-16 units give five bytes, as the surrogate pair counts as one character and becomes a
  // single "?".
  EXPECT_EQ(bytes, "a???z");
  // A high surrogate that ends the input, with no unit left to pair with, still yields its "?".
  ASSERT_TRUE(Utf16ToMultiByte(1252, u"\xD83D", 1, &bytes));
  EXPECT_EQ(bytes, "?");

  EXPECT_FALSE(Utf16ToMultiByte(4711, u"a", 1, &bytes));
  EXPECT_FALSE(MultiByteToUtf16(4711, "a", 1, &wide));
}

TEST_F(CodePageTest, CharacterStartsFollowTheCodePage) {
  // Offsets: a 0, 日 1-2, 本 3-4, b 5. An offset inside a character moves up to the next start, so 2
  // gives 3, and the end, 6, stays. The trail byte 0x7B is also ASCII "{", so a byte's value alone
  // does not tell where a character starts.
  const std::string sjis = "a\x93\xFA\x96\x7B" "b";  // a 日 本 b
  struct Case {
    unsigned codePage;
    std::string text;
    size_t from, start;
  } cases[] = {
      {932, sjis, 1, 1}, {932, sjis, 2, 3}, {932, sjis, 4, 5}, {932, sjis, 6, 6},
      {1252, "abc", 1, 1},
      {936, "\xD6\xD0\xD6", 1, 2}, {936, "\xD6\xD0\xD6", 3, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CharacterStartFrom(c.codePage, c.text.data(), c.text.size(), c.from), c.start)
        << c.codePage << " " << Shown(c.text) << " from " << c.from;
}

}  // namespace
