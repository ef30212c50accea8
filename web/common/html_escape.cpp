#include "common/html_escape.h"

namespace {

bool AppendReference(std::string& out, char c) {
  switch (c) {
    case '&': out += "&amp;"; return true;
    case '<': out += "&lt;"; return true;
    case '>': out += "&gt;"; return true;
    case '\r': out += "&#13;"; return true;
    case '\0': out += "&#65533;"; return true;
    default: return false;
  }
}

}  // namespace

std::string HtmlEscapeText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!AppendReference(out, c)) out += c;
  }
  return out;
}

std::string HtmlEscapeAttribute(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (AppendReference(out, c)) continue;
    switch (c) {
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      default: out += c;
    }
  }
  return out;
}
