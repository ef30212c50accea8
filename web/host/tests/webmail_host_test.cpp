// The web host over HTTP and TLS against a real Dovecot, with the web mail
// components loaded as the host loads them: whole browser sessions through
// the script pages, the session cookie and what it is bound to, the folders
// of the configuration store, the extension interface, bad requests, the
// session limits, and the program's service behaviour.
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
#include <fstream>
#include <memory>
#include <regex>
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

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text).substr(0, 3000)
#define ASSERT_HAS(text, part) ASSERT_NE((text).find(part), std::string::npos) << (text).substr(0, 3000)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << (text).substr(0, 3000)

webhost_test::SiteFixture* g_site = nullptr;

class WebHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_site = new webhost_test::SiteFixture;
    std::vector<webhost_test::SiteFixture::Mailbox> boxes = {
        {"1234", "1234", webdemo::SampleMessages(SAMPLE_MAIL_DIR)},
        {"5678", "5678", {webhost_test::TextMessage("5678", "Secret of 5678", "Only for 5678.")}}};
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
    return b.Post("/lvwm/login.asp", "f_password=" + UrlEncode(password) + "&f_playerchoice=&f_sessionid=" +
                                         UrlEncode(sessionId) + "&f_mailbox=" + UrlEncode(user));
  }
};

