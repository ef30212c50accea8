#include "common/html_escape.h"

#include <cstring>
#include <initializer_list>

namespace {

// The references of the characters that element content may not hold as
// they are, and those an attribute adds; null for a character that stays.
struct Escapes {
  const char* text[256] = {};
  const char* attribute[256] = {};
  Escapes() {
    const auto set = [](const char** table, char c, const char* replacement) {
      table[static_cast<unsigned char>(c)] = replacement;
    };
    for (const char** table : {text, attribute}) {
      set(table, '&', "&amp;");
      set(table, '<', "&lt;");
      set(table, '>', "&gt;");
      set(table, '\0', "&#65533;");
      // A line break of an outside text (CR LF, or a CR alone) is a blank on
      // the page: HTML has no place for a CR, not even as a reference.
      set(table, '\r', " ");
    }
    set(attribute, '"', "&quot;");
    set(attribute, '\'', "&#39;");
    set(attribute, '\n', " ");
    set(attribute, '\t', "&#9;");
  }
};

const Escapes& Tables() {
  static const Escapes tables;
  return tables;
}

// Appends text with each character that has a replacement in `table`
// replaced; the runs between them go in one append each. A list page
// escapes every row's texts: a table look-up per character, no call.
void AppendEscaped(std::string& out, const std::string& text, const char* const* table) {
  const char* const data = text.data();
  const size_t size = text.size();
  size_t run = 0;
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    const char* replacement = table[static_cast<unsigned char>(c)];
    if (replacement == nullptr) continue;
    out.append(data + run, i - run);
    out.append(replacement, std::strlen(replacement));
    if (c == '\r' && i + 1 < size && data[i + 1] == '\n') ++i;
    run = i + 1;
  }
  out.append(data + run, size - run);
}

}  // namespace

void AppendHtmlEscapeText(std::string& out, const std::string& text) { AppendEscaped(out, text, Tables().text); }

void AppendHtmlEscapeAttribute(std::string& out, const std::string& text) {
  AppendEscaped(out, text, Tables().attribute);
}

std::string HtmlEscapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscapeText(out, text);
  return out;
}

std::string HtmlEscapeAttribute(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlEscapeAttribute(out, text);
  return out;
}
