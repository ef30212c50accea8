/*
 * Turns outside texts into the forms needed in four places on a page: element content, attribute
 * values, script strings, and script strings inside attributes. The two HTML forms go straight to
 * the shared HTML escaper, while both script forms run through one loop, AppendJs, whose flag adds
 * the attribute step. Link applies the fitting form to each text field of a copied link.
 * IsOpenPartAddress escapes nothing: it tests an address against one fixed pattern from start to
 * end.
 */
#include "escape.h"

#include <initializer_list>

#include "common/html_escape.h"
#include "ui_view.h"

namespace page_escape {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Advances at over one or more digits; false when there is none.
bool SkipNumber(const std::string& text, size_t& at) {
  // at may equal text.size() here; the loop then does not run and the answer is false.
  const size_t start = at;
  while (at < text.size() && IsDigit(text[at])) ++at;
  return at > start;
}

}  // namespace

std::string HtmlText(const std::string& text) { return HtmlEscapeText(text); }

std::string HtmlAttribute(const std::string& text) { return HtmlEscapeAttribute(text); }

void AppendHtmlText(std::string& out, const std::string& text) { AppendHtmlEscapeText(out, text); }

void AppendHtmlAttribute(std::string& out, const std::string& text) { AppendHtmlEscapeAttribute(out, text); }

namespace {

// The characters that every JavaScript string or attribute escape leaves
// as they are: most of a text is passed over with one look-up each.
struct PlainInScript {
  // One entry for each unsigned char value, so the look-up needs no range check. Control
  // characters and 0x7F keep the initial false.
  bool plain[256] = {};
  PlainInScript() {
    for (int c = 0x20; c < 0x7F; ++c) plain[c] = true;
    // Bytes from 0x80 up pass unchanged, which keeps multi-byte sequences such as UTF-8 whole.
    for (int c = 0x80; c < 0x100; ++c) plain[c] = true;
    for (char c : {'\\', '"', '\'', '<', '&', '>'}) plain[static_cast<unsigned char>(c)] = false;
  }
};

// The JavaScript string escapes; inAttribute adds the attribute escapes of
// what they give (HtmlAttribute of JsString in one pass: after JsString only
// & > and the two quotes are left for it). The runs between escapes go in one
// append each.
void AppendJs(std::string& out, const std::string& text, bool inAttribute) {
  // Built on the first call and only read after that.
  static const PlainInScript kPlain;
  const char* const data = text.data();
  const size_t size = text.size();
  // Start of the text not yet copied. put copies from run up to the escaped character, then adds
  // the replacement; run moves on after the switch.
  size_t run = 0;
  const auto put = [&](size_t at, const char* replacement, size_t length) {
    out.append(data + run, at - run);
    out.append(replacement, length);
  };
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (kPlain.plain[static_cast<unsigned char>(c)]) continue;
    switch (c) {
      case '\\': put(i, "\\\\", 2); break;
      case '"': inAttribute ? put(i, "\\&quot;", 7) : put(i, "\\\"", 2); break;
      case '\'': inAttribute ? put(i, "\\&#39;", 6) : put(i, "\\'", 2); break;
      case '\n': put(i, "\\n", 2); break;
      case '\r': put(i, "\\r", 2); break;
      case '<':
        if (i + 1 < size && data[i + 1] == '/') {
          inAttribute ? put(i, "&lt;\\/", 6) : put(i, "<\\/", 3);
          // The slash is already in the replacement, so it is skipped too: a</b becomes a<\/b.
          ++i;
        } else {
          put(i, "\\x3C", 4);
        }
        break;
      case '&':
        // Leaving by continue keeps run where it is, so the character goes out unchanged with the
        // next run.
        if (!inAttribute) continue;
        put(i, "&amp;", 5);
        break;
      case '>':
        if (!inAttribute) continue;
        put(i, "&gt;", 4);
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) continue;
        static const char kHex[] = "0123456789ABCDEF";
        // Always two hex digits: byte 0x1B gives \x1B.
        const char escaped[4] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
        put(i, escaped, 4);
      }
    }
    run = i + 1;
  }
  out.append(data + run, size - run);
}

}  // namespace

void AppendJsString(std::string& out, const std::string& text) { AppendJs(out, text, false); }

void AppendJsStringInAttribute(std::string& out, const std::string& text) { AppendJs(out, text, true); }

std::string JsString(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  AppendJsString(out, text);
  return out;
}

std::string JsStringInAttribute(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  AppendJsStringInAttribute(out, text);
  return out;
}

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
  // compare looks at no more than the text holds, so a shorter url is simply unequal.
  if (url.compare(0, kStart.size(), kStart) != 0) return false;
  size_t at = kStart.size();
  if (!SkipNumber(url, at)) return false;
  if (url.compare(at, kPart.size(), kPart) != 0) return false;
  at += kPart.size();
  if (!SkipNumber(url, at)) return false;
  // Each further dot must be followed by a number: section 1.2 passes, while 1. and 1..2 fail.
  while (at < url.size()) {
    if (url[at] != '.') return false;
    ++at;
    if (!SkipNumber(url, at)) return false;
  }
  return true;
}

}  // namespace page_escape
