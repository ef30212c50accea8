#pragma once
// The HTML renderer: the frameset and fixed pages, one writer per markup
// element, the page scripts and one page writer per view kind. Its only
// state is where a long page goes while it is written; every operation
// builds and returns a new 8-bit text whose lines end with a line feed.
//
// Writers insert their arguments as they are: a caller escapes text that
// came from outside the system before handing it over. An empty argument
// leaves its attribute out; for the colours of OpenBody, OpenTable and OpenRow
// it is "##" that leaves the attribute out.
#include <cstddef>
#include <functional>
#include <string>

#include "renderer.h"
#include "ui_view.h"

class CHTMLRenderer : public CRenderer {
 public:
  CHTMLRenderer();
  ~CHTMLRenderer() override;

  // CRenderer
  std::string LoadFrames(const std::string& frameName, const std::string& title,
                         const std::string& urlPrefix) override;
  std::string RenderView(CUIView* view) override;
  std::string RedirectPage(const std::string& url) override;
  std::string BackPage() override;
  std::string MainFrameset(const std::string& title) override;
  std::string RenderContent(CUIView* view) override;
  std::string RenderNavBar(CUIView* view) override;
  std::string RenderDataArea(CUIView* view) override;
  std::string RenderButtonBar(CUIView* view) override;
  std::string RenderTopBar(CUIView* view) override;
  std::string RenderNewMessageFrame(CUIView* view) override;
  std::string RenderHeader(CUIView* view) override;
  std::string GetNavBarFrameName() override;
  std::string GetTopFrameName() override;
  std::string GetContentFrameName() override;
  std::string GetDataAreaFrameName() override;
  std::string GetButtonBarFrameName() override;
  std::string ReDisplayPage() override;
  std::string GetTopBarFrameName() override;
  std::string GetNewMessageFrameName() override;
  std::string GetHeaderFrameName() override;
  std::string GetBlankFrameName() override;
  void SetPageSink(std::function<void(std::string&)> sink) override { sink_ = std::move(sink); }

  // Page scripts: bare script text for an OpenScript ... CloseScript block,
  // except ButtonBarScriptBlock, which is a whole SCRIPT element.
  virtual std::string AppendFormatScript() const;
  virtual std::string AppendFormatPluginScript(const std::string& pluginMessage1,
                                               const std::string& pluginMessage2,
                                               const std::string& extra, int noFaxWarning) const;
  virtual std::string AutoOpenScript() const;
  virtual std::string LocalTimeScript() const;
  virtual std::string OpenMessageScript(const std::string& formLength) const;
  virtual std::string RestoreCheckBoxesScript() const;
  // Shows the dates of the list written above it in local time.
  virtual std::string ListDatesScript() const;
  // In the list's head: its dates shown in local time as they are parsed.
  virtual std::string WatchListDatesScript() const;
  // Head and body of a page that shows message in an alert, then goes back
  // (goBack non-zero) or loads refresh.asp; no DocType and no CloseHtml.
  virtual std::string AlertPage(const std::string& message, int goBack,
                                const std::string& extra) const;

