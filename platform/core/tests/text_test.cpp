/*
 * Checks that CutForDisplay leaves short texts alone and cuts others to kDisplayMaxChars bytes or
 * twenty lines, with the "..." counted in the length. Exact results fix where the cut falls at
 * line ends and inside characters. IsValidUtf8 is tested on its own at the end.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

using plat::CutForDisplay;
using plat::kDisplayMaxChars;

namespace {

// The ending goes between lines and not after the last, so callers add a final one themselves.
std::string Lines(int count, const std::string& end) {
  std::string out;
  for (int i = 1; i <= count; ++i) out += "line " + std::to_string(i) + (i < count ? end : "");
  return out;
}

TEST(CutForDisplayTest, TextsWithinTheLimitsComeBackAsTheyAre) {
  // These sit right on the limits: the full length, and twenty lines with and without a final line
  // end. The last mixes UTF-8 with single bytes.
  for (const std::string& text :
       {std::string(), std::string("Server says hello.\r\n\r\nBye"), std::string(kDisplayMaxChars, 'x'),
        Lines(20, "\r\n"), Lines(20, "\n") + "\n", std::string("caf\xC3\xA9 \xE9t\xE9")}) {
    EXPECT_EQ(CutForDisplay(text), text);
  }
}

TEST(CutForDisplayTest, LongTextsAndTooManyLinesEndInAVisibleMark) {
  const struct {
    std::string text, want;
  } cases[] = {
      {std::string(kDisplayMaxChars + 1, 'x'), std::string(kDisplayMaxChars - 3, 'x') + "..."},
      {std::string(300000, 'x'), std::string(kDisplayMaxChars - 3, 'x') + "..."},
      // Twenty lines kept, the mark after the last.
      {Lines(25, "\n"), Lines(20, "\n") + "..."},
      {Lines(21, "\r\n"), Lines(20, "\r\n") + "..."},
      {Lines(20, "\r\n") + "\r\n\r\n", Lines(20, "\r\n") + "..."},
      // A CR LF pair at the cut goes whole.
      {std::string(kDisplayMaxChars - 4, 'x') + "\r\n" + std::string(50, 'y'),
       std::string(kDisplayMaxChars - 4, 'x') + "..."},
      {std::string(kDisplayMaxChars - 5, 'x') + "\r\n" + std::string(50, 'y'),
       std::string(kDisplayMaxChars - 5, 'x') + "\r\n..."},
      // UTF-8 loses the whole character the cut falls in (1021 is odd).
      {[] {
         std::string s;
         while (s.size() < 3000) s += "\xC3\xA9";
         return s;
       }(),
       [] {
         // The mark leaves 1021 bytes, which would split the 511th two-byte character, so 510 of
         // them, 1020 bytes, remain.
         std::string s;
         while (s.size() < kDisplayMaxChars - 4) s += "\xC3\xA9";
         return s + "...";
       }()},
      // Single-byte text cuts on bytes, whatever their values.
      {std::string(2000, '\xE9'), std::string(kDisplayMaxChars - 3, '\xE9') + "..."},
      {"\xC3" + std::string(2000, '\xA9'), "\xC3" + std::string(kDisplayMaxChars - 4, '\xA9') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const std::string cut = CutForDisplay(c.text);
    EXPECT_EQ(cut, c.want);
    EXPECT_LE(cut.size(), kDisplayMaxChars);
    EXPECT_EQ(CutForDisplay(cut), cut) << "a second cut changed it";
  }
  // A limit of 8 leaves five characters before the mark.
  EXPECT_EQ(CutForDisplay("abcdefghij", 8), "abcde...");
  EXPECT_EQ(CutForDisplay("abcdefgh", 8), "abcdefgh");
}

TEST(CutForDisplayTest, Utf8Validity) {
  for (const char* good : {"", "plain", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
    EXPECT_TRUE(plat::IsValidUtf8(good)) << good;
  // Besides stray and truncated bytes, these include overlong forms, a surrogate and values above
  // U+10FFFF, which a check of lead and continuation bytes alone could let through.
  for (const char* bad : {"\xE9", "\xC3", "\xA9", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80",
                          "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xE2\x82", "\xC3\x28"})
    EXPECT_FALSE(plat::IsValidUtf8(bad)) << bad;
}

}  // namespace
