// The web mail's site through the host over HTTP and TLS against a real
// Dovecot, with the web mail components loaded as the host loads them: whole
// browser sessions through its pages, its session cookie and what it is bound
// to, its secure login, what its pages refuse, the session limits as its
// logins meet them, and the program vqwebhost's service behaviour.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "host/webmail_site.h"
#include "http_client.h"
#include "platform/registry.h"
#include "platform/wait_until.h"
#include "site_fixture.h"
#include "test_servers.h"
#include "voice_fixture.h"

extern char** environ;

namespace {

using webhost_test::Browser;
using webhost_test::Reply;
using webhost_test::UrlEncode;
using Clock = std::chrono::steady_clock;

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text).substr(0, 3000)
#define ASSERT_HAS(text, part) ASSERT_NE((text).find(part), std::string::npos) << (text).substr(0, 3000)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << (text).substr(0, 3000)

webhost_test::SiteFixture* g_site = nullptr;

// What a browser that has not logged in carries, signed: its cookie and its
// web session ID.
const std::string kToken = "[0-9a-f]{32}\\.[0-9a-f]+\\.[A-Za-z0-9_-]*\\.[0-9a-f]{64}";
// What Chromium says of the pages' own requests on the web mail's address.
const char kOwnPage[] = "Sec-Fetch-Site: same-origin";

// The mailboxes (user and password alike) and what each holds. The tests
// that delete messages have mailboxes of their own: the others find every
// message, in any order and on their own.
const char* const kMailboxes[] = {"1234", "5678", "2001", "2002", "2003", "2004"};
std::vector<std::string> MessagesOf(const std::string& user) {
  if (user == "5678") return {webhost_test::TextMessage("5678", "Secret of 5678", "Only for 5678.")};
  if (user == "2003") return {webhost_test::TextMessage("2003", "The first", "One.")};
  return webdemo::SampleMessages(SAMPLE_MAIL_DIR);
}

// Fills one of those mailboxes with its messages the first time a case uses
// it, once for the program: a case waits only for the mail it reads. Login
// and ServerCount call it; a case that logs in some other way calls it first.
void Mailbox(const std::string& user) {
  static std::set<std::string> filled;
  if (std::find(std::begin(kMailboxes), std::end(kMailboxes), user) == std::end(kMailboxes) ||
      !filled.insert(user).second)
    return;
  std::string error;
  for (const std::string& message : MessagesOf(user))
    ASSERT_TRUE(g_site->dovecot->Append(user, user, message, "", "INBOX", &error)) << error;
}

class WebmailHostTest : public ::testing::Test {
 protected:
  // The server starts with the mailboxes empty (Mailbox fills them).
  static void SetUpTestSuite() {
    g_site = new webhost_test::SiteFixture;
    std::vector<webhost_test::SiteFixture::Mailbox> boxes;
    for (const char* user : kMailboxes) boxes.push_back({user, user, {}});
    std::string error;
    ASSERT_TRUE(g_site->Start(boxes, {}, &error)) << error;
  }
  static void TearDownTestSuite() {
    g_site->Stop();
    delete g_site;
    g_site = nullptr;
  }
  static int port() { return g_site->host->port(); }
  static int tlsPort() { return g_site->host->tlsPort(); }

  // The start page and the login frameset's frames; the web session ID the
  // login form carries.
  static std::string Start(Browser& b, std::string* loginPage = nullptr) {
    const Reply main = b.Get("/lvwm/main.asp?locale=en");
    EXPECT_EQ(main.status, 200);
    EXPECT_HAS(main.body, "content.asp") << main.status;
    b.Get("/lvwm/navbar.asp");
    const Reply content = b.Get("/lvwm/content.asp");
    b.Get("/lvwm/header.asp");
    if (loginPage) *loginPage = content.body;
    return webhost_test::InputValue(content.body, "f_sessionid");
  }
  static Reply Login(Browser& b, const std::string& sessionId, const std::string& user, const std::string& password) {
    Mailbox(user);
    return b.Post("/lvwm/login.asp", "f_password=" + UrlEncode(password) + "&f_playerchoice=&f_sessionid=" +
                                         UrlEncode(sessionId) + "&f_mailbox=" + UrlEncode(user));
  }
};

// How many messages the mailbox holds, asked of the server directly.
int ServerCount(const std::string& user, const std::string& password) {
  Mailbox(user);
  const int fd = vqtest::ConnectLoopback(g_site->dovecot->port(), 20);
  if (fd < 0) return -1;
  const std::string commands = "a LOGIN " + user + " " + password + "\r\nb SELECT INBOX\r\nc LOGOUT\r\n";
  send(fd, commands.data(), commands.size(), MSG_NOSIGNAL);
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  std::smatch m;
  return std::regex_search(data, m, std::regex("\\* (\\d+) EXISTS")) ? std::stoi(m[1]) : -1;
}

TEST_F(WebmailHostTest, ABrowserSessionLogsInListsAndLogsOutThroughThePages) {
  const size_t sessionsBefore = g_site->host->SessionCount();
  Browser b(port());
  b.SetExtraHeader(kOwnPage);
  const Reply main = b.Get("/lvwm/main.asp?locale=en");
  ASSERT_EQ(main.status, 200);
  const std::string cookie = main.Header("Set-Cookie");
  EXPECT_TRUE(std::regex_match(cookie, std::regex("WMSID=" + kToken + "; Path=/; HttpOnly; SameSite=Lax"))) << cookie;
  EXPECT_HAS(main.body, "header.asp");
  EXPECT_HAS(main.body, "navbar.asp");

  EXPECT_HAS(b.Get("/lvwm/navbar.asp").body, "logout.asp");
  const Reply content = b.Get("/lvwm/content.asp");
  EXPECT_HAS(content.body, "ACTION=\"login.asp\"");
  const std::string sessionId = webhost_test::InputValue(content.body, "f_sessionid");
  EXPECT_TRUE(std::regex_match(sessionId, std::regex(kToken))) << content.body;
  EXPECT_EQ(cookie.find(sessionId), std::string::npos) << "the web session ID is not the cookie";
  b.Get("/lvwm/header.asp");

  const Reply login = Login(b, sessionId, "1234", "1234");
  EXPECT_HAS(login.body, "dataarea.asp");
  EXPECT_LACKS(login.body, "doAlert");
  // The login gave the session a new cookie; the one it had is no longer known.
  const std::string renewed = login.Header("Set-Cookie");
  EXPECT_TRUE(std::regex_match(renewed, std::regex("WMSID=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Lax"))) << renewed;
  EXPECT_NE(renewed.substr(0, 38), cookie.substr(0, 38));
  // The host keeps the sessions that have logged in, and only those.
  EXPECT_EQ(g_site->host->SessionCount(), sessionsBefore + 1);
  const Reply list = b.Get("/lvwm/dataarea.asp");
  EXPECT_HAS(list.body, "Meeting at ten");
  EXPECT_HAS(list.body, "Fax from 555 0101");
  EXPECT_HAS(list.body, "Voice message from 555 0100");
  EXPECT_LACKS(list.body, "Secret of 5678");
  EXPECT_HAS(b.Get("/lvwm/buttonbar.asp").body, "delete.asp");
  EXPECT_HAS(b.Get("/lvwm/header.asp").body, "topbar.asp");
  EXPECT_HAS(b.Get("/lvwm/topbar.asp").body, "Mailbox 1234");
  EXPECT_HAS(b.Get("/lvwm/newmail.asp").body, "check_for_new_messages()");
  EXPECT_HAS(b.Get("/lvwm/check_for_new_mail.asp?numMessages=3").body, "newmail");
  EXPECT_HAS(b.Get("/lvwm/refresh.asp").body, "dataarea.asp");

  // The voice format chosen in the top bar is kept for the next visit.
  const Reply format = b.Get("/lvwm/set_cookie.asp?CookieKey=PLAYERCHOICE&CookieStr=VBK");
  EXPECT_EQ(format.status, 200);
  bool remembered = false;
  for (const std::string& set : format.All("Set-Cookie"))
    remembered = remembered || set.rfind("PLAYERCHOICE=VBK;", 0) == 0;
  EXPECT_TRUE(remembered);

  // What the pages name is served beside them.
  const Reply sheet = b.Get("/lvwm/stylesheets/tablelist.css");
  EXPECT_EQ(sheet.status, 200);
  EXPECT_EQ(sheet.Header("Content-Type"), "text/css");
  EXPECT_EQ(b.Get("/lvwm/images/images/unread.gif").Header("Content-Type"), "image/gif");
  EXPECT_EQ(b.Get("/lvwm/help/en/help.html").status, 200);
  // The site's start leads to the web mail.
  const Reply root = b.Get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.Header("Location"), "/lvwm/main.asp");

  const std::string loggedInCookie = b.cookies();
  const Reply logout = b.Get("/lvwm/logout.asp");
  EXPECT_HAS(logout.body, "main.asp?locale=en");
  EXPECT_HAS(logout.Header("Set-Cookie"), "Max-Age=0");
  // Logged out, the session has ended: its cookie is no longer known.
  EXPECT_EQ(g_site->host->SessionCount(), sessionsBefore);
  b.ClearCookies();
  b.SetCookie("WMSID", loggedInCookie.substr(loggedInCookie.find("WMSID=") + 6, 32));
  EXPECT_EQ(b.Get("/lvwm/dataarea.asp").status, 403);
  // The same browser starts again in a new session.
  const Reply again = b.Get("/lvwm/main.asp?locale=en");
  EXPECT_EQ(again.status, 200);
  EXPECT_HAS(again.Header("Set-Cookie"), "WMSID=");
}

