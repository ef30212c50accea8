#include "escape.h"

#include <cstdio>

#include "ui_view.h"

namespace page_escape {

namespace {

// References shared by text and attribute values; false for other characters.
bool AppendHtmlReference(std::string& out, char c) {
  switch (c) {
    case '&': out += "&amp;"; return true;
    case '<': out += "&lt;"; return true;
    case '>': out += "&gt;"; return true;
    case '\r': out += "&#13;"; return true;
    case '\0': out += "&#65533;"; return true;
    default: return false;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Advances at over one or more digits; false when there is none.
bool SkipNumber(const std::string& text, size_t& at) {
  const size_t start = at;
  while (at < text.size() && IsDigit(text[at])) ++at;
  return at > start;
}

}  // namespace

std::string HtmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!AppendHtmlReference(out, c)) out += c;
  }
  return out;
}

std::string HtmlAttribute(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (AppendHtmlReference(out, c)) continue;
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

std::string JsString(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '<':
        if (i + 1 < text.size() && text[i + 1] == '/') {
          out += "<\\/";
          ++i;
        } else {
          out += "\\x3C";
        }
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
          out += escaped;
        } else {
          out += c;
        }
      }
    }
  }
  return out;
}

std::string JsStringInAttribute(const std::string& text) { return HtmlAttribute(JsString(text)); }

CLinkItem Link(const CLinkItem& link) {
  CLinkItem copy = link;
  copy.text = HtmlText(link.text);
  copy.altText = HtmlAttribute(link.altText);
  copy.image = HtmlAttribute(link.image);
  copy.statusText = JsStringInAttribute(link.statusText);
  copy.outStatusText = JsStringInAttribute(link.outStatusText);
  return copy;
}

bool IsOpenPartAddress(const std::string& url) {
  static const std::string kStart = "open.asp?f_MsgNum=";
  static const std::string kPart = "/f_BodyNum=";
  if (url.compare(0, kStart.size(), kStart) != 0) return false;
  size_t at = kStart.size();
  if (!SkipNumber(url, at)) return false;
  if (url.compare(at, kPart.size(), kPart) != 0) return false;
  at += kPart.size();
  if (!SkipNumber(url, at)) return false;
  while (at < url.size()) {
    if (url[at] != '.') return false;
    ++at;
    if (!SkipNumber(url, at)) return false;
  }
  return true;
}

}  // namespace page_escape
