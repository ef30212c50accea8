#include "common/html_escape.h"

namespace {

bool AppendReference(std::string& out, char c) {
  switch (c) {
    case '&': out += "&amp;"; return true;
    case '<': out += "&lt;"; return true;
    case '>': out += "&gt;"; return true;
    case '\0': out += "&#65533;"; return true;
    default: return false;
  }
}

// A line break of an outside text (CR LF, or a CR alone) is a blank on the
// page: HTML has no place for a CR, not even as a reference.
bool AppendLineBreak(std::string& out, const std::string& text, size_t& i) {
  if (text[i] != '\r') return false;
  if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  out += ' ';
  return true;
}

}  // namespace

std::string HtmlEscapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!AppendLineBreak(out, text, i) && !AppendReference(out, c)) out += c;
  }
  return out;
}

std::string HtmlEscapeAttribute(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (AppendLineBreak(out, text, i) || AppendReference(out, c)) continue;
    switch (c) {
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\n': out += ' '; break;
      case '\t': out += "&#9;"; break;
      default: out += c;
    }
  }
  return out;
}
