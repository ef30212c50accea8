// The web mail's script pages: each page name drives the browser session's
// automation object (LVWMCtrl) through its dispatch methods, and the start
// page the site's root sends a browser to.
#include "host/webmail_site.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/resource_library.h"
#include "common/web_settings.h"
#include "platform/object_registry.h"
#include "platform/registry.h"

namespace webmail {

using namespace plat;
using namespace plat::web;

namespace {

std::string Arg(PageContext& c, const char* name) { return c.request.Field(name); }

// What a session keeps before its login: its language, and once a start
// page has ended this browser's logged-in session, that session's mailbox
// as well ("-<mailbox>-<language>"), so that the other windows' pages of
// that mailbox are told why, and the login form keeps the mailbox.
struct PreLogin {
  std::string locale, endedMailbox;
};

PreLogin ReadState(const std::string& state) {
  if (state.size() > 1 && state[0] == '-') {
    const size_t end = state.find('-', 1);
    if (end != std::string::npos && end > 1) return {state.substr(end + 1), state.substr(1, end - 1)};
  }
  return {state, ""};
}

std::string EndedState(const std::string& mailbox, const std::string& locale) {
  const std::string state = "-" + mailbox + "-" + locale;
  const bool fits = !mailbox.empty() && state.size() <= 32 && std::all_of(mailbox.begin(), mailbox.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c));
  });
  return fits ? state : locale;
}

void Simple(PageContext& c, IDispatch* o, const char* method) {
  RunPage(o, c.response, [&](IDispatch* object) { CallMethod(object, method); });
}

// The pages that show the mailbox (its list, counts, messages, addresses)
// are not kept by the browser, so that Back after the logout shows none of
// them; the inner framesets and the pages before the login go back in
// history. The window's own frameset is not kept either: a browser keeps a
// whole window it may show again (its frames as they were) only while its
// top page may be stored.
void NotStored(PageContext& c) {
  for (auto& header : c.response->headers)
    if (strcasecmp(header.first.c_str(), "Cache-Control") == 0) header.second = "no-store";
}

void ShowsMailbox(PageContext& c, IDispatch* o, const char* method) {
  NotStored(c);
  Simple(c, o, method);
}

bool IsPlayType(const std::string& v) { return v == "WAV" || v == "VBK" || v == "STREAMING"; }

// The list cache of the largest mailbox the web mail serves, as a form.
constexpr size_t kListCacheBody = 32 * 1024 * 1024;

// The session object logs in only once its login frames are drawn.
void DrawLoginFrames(IDispatch* o) {
  HttpResponse unseen;
  RunPage(o, &unseen, [](IDispatch* object) {
    for (const char* frame : {"InitNavBar", "InitContent", "InitHeader"}) CallMethod(object, frame);
  });
}

std::string Preferences(PageContext& c, const std::string& locale) {
  std::string preferences = "LOCALE=" + locale;
  const std::string choice = c.request.Cookie("PLAYERCHOICE");
  if (IsPlayType(choice)) preferences += "&PLAYERCHOICE=" + choice;
  return preferences;
}

// A session that has not logged in, made again for a page: started as its
// start page started it, in the language it was started in.
void ResumeSession(PageContext& c, BrowserSession& s, bool toLogIn) {
  HttpResponse unseen;
  RunPage(s.object.get(), &unseen, [&](IDispatch* object) {
    CallMethod(object, "Init",
               {Variant(Preferences(c, ReadState(s.state).locale)), Variant(s.webSessionId), Variant(c.serverName)});
  });
  if (toLogIn) DrawLoginFrames(s.object.get());
}

// What a mailbox field may carry back into the page it was typed in.
bool IsMailboxText(const std::string& v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-' && c != '@' && c != '+')
      return false;
  }
  return true;
}

std::string ScriptString(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '<')
      out += "\\x3c";
    else if (c >= 0x20)
      out += char(c);
  }
  return out;
}

void BeforeBodyEnd(PageContext& c, const std::string& script) {
  std::string& body = c.response->body;
  const size_t end = body.rfind("</BODY>");
  body.insert(end == std::string::npos ? body.size() : end, script);
}

// The login form of a session whose start page ended this browser's
// logged-in session keeps that mailbox.
void KeepEndedMailbox(PageContext& c, const BrowserSession& s) {
  const std::string mailbox = ReadState(s.state).endedMailbox;
  if (!mailbox.empty())
    BeforeBodyEnd(c, "<SCRIPT LANGUAGE=\"JavaScript\">\nif (document.login1) document.login1.mailbox.value = \"" +
                         mailbox + "\";\n</SCRIPT>\n");
}

