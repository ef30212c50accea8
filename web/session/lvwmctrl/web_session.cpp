/*
 * Runs one browser's session with a voice mailbox: it turns the request's preferences and the web
 * settings into view objects, files them with a publisher under frame names, and lets the page
 * requests publish them to the current response. Init or Login first builds the parts that are
 * missing (page library, factory, publisher, text table, mailbox box), and Cleanup takes them all
 * down, so the session can be built again afterwards. The Build methods prepare views and the Draw
 * methods send them, which is why a frame shows the state of the last build. Server checks leave
 * small flags such as headerDirty and logoutPending, and BuildTopBar turns them into the script
 * the new-mail frame runs next.
 */
#include "web_session.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "common/html_escape.h"
#include "common/resource_library.h"
#include "common/web_settings.h"
#include "make_view.h"
#include "lvwmimap/mailbox.h"
#include "platform/eventlog.h"
#include "platform/object_registry.h"
#include "platform/script_context.h"
#include "ui_factory.h"

namespace {

constexpr const char kOutputKind[] = "HTML";

// A path without a slash gives ".", and "/x.so" gives an empty string, which still works because
// the caller appends "/" before the file name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Plain ASCII ranges, since isalnum would depend on the C locale and could admit other bytes into
// host and file names.
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One dot-separated part of a host name: 1 to 63 letters, digits or hyphens, with no hyphen at
// either end. The empty label is refused here, and that is what rejects "a..b" and a trailing dot.
bool IsHostLabel(const std::string& label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!IsAsciiAlnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

// The name becomes part of a table's file name, so neither a dot nor a slash may pass. The empty
// name is accepted and stands for the neutral table.
bool IsLanguageName(const std::string& language) {
  if (language.size() > 32) return false;
  for (char c : language) {
    if (!IsAsciiAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Accepts a host name, an IPv4 address or a bracketed IPv6 address, each with an optional port.
// Quotes, spaces, "@" and line breaks fail the character checks, so an accepted name can stand in
// an address on a page.
bool IsServerName(const std::string& name) {
  if (name.empty() || name.size() > 261) return false;
  std::string host = name;
  size_t portAt = std::string::npos;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    // With close below 2 there is nothing between the brackets, as in "[]".
    if (close == std::string::npos || close < 2) return false;
    for (size_t i = 1; i < close; ++i) {
      const char c = host[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
            c == '.'))
        return false;
    }
    // After the bracket only ":" and a port may follow. For "[::1]:443" close is 4, so portAt is
    // 6, where the digits begin.
    if (close + 1 < host.size()) {
      if (host[close + 1] != ':') return false;
      portAt = close + 2;
    }
    // The bracketed address has been checked above; an empty host makes the label check below pass
    // it over.
    host.clear();
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
      portAt = colon + 1;
      host.erase(colon);
    }
  }
  if (portAt != std::string::npos) {
    // portAt is an index into name; host has already been cut short or cleared. "host:" leaves an
    // empty port and is refused.
    const std::string port = name.substr(portAt);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    // At most five digits get this far, so atol cannot overflow; 99999 is refused here.
    if (std::atol(port.c_str()) > 65535) return false;
  }
  // The host is empty either after a bracketed address, which is good, or for a name like ":80",
  // which is not.
  if (host.empty()) return name.front() == '[';
  if (host.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    // Walks the labels: "a-b.c" checks "a-b", then "c", and ends when no further dot is found.
    const size_t dot = host.find('.', start);
    if (!IsHostLabel(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start)))
      return false;
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

CWebSession::CWebSession(const std::string& libraryFolder)
    : libraryFolder_(libraryFolder), events_(kWebEventSource) {
  // Without a folder given, the page library is looked for beside the module that holds this code,
  // found through the address of one of its functions.
  if (libraryFolder_.empty()) {
    libraryFolder_ = FolderOf(plat::ModulePathOf(reinterpret_cast<const void*>(&IsServerName)));
  }
  MakeParts();
}

CWebSession::~CWebSession() { Cleanup(); }

// Makes only the parts that are missing, so Init and Login may call it each time, also after
// Cleanup. The publisher comes before the box, because the box is constructed with the factory and
// publisher. If the library cannot be loaded both stay null, and the session goes on with texts
// and a mailbox but draws no frames.
void CWebSession::MakeParts() {
  try {
    if (!publisher) {
      const std::string path = libraryFolder_ + "/libLVWM" + kOutputKind + ".so";
      // RTLD_NOW makes a library with an unresolved symbol fail here, not later in the middle of a
      // page.
      pageLibrary = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (pageLibrary) {
        auto entry = reinterpret_cast<GetUIFactoryFn>(dlsym(pageLibrary, "GetUIFactory"));
        if (entry) factory = entry();
        if (factory) publisher = factory->CreatePublisher(nullptr, 0);
        // A library that yields no publisher is given up whole. The factory goes before dlclose,
        // as its code may lie in the library being unloaded.
        if (!publisher) {
          delete factory;
          factory = nullptr;
          dlclose(pageLibrary);
          pageLibrary = nullptr;
        }
      }
      // The response may have been set before the publisher existed, so it is passed on here.
      if (publisher && response) publisher->SetResponse(response);
    }
    if (!resources) resources = new ResourceLibrary(IsLanguageName(locale) ? locale : "");
    if (!box) box = new MailBox(factory, publisher, locale.c_str());
  } catch (...) {
    LogError("on initialisation");
  }
}

std::string CWebSession::Text(unsigned number) const {
  return resources ? resources->GetString(number) : std::string(kMissingResourceText);
}

void CWebSession::LogError(const std::string& operation) {
  // The prefix names the mailbox of the last successful login and is empty before the first. The
  // tests search the event log for this text, spelled as it stands.
  const std::string text = "(Mailbox:" + mailbox + ")LVWMCtrl: Error occured " + operation;
  const char* strings[] = {text.c_str()};
  events_.ReportStrings(plat::EVENTLOG_ERROR_TYPE, 0, kWebErrorEventId, 1, strings);
}

void CWebSession::WriteToResponse(const std::string& text) {
  if (response) response->Write(text);
}

// ------------------------------------------------------------ response

void CWebSession::SetResponse(IResponseObject* newResponse) {
  // The new reference is taken before the old one is released, so setting the same response twice
  // cannot destroy it in between. The publisher is switched over before the release for the same
  // reason.
  if (newResponse) newResponse->AddRef();
  IResponseObject* old = response;
  response = newResponse;
  if (publisher) publisher->SetResponse(response);
  if (old) old->Release();
}

void CWebSession::ReleaseResponse() {
  // The publisher must not keep writing to a response the page has ended.
  if (publisher) publisher->SetResponse(nullptr);
  if (response) response->Release();
  response = nullptr;
}

// ------------------------------------------------------------ preferences

void CWebSession::ParsePreferences(const std::string& text) {
  preferences.clear();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    const size_t eq = part.find('=');
    if (eq == std::string::npos) preferences[""] = part;
    else preferences[part.substr(0, eq)] = part.substr(eq + 1);
    start = end + 1;
  }
}

// A missing key and a key with an empty value both give an empty string; looking a key up does not
// add it.
std::string CWebSession::GetPreference(const std::string& key) const {
  auto it = preferences.find(key);
  return it == preferences.end() ? std::string() : it->second;
}

// The comparison is case-sensitive: "VBK" gives 0, while "vbk", an unknown word or no preference
// gives 1.
int CWebSession::GetPlayerChoice() const {
  const std::string choice = GetPreference("PLAYERCHOICE");
  if (choice == "VBK") return 0;
  if (choice == "STREAMING") return 3;
  return 1;
}

std::string CWebSession::LoadTestPassword() const {
  return ReadRegistryString(kWebSettingsKey, "LoadTestPassword");
}

// ------------------------------------------------------------ resources

void CWebSession::UpdateResources(const std::string& language) {
  try {
    // The comparison ignores case, so "DE" keeps a loaded "de" table. An empty language does not
    // match a named table and loads the neutral one.
    if (resources && resources->IsLoaded() &&
        strcasecmp(resources->GetString(62).c_str(), language.c_str()) == 0) {
      // The table in use is the one asked for; the session speaks its
      // language even when it was loaded before any was asked for.
      if (locale.empty()) {
        locale = resources->GetString(62);
        if (box) box->UpdateResources(locale.c_str());
      }
      return;
    }
    if (resources) {
      resources->Free();
      delete resources;
      // Set to null at once: if the next constructor throws, the handler's delete must not meet
      // the old pointer again.
      resources = nullptr;
    }
    // A language from the browser only ever selects among the tables there are.
    resources = new ResourceLibrary(IsLanguageName(language) ? language : "");
    locale = resources->GetString(62);
    if (box) box->UpdateResources(locale.c_str());
  } catch (...) {
    LogError("while updating resources");
    delete resources;
    resources = nullptr;
  }
}

// ------------------------------------------------------------ init

void CWebSession::Init(const std::string& prefs, const std::string& sessionId,
                       const std::string& serverName) {
  try {
    MakeParts();
    ParsePreferences(prefs);
    locale = GetPreference("LOCALE");
    if (!IsLanguageName(locale)) locale.clear();
    // Text 62 of the table that loads may replace locale here, so the texts and addresses below
    // use the language actually in use.
    UpdateResources(locale);

    const std::string virtualRoot = ReadRegistryString(kWebSettingsKey, "VRAlias");
    const std::string secureRoot = ReadRegistryString(kWebSettingsKey, "SecureAlias");
    // Only the exact value "1" turns this on; "1 ", "true" and a missing value all leave it off.
    sslEnabled = ReadRegistryString(kWebSettingsKey, "SSLEnabled") == "1" ? 1 : 0;
    // The server name comes from the request: only a plain host may become
    // part of an address the pages load or post the password to.
    const std::string server = IsServerName(serverName) ? serverName : std::string();
    // In SSL login mode the mailbox's pages are served over TLS too: a
    // browser keeps a window's session cookie to one scheme.
    baseURL = (sslEnabled ? "https://" : "http://") + server + "/" + virtualRoot + "/";
    // Without the page library the session still has its texts and base address, but there is no
    // window to send.
    if (!factory || !publisher) return;

    BuildNavBar();

    auto login = MakeView<CLoginView>(factory, ui_kind::kLoginView);
    login->label1 = Text(24);
    login->label2 = Text(25);
    login->label3 = Text(108);
    login->label4 = Text(49);
    login->serverName = server;
    login->virtualRoot = virtualRoot;
    login->secureRoot = secureRoot;
    login->sessionId = sessionId;
    login->sslEnabled = sslEnabled;
    // The view is filed before the window is loaded, because the browser then asks for the frame
    // in a request of its own, which DrawContent answers from it.
    publisher->SetFrameView("content", login.release());

    publisher->LoadFrames("_top", WindowTitle(), "", 0);
  } catch (...) {
    LogError("on initialisation");
    // The error is shown before Cleanup, which lets go of the texts, publisher and response it
    // needs.
    ShowError(64, 1, "");
    Cleanup();
  }
}

// The navigation bar's view, which its frame takes when drawn.
void CWebSession::BuildNavBar() {
  const std::string language = Text(62);
  auto nav = MakeView<CNavBarView>(factory, ui_kind::kNavBarView);
  // The arrays below run in parallel, one entry per slot. Slot 4 is blank: it has no address, and
  // its text number 0 is never looked up.
  const int flags[6] = {1, 1, 1, 1, 0, 0};
  for (int i = 0; i < 6; ++i) nav->linkFlags[i] = flags[i];
  const std::string addresses[6] = {"logout.asp",
                                    "JavaScript:DisplayMsgList()",
                                    "help/" + language + "/help.html",
                                    "about.asp",
                                    "",
                                    "utilities/" + language + "/utilities.html"};
  const unsigned texts[6] = {109, 10, 11, 13, 0, 12};
  for (int n = 0; n < 6; ++n) {
    const std::string text = n == 4 ? std::string() : Text(texts[n]);
    std::string target;
    std::string function;
    std::string args;
    if (n == 0) {
      target = "_top";
      function = "setupForm";
    } else if (n == 2) {
      target = "_blank";
      function = "openWindow";
      args = "'window.open(" + addresses[n] + ",Help,height=370,width=600,scrollbars=yes)'";
    } else if (n == 3) {
      target = "_blank";
      function = "openWindow";
      args = "'window.open(" + addresses[n] + ",About,height=250,width=410,scrollbars=no)'";
    } else if (n == 5) {
      target = "_blank";
    }
    auto* textLink = MakeItem<CLinkItem>(factory, ui_kind::kLinkItem);
    // The item joins the view's list before it is filled, so the view already holds it if a later
    // text lookup throws.
    nav->textLinks.push_back(textLink);
    textLink->isImage = 0;
    textLink->url = addresses[n];
    textLink->text = text;
    textLink->statusText = text;
    textLink->target = target;
    textLink->useScript = function.empty() ? 0 : 1;
    textLink->scriptFunction = function;
    textLink->scriptArgs = args;

    auto* iconLink = MakeItem<CLinkItem>(factory, ui_kind::kLinkItem);
    nav->iconLinks.push_back(iconLink);
    iconLink->isImage = 1;
    iconLink->url = addresses[n];
    iconLink->image = Text(80);
    // The blank slot's icon gets only its image and empty address, without size, target or script.
    if (n != 4) {
      iconLink->altText = text;
      iconLink->statusText = text;
      iconLink->target = target;
      iconLink->useScript = textLink->useScript;
      iconLink->scriptFunction = function;
      iconLink->scriptArgs = args;
      iconLink->width = "13";
      iconLink->height = "16";
      iconLink->align = "CENTER";
    }
  }
  publisher->SetFrameView("navbar", nav.release());
}

// ------------------------------------------------------------ frames

bool CWebSession::Draw(int bit, int group, void (CPublisher::*publish)()) {
  // Publishes one frame and answers whether the other frames of the group had been asked for
  // before it. With navigation bar and header already drawn, drawing the content completes the
  // login group and gives true. The bit is set even when there is no publisher or publishing
  // throws, so a failed frame does not hold up the group; drawing a frame again later gives true
  // too.
  const int old = pageMask;
  pageMask |= bit;
  try {
    if (publisher) (publisher->*publish)();
  } catch (...) {
  }
  const int others = group & ~bit;
  return (old & others) == others;
}

namespace {
constexpr int kLoginGroup = CWebSession::kNavBar | CWebSession::kContent | CWebSession::kHeader;
constexpr int kMailGroup = kLoginGroup | CWebSession::kDataArea | CWebSession::kButtonBar |
                           CWebSession::kTopBar | CWebSession::kNewMail;
}  // namespace

bool CWebSession::DrawNavBar() { return Draw(kNavBar, kLoginGroup, &CPublisher::PublishNavBar); }
bool CWebSession::DrawContent() { return Draw(kContent, kLoginGroup, &CPublisher::PublishContent); }
bool CWebSession::DrawDataArea() { return Draw(kDataArea, kMailGroup, &CPublisher::PublishDataArea); }
bool CWebSession::DrawButtonBar() { return Draw(kButtonBar, kMailGroup, &CPublisher::PublishButtonBar); }
bool CWebSession::DrawTopBar() { return Draw(kTopBar, kMailGroup, &CPublisher::PublishTopBar); }
bool CWebSession::DrawNewMail() {
  return Draw(kNewMail, kMailGroup, &CPublisher::PublishNewMessageFrame);
}

// Rebuilds the top bar first, so that the header reflects the present login state. Logged in, it
// sends a frameset whose frames are then asked for separately; otherwise it publishes the "header"
// view BuildTopBar has just filed. The answer follows the same rule as Draw for the login group.
bool CWebSession::DrawHeader() {
  const MailBox::PageWait wait;
  const int old = pageMask;
  pageMask |= kHeader;
  try {
    BuildTopBar();
    if (publisher) {
      if (IsLoggedIn()) publisher->LoadFrames("header", "", "", 0);
      else publisher->PublishHeader();
    }
  } catch (...) {
  }
  return (old & (kNavBar | kContent)) == (kNavBar | kContent);
}

// ------------------------------------------------------------ login

std::string CWebSession::Login(const std::string& mailboxArg, const std::string& password,
                               const std::string& messageData) {
  try {
    MakeParts();
    // Lets the first list of this login parse its own messageData; later lists reuse what was
    // parsed.
    messageDataParsed = 0;
    if (!box) return "";
    // A new login must not leave the stream of an earlier one open.
    if (loggedIn_) {
      box->Logout();
      loggedIn_ = false;
    }
    if (box->Login(mailboxArg.c_str(), password.c_str())) {
      loggedIn_ = true;
      // Set before the list is built, since the list view and the top bar both show it.
      mailbox = mailboxArg;
      bool listed = false;
      std::string page = ShowMessageList(messageData, &listed);
      if (!listed) {
        // The browser stays at the login page: the session does too.
        box->Logout();
        loggedIn_ = false;
      }
      return page;
    }
    return publisher ? publisher->ShowMessage(LoginFailureText(), 1, "", sslEnabled) : std::string();
  } catch (...) {
    // The number is put into the text because the log prefix may still carry an earlier login's
    // mailbox, or none.
    LogError("while logging in to mailbox " + mailboxArg);
    Cleanup();
    return "";
  }
}

// The server's own coded message (a text number and its argument) when the
// table has that text; otherwise the table's text for what the login met.
// The library's words never reach the page: they go to the event log.
std::string CWebSession::LoginFailureText() {
  const std::string coded = box->GetErrorString();
  // Cleared once read, so that this message is not shown again for a later failure of another
  // kind. The callers make sure that box is not null.
  box->ClearErrorString();
  // A leading digit marks a coded message. Anything else, or a number the table lacks, falls
  // through to the general texts below.
  if (resources && !coded.empty() && coded[0] >= '0' && coded[0] <= '9') {
    const std::string text = FormatResourceText(*resources, coded);
    if (text != kMissingResourceText) return text;
  }
  // A server that cannot be reached gives 145 and one that answers NO [UNAVAILABLE] gives 146; a
  // wrong password takes the default, 56.
  switch (box->GetLoginFailure()) {
    case MailBox::LoginFailure::kServerUnavailable: return Text(145);
    case MailBox::LoginFailure::kServerRefused: return Text(146);
    default: return Text(56);
  }
}

// The server refused the session's own login when it reconnected (the
// password changed there): the mailbox logs out at this page, the person
// sees why, and the next page (the alert's) goes to the login page.
bool CWebSession::TellLoginRefused() {
  if (!box || !loggedIn_ || box->GetLoginFailure() != MailBox::LoginFailure::kCredentials) return false;
  // The text is read before Logout, because a Logout that throws ends in Cleanup, which deletes
  // the box. The publisher may be gone for the same reason, so it is tested again below.
  const std::string text = LoginFailureText();
  Logout();
  if (publisher) publisher->ShowMessage(text, 0, "refresh.asp", 0);
  return true;
}

// A failed count check logs the user out, unless the server could not be
// reached again: that may pass, and the next check reconnects.
void CWebSession::CountCheckFailed(const std::string& operation) {
  LogError(operation);
  // The flag is not acted on here: BuildTopBar turns it into the logout script, and it stays set
  // until Logout clears it.
  if (!box || box->GetLoginFailure() != MailBox::LoginFailure::kServerUnavailable) logoutPending = 1;
}

std::string CWebSession::WindowTitle() const { return HtmlEscapeText(Text(30) + " " + Text(14) + " " + Text(15)); }

std::string CWebSession::ContentUrlPrefix() const {
  return sslEnabled ? HtmlEscapeAttribute(baseURL) : std::string();
}

std::string CWebSession::ShowMessageList(const std::string& messageData, bool* listed) {
  *listed = false;
  try {
    // As a first list this does not report a failed fetch, so its result is not looked at; only an
    // exception leads to the error page.
    BuildMessageList(messageData, true);
    BuildButtonBar();
    // The secure login's form is sent from the whole window, so its answer
    // is the whole window again, over TLS, its content frame the list.
    std::string page;
    if (publisher && factory && sslEnabled) {
      BuildNavBar();  // the new window draws it again
      page = publisher->LoadFrames("_top", WindowTitle(), "", 1);
    } else if (publisher) {
      page = publisher->LoadFrames("content", "", ContentUrlPrefix(), 0);
    }
    // Reset before BuildTopBar, which picks the refresh button's label and the status icon by
    // newMessages.
    newMessages = 0;
    listShown = 1;
    BuildTopBar();
    *listed = true;
    return page;
  } catch (...) {
    LogError("while refreshing the message list");
    // Building the error page can throw as well, and nothing may escape to Login, which still has
    // to log the box out.
    try {
      return publisher ? publisher->ShowMessage(Text(63), 1, "", sslEnabled) : std::string();
    } catch (...) {
      return "";
    }
  }
}

// Gives false only when a later list could not be fetched; the list filed earlier then stays in
// place. With parts missing it files nothing and gives true.
bool CWebSession::BuildMessageList(const std::string& messageData, bool firstList) {
  if (!factory || !publisher || !box) return true;
  auto view = MakeView<CTableListView>(factory, ui_kind::kTableListView);
  // Parsed once per login. Refresh passes an empty string, which must not replace what the login
  // brought.
  if (!messageDataParsed) {
    box->ParseMessageData(messageData.c_str());
    messageDataParsed = 1;
  }
  // The list is fetched in both cases; firstList only decides whether a failure counts.
  if (!box->GetEnvelopeList(view.get()) && !firstList) return false;
  view->isFirstList = firstList ? 1 : 0;
  view->mailboxNumber = mailbox;
  view->msgListData = box->GetMsgData();
  view->msgUidList = box->GetMsgUidList();
  view->maxSenderLen = static_cast<int>(box->GetMaxSenderLen());
  publisher->SetFrameView("dataarea", view.release());
  return true;
}

void CWebSession::BuildButtonBar() {
  if (!factory || !publisher) return;
  auto view = MakeView<CButtonBarView>(factory, ui_kind::kButtonBarView);
  view->SetBgColor("#FFFFCC");
  view->caption = Text(84);
  struct Button {
    unsigned label;
    const char* name;
    const char* url;
    bool texts;
    const char* script;
  };
  const Button buttons[] = {{107, "delete", "delete.asp", true, "setURL('"},
                            {131, "selectall", "", false, "check_all_items('"},
                            {132, "deselectall", "", false, "Uncheck_all_items('"}};
  for (const Button& b : buttons) {
    auto* item = MakeItem<CButtonItem>(factory, ui_kind::kButtonItem);
    view->buttons.push_back(item);
    item->label = Text(b.label);
    item->name = b.name;
    item->url = b.url;
    // Only the delete button carries the two extra texts; the selection buttons get empty
    // arguments.
    item->scriptArg2 = b.texts ? Text(54) : std::string();
    item->scriptArg3 = b.texts ? Text(55) : std::string();
    item->script = b.script;
  }
  publisher->SetFrameView("buttonbar", view.release());
}

// Files the top bar and, when logged in, also the new-mail frame, which asks the server for the
// count once more. Call it after the state flags are set, since it reads them and uses up one of
// them.
void CWebSession::BuildTopBar() {
  if (!factory || !publisher) return;
  auto top = MakeView<CTopBarView>(factory, ui_kind::kTopBarView);
  top->SetBgColor("#336699");
  top->SetTextColor("#FFFFFF");

  top->playerLink = MakeItem<CLinkItem>(factory, ui_kind::kLinkItem);
  top->playerLink->isImage = 1;
  top->playerLink->url = Text(31);
  top->playerLink->target = "_blank";
  top->playerLink->image = Text(51);
  top->playerLink->altText = Text(50);
  top->playerLink->statusText = Text(50);

  top->helpLink = MakeItem<CLinkItem>(factory, ui_kind::kLinkItem);
  top->helpLink->isImage = 1;
  top->helpLink->image = "help.gif";
  top->helpLink->altText = "Help";
  top->helpLink->statusText = "Help for Media Player Type";
  top->helpLink->useScript = 1;
  top->helpLink->scriptFunction = "openWindow";
  top->helpLink->scriptArgs = "'window.open(help/en/svf.htm,Help,height=370,width=600,scrollbars=yes)'";
  top->helpLink->align = "TOP";

  top->newMessages = newMessages;
  top->vbkOptionText = Text(117);
  top->wavOptionText = Text(118);
  top->formatLabel = Text(89);
  top->playerChoice = GetPlayerChoice();

  // Before login there is only the plain header with the product title; no new-mail frame is
  // built, so nothing starts checking.
  if (!IsLoggedIn() || !box) {
    top->messageText = Text(14) + " " + Text(15);
    publisher->SetFrameView("header", top.release());
    return;
  }
  top->mailboxText = Text(24) + " " + mailbox;
  // Remembered so that CheckForNewMail can tell when the text on the page is out of date.
  top->countText = shownCountText = box->GetNumMessagesText();
  top->refreshButton = MakeItem<CButtonItem>(factory, ui_kind::kButtonItem);
  top->refreshButton->name = Text(126);
  top->refreshButton->url = "refresh.asp";
  top->refreshButton->label = newMessages ? Text(85) : Text(126);
  if (newMessages) {
    top->statusIcon = MakeItem<CTableCellImage>(factory, ui_kind::kTableCellImage);
    top->statusIcon->image = Text(86);
  }
  publisher->SetFrameView("topbar", top.release());

  auto mail = MakeView<CNewMailView>(factory, ui_kind::kNewMailView);
  mail->SetBgColor("#336699");
  mail->flag = 1;
  const std::string count = box->CheckForNewMessages();
  // A count of -1 means the check failed; the view's count is then left unset.
  if (std::atol(count.c_str()) == -1) {
    CountCheckFailed("while checking for new messages");
  } else {
    mail->messageCount = count;
  }
  // One page carries one script, so the pending actions take turns: list, header, logout, and
  // otherwise the next check. If the page shows 9 messages and the server has 7, this page updates
  // the list, the next one the header, and the one after goes back to checking. A flag is cleared
  // when the view is built, not when it is sent, so another build before the frame is drawn would
  // replace the script and lose the action.
  if (listChanged && listShown) {
    mail->script = "update_message_list()";
    mail->targetFrame = "content";
    listChanged = 0;
  } else if (headerDirty) {
    mail->script = "update_header()";
    mail->targetFrame = "header";
    headerDirty = 0;
  } else if (logoutPending) {
    // logoutPending is not cleared here: each new-mail page keeps logging out until Logout has
    // run.
    mail->script = "logout()";
    mail->targetFrame = "_top";
  } else {
    mail->script = "check_for_new_messages()";
    mail->targetFrame = "newmessageframe";
  }
  publisher->SetFrameView("newmessageframe", mail.release());
}

// ------------------------------------------------------------ mailbox pages

void CWebSession::Refresh() {
  const MailBox::PageWait wait;
  try {
    const bool listed = BuildMessageList("", false);
    // Tested before the list's own result, because a refused login also makes the list fail, and
    // the person should see that reason and not the general text 63.
    if (TellLoginRefused()) return;
    if (!listed) {
      // Told once; the next click asks the server again.
      LogError("while refreshing the message list");
      ShowError(63, 1, "");
      return;
    }
    BuildButtonBar();
    if (publisher) publisher->LoadFrames("content", "", ContentUrlPrefix(), 0);
    newMessages = 0;
    listShown = 1;
    BuildTopBar();
  } catch (...) {
    LogError("while refreshing the message list");
    ShowError(63, 1, "");
    Cleanup();
  }
}

// Compares the count the page shows (countText) with the server's and answers with the new-mail
// frame. The result is true in each case; without a box nothing is written.
bool CWebSession::CheckForNewMail(const std::string& countText) {
  const MailBox::PageWait wait;
  try {
    if (!box) return true;
    const std::string server = box->CheckForNewMessages();
    long serverCount = std::atol(server.c_str());
    if (serverCount == -1) {
      CountCheckFailed("while checking for new mail");
    } else {
      // Other sessions read and mark mail too: the top bar's unread count
      // is the server's from this check on. The flags' fetch may bring
      // news of the count as well.
      const long fetched = box->UpdateFlags();
      // A negative result brings no count, so the one from the check above is kept.
      if (fetched >= 0) serverCount = fetched;
      const long shown = std::atol(countText.c_str());
      // With 7 messages on the server, a page showing 5 gets the new-mail mark and a new header,
      // while a page showing 9 gets a new list and header.
      if (serverCount > shown) {
        newMessages = 1;
        headerDirty = 1;
      } else if (serverCount < shown) {
        listChanged = 1;
        headerDirty = 1;
      }
      // Catches a change that leaves the number of messages alone, such as a message read in
      // another session.
      if (box->GetNumMessagesText() != shownCountText) headerDirty = 1;
    }
    BuildTopBar();
    // Drawn straight after the build, while the script just chosen is still the one filed.
    DrawNewMail();
  } catch (...) {
    LogError("while refreshing the message list");
    ShowError(120, 1, "");
    Cleanup();
  }
  return true;
}

// Ends the mailbox's login but keeps the box, publisher and texts for another one. The result is
// true even when the server's logout fails; the person is then shown text 57. After Cleanup there
// is no box and nothing to do.
bool CWebSession::Logout() {
  if (!box) return true;
  try {
    // Pending actions belong to the mailbox being left and must not show up in the next login's
    // frames.
    logoutPending = newMessages = headerDirty = listChanged = listShown = 0;
    const bool ok = box->Logout();
    loggedIn_ = false;
    // The frames kept for redrawing go with the mailbox: a frame of another
    // tab asked after the logout shows nothing of it.
    if (publisher)
      for (const char* frame : {"dataarea", "topbar", "newmessageframe"}) publisher->SetFrameView(frame, nullptr);
    if (!ok && publisher) publisher->ShowMessage(Text(57), 1, "", 0);
  } catch (...) {
    LogError("while logging out of Mailbox");
    ShowError(57, 1, "");
    Cleanup();
  }
  return true;
}

void CWebSession::NoOp() {
  try {
    if (publisher) publisher->GoBack();
  } catch (...) {
    LogError("while performing a NoOp");
    ShowError(66, 1, "");
    Cleanup();
  }
}

std::string CWebSession::RedirectTo(const std::string& address, bool returnOnly) {
  try {
    if (!publisher) return "";
    // returnOnly counts only in SSL mode; otherwise 0 is passed whatever the caller asked for.
    return publisher->Redirect(address, returnOnly ? sslEnabled : 0);
  } catch (...) {
    return "";
  }
}

// ------------------------------------------------------------ errors

void CWebSession::ShowError(unsigned number, unsigned char flag, const std::string& address) {
  try {
    if (!response) return;
    const std::string decimal = std::to_string(number);
    // These two are written straight to the response with a help link, so they also work without a
    // publisher.
    if (number == 76 || number == 77) {
      if (!resources) {
        WriteToResponse(decimal);
        return;
      }
      std::string link;
      if (number == 77) {
        // A plain link, because this text is for a browser that does not run JavaScript; the
        // cookie text below can open its help by script.
        link = "<A HREF=\"" + HtmlEscapeAttribute("help/" + locale + "/qa.htm?#javascript") +
               "\" TARGET=\"_blank\">";
      } else {
        link = "<A HREF=\"#null\" onClick=\"window.open('" +
               HtmlEscapeAttribute("help/" + locale + "/qa.htm?#cookie") +
               "','Help','height=370,width=600,scrollbars=yes')\">";
      }
      WriteToResponse(HtmlEscapeText(Text(number)) + "\n<P>" + link + HtmlEscapeText(Text(78)) +
                      "</A></P>\n");
      return;
    }
    const std::string text = resources ? Text(number) : decimal;
    if (publisher) publisher->ShowMessage(text, flag, address, 0);
    else WriteToResponse(HtmlEscapeText(text));
  } catch (...) {
  }
}

// Type 1 gives text 76 (cookies), type 2 gives 77 (JavaScript), and any other type gives 75, which
// has no help link. The language asked for stays the session's own afterwards.
void CWebSession::ClientConfigError(short errType, const std::string& language) {
  UpdateResources(language);
  ShowError(errType == 1 ? 76 : errType == 2 ? 77 : 75, 0, "");
}

// ------------------------------------------------------------ clean-up

void CWebSession::Cleanup() {
  if (box) {
    try {
      box->Logout();
    } catch (...) {
    }
    delete box;
    box = nullptr;
  }
  loggedIn_ = false;
  if (resources) {
    resources->Free();
    delete resources;
    resources = nullptr;
  }
  delete publisher;
  publisher = nullptr;
  delete factory;
  factory = nullptr;
  if (response) response->Release();
  response = nullptr;
  preferences.clear();
  if (pageLibrary) dlclose(pageLibrary);
  pageLibrary = nullptr;
}
