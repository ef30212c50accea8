// The two HTML escapes of the web side: the page library's text and
// attribute escapes, and what the session object writes itself (a window
// title, a frame address, its client-configuration error pages).
#pragma once

#include <string>

// Element content: & < > become references, and so do a carriage return and
// a NUL, so that a page keeps its line-feed-only lines.
std::string HtmlEscapeText(const std::string& text);
// A quoted attribute value: as HtmlEscapeText, plus both quotes, line feed
// and tab.
std::string HtmlEscapeAttribute(const std::string& text);
