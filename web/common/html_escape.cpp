#include "common/html_escape.h"

#include <cstring>

namespace {

// The reference of a character that element content may not hold as it is,
// or null.
const char* Reference(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\0': return "&#65533;";
    default: return nullptr;
  }
}

// Appends text with each character for which `special` answers a
// replacement replaced; the runs between them go in one append each. A line
// break of an outside text (CR LF, or a CR alone) is a blank on the page:
// HTML has no place for a CR, not even as a reference.
template <class Special>
void AppendEscaped(std::string& out, const std::string& text, Special special) {
  const char* const data = text.data();
  const size_t size = text.size();
  size_t run = 0;
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    const char* replacement;
    if (c == '\r') {
      replacement = " ";
    } else {
      replacement = special(c);
      if (replacement == nullptr) continue;
    }
    out.append(data + run, i - run);
    out.append(replacement, std::strlen(replacement));
    if (c == '\r' && i + 1 < size && data[i + 1] == '\n') ++i;
    run = i + 1;
  }
  out.append(data + run, size - run);
}

const char* TextSpecial(char c) { return Reference(c); }

const char* AttributeSpecial(char c) {
  switch (c) {
    case '"': return "&quot;";
    case '\'': return "&#39;";
    case '\n': return " ";
    case '\t': return "&#9;";
    default: return Reference(c);
  }
}

}  // namespace

void AppendHtmlEscapeText(std::string& out, const std::string& text) { AppendEscaped(out, text, TextSpecial); }

void AppendHtmlEscapeAttribute(std::string& out, const std::string& text) {
  AppendEscaped(out, text, AttributeSpecial);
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