// A page of a mailbox that this browser's start page, opened in another
// window, has ended: the window says so and goes to the start page, whose
// login form keeps the mailbox.
bool ToldEnded(PageContext& c, BrowserSession& s, IDispatch* o) {
  const PreLogin state = ReadState(s.state);
  if (s.loggedIn || state.endedMailbox.empty()) return false;
  NotStored(c);
  RunPage(o, c.response, [](IDispatch*) {});
  const ResourceLibrary texts(state.locale);
  c.response->body = "<HTML>\n<HEAD>\n<SCRIPT LANGUAGE=\"JavaScript\">\nalert(\"" + ScriptString(texts.GetString(149)) +
                     "\");\ntop.location.href = \"main.asp?locale=" + state.locale +
                     "\";\n</SCRIPT>\n</HEAD>\n</HTML>\n";
  return true;
}

// A login form left open past its time: the login form again, of a new
// session in its language, with the mailbox that was typed and why.
void LapsedLogin(PageContext& c, const std::string& state) {
  SessionStore::Made how = SessionStore::Made::kOk;
  auto session = c.sessions.Create(AgentOf(c.request), c.request.secure, state, &how);
  if (!session) {
    ErrorResponse(c.site, 500, "The web mail is not installed on this server.", c.response);
    return;
  }
  ResumeSession(c, *session, false);
  RunPage(session->object.get(), c.response, [](IDispatch* object) { CallMethod(object, "InitContent"); });
  const std::string mailbox = Arg(c, "f_mailbox");
  std::string script = "<SCRIPT LANGUAGE=\"JavaScript\">\n";
  if (IsMailboxText(mailbox)) script += "document.login1.mailbox.value = \"" + mailbox + "\";\n";
  const ResourceLibrary texts(ReadState(state).locale);
  script += "alert(\"" + ScriptString(texts.GetString(147)) + "\");\n</SCRIPT>\n";
  BeforeBodyEnd(c, script);
  c.response->headers.emplace_back("Set-Cookie", SessionCookieLine(c.site, session->cookie, session->secure));
}

void HeaderAhead(PageContext& c, BrowserSession& s, bool login);

// The login of the session whose form was posted.
void LogIn(PageContext& c, BrowserSession& s, IDispatch* o) {
  const std::string mailbox = Arg(c, "f_mailbox");
  const bool fresh = !s.loggedIn;
  if (fresh && !RoomForLogin(c, s, mailbox)) return;
  if (fresh) DrawLoginFrames(o);
  RunPage(o, c.response, [&](IDispatch* object) {
    CallMethod(object, "Login", {Variant(mailbox), Variant(Arg(c, "f_password")), Variant("")});
  });
  if (!ObjectLoggedIn(o)) return;
  HeaderAhead(c, s, true);
  // A session that logs in gets a cookie no one could have known before.
  if (fresh) {
    KeepLogin(c, s, mailbox);
  } else {
    const std::string cookie = c.sessions.LoggedIn(s, s.secure);
    if (!cookie.empty()) c.response->headers.emplace_back("Set-Cookie", SessionCookieLine(c.site, cookie, s.secure));
  }
}

// A login posted from a window whose session the browser's later login in
// another window replaced: a new session logs in, and the one it replaces
// ends once it has.
void LogInAnew(PageContext& c, BrowserSession& replaced) {
  SessionStore::Made how = SessionStore::Made::kOk;
  auto session = c.sessions.Create(AgentOf(c.request), c.request.secure, ReadState(replaced.state).locale, &how);
  if (!session) {
    ErrorResponse(c.site, 500, "The web mail is not installed on this server.", c.response);
    return;
  }
  ResumeSession(c, *session, false);
  LogIn(c, *session, session->object.get());
  if (session->loggedIn) c.sessions.End(replaced);
}

