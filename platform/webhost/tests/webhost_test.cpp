// The generic web host over HTTP and TLS, serving a small site of its own:
// the HTTP layer and its limits, kept connections and deadlines, the folders
// of the configuration store and their files, the extension interface, and
// the dispatch of script pages to the session objects of the site's table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "http_client.h"
#include "platform/isolated_machine.h"
#include "platform/object_registry.h"
#include "platform/registry.h"
#include "platform/script_pages.h"
#include "platform/wait_until.h"
#include "platform/webhost.h"
#include "test_servers.h"

extern char** environ;

namespace {

using namespace plat;
using namespace plat::web;
using webhost_test::Browser;
using webhost_test::Reply;
using webhost_test::UrlEncode;

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text).substr(0, 3000)
#define ASSERT_HAS(text, part) ASSERT_NE((text).find(part), std::string::npos) << (text).substr(0, 3000)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << (text).substr(0, 3000)

// page_object.cpp's class.
constexpr char kPageObjectClass[] = "{6B1F0E2A-94C3-4D7B-A2E5-3C8D1F0B7A62}";
constexpr char kPageObject[] = "WebHostTest.Page.1";
constexpr char kStoreKey[] = "SOFTWARE\\TestHost";
constexpr char kCookie[] = "TSID";

void Write(IDispatch* object, HttpResponse* out, const std::string& text) {
  RunPage(object, out, [&](IDispatch* o) { CallMethod(o, "Write", {Variant(text)}); });
}

// The start page: "session <web session ID>", in this browser's session or a new one.
void StartAsp(PageContext& c) {
  auto session = SessionOf(c);
  bool made = false;
  if (!session) {
    SessionStore::Made how = SessionStore::Made::kOk;
    session = c.sessions.Create(AgentOf(c.request), c.request.secure, c.request.remoteAddr, &how);
    if (!session) {
      ErrorResponse(c.site, how == SessionStore::Made::kFull ? 503 : 500, "No session.", c.response);
      return;
    }
    made = true;
  }
  {
    std::lock_guard<std::mutex> serial(session->pages);
    Write(session->object.get(), c.response, "session " + session->webSessionId);
  }
  if (made) c.response->headers.emplace_back("Set-Cookie", SessionCookieLine(c.site, session->cookie, session->secure));
}

const StartPage kStartPages[] = {{"start.asp", {"x"}, StartAsp}};

// clang-format off
const ScriptPage kPages[] = {
    {"page.asp", kGet, {"text"}, {},
     [](PageContext& c, BrowserSession&, IDispatch* o) {
       Write(o, c.response, c.request.HasField("text") ? c.request.Field("text") : "page");
     }},
    {"form.asp", kPost, {"a", "b"}, {"a"},
     [](PageContext& c, BrowserSession&, IDispatch* o) { Write(o, c.response, "form " + c.request.Field("a")); },
     true},
    // Pages handed over whole among ordinary writes, in the order written.
    {"pieces.asp", kGet, {}, {},
     [](PageContext& c, BrowserSession&, IDispatch* o) {
       RunPage(o, c.response, [&](IDispatch* object) {
         CallMethod(object, "Write", {Variant("<head>")});
         CallMethod(object, "WritePieces", {Variant(std::string(300000, 'a'))});
         CallMethod(object, "Write", {Variant("-")});
         CallMethod(object, "WritePieces", {Variant("small")});
         CallMethod(object, "WritePieces", {Variant(std::string(200000, 'b'))});
         CallMethod(object, "WritePieces", {Variant("")});
       });
     }},
    {"whole.asp", kGet, {}, {},
     [](PageContext& c, BrowserSession&, IDispatch* o) {
       RunPage(o, c.response, [&](IDispatch* object) {
         CallMethod(object, "WritePieces", {Variant(std::string(3000000, 'w'))});
       });
     }},
    {"audio.asp", kGet, {}, {},
     [](PageContext& c, BrowserSession&, IDispatch* o) {
       RunPage(o, c.response, [&](IDispatch* object) {
         CallMethod(object, "ContentType", {Variant("audio/x-wav")});
         CallMethod(object, "Write", {Variant("RIFF")});
       });
     }},
};
// clang-format on

