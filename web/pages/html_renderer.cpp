/*
 * Builds the mailbox's HTML pages and tags as strings. The Render entry points all lead to
 * RenderView, which picks the page writer from the kind of the view. LoadFrames gives the
 * framesets, whose frames then request their own pages by address. The tag helpers return
 * fragments that are joined in document order, so whoever writes an opening tag must also add its
 * closing one. Arguments go into the markup unchanged, except in AppendLink and AppendImage when
 * their escape flag is set. Nothing here keeps state between calls.
 */
#include "html_renderer.h"

#include "escape.h"

namespace {
// The value that stands for no colour. Colour leaves its attribute out for this marker only, so an
// empty string still writes the attribute, with an empty value.
const char kNoColour[] = "##";
// Placed inside NOSCRIPT, so only a browser without scripting follows it, at once, to the error
// page.
const char kNoScriptRefresh[] =
    "<META HTTP-EQUIV=\"REFRESH\" CONTENT=\"0; URL=error.asp?error=2\">\n";

// The comparison is exact, so lower-case values do not count. OpenCell and HeaderCell drop a value
// that fails these tests, while Cell puts a default in its place.
bool IsVerticalAlign(const std::string& value) {
  return value == "TOP" || value == "CENTER" || value == "BOTTOM";
}

bool IsHorizontalAlign(const std::string& value) {
  return value == "LEFT" || value == "CENTER" || value == "RIGHT";
}

// ' NAME="value"' unless value is empty.
std::string Quoted(const char* attribute, const std::string& value) {
  // The value is not escaped here: a double quote in it would end the attribute, so outside texts
  // must come already escaped for an attribute.
  if (value.empty()) return {};
  return std::string(" ") + attribute + "=\"" + value + "\"";
}

// ' NAME=value' unless value is empty.
std::string Bare(const char* attribute, const std::string& value) {
  // Without quotes the value ends at the first blank or >, so this suits numbers, percentages and
  // keywords only.
  if (value.empty()) return {};
  return std::string(" ") + attribute + "=" + value;
}

// How an outside text goes into the markup: as it is, or escaped for the
// place where it lands.
enum class Put { kAsIs, kHtml, kAttribute, kJsInAttribute };

// Appends straight to the page buffer, which spares a temporary string for each escaped text.
void Append(std::string& out, const std::string& value, Put put) {
  switch (put) {
    case Put::kAsIs: out += value; break;
    case Put::kHtml: page_escape::AppendHtmlText(out, value); break;
    case Put::kAttribute: page_escape::AppendHtmlAttribute(out, value); break;
    case Put::kJsInAttribute: page_escape::AppendJsStringInAttribute(out, value); break;
  }
}

// Quoted, appended to out.
void AppendQuoted(std::string& out, const char* attribute, const std::string& value, Put put = Put::kAsIs) {
  if (value.empty()) return;
  out += ' ';
  out += attribute;
  out += "=\"";
  Append(out, value, put);
  out += '"';
}

// SIZE is written whatever its value, while an empty face or colour leaves its attribute out. The
// caller closes the element with kCloseFont.
void AppendOpenFont(std::string& out, const std::string& face, const char* size, const std::string& color) {
  out += "<FONT";
  AppendQuoted(out, "FACE", face);
  out += " SIZE=\"";
  out += size;
  out += '"';
  AppendQuoted(out, "COLOR", color);
  out += '>';
}

const char kCloseFont[] = "</FONT>\n";

std::string Colour(const char* attribute, const std::string& value) {
  if (value == kNoColour) return {};
  return std::string(" ") + attribute + "=\"" + value + "\"";
}
}  // namespace

const char CHTMLRenderer::kCopyright[] = "Copyright (c) Brisko. All rights reserved.";

CHTMLRenderer::CHTMLRenderer() = default;
CHTMLRenderer::~CHTMLRenderer() = default;

// ---------------------------------------------------------------- frames

