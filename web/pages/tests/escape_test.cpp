// Escaping of outside texts, and every page written with a hostile text in
// each field that comes from outside.
#include <algorithm>
#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "escape.h"
#include "platform/run_command.h"
#include "platform/test_dirs.h"
#include "sample_pages.h"
#include "ui_view.h"

namespace {

namespace esc = page_escape;

struct Case {
  std::string in;
  std::string out;
};

// Text and attribute escaping differ on quotes and tabs: plain text keeps them, an attribute value
// turns them into entities so that a quote can't end the value.
TEST(Escape, HtmlTextAndAttribute) {
  // CR LF becomes one space, not two. A NUL becomes the replacement character, and the explicit
  // length 3 is what keeps that NUL in the input. An existing "&amp;" is escaped again, so the
  // reader sees the text exactly as it came.
  const Case text[] = {
      {"Tom & Jerry <b>", "Tom &amp; Jerry &lt;b&gt;"},
      {"\"quoted\" 'single'\ttab", "\"quoted\" 'single'\ttab"},
      {"line\r\nnext", "line next"},
      {std::string("a\0b", 3), "a&#65533;b"},
      {"&amp;", "&amp;amp;"},
      {"\xE9t\xE9", "\xE9t\xE9"},
  };
  for (const Case& c : text) EXPECT_EQ(esc::HtmlText(c.in), c.out) << c.in;

  const Case attribute[] = {
      {"\"><img src=x onerror=alert(1)>", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"},
      {"it's", "it&#39;s"},
      {"a\r\nb\tc", "a b&#9;c"},
      {"x & y", "x &amp; y"},
  };
  for (const Case& c : attribute) EXPECT_EQ(esc::HtmlAttribute(c.in), c.out) << c.in;
}

TEST(Escape, JavaScriptStrings) {
  // An HTML parser looks for "</script" and "<!--" inside a script without regard to JavaScript
  // quotes, so these must be broken up. In "<<//" the first "<" becomes \x3C, the second stands
  // before a slash and gives "<\/", and the last slash stays.
  const Case cases[] = {
      {"plain", "plain"},
      {"a\"b'c\\d", "a\\\"b\\'c\\\\d"},
      {"line\r\nnext", "line\\r\\nnext"},
      {"</script>", "<\\/script>"},
      {"</SCRIPT", "<\\/SCRIPT"},
      {"<!--<script>", "\\x3C!--\\x3Cscript>"},
      {"<<//", "\\x3C<\\//"},
      {std::string("\x01\x1F\x7F\0", 4), "\\x01\\x1F\\x7F\\x00"},
      {"\xE9", "\xE9"},
  };
  for (const Case& c : cases) EXPECT_EQ(esc::JsString(c.in), c.out) << c.in;
  // The JavaScript escape comes first and the HTML one second, because the browser decodes
  // entities before the script engine reads the handler. A single quote goes from ' to \' to
  // \&#39;, and the line break is already \n when the attribute step would make it a space.
  EXPECT_EQ(esc::JsStringInAttribute("it's \"x\" & </b>\n"),
            "it\\&#39;s \\&quot;x\\&quot; &amp; &lt;\\/b&gt;\\n");
}

TEST(Escape, LinkCopyEscapesItsOutsideTextsOnly) {
  CLinkItem link;
  link.text = "<b>Subject</b>";
  link.altText = "\"alt\"";
  link.image = "a\".gif";
  link.statusText = "it's";
  link.outStatusText = "</script>";
  link.url = "open.asp?a=1&b=2";
  link.target = "content";
  link.scriptFunction = "OpenMessage";
  link.scriptArgs = "'open.asp?f_MsgNum=1&f_BodyNum=0'";
  link.mediaType = "audio";
  const CLinkItem copy = esc::Link(link);
  EXPECT_EQ(copy.text, "&lt;b&gt;Subject&lt;/b&gt;");
  EXPECT_EQ(copy.altText, "&quot;alt&quot;");
  EXPECT_EQ(copy.image, "a&quot;.gif");
  EXPECT_EQ(copy.statusText, "it\\&#39;s");
  EXPECT_EQ(copy.outStatusText, "&lt;\\/script&gt;");
  // The address, target and script parts come through as they were, "&" included.
  EXPECT_EQ(copy.url, link.url);
  EXPECT_EQ(copy.target, link.target);
  EXPECT_EQ(copy.scriptFunction, link.scriptFunction);
  EXPECT_EQ(copy.scriptArgs, link.scriptArgs);
  EXPECT_EQ(copy.mediaType, link.mediaType);
}

// The script engine reads an escaped literal back as the original text, in
// either quote.
TEST(Escape, ScriptStringsReadBackAsTheOriginal) {
#ifndef VQ_NODE
  GTEST_SKIP() << "node is not installed";
#else
  // Control bytes, an embedded NUL, backslashes next to both quotes, bytes above 0x7F and the
  // empty text. The length 8 counts the NUL and the three letters after it.
  const std::string texts[] = {
      sample_pages::kHostile,
      std::string("\x01\x02\x1B\x7F\0end", 8),
      "\\\\'\\\"</</script</SCRIPT>",
      "\xE9\xFF\x80 latin",
      "",
  };
  plat_test::TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  std::string scenario =
      "'use strict';\nconst assert = require('assert');\nconst fs = require('fs');\n";
  // Writes each text twice: as raw bytes, and as a script exporting its escaped form in double and
  // in single quotes. The scenario requires both exports to equal the raw file.
  for (size_t i = 0; i < std::size(texts); ++i) {
    const std::string name = folder / ("text" + std::to_string(i));
    plat_test::WriteFile(name, texts[i]);
    plat_test::WriteFile(name + ".js", "exports.d = \"" + esc::JsString(texts[i]) +
                                           "\";\nexports.s = '" + esc::JsString(texts[i]) + "';\n");
    scenario += "{ const want = fs.readFileSync('" + name + "', 'latin1');\n"
                "  const got = require('" + name + ".js');\n"
                "  assert.strictEqual(got.d, want); assert.strictEqual(got.s, want); }\n";
  }
  plat_test::WriteFile(folder / "scenario.js", scenario);
  // Node reads its sources as UTF-8; the texts are bytes, so compare as Latin-1 both ways.
  for (size_t i = 0; i < std::size(texts); ++i) {
    const std::string name = folder / ("text" + std::to_string(i)) + ".js";
    const std::string bytes = plat_test::ReadFile(name);
    std::string utf8;
    // Rewrites the scripts alone; the raw files stay as they are and are read as Latin-1. The byte
    // 0xE9 becomes 0xC3 0xA9, which Node decodes to the same character that Latin-1 gives for
    // 0xE9. The unsigned type keeps the shift free of sign bits.
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        utf8 += static_cast<char>(c);
      } else {
        utf8 += static_cast<char>(0xC0 | (c >> 6));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    plat_test::WriteFile(name, utf8);
  }
  const std::string command = "'" VQ_NODE "' '" + (folder / "scenario.js") + "' 2>&1";
  std::string output;
  EXPECT_TRUE(plat_test::RunCommand(command, &output)) << output;
#endif
}

std::string Lower(std::string text) {
  // tolower needs a value in the unsigned char range; bytes from 0x80 up would be negative where
  // char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Steps on by one character after a match, so overlapping matches count too.
size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// Written with a hostile text, every page keeps the script elements, lines
// and markup of the same page written with a plain text.
TEST(HostileTexts, LeaveEveryPageItsOwnStructure) {
  const auto plain = sample_pages::Pages("Plain text", "Mon, 14 Dec 1998 10:00:00 -0500",
                                         "open.asp?f_MsgNum=5/f_BodyNum=2");
  const auto hostile = sample_pages::Pages(sample_pages::kHostile, sample_pages::kHostile,
                                           "javascript:alert(1)//open.asp?f_MsgNum=5/f_BodyNum=2");
  // Together with plain.at(name), which throws on a missing name, this makes both runs hold the
  // same set of pages.
  ASSERT_EQ(plain.size(), hostile.size());
  for (const auto& [name, page] : hostile) {
    const std::string lower = Lower(page);
    const std::string plainLower = Lower(plain.at(name));
    EXPECT_EQ(page.find('\r'), std::string::npos) << name;
    EXPECT_EQ(page.find("&#13;"), std::string::npos) << name;  // a parse error in HTML
    EXPECT_EQ(lower.find("<x-pwn"), std::string::npos) << name;
    // Compared in lower case, since the pages write their tags in capitals. The space in "<a "
    // keeps longer tag names out of the count.
    for (const char* tag : {"<script", "</script", "<!--", "<title", "</title", "<textarea", "<a ",
                            "<input", "<img", "<form", "<td", "<tr"}) {
      EXPECT_EQ(Count(lower, tag), Count(plainLower, tag)) << name << " " << tag;
    }
  }
}

}  // namespace