const ScriptSite& TestSite() {
  static const ScriptSite site = [] {
    ScriptSite s;
    s.sessionProgId = kPageObject;
    s.sessionCookie = kCookie;
    s.startPages = kStartPages;
    s.startPageCount = 1;
    s.pages = kPages;
    s.pageCount = sizeof kPages / sizeof kPages[0];
    s.rootAlias = [] { return std::string("site"); };
    s.rootPage = "start.asp";
    s.rootLinkText = "Test site";
    s.errorLinkPage = "start.asp";
    s.errorLinkText = "Start page";
    return s;
  }();
  return site;
}

HostOptions Options() {
  HostOptions o;
  o.scripts = &TestSite();
  o.storeKey = kStoreKey;
  o.port = 0;
  o.tlsPort = -1;
  return o;
}

// Runs a program (no shell); its exit status, -1 when it did not run.
int Run(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const bool ran = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (!ran || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A self-signed certificate and key for 127.0.0.1.
bool MakeCertificate(const std::string& folder, std::string* cert, std::string* key) {
  *cert = folder + "/cert.pem";
  *key = folder + "/key.pem";
  return Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30", "-subj",
              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", *key, "-out", *cert},
             folder + "/openssl.log") == 0;
}

bool SetFolder(const std::string& alias, const std::string& path, uint32_t access, uint32_t ssl = 0) {
  auto key = RegKey::Create(Hive::kLocalMachine,
                            std::string(kStoreKey) + "\\W3SVC\\1\\Root" + (alias.empty() ? "" : "\\" + alias));
  return key && key->SetString("Path", path) && key->SetDword("AccessFlags", access) &&
         key->SetDword("AccessSSLFlags", ssl);
}

void WriteFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  std::ofstream(tmp, std::ios::binary) << text;
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

struct TestHost {
  plat_test::IsolatedMachine machine;
  std::string folder, cert, key;
  std::unique_ptr<WebHost> host;
};
TestHost* g_host = nullptr;

class WebHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_host = new TestHost;
    TestHost& t = *g_host;
    t.folder = t.machine / "site";
    ASSERT_EQ(mkdir(t.folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((t.folder + "/help").c_str(), 0700), 0);
    WriteFile(t.folder + "/style.css", "body { color: black }\n");
    WriteFile(t.folder + "/help/help.html", "<HTML><BODY>Help</BODY></HTML>\n");
    ASSERT_TRUE(SetFolder("", t.folder, 1));
    ASSERT_TRUE(SetFolder("site", t.folder, 1 | 4 | 512));
    ASSERT_TRUE(SetFolder("secure", t.folder, 1 | 4 | 512, 8));
    {
      auto key = RegKey::Create(Hive::kLocalMachine, std::string(kStoreKey) + "\\Extensions");
      ASSERT_TRUE(key && key->SetString("Echo.dll", ECHO_EXTENSION_PATH));
    }
    ASSERT_TRUE(RegisterServerClass(kPageObjectClass, kPageObject, PAGE_OBJECT_PATH, "Both"));
    ASSERT_TRUE(MakeCertificate(t.machine.path(), &t.cert, &t.key));
    HostOptions o = Options();
    o.tlsPort = 0;
    o.certFile = t.cert;
    o.keyFile = t.key;
    t.host = std::make_unique<WebHost>(o);
    std::string error;
    ASSERT_TRUE(t.host->Start(&error)) << error;
  }
  static void TearDownTestSuite() {
    if (g_host && g_host->host) g_host->host->Stop();
    delete g_host;
    g_host = nullptr;
  }
  static int port() { return g_host->host->port(); }
  static int tlsPort() { return g_host->host->tlsPort(); }

  // The start page in the browser's session; the web session ID it shows.
  static std::string Start(Browser& b, bool tls = false) {
    const Reply start = tls ? b.Get("/secure/start.asp", true, tlsPort()) : b.Get("/site/start.asp");
    EXPECT_EQ(start.status, 200);
    std::smatch m;
    return std::regex_search(start.body, m, std::regex("session ([0-9a-f]{32})")) ? m[1].str() : "";
  }
  // The browser's session cookie's value.
  static std::string CookieOf(const Browser& b) {
    std::smatch m;
    const std::string all = b.cookies();
    return std::regex_search(all, m, std::regex("TSID=([0-9a-f]{32})")) ? m[1].str() : "";
  }
};