// The list's own page calls for the header (and its counts) only once the
// browser has read the whole list; the content frames a login or a redraw
// of the list (after a delete, a refresh, the navigation bar's list) answer
// ask for it at once, so the counts show before the list's end and the list
// is done when the browser has read it. (The whole window a secure login
// answers loads its header itself.) After the login the header's frames go
// ahead of the list in the session's turn, which the list holds until it
// has all been sent, so the first screen has its counts; a redraw's list
// waits for no one, as the browser's read of the whole list again is what
// takes longest, and its header follows the list's last byte.
void HeaderAhead(PageContext& c, BrowserSession& s, bool login) {
  std::string& body = c.response->body;
  const size_t head = body.find("</HEAD>");
  if (head == std::string::npos || body.find("\"dataarea.asp\"") == std::string::npos ||
      body.find("\"header.asp\"") != std::string::npos)
    return;
  body.insert(head,
              "<SCRIPT LANGUAGE=\"JavaScript\">\nif (parent.header) parent.header.location.replace(\"header.asp\");\n"
              "</SCRIPT>\n");
  if (login) s.GoFirstAfter("header.asp", {"topbar.asp", "newmail.asp", "buttonbar.asp"}, 10000, 1000);
}

// One entry a page, as a table reads best.
// clang-format off
const ScriptPage kPages[] = {
    // The message list posts its whole list cache (up to 90 bytes a message, three times that as a form).
    {"header.asp", kGet | kPost, {"InitialCookieSize", "BrowserVersion", "MsgListData", "MailboxNo"}, {},
     [](PageContext& c, BrowserSession&, IDispatch* o) { Simple(c, o, "InitHeader"); }, false, kListCacheBody},
    {"navbar.asp", kGet, {}, {}, [](PageContext& c, BrowserSession&, IDispatch* o) { Simple(c, o, "InitNavBar"); }},
    // Logged in, the content frame is the message list (the whole window
    // the secure login ends in asks for it).
    {"content.asp", kGet, {}, {},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       const bool in = ObjectLoggedIn(o);
       Simple(c, o, in ? "Refresh" : "InitContent");
       if (!in) KeepEndedMailbox(c, s);
     }},
    // The pages of a mailbox (each first tells a window whose mailbox
    // another window's start page ended).
    {"dataarea.asp", kGet, {}, {},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       if (!ToldEnded(c, s, o)) ShowsMailbox(c, o, "InitDataArea");
     }},
    {"buttonbar.asp", kGet, {}, {},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       if (!ToldEnded(c, s, o)) Simple(c, o, "InitButtonBar");
     }},
    {"topbar.asp", kGet, {}, {},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       if (!ToldEnded(c, s, o)) ShowsMailbox(c, o, "InitTopBar");
     }},
    {"newmail.asp", kGet, {}, {},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       if (!ToldEnded(c, s, o)) ShowsMailbox(c, o, "InitNewMail");
     }},
    {"refresh.asp", kGet | kPost, {"logonstatus", "chk"}, {},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       if (ToldEnded(c, s, o)) return;
       Simple(c, o, "Refresh");
       if (ObjectLoggedIn(o)) HeaderAhead(c, s, false);
     }},
    {"logout.asp", kGet, {}, {},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       Simple(c, o, "Logout");
       // The session ends with its mailbox: nothing of it stays for its cookie.
       c.sessions.End(s);
       c.response->headers.emplace_back("Set-Cookie", EndedSessionCookieLine(c.site, s.secure));
     },
     true},
    {"login.asp", kPost, {"mailbox", "f_password", "f_playerchoice", "f_sessionid", "f_mailbox"},
     {"f_password", "f_sessionid", "f_mailbox"},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       if (s.loggedIn && c.sessions.Signed(Arg(c, "f_sessionid"), AgentOf(c.request), c.request.secure)) {
         // Another window of this browser logged in since this window's
         // login form came (with this form or another): the form logs in a
         // session of its own, which takes the browser's cookie (one
         // session a browser).
         LogInAnew(c, s);
       } else if (Arg(c, "f_sessionid") == s.webSessionId) {
         LogIn(c, s, o);
       } else {
         // The form of another web session (another browser's page) logs
         // nobody in here.
         ErrorResponse(c.site, 403, "This login form belongs to another web session. Open the start page again.",
                       c.response);
       }
     },
     true},
    {"open.asp", kGet | kPost, {"f_MsgNum", "f_BodyNum", "f_Format", "f_WarnDlg", "chk", "WarnFaxDlg"},
     {"f_MsgNum", "f_BodyNum"},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       if (ToldEnded(c, s, o)) return;
       NotStored(c);
       RunPage(o, c.response, [&](IDispatch* object) {
         CallMethod(object, "open", {Variant(Arg(c, "f_MsgNum")), Variant(Arg(c, "f_BodyNum")),
                                     Variant(Arg(c, "f_WarnDlg")), Variant(false), Variant(Arg(c, "f_Format"))});
       });
     }},
    {"emopen.asp", kGet | kPost, {"f_MsgNum", "f_BodyNum", "f_Format", "f_WarnDlg", "chk", "WarnFaxDlg"},
     {"f_MsgNum", "f_BodyNum"},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       if (ToldEnded(c, s, o)) return;
       NotStored(c);
       RunPage(o, c.response, [&](IDispatch* object) {
         CallMethod(object, "open", {Variant(Arg(c, "f_MsgNum")), Variant(Arg(c, "f_BodyNum")),
                                     Variant(Arg(c, "f_WarnDlg")), Variant(true), Variant(Arg(c, "f_Format"))});
       });
     }},
    {"addresslist.asp", kGet, {"f_MsgNum", "f_BodyNum"}, {"f_MsgNum"},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       if (ToldEnded(c, s, o)) return;
       NotStored(c);
       const std::string part = c.request.HasField("f_BodyNum") ? Arg(c, "f_BodyNum") : "0";
       RunPage(o, c.response, [&](IDispatch* object) {
         CallMethod(object, "GetAddressList", {Variant(Arg(c, "f_MsgNum")), Variant(part)});
       });
     }},
    {"delete.asp", kGet | kPost, {"CheckboxIDs"}, {"CheckboxIDs"},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       if (ToldEnded(c, s, o)) return;
       RunPage(o, c.response,
               [&](IDispatch* object) { CallMethod(object, "Delete", {Variant(Arg(c, "CheckboxIDs"))}); });
     },
     true},
    {"check_for_new_mail.asp", kGet, {"numMessages"}, {"numMessages"},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       if (ToldEnded(c, s, o)) return;
       RunPage(o, c.response, [&](IDispatch* object) {
         CallMethod(object, "CheckForNewMail", {Variant(Arg(c, "numMessages"))});
       });
     }},
    {"set_cookie.asp", kGet, {"CookieKey", "CookieStr"}, {"CookieKey", "CookieStr"},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       if (ToldEnded(c, s, o)) return;
       const std::string key = Arg(c, "CookieKey"), value = Arg(c, "CookieStr");
       RunPage(o, c.response,
               [&](IDispatch* object) { CallMethod(object, "SetPreference", {Variant(key), Variant(value)}); });
       // The voice format is remembered by the browser for its next visit.
       if (key == "PLAYERCHOICE" && IsPlayType(value))
         c.response->headers.emplace_back("Set-Cookie", CookieLine("PLAYERCHOICE", value, s.secure, true));
     },
     true},
    {"about.asp", kGet, {}, {},
     [](PageContext& c, BrowserSession&, IDispatch* o) {
       Variant page;
       RunPage(o, c.response, [&](IDispatch* object) { CallMethod(object, "About", {}, &page); });
       c.response->body += page.AsString();
     }},
    {"faxinfodialog.asp", kGet, {"openUrl"}, {"openUrl"},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       if (ToldEnded(c, s, o)) return;
       RunPage(o, c.response,
               [&](IDispatch* object) { CallMethod(object, "FaxInfoDialog", {Variant(Arg(c, "openUrl"))}); });
     }},
};
// clang-format on

