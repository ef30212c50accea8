// The operations on single messages of a logged-in mailbox: a body part
// delivered raw or as the open-message page with its toolbar, the address
// list, deletion, the fax information page, the two preference calls that
// answer with the new-mail frame, and the about page.
//
// Message numbers and sections come from the browser; the mailbox takes
// only plain numbers and dotted sections, so once it has found the message
// they are safe to put into the toolbar's addresses.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/html_escape.h"
#include "make_view.h"
#include "web_session.h"
#include "lvwmimap/mailbox.h"
#include "platform/script_context.h"
#include "ui_factory.h"

namespace {

constexpr const char kExpungeRefused[] = "EXPUNGE failed: Can't purge deleted message";
// A session keeps at most this many preferences: the keys come from the
// browser.
constexpr size_t kMaxPreferences = 64;

// The number a text starts with, as the C library reads it; 0 for none, and
// clamped to int.
int DecimalValue(const std::string& text) {
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value > INT_MAX) return value < 0 ? INT_MIN : INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

CLinkItem* ToolbarLink(CUIFactory* factory, COpenMsgView* view) {
  CLinkItem* link = MakeItem<CLinkItem>(factory, ui_kind::kLinkItem);
  view->toolbarLinks.push_back(link);
  link->isImage = 0;
  link->target = "content";
  return link;
}

}  // namespace

unsigned char CWebSession::Open(const std::string& msgId, const std::string& bodyPartId,
                                const std::string& faxDialog, bool embedded, int deliveryCode) {
  const MailBox::PageWait wait;
  try {
    std::string fax = GetPreference("FAXWARNDLG");
    if (fax.empty()) fax = faxDialog;
    listShown = 0;
    // Part 0 of a message of one text part is that text, when its window
    // asks for it; from the list it is the message page.
    const bool wholeText = bodyPartId == "0" && deliveryCode == ui_format::kText && !embedded;
    if ((bodyPartId == "0" && !wholeText) || embedded) return OpenMessage(msgId, bodyPartId, fax, embedded);
    if (!factory || !publisher || !box) {
      ShowError(59, 0, "refresh.asp");
      return 0;
    }
    auto view = MakeView<CRawDataView>(factory, ui_kind::kRawDataView);
    view->deliveryFormat = deliveryCode;
    if (!box->GetBodyPart(msgId.c_str(), wholeText ? "1" : bodyPartId.c_str(), view.get())) {
      if (!TellLoginRefused()) publisher->ShowMessage(Text(59), 0, "refresh.asp", 0);
      return 0;
    }
    // The bytes are a sender's: the browser must take them as the type says.
    if (response) response->AddHeader("X-Content-Type-Options", "nosniff");
    publisher->WriteView(view.release(), 0);
    return 1;
  } catch (...) {
    LogError("while opening a message");
    ShowError(59, 0, "refresh.asp");
    Cleanup();
    return 0;
  }
}

unsigned char CWebSession::OpenMessage(const std::string& msgId, const std::string& bodyPartId,
                                       const std::string& faxDialog, bool embedded) {
  try {
    if (!factory || !publisher || !box) {
      ShowError(59, 0, "refresh.asp");
      return 0;
    }
    auto view = MakeView<COpenMsgView>(factory, ui_kind::kOpenMsgView);
    view->displayFaxDialog = DecimalValue(faxDialog);
    if (!box->GetBodyPart(msgId.c_str(), bodyPartId.c_str(), view.get())) {
      if (!TellLoginRefused()) publisher->ShowMessage(Text(59), 0, "refresh.asp", 0);
      return 0;
    }
    view->statusIcon = MakeItem<CTableCellImage>(factory, ui_kind::kTableCellImage);
    view->statusIcon->image = Text(80);
    view->toolbarCaption = Text(110);

    const std::string base = std::string(embedded ? "emopen.asp?f_MsgNum=" : "open.asp?f_MsgNum=") + msgId +
                             "&f_BodyNum=";
    const std::string messageStatus = Text(61) + " " + msgId;
    CLinkItem* refresh = ToolbarLink(factory, view.get());
    refresh->url = "refresh.asp";
    refresh->text = refresh->statusText = Text(111);

    const bool part = bodyPartId != "0";
    CLinkItem* whole = ToolbarLink(factory, view.get());
    whole->url = part ? base + "0" : std::string();
    whole->text = Text(112);
    whole->statusText = messageStatus;
    whole->isToolbarLink = 1;

    if (part) {
      // One link per level of the section: 2.1.3 gives 2, 2.1 and 2.1.3.
      for (size_t from = 0;;) {
        const size_t dot = bodyPartId.find('.', from);
        const std::string level = bodyPartId.substr(0, dot);
        CLinkItem* link = ToolbarLink(factory, view.get());
        link->text = Text(113) + " " + level;
        link->statusText = messageStatus + " " + Text(113) + " " + level;
        link->isToolbarLink = 1;
        if (dot == std::string::npos) break;  // the part shown has no address
        link->url = base + level;
        from = dot + 1;
      }
    }

    view->pluginMessage1 = Text(123);
    view->pluginMessage2 = Text(124);
    view->pluginMessage3 = Text(138);
    view->SetTextColor("#FFFFFF");
    publisher->WriteView(view.release(), 0);
    return 1;
  } catch (...) {
    LogError("while opening an embedded message");
    ShowError(59, 0, "refresh.asp");
    Cleanup();
    return 0;
  }
}

