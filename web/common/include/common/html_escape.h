// The two HTML escapes of the web side: the page library's text and
// attribute escapes, and what the session object writes itself (a window
// title, a frame address, its client-configuration error pages).
#pragma once

#include <string>

// Element content: & < > and a NUL become references; a line break with a
// CR in it (CR LF, or a CR alone) becomes a blank, so that a page keeps its
// line-feed-only lines.
std::string HtmlEscapeText(const std::string& text);
// A quoted attribute value: as HtmlEscapeText, plus both quotes and tab; a
// line feed alone is a blank too.
std::string HtmlEscapeAttribute(const std::string& text);
// The same escapes appended to out, for a page built in one buffer.
void AppendHtmlEscapeText(std::string& out, const std::string& text);
void AppendHtmlEscapeAttribute(std::string& out, const std::string& text);