std::string CHTMLRenderer::GetNavBarFrameName() { return "navbar"; }
// A target name browsers reserve for the whole window. LoadFrames also takes it as the name of the
// main frameset.
std::string CHTMLRenderer::GetTopFrameName() { return "_top"; }
std::string CHTMLRenderer::GetContentFrameName() { return "content"; }
std::string CHTMLRenderer::GetDataAreaFrameName() { return "dataarea"; }
std::string CHTMLRenderer::GetButtonBarFrameName() { return "buttonbar"; }
std::string CHTMLRenderer::GetTopBarFrameName() { return "topbar"; }
std::string CHTMLRenderer::GetNewMessageFrameName() { return "newmessageframe"; }
std::string CHTMLRenderer::GetHeaderFrameName() { return "header"; }
// Reserved by browsers as well: a link with this target opens a new window.
std::string CHTMLRenderer::GetBlankFrameName() { return "_blank"; }

// This and the entry points below differ in name only: the kind of the view decides which page
// comes out, not the method called.
std::string CHTMLRenderer::RenderContent(CUIView* view) { return RenderView(view); }
std::string CHTMLRenderer::RenderNavBar(CUIView* view) { return RenderView(view); }
std::string CHTMLRenderer::RenderDataArea(CUIView* view) { return RenderView(view); }
std::string CHTMLRenderer::RenderButtonBar(CUIView* view) { return RenderView(view); }
std::string CHTMLRenderer::RenderTopBar(CUIView* view) { return RenderView(view); }
std::string CHTMLRenderer::RenderNewMessageFrame(CUIView* view) { return RenderView(view); }
std::string CHTMLRenderer::RenderHeader(CUIView* view) { return RenderView(view); }

std::string CHTMLRenderer::RenderView(CUIView* view) {
  // RenderEmptyPage does not touch its argument, so null is fine here and gives an empty string.
  if (view == nullptr) return RenderEmptyPage(nullptr);
  // The casts below are unchecked, so GetKind must name the real class of the view. A new kind
  // needs its own case, or it falls to the default and yields an empty page.
  switch (view->GetKind()) {
    case ui_kind::kAddressListView:
      return RenderAddressListPage(static_cast<CAddressListView*>(view));
    case ui_kind::kOpenMsgView: return RenderOpenMessagePage(static_cast<COpenMsgView*>(view));
    case ui_kind::kLoginView: return RenderLoginPage(static_cast<CLoginView*>(view));
    case ui_kind::kTableListView: return RenderTableListPage(static_cast<CTableListView*>(view));
    case ui_kind::kRawDataView: return RenderRawDataPage(static_cast<CRawDataView*>(view));
    case ui_kind::kButtonBarView: return RenderButtonBarPage(static_cast<CButtonBarView*>(view));
    case ui_kind::kNavBarView: return RenderNavBarPage(static_cast<CNavBarView*>(view));
    case ui_kind::kMessageView: return RenderMessagePage(static_cast<CMessageView*>(view));
    case ui_kind::kTextView: return RenderTextPage(static_cast<CTextView*>(view));
    case ui_kind::kNewMailView: return RenderNewMailPage(static_cast<CNewMailView*>(view));
    case ui_kind::kTopBarView: return RenderTopBarPage(static_cast<CTopBarView*>(view));
    case ui_kind::kFaxInfoView: return RenderFaxInfoPage(static_cast<CFaxInfoView*>(view));
    default: return RenderEmptyPage(view);
  }
}

// Body parts go out as bytes, text views and plain views have no page.
std::string CHTMLRenderer::RenderRawDataPage(CRawDataView*) { return {}; }
std::string CHTMLRenderer::RenderTextPage(CTextView*) { return {}; }
std::string CHTMLRenderer::RenderEmptyPage(CUIView*) { return {}; }

// ---------------------------------------------------------------- fixed pages

std::string CHTMLRenderer::LoadFrames(const std::string& frameName, const std::string& title,
                                      const std::string& urlPrefix) {
  // The names compared here must stay equal to those the frame name getters return. The data area
  // takes the height left over by the 50-pixel button bar. Only this frameset puts urlPrefix
  // before its addresses.
  if (frameName == "content") {
    return DocType() + OpenHead() + CloseHead() + OpenFrameset("*", "*,50") +
           Frame("dataarea", urlPrefix + "dataarea.asp", "auto", "") +
           Frame("buttonbar", urlPrefix + "buttonbar.asp", "no", "") + CloseFrameset() +
           CloseHtml();
  }
  // Two columns side by side: the top bar gets 99% of the width, and the new message frame the
  // sliver that remains.
  if (frameName == "header") {
    return DocType() + OpenHead() + CloseHead() + OpenFrameset("99%, *", "*") +
           Frame("topbar", "topbar.asp", "no", "5") +
           Frame("newmessageframe", "newmail.asp", "no", "") + CloseFrameset() + CloseHtml();
  }
  if (frameName == "_top") return MainFrameset(title);
  // A name that is not one of the three gives a bare, empty document rather than an empty string.
  return "<HTML></HTML>";
}