// The site's pages are run by name against the session of the site's
// cookie; its root leads to its start page.
TEST_F(WebHostTest, TheSitesPagesRunInTheBrowsersSessionUnderTheSitesCookie) {
  const size_t before = g_host->host->SessionCount();
  Browser b(port());
  const Reply start = b.Get("/site/START.asp");
  ASSERT_EQ(start.status, 200);
  EXPECT_TRUE(
      std::regex_match(start.Header("Set-Cookie"), std::regex("TSID=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Lax")))
      << start.Header("Set-Cookie");
  EXPECT_EQ(start.All("Set-Cookie").size(), 1u);
  EXPECT_EQ(g_host->host->SessionCount(), before + 1);
  const std::string id = Start(b);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(b.Get("/site/start.asp").All("Set-Cookie").size(), 0u) << "the same session goes on";
  EXPECT_EQ(b.Get("/site/page.asp?text=hello").body, "hello");
  EXPECT_EQ(b.Post("/site/form.asp", "a=1&b=2").body, "form 1");
  b.SetExtraHeader("Sec-Fetch-Site: cross-site");
  EXPECT_EQ(b.Post("/site/form.asp", "a=1").status, 403) << "a page that changes state";
  EXPECT_EQ(b.Get("/site/page.asp").body, "page");
  b.SetExtraHeader("");
  const Reply root = b.Get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.Header("Location"), "/site/start.asp");
  EXPECT_HAS(root.body, "Test site");
  // Another cookie name is no session of this site.
  Browser other(port(), "Other");
  other.SetCookie("OTHERSID", CookieOf(b));
  EXPECT_EQ(other.Get("/site/page.asp").status, 403);
}

// A page text the response keeps whole, alone or among other writes, comes
// out in the order written.
TEST_F(WebHostTest, PagesHandedOverWholeComeInTheOrderWritten) {
  Browser b(port());
  ASSERT_FALSE(Start(b).empty());
  const Reply mixed = b.Get("/site/pieces.asp");
  ASSERT_EQ(mixed.status, 200);
  EXPECT_TRUE(mixed.body == "<head>" + std::string(300000, 'a') + "-small" + std::string(200000, 'b'))
      << mixed.body.size() << " bytes: " << mixed.body.substr(0, 80);
  const Reply whole = b.Get("/site/whole.asp");
  ASSERT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == std::string(3000000, 'w')) << whole.body.size() << " bytes";
}

