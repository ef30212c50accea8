/*
 * Runs two tables of cases, one through SplitStyleText, which the dialog header declares, and one
 * through FormatChecked. A row holds the input and the complete expected output, and the input is
 * printed on failure so that the row can be found. The rows cover empty fields, missing semicolons
 * and formats that do not match their arguments.
 */
#include "mail/dialogs/text_format.h"

#include <gtest/gtest.h>

#include "mail/dialogs/timed_message_dlg.h"

namespace {

TEST(StyleTextTest, FieldsAreCutOneSemicolonAtATime) {
  // A field counts only when a semicolon closes it: in "Caption;OK" nothing closes OK, so it lands
  // in rest and ok stays empty.
  const struct {
    const char* text;
    StyleText want;
  } cases[] = {
      {"", {"", "", "", ""}},
      {"Caption;OK;Cancel;", {"Caption", "OK", "Cancel", ""}},
      {"Caption;OK;Cancel;More; and more", {"Caption", "OK", "Cancel", "More; and more"}},
      {"Caption;;Cancel;", {"Caption", "", "Cancel", ""}},
      {";OK;;", {"", "OK", "", ""}},
      {"no semicolon at all", {"", "", "", "no semicolon at all"}},
      {"Caption;OK", {"Caption", "", "", "OK"}},
      {"Caption;OK;Cancel", {"Caption", "OK", "", "Cancel"}},
      {";;;", {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    StyleText s = SplitStyleText(c.text);
    EXPECT_EQ(s.caption, c.want.caption) << c.text;
    EXPECT_EQ(s.ok, c.want.ok) << c.text;
    EXPECT_EQ(s.cancel, c.want.cancel) << c.text;
    EXPECT_EQ(s.rest, c.want.rest) << c.text;
  }
}

TEST(TextFormatTest, ConversionsMustMatchTheArguments) {
  const struct {
    const char* format;
    std::vector<FormatArg> args;
    bool ok;
    const char* want;
  } cases[] = {
      {"%d KB of %d KB", {3, 10}, true, "3 KB of 10 KB"},
      {"Download %d", {2}, true, "Download 2"},
      {"100%% done", {}, true, "100% done"},
      {"Version %s", {"1.07"}, true, "Version 1.07"},
      {"%s - %s", {"a", "b"}, true, "a - b"},
      {"%5d|%-3s|%x", {42, "z", 255}, true, "   42|z  |ff"},
      {"no conversions", {1, 2}, true, "no conversions"},
      {"%s", {5}, false, "%s"},            // a number where a text is wanted
      {"%d", {"x"}, false, "%d"},
      {"%d %d %d", {1, 2}, false, "%d %d %d"},  // more conversions than arguments
      {"%n", {1}, false, "%n"},
      {"%d%", {1}, false, "%d%"},
      {"%99999d", {1}, false, "%99999d"},  // widths are kept short
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(FormatChecked(c.format, c.args, &out), c.ok) << c.format;
    // A refused format must come back whole, without the part already filled: "%d%" with 1 has
    // produced "1" before the lone percent sign fails it, yet out is "%d%".
    EXPECT_EQ(out, c.want) << c.format;
  }
}

}  // namespace