unsigned char CWebSession::GetAddressList(const std::string& msgId, const std::string& bodyPartId) {
  const MailBox::PageWait wait;
  try {
    if (!factory || !publisher || !box) {
      ShowError(65, 1, "");
      return 0;
    }
    auto view = MakeView<CAddressListView>(factory, ui_kind::kAddressListView);
    if (!box->GetAddressList(msgId.c_str(), bodyPartId.c_str(), view.get())) {
      if (!TellLoginRefused()) publisher->ShowMessage(Text(65), 1, "", 0);
      return 0;
    }
    publisher->WriteView(view.release(), 0);
    return 1;
  } catch (...) {
    ShowError(65, 1, "");
    Cleanup();
    return 0;
  }
}

unsigned char CWebSession::Delete(const std::string& msgList) {
  const MailBox::PageWait wait;
  try {
    if (!publisher || !box) {
      ShowError(58, 0, "refresh.asp");
      return 0;
    }
    if (box->DeleteMessages(msgList.c_str())) {
      publisher->Redisplay();
      return 1;
    }
    if (TellLoginRefused()) return 0;
    unsigned text = 58;
    if (box->GetErrorMessage().find(kExpungeRefused) != std::string::npos) {
      box->SetErrorMessage("");
      text = 133;
    }
    publisher->ShowMessage(Text(text), 0, "refresh.asp", 0);
    return 0;
  } catch (...) {
    LogError("while deleting a message");
    ShowError(58, 1, "");
    Cleanup();
    return 0;
  }
}

void CWebSession::FaxInfoDialog(const std::string& openFaxUrl) {
  try {
    if (!factory || !publisher) return;
    auto view = MakeView<CFaxInfoView>(factory, ui_kind::kFaxInfoView);
    view->faxText1 = Text(137);
    view->faxText2 = Text(135);
    view->faxText3 = Text(143);
    view->faxText4 = Text(138);
    view->faxText5 = Text(139);
    view->faxText6 = Text(140);
    view->faxText7 = Text(48);
    view->faxText8 = Text(141);
    view->faxText9 = Text(142);
    view->openFaxUrl = openFaxUrl;
    publisher->WriteView(view.release(), 0);
  } catch (...) {
    // A dialog window: without its page the browser shows an empty one.
  }
}

// The format the top bar shows comes from the preference PLAYERCHOICE.
bool CWebSession::SetVoiceFormat(const std::string&) {
  DrawNewMail();
  return true;
}

bool CWebSession::SetPreference(const std::string& key, const std::string& value) {
  if (preferences.count(key) || preferences.size() < kMaxPreferences) preferences[key] = value;
  if (key != "FAXWARNDLG") DrawNewMail();
  return true;
}

std::string CWebSession::About() {
  const std::string product = HtmlEscapeText(Text(14) + " " + Text(15));
  std::string page;
  page += "<HTML>\n";
  page += "<HEAD>\n";
  page += "<LINK REL=\"stylesheet\" HREF=\"stylesheets/about.css\" TYPE=\"text/css\">\n";
  page += "<TITLE>About " + product + "</TITLE>\n";
  page += "</HEAD>\n";
  page += "<BODY BACKGROUND=\"images\\about.gif\" ID=\"bodyimage\">\n";

  page += "<TABLE WIDTH=\"400\" HEIGHT=\"70\">\n<TR>\n<TD WIDTH=\"120\"></TD>\n";
  page += "<TD ALIGN=\"CENTER\"><SPAN ID=\"headingTxt\">" + product + "</SPAN><BR>\n";
  page += "<SPAN ID=\"normalTxt\">" + HtmlEscapeText(Text(68)) + "</SPAN></TD>\n";
  page += "</TR>\n</TABLE>\n";

  page += "<TABLE WIDTH=\"400\" HEIGHT=\"100\">\n<TR>\n<TD WIDTH=\"120\"></TD>\n<TD WIDTH=\"20\"></TD>\n";
  page += "<TD WIDTH=\"150\" ID=\"boldTxt\">" + HtmlEscapeText(Text(69)) + ":<BR>\n" +
          HtmlEscapeText(Text(122)) + ":<BR>\n" + HtmlEscapeText(Text(70)) + ":</TD>\n";
  page += "<TD ID=\"normalTxt\">01.07.09.07<BR>\nb0048/03<BR>\n" + HtmlEscapeText(Text(62)) + "</TD>\n";
  page += "</TR>\n</TABLE>\n";

  page += "<TABLE WIDTH=\"400\" HEIGHT=\"50\">\n<TR>\n<TD WIDTH=\"120\"></TD>\n";
  page += "<TD WIDTH=\"280\" ALIGN=\"CENTER\"><FORM><INPUT TYPE=\"button\" VALUE=\"" +
          HtmlEscapeAttribute(" " + Text(48) + " ") + "\" onClick=\"window.close()\"></FORM></TD>\n";
  page += "</TR>\n</TABLE>\n";

  page += "</BODY>\n";
  page += "</HTML>\n";
  return page;
}
