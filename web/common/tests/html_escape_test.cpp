#include "common/html_escape.h"

#include <gtest/gtest.h>

namespace {

TEST(HtmlEscapeTest, TextAndAttributeEscapes) {
  const std::string hostile = std::string("<a href=\"x\" onclick='y'>&\r\n\t") + '\0';
  EXPECT_EQ(HtmlEscapeText(hostile), "&lt;a href=\"x\" onclick='y'&gt;&amp; \t&#65533;");
  EXPECT_EQ(HtmlEscapeAttribute(hostile),
            "&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp; &#9;&#65533;");
  EXPECT_EQ(HtmlEscapeAttribute("http://host/lvwm/"), "http://host/lvwm/");
}

// A subject or a name with line breaks in it reads as one line; no CR, and
// no reference to one, reaches the page.
TEST(HtmlEscapeTest, LineBreaksOfOutsideTextsAreBlanks) {
  const struct {
    const char* in;
    const char* text;
    const char* attribute;
  } cases[] = {
      {"Doe\r\nJohn", "Doe John", "Doe John"},
      {"Doe\rJohn", "Doe John", "Doe John"},
      {"Doe\nJohn", "Doe\nJohn", "Doe John"},
      {"a\r\r\nb", "a  b", "a  b"},
      {"end\r", "end ", "end "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HtmlEscapeText(c.in), c.text) << c.in;
    EXPECT_EQ(HtmlEscapeAttribute(c.in), c.attribute) << c.in;
  }
}

}  // namespace
