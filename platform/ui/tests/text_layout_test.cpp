#include "platform/graphics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace plat;

namespace {

using Lines = std::vector<std::pair<std::string, int>>;

// Widths that differ by character, so a width tracked along a line must add
// up exactly: blank 4, 'W' 12, 'i' 3, '\x01' nothing, the rest 7.
class MixedMetrics : public FixedFontMetrics {
 public:
  int CharWidth(StockFont, unsigned char c) const override {
    switch (c) {
      case ' ': return 4;
      case 'W': return 12;
      case 'i': return 3;
      case 1: return 0;
      default: return 7;
    }
  }
};

class TextLayoutTest : public ::testing::Test {
 protected:
  void TearDown() override { SetFontMetrics(nullptr); }

  static Lines Layout(const std::string& text, int width, unsigned format) {
    Lines out;
    for (const TextLine& l : LayoutText(text, Rect(5, 0, 5 + width, 0), format, StockFont::kDefaultGui))
      out.emplace_back(l.text, l.width);
    return out;
  }

  // The word-by-word layout that recomputed the whole line for every word:
  // the reference the linear one must match byte for byte.
  static Lines Reference(const std::string& text, int maxW, unsigned format) {
    auto fm = GetFontMetrics();
    auto width = [&](const std::string& s) {
      int w = 0;
      for (unsigned char c : s) w += fm->CharWidth(StockFont::kDefaultGui, c);
      return w;
    };
    std::vector<std::string> paragraphs;
    if (format & DT_SINGLELINE) {
      std::string one;
      for (char c : text)
        if (c != '\r' && c != '\n') one += c;
      paragraphs.push_back(one);
    } else {
      size_t start = 0;
      for (;;) {
        size_t nl = text.find('\n', start);
        std::string p = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!p.empty() && p.back() == '\r') p.pop_back();
        paragraphs.push_back(p);
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    Lines lines;
    auto add = [&](const std::string& s) { lines.emplace_back(s, width(s)); };
    const bool wrap = (format & DT_WORDBREAK) && !(format & DT_SINGLELINE);
    for (const std::string& p : paragraphs) {
      if (!wrap) {
        add(p);
        continue;
      }
      std::string line;
      size_t i = 0;
      bool any = false;
      while (i < p.size()) {
        size_t j = p.find(' ', i);
        std::string word = p.substr(i, j == std::string::npos ? std::string::npos : j - i);
        i = j == std::string::npos ? p.size() : j + 1;
        std::string candidate = line.empty() ? word : line + " " + word;
        if (line.empty() || width(candidate) <= maxW) {
          line = candidate;
        } else {
          add(line);
          line = word;
        }
        while ((format & DT_EDITCONTROL) && width(line) > maxW && line.size() > 1) {
          size_t fit = 0;
          int w = 0;
          while (fit < line.size() && w + fm->CharWidth(StockFont::kDefaultGui, (unsigned char)line[fit]) <= maxW)
            w += fm->CharWidth(StockFont::kDefaultGui, (unsigned char)line[fit++]);
          if (fit == 0) fit = 1;
          add(line.substr(0, fit));
          line.erase(0, fit);
        }
        any = true;
      }
      if (!line.empty() || !any) add(line);
    }
    return lines;
  }
};

constexpr unsigned WB = DT_WORDBREAK, EC = DT_EDITCONTROL, SL = DT_SINGLELINE;

TEST_F(TextLayoutTest, LinesWidthsAndFormatsAsDrawn) {
  const struct Case {
    bool mixed;  // MixedMetrics instead of the fixed 7 px cells
    const char* text;
    int width;
    unsigned format;
    Lines want;
  } cases[] = {
      {false, "hello", 100, 0, {{"hello", 35}}},
      {false, "", 100, 0, {{"", 0}}},
      {false, "", 100, WB, {{"", 0}}},
      {false, "\n", 100, 0, {{"", 0}, {"", 0}}},
      // Only the "\r" right before a line end (or the text's end) goes.
      {false, "a\nbb\r\nccc\r", 100, 0, {{"a", 7}, {"bb", 14}, {"ccc", 21}}},
      {false, "a\r\r\nb", 100, 0, {{"a\r", 14}, {"b", 7}}},
      {false, "a\nbb\r\nc", 100, SL, {{"abbc", 28}}},
      {false, "x y\nz", 7, SL | WB | EC, {{"x yz", 28}}},
      {false, "abc", 7, EC, {{"abc", 21}}},  // no break without DT_WORDBREAK
      {false, "aaa bbb ccc", 49, WB, {{"aaa bbb", 49}, {"ccc", 21}}},
      {false, "aaa bbb ccc", 48, WB, {{"aaa", 21}, {"bbb", 21}, {"ccc", 21}}},
      {false, "aaa bbb\r\nccc ddd", 49, WB, {{"aaa bbb", 49}, {"ccc ddd", 49}}},
      // Leading blanks go, inner ones stay, one trailing blank goes.
      {false, "  aa  bb  ", 100, WB, {{"aa  bb ", 49}}},
      {false, "aaaaaaa ", 49, WB, {{"aaaaaaa", 49}}},
      {false, "aaaaaaa  b", 49, WB, {{"aaaaaaa", 49}, {"b", 7}}},
      {false, "aaaaaaa  ", 49, WB, {{"aaaaaaa", 49}}},
      // A paragraph of blanks alone makes no line at all.
      {false, "   ", 100, WB, {}},
      {false, " \nx", 100, WB, {{"x", 7}}},
      {false, "abcdefghij", 35, WB, {{"abcdefghij", 70}}},
      {false, "abcdefghij", 35, WB | EC, {{"abcde", 35}, {"fghij", 35}}},
      {false, "abcdefghijk", 35, WB | EC, {{"abcde", 35}, {"fghij", 35}, {"k", 7}}},
      {false, "ab cdefghijkl mn", 35, WB | EC, {{"ab", 14}, {"cdefg", 35}, {"hijkl", 35}, {"mn", 14}}},
      // The rest of a broken word takes the next word when it fits.
      {false, "abcdefg hi", 35, WB | EC, {{"abcde", 35}, {"fg hi", 35}}},
      {false, "abc", 0, WB | EC, {{"a", 7}, {"b", 7}, {"c", 7}}},
      {false, "abc", -5, WB, {{"abc", 21}}},
      {false, "ab cd", 0, WB, {{"ab", 14}, {"cd", 14}}},
      {true, "WWW iii", 40, WB | EC, {{"WWW", 36}, {"iii", 9}}},
      {true, "WWW ii", 49, WB, {{"WWW ii", 46}}},
      {true, "WiWiW", 20, WB | EC, {{"Wi", 15}, {"Wi", 15}, {"W", 12}}},
      {true, "WW", 10, WB | EC, {{"W", 12}, {"W", 12}}},
      {true, "\x01\x01\x01 a", 0, WB | EC, {{"\x01\x01\x01", 0}, {"a", 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" width " << c.width << " format " << c.format);
    SetFontMetrics(c.mixed ? std::make_shared<MixedMetrics>() : nullptr);
    EXPECT_EQ(Layout(c.text, c.width, c.format), c.want);
    EXPECT_EQ(Reference(c.text, c.width, c.format), c.want);
  }
}

TEST_F(TextLayoutTest, EveryShortTextLaysOutAsTheReference) {
  SetFontMetrics(std::make_shared<MixedMetrics>());
  const unsigned formats[] = {0, WB, WB | EC, EC, SL, SL | WB | EC};
  const int widths[] = {-1, 0, 7, 12, 19, 30};
  // Every text of up to five characters from blanks, line ends and letters
  // of three widths.
  const std::string alphabet = "aW i\r\n";
  std::vector<std::string> texts = {""};
  for (size_t from = 0, len = 1; len <= 5; ++len) {
    const size_t to = texts.size();
    for (size_t t = from; t < to; ++t)
      for (char c : alphabet) texts.push_back(texts[t] + c);
    from = to;
  }
  // And longer ones, random but the same every run.
  std::mt19937 random(20240611);
  for (int n = 0; n < 3000; ++n) {
    std::string t(random() % 80, ' ');
    for (char& c : t) c = alphabet[random() % alphabet.size()];
    texts.push_back(t);
  }
  for (const std::string& text : texts)
    for (unsigned format : formats)
      for (int width : widths)
        ASSERT_EQ(Layout(text, width, format), Reference(text, width, format))
            << '"' << text << "\" width " << width << " format " << format;
}

TEST_F(TextLayoutTest, MillionCharacterTextsLayOut) {
  const std::string word(1000000, 'x');
  // 35 px: five 7 px cells a line.
  Lines broken = Layout(word, 35, WB | EC);
  ASSERT_EQ(broken.size(), 200000u);
  EXPECT_TRUE(std::all_of(broken.begin(), broken.end(),
                          [](const auto& l) { return l == std::make_pair(std::string(5, 'x'), 35); }));
  EXPECT_EQ(Layout(word, 35, WB), (Lines{{word, 7000000}}));
  EXPECT_EQ(Layout(word + "\n" + word, 35, 0), (Lines{{word, 7000000}, {word, 7000000}}));

  // Words of five with single blanks: "xxxxx xxxxx" is 77 px, one word a line
  // at 76 px.
  std::string words;
  while (words.size() < 1000000) words += "xxxxx ";
  for (unsigned format : {WB, WB | EC}) {
    Lines lines = Layout(words, 76, format);
    ASSERT_EQ(lines.size(), words.size() / 6);
    EXPECT_TRUE(std::all_of(lines.begin(), lines.end(),
                            [](const auto& l) { return l == std::make_pair(std::string("xxxxx"), 35); }));
  }
  // Many short paragraphs without a blank: each is searched to its own end.
  std::string rows;
  while (rows.size() < 1000000) rows += "xx\r\n";
  EXPECT_EQ(Layout(rows, 300, WB | EC).size(), rows.size() / 4 + 1);

  // At 300 px seven words a line (7 x 35 + 6 x 7 = 287 px).
  Rect r(0, 0, 300, 0);
  const int lineCount = int((words.size() / 6 + 6) / 7);
  EXPECT_EQ(MeasureText(words, &r, WB | EC | DT_CALCRECT, StockFont::kDefaultGui), 13 * lineCount);
  EXPECT_EQ(r, Rect(0, 0, 287, 13 * lineCount));
}

}  // namespace