TEST_F(WebmailHostTest, AWrongPasswordShowsTheLoginFailureAndNothingOfThePassword) {
  Browser b(port());
  const std::string id = Start(b);
  const Reply login = Login(b, id, "1234", "9999");
  EXPECT_EQ(login.status, 200);
  EXPECT_HAS(login.body, "doAlert");
  EXPECT_LACKS(login.body, "9999");
  // The login page is still shown: the right password logs in.
  EXPECT_HAS(Login(b, id, "1234", "1234").body, "dataarea.asp");
}

// The message list posts its whole list cache to the header frame: the
// cache of 50,000 messages is taken, and the top bar shows the mailbox. Before
// the login the same post is refused for its size.
TEST_F(WebmailHostTest, TheHeaderTakesTheListCacheOfAFullMailbox) {
  std::string cache;
  for (int uid = 1; uid <= 50000; ++uid)
    cache += "///" + std::to_string(uid) + "=Caller 555 0" + std::to_string(100 + uid % 900) +
             ";Voice message from 555 0100;12/16/2026 09:" + std::to_string(10 + uid % 50);
  const std::string form = "MsgListData=" + UrlEncode(cache) + "&MailboxNo=2001&InitialCookieSize=&BrowserVersion=";
  Browser b(port());
  const std::string id = Start(b);
  EXPECT_EQ(b.Post("/lvwm/header.asp", form).status, 413);
  ASSERT_HAS(Login(b, id, "2001", "2001").body, "dataarea.asp");
  const Reply header = b.Post("/lvwm/header.asp", form);
  EXPECT_EQ(header.status, 200) << form.size() << " bytes";
  EXPECT_HAS(header.body, "topbar.asp");
  EXPECT_HAS(b.Get("/lvwm/topbar.asp").body, "Mailbox 2001");
}