std::string CHTMLRenderer::MainFrameset(const std::string& title) {
  // Two nested framesets: the outer one has a 95-pixel header row above the rest, the inner one
  // splits that rest into a 140-pixel navigation column and the content. Both must be closed,
  // hence the two CloseFrameset calls. The header and content frames load framesets of their own.
  return DocType() + OpenHead() + Title(title) + OpenNoScript() + kNoScriptRefresh +
         CloseNoScript() + CloseHead() + OpenFrameset("*", "95,*") +
         Frame("header", "header.asp", "no", "") + OpenFrameset("140,*", "*") +
         Frame("navbar", "navbar.asp", "no", "") + Frame("content", "content.asp", "auto", "") +
         CloseFrameset() + CloseFrameset() + CloseHtml();
}

std::string CHTMLRenderer::RedirectPage(const std::string& url) {
  // Setting top.location replaces the whole window, so the redirect leaves the frames even when it
  // is requested inside one. The url lands unchanged in a double-quoted script string, so it must
  // already be in the form JsString gives.
  return DocType() + OpenHead() + OpenNoScript() + kNoScriptRefresh + CloseNoScript() +
         OpenScript() + "function doRedirect()\n{\ntop.location.href=\"" + url + "\";\n}\n" +
         CloseScript() + CloseHead() + "<BODY onLoad=\"doRedirect()\">\n" + CloseBody();
}

std::string CHTMLRenderer::BackPage() {
  // The step back runs on load, so this page shows only for a moment.
  return DocType() + OpenHead() + OpenScript() + "function doReload()\n{\nhistory.back();\n}\n" +
         CloseScript() + CloseHead() + "<BODY onLoad=\"doReload()\">\n" + CloseBody() +
         CloseHtml();
}

std::string CHTMLRenderer::ReDisplayPage() {
  // Acts on the parent frame, not on its own. location.replace takes the place of the current
  // history entry, so the Back button does not return to the page that was replaced.
  return DocType() + OpenHead() + OpenScript() + "\nfunction reDisplay()\n" + "{\n" +
         "\tparent.location.replace(\"refresh.asp\");\n" + "}\n\n" + CloseScript() +
         CloseHead() + "<BODY onLoad=\"reDisplay()\">\n" + CloseBody() + CloseHtml();
}

std::string CHTMLRenderer::AlertPage(const std::string& message, int goBack,
                                     const std::string& /*extra*/) const {
  // alert blocks until the user closes it, so the move to the next page comes only afterwards. A
  // goBack other than 0 returns to the previous page; 0 loads refresh.asp into the same frame. The
  // message goes unchanged into a double-quoted script string and must come escaped for one.
  return OpenHead() + OpenScript() + "function doAlert()\n{\nalert(\"" + message + "\");\n" +
         (goBack != 0 ? "history.back();\n" : "\tdocument.location.href = \"refresh.asp\";\n") +
         "}\n\n" + CloseScript() + CloseHead() + "<BODY onLoad=\"doAlert()\">\n" + CloseBody();
}

// ---------------------------------------------------------------- fixed fragments

std::string CHTMLRenderer::CloseBody() const { return "</BODY>\n"; }
std::string CHTMLRenderer::CloseCenter() const { return "</CENTER>\n"; }
std::string CHTMLRenderer::CloseForm() const { return "</FORM>\n"; }
std::string CHTMLRenderer::CloseFrameset() const { return "</FRAMESET>\n"; }
std::string CHTMLRenderer::CloseHead() const { return "</HEAD>\n"; }
std::string CHTMLRenderer::CloseNoScript() const { return "</NOSCRIPT>\n"; }
std::string CHTMLRenderer::CloseHtml() const { return "</HTML>\n"; }
// Ends the HTML comment that OpenScript begins. The leading slashes make the line a comment to the
// script engine too, which would otherwise try to run it.
std::string CHTMLRenderer::CloseScript() const { return "//-->\n</SCRIPT>\n"; }
std::string CHTMLRenderer::CloseSelect() const { return "</SELECT>\n"; }
std::string CHTMLRenderer::CloseTable() const { return "</TABLE>\n"; }
std::string CHTMLRenderer::CloseCell() const { return "</TD>\n"; }
std::string CHTMLRenderer::CloseRow() const { return "</TR>\n"; }
std::string CHTMLRenderer::CloseFont() const { return kCloseFont; }
std::string CHTMLRenderer::OpenCenter() const { return "<CENTER>\n"; }
std::string CHTMLRenderer::OpenNoScript() const { return "<NOSCRIPT>\n"; }
// The HTML comment mark keeps browsers that do not know SCRIPT from showing the code as text;
// script engines skip that line.
std::string CHTMLRenderer::OpenScript() const {
  return "<SCRIPT language=\"JavaScript\">\n<!--\n";
}

