// Every page of the web mail window from views filled the way the mailbox
// and the session fill them, with one text in every field that comes from
// outside the system, so that the same pages can be written with a plain
// text and with a hostile one and compared.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "escape.h"
#include "html_renderer.h"

namespace sample_pages {

// A text that tries to leave every context it can land in.
inline const std::string kHostile =
    "Q\"'</script><x-pwn a='1'>&amp;\r\n<!--<script>alert(2)</script>\\ javascript:alert(1)"
    "</TITLE></textarea>-->";

// The caller takes over the new link: a view that receives it deletes it with itself, and anyone
// else has to free it. The text goes into both status texts as well as the visible one, so one
// hostile text reaches three places of a link.
inline CLinkItem* TextLink(const std::string& text, const std::string& url) {
  auto* link = new CLinkItem;
  link->text = text;
  link->url = url;
  link->statusText = text;
  link->outStatusText = text;
  return link;
}

// Builds on TextLink with an empty text, which leaves both status texts empty too, so they have to
// be set again from alt. The visible text stays empty until a caller fills it, as OpenMessage
// does.
inline CLinkItem* ImageLink(const std::string& alt, const std::string& url) {
  auto* link = TextLink("", url);
  link->isImage = 1;
  link->image = "icon.gif";
  link->altText = alt;
  link->statusText = alt;
  link->outStatusText = alt;
  return link;
}

inline std::string NavBar(CHTMLRenderer& r, const std::string& t) {
  CNavBarView view;
  view.SetTitle(t);
  // The urls and flags run in parallel by index. Entry 4 has neither url nor flag and entry 5 has
  // a url with its flag at 0, so the page is also written from links that are not flagged.
  const char* urls[] = {"logout.asp", "JavaScript:DisplayMsgList()", "help.html", "about.asp", "",
                        "utilities.html"};
  const int flags[] = {1, 1, 1, 1, 0, 0};
  for (int i = 0; i < 6; ++i) {
    view.textLinks.push_back(TextLink(t, urls[i]));
    view.iconLinks.push_back(ImageLink(t, urls[i]));
    // Text link, icon link and flag of one entry share the index i, so the three have to be filled
    // in step.
    view.linkFlags[i] = flags[i];
  }
  return r.RenderNavBarPage(&view);
}

inline std::string TopBar(CHTMLRenderer& r, const std::string& t) {
  // The view is a local that owns the items hung on it. They are freed when the function returns,
  // after the page has been written into the returned string.
  CTopBarView view;
  view.SetBgColor("#336699");
  view.SetTextColor("#FFFFFF");
  view.playerLink = ImageLink(t, "player.htm");
  view.playerLink->target = "_blank";
  // The help link carries no url. It names a script function and its arguments instead, so this
  // page has one link of each sort: the player link with a url and a target, this one with a
  // script call.
  view.helpLink = ImageLink(t, "");
  view.helpLink->useScript = 1;
  view.helpLink->scriptFunction = "openWindow";
  view.helpLink->scriptArgs = "'window.open(help/en/svf.htm,Help,height=370,width=600)'";
  view.refreshButton = new CButtonItem(0);
  view.refreshButton->label = t;
  view.refreshButton->name = "Refresh";
  view.statusIcon = new CTableCellImage;
  view.statusIcon->image = "new.gif";
  view.statusIcon->altText = t;
  view.mailboxText = t;
  view.countText = t;
  view.wavOptionText = t;
  view.vbkOptionText = t;
  view.formatLabel = t;
  view.newMessages = 1;
  view.playerChoice = 1;
  return r.RenderTopBarPage(&view);
}

inline std::string NewMail(CHTMLRenderer& r, const std::string& t) {
  CNewMailView view;
  view.SetBgColor("#336699");
  view.flag = 1;
  // The count is a text in this view, so the outside text can stand in it; the message list's
  // count of the same name is a number.
  view.messageCount = t;
  view.script = "check_for_new_messages()";
  view.targetFrame = "newmessageframe";
  return r.RenderNewMailPage(&view);
}

inline std::string MessageList(CHTMLRenderer& r, const std::string& t, const std::string& date) {
  CTableListView view;
  for (const char* title : {"", "", "From", "Subject", "Date"}) view.headers.push_back(title);
  // The first header starts as an empty place in the list and is replaced by the outside text
  // here, so one header carries it and the others keep fixed words.
  view.headers.front() = t;
  const int count = 8;
  std::string uids;
  // Counts down, so the first row is message 8 and the last is message 1. The uids are built in
  // the same order as the rows: "108,107," and so on to "101,", with a comma after the last one
  // too.
  for (int i = count; i >= 1; --i) {
    auto* row = new CTableRow;
    auto* icon = new CTableCellImage;
    icon->image = "voice.gif";
    icon->altText = t;
    row->cells.push_back(icon);
    auto* from = new CTableCellText;
    from->text = t;
    row->cells.push_back(from);
    auto* subject = new CTableCellReference;
    subject->link.text = t;
    subject->link.url = "Fill in later";
    subject->link.target = "content";
    subject->link.statusText = t;
    subject->link.outStatusText = t;
    subject->link.useScript = 1;
    subject->link.scriptFunction = "OpenMessage";
    // The single quotes are part of the value, so the argument is a complete JavaScript string:
    // row 8 gets 'open.asp?f_MsgNum=8&f_BodyNum=0' with its quotes.
    subject->link.scriptArgs = "'open.asp?f_MsgNum=" + std::to_string(i) + "&f_BodyNum=0'";
    row->cells.push_back(subject);
    auto* when = new CTableCellDate;
    // The date comes from its own parameter and not from t, so a caller can keep a proper date
    // while the other texts turn hostile.
    when->text = date;
    row->cells.push_back(when);
    view.rows.push_back(row);
    uids += std::to_string(100 + i) + ",";
  }
  view.msgListData = t;
  view.msgUidList = uids;
  view.mailboxNumber = t;
  view.maxSenderLen = 12;
  view.messageCount = count;
  return r.RenderTableListPage(&view);
}

inline std::string ButtonBar(CHTMLRenderer& r, const std::string& t) {
  CButtonBarView view;
  view.SetBgColor("#FFFFCC");
  view.caption = t;
  // Three arrays in parallel, one entry for each button. The script entries are calls left open
  // inside a quoted argument, not whole statements.
  const char* names[] = {"delete", "selectall", "deselectall"};
  const char* urls[] = {"delete.asp", "", ""};
  const char* scripts[] = {"setURL('", "check_all_items('", "Uncheck_all_items('"};
  for (int i = 0; i < 3; ++i) {
    auto* button = new CButtonItem(0);
    button->label = t;
    button->name = names[i];
    button->url = urls[i];
    // Only the delete button, at index 0, gets the outside text as script arguments; the two
    // selection buttons get empty ones.
    button->scriptArg2 = i == 0 ? t : "";
    button->scriptArg3 = i == 0 ? t : "";
    button->script = scripts[i];
    view.buttons.push_back(button);
  }
  return r.RenderButtonBarPage(&view);
}

inline std::string OpenMessage(CHTMLRenderer& r, const std::string& t, const std::string& date) {
  COpenMsgView view;
  view.subjectLabel = t;
  view.subject = t;
  view.dateLabel = t;
  view.date = date;
  view.toolbarCaption = t;
  view.pluginMessage1 = t;
  view.pluginMessage2 = t;
  view.pluginMessage3 = t;
  // The view owns the address block once it is assigned, and the block owns its sender and list
  // items, so nothing here is deleted by hand.
  auto* block = new CAddressListView;
  block->fromLabel = block->toLabel = block->ccLabel = t;
  block->sender = new CTextItem;
  block->sender->text = t;
  for (auto* list : {&block->toList, &block->ccList}) {
    auto* item = new CTextItem;
    // The recipients use text2 here, while AddressList fills text for its recipients and text3 for
    // its sender. Between the two pages the outside text passes through all three fields of a text
    // item.
    item->text2 = t;
    list->push_back(item);
  }
  view.addressBlock = block;
  view.toolbarLinks.push_back(TextLink(t, "refresh.asp"));
  // Has to follow its own push, since back() means the link added last. The second toolbar link
  // has neither url nor target.
  view.toolbarLinks.back()->target = "content";
  view.toolbarLinks.push_back(TextLink(t, ""));
  view.statusIcon = new CTableCellImage;
  view.statusIcon->image = "arrow.gif";
  view.statusIcon->altText = t;
  view.attachments = new CTableCellTable;
  const char* types[] = {"audio", "image"};
  for (int i = 1; i <= 2; ++i) {
    auto* part = new CTableCellReference;
    const std::string address = "'open.asp?f_MsgNum=5&f_BodyNum=" + std::to_string(i) + "'";
    // The reference cell holds its link by value, so the heap link is only a source to copy from.
    // The unique_ptr frees it at the end of each round; without it each attachment would leak one
    // link.
    const std::unique_ptr<CLinkItem> link(ImageLink(t, address));
    part->link = *link;
    // ImageLink leaves the text empty, so it is filled after the copy to give the attachment both
    // a text and an alt text.
    part->link.text = t;
    part->link.isAttachmentLink = 1;
    part->link.useScript = 1;
    part->link.scriptFunction = "appendFormat";
    part->link.scriptArgs = address;
    // Body numbers start at 1 and the array at 0: body 1 is the audio part and body 2 the image.
    part->link.mediaType = types[i - 1];
    view.attachments->elements.push_back(part);
  }
  return r.RenderOpenMessagePage(&view);
}

inline std::string AddressList(CHTMLRenderer& r, const std::string& t) {
  CAddressListView view;
  view.SetTitle(t);
  view.toLabel = view.ccLabel = view.fromLabel = t;
  // Walks pointers to the two lists so that the items land in the view itself; a list of copies
  // would leave the view's own lists empty.
  for (auto* list : {&view.toList, &view.ccList}) {
    auto* item = new CTextItem;
    item->text = t;
    list->push_back(item);
  }
  view.sender = new CTextItem;
  view.sender->text3 = t;
  return r.RenderAddressListPage(&view);
}

inline std::string Login(CHTMLRenderer& r, const std::string& t) {
  CLoginView view;
  view.label1 = view.label2 = view.label3 = t;
  view.serverName = t;
  view.secureRoot = t;
  view.sessionId = t;
  view.sslEnabled = 1;
  return r.RenderLoginPage(&view);
}

inline std::string FaxInfo(CHTMLRenderer& r, const std::string& t, const std::string& url) {
  CFaxInfoView view;
  // The fields are reached through their addresses, because a loop over their values would assign
  // to copies and leave the view empty. A field added to the view has to be added here to carry
  // the text.
  for (std::string* field : {&view.faxText1, &view.faxText2, &view.faxText3, &view.faxText4,
                             &view.faxText5, &view.faxText6, &view.faxText7, &view.faxText8,
                             &view.faxText9}) {
    *field = t;
  }
  // The url is passed apart from t, so it can be varied while the texts stay the same.
  view.openFaxUrl = url;
  return r.RenderFaxInfoPage(&view);
}

inline std::string Message(CHTMLRenderer& r, const std::string& t) {
  CMessageView view;
  view.text = t;
  // A new message view starts with its flag at 1, so the 0 has to be set to write the page in its
  // other state.
  view.flag = 0;
  return r.RenderMessagePage(&view);
}

// The files of one run under their names: the web mail window with the
// message list ("list/") and with an open message ("message/"), and the
// pages that stand alone.
inline std::map<std::string, std::string> Pages(const std::string& t, const std::string& date,
                                                const std::string& faxUrl) {
  // One renderer writes all the pages of a run, in the order below.
  CHTMLRenderer r;
  std::map<std::string, std::string> files;
  for (const std::string folder : {"list/", "message/"}) {
    // The frameset's title is the caller's to escape: the renderer takes it as it is.
    files[folder + "main.htm"] = r.MainFrameset(page_escape::HtmlText(t));
    // The five window pages are written once for each folder from the same text, which makes each
    // folder complete without the other.
    files[folder + "header.asp"] = r.LoadFrames("header", "", "");
    files[folder + "topbar.asp"] = TopBar(r, t);
    files[folder + "newmail.asp"] = NewMail(r, t);
    files[folder + "navbar.asp"] = NavBar(r, t);
  }
  files["list/content.asp"] = r.LoadFrames("content", "", "");
  files["list/dataarea.asp"] = MessageList(r, t, date);
  files["list/buttonbar.asp"] = ButtonBar(r, t);
  // With an open message the content frame holds the message page itself, while in the list folder
  // it is a frame page and the rows are in dataarea.asp.
  files["message/content.asp"] = OpenMessage(r, t, date);
  files["login.asp"] = Login(r, t);
  files["address.asp"] = AddressList(r, t);
  files["fax.asp"] = FaxInfo(r, t, faxUrl);
  files["alert.asp"] = Message(r, t);
  return files;
}

}  // namespace sample_pages
