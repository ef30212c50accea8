#include "common/html_escape.h"

#include <gtest/gtest.h>

namespace {

TEST(HtmlEscapeTest, TextAndAttributeEscapes) {
  const std::string hostile = std::string("<a href=\"x\" onclick='y'>&\r\n\t") + '\0';
  EXPECT_EQ(HtmlEscapeText(hostile), "&lt;a href=\"x\" onclick='y'&gt;&amp;&#13;\n\t&#65533;");
  EXPECT_EQ(HtmlEscapeAttribute(hostile),
            "&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&#13;&#10;&#9;&#65533;");
  EXPECT_EQ(HtmlEscapeAttribute("http://host/lvwm/"), "http://host/lvwm/");
}

}  // namespace