// Also opens the HTML element, which CloseHtml ends.
std::string CHTMLRenderer::DocType() const {
  return "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Frameset//EN\" "
         "\"http://www.w3.org/TR/REC-html40/frameset.dtd\">\n<HTML>\n";
}

std::string CHTMLRenderer::OpenHead() const {
  return std::string("<HEAD>\n<META NAME=\"copyright\" CONTENT=\"") + kCopyright + "\">\n";
}

// ---------------------------------------------------------------- start tags

std::string CHTMLRenderer::OpenBody(const std::string& bgColor, const std::string& textColor,
                                    const std::string& onLoad) const {
  // The one text colour serves plain text, links and visited links alike; with the no-colour
  // marker all three are left to the browser.
  std::string text = "<BODY" + Colour("BGCOLOR", bgColor);
  if (textColor != kNoColour) {
    text += Colour("TEXT", textColor) + Colour("LINK", textColor) + Colour("VLINK", textColor);
  }
  return text + Quoted("onLoad", onLoad) + ">\n";
}

std::string CHTMLRenderer::OpenTable(const std::string& bgColor, const std::string& width,
                                     const std::string& border, const std::string& cellSpacing,
                                     const std::string& cellPadding) const {
  // An empty size argument drops its attribute, but the background is dropped only for the
  // no-colour marker.
  return "<TABLE" + Colour("BGCOLOR", bgColor) + Bare("WIDTH", width) + Bare("BORDER", border) +
         Bare("CELLSPACING", cellSpacing) + Bare("CELLPADDING", cellPadding) + ">\n";
}

std::string CHTMLRenderer::OpenRow(const std::string& bgColor) const {
  return "<TR" + Colour("BGCOLOR", bgColor) + ">\n";
}

std::string CHTMLRenderer::OpenCell(const std::string& valign, const std::string& align,
                                    const std::string& colspan, const std::string& rowspan,
                                    const std::string& width) const {
  std::string text = "<TD";
  // An alignment that is not recognised is left out, so the cell takes the browser's or the row's
  // default; Cell writes TOP and LEFT instead.
  if (IsVerticalAlign(valign)) text += " VALIGN=" + valign;
  if (IsHorizontalAlign(align)) text += " ALIGN=" + align;
  return text + Bare("COLSPAN", colspan) + Bare("ROWSPAN", rowspan) + Bare("WIDTH", width) +
         " NOWRAP>\n";
}

std::string CHTMLRenderer::OpenForm(const std::string& name, const std::string& action,
                                    const std::string& onSubmit,
                                    const std::string& target) const {
  std::string text = "\n<FORM" + Quoted("NAME", name);
  // METHOD goes with ACTION: a form without an action gets neither, and the browser's defaults
  // apply.
  if (!action.empty()) text += " ACTION=\"" + action + "\" METHOD=POST";
  return text + Quoted("onSubmit", onSubmit) + Quoted("TARGET", target) + ">\n";
}

std::string CHTMLRenderer::OpenFrameset(const std::string& cols, const std::string& rows) const {
  // Each list gives the sizes along one direction, and * stands for the space left: columns
  // "140,*" make a 140-pixel frame and one that fills the rest.
  return "<FRAMESET cols=\"" + cols + "\" rows=\"" + rows + "\" framespacing=0 border=0>\n";
}

std::string CHTMLRenderer::OpenSelect(const std::string& name, const std::string& size,
                                      const std::string& onChange) const {
  // SIZE is written without quotes and even when empty, so callers should always pass a number.
  return "<SELECT NAME=\"" + name + "\" SIZE=" + size + Quoted("onChange", onChange) + ">\n";
}