TEST_F(WebHostTest, BadRequestsGetAClearErrorPageAndTheHostKeepsServing) {
  Browser owner(port(), "Owner");
  ASSERT_FALSE(Start(owner).empty());
  const std::string ownerCookie = owner.cookies();
  const std::string marker = "<x-pwn>";

  struct Case {
    const char* what;
    std::string raw;
    int status;            // 0: any error status; -1: an error status or no answer at all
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
      {"a request line without a version", "GET /site/start.asp\r\n\r\n", 400, false},
      {"an unknown version", "GET /site/start.asp HTTP/9.9\r\n" + host + "\r\n", 505, false},
      {"a header line without a colon", "GET /site/start.asp HTTP/1.1\r\n" + host + "Broken" + marker + "\r\n\r\n", 400,
       false},
      {"a length that is no number", "POST /site/form.asp HTTP/1.1\r\n" + host + "Content-Length: x\r\n\r\n", 400,
       false},
      {"a control character in the address", "GET /site/a%01b.asp HTTP/1.1\r\n" + host + "\r\n", 400},
      {"an over-long address", "GET /site/" + std::string(40000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 0, false},
      {"too many header lines", "GET /site/start.asp HTTP/1.1\r\n" + host + manyHeaders + "\r\n", 431},
      {"an over-long header line",
       "GET /site/start.asp HTTP/1.1\r\n" + host + "X-Long: " + std::string(40000, 'b') + "\r\n\r\n", 0, false},
      {"a body over the limit", "POST /site/form.asp HTTP/1.1\r\n" + host + "Content-Length: 10000000\r\n\r\n", 413},
      {"a way out of the folder", "GET /site/../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", 400},
      {"an escaped way out", "GET /site/%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a broken escape", "GET /site/%zz.asp HTTP/1.1\r\n" + host + "\r\n", 400},
      {"an unknown page", "GET /site/" + UrlEncode(marker) + ".asp HTTP/1.1\r\n" + host + "\r\n", 404},
      {"no session cookie", "GET /site/page.asp HTTP/1.1\r\n" + host + "\r\n", 403},
      {"a forged session cookie",
       "GET /site/page.asp HTTP/1.1\r\n" + host + "Cookie: TSID=" + std::string(32, '0') + "\r\n\r\n", 403},
      {"a session cookie from another browser",
       "GET /site/page.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Other\r\nConnection: close\r\nCookie: " +
           ownerCookie + "\r\n\r\n",
       403},
      {"a page sent a form it does not take", post("/site/page.asp", "text=1"), 405},
      {"a form with a field its page does not take", post("/site/form.asp", "a=1&" + UrlEncode(marker) + "=2"), 400},
      {"a form without a field its page needs", post("/site/form.asp", "b=secret77"), 400},
      {"a start page sent a form", post("/site/start.asp", "x=1"), 405},
      {"a start page with a field it does not take",
       "GET /site/start.asp?" + UrlEncode(marker) + "=1 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"the secure folder over plain HTTP", "GET /secure/start.asp HTTP/1.1\r\n" + host + "\r\n", 403},
      {"a page in a folder that runs none", "GET /start.asp HTTP/1.1\r\n" + host + "\r\n", 403},
      {"an extension that is not registered", "GET /site/Nothing.dll HTTP/1.1\r\n" + host + "\r\n", 404},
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
      // The site's own link ends every error page.
      EXPECT_HAS(r.body, "<A HREF=\"start.asp\" TARGET=\"_top\">Start page</A>");
    }
  }
  // The owner's session was not disturbed, and others still get served.
  EXPECT_EQ(owner.Get("/site/page.asp").body, "page");
  Browser other(port());
  EXPECT_FALSE(Start(other).empty());
}

TEST_F(WebHostTest, TheSecureFolderServesOverTlsWithASecureCookie) {
  Browser b(port());
  const Reply start = b.Get("/secure/start.asp", true, tlsPort());
  ASSERT_EQ(start.status, 200);
  EXPECT_HAS(start.Header("Set-Cookie"), "; Secure");
  EXPECT_HAS(start.body, "session ");
  // A session begun over TLS is not taken over plain HTTP.
  EXPECT_EQ(b.Get("/site/page.asp").status, 403);
  EXPECT_EQ(b.Get("/secure/page.asp", true, tlsPort()).status, 200);
  // Nor one begun over plain HTTP over TLS.
  Browser plain(port(), "Plain");
  ASSERT_FALSE(Start(plain).empty());
  EXPECT_EQ(plain.Get("/secure/page.asp", true, tlsPort()).status, 403);
  EXPECT_EQ(plain.Get("/site/page.asp").status, 200);
}

// The extension interface: a library registered for a name answers the
// requests for it, with the web session of the request's cookie.
TEST_F(WebHostTest, AnExtensionSeesTheWebSessionOfTheRequestsCookieOnly) {
  Browser b(port());
  const std::string id = Start(b, true);
  ASSERT_FALSE(id.empty());
  const Reply echo = b.Post("/secure/echo.DLL?a=1", "x=y", true, tlsPort());
  EXPECT_EQ(echo.status, 201);
  EXPECT_EQ(echo.Header("Content-Type"), "text/plain");
  EXPECT_EQ(echo.Header("X-Echo"), "yes");
  EXPECT_HAS(echo.body, "WEB_SESSION_ID=" + id + "\n");
  EXPECT_HAS(echo.body, "HTTPS=on\n");
  EXPECT_HAS(echo.body, "METHOD=POST\nQUERY=a=1\nBODY=x=y\n");

  Browser stranger(port(), "Stranger");
  EXPECT_HAS(stranger.Post("/secure/Echo.dll", "x=y", true, tlsPort()).body, "WEB_SESSION_ID=\n");
  // The same cookie from another browser is no session either.
  Browser thief(port(), "Thief");
  thief.SetCookie(kCookie, CookieOf(b));
  EXPECT_HAS(thief.Post("/secure/Echo.dll", "x=y", true, tlsPort()).body, "WEB_SESSION_ID=\n");
  EXPECT_EQ(b.Post("/secure/Echo.dll", "x=y").status, 403);
  const Reply failed = b.Get("/secure/Echo.dll?fail", true, tlsPort());
  EXPECT_EQ(failed.status, 500);
  EXPECT_HAS(failed.body, "errorText");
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
  const std::string gate = g_host->machine.path() + "/gate";
  const char* file = "/site/style.css";
  // A host of the same store, without pages, that lets kept connections
  // idle for as long as a slow machine takes to open them all.
  HostOptions o = Options();
  o.scripts = nullptr;
  o.idleSeconds = o.headSeconds = 300;
  WebHost host(o);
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
  std::thread page([&] { waited = waiter.Get("/site/Echo.dll?wait=" + gate); });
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
    if (i % 2 == 0) (void)!send(fd, "GET /site/start.asp HTTP/1.1\r\nHo", 32, MSG_NOSIGNAL);
  }
  Browser b(port(), "Patient");
  b.SetFrom("127.0.0.2");
  b.SetTimeout(5);  // far beyond what a page takes; the flood would hold it for the host's idle limit
  double slowest = 0;
  int served = 0;
  for (const char* page :
       {"/site/start.asp", "/site/page.asp", "/site/page.asp?text=again", "/site/style.css", "/site/help/help.html"}) {
    const auto t0 = std::chrono::steady_clock::now();
    const Reply r = b.Get(page);
    slowest =
        std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(r.status, 200) << page;
    served += r.status == 200;
  }
  std::printf("during %d slow and idle connections: %d of 5 pages served, slowest %.0f ms\n", kFlood, served, slowest);
  for (int fd : fds) close(fd);
}