// The web settings' file as it stands (each change replaces it): a page
// made before a change of the login mode or the folders is not served after.
std::string SettingsStamp() { return RegKey::ValuesStamp(Hive::kLocalMachine, kWebSettingsKey); }

bool IsLocale(const std::string& v) {
  // A leading '-' marks what a session keeps of an ended one (ReadState).
  if (v.size() > 32 || (!v.empty() && v[0] == '-')) return false;
  for (char c : v) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

// The start page: the window's frameset, for this browser's logged-in
// session or a new one.
void MainPage(PageContext& c) {
  NotStored(c);
  const std::string locale = c.request.Field("locale");
  if (!IsLocale(locale)) {
    ErrorResponse(c.site, 400, "The language asked for is not a language name.", c.response);
    return;
  }
  // The start page begins again: a logged-in session of this browser ends
  // with its mailbox, so that its other windows' late frames and clicks
  // find nothing of it, and none of them share one object with the login
  // frames drawn here.
  // The new session remembers the ended one's mailbox: the other windows
  // are told why their pages end, and the login form keeps it.
  std::string endedMailbox;
  if (auto ended = SessionOf(c, false)) {
    endedMailbox = ended->mailbox;
    c.sessions.End(*ended);
  }
  // A login form of this browser still good stays good: another window's
  // start page hands out the same form ID rather than one that turns the
  // first window's form into another session's.
  auto session = c.sessions.Resume(c.request.Cookie(c.site.sessionCookie), false, AgentOf(c.request), c.request.secure);
  if (session && ReadState(session->state).locale != locale) session.reset();
  bool made = false;
  if (!session) {
    SessionStore::Made how = SessionStore::Made::kOk;
    session = c.sessions.Create(AgentOf(c.request), c.request.secure,
                                endedMailbox.empty() ? locale : EndedState(endedMailbox, locale), &how);
    if (!session) {
      ErrorResponse(c.site, 500, "The web mail is not installed on this server.", c.response);
      return;
    }
    made = true;
  }
  {
    std::lock_guard<std::mutex> serial(session->pages);
    RunPage(session->object.get(), c.response, [&](IDispatch* object) {
      CallMethod(object, "Init",
                 {Variant(Preferences(c, locale)), Variant(session->webSessionId), Variant(c.serverName)});
    });
  }
  if (made) c.response->headers.emplace_back("Set-Cookie", SessionCookieLine(c.site, session->cookie, session->secure));
}

// The browser's configuration error page; it needs no session.
void ErrorAsp(PageContext& c) {
  const std::string locale = c.request.Field("locale");
  const long type = std::strtol(c.request.Field("error").c_str(), nullptr, 10);
  if (!IsLocale(locale)) {
    ErrorResponse(c.site, 400, "The language asked for is not a language name.", c.response);
    return;
  }
  const auto show = [&](IDispatch* o) {
    RunPage(o, c.response, [&](IDispatch* object) {
      CallMethod(object, "ClientConfigError",
                 {Variant(static_cast<short>(type >= 0 && type < 100 ? type : 0)), Variant(locale)});
    });
  };
  if (auto session = SessionOf(c, false)) {
    std::lock_guard<std::mutex> serial(session->pages);
    show(session->object.get());
    return;
  }
  RefPtr<IDispatch> object;
  if (Failed(CreateObject(c.site.sessionProgId, kIID_IDispatch, object.OutVoid())) || !object) {
    ErrorResponse(c.site, 500, "The web mail is not installed on this server.", c.response);
    return;
  }
  show(object.get());
}

const StartPage kStartPages[] = {
    {"main.asp", {"locale"}, MainPage},
    {"error.asp", {"locale", "error"}, ErrorAsp},
};

}  // namespace