// How many messages the mailbox holds, asked of the server directly.
int ServerCount(const std::string& user, const std::string& password) {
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

TEST_F(WebHostTest, ABrowserSessionLogsInListsAndLogsOutThroughThePages) {
  const size_t sessionsBefore = g_site->host->SessionCount();
  Browser b(port());
  const Reply main = b.Get("/lvwm/main.asp?locale=en");
  ASSERT_EQ(main.status, 200);
  const std::string cookie = main.Header("Set-Cookie");
  EXPECT_TRUE(std::regex_match(cookie, std::regex("WMSID=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Lax"))) << cookie;
  EXPECT_HAS(main.body, "header.asp");
  EXPECT_HAS(main.body, "navbar.asp");

  EXPECT_HAS(b.Get("/lvwm/navbar.asp").body, "logout.asp");
  const Reply content = b.Get("/lvwm/content.asp");
  EXPECT_HAS(content.body, "ACTION=\"login.asp\"");
  const std::string sessionId = webhost_test::InputValue(content.body, "f_sessionid");
  EXPECT_TRUE(std::regex_match(sessionId, std::regex("[0-9a-f]{32}"))) << content.body;
  EXPECT_EQ(cookie.find(sessionId), std::string::npos) << "the web session ID is not the cookie";
  b.Get("/lvwm/header.asp");

  const Reply login = Login(b, sessionId, "1234", "1234");
  EXPECT_HAS(login.body, "dataarea.asp");
  EXPECT_LACKS(login.body, "doAlert");
  // The login gave the session a new cookie; the one it had is no longer known.
  const std::string renewed = login.Header("Set-Cookie");
  EXPECT_TRUE(std::regex_match(renewed, std::regex("WMSID=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Lax"))) << renewed;
  EXPECT_NE(renewed.substr(0, 38), cookie.substr(0, 38));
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
  for (const std::string& set : format.All("Set-Cookie")) remembered = remembered || set.rfind("PLAYERCHOICE=VBK;", 0) == 0;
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

TEST_F(WebHostTest, AWrongPasswordShowsTheLoginFailureAndNothingOfThePassword) {
  Browser b(port());
  const std::string id = Start(b);
  const Reply login = Login(b, id, "1234", "9999");
  EXPECT_EQ(login.status, 200);
  EXPECT_HAS(login.body, "doAlert");
  EXPECT_LACKS(login.body, "9999");
  // The login page is still shown: the right password logs in.
  EXPECT_HAS(Login(b, id, "1234", "1234").body, "dataarea.asp");
}

TEST_F(WebHostTest, TwoBrowsersSeeOnlyTheirOwnMailboxes) {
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
TEST_F(WebHostTest, MessagesOpenAsTheirPartsAndADeletedMessageLeavesTheServer) {
  Browser b(port());
  const std::string id = Start(b);
  ASSERT_HAS(Login(b, id, "1234", "1234").body, "dataarea.asp");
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

  ASSERT_EQ(ServerCount("1234", "1234"), 5);
  EXPECT_HAS(b.Get("/lvwm/delete.asp?CheckboxIDs=3,").body, "refresh.asp");
  EXPECT_EQ(ServerCount("1234", "1234"), 4);
  b.Get("/lvwm/refresh.asp");
  EXPECT_LACKS(b.Get("/lvwm/dataarea.asp").body, "Meeting at ten");
}

// A browser sent to the configuration error page, with a session or before
// it has one, gets a help link that opens the help page.
TEST_F(WebHostTest, TheConfigurationErrorPagesLinkAHelpPageThatIsThere) {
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

TEST_F(WebHostTest, BadRequestsGetAClearErrorPageAndTheHostKeepsServing) {
  Browser owner(port(), "Owner");
  const std::string id = Start(owner);
  ASSERT_HAS(Login(owner, id, "1234", "1234").body, "dataarea.asp");
  const std::string ownerCookie = owner.cookies();
  const std::string marker = "<x-pwn>";

  struct Case {
    const char* what;
    std::string raw;
    int status;  // 0: any error status; -1: an error status or no answer at all
    bool hostPage = true;  // answered by the host's own error page (else by the HTTP layer)
  };
  const std::string host = "Host: 127.0.0.1\r\nUser-Agent: Owner\r\nConnection: close\r\n";
  const auto post = [&](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + host + "Cookie: " + ownerCookie +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  std::string manyHeaders;
  for (int i = 0; i < 100; ++i) manyHeaders += "X-H" + std::to_string(i) + ": 1\r\n";
  const std::vector<Case> cases = {
      {"bytes that are no request", "GARBAGE" + marker + "\r\n\r\n", -1, false},
      {"a request line without a version", "GET /lvwm/main.asp\r\n\r\n", 400, false},
      {"an unknown version", "GET /lvwm/main.asp HTTP/9.9\r\n" + host + "\r\n", 505, false},
      {"a header line without a colon", "GET /lvwm/main.asp HTTP/1.1\r\n" + host + "Broken" + marker + "\r\n\r\n", 400, false},
      {"a length that is no number", "POST /lvwm/login.asp HTTP/1.1\r\n" + host + "Content-Length: x\r\n\r\n", 400, false},
      {"a control character in the address", "GET /lvwm/a%01b.asp HTTP/1.1\r\n" + host + "\r\n", 400},
      {"an over-long address", "GET /lvwm/" + std::string(40000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 0, false},
      {"too many header lines", "GET /lvwm/main.asp HTTP/1.1\r\n" + host + manyHeaders + "\r\n", 431},
      {"an over-long header line", "GET /lvwm/main.asp HTTP/1.1\r\n" + host + "X-Long: " + std::string(40000, 'b') + "\r\n\r\n", 0, false},
      {"a body over the limit", "POST /lvwm/login.asp HTTP/1.1\r\n" + host + "Content-Length: 10000000\r\n\r\n", 413},
      {"a way out of the folder", "GET /lvwm/../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", 400},
      {"an escaped way out", "GET /lvwm/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a broken escape", "GET /lvwm/%zz.asp HTTP/1.1\r\n" + host + "\r\n", 400},
      {"an unknown page", "GET /lvwm/" + UrlEncode(marker) + ".asp HTTP/1.1\r\n" + host + "\r\n", 404},
      {"no session cookie", "GET /lvwm/dataarea.asp HTTP/1.1\r\n" + host + "\r\n", 403},
      {"a forged session cookie", "GET /lvwm/dataarea.asp HTTP/1.1\r\n" + host + "Cookie: WMSID=" +
                                      std::string(32, '0') + "\r\n\r\n", 403},
      {"a session cookie from another browser",
       "GET /lvwm/dataarea.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Other\r\nConnection: close\r\nCookie: " +
           ownerCookie + "\r\n\r\n", 403},
      {"the login form posted to another page",
       post("/lvwm/refresh.asp", "f_password=secret77&f_sessionid=" + id + "&f_mailbox=1234"), 400},
      {"a page sent a form it does not take", post("/lvwm/dataarea.asp", "a=1"), 405},
      {"a login form of another web session",
       post("/lvwm/login.asp", "f_password=1234&f_sessionid=" + std::string(32, 'f') + "&f_mailbox=1234"), 403},
      {"a login form without its session", post("/lvwm/login.asp", "f_password=secret77&f_mailbox=1234"), 400},
      {"a start page with a language that is none",
       "GET /lvwm/main.asp?locale=" + UrlEncode(marker) + " HTTP/1.1\r\n" + host + "\r\n", 400},
      {"the secure folder over plain HTTP", "GET /lvwmsecure/main.asp HTTP/1.1\r\n" + host + "\r\n", 403},
      {"an extension that is not registered", "GET /lvwm/Nothing.dll HTTP/1.1\r\n" + host + "\r\n", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = webhost_test::Exchange(port(), c.raw);
    if (c.status > 0) {
      EXPECT_EQ(r.status, c.status);
    } else if (c.status == 0 || r.status != 0) {
      EXPECT_GE(r.status, 400);
    }
    EXPECT_LACKS(r.body, marker);
    EXPECT_LACKS(r.body, "secret77");
    EXPECT_LACKS(r.body, "root:");
    if (c.hostPage) {
      EXPECT_HAS(r.body, "errorText");
    }
  }
  // The owner's session was not disturbed, and others still get served.
  EXPECT_HAS(owner.Get("/lvwm/dataarea.asp").body, "Meeting at ten");
  Browser other(port());
  EXPECT_FALSE(Start(other).empty());
}

TEST_F(WebHostTest, TheSecureFolderServesOverTlsWithASecureCookie) {
  Browser b(port());
  const Reply main = b.Get("/lvwmsecure/main.asp?locale=en", true, tlsPort());
  ASSERT_EQ(main.status, 200);
  EXPECT_HAS(main.Header("Set-Cookie"), "; Secure");
  EXPECT_HAS(main.body, "content.asp");
  // A session begun over TLS is not taken over plain HTTP.
  EXPECT_EQ(b.Get("/lvwm/navbar.asp").status, 403);
  EXPECT_EQ(b.Get("/lvwmsecure/navbar.asp", true, tlsPort()).status, 200);
}

// The extension interface: a library registered for a name answers the
// requests for it, with the web session of the request's cookie.
TEST_F(WebHostTest, AnExtensionSeesTheWebSessionOfTheRequestsCookieOnly) {
  {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\WebHost\\Extensions");
    ASSERT_TRUE(key);
    key->SetString("Echo.dll", ECHO_EXTENSION_PATH);
  }
  Browser b(port());
  const std::string id = Start(b);
  ASSERT_FALSE(id.empty());
  const Reply echo = b.Post("/lvwmsecure/echo.DLL?a=1", "x=y", true, tlsPort());
  EXPECT_EQ(echo.status, 201);
  EXPECT_EQ(echo.Header("Content-Type"), "text/plain");
  EXPECT_EQ(echo.Header("X-Echo"), "yes");
  EXPECT_HAS(echo.body, "WEB_SESSION_ID=" + id + "\n");
  EXPECT_HAS(echo.body, "HTTPS=on\n");
  EXPECT_HAS(echo.body, "METHOD=POST\nQUERY=a=1\nBODY=x=y\n");

  Browser stranger(port(), "Stranger");
  EXPECT_HAS(stranger.Post("/lvwmsecure/Echo.dll", "x=y", true, tlsPort()).body, "WEB_SESSION_ID=\n");
  // The same cookie from another browser is no session either.
  Browser thief(port(), "Thief");
  thief.SetCookie("WMSID", b.cookies().substr(6));
  EXPECT_HAS(thief.Post("/lvwmsecure/Echo.dll", "x=y", true, tlsPort()).body, "WEB_SESSION_ID=\n");
  EXPECT_EQ(b.Post("/lvwmsecure/Echo.dll", "x=y").status, 403);
  EXPECT_EQ(b.Get("/lvwmsecure/Echo.dll?fail", true, tlsPort()).status, 500);
}

// A connection kept open between requests, as browsers keep theirs, from
// the loopback address `from` (host order).
class KeptConnection {
 public:
  explicit KeptConnection(int port, uint32_t from = INADDR_LOOPBACK) : fd_(vqtest::ConnectLoopback(port, 20, from)) {}
  ~KeptConnection() {
    if (fd_ >= 0) close(fd_);
  }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // The status of one GET on this connection; 0 when no whole answer came.
  int Get(const std::string& path) {
    const std::string raw = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd_ < 0 || send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) return 0;
    size_t end;
    while ((end = data_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return 0;
    std::smatch m;
    const std::string head = data_.substr(0, end + 2);
    if (!std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase))) return 0;
    const size_t length = std::stoul(m[1]);
    while (data_.size() < end + 4 + length)
      if (!Fill()) return 0;
    data_.erase(0, end + 4 + length);
    return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  }

 private:
  bool Fill() {
    char buf[16384];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string data_;
};

// A page that waits (here an extension held by the test) holds up no other
// browser's connection, however many connections the host keeps open.
TEST_F(WebHostTest, APageThatWaitsHoldsUpNoOtherConnection) {
  {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\WebHost\\Extensions");
    ASSERT_TRUE(key);
    key->SetString("Echo.dll", ECHO_EXTENSION_PATH);
  }
  const std::string gate = g_site->machine->path() + "/gate";
  const char* file = "/lvwm/stylesheets/tablelist.css";
  // A host of the same site that lets kept connections idle for as long as
  // a slow machine takes to open them all.
  plat::web::HostOptions o = webmail::Options();
  o.scripts = nullptr;
  o.port = 0;
  o.tlsPort = -1;
  o.idleSeconds = o.headSeconds = 300;
  plat::web::WebHost host(o);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  KeptConnection waiter(host.port());
  ASSERT_EQ(waiter.Get(file), 200);
  std::vector<std::unique_ptr<KeptConnection>> others;
  // Many browsers: the host keeps only so many connections of one address.
  for (int i = 0; i < 300; ++i) {
    others.push_back(std::make_unique<KeptConnection>(host.port(), INADDR_LOOPBACK + 256 + uint32_t(i)));
    ASSERT_EQ(others.back()->Get(file), 200) << i;
  }
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  int waited = 0;
  std::thread page([&] { waited = waiter.Get("/lvwm/Echo.dll?wait=" + gate); });
  struct stat st;
  const bool entered = plat_test::WaitUntil([&] { return stat((gate + ".entered").c_str(), &st) == 0; });
  int answered = 0;
  if (entered)
    for (auto& c : others) answered += c->Get(file) == 200;
  // The page goes on once the pipe has a byte (no reader: it has ended already).
  const int release = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (release >= 0) {
    (void)!write(release, "\n", 1);
    close(release);
  }
  page.join();
  ASSERT_TRUE(entered);
  EXPECT_EQ(answered, 300);
  EXPECT_EQ(waited, 201);
}

// The login of SSL login mode: the form goes to the extension of the secure
// folder over TLS, which logs in the web session of the browser's cookie.
TEST_F(WebHostTest, TheSecureLoginThroughTheExtensionLogsInOnlyTheBrowsersOwnSession) {
  {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\Brisko\\Lumivox\\Mirandel");
    ASSERT_TRUE(key);
    key->SetString("SSLEnabled", "1");
  }
  Browser b(port(), "Owner"), thief(port(), "Thief");
  std::string loginPage;
  const std::string id = Start(b, &loginPage);
  EXPECT_HAS(loginPage, "/lvwmsecure/LVWMIsapi.dll?");
  const std::string form = "mfcISAPICommand=ValidateLogin&f_password=1234&f_playerchoice=&f_sessionid=" + id +
                           "&f_mailbox=1234";
  // The same cookie from another browser is no session: nothing is logged in.
  thief.SetCookie("WMSID", b.cookies().substr(6));
  const Reply refused = thief.Post("/lvwmsecure/LVWMIsapi.dll?", form, true, tlsPort());
  EXPECT_LACKS(refused.body, "dataarea.asp");
  const Reply login = b.Post("/lvwmsecure/LVWMIsapi.dll?", form, true, tlsPort());
  EXPECT_EQ(login.status, 200);
  EXPECT_HAS(login.body, "/lvwm/dataarea.asp");
  EXPECT_HAS(b.Get("/lvwm/dataarea.asp").body, "Meeting at ten");
}

// ------------------------------------------------------- hostile clients

// Start pages without a cookie, each as a new browser, from one address: they
// end one another's sessions, never a new visitor's nor a logged-in one.
TEST_F(WebHostTest, AFloodOfStartPagesLocksNoOneOutAndEndsNoLoggedInSession) {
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

  constexpr int kThreads = 4, kEach = 75;
  std::atomic<int> answered{0};
  std::vector<std::thread> flood;
  const auto started = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    flood.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const Reply r = webhost_test::Exchange(
            port(), "GET /lvwm/main.asp?locale=en HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Flood-" +
                        std::to_string(t) + "-" + std::to_string(i) + "\r\nConnection: close\r\n\r\n");
        answered += r.status == 200;
      }
    });
  }
  for (auto& t : flood) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("flood: %d start pages in %.2f s, %d answered 200, %zu sessions kept\n", kThreads * kEach, seconds,
              answered.load(), small.SessionCount());
  EXPECT_LE(small.SessionCount(), 64u + 2u);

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

// Connections that never finish their request, or send nothing, from one
// address hold up no browser of another address.
TEST_F(WebHostTest, SlowAndIdleConnectionsFromOneAddressHoldUpNoOtherBrowser) {
  constexpr int kFlood = 1100;
  std::vector<int> fds;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;
    // Half begin a request head and go on no further; half send nothing.
    if (i % 2 == 0) (void)!send(fd, "GET /lvwm/main.asp HTTP/1.1\r\nHo", 31, MSG_NOSIGNAL);
  }
  Browser b(port(), "Patient");
  b.SetFrom("127.0.0.2");
  b.SetTimeout(5);  // far beyond what a page takes; the flood would hold it for the host's idle limit
  double slowest = 0;
  int served = 0;
  for (const char* page : {"/lvwm/main.asp?locale=en", "/lvwm/navbar.asp", "/lvwm/content.asp", "/lvwm/header.asp",
                           "/lvwm/stylesheets/tablelist.css"}) {
    const auto t0 = std::chrono::steady_clock::now();
    const Reply r = b.Get(page);
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(r.status, 200) << page;
    served += r.status == 200;
  }
  std::printf("during %d slow and idle connections: %d of 5 pages served, slowest %.0f ms\n", kFlood, served, slowest);
  for (int fd : fds) close(fd);
}

// A request's head has a deadline of its own: a client that sends it a byte
// at a time, or nothing, is closed however busy it keeps the connection.
TEST_F(WebHostTest, ARequestHeadThatComesTooSlowlyIsCutOff) {
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  o.headSeconds = 1;
  plat::web::WebHost small(o);
  std::string error;
  ASSERT_TRUE(small.Start(&error)) << error;
  const auto open = [&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(small.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  // Whether the host has closed the connection; waits up to `ms` for a sign.
  const auto closed = [](int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  };
  const int slow = open(), idle = open();
  const std::string head = "GET /lvwm/main.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a');
  bool cut = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (size_t i = 0; !cut && i < head.size() && std::chrono::steady_clock::now() < end; ++i) {
    if (send(slow, &head[i], 1, MSG_NOSIGNAL) != 1) cut = true;
    else cut = closed(slow, 100);
  }
  EXPECT_TRUE(cut) << "a head that keeps coming, a byte at a time, is still cut off";
  EXPECT_TRUE(plat_test::WaitUntil([&] { return closed(idle, 100); }));
  close(slow);
  close(idle);
  // A whole request is answered, and a kept connection serves its next one.
  KeptConnection kept(small.port());
  EXPECT_EQ(kept.Get("/lvwm/stylesheets/tablelist.css"), 200);
  EXPECT_EQ(kept.Get("/lvwm/stylesheets/tablelist.css"), 200);
  small.Stop();
}

// A cookie an attacker planted in the victim's browser before the login is
// worth nothing after it; a session is bound to its scheme.
TEST_F(WebHostTest, ALoginRenewsTheCookieAndASessionKeepsToItsScheme) {
  Browser attacker(port(), "Same/1.0"), victim(port(), "Same/1.0");
  ASSERT_EQ(attacker.Get("/lvwm/main.asp?locale=en").status, 200);
  const std::string planted = attacker.cookies().substr(6);
  victim.SetCookie("WMSID", planted);
  victim.Get("/lvwm/main.asp?locale=en");  // the session starts over, as the page's script asks
  const std::string id = Start(victim);
  ASSERT_EQ(victim.cookies().substr(6), planted) << "the planted session is the victim's until the login";
  ASSERT_HAS(Login(victim, id, "1234", "1234").body, "dataarea.asp");
  EXPECT_NE(victim.cookies().substr(6), planted);
  const Reply stolen = attacker.Get("/lvwm/dataarea.asp");
  EXPECT_EQ(stolen.status, 403);
  EXPECT_LACKS(stolen.body, "Fax from 555 0101");
  EXPECT_HAS(victim.Get("/lvwm/dataarea.asp").body, "Fax from 555 0101");

  // A session made over plain HTTP is not taken over TLS.
  Browser plain(port(), "Plain");
  ASSERT_EQ(plain.Get("/lvwm/main.asp?locale=en").status, 200);
  EXPECT_EQ(plain.Get("/lvwmsecure/navbar.asp", true, tlsPort()).status, 403);
  EXPECT_EQ(plain.Get("/lvwm/navbar.asp").status, 200);
}

// What another site asks the browser for changes nothing; the pages' own
// requests, and requests without any of the signals, still do.
TEST_F(WebHostTest, PagesThatChangeStateRefuseCrossSiteRequests) {
  Browser b(port(), "Owner");
  ASSERT_HAS(Login(b, Start(b), "1234", "1234").body, "dataarea.asp");
  b.Get("/lvwm/dataarea.asp");
  const int before = ServerCount("1234", "1234");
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
  EXPECT_EQ(ServerCount("1234", "1234"), before);
  b.SetExtraHeader("Sec-Fetch-Site: cross-site");
  EXPECT_HAS(b.Get("/lvwm/dataarea.asp").body, "Fax from 555 0101") << "still logged in";
  for (const std::string& header : {std::string("Sec-Fetch-Site: same-origin"), "Referer: " + own + "/lvwm/buttonbar.asp",
                                    "Origin: " + own}) {
    SCOPED_TRACE(header);
    b.SetExtraHeader(header);
    EXPECT_EQ(b.Get("/lvwm/set_cookie.asp?CookieKey=PLAYERCHOICE&CookieStr=VBK").status, 200);
  }
  b.SetExtraHeader("Sec-Fetch-Site: same-origin");
  EXPECT_HAS(b.Get("/lvwm/delete.asp?CheckboxIDs=1,").body, "refresh.asp");
  EXPECT_EQ(ServerCount("1234", "1234"), before - 1);
}

TEST_F(WebHostTest, TheTlsListenerSpeaksOnlyTls12And13WithForwardSecrecy) {
  struct Case {
    const char* what;
    const char* priorities;
    const char* agreed;  // its beginning; "" refused
  };
  const Case cases[] = {
      {"a client's defaults", "NORMAL", "TLS1.3"},
      {"TLS 1.2 with ECDHE", "NORMAL:-VERS-ALL:+VERS-TLS1.2", "TLS1.2 ECDHE-"},
      {"TLS 1.1", "NORMAL:-VERS-ALL:+VERS-TLS1.1", ""},
      {"TLS 1.0", "NORMAL:-VERS-ALL:+VERS-TLS1.0", ""},
      {"static RSA key exchange", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+RSA", ""},
      {"a CBC cipher", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-CBC:+AES-256-CBC", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string agreed = webhost_test::Handshake(tlsPort(), c.priorities);
    if (*c.agreed) {
      EXPECT_EQ(agreed.rfind(c.agreed, 0), 0u) << agreed;
    } else {
      EXPECT_EQ(agreed, "");
    }
  }
}

TEST_F(WebHostTest, ABadCertificateOrKeyIsAnErrorThatNamesTheFile) {
  const std::string dir = g_site->machine->path();
  std::string otherCert, otherKey, error;
  ASSERT_EQ(mkdir((dir + "/other").c_str(), 0700), 0);
  ASSERT_TRUE(webdemo::MakeCertificate(dir + "/other", &otherCert, &otherKey, &error)) << error;
  std::string cert, key;
  ASSERT_TRUE(webdemo::MakeCertificate(dir, &cert, &key, &error)) << error;
  const std::string garbage = dir + "/garbage.pem";
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* what;
    std::string cert, key;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {"no certificate file", dir + "/missing.pem", key, {dir + "/missing.pem"}},
      {"no key file", cert, dir + "/missing-key.pem", {dir + "/missing-key.pem"}},
      {"a certificate that does not parse", garbage, key, {garbage}},
      {"a key that does not parse", cert, garbage, {garbage}},
      {"a key that is a certificate", cert, cert, {cert}},
      {"the key of another certificate", cert, otherKey, {otherKey, cert}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::web::HostOptions o = webmail::Options();
    o.port = 0;
    o.tlsPort = 0;
    o.certFile = c.cert;
    o.keyFile = c.key;
    plat::web::WebHost host(o);
    std::string why;
    EXPECT_FALSE(host.Start(&why));
    for (const std::string& file : c.named) EXPECT_HAS(why, file);
  }
}

TEST_F(WebHostTest, BodiesCodingsAndHeadersAreAnsweredAsHttpSays) {
  const auto chunked = [](size_t size) {
    std::string body;
    const std::string piece(8192, 'a');
    for (size_t sent = 0; sent < size; sent += piece.size()) body += "2000\r\n" + piece + "\r\n";
    return "POST /lvwm/login.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
           "application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n" +
           body + "0\r\n\r\n";
  };
  EXPECT_EQ(webhost_test::Exchange(port(), chunked(100 * 1024)).status, 413);
  EXPECT_EQ(webhost_test::Exchange(port(), chunked(8 * 1024)).status, 400) << "a small one reaches the page";
  const Reply coding = webhost_test::Exchange(
      port(), "POST /lvwm/login.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\nxxxx", false, "", "",
      5);
  EXPECT_EQ(coding.status, 501);
  EXPECT_HAS(coding.body, "errorText");

  // Every answer says nosniff once; every page names its character set.
  Browser b(port());
  const Reply main = Browser(port(), "Other").Get("/lvwm/main.asp?locale=en");
  const std::string id = Start(b);
  EXPECT_EQ(main.Header("Content-Type"), "text/html; charset=windows-1252");
  EXPECT_EQ(main.All("X-Content-Type-Options").size(), 1u);
  EXPECT_EQ(b.Get("/lvwm/nothing.asp").Header("Content-Type"), "text/html; charset=windows-1252");
  EXPECT_EQ(b.Get("/lvwm/help/en/help.html").Header("Content-Type"), "text/html; charset=windows-1252");
  ASSERT_HAS(Login(b, id, "1234", "1234").body, "dataarea.asp");
  b.Get("/lvwm/dataarea.asp");
  const Reply voice = b.Get("/lvwm/open.asp?f_MsgNum=1&f_BodyNum=2&f_Format=WAV");
  EXPECT_EQ(voice.Header("Content-Type"), "audio/x-wav");
  EXPECT_EQ(voice.All("X-Content-Type-Options").size(), 1u);
  // The pages are written in the machine's code page.
  {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage");
    ASSERT_TRUE(key);
    key->SetString("ACP", "1251");
  }
  EXPECT_TRUE(plat_test::WaitUntil(
      [&] { return b.Get("/lvwm/navbar.asp").Header("Content-Type") == "text/html; charset=windows-1251"; }));
}

TEST_F(WebHostTest, FoldersComeAndGoWithTheConfigurationStore) {
  const std::string key = "SOFTWARE\\WebHost\\W3SVC\\1\\Root\\extra";
  Browser b(port());
  EXPECT_EQ(b.Get("/extra/stylesheets/about.css").status, 404);
  {
    auto k = plat::RegKey::Create(plat::Hive::kLocalMachine, key);
    ASSERT_TRUE(k);
    k->SetString("Path", STATIC_DIR);
    k->SetDword("AccessFlags", 1);
  }
  EXPECT_TRUE(plat_test::WaitUntil([&] { return b.Get("/extra/stylesheets/about.css").status == 200; }));
  // Read access only: its pages are not run.
  EXPECT_EQ(b.Get("/extra/main.asp").status, 403);
  ASSERT_TRUE(plat::RegKey::DeleteKey(plat::Hive::kLocalMachine, key));
  EXPECT_TRUE(plat_test::WaitUntil([&] { return b.Get("/extra/stylesheets/about.css").status == 404; }));
}

// The host keeps what it found of a file, and still serves what the folder
// holds now: a file changed, replaced by a link out of the folder, or gone;
// a file too large to keep comes whole from the disk.
TEST_F(WebHostTest, KeptFilesFollowTheFolderAndLargeOnesComeWhole) {
  const std::string folder = *g_site->machine / "files", outside = *g_site->machine / "outside.css";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const auto write = [](const std::string& path, const std::string& text) {
    const std::string tmp = path + ".new";
    std::ofstream(tmp, std::ios::binary) << text;
    ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
  };
  write(folder + "/a.css", "first");
  write(outside, "secret outside");
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 % 251);
  write(folder + "/big.bin", big);
  const std::string key = "SOFTWARE\\WebHost\\W3SVC\\1\\Root\\files";
  {
    auto k = plat::RegKey::Create(plat::Hive::kLocalMachine, key);
    ASSERT_TRUE(k);
    k->SetString("Path", folder);
    k->SetDword("AccessFlags", 1);
  }
  Browser b(port());
  ASSERT_TRUE(plat_test::WaitUntil([&] { return b.Get("/files/a.css").body == "first"; }));
  for (int i = 0; i < 3; ++i) {
    const Reply r = b.Get("/files/big.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(r.body == big) << "got " << r.body.size() << " bytes of " << big.size();
  }
  write(folder + "/a.css", "second, longer");
  EXPECT_TRUE(plat_test::WaitUntil([&] { return b.Get("/files/a.css").body == "second, longer"; }));
  EXPECT_EQ(b.Get("/files/a.css").Header("Content-Type"), "text/css");
  ASSERT_EQ(unlink((folder + "/a.css").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/a.css").c_str()), 0);
  EXPECT_TRUE(plat_test::WaitUntil([&] { return b.Get("/files/a.css").status == 404; }));
  EXPECT_LACKS(b.Get("/files/a.css").body, "secret outside");
  ASSERT_EQ(unlink((folder + "/a.css").c_str()), 0);
  write(folder + "/a.css", "third");
  EXPECT_TRUE(plat_test::WaitUntil([&] { return b.Get("/files/a.css").body == "third"; }));
  ASSERT_EQ(unlink((folder + "/a.css").c_str()), 0);
  EXPECT_TRUE(plat_test::WaitUntil([&] { return b.Get("/files/a.css").status == 404; }));
  ASSERT_TRUE(plat::RegKey::DeleteKey(plat::Hive::kLocalMachine, key));
}

TEST_F(WebHostTest, SessionsAreBoundedInNumberApartFromLoggedInOnes) {
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  o.maxSessions = 1;
  o.maxAnonymousSessions = 2;
  plat::web::WebHost small(o);
  std::string error;
  ASSERT_TRUE(small.Start(&error)) << error;
  Browser a(small.port(), "A"), b(small.port(), "B"), c(small.port(), "C"), d(small.port(), "D");
  Start(a);
  const std::string idB = Start(b);
  // A third session that has not logged in ends the one seen least recently.
  const std::string idC = Start(c);
  EXPECT_EQ(a.Get("/lvwm/navbar.asp").status, 403);
  EXPECT_EQ(b.Get("/lvwm/navbar.asp").status, 200);
  ASSERT_HAS(Login(b, idB, "1234", "1234").body, "dataarea.asp");
  // No room for a second logged-in session: the login says so.
  const Reply full = Login(c, idC, "5678", "5678");
  EXPECT_EQ(full.status, 503);
  EXPECT_HAS(full.body, "errorText");
  // The logged-in session is no longer among the others: new visitors never end it.
  Browser e(small.port(), "E"), f(small.port(), "F");
  for (Browser* x : {&a, &d, &e, &f}) EXPECT_FALSE(Start(*x).empty());
  EXPECT_HAS(b.Get("/lvwm/dataarea.asp").body, "Fax from 555 0101");
  small.Stop();
}

TEST_F(WebHostTest, SessionsEndWhenIdle) {
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  o.sessionIdleSeconds = 1;
  o.anonymousIdleSeconds = 1;
  plat::web::WebHost small(o);
  std::string error;
  ASSERT_TRUE(small.Start(&error)) << error;
  Browser a(small.port(), "A"), b(small.port(), "B");
  EXPECT_EQ(a.Get("/lvwm/main.asp").status, 200);
  EXPECT_EQ(b.Get("/lvwm/main.asp").status, 200);
  EXPECT_TRUE(plat_test::WaitUntil([&] { return small.SessionCount() == 0; }));
  EXPECT_EQ(a.Get("/lvwm/navbar.asp").status, 403);
  EXPECT_EQ(a.Get("/lvwm/main.asp").status, 200);
  small.Stop();
}

// vqwebhost on ports of its own choosing, its output in `out`; its pid.
pid_t SpawnWebHost(const std::string& out) {
  std::vector<std::string> argv = {VQWEBHOST_PATH, "--port", "0", "--tls-port", "0"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The plain port the program's first line of output names; 0 when none came.
int ListeningPort(const std::string& out) {
  std::smatch m;
  std::string line;
  const bool named = plat_test::WaitUntil([&] {
    std::ifstream text(out);
    return std::getline(text, line) && std::regex_search(line, m, std::regex("127\\.0\\.0\\.1:(\\d+)"));
  });
  return named ? std::stoi(m[1]) : 0;
}

TEST_F(WebHostTest, TheProgramListensWritesItsPidFileAndEndsOnSigterm) {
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
TEST_F(WebHostTest, TheProgramEndsOnSigtermWhileAPageWaitsOnTheServer) {
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof sa;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &length), 0);
  fcntl(silent, F_SETFL, O_NONBLOCK);
  const std::string settings = "SOFTWARE\\Brisko\\Lumivox\\Mirandel";
  std::string server;
  {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, settings);
    ASSERT_TRUE(key);
    server = key->QueryString("IMAPServer").value_or("");
    key->SetString("IMAPServer", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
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