std::string CHTMLRenderer::OpenFont(const std::string& face, const std::string& size,
                                    const std::string& color) const {
  // Unlike AppendOpenFont, an empty size leaves SIZE out here.
  return "<FONT" + Quoted("FACE", face) + Quoted("SIZE", size) + Quoted("COLOR", color) + ">";
}

// ---------------------------------------------------------------- whole elements

std::string CHTMLRenderer::Frame(const std::string& name, const std::string& src,
                                 const std::string& scrolling,
                                 const std::string& marginHeight) const {
  // An empty marginHeight drops the attribute; "5" gives marginheight=5.
  return "\t<FRAME name=\"" + name + "\" src=\"" + src +
         "\" frameborder=0 noresize scrolling=\"" + scrolling + "\"" +
         Bare("marginheight", marginHeight) + ">\n";
}

std::string CHTMLRenderer::Title(const std::string& text) const {
  return "<TITLE>" + text + "</TITLE>\n";
}

std::string CHTMLRenderer::Heading(const std::string& text, const std::string& align) const {
  // Without a text there is no element at all, so no empty heading takes up space on the page.
  if (text.empty()) return {};
  return "<H2" + Quoted("ALIGN", align) + ">" + text + "</H2>\n";
}

std::string CHTMLRenderer::Strong(const std::string& text) const {
  return "<STRONG>" + text + "</STRONG>\n";
}

std::string CHTMLRenderer::Row(const std::string& content) const {
  return "<TR>\n" + content + "</TR>\n";
}

std::string CHTMLRenderer::Cell(const std::string& text, const std::string& valign,
                                const std::string& align, const std::string& colspan,
                                const std::string& width) const {
  // Both alignments are always written, with TOP and LEFT standing in for empty or unknown values.
  // The text may be any markup and goes in as it is.
  return "<TD VALIGN=" + (IsVerticalAlign(valign) ? valign : std::string("TOP")) +
         " ALIGN=" + (IsHorizontalAlign(align) ? align : std::string("LEFT")) +
         Bare("WIDTH", width) + Bare("COLSPAN", colspan) + " NOWRAP>\n" + text + "</TD>\n";
}

std::string CHTMLRenderer::HeaderCell(const std::string& text, const std::string& align,
                                      const std::string& width) const {
  // The caption is fixed to white, so the row needs a dark background to be readable.
  std::string tag = "<TH NOWRAP" + Bare("WIDTH", width);
  if (IsHorizontalAlign(align)) tag += " ALIGN=" + align;
  return tag + ">" + OpenFont("Arial, Sans-Serif", "3", "#FFFFFF") + text + "</FONT>\n" +
         "</TH>\n";
}

std::string CHTMLRenderer::Image(const std::string& image, const std::string& alt,
                                 const std::string& width, const std::string& height,
                                 const std::string& align) const {
  std::string text;
  // Escape is off, so image and alt must already be fit for an attribute.
  AppendImage(text, image, alt, width, height, align, false);
  return text;
}

void CHTMLRenderer::AppendImage(std::string& out, const std::string& image, const std::string& alt,
                                const std::string& width, const std::string& height, const std::string& align,
                                bool escape) {
  // The flag covers the image name and the alternative text only; alignment and sizes go in
  // unchanged either way.
  const Put put = escape ? Put::kAttribute : Put::kAsIs;
  // The name is taken relative to the images folder: a.gif gives images/a.gif.
  out += "<IMG SRC=\"images/";
  Append(out, image, put);
  out += "\" BORDER=0";
  AppendQuoted(out, "ALIGN", align);
  AppendQuoted(out, "HEIGHT", height);
  AppendQuoted(out, "WIDTH", width);
  // The alternative text is shown in brackets, Help as [Help]; an empty one writes no ALT rather
  // than an empty pair.
  if (!alt.empty()) {
    out += " ALT=\"[";
    Append(out, alt, put);
    out += "]\"";
  }
  out += '>';
}

std::string CHTMLRenderer::Input(const std::string& name, const std::string& type,
                                 const std::string& value) const {
  return "<INPUT TYPE=" + type + Quoted("NAME", name) + Quoted("VALUE", value) + ">\n";
}

