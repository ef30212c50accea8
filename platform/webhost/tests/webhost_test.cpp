// The web host over HTTP and TLS against a real Dovecot, with the web mail
// components loaded as the host loads them: whole browser sessions through
// the script pages, the session cookie and what it is bound to, the folders
// of the configuration store, the extension interface, bad requests, the
// session limits, and the program's service behaviour.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "http_client.h"
#include "platform/registry.h"
#include "platform/wait_until.h"
#include "site_fixture.h"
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
    EXPECT_HAS(main.body, "content.asp");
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
  const Reply none;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(g_site->dovecot->port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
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

  EXPECT_HAS(b.Get("/lvwm/logout.asp").body, "main.asp?locale=en");
  // Logged out: a mailbox page sends the browser back to the start.
  EXPECT_HAS(b.Get("/lvwm/dataarea.asp").body, "doRedirect()");
  // The same browser starts again in the same session.
  const Reply again = b.Get("/lvwm/main.asp?locale=en");
  EXPECT_EQ(again.status, 200);
  EXPECT_TRUE(again.All("Set-Cookie").empty());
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

// A connection kept open between requests, as browsers keep theirs.
class KeptConnection {
 public:
  explicit KeptConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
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
  KeptConnection waiter(port());
  ASSERT_EQ(waiter.Get(file), 200);
  std::vector<std::unique_ptr<KeptConnection>> others;
  for (int i = 0; i < 300; ++i) {
    others.push_back(std::make_unique<KeptConnection>(port()));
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

TEST_F(WebHostTest, SessionsEndWhenIdleAndAreBoundedInNumber) {
  plat::web::HostOptions o;
  o.port = 0;
  o.tlsPort = -1;
  o.maxSessions = 2;
  o.sessionIdleSeconds = 1;
  plat::web::WebHost small(o);
  std::string error;
  ASSERT_TRUE(small.Start(&error)) << error;
  Browser a(small.port(), "A"), b(small.port(), "B"), c(small.port(), "C");
  EXPECT_EQ(a.Get("/lvwm/main.asp").status, 200);
  EXPECT_EQ(b.Get("/lvwm/main.asp").status, 200);
  const Reply full = c.Get("/lvwm/main.asp");
  EXPECT_EQ(full.status, 503);
  EXPECT_HAS(full.body, "errorText");
  EXPECT_TRUE(plat_test::WaitUntil([&] { return small.SessionCount() == 0; }));
  EXPECT_EQ(a.Get("/lvwm/navbar.asp").status, 403);
  EXPECT_EQ(c.Get("/lvwm/main.asp").status, 200);
  small.Stop();
}

TEST_F(WebHostTest, TheProgramListensWritesItsPidFileAndEndsOnSigterm) {
  const std::string pidFile = g_site->machine->RuntimeDir() + "/webhost-W3SVC.pid";
  const std::string out = *g_site->machine / "vqwebhost.out";
  std::vector<std::string> argv = {VQWEBHOST_PATH, "--port", "0", "--tls-port", "0"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int listed = 0;
  EXPECT_TRUE(plat_test::WaitUntil([&] {
    std::ifstream in(pidFile);
    return (in >> listed) && listed == pid;
  }));
  std::string line;
  std::smatch m;
  EXPECT_TRUE(plat_test::WaitUntil([&] {
    std::ifstream text(out);
    return std::getline(text, line) && std::regex_search(line, m, std::regex("127\\.0\\.0\\.1:(\\d+)"));
  })) << line;
  ASSERT_EQ(m.size(), 2u) << line;
  Browser b(std::stoi(m[1]));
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
  std::vector<std::string> argv = {VQWEBHOST_PATH, "--port", "0", "--tls-port", "0"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  std::string line;
  std::smatch m;
  EXPECT_TRUE(plat_test::WaitUntil([&] {
    std::ifstream text(out);
    return std::getline(text, line) && std::regex_search(line, m, std::regex("127\\.0\\.0\\.1:(\\d+)"));
  })) << line;
  ASSERT_EQ(m.size(), 2u) << line;
  Browser b(std::stoi(m[1]));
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