// A request's head has a deadline of its own: a client that sends it a byte
// at a time, or nothing, is closed however busy it keeps the connection.
TEST_F(WebHostTest, ARequestHeadThatComesTooSlowlyIsCutOff) {
  HostOptions o = Options();
  o.headSeconds = 1;
  WebHost small(o);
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
  const std::string head = "GET /site/start.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a');
  bool cut = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (size_t i = 0; !cut && i < head.size() && std::chrono::steady_clock::now() < end; ++i) {
    if (send(slow, &head[i], 1, MSG_NOSIGNAL) != 1)
      cut = true;
    else
      cut = closed(slow, 100);
  }
  EXPECT_TRUE(cut) << "a head that keeps coming, a byte at a time, is still cut off";
  EXPECT_TRUE(plat_test::WaitUntil([&] { return closed(idle, 100); }));
  close(slow);
  close(idle);
  // A whole request is answered, and a kept connection serves its next one.
  KeptConnection kept(small.port());
  EXPECT_EQ(kept.Get("/site/style.css"), 200);
  EXPECT_EQ(kept.Get("/site/style.css"), 200);
  small.Stop();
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
  const std::string dir = g_host->machine / "certs";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/other").c_str(), 0700), 0);
  std::string otherCert, otherKey;
  ASSERT_TRUE(MakeCertificate(dir + "/other", &otherCert, &otherKey));
  const std::string cert = g_host->cert, key = g_host->key;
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
    HostOptions o = Options();
    o.tlsPort = 0;
    o.certFile = c.cert;
    o.keyFile = c.key;
    WebHost host(o);
    std::string why;
    EXPECT_FALSE(host.Start(&why));
    for (const std::string& file : c.named) EXPECT_HAS(why, file);
  }
}

TEST_F(WebHostTest, BodiesCodingsAndHeadersAreAnsweredAsHttpSays) {
  Browser b(port());
  ASSERT_FALSE(Start(b).empty());
  const auto chunked = [&](size_t size) {
    std::string body;
    const std::string piece(8192, 'a');
    for (size_t sent = 0; sent < size; sent += piece.size()) body += "2000\r\n" + piece + "\r\n";
    return "POST /site/form.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: TestBrowser/1.0\r\nCookie: " + b.cookies() +
           "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: "
           "chunked\r\n\r\n" +
           body + "0\r\n\r\n";
  };
  EXPECT_EQ(webhost_test::Exchange(port(), chunked(100 * 1024)).status, 413);
  EXPECT_EQ(webhost_test::Exchange(port(), chunked(8 * 1024)).status, 400) << "a small one reaches the page";
  const Reply coding = webhost_test::Exchange(
      port(), "POST /site/form.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\nxxxx", false, "", "",
      5);
  EXPECT_EQ(coding.status, 501);
  EXPECT_HAS(coding.body, "errorText");

  // Every answer says nosniff once; every page names its character set.
  const Reply start = Browser(port(), "Other").Get("/site/start.asp");
  EXPECT_EQ(start.Header("Content-Type"), "text/html; charset=windows-1252");
  EXPECT_EQ(start.All("X-Content-Type-Options").size(), 1u);
  EXPECT_EQ(b.Get("/site/nothing.asp").Header("Content-Type"), "text/html; charset=windows-1252");
  EXPECT_EQ(b.Get("/site/help/help.html").Header("Content-Type"), "text/html; charset=windows-1252");
  const Reply audio = b.Get("/site/audio.asp");
  EXPECT_EQ(audio.Header("Content-Type"), "audio/x-wav");
  EXPECT_EQ(audio.All("X-Content-Type-Options").size(), 1u);
  // The pages are written in the machine's code page.
  const std::string codePage = "SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";
  {
    auto key = RegKey::Create(Hive::kLocalMachine, codePage);
    ASSERT_TRUE(key);
    key->SetString("ACP", "1251");
  }
  EXPECT_TRUE(plat_test::WaitUntil(
      [&] { return b.Get("/site/page.asp").Header("Content-Type") == "text/html; charset=windows-1251"; }));
  // Put back for the tests after this one.
  ASSERT_TRUE(RegKey::DeleteKey(Hive::kLocalMachine, codePage));
  EXPECT_TRUE(plat_test::WaitUntil(
      [&] { return b.Get("/site/page.asp").Header("Content-Type") == "text/html; charset=windows-1252"; }));
}