const ScriptSite& Site() {
  static const ScriptSite site = [] {
    ScriptSite s;
    s.sessionProgId = "Brisko.LVWMCtrl.001";
    s.sessionCookie = "WMSID";
    s.startPages = kStartPages;
    s.startPageCount = sizeof kStartPages / sizeof kStartPages[0];
    s.pages = kPages;
    s.pageCount = sizeof kPages / sizeof kPages[0];
    s.rootAlias = [] { return ReadRegistryString(kWebSettingsKey, "VRAlias"); };
    s.rootPage = "main.asp";
    s.rootLinkText = "Web mail";
    s.errorLinkPage = "main.asp";
    s.errorLinkText = "Start page";
    s.resumeSession = ResumeSession;
    s.loginFormField = "f_sessionid";
    s.loginPage = "login.asp";
    s.loginMailboxField = "f_mailbox";
    // Before the login, a page reads the voice format the browser keeps and
    // the web settings.
    s.preLoginKey = [](const HttpRequest& request) {
      const std::string choice = request.Cookie("PLAYERCHOICE");
      return (IsPlayType(choice) ? choice : std::string()) + "\n" + SettingsStamp();
    };
    s.lapsedLogin = LapsedLogin;
    s.loginRefusedText = [](const std::string& state) {
      ResourceLibrary texts(ReadState(state).locale);
      return texts.GetString(146);
    };
    s.loginWaitText = [](const std::string& state, unsigned seconds) {
      ResourceLibrary texts(ReadState(state).locale);
      std::string text = texts.GetString(150);
      const size_t at = text.find("%1");
      if (at != std::string::npos) text.replace(at, 2, std::to_string(seconds));
      return text;
    };
    s.sessionBusyText = [](const std::string& state) {
      ResourceLibrary texts(ReadState(state).locale);
      return texts.GetString(148);
    };
    return s;
  }();
  return site;
}

plat::web::HostOptions Options() {
  plat::web::HostOptions o;
  o.scripts = &Site();
  o.storeKey = "SOFTWARE\\WebHost";
  return o;
}

}  // namespace webmail