  // Markup.
  virtual std::string CheckBox(int value) const;
  virtual std::string Frame(const std::string& name, const std::string& src,
                            const std::string& scrolling, const std::string& marginHeight) const;
  virtual std::string Button(const std::string& value, const std::string& name,
                             const std::string& type, const std::string& onClick) const;
  virtual std::string Image(const std::string& image, const std::string& alt,
                            const std::string& width, const std::string& height,
                            const std::string& align) const;
  virtual std::string Link(const CLinkItem* item, const std::string& fontFace,
                           const std::string& fontColor) const;
  virtual std::string Input(const std::string& name, const std::string& type,
                            const std::string& value) const;
  virtual std::string Radio(const std::string& name, const std::string& value, bool checked,
                            const std::string& onClick) const;
  virtual std::string Option(const std::string& value, bool selected,
                             const std::string& text) const;
  virtual std::string Cell(const std::string& text, const std::string& valign,
                           const std::string& align, const std::string& colspan,
                           const std::string& width) const;
  virtual std::string HeaderCell(const std::string& text, const std::string& align,
                                 const std::string& width) const;
  virtual std::string Row(const std::string& content) const;
  virtual std::string Strong(const std::string& text) const;
  virtual std::string CloseBody() const;
  virtual std::string CloseCenter() const;
  virtual std::string CloseForm() const;
  virtual std::string CloseFrameset() const;
  virtual std::string CloseHead() const;
  virtual std::string CloseNoScript() const;
  virtual std::string CloseHtml() const;
  virtual std::string CloseScript() const;
  virtual std::string CloseSelect() const;
  virtual std::string CloseTable() const;
  virtual std::string CloseCell() const;
  virtual std::string CloseRow() const;
  virtual std::string OpenBody(const std::string& bgColor, const std::string& textColor,
                               const std::string& onLoad) const;
  virtual std::string OpenCenter() const;
  virtual std::string OpenForm(const std::string& name, const std::string& action,
                               const std::string& onSubmit, const std::string& target) const;
  virtual std::string OpenFrameset(const std::string& cols, const std::string& rows) const;
  virtual std::string OpenHead() const;
  virtual std::string Heading(const std::string& text, const std::string& align) const;
  virtual std::string OpenNoScript() const;
  virtual std::string DocType() const;
  virtual std::string OpenScript() const;
  virtual std::string OpenSelect(const std::string& name, const std::string& size,
                                 const std::string& onChange) const;
  virtual std::string OpenTable(const std::string& bgColor, const std::string& width,
                                const std::string& border, const std::string& cellSpacing,
                                const std::string& cellPadding) const;
  virtual std::string OpenCell(const std::string& valign, const std::string& align,
                               const std::string& colspan, const std::string& rowspan,
                               const std::string& width) const;
  virtual std::string OpenRow(const std::string& bgColor) const;
  virtual std::string Title(const std::string& text) const;
  virtual std::string OpenFont(const std::string& face, const std::string& size,
                               const std::string& color) const;
  virtual std::string CloseFont() const;

  // More page scripts.
  virtual std::string CallHeaderScript(const std::string& msgListData,
                                       const std::string& mailboxNo,
                                       const std::string& msgUidList) const;
  // The same script with the texts as they are, escaped straight into
  // `page`: the list's data is megabytes, too much for temporaries.
  void AppendCallHeaderScript(std::string& page, const std::string& msgListData, const std::string& mailboxNo,
                              const std::string& msgUidList) const;
  virtual std::string ButtonBarScriptBlock() const;
  virtual std::string TopBarScript() const;
  virtual std::string NewMailScript() const;
  virtual std::string LoginScript() const;
  virtual std::string OpenWindowScript() const;

  // Page writers, one per view kind; each takes a null view too.
  virtual std::string RenderAddressListPage(CAddressListView* view);
  virtual std::string RenderOpenMessagePage(COpenMsgView* view);
  virtual std::string RenderTableListPage(CTableListView* view);
  virtual std::string RenderRawDataPage(CRawDataView* view);
  virtual std::string RenderButtonBarPage(CButtonBarView* view);
  virtual std::string RenderNavBarPage(CNavBarView* view);
  virtual std::string RenderMessagePage(CMessageView* view);
  virtual std::string RenderTextPage(CTextView* view);
  virtual std::string RenderLoginPage(CLoginView* view);
  virtual std::string RenderEmptyPage(CUIView* view);
  virtual std::string RenderTopBarPage(CTopBarView* view);
  virtual std::string RenderNewMailPage(CNewMailView* view);
  virtual std::string RenderFaxInfoPage(CFaxInfoView* view);

  std::string NavBarScript() const;

  // Link and Image appended to out, for a page built in one buffer. With
  // escape the item's outside texts are escaped on the way, as
  // page_escape::Link escapes them.
  static void AppendLink(std::string& out, const CLinkItem& item, const std::string& fontFace,
                         const std::string& fontColor, bool escape);
  static void AppendImage(std::string& out, const std::string& image, const std::string& alt, const std::string& width,
                          const std::string& height, const std::string& align, bool escape);

  // The copyright line every page head carries.
  static const char kCopyright[];

 private:
  // A page handed on in pieces of about this size, so that its first rows
  // leave while the rest is written and no page is held whole.
  static constexpr std::size_t kPagePiece = 256 * 1024;
  void HandOn(std::string& page);
  std::function<void(std::string&)> sink_;
};