TEST_F(WebHostTest, FoldersComeAndGoWithTheConfigurationStore) {
  const std::string key = std::string(kStoreKey) + "\\W3SVC\\1\\Root\\extra";
  Browser b(port());
  EXPECT_EQ(b.Get("/extra/style.css").status, 404);
  ASSERT_TRUE(SetFolder("extra", g_host->folder, 1));
  EXPECT_TRUE(plat_test::WaitUntil([&] { return b.Get("/extra/style.css").status == 200; }));
  // Read access only: its pages are not run.
  EXPECT_EQ(b.Get("/extra/start.asp").status, 403);
  ASSERT_TRUE(RegKey::DeleteKey(Hive::kLocalMachine, key));
  EXPECT_TRUE(plat_test::WaitUntil([&] { return b.Get("/extra/style.css").status == 404; }));
}

// The host keeps what it found of a file, and still serves what the folder
// holds now: a file changed, replaced by a link out of the folder, or gone;
// a file too large to keep comes whole from the disk.
TEST_F(WebHostTest, KeptFilesFollowTheFolderAndLargeOnesComeWhole) {
  const std::string folder = g_host->machine / "files", outside = g_host->machine / "outside.css";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  WriteFile(folder + "/a.css", "first");
  WriteFile(outside, "secret outside");
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 % 251);
  WriteFile(folder + "/big.bin", big);
  const std::string key = std::string(kStoreKey) + "\\W3SVC\\1\\Root\\files";
  ASSERT_TRUE(SetFolder("files", folder, 1));
  Browser b(port());
  ASSERT_TRUE(plat_test::WaitUntil([&] { return b.Get("/files/a.css").body == "first"; }));
  for (int i = 0; i < 3; ++i) {
    const Reply r = b.Get("/files/big.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(r.body == big) << "got " << r.body.size() << " bytes of " << big.size();
  }
  WriteFile(folder + "/a.css", "second, longer");
  EXPECT_TRUE(plat_test::WaitUntil([&] { return b.Get("/files/a.css").body == "second, longer"; }));
  EXPECT_EQ(b.Get("/files/a.css").Header("Content-Type"), "text/css");
  ASSERT_EQ(unlink((folder + "/a.css").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (folder + "/a.css").c_str()), 0);
  EXPECT_TRUE(plat_test::WaitUntil([&] { return b.Get("/files/a.css").status == 404; }));
  EXPECT_LACKS(b.Get("/files/a.css").body, "secret outside");
  ASSERT_EQ(unlink((folder + "/a.css").c_str()), 0);
  WriteFile(folder + "/a.css", "third");
  EXPECT_TRUE(plat_test::WaitUntil([&] { return b.Get("/files/a.css").body == "third"; }));
  ASSERT_EQ(unlink((folder + "/a.css").c_str()), 0);
  EXPECT_TRUE(plat_test::WaitUntil([&] { return b.Get("/files/a.css").status == 404; }));
  ASSERT_TRUE(RegKey::DeleteKey(Hive::kLocalMachine, key));
}

TEST_F(WebHostTest, SessionsEndWhenIdle) {
  HostOptions o = Options();
  o.sessionIdleSeconds = 1;
  o.anonymousIdleSeconds = 1;
  WebHost small(o);
  std::string error;
  ASSERT_TRUE(small.Start(&error)) << error;
  Browser a(small.port(), "A"), b(small.port(), "B");
  EXPECT_EQ(a.Get("/site/start.asp").status, 200);
  EXPECT_EQ(b.Get("/site/start.asp").status, 200);
  EXPECT_TRUE(plat_test::WaitUntil([&] { return small.SessionCount() == 0; }));
  EXPECT_EQ(a.Get("/site/page.asp").status, 403);
  EXPECT_EQ(a.Get("/site/start.asp").status, 200);
  small.Stop();
}

}  // namespace
