#pragma once
// Escaping of texts that reach a page from outside the system (a message, the
// request, the resource library) for the place where they land. The markup
// writers insert their arguments unchanged, so every page writer passes such
// texts through one of these first.
#include <string>

class CLinkItem;

namespace page_escape {

// Element content: & < > become references; a carriage return and a NUL
// become references too, so that the page keeps its line-feed-only lines.
std::string HtmlText(const std::string& text);

// A double- or single-quoted attribute value: as HtmlText, plus both quotes,
// line feed and tab, which the browser would otherwise fold into blanks.
std::string HtmlAttribute(const std::string& text);

// The inside of a JavaScript string literal in either quote inside a SCRIPT
// element: backslash, both quotes and line breaks get a backslash, other
// control characters a \x escape; "</" becomes "<\/" and any other "<" is
// written \x3C, so that no value can end the string or the script element
// (nor open a comment or a nested script start tag inside it).
std::string JsString(const std::string& text);

// A JavaScript string literal inside an HTML attribute (an event handler):
// JsString first, then HtmlAttribute, as the browser undoes them in the
// opposite order.
std::string JsStringInAttribute(const std::string& text);

// The same four escapes appended to out, for a page built in one buffer.
void AppendHtmlText(std::string& out, const std::string& text);
void AppendHtmlAttribute(std::string& out, const std::string& text);
void AppendJsString(std::string& out, const std::string& text);
void AppendJsStringInAttribute(std::string& out, const std::string& text);

// A copy of the link with its outside texts escaped: the shown text for HTML,
// the alternative text and image name for an attribute, the status texts for
// the JavaScript strings of the mouse handlers. Address, target and script
// stay as they are.
CLinkItem Link(const CLinkItem& link);

// True when url is the address of a body part in the form that travels as a
// query parameter: open.asp?f_MsgNum=<number>/f_BodyNum=<section>, the section
// being numbers joined by dots.
bool IsOpenPartAddress(const std::string& url);

}  // namespace page_escape