std::string CHTMLRenderer::Button(const std::string& value, const std::string& name,
                                  const std::string& type, const std::string& onClick) const {
  // An empty type makes a submit button; a button that should only run its onClick needs another
  // type passed in.
  return "<INPUT TYPE=" + (type.empty() ? std::string("SUBMIT") : type) + Quoted("NAME", name) +
         Quoted("VALUE", value) + Quoted("onClick", onClick) + ">\n";
}

std::string CHTMLRenderer::CheckBox(int value) const {
  // All boxes share one name, so a submitted form carries one chk value for each ticked box, and
  // the value tells the rows apart.
  return "<INPUT TYPE=CHECKBOX NAME=\"chk\" VALUE=\"" + std::to_string(value) + "\">\n";
}

std::string CHTMLRenderer::Radio(const std::string& name, const std::string& value, bool checked,
                                 const std::string& onClick) const {
  // Radio buttons with the same name in one form exclude each other, so a group must pass one name
  // throughout.
  return "<INPUT TYPE=RADIO NAME=\"" + name + "\" VALUE=\"" + value + "\"" +
         (checked ? " CHECKED" : "") + Quoted("onClick", onClick) + ">";
}

std::string CHTMLRenderer::Option(const std::string& value, bool selected,
                                  const std::string& text) const {
  // HTML allows the end tag of OPTION to be left out. The trailing non-breaking blanks widen the
  // list entry.
  return "<OPTION VALUE=\"" + value + "\"" + (selected ? " SELECTED>\n" : ">\n") + text +
         "&nbsp&nbsp&nbsp&nbsp\n";
}

std::string CHTMLRenderer::Link(const CLinkItem* item, const std::string& fontFace,
                                const std::string& fontColor) const {
  if (item == nullptr) return {};
  std::string text;
  // Escape is off, so the item should have its texts escaped already, as page_escape::Link returns
  // them. Escaping again would show the references themselves: &amp; would become &amp;amp;.
  AppendLink(text, *item, fontFace, fontColor, false);
  return text;
}

// With escape set, a raw item gives the same markup as passing it through page_escape::Link and
// then Link, without copying the item. Address, target, script and media type go in as they are in
// both cases, so they must be valid inside a double-quoted attribute.
void CHTMLRenderer::AppendLink(std::string& out, const CLinkItem& item, const std::string& fontFace,
                               const std::string& fontColor, bool escape) {
  // Only the value 1 selects the script form; anything else gives a plain address, and only that
  // form carries a TARGET.
  if (item.useScript != 1) {
    out += "<A HREF=\"";
    out += item.url;
    out += '"';
    AppendQuoted(out, "TARGET", item.target);
  } else {
    out += "<A HREF=\"JavaScript:";
    out += item.scriptFunction;
    out += '(';
    // The arguments are one ready-made list with their own quotes. These must be single ones, or
    // escaped, as a double quote would end the HREF.
    out += item.scriptArgs;
    // The open-part scripts take the media type after the address.
    if (item.isImage == 1 && !item.scriptArgs.empty() && !item.mediaType.empty()) {
      // With arguments '7' and media type audio/wav the call ends as ('7', 'audio/wav'). The test
      // for empty arguments keeps the list from starting with a comma.
      out += ", '";
      out += item.mediaType;
      out += '\'';
    }
    out += ")\"";
  }
  // Without a status text neither handler is written, and outStatusText is not used. Returning
  // true tells the browser to keep the text just set instead of showing the link's address. The
  // script strings use single quotes because the attribute itself is in double ones.
  if (!item.statusText.empty()) {
    const Put put = escape ? Put::kJsInAttribute : Put::kAsIs;
    out += " onMouseOver=\"window.status='";
    Append(out, item.statusText, put);
    out += "'; return true\" onMouseOut=\"window.status='";
    Append(out, item.outStatusText, put);
    out += "'; return true\"";
  }
  out += '>';
  // An image link ignores text, face and colour; a text link ignores the image fields and has the
  // fixed size 3.
  if (item.isImage == 1) {
    AppendImage(out, item.image, item.altText, item.width, item.height, item.align, escape);
  } else {
    AppendOpenFont(out, fontFace, "3", fontColor);
    Append(out, item.text, escape ? Put::kHtml : Put::kAsIs);
    out += kCloseFont;
  }
  out += "</A>\n";
}
