// The two HTML escapes the session object needs for what it writes itself
// (a window title, a frame address, its client-configuration error pages).
// The same rules as the page library's own escapes, which are private to it.
#pragma once

#include <string>

// Element content: & < > become references, and so do a carriage return and
// a NUL, so that a page keeps its line-feed-only lines.
std::string HtmlEscapeText(const std::string& text);
// A quoted attribute value: as HtmlEscapeText, plus both quotes, line feed
// and tab.
std::string HtmlEscapeAttribute(const std::string& text);
