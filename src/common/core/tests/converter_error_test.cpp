/*
 * Checks which text number each result code gets, what text comes out of it, and which strings
 * pass as a format for two ints. The text tests swap text 150 for good and bad formats, then
 * compare the result with the filled format or the fixed fallback.
 */
#include "core/converter_error.h"
#include "platform/process_resources.h"

#include "core/tests/fixture.h"
#include "kzxcd.h"

#include <cstdio>

namespace {

TEST(ConverterErrorId, WholeTable) {
  for (int code = 43800; code <= 43848; ++code) EXPECT_EQ(ConverterErrorStringId(code), 41u + (code - 43800));
  // The pairs cover both sides of the run's edges (43799 and 43849 fall to 150), the gaps between
  // the single codes, and the extremes of int.
  const std::pair<int, unsigned> cases[] = {
      {43800, 41},  {43810, 51},  {43848, 89},  {43849, 150}, {43860, 150}, {43871, 150},
      {43872, 119}, {43873, 162}, {43874, 163}, {43875, 150}, {43876, 150}, {43877, 164},
      {43878, 166}, {43879, 150}, {43880, 150}, {43881, 165}, {43882, 150}, {43799, 150},
      {0, 150},     {-1, 150},    {-43800, 150}, {2147483647, 150}, {-2147483647 - 1, 150},
  };
  for (const auto& c : cases) EXPECT_EQ(ConverterErrorStringId(c.first), c.second) << c.first;
}

TEST_F(CoreTest, ConverterErrorTextOfATextOfItsOwnIsUnchanged) {
  // Two missing texts would compare equal as empty strings, which is why the last check asks for a
  // text that is not empty.
  EXPECT_EQ(ConverterErrorText(KZXCD_ERR_OPEN_TEMP), plat::LoadText(51));
  EXPECT_EQ(ConverterErrorText(KZXCD_ERR_VBK_OVERRUN), plat::LoadText(163));
  EXPECT_FALSE(ConverterErrorText(KZXCD_ERR_OPEN_TEMP).empty());
}

TEST_F(CoreTest, ConverterErrorTextFillsText150WithTheCodeTwice) {
  EXPECT_EQ(ConverterErrorText(43900), "Audio conversion failed with error 43900 (0xAB7C).");
  struct Case {
    const char* format;
    int code;
    const char* expected;
  };
  const Case cases[] = {
      {"Error %d", 43900, "Error 43900"},
      {"%d / %08x %%", 43875, "43875 / 0000ab63 %"},
      {"%-6i|%+u|%#X|%.7d", 1, "1     |+1|0X1|0000001"},  // more than two: refused below
      {"no number at all", 5, "no number at all"},
  };
  for (const Case& c : cases) {
    ReplaceText(150, c.format);
    char expected[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // IsTwoIntFormat picks the format here too, so the row with four conversions expects the
    // fallback filled with 1: "error 1 (0x1)."
    snprintf(expected, sizeof expected, IsTwoIntFormat(c.format) ? c.format
                                        : "Audio conversion failed with error %d (0x%X).",
             c.code, c.code);
#pragma GCC diagnostic pop
    EXPECT_EQ(ConverterErrorText(c.code), expected) << c.format;
  }
  // A long format is cut to the 1024-character buffer.
  ReplaceText(150, std::string(1500, 'a') + "%d");
  // The full text would be 1500 letters and a "0"; 1023 characters fit beside the closing NUL, so
  // the number is lost as well.
  EXPECT_EQ(ConverterErrorText(0), std::string(1023, 'a'));
}

TEST_F(CoreTest, UnusableText150FallsBackToAFixedFormat) {
  // Among these are conversions that take no int, length modifiers, "*" and "$" arguments, and a
  // percent sign with nothing valid behind it. The last entry has acceptable flags, width and
  // precision and fails only on its "o".
  const char* bad[] = {"%s",      "%d %d %d", "%n",    "%ld",   "%*d",   "%1$d",  "%f",
                       "%c",      "%p",       "50%",   "%d %",  "%hhd",  "%lld",  "%d%s",
                       "%.*d",    "%I64d",    "%%%s",  "%-+ #0-5.5o"};
  for (const char* format : bad) {
    EXPECT_FALSE(IsTwoIntFormat(format)) << format;
    ReplaceText(150, format);
    EXPECT_EQ(ConverterErrorText(43900), "Audio conversion failed with error 43900 (0xAB7C).")
        << format;
  }
  const char* good[] = {"", "%%", "%d", "%x%X", "%+08.3i and %#x", "100%% %u"};
  for (const char* format : good) EXPECT_TRUE(IsTwoIntFormat(format)) << format;
  // The explicit length of 5 keeps the NUL and the "%s" behind it in the string; without it the
  // string would end at "%d" and pass.
  EXPECT_FALSE(IsTwoIntFormat(std::string("%d\0%s", 5)));

  // No text 150 at all: an empty text would hide the failure.
  ReplaceText(150, "");
  // An empty format passes IsTwoIntFormat, so this result depends on the separate check for an
  // empty text. Code 43849 is the first one past the run and therefore uses text 150.
  EXPECT_EQ(ConverterErrorText(43849), "Audio conversion failed with error 43849 (0xAB49).");
}

}  // namespace