// A session takes one form beyond the host's body limit at a time: another
// while the first is still coming is told to try again, and is taken once
// the first has come.
TEST_F(WebmailHostTest, ASessionTakesOneLargeFormAtATime) {
  Browser b(port());
  ASSERT_HAS(Login(b, Start(b), "2002", "2002").body, "dataarea.asp");
  const std::string form = "MsgListData=" + std::string(200000, 'a') + "&MailboxNo=2002";
  const std::string head =
      "POST /lvwm/header.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: TestBrowser/1.0\r\n"
      "Cookie: " +
      b.cookies() +
      "\r\nConnection: close\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(form.size()) + "\r\n\r\n";
  const auto read = [](int fd) {
    std::string got;
    char buf[16384];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    close(fd);
    return got;
  };
  // Two connections of one browser have no order on the host: when the
  // second's head is read first, it is the one taken and the first is
  // refused, so the pair is tried again with a new first.
  int first = -1;
  std::string second;
  ASSERT_TRUE(plat_test::WaitUntil([&] {
    if (first >= 0) close(first);
    first = vqtest::ConnectLoopback(port(), 20);
    const std::string begun = head + form.substr(0, 1000);
    if (first < 0 || send(first, begun.data(), begun.size(), MSG_NOSIGNAL) != ssize_t(begun.size())) return false;
    const int fd = vqtest::ConnectLoopback(port(), 20);
    const std::string whole = head + form;
    send(fd, whole.data(), whole.size(), MSG_NOSIGNAL);
    second = read(fd);
    return second.rfind("HTTP/1.1 503", 0) == 0;
  }));
  EXPECT_HAS(second, "Retry-After: ");
  const std::string rest = form.substr(1000);
  ASSERT_EQ(send(first, rest.data(), rest.size(), MSG_NOSIGNAL), ssize_t(rest.size()));
  EXPECT_EQ(read(first).rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(b.Post("/lvwm/header.asp", form).status, 200);
}

// The frames a login answers load the header at once, and the header's
// frames go ahead of the list in the session's turn: once the header is
// asked for, the list waits until the top bar, the new-mail frame and the
// button bar have been asked for too, or for at most a second.
TEST_F(WebmailHostTest, TheHeaderALoginLoadsGoesAheadOfTheList) {
  for (const bool framesCome : {true, false}) {
    SCOPED_TRACE(framesCome ? "the header's frames come" : "they never come");
    Browser b(port());
    const Reply login = Login(b, Start(b), "2001", "2001");
    const size_t script = login.body.find("parent.header.location.replace(\"header.asp\")");
    ASSERT_NE(script, std::string::npos) << login.body;
    EXPECT_LT(script, login.body.find("</HEAD>"));
    EXPECT_HAS(b.Get("/lvwm/header.asp").body, "topbar.asp");
    const int list = vqtest::ConnectLoopback(port(), 20);
    ASSERT_GE(list, 0);
    const std::string get =
        "GET /lvwm/dataarea.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: TestBrowser/1.0\r\n"
        "Cookie: " +
        b.cookies() + "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(list, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    pollfd p{list, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "the list went ahead of the header's frames";
    if (framesCome) {
      EXPECT_HAS(b.Get("/lvwm/topbar.asp").body, "Mailbox 2001");
      EXPECT_HAS(b.Get("/lvwm/newmail.asp").body, "check_for_new_messages()");
      EXPECT_HAS(b.Get("/lvwm/buttonbar.asp").body, "delete.asp");
    }
    std::string got;
    char buf[16384];
    ssize_t n;
    while ((n = recv(list, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    close(list);
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 300);
    EXPECT_HAS(got, "Meeting at ten");
  }
}

// The new-mail frame's count as a browser asks it, against the suite's
// Dovecot: the check idles on the server, and mail that arrives meanwhile
// is counted at a later check.
TEST_F(WebmailHostTest, TheNewMailCountFollowsMailThatArrivesWhileTheSessionIdles) {
  Browser b(port());
  b.SetExtraHeader(kOwnPage);
  ASSERT_HAS(Login(b, Start(b), "2003", "2003").body, "dataarea.asp");
  EXPECT_HAS(b.Get("/lvwm/newmail.asp").body, "check_for_new_messages()");
  const std::regex counted("NAME=\"?numMessages\"?[^>]*VALUE=\"?2\\b", std::regex::icase);
  EXPECT_FALSE(std::regex_search(b.Get("/lvwm/check_for_new_mail.asp?numMessages=1").body, counted));
  std::string error;
  ASSERT_TRUE(g_site->dovecot->Append("2003", "2003", webhost_test::TextMessage("2003", "The second", "Two."), "",
                                      "INBOX", &error))
      << error;
  std::string page;
  EXPECT_TRUE(plat_test::WaitUntil([&] {
    const Reply r = b.Get("/lvwm/check_for_new_mail.asp?numMessages=1");
    page = r.body;
    return r.status == 200 && std::regex_search(page, counted);
  })) << page;
  EXPECT_HAS(b.Get("/lvwm/logout.asp").body, "main.asp?locale=en");
}

// Marks messages read as another session does, directly on the server.
bool MarkRead(const std::string& user, const std::string& messages) {
  const int fd = vqtest::ConnectLoopback(g_site->dovecot->port(), 20);
  if (fd < 0) return false;
  const std::string commands =
      "a LOGIN " + user + " " + user + "\r\nb SELECT INBOX\r\nc STORE " + messages + " +FLAGS (\\Seen)\r\nd LOGOUT\r\n";
  send(fd, commands.data(), commands.size(), MSG_NOSIGNAL);
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data.find("c OK") != std::string::npos;
}

// Mail read in another session: the next new-mail check draws the top bar
// again with the server's unread count; a check that finds nothing new
// leaves the header alone.
TEST_F(WebmailHostTest, TheTopBarsUnreadCountFollowsTheServerAtTheNewMailCheck) {
  Browser b(port());
  b.SetExtraHeader(kOwnPage);
  ASSERT_HAS(Login(b, Start(b), "2004", "2004").body, "dataarea.asp");
  b.Get("/lvwm/dataarea.asp");
  EXPECT_HAS(b.Get("/lvwm/header.asp").body, "topbar.asp");
  EXPECT_HAS(b.Get("/lvwm/topbar.asp").body, "5 messages, 5 unread");
  ASSERT_TRUE(MarkRead("2004", "1:4"));
  EXPECT_HAS(b.Get("/lvwm/check_for_new_mail.asp?numMessages=5").body, "update_header()");
  EXPECT_HAS(b.Get("/lvwm/header.asp").body, "topbar.asp");
  EXPECT_HAS(b.Get("/lvwm/topbar.asp").body, "5 messages, 1 unread");
  EXPECT_HAS(b.Get("/lvwm/check_for_new_mail.asp?numMessages=5").body, "check_for_new_messages()");
  EXPECT_HAS(b.Get("/lvwm/logout.asp").body, "main.asp?locale=en");
}

// Two windows of one browser: the second's start page ends the first's
// session. The first window's next page says why and sends it to the start
// page, whose form keeps the mailbox; the form logs in in either window, as
// often as a window posts it.
TEST_F(WebmailHostTest, AStartPageInAnotherWindowIsToldAndEitherWindowLogsIn) {
  Browser b(port());
  b.SetExtraHeader(kOwnPage);
  ASSERT_HAS(Login(b, Start(b), "1234", "1234").body, "dataarea.asp");
  std::string loginPage;
  const std::string second = Start(b, &loginPage);
  EXPECT_HAS(loginPage, "document.login1.mailbox.value = \"1234\"");
  for (const char* page : {"/lvwm/open.asp?f_MsgNum=1&f_BodyNum=0", "/lvwm/topbar.asp", "/lvwm/dataarea.asp"}) {
    const Reply told = b.Get(page);
    EXPECT_HAS(told.body, "This mailbox was logged out: its start page was opened in another window.") << page;
    EXPECT_HAS(told.body, "top.location.href = \"main.asp?locale=en\"") << page;
    EXPECT_LACKS(told.body, "Meeting at ten");
  }
  EXPECT_EQ(Start(b), second);
  const Reply list = Login(b, second, "1234", "1234");
  EXPECT_HAS(list.body, "dataarea.asp");
  EXPECT_HAS(b.Get("/lvwm/dataarea.asp").body, "Meeting at ten");
  // The first window's form, once the second has logged in with its own.
  const Reply again = Login(b, second, "1234", "1234");
  EXPECT_HAS(again.body, "dataarea.asp") << again.status;
  EXPECT_HAS(b.Get("/lvwm/dataarea.asp").body, "Meeting at ten");
  EXPECT_HAS(b.Get("/lvwm/logout.asp").body, "main.asp?locale=en");
}

TEST_F(WebmailHostTest, TwoBrowsersSeeOnlyTheirOwnMailboxes) {
  Browser a(port(), "BrowserA"), b(port(), "BrowserB");
  const std::string idA = Start(a), idB = Start(b);
  EXPECT_NE(idA, idB);
  EXPECT_NE(a.cookies(), b.cookies());
  ASSERT_HAS(Login(a, idA, "1234", "1234").body, "dataarea.asp");
  ASSERT_HAS(Login(b, idB, "5678", "5678").body, "dataarea.asp");
  const std::string listA = a.Get("/lvwm/dataarea.asp").body, listB = b.Get("/lvwm/dataarea.asp").body;
  EXPECT_HAS(listA, "Meeting at ten");
  EXPECT_LACKS(listA, "Secret of 5678");
  EXPECT_HAS(listB, "Secret of 5678");
  EXPECT_LACKS(listB, "Meeting at ten");
}

// Opening parts, the address list, deleting and the about page come from the
// session object's message operations.
TEST_F(WebmailHostTest, MessagesOpenAsTheirPartsAndADeletedMessageLeavesTheServer) {
  Browser b(port());
  b.SetExtraHeader(kOwnPage);
  const std::string id = Start(b);
  ASSERT_HAS(Login(b, id, "2001", "2001").body, "dataarea.asp");
  b.Get("/lvwm/dataarea.asp");

  const Reply voice = b.Get("/lvwm/open.asp?f_MsgNum=1&f_BodyNum=2&f_Format=WAV");
  EXPECT_EQ(voice.status, 200);
  EXPECT_EQ(voice.Header("Content-Type"), "audio/x-wav");
  const std::string wav = *g_site->machine / "voice.wav";
  voice_test::WriteBytes(wav, voice.body.data(), voice.body.size());
  const voice_test::SoxInfo info = voice_test::Soxi(wav);
  EXPECT_TRUE(info.ok);
  EXPECT_EQ(info.encoding, "GSM");
  EXPECT_EQ(info.rate, 8000);

  EXPECT_HAS(b.Get("/lvwm/open.asp?f_MsgNum=3&f_BodyNum=0").body, "Meeting at ten");
  const Reply text = b.Get("/lvwm/open.asp?f_MsgNum=3&f_BodyNum=1&f_Format=WAV");
  EXPECT_HAS(text.Header("Content-Type"), "text/plain");
  EXPECT_HAS(text.body, "The meeting is at ten in room 4.");
  EXPECT_HAS(b.Get("/lvwm/addresslist.asp?f_MsgNum=3&f_BodyNum=0").body, "Desk");
  EXPECT_HAS(b.Get("/lvwm/about.asp").body, "About");

  ASSERT_EQ(ServerCount("2001", "2001"), 5);
  EXPECT_HAS(b.Get("/lvwm/delete.asp?CheckboxIDs=3,").body, "refresh.asp");
  EXPECT_EQ(ServerCount("2001", "2001"), 4);
  b.Get("/lvwm/refresh.asp");
  EXPECT_LACKS(b.Get("/lvwm/dataarea.asp").body, "Meeting at ten");
}

// A browser sent to the configuration error page, with a session or before
// it has one, gets a help link that opens the help page.
TEST_F(WebmailHostTest, TheConfigurationErrorPagesLinkAHelpPageThatIsThere) {
  for (const bool withSession : {false, true}) {
    Browser b(port(), withSession ? "Started" : "Fresh");
    if (withSession) Start(b);
    for (const char* error : {"1", "2"}) {
      const Reply page = b.Get(std::string("/lvwm/error.asp?error=") + error + "&locale=en");
      std::smatch link;
      ASSERT_TRUE(std::regex_search(page.body, link, std::regex("([A-Za-z]*/[^/'\"]*/qa\\.htm)")))
          << withSession << " " << error << ": " << page.body;
      EXPECT_EQ(link[1].str(), "help/en/qa.htm") << withSession << " " << error;
      EXPECT_EQ(b.Get("/lvwm/" + link[1].str()).status, 200) << link[1].str();
    }
  }
}

TEST_F(WebmailHostTest, BadRequestsGetAClearErrorPageAndTheHostKeepsServing) {
  Browser owner(port(), "Owner");
  const std::string id = Start(owner);
  ASSERT_HAS(Login(owner, id, "1234", "1234").body, "dataarea.asp");
  const std::string ownerCookie = owner.cookies();
  const std::string marker = "<x-pwn>";

  struct Case {
    const char* what;
    std::string raw;
    int status;
  };
  const std::string host = "Host: 127.0.0.1\r\nUser-Agent: Owner\r\nConnection: close\r\n";
  const auto post = [&](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + host + "Cookie: " + ownerCookie +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  // The host's own checks have tests of their own; these are the web mail's.
  const std::vector<Case> cases = {
      {"a body over the limit", "POST /lvwm/login.asp HTTP/1.1\r\n" + host + "Content-Length: 10000000\r\n\r\n", 413},
      {"an unknown page", "GET /lvwm/" + UrlEncode(marker) + ".asp HTTP/1.1\r\n" + host + "\r\n", 404},
      {"no session cookie", "GET /lvwm/dataarea.asp HTTP/1.1\r\n" + host + "\r\n", 403},
      {"a forged session cookie",
       "GET /lvwm/dataarea.asp HTTP/1.1\r\n" + host + "Cookie: WMSID=" + std::string(32, '0') + "\r\n\r\n", 403},
      {"a session cookie from another browser",
       "GET /lvwm/dataarea.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Other\r\nConnection: close\r\nCookie: " +
           ownerCookie + "\r\n\r\n",
       403},
      {"the login form posted to another page",
       post("/lvwm/refresh.asp", "f_password=secret77&f_sessionid=" + id + "&f_mailbox=1234"), 400},
      {"a page sent a form it does not take", post("/lvwm/dataarea.asp", "a=1"), 405},
      {"a login form of another web session",
       post("/lvwm/login.asp", "f_password=1234&f_sessionid=" + std::string(32, 'f') + "&f_mailbox=1234"), 403},
      {"a login form without its session", post("/lvwm/login.asp", "f_password=secret77&f_mailbox=1234"), 400},
      {"a start page with a language that is none",
       "GET /lvwm/main.asp?locale=" + UrlEncode(marker) + " HTTP/1.1\r\n" + host + "\r\n", 400},
      {"the secure folder over plain HTTP", "GET /lvwmsecure/main.asp HTTP/1.1\r\n" + host + "\r\n", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = webhost_test::Exchange(port(), c.raw);
    EXPECT_EQ(r.status, c.status);
    EXPECT_LACKS(r.body, marker);
    EXPECT_LACKS(r.body, "secret77");
    EXPECT_LACKS(r.body, "root:");
    EXPECT_HAS(r.body, "errorText");
    // Every error page leads back to the web mail's start page.
    EXPECT_HAS(r.body, "<P><A HREF=\"main.asp\" TARGET=\"_top\">Start page</A></P>\n</BODY>\n</HTML>\n");
  }
  // The owner's session was not disturbed, and others still get served.
  EXPECT_HAS(owner.Get("/lvwm/dataarea.asp").body, "Meeting at ten");
  Browser other(port());
  EXPECT_FALSE(Start(other).empty());
}

// The login of SSL login mode: the plain pages' form goes to the extension of
// the secure folder over TLS without the session's cookie, as a browser
// sends it; the session of the form's ID logs in there, for the browser that
// was shown the form, and goes on over TLS.
TEST_F(WebmailHostTest, TheSecureLoginLogsInTheSessionOfTheFormOverTls) {
  std::string before;
  {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\Brisko\\Lumivox\\Mirandel");
    ASSERT_TRUE(key);
    before = key->QueryString("SSLEnabled").value_or("0");
    key->SetString("SSLEnabled", "1");
  }
  // The plain login is back for the tests after this one, however this one ends.
  struct PlainLoginAgain {
    std::string value;
    ~PlainLoginAgain() {
      if (auto key = plat::RegKey::Open(plat::Hive::kLocalMachine, "SOFTWARE\\Brisko\\Lumivox\\Mirandel"))
        key->SetString("SSLEnabled", value);
    }
  } again{before};
  Browser b(port(), "Owner"), thief(port(), "Thief");
  std::string loginPage;
  const std::string id = Start(b, &loginPage);
  // The form names the host's TLS listener and goes to the whole window.
  EXPECT_HAS(loginPage, "ACTION=\"https://127.0.0.1:" + std::to_string(tlsPort()) + "/lvwmsecure/LVWMIsapi.dll?\"");
  EXPECT_HAS(loginPage, "TARGET=\"_top\"");
  Mailbox("1234");
  const std::string form =
      "mfcISAPICommand=ValidateLogin&f_password=1234&f_playerchoice=&f_sessionid=" + UrlEncode(id) + "&f_mailbox=1234";
  // The same form and cookie from another browser log nothing in.
  thief.SetCookie("WMSID", b.cookies().substr(6));
  const Reply refused = thief.Post("/lvwmsecure/LVWMIsapi.dll?", form, true, tlsPort());
  EXPECT_LACKS(refused.body, "content.asp");
  EXPECT_LACKS(refused.Header("Set-Cookie"), "WMSID");
  // Another site's form with the browser's own ID is refused too.
  b.SetExtraHeader("Origin: http://evil.example");
  EXPECT_EQ(b.Post("/lvwmsecure/LVWMIsapi.dll?", form, true, tlsPort()).status, 403);

  b.SetExtraHeader("Origin: http://127.0.0.1:" + std::to_string(port()));
  b.ClearCookies();  // http -> https: the browser sends no cookie
  const Reply login = b.Post("/lvwmsecure/LVWMIsapi.dll?", form, true, tlsPort());
  EXPECT_EQ(login.status, 200);
  EXPECT_TRUE(std::regex_match(login.Header("Set-Cookie"),
                               std::regex("WMSID=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Lax; Secure")))
      << login.Header("Set-Cookie");
  // The whole window again, its frames beside it in the secure folder.
  for (const char* frame : {"\"header.asp\"", "\"navbar.asp\"", "\"content.asp\""}) EXPECT_HAS(login.body, frame);
  b.SetExtraHeader(kOwnPage);
  const Reply content = b.Get("/lvwmsecure/content.asp", true, tlsPort());
  EXPECT_HAS(content.body, "https://127.0.0.1:" + std::to_string(tlsPort()) + "/lvwm/dataarea.asp");
  EXPECT_HAS(b.Get("/lvwm/dataarea.asp", true, tlsPort()).body, "Meeting at ten");
  EXPECT_HAS(b.Get("/lvwmsecure/topbar.asp", true, tlsPort()).body, "Mailbox 1234");
  // The session goes on over TLS only.
  EXPECT_EQ(b.Get("/lvwm/dataarea.asp").status, 403);
  // Logged out, a reload of the login's answer posts the form again: it is
  // spent and logs nobody in.
  EXPECT_HAS(b.Get("/lvwmsecure/logout.asp", true, tlsPort()).Header("Set-Cookie"), "Max-Age=0");
  b.ClearCookies();
  const Reply replayed = b.Post("/lvwmsecure/LVWMIsapi.dll?", form, true, tlsPort());
  EXPECT_LACKS(replayed.body, "content.asp");
  EXPECT_LACKS(replayed.Header("Set-Cookie"), "WMSID");
  // A wrong password leaves nothing logged in and says so.
  Browser other(port(), "Other");
  const std::string otherId = Start(other);
  other.ClearCookies();
  const Reply wrong =
      other.Post("/lvwmsecure/LVWMIsapi.dll?",
                 "mfcISAPICommand=ValidateLogin&f_password=9999&f_playerchoice=&f_sessionid=" + UrlEncode(otherId) +
                     "&f_mailbox=1234",
                 true, tlsPort());
  EXPECT_HAS(wrong.body, "doAlert");
  EXPECT_LACKS(wrong.Header("Set-Cookie"), "WMSID");
}

// ------------------------------------------------------- hostile clients

// Start pages without a cookie, each as a new browser, from many addresses:
// the host keeps nothing for them, so they end no one's login form nor a
// logged-in session.
TEST_F(WebmailHostTest, AFloodOfStartPagesLocksNoOneOutAndEndsNoLoggedInSession) {
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  o.maxSessions = 100;  // fewer than the flood, so that it would fill them
  plat::web::WebHost small(o);
  std::string error;
  ASSERT_TRUE(small.Start(&error)) << error;
  const auto port = [&] { return small.port(); };
  Browser owner(port(), "Owner");
  owner.SetFrom("127.0.0.3");
  ASSERT_HAS(Login(owner, Start(owner), "1234", "1234").body, "dataarea.asp");
  Browser newcomer(port(), "Newcomer");
  newcomer.SetFrom("127.0.0.2");
  const std::string id = Start(newcomer);  // its login form is open while the flood comes

  constexpr int kAddresses = 20, kEach = 64, kThreads = 4;
  std::atomic<int> answered{0}, next{0};
  std::vector<std::thread> flood;
  const auto started = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    flood.emplace_back([&] {
      for (int i; (i = next++) < kAddresses * kEach;) {
        const Reply r =
            webhost_test::Exchange(port(),
                                   "GET /lvwm/main.asp?locale=en HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Flood-" +
                                       std::to_string(i) + "\r\nConnection: close\r\n\r\n",
                                   false, "127.0.1." + std::to_string(10 + i % kAddresses));
        answered += r.status == 200;
      }
    });
  }
  for (auto& t : flood) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("flood: %d start pages from %d addresses in %.2f s, %d answered 200, %zu sessions kept\n",
              kAddresses * kEach, kAddresses, seconds, answered.load(), small.SessionCount());
  EXPECT_EQ(answered.load(), kAddresses * kEach);
  EXPECT_EQ(small.SessionCount(), 1u);

  const auto t0 = std::chrono::steady_clock::now();
  const Reply login = Login(newcomer, id, "1234", "1234");
  EXPECT_HAS(login.body, "dataarea.asp");
  EXPECT_HAS(newcomer.Get("/lvwm/dataarea.asp").body, "Fax from 555 0101");
  std::printf("newcomer's login and list after the flood: %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_HAS(owner.Get("/lvwm/dataarea.asp").body, "Fax from 555 0101");
  // A visitor who comes now is served too.
  Browser late(port(), "Late");
  late.SetFrom("127.0.0.4");
  EXPECT_FALSE(Start(late).empty());
  small.Stop();
}

// Every page before the login comes to a browser as it did when each was
// made for it afresh, though the host keeps them made: a host that keeps
// them and one that makes each anew give the same answers, each with the
// browser's own web session ID, for every such page in every language and
// voice format, and a change of the login mode shows at once.
TEST_F(WebmailHostTest, PagesBeforeTheLoginAreTheSameKeptAsMadeAfresh) {
  // A language table of its own beside the shipped one.
  plat_test::TempFolder resources;
  std::filesystem::copy(g_site->machine->ResourceDir(), resources.path(), std::filesystem::copy_options::recursive);
  {
    std::ifstream in(resources / "LVWMRSRC/default.txt");
    std::ofstream out(resources / "LVWMRSRC/fr.txt");
    for (std::string line; std::getline(in, line);) {
      if (line == "62 en") line = "62 fr";
      if (line.rfind("24 ", 0) == 0 || line.rfind("109 ", 0) == 0) line += " (fr)";
      out << line << "\n";
    }
  }
  plat_test::ScopedEnv texts("VQ_RESOURCE_DIR", resources.path());
  static const plat::web::ScriptSite freshSite = [] {
    plat::web::ScriptSite s = webmail::Site();
    s.preLoginKey = nullptr;
    return s;
  }();
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  o.serverName = "mail.example";
  plat::web::WebHost kept(o);
  o.scripts = &freshSite;
  plat::web::WebHost fresh(o);
  std::string error;
  ASSERT_TRUE(kept.Start(&error)) << error;
  ASSERT_TRUE(fresh.Start(&error)) << error;
  // The page with the browser's web session ID (which begins as its cookie
  // does) put back as "<ID>", and its headers but the date.
  const auto page = [](Browser& b, const std::string& path) {
    const Reply r = b.Get(path);
    const std::string facts = b.cookies().substr(6, b.cookies().rfind('.') - 6);
    std::string text = "status " + std::to_string(r.status) + "\n";
    for (const auto& h : r.headers)
      if (h.first != "Date") text += h.first + ": " + h.second + "\n";
    const std::regex token(kToken);
    std::string body = r.body;
    for (std::smatch m; std::regex_search(body, m, token);) {
      text += m.prefix().str() + (m.str().rfind(facts + ".", 0) == 0 ? "<ID>" : "<another ID>");
      body = m.suffix().str();
    }
    return text + body;
  };
  const auto visit = [&](plat::web::WebHost& host, const std::string& locale, const std::string& choice,
                         const std::string& path) {
    Browser b(host.port(), "Frames/1.0");
    if (!choice.empty()) b.SetCookie("PLAYERCHOICE", choice);
    EXPECT_EQ(b.Get("/lvwm/main.asp?locale=" + locale).status, 200);
    return page(b, path);
  };
  // Each page in every language and voice format in turn, so that one of
  // them served another's page would show.
  const std::pair<const char*, const char*> kinds[] = {{"en", ""}, {"fr", ""}, {"", ""}, {"fr", "VBK"}};
  const plat::web::ScriptSite& site = webmail::Site();
  for (size_t i = 0; i < site.pageCount; ++i) {
    const plat::web::ScriptPage& p = site.pages[i];
    if (!(p.methods & plat::web::kGet) || p.required.size() != 0 || p.changesState) continue;
    const std::string path = std::string("/lvwm/") + p.name;
    for (const auto& [locale, choice] : kinds) {
      const std::string expected = visit(fresh, locale, choice, path);
      EXPECT_HAS(expected, "status 200");
      // The first browser's page is made, the second's kept.
      for (int k = 0; k < 2; ++k)
        EXPECT_EQ(visit(kept, locale, choice, path), expected) << path << " " << locale << " " << choice;
    }
  }
  EXPECT_HAS(visit(kept, "fr", "", "/lvwm/navbar.asp"), "Log out (fr)");
  // The login mode changes: the login form posts over TLS from then on.
  {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\Brisko\\Lumivox\\Mirandel");
    ASSERT_TRUE(key);
    const std::string before = key->QueryString("SSLEnabled").value_or("0");
    EXPECT_LACKS(visit(kept, "en", "", "/lvwm/content.asp"), "https://");
    key->SetString("SSLEnabled", "1");
    EXPECT_HAS(visit(kept, "en", "", "/lvwm/content.asp"), "https://mail.example/");
    key->SetString("SSLEnabled", before);
  }
  kept.Stop();
  fresh.Stop();
}

// How many failed logins of `user` the server has written to its log.
// The failed logins of a user (with `prefix`, of every user whose name
// begins so) in the server's own log.
int ServerFailures(const std::string& user, bool prefix = false) {
  std::ifstream log(g_site->dovecot->root() + "/dovecot.log");
  int failures = 0;
  const std::string named = "user=<" + user + (prefix ? "" : ">");
  for (std::string line; std::getline(log, line);)
    failures += line.find("auth failed") != std::string::npos && line.find(named) != std::string::npos;
  return failures;
}

// Many connections from a few addresses guess at one mailbox, each with its
// start page's cookie and form: about one attempt a second reaches the
// server, however many come, and the mailbox's owner at another address
// logs in meanwhile.
TEST_F(WebmailHostTest, GuessingAtOneMailboxGetsAboutOneAttemptASecondAndItsOwnerIn) {
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  plat::web::WebHost host(o);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  const std::string user = "2001";
  Mailbox(user);
  const int serverBefore = ServerFailures(user);
  constexpr int kAddresses = 4, kEach = 16, kOwnerLogins = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> tried{0}, refused{0}, other{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> guessers;
  for (int i = 0; i < kAddresses * kEach; ++i) {
    guessers.emplace_back([&, i] {
      Browser b(host.port(), "Guesser");
      b.SetFrom("127.0.3." + std::to_string(1 + i % kAddresses));
      b.SetTimeout(30);
      const std::string id = Start(b);
      for (int n = 0; !stop; ++n) {
        const Reply r = Login(b, id, user, "guess" + std::to_string(i * 1000 + n));
        if (r.status == 429)
          ++refused;
        else if (r.status == 200 && r.body.find("doAlert") != std::string::npos)
          ++tried;
        else
          ++other;
      }
    });
  }
  std::vector<double> ownerMs;
  for (int k = 0; k < kOwnerLogins; ++k) {
    // Once the guessers are slowed.
    const int now = refused;
    ASSERT_TRUE(plat_test::WaitUntil([&] { return refused >= now + 10; }, std::chrono::seconds(60)));
    Browser owner(host.port(), "Owner");
    owner.SetFrom("127.0.0.9");
    const std::string id = Start(owner);
    const auto t0 = std::chrono::steady_clock::now();
    const Reply login = Login(owner, id, user, user);
    ownerMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_HAS(login.body, "dataarea.asp") << "the owner's login " << k;
    owner.Get("/lvwm/logout.asp");
  }
  stop = true;
  for (auto& t : guessers) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  int server = 0;
  plat_test::WaitUntil([&] { return (server = ServerFailures(user) - serverBefore) >= tried; });
  std::printf(
      "guessing: %d attempts reached the server (its log: %d) in %.1f s (%.2f a second), %d refused, %d other; "
      "the owner's logins meanwhile:",
      tried.load(), server, seconds, tried / seconds, refused.load(), other.load());
  for (double ms : ownerMs) std::printf(" %.0f ms", ms);
  std::printf("\n");
  // A turn a second for the addresses that failed, each address's first
  // try, the few free failures and those again after each of the owner's
  // logins.
  const int bound = int(seconds) + 1 + kAddresses + 3 * (kOwnerLogins + 1);
  EXPECT_LE(tried.load(), bound);
  EXPECT_LE(server, bound);
  EXPECT_EQ(other.load(), 0);
  host.Stop();
}

// The secure login's mode (SSLEnabled) for as long as it lives, the one
// before it again after.
struct SecureLoginMode {
  explicit SecureLoginMode(bool on) {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\Brisko\\Lumivox\\Mirandel");
    before = key ? key->QueryString("SSLEnabled").value_or("0") : "0";
    if (key) key->SetString("SSLEnabled", on ? "1" : "0");
  }
  ~SecureLoginMode() {
    if (auto key = plat::RegKey::Open(plat::Hive::kLocalMachine, "SOFTWARE\\Brisko\\Lumivox\\Mirandel"))
      key->SetString("SSLEnabled", before);
  }
  std::string before;
};

// Every way in holds the same guards: the login page, and the secure
// login's form posted to the extension over TLS as the browser posts it
// (without the plain pages' cookie). 100 guesses at once from one address
// reach the server at most three times, the rest refused for now; a
// mailbox and an address have as many sessions as they may, and a login
// past that is refused with the text that the server does not take it now;
// a form past its time comes again with the mailbox typed and why.
TEST_F(WebmailHostTest, EveryWayInHoldsTheLoginGuards) {
  std::atomic<int64_t> formClock{1000};
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = 0;
  o.certFile = g_site->machine->path() + "/webhost-cert.pem";
  o.keyFile = g_site->machine->path() + "/webhost-key.pem";
  o.maxSessionsPerMailbox = 2;
  o.maxSessionsPerAddress = 3;
  o.preLoginClock = [&] { return formClock.load(); };
  plat::web::WebHost host(o);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  const auto post = [&](bool secure, Browser& b, const std::string& id, const std::string& user,
                        const std::string& password) {
    Mailbox(user);
    const std::string fields = "f_password=" + UrlEncode(password) + "&f_playerchoice=&f_sessionid=" + UrlEncode(id) +
                               "&f_mailbox=" + UrlEncode(user);
    if (!secure) return b.Post("/lvwm/login.asp", fields);
    b.SetExtraHeader("Origin: http://127.0.0.1:" + std::to_string(host.port()));
    b.ClearCookies();
    return b.Post("/lvwmsecure/LVWMIsapi.dll?", "mfcISAPICommand=ValidateLogin&" + fields, true, host.tlsPort());
  };
  const auto in = [](const Reply& r) {
    return r.status == 200 && std::regex_search(r.Header("Set-Cookie"), std::regex("WMSID=[0-9a-f]{32};"));
  };
  const auto refused = [](const Reply& r, const char* why) {
    EXPECT_EQ(r.status, 429) << why;
    EXPECT_HAS(r.body, "The voice mail server does not take this login now.");
    EXPECT_FALSE(r.Header("Retry-After").empty()) << why;
  };
  const struct {
    const char* what;
    bool secure;
    std::string from, fullMailbox;
  } ways[] = {{"the login page", false, "127.0.80.", "2003"}, {"the secure login", true, "127.0.81.", "2002"}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    SecureLoginMode mode(way.secure);
    // 100 guesses at once from one address, each at another mailbox.
    const std::string names = std::string("guess") + (way.secure ? "s" : "p");
    const int serverBefore = ServerFailures(names, true);
    constexpr int kGuesses = 100;
    std::vector<Reply> guesses(kGuesses);
    Clock::time_point burst;
    {
      std::mutex lock;
      std::condition_variable ready;
      int started = 0;
      std::vector<std::thread> guessers;
      for (int i = 0; i < kGuesses; ++i) {
        guessers.emplace_back([&, i] {
          Browser b(host.port(), "Guesser");
          b.SetFrom(way.from + "1");
          b.SetTimeout(60);
          const std::string id = Start(b);
          std::unique_lock<std::mutex> g(lock);
          ++started;
          ready.notify_all();
          if (started == kGuesses) burst = Clock::now();
          ready.wait_for(g, std::chrono::seconds(60), [&] { return started == kGuesses; });
          g.unlock();
          guesses[size_t(i)] = post(way.secure, b, id, names + std::to_string(i), "guess");
        });
      }
      for (auto& t : guessers) t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - burst).count();
    int asked = 0, turnedAway = 0;
    for (const Reply& r : guesses) {
      asked += r.status == 200 && r.body.find("doAlert") != std::string::npos;
      if (r.status != 429) continue;
      ++turnedAway;
      // What to do, in the person's words.
      EXPECT_HAS(r.body, "The voice mail server does not take this login now. Wait 10 seconds, then log in again.");
      EXPECT_EQ(r.Header("Retry-After"), "10");
    }
    // The free failures, then (should the posts come slowly) the address's
    // waits of 1 s and more.
    EXPECT_LE(asked, 3 + int(seconds));
    EXPECT_EQ(asked + turnedAway, kGuesses);
    int server = 0;
    plat_test::WaitUntil([&] { return (server = ServerFailures(names, true) - serverBefore) >= asked; });
    EXPECT_EQ(server, asked);
    std::printf(
        "%s: 100 guesses at once from one address: %d reached the server (its log: %d), %d refused, in %.1f s\n",
        way.what, asked, server, turnedAway, seconds);
    // The sessions of a mailbox, from three addresses.
    for (int i = 0; i < 3; ++i) {
      Browser b(host.port(), "Same-" + std::to_string(i));
      b.SetFrom(way.from + std::to_string(11 + i));
      const Reply r = post(way.secure, b, Start(b), way.fullMailbox, way.fullMailbox);
      if (i < 2)
        EXPECT_TRUE(in(r)) << i << " " << r.status << r.body.substr(0, 2000);
      else
        refused(r, "the mailbox's third");
    }
    // The sessions of an address, at mailboxes with room.
    const char* const own[] = {"1234", "5678", "2001", "2004"};
    for (int i = 0; i < 4; ++i) {
      Browser b(host.port(), "Desk-" + std::to_string(i));
      b.SetFrom(way.from + "20");
      const Reply r = post(way.secure, b, Start(b), own[i], own[i]);
      if (i < 3)
        EXPECT_TRUE(in(r)) << own[i] << " " << r.status << r.body.substr(0, 2000);
      else
        refused(r, "the address's fourth");
    }
    // A form past its time.
    Browser late(host.port(), "Late");
    late.SetFrom(way.from + "30");
    const std::string id = Start(late);
    formClock += 3600;
    const Reply again = post(way.secure, late, id, "2001", "2001");
    EXPECT_EQ(again.status, 200);
    EXPECT_HAS(again.body, "The login form was open too long. Log in again.");
    EXPECT_HAS(again.body, "document.login1.mailbox.value = \"2001\"");
    const std::string next = webhost_test::InputValue(again.body, "f_sessionid");
    EXPECT_FALSE(next.empty());
    EXPECT_NE(next, id);
  }
  host.Stop();
}

// A login form posted after its time comes again, of a new session, with
// the mailbox typed and why; it is no login, so it clears none of the
// failures before it. A tampered form of that time is refused.
TEST_F(WebmailHostTest, ALoginFormPastItsTimeComesAgainAndClearsNoFailures) {
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  // Longer than the waits of the failures below.
  o.preLoginSeconds = 4;
  plat::web::WebHost host(o);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  const std::string user = "2002";
  Browser b(host.port(), "Lapsing"), f(host.port(), "Forging");
  b.SetFrom("127.0.4.1");
  f.SetFrom("127.0.4.2");
  // The failures a mailbox and an address have free.
  for (int i = 0; i < 3; ++i) EXPECT_HAS(Login(b, Start(b), user, "wrong").body, "doAlert") << i;
  const std::string id = Start(b), cookie = b.cookies(), other = Start(f), otherCookie = f.cookies();
  const auto made = std::chrono::steady_clock::now();
  // Counted in whole seconds from the second the form was made.
  plat_test::WaitUntil([&] { return std::chrono::steady_clock::now() - made > std::chrono::milliseconds(5100); },
                       std::chrono::seconds(8));
  std::string tampered = other;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  const Reply forged = Login(f, tampered, "2003", "2003");
  EXPECT_EQ(forged.status, 403);
  EXPECT_HAS(forged.body, "unknown or has ended");
  EXPECT_EQ(f.cookies(), otherCookie);
  const Reply again = Login(b, id, user, user);
  EXPECT_EQ(again.status, 200);
  EXPECT_HAS(again.body, "The login form was open too long. Log in again.");
  EXPECT_HAS(again.body, "document.login1.mailbox.value = \"" + user + "\"");
  const std::string next = webhost_test::InputValue(again.body, "f_sessionid");
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, id);
  EXPECT_NE(b.cookies(), cookie);
  // The failures before it are kept: a wrong password typed into it is the
  // fourth, and the one after it waits its turn.
  EXPECT_HAS(Login(b, next, user, "wrong").body, "doAlert");
  const std::string last = Start(b);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_HAS(Login(b, last, user, "wrong").body, "doAlert");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  host.Stop();
}

// A cookie an attacker planted in the victim's browser before the login is
// worth nothing after it; a session is bound to its scheme.
TEST_F(WebmailHostTest, ALoginRenewsTheCookieAndASessionKeepsToItsScheme) {
  Browser attacker(port(), "Same/1.0"), victim(port(), "Same/1.0");
  ASSERT_EQ(attacker.Get("/lvwm/main.asp?locale=en").status, 200);
  const std::string planted = attacker.cookies().substr(6);
  victim.SetCookie("WMSID", planted);
  // The victim's frames load with the planted cookie: its login form is the attacker's.
  victim.Get("/lvwm/navbar.asp");
  const std::string id = webhost_test::InputValue(victim.Get("/lvwm/content.asp").body, "f_sessionid");
  ASSERT_FALSE(id.empty());
  ASSERT_HAS(Login(victim, id, "1234", "1234").body, "dataarea.asp");
  EXPECT_NE(victim.cookies().substr(6), planted);
  const Reply stolen = attacker.Get("/lvwm/dataarea.asp");
  EXPECT_LACKS(stolen.body, "Fax from 555 0101");
  EXPECT_LACKS(attacker.Get("/lvwm/topbar.asp").body, "Mailbox 1234");
  EXPECT_HAS(victim.Get("/lvwm/dataarea.asp").body, "Fax from 555 0101");

  // A session made over plain HTTP is not taken over TLS.
  Browser plain(port(), "Plain");
  ASSERT_EQ(plain.Get("/lvwm/main.asp?locale=en").status, 200);
  EXPECT_EQ(plain.Get("/lvwmsecure/navbar.asp", true, tlsPort()).status, 403);
  EXPECT_EQ(plain.Get("/lvwm/navbar.asp").status, 200);
}

// What another site asks the browser for changes nothing; the pages' own
// requests still do, and so does a POST without any of the signals (the
// session cookie never goes with another site's form), but not a GET.
TEST_F(WebmailHostTest, PagesThatChangeStateRefuseCrossSiteRequests) {
  Browser b(port(), "Owner");
  ASSERT_HAS(Login(b, Start(b), "2002", "2002").body, "dataarea.asp");
  b.Get("/lvwm/dataarea.asp");
  const int before = ServerCount("2002", "2002");
  ASSERT_GT(before, 0);
  const std::string own = "http://127.0.0.1:" + std::to_string(port());
  struct Case {
    const char* what;
    std::string header;
  };
  const std::vector<Case> foreign = {
      {"the browser says another site", "Sec-Fetch-Site: cross-site"},
      {"the browser says a sibling site", "Sec-Fetch-Site: same-site"},
      {"a foreign origin", "Origin: http://evil.example"},
      {"an opaque origin", "Origin: null"},
      {"a foreign referrer", "Referer: http://evil.example/page.html"},
      {"the same host on another port", "Origin: http://127.0.0.1:1"},
      {"the same host over the other scheme", "Origin: https://127.0.0.1:" + std::to_string(port())},
      {"no sign of where it comes from", ""},
  };
  for (const Case& c : foreign) {
    SCOPED_TRACE(c.what);
    b.SetExtraHeader(c.header);
    const Reply del = b.Get("/lvwm/delete.asp?CheckboxIDs=1");
    EXPECT_EQ(del.status, 403);
    EXPECT_HAS(del.body, "another site");
    EXPECT_EQ(b.Get("/lvwm/set_cookie.asp?CookieKey=PLAYERCHOICE&CookieStr=VBK").status, 403);
    EXPECT_EQ(b.Get("/lvwm/logout.asp").status, 403);
    EXPECT_EQ(b.Post("/lvwm/login.asp", "f_password=1&f_playerchoice=&f_sessionid=x&f_mailbox=1").status, 403);
    // Reading pages is not refused.
    EXPECT_EQ(b.Get("/lvwm/navbar.asp").status, 200);
  }
  EXPECT_EQ(ServerCount("2002", "2002"), before);
  b.SetExtraHeader("Sec-Fetch-Site: cross-site");
  EXPECT_HAS(b.Get("/lvwm/dataarea.asp").body, "Fax from 555 0101") << "still logged in";
  for (const std::string& header :
       {std::string("Sec-Fetch-Site: same-origin"), "Referer: " + own + "/lvwm/buttonbar.asp", "Origin: " + own}) {
    SCOPED_TRACE(header);
    b.SetExtraHeader(header);
    EXPECT_EQ(b.Get("/lvwm/set_cookie.asp?CookieKey=PLAYERCHOICE&CookieStr=VBK").status, 200);
  }
  b.SetExtraHeader("Sec-Fetch-Site: same-origin");
  EXPECT_HAS(b.Get("/lvwm/delete.asp?CheckboxIDs=1,").body, "refresh.asp");
  EXPECT_EQ(ServerCount("2002", "2002"), before - 1);
  b.Get("/lvwm/refresh.asp");
  b.Get("/lvwm/dataarea.asp");
  b.SetExtraHeader("");
  EXPECT_HAS(b.Post("/lvwm/delete.asp", "CheckboxIDs=1,").body, "refresh.asp");
  EXPECT_EQ(ServerCount("2002", "2002"), before - 2);
}

TEST_F(WebmailHostTest, LoggedInSessionsAreBoundedAndVisitorsNeverEndThem) {
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  o.maxSessions = 1;
  plat::web::WebHost small(o);
  std::string error;
  ASSERT_TRUE(small.Start(&error)) << error;
  Browser a(small.port(), "A"), b(small.port(), "B"), c(small.port(), "C");
  const std::string idA = Start(a), idB = Start(b), idC = Start(c);
  ASSERT_HAS(Login(b, idB, "1234", "1234").body, "dataarea.asp");
  // No room for a second logged-in session: the login says so.
  const Reply full = Login(c, idC, "5678", "5678");
  EXPECT_EQ(full.status, 503);
  EXPECT_HAS(full.body, "errorText");
  // Visitors who come later never end it, and the first one's form stays good.
  for (int i = 0; i < 50; ++i) {
    Browser visitor(small.port(), "Visitor-" + std::to_string(i));
    ASSERT_FALSE(Start(visitor).empty());
  }
  EXPECT_HAS(b.Get("/lvwm/dataarea.asp").body, "Fax from 555 0101");
  EXPECT_EQ(a.Get("/lvwm/navbar.asp").status, 200);
  b.SetExtraHeader(kOwnPage);
  b.Get("/lvwm/logout.asp");
  EXPECT_HAS(Login(a, idA, "5678", "5678").body, "dataarea.asp");
  small.Stop();
}

TEST_F(WebmailHostTest, SessionsOfOneMailboxAndOfOneAddressAreBounded) {
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  o.maxSessionsPerMailbox = 2;
  o.maxSessionsPerAddress = 3;
  plat::web::WebHost small(o);
  std::string error;
  ASSERT_TRUE(small.Start(&error)) << error;
  const auto refused = [](const Reply& r) {
    EXPECT_EQ(r.status, 429);
    EXPECT_HAS(r.body, "The voice mail server does not take this login now.");
    EXPECT_FALSE(r.Header("Retry-After").empty());
    EXPECT_LACKS(r.Header("Set-Cookie"), "WMSID=");
  };
  // Logins of one mailbox at once: two get in, however they meet.
  Mailbox("2001");
  std::vector<std::unique_ptr<Browser>> browsers;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    browsers.push_back(std::make_unique<Browser>(small.port(), "Same-" + std::to_string(i)));
    ids.push_back(Start(*browsers.back()));
  }
  std::vector<Reply> replies(browsers.size());
  {
    std::vector<std::thread> logins;
    for (size_t i = 0; i < browsers.size(); ++i)
      logins.emplace_back([&, i] { replies[i] = Login(*browsers[i], ids[i], "2001", "2001"); });
    for (auto& t : logins) t.join();
  }
  std::vector<size_t> in;
  for (size_t i = 0; i < replies.size(); ++i) {
    if (replies[i].body.find("dataarea.asp") != std::string::npos)
      in.push_back(i);
    else
      refused(replies[i]);
  }
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(browsers[in[0]]->Get("/lvwm/dataarea.asp").status, 200);
  // The address has a third place, for another mailbox; a fourth session of it is refused.
  Browser third(small.port(), "Third"), fourth(small.port(), "Fourth"), elsewhere(small.port(), "Elsewhere");
  elsewhere.SetFrom("127.0.0.2");
  ASSERT_HAS(Login(third, Start(third), "1234", "1234").body, "dataarea.asp");
  const std::string fourthId = Start(fourth);
  refused(Login(fourth, fourthId, "5678", "5678"));
  ASSERT_HAS(Login(elsewhere, Start(elsewhere), "5678", "5678").body, "dataarea.asp");
  // A login refused for room is no failed guess: its address is not held back for it.
  Browser late(small.port(), "Late");
  late.SetFrom("127.0.0.3");
  const std::string lateId = Start(late);
  for (int i = 0; i < 8; ++i) refused(Login(late, lateId, "2001", "2001"));
  ASSERT_HAS(Login(late, lateId, "1234", "1234").body, "dataarea.asp");
  // A session that ends gives its place back.
  browsers[in[0]]->SetExtraHeader(kOwnPage);
  browsers[in[0]]->Get("/lvwm/logout.asp");
  EXPECT_TRUE(plat_test::WaitUntil(
      [&] { return Login(fourth, fourthId, "5678", "5678").body.find("dataarea.asp") != std::string::npos; }));
  small.Stop();
}

// vqwebhost on ports of its own choosing, its output in `out`; its pid.
pid_t SpawnWebHost(const std::string& out) {
  return webhost_test::SpawnWebHost(VQWEBHOST_PATH, {"--port", "0", "--tls-port", "0"}, out);
}

using webhost_test::ListeningPort;

TEST_F(WebmailHostTest, TheProgramListensWritesItsPidFileAndEndsOnSigterm) {
  const std::string pidFile = g_site->machine->RuntimeDir() + "/webhost-W3SVC.pid";
  const std::string out = *g_site->machine / "vqwebhost.out";
  const pid_t pid = SpawnWebHost(out);
  ASSERT_GT(pid, 0);
  int listed = 0;
  EXPECT_TRUE(plat_test::WaitUntil([&] {
    std::ifstream in(pidFile);
    return (in >> listed) && listed == pid;
  }));
  const int listening = ListeningPort(out);
  ASSERT_GT(listening, 0) << plat_test::ReadFile(out);
  Browser b(listening);
  EXPECT_EQ(b.Get("/lvwm/main.asp").status, 200);
  kill(pid, SIGTERM);
  int status = -1;
  EXPECT_TRUE(plat_test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::ifstream(pidFile).good());
}

// A login waiting on a server that never answers holds its page's thread up
// to the session's time-out; SIGTERM still ends the program at once.
TEST_F(WebmailHostTest, TheProgramEndsOnSigtermWhileAPageWaitsOnTheServer) {
  int silentPort = 0;
  const int silent = vqtest::ListenLoopback(&silentPort);
  ASSERT_GE(silent, 0);
  fcntl(silent, F_SETFL, O_NONBLOCK);
  const std::string settings = "SOFTWARE\\Brisko\\Lumivox\\Mirandel";
  std::string server;
  {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, settings);
    ASSERT_TRUE(key);
    server = key->QueryString("IMAPServer").value_or("");
    key->SetString("IMAPServer", "127.0.0.1:" + std::to_string(silentPort));
  }

  const std::string out = *g_site->machine / "vqwebhost-silent.out";
  const pid_t pid = SpawnWebHost(out);
  ASSERT_GT(pid, 0);
  const int listening = ListeningPort(out);
  ASSERT_GT(listening, 0) << plat_test::ReadFile(out);
  Browser b(listening);
  const std::string id = Start(b);
  std::thread login([&] { Login(b, id, "1234", "1234"); });
  int accepted = -1;
  EXPECT_TRUE(plat_test::WaitUntil([&] { return (accepted = accept(silent, nullptr, nullptr)) >= 0; }));
  kill(pid, SIGTERM);
  int status = -1;
  EXPECT_TRUE(plat_test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10)));
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  login.join();
  if (accepted >= 0) close(accepted);
  close(silent);
  auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, settings);
  if (key) key->SetString("IMAPServer", server);
}

}  // namespace
