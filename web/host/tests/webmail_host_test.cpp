// The web mail's site through the host over HTTP and TLS against a real
// Dovecot, with the web mail components loaded as the host loads them: whole
// browser sessions through its pages, its session cookie and what it is bound
// to, its secure login and what its pages refuse. Its login guards and
// session limits are in webmail_host_guards_test.cpp, the program vqwebhost
// in webmail_host_program_test.cpp.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/webmail_site.h"
#include "http_client.h"
#include "platform/registry.h"
#include "platform/wait_until.h"
#include "test_servers.h"
#include "voice_fixture.h"
#include "webmail_host_fixture.h"

namespace {

using namespace webmail_host;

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

}  // namespace
