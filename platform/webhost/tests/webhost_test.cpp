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
#include <atomic>
#include <functional>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "http.h"
#include "http_client.h"
#include "proxy_protocol.h"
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

// What the streamed page and its client tell each other.
std::atomic<bool> g_clientHasFirst{false}, g_streamAhead{false}, g_pageEnded{false};

// page_object.cpp's class.
constexpr char kPageObjectClass[] = "{6B1F0E2A-94C3-4D7B-A2E5-3C8D1F0B7A62}";
constexpr char kPageObject[] = "WebHostTest.Page.1";
constexpr char kStoreKey[] = "SOFTWARE\\TestHost";
constexpr char kCookie[] = "TSID";
// What a browser that has not logged in carries, signed: its cookie and its
// web session ID.
constexpr char kToken[] = "[0-9a-f]{32}\\.[0-9a-f]+\\.[A-Za-z0-9_-]*\\.[0-9a-f]{64}";

void Write(IDispatch* object, HttpResponse* out, const std::string& text) {
  RunPage(object, out, [&](IDispatch* o) { CallMethod(o, "Write", {Variant(text)}); });
}

// The start page: "session <web session ID>", in this browser's logged-in
// session or a new one.
void StartAsp(PageContext& c) {
  auto session = SessionOf(c, false);
  bool made = false;
  if (!session) {
    SessionStore::Made how = SessionStore::Made::kOk;
    session = c.sessions.Create(AgentOf(c.request), c.request.secure, "", &how);
    if (!session) {
      ErrorResponse(c.site, 500, "No session.", c.response);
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
    {"big.asp", kPost, {"a"}, {"a"},
     [](PageContext& c, BrowserSession&, IDispatch* o) { Write(o, c.response, "big"); }, false, 8 << 20},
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
    // The first part goes ahead and the page waits for its client to have
    // it before it writes the rest; "gone" goes on writing far more than
    // is ever queued after its client has left.
    {"stream.asp", kGet, {"gone"}, {},
     [](PageContext& c, BrowserSession&, IDispatch* o) {
       const bool gone = c.request.HasField("gone");
       RunPage(o, c.response, [&](IDispatch* object) {
         CallMethod(object, "ContentType", {Variant("text/html; charset=windows-1252")});
         CallMethod(object, "Write", {Variant("<head>")});
         CallMethod(object, "WritePieces", {Variant(std::string(300000, 'a'))});
         CallMethod(object, "Flush");
         g_streamAhead = plat_test::WaitUntil([] { return g_clientHasFirst.load(); }, std::chrono::seconds(10));
         for (int i = 0; i < (gone ? 12 : 1); ++i) {
           CallMethod(object, "WritePieces", {Variant(std::string(gone ? 1 << 20 : 200000, 'b'))});
           CallMethod(object, "Flush");
         }
         CallMethod(object, "Write", {Variant("</end>")});
       });
       g_pageEnded = true;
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

// A site whose pages before the login are kept made: a start page that
// begins a session in the language asked for, and pages that count how
// often they are made.
std::atomic<int> g_keptRuns{0};

void BeginAsp(PageContext& c) {
  SessionStore::Made how = SessionStore::Made::kOk;
  auto session = c.sessions.Create(AgentOf(c.request), c.request.secure, c.request.Field("lang"), &how);
  if (!session) return ErrorResponse(c.site, 500, "No session.", c.response);
  Write(session->object.get(), c.response, "session " + session->webSessionId);
  c.response->headers.emplace_back("Set-Cookie", SessionCookieLine(c.site, session->cookie, session->secure));
}

const StartPage kKeptStartPages[] = {{"begin.asp", {"lang"}, BeginAsp}};

// clang-format off
const ScriptPage kKeptPages[] = {
    {"frame.asp", kGet, {"x"}, {},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       ++g_keptRuns;
       Write(o, c.response, "frame " + s.webSessionId + " in " + s.state + " at " + c.serverName + " with " +
                                c.request.Cookie("K") + (c.request.HasField("x") ? " and x" : ""));
     }},
    {"cookie.asp", kGet, {}, {},
     [](PageContext& c, BrowserSession& s, IDispatch* o) {
       ++g_keptRuns;
       Write(o, c.response, "cookie " + s.cookie);
     }},
};
// clang-format on

const ScriptSite& KeptSite() {
  static const ScriptSite site = [] {
    ScriptSite s = TestSite();
    s.startPages = kKeptStartPages;
    s.pages = kKeptPages;
    s.pageCount = sizeof kKeptPages / sizeof kKeptPages[0];
    s.preLoginKey = [](const HttpRequest& r) { return r.Cookie("K"); };
    return s;
  }();
  return site;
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
    return std::regex_search(start.body, m, std::regex(std::string("session (") + kToken + ")")) ? m[1].str() : "";
  }
  // The browser's session cookie's value.
  static std::string CookieOf(const Browser& b) {
    std::smatch m;
    const std::string all = b.cookies();
    return std::regex_search(all, m, std::regex(std::string("TSID=(") + kToken + ")")) ? m[1].str() : "";
  }
};

// The site's pages are run by name against the session of the site's
// cookie; its root leads to its start page.
TEST_F(WebHostTest, TheSitesPagesRunInTheBrowsersSessionUnderTheSitesCookie) {
  const size_t before = g_host->host->SessionCount();
  Browser b(port());
  const Reply start = b.Get("/site/START.asp");
  ASSERT_EQ(start.status, 200);
  EXPECT_TRUE(std::regex_match(start.Header("Set-Cookie"),
                               std::regex(std::string("TSID=") + kToken + "; Path=/; HttpOnly; SameSite=Lax")))
      << start.Header("Set-Cookie");
  EXPECT_EQ(start.All("Set-Cookie").size(), 1u);
  // Nothing is kept for a browser that has not logged in.
  EXPECT_EQ(g_host->host->SessionCount(), before);
  const std::string id = Start(b);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(CookieOf(b).find(id), std::string::npos) << "the web session ID is not the cookie";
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

// A page that flushes is sent while it is written, chunked, with the head
// it had then; a client that leaves holds up neither the page nor its
// session.
TEST_F(WebHostTest, AFlushedPageReachesItsClientBeforeItEnds) {
  Browser b(port());
  ASSERT_FALSE(Start(b).empty());
  enum Client { kReadsAll, kLeaves, kAsksForTheHead };
  for (const Client client : {kReadsAll, kLeaves, kAsksForTheHead}) {
    SCOPED_TRACE(client == kReadsAll ? "the client reads it all" : client == kLeaves ? "the client leaves" : "HEAD");
    g_clientHasFirst = false;
    g_streamAhead = false;
    g_pageEnded = false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string request =
        std::string(client == kAsksForTheHead ? "HEAD" : "GET") + " /site/stream.asp" +
        (client == kLeaves ? "?gone=1" : "") +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: TestBrowser/1.0\r\nCookie: " + b.cookies() +
        "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    std::string data;
    char buf[65536];
    const auto readSome = [&] {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) return false;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, size_t(n));
      return true;
    };
    const auto has = [&] {
      return client == kAsksForTheHead ? data.find("\r\n\r\n") != std::string::npos
                                       : std::count(data.begin(), data.end(), 'a') >= 300000;
    };
    while (!has() && readSome()) {
    }
    g_clientHasFirst = true;
    if (client != kLeaves) {
      while (readSome()) {
      }
    }
    close(fd);
    const Reply r = webhost_test::Parse(data);
    EXPECT_EQ(r.status, 200);
    if (client == kReadsAll) {
      EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=windows-1252");
      EXPECT_FALSE(r.Header("Cache-Control").empty());
      EXPECT_TRUE(r.body == "<head>" + std::string(300000, 'a') + std::string(200000, 'b') + "</end>")
          << r.body.size() << " bytes";
    }
    // The page ends, whatever its client did, and the host serves on.
    EXPECT_TRUE(plat_test::WaitUntil([] { return g_pageEnded.load(); }));
    EXPECT_EQ(b.Get("/site/page.asp?text=next").body, "next");
    if (client != kAsksForTheHead) {
      EXPECT_TRUE(g_streamAhead) << "the first part came only once the page had ended";
    }
  }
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
      {"no Host in HTTP/1.1", "GET /site/start.asp HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
      {"two Host lines", "GET /site/start.asp HTTP/1.1\r\n" + host + "Host: other.example\r\n\r\n", 400},
      {"a control character in a header value", "GET /site/start.asp HTTP/1.1\r\n" + host + "X-C: a\x01b\r\n\r\n", 400},
      {"a DEL in a header value", "GET /site/start.asp HTTP/1.1\r\n" + host + "X-C: a\x7f\r\n\r\n", 400},
      {"a body larger than its page takes from a session that has not logged in",
       post("/site/big.asp", "a=" + std::string(100 * 1024, 'x')), 413},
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
  // A GET acts on the session only when the browser says it is the site's own.
  EXPECT_EQ(b.Get("/secure/Echo.dll?fail", true, tlsPort()).status, 403);
  b.SetExtraHeader("Sec-Fetch-Site: same-origin");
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

// A crowd of browsers behind one address (an office behind NAT), each as
// Chromium keeps its connections, all visit at once: every visit completes.
TEST_F(WebHostTest, ACrowdBehindOneAddressIsServed) {
  constexpr int kBrowsers = 300;
  std::vector<std::unique_ptr<webhost_test::CrowdBrowser>> crowd;
  for (int i = 0; i < kBrowsers; ++i)
    crowd.push_back(std::make_unique<webhost_test::CrowdBrowser>(port(), "127.0.0.50", "Crowd/" + std::to_string(i)));
  std::atomic<int> next{0}, completed{0}, failed{0};
  const auto visit = [&](webhost_test::CrowdBrowser& b) {
    if (b.Get("/site/start.asp").status != 200) return false;
    // The frames of the window at once.
    for (const Reply& r : b.Fetch({{"GET", "/site/page.asp?text=nav", ""},
                                   {"GET", "/site/page.asp?text=content", ""},
                                   {"GET", "/site/page.asp?text=header", ""},
                                   {"GET", "/site/style.css", ""},
                                   {"GET", "/site/help/help.html", ""}}))
      if (r.status != 200) return false;
    return b.Post("/site/form.asp", "a=1").body == "form 1" && b.Get("/site/page.asp").body == "page";
  };
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      // Each browser keeps its connections open once its visit is done, as
      // browsers do, while the others visit.
      for (int i; (i = next++) < kBrowsers;) (visit(*crowd[size_t(i)]) ? completed : failed)++;
    });
  }
  for (auto& t : threads) t.join();
  size_t kept = 0;
  for (auto& b : crowd) kept += b->OpenConnections();
  std::printf(
      "a crowd of %d browsers behind one address: %d visits completed, %d failed, in %.1f s; "
      "%zu connections kept by the browsers\n",
      kBrowsers, completed.load(), failed.load(),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), kept);
  EXPECT_EQ(completed.load(), kBrowsers);
}

// A value of this process's /proc/self/status ("Threads", "VmRSS" in kB).
long ProcessStatus(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

// Floods from many addresses (slow bodies, idle connections, TLS handshakes
// begun and never finished) hold up no browser of another address, and an
// open connection costs the host no thread of its own.
TEST_F(WebHostTest, FloodsFromManyAddressesHoldUpNoOtherBrowser) {
  struct Flood {
    const char* what;
    int addresses;
    bool tls;
    std::string sent;  // what each connection sends, and then nothing more
  };
  const std::vector<Flood> floods = {
      {"slow bodies", 10, false,
       "POST /site/form.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 60000\r\n\r\na"},
      {"idle connections", 20, false, ""},
      // The first bytes of a ClientHello.
      {"half-open TLS", 20, true, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
  };
  const long threadsBefore = ProcessStatus("Threads"), rssBefore = ProcessStatus("VmRSS");
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.what);
    const int target = f.tls ? tlsPort() : port();
    std::vector<int> fds;
    for (int a = 0; a < f.addresses; ++a) {
      for (int i = 0; i < 64; ++i) {
        const int fd = vqtest::ConnectLoopback(target, 20, INADDR_LOOPBACK + 0x10000 + uint32_t(a) * 256);
        if (fd < 0) break;
        fds.push_back(fd);
        if (!f.sent.empty()) (void)!send(fd, f.sent.data(), f.sent.size(), MSG_NOSIGNAL);
      }
    }
    EXPECT_EQ(fds.size(), size_t(f.addresses) * 64);
    Browser b(port(), "Patient");
    b.SetFrom("127.0.0.2");
    b.SetTimeout(5);  // far beyond what a page takes; the flood would hold it for the host's idle limit
    double slowest = 0;
    int served = 0;
    const Reply first = f.tls ? b.Get("/secure/start.asp", true, tlsPort()) : b.Get("/site/start.asp");
    served += first.status == 200;
    for (const char* page : {"/page.asp", "/page.asp?text=again", "/style.css", "/help/help.html"}) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::string path = std::string(f.tls ? "/secure" : "/site") + page;
      const Reply r = f.tls ? b.Get(path, true, tlsPort()) : b.Get(path);
      slowest =
          std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      EXPECT_EQ(r.status, 200) << path;
      served += r.status == 200;
    }
    const long threads = ProcessStatus("Threads"), rss = ProcessStatus("VmRSS");
    std::printf(
        "%s, %zu connections from %d addresses: %d of 5 pages served, slowest %.0f ms; "
        "threads %ld -> %ld, resident %ld -> %ld MB\n",
        f.what, fds.size(), f.addresses, served, slowest, threadsBefore, threads, rssBefore / 1024, rss / 1024);
    // A connection is no thread: the pages' few threads serve all of them.
    EXPECT_LT(threads - threadsBefore, 100);
    for (int fd : fds) close(fd);
  }
}

// A request's head, and then its body, has a deadline of its own: a client
// that sends it a byte at a time, or nothing, is closed however busy it
// keeps the connection.
TEST_F(WebHostTest, ARequestThatComesTooSlowlyIsCutOff) {
  HostOptions o = Options();
  o.headSeconds = 1;
  o.bodySeconds = 1;
  o.minBytesPerSecond = 60000;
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
  const int idle = open();
  struct Slow {
    const char* what;
    std::string whole, trickled;  // sent at once, then a byte at a time
  };
  const Slow cases[] = {
      {"a head", "", "GET /site/start.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a')},
      {"a body", "POST /site/form.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n",
       std::string(60000, 'a')},
  };
  for (const Slow& c : cases) {
    const int slow = open();
    bool cut = send(slow, c.whole.data(), c.whole.size(), MSG_NOSIGNAL) != ssize_t(c.whole.size());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (size_t i = 0; !cut && i < c.trickled.size() && std::chrono::steady_clock::now() < end; ++i) {
      if (send(slow, &c.trickled[i], 1, MSG_NOSIGNAL) != 1)
        cut = true;
      else
        cut = closed(slow, 100);
    }
    EXPECT_TRUE(cut) << c.what << " that keeps coming, a byte at a time, is still cut off";
    close(slow);
  }
  EXPECT_TRUE(plat_test::WaitUntil([&] { return closed(idle, 100); }));
  close(idle);
  // A whole request is answered, and a kept connection serves its next one.
  KeptConnection kept(small.port());
  EXPECT_EQ(kept.Get("/site/style.css"), 200);
  EXPECT_EQ(kept.Get("/site/style.css"), 200);
  small.Stop();
}

// A connection accepted elsewhere and handed to the listener is served as
// one from the address it is handed with, under that address's limits.
TEST(HttpListener, AConnectionHandedOverIsServedAsFromItsGivenAddress) {
  ListenerLimits limits;
  limits.maxConnectionsPerAddress = 1;
  HttpListener listener;
  std::string error;
  ASSERT_TRUE(listener.Start(
      "127.0.0.1", 0, "", "", limits, [](const HttpRequest& r, HttpResponse* out) { out->body = r.remoteAddr; },
      nullptr, &error))
      << error;
  // The test's own listening socket stands for the accept path.
  int serverPort = 0;
  const int server = vqtest::ListenLoopback(&serverPort);
  ASSERT_GE(server, 0);
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_port = htons(40000);
  ASSERT_EQ(inet_pton(AF_INET, "127.9.9.9", &client.sin_addr), 1);
  const auto handOver = [&](int* clientFd) {
    *clientFd = vqtest::ConnectLoopback(serverPort, 20);
    const int accepted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted >= 0 && listener.AddConnection(accepted, reinterpret_cast<sockaddr*>(&client), sizeof client);
  };
  int first = -1, second = -1;
  ASSERT_TRUE(handOver(&first));
  const std::string get = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(first, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while (answer.find("127.9.9.9") == std::string::npos && (n = recv(first, buf, sizeof buf, 0)) > 0)
    answer.append(buf, size_t(n));
  EXPECT_HAS(answer, "\r\n\r\n127.9.9.9");
  // One connection of that address is in a request: a second is over its
  // limit, and is told so.
  const std::string begun = "GET /x HTTP/1.1\r\n";
  ASSERT_EQ(send(first, begun.data(), begun.size(), MSG_NOSIGNAL), ssize_t(begun.size()));
  ASSERT_TRUE(plat_test::WaitUntil([&] { return listener.InFlight() == 1; }));
  ASSERT_TRUE(handOver(&second));
  ASSERT_EQ(send(second, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  answer.clear();
  while ((n = recv(second, buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
  EXPECT_EQ(answer.rfind("HTTP/1.1 429", 0), 0u) << answer;
  EXPECT_HAS(answer, "Retry-After: ");
  close(first);
  close(second);
  close(server);
  listener.Stop();
}

// A PROXY v2 header as a balancer sends it: PROXY (or LOCAL) over TCP, the
// client's and the balancer's addresses and ports, and `extra` bytes of
// further fields.
std::string ProxyHeaderBytes(const std::string& client, bool local = false, size_t extra = 0) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  in6_addr a6{};
  const bool v6 = inet_pton(AF_INET6, client.c_str(), &a6) == 1;
  h += static_cast<char>(local ? 0x20 : 0x21);
  h += static_cast<char>(v6 ? 0x21 : 0x11);
  const size_t length = (v6 ? 36 : 12) + extra;
  h += static_cast<char>(length >> 8);
  h += static_cast<char>(length & 0xFF);
  if (v6) {
    h.append(reinterpret_cast<const char*>(&a6), 16);
    h.append(reinterpret_cast<const char*>(&in6addr_loopback), 16);
  } else {
    in_addr a4{};
    inet_pton(AF_INET, client.c_str(), &a4);
    h.append(reinterpret_cast<const char*>(&a4), 4);
    h.append("\x7f\0\0\x01", 4);
  }
  h.append("\x30\x39\x1f\x90", 4);  // ports 12345 and 8080
  h.append(extra, '\x04');          // NOOP fields
  return h;
}

TEST(ProxyHeader, GoodTruncatedAndHostileHeaders) {
  const std::string request = "GET / HTTP/1.1\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    ProxyParse result;
    std::string client;  // "" for the balancer's own connection
  };
  std::string badVersion = ProxyHeaderBytes("10.1.2.3");
  badVersion[12] = 0x11;
  std::string badCommand = ProxyHeaderBytes("10.1.2.3");
  badCommand[12] = 0x22;
  std::string datagram = ProxyHeaderBytes("10.1.2.3");
  datagram[13] = 0x12;
  std::string shortAddresses = ProxyHeaderBytes("10.1.2.3");
  shortAddresses[15] = 4;
  std::string huge = ProxyHeaderBytes("10.1.2.3");
  huge[14] = huge[15] = '\xFF';
  const Case cases[] = {
      {"IPv4", ProxyHeaderBytes("10.1.2.3") + request, ProxyParse::kDone, "10.1.2.3"},
      {"IPv6", ProxyHeaderBytes("2001:db8::7") + request, ProxyParse::kDone, "2001:db8::7"},
      {"IPv4 mapped into IPv6", ProxyHeaderBytes("::ffff:10.9.8.7") + request, ProxyParse::kDone, "10.9.8.7"},
      {"further fields", ProxyHeaderBytes("10.1.2.3", false, 300) + request, ProxyParse::kDone, "10.1.2.3"},
      {"a health check (LOCAL)", ProxyHeaderBytes("10.1.2.3", true) + request, ProxyParse::kDone, ""},
      {"plain HTTP", request, ProxyParse::kBad, ""},
      {"the text version", "PROXY TCP4 10.1.2.3 127.0.0.1 12345 8080\r\n" + request, ProxyParse::kBad, ""},
      {"version 1 in the binary form", badVersion, ProxyParse::kBad, ""},
      {"an unknown command", badCommand, ProxyParse::kBad, ""},
      {"a datagram client", datagram, ProxyParse::kBad, ""},
      {"addresses longer than the header", shortAddresses, ProxyParse::kBad, ""},
      {"a length beyond any balancer's", huge, ProxyParse::kBad, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
    ProxyHeader h;
    size_t need = 0;
    ASSERT_EQ(ParseProxyHeader(data, c.bytes.size(), &h, &need), c.result);
    if (c.result != ProxyParse::kDone) continue;
    EXPECT_EQ(h.size, c.bytes.size() - request.size());
    EXPECT_EQ(h.local, c.client.empty());
    if (!c.client.empty()) {
      char text[INET6_ADDRSTRLEN] = "";
      const void* a = h.client.ss_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(h.client).sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(h.client).sin6_addr);
      inet_ntop(h.client.ss_family, a, text, sizeof text);
      EXPECT_EQ(text, c.client);
    }
    // Cut short anywhere, it asks for more, and never for a byte past its end.
    for (size_t n = 0; n < h.size; ++n) {
      ProxyHeader part;
      size_t more = 0;
      ASSERT_EQ(ParseProxyHeader(data, n, &part, &more), ProxyParse::kNeedMore) << n;
      EXPECT_GT(more, n);
      EXPECT_LE(more, h.size);
    }
  }
  // Hostile bytes are refused as soon as they differ, not after waiting for more.
  ProxyHeader h;
  size_t need = 0;
  EXPECT_EQ(ParseProxyHeader(reinterpret_cast<const unsigned char*>("GET"), 3, &h, &need), ProxyParse::kBad);
}

// Behind a balancer the host counts the client the balancer names, and
// believes only the balancers it was told of.
TEST_F(WebHostTest, TheClientABalancerNamesIsTheOneItsLimitsCount) {
  HostOptions o = Options();
  o.balancers = {"127.0.0.9"};
  o.maxConnectionsPerAddress = 2;
  o.headSeconds = 1;
  WebHost gated(o);
  std::string error;
  ASSERT_TRUE(gated.Start(&error)) << error;
  const std::string echo = "GET /site/Echo.dll HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto through = [&](const std::string& header, const std::string& from = "127.0.0.9") {
    return webhost_test::Exchange(gated.port(), header + echo, false, from, "", 10);
  };
  EXPECT_HAS(through(ProxyHeaderBytes("10.20.30.40")).body, "REMOTE_ADDR=10.20.30.40\n");
  EXPECT_HAS(through(ProxyHeaderBytes("2001:db8::5")).body, "REMOTE_ADDR=2001:db8::5\n");
  EXPECT_HAS(through(ProxyHeaderBytes("10.20.30.40", true)).body, "REMOTE_ADDR=127.0.0.9\n");
  EXPECT_HAS(through("", "127.0.0.2").body, "REMOTE_ADDR=127.0.0.2\n");
  // From anywhere else a header names no one: it is a bad request.
  const Reply forged = through(ProxyHeaderBytes("10.20.30.40"), "127.0.0.2");
  EXPECT_LACKS(forged.body, "10.20.30.40");
  EXPECT_NE(forged.status, 200);
  // A balancer's connection without a good header is closed unanswered.
  EXPECT_EQ(through("").status, 0);
  EXPECT_EQ(through("PROXY TCP4 10.20.30.40 127.0.0.1 1 2\r\n").status, 0);

  // A header that stops half way is cut off within the head deadline.
  const auto opened = [&](const std::string& bytes) {
    const int fd = vqtest::ConnectLoopback(gated.port(), 10, 0x7f000009);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return fd;
  };
  const auto closed = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 100) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  };
  const int slow = opened(ProxyHeaderBytes("10.20.30.41").substr(0, 20));
  EXPECT_TRUE(plat_test::WaitUntil([&] { return closed(slow); }));
  close(slow);

  gated.Stop();

  // Two connections of one client fill its share; another client is served.
  // They come in one burst, and stay open longer than a slow machine takes.
  o.headSeconds = 30;
  WebHost held(o);
  ASSERT_TRUE(held.Start(&error)) << error;
  const auto to = [&](const std::string& header) {
    return webhost_test::Exchange(held.port(), header + echo, false, "127.0.0.9", "", 10);
  };
  int fds[3];
  for (int& fd : fds) {
    fd = vqtest::ConnectLoopback(held.port(), 10, 0x7f000009);
    ASSERT_GE(fd, 0);
  }
  // Each sends its head and withholds its body, so the two taken in stay
  // open whatever order the gate hands them over in, and the third is told
  // at once.
  const std::string post =
      ProxyHeaderBytes("10.0.0.1") +
      "POST /site/Echo.dll HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 4\r\n\r\n";
  for (int fd : fds) ASSERT_EQ(send(fd, post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));
  const auto answer = [](int fd) {
    std::string got;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, size_t(n));
    }
    return got;
  };
  const auto answered = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  };
  int told = -1;
  ASSERT_TRUE(plat_test::WaitUntil([&] {
    for (int i = 0; i < 3 && told < 0; ++i)
      if (answered(fds[i])) told = i;
    return told >= 0;
  }));
  const std::string refusal = answer(fds[told]);
  EXPECT_EQ(refusal.rfind("HTTP/1.1 429", 0), 0u) << refusal;
  EXPECT_HAS(refusal, "Retry-After: ");
  for (int i = 0; i < 3; ++i) {
    if (i == told) continue;
    EXPECT_FALSE(answered(fds[i])) << "a connection within the share was answered before its body came";
    ASSERT_EQ(send(fds[i], "a=1\n", 4, MSG_NOSIGNAL), 4);
    const std::string served = answer(fds[i]);
    EXPECT_EQ(served.rfind("HTTP/1.1 201", 0), 0u) << served;
  }
  EXPECT_HAS(to(ProxyHeaderBytes("10.0.0.2")).body, "REMOTE_ADDR=10.0.0.2\n");
  for (int fd : fds) close(fd);
  held.Stop();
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
      {"TLS 1.2 with SHA-1 signatures only", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-SIGN-ALL:+SIGN-RSA-SHA1", ""},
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

// One address's TLS handshakes come at its rate: past its bucket its new
// connections are closed as they come, while another address's handshake
// still goes through.
TEST_F(WebHostTest, TheTlsHandshakesOfOneAddressAreBounded) {
  const auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ListenerLimits limits;
  limits.handshakesPerAddress = 4;
  HttpListener tls;
  std::string error;
  ASSERT_TRUE(tls.Start(
      "127.0.0.1", 0, slurp(g_host->cert), slurp(g_host->key), limits,
      [](const HttpRequest&, HttpResponse* out) { out->body = "served"; }, nullptr, &error))
      << error;
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto t0 = std::chrono::steady_clock::now();
  int served = 0;
  for (int i = 0; i < 40; ++i)
    served += webhost_test::Exchange(tls.port(), get, true, "127.0.66.1", "", 10).status == 200;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(served, 8) << "twice the rate at once";
  EXPECT_LE(served, 8 + int(4 * seconds) + 1) << "in " << seconds << " s";
  EXPECT_EQ(webhost_test::Exchange(tls.port(), get, true, "127.0.66.2", "", 10).body, "served");
  tls.Stop();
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
  // A body must say its length ahead, answered at once however the chunks begin.
  const std::string chunkedHead =
      "POST /site/form.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (const std::string& start : {chunked(8 * 1024), chunked(100 * 1024), chunkedHead + "5F5E100\r\naaaa",
                                   chunkedHead + "10;" + std::string(60000, 'e')})
    EXPECT_EQ(webhost_test::Exchange(port(), start, false, "", "", 5).status, 411);
  // After an error that closes the connection, what follows on it is neither read nor answered.
  const std::string next = "GET /site/style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const std::string& first : {std::string("GET /site/style.css HTTP/1.1\r\n\r\n"),
                                   std::string("GET /site/style.css HTTP/1.1\r\nHost: 127.0.0.1\r\nBroken\r\n\r\n")}) {
    const Reply r = webhost_test::Exchange(port(), first + next, false, "", "", 5);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_LACKS(r.body, "HTTP/1.1 200");
  }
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

// The statuses of every answer on one connection that sends `raw`, read
// until the host closes it (*closed) or 10 s pass.
std::vector<int> AnswersOn(int port, const std::string& raw, bool* closed) {
  *closed = false;
  std::vector<int> statuses;
  const int fd = vqtest::ConnectLoopback(port, 10);
  if (fd < 0) return statuses;
  if (send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) == ssize_t(raw.size())) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        *closed = n == 0;
        break;
      }
      data.append(buffer, size_t(n));
    }
    std::smatch m;
    for (size_t at = 0; at < data.size();) {
      const size_t end = data.find("\r\n\r\n", at);
      if (end == std::string::npos || data.compare(at, 9, "HTTP/1.1 ") != 0) break;
      statuses.push_back(std::atoi(data.c_str() + at + 9));
      const std::string head = data.substr(at, end - at);
      const bool sized = std::regex_search(head, m, std::regex("\r\nContent-Length: *([0-9]+)", std::regex::icase));
      at = end + 4 + (sized ? std::stoul(m[1]) : 0);
    }
  }
  close(fd);
  return statuses;
}

TEST_F(WebHostTest, ABodyWhoseLengthIsUnclearIsRefusedAndNothingAfterItIsRead) {
  const std::string hidden = "GET /site/style.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string head = "POST /site/nothing.asp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string body = "a=1&b" + hidden;
  const std::string whole = std::to_string(body.size());
  struct Case {
    const char* what;
    std::string lengths;
    std::vector<int> statuses;
  };
  const std::vector<Case> cases = {
      {"two lengths", "Content-Length: 5\r\nContent-Length: " + whole + "\r\n", {400}},
      {"two lengths, the longer first", "Content-Length: " + whole + "\r\nContent-Length: 5\r\n", {400}},
      {"a list of two lengths", "Content-Length: 5, " + whole + "\r\n", {400}},
      {"a length and a transfer coding", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", {400}},
      {"a transfer coding and a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", {400}},
      {"a negative length", "Content-Length: -5\r\n", {400}},
      {"a signed length", "Content-Length: +5\r\n", {400}},
      {"a length with a list's empty end", "Content-Length: 5,\r\n", {400}},
      // The library joins a folded line to the name before it.
      {"a length folded onto a second line", "Content-Length: 5\r\n " + whole + ", 5\r\n", {400}},
      {"a header folded onto a second line", "X-A: 1\r\n 2 3\r\nContent-Length: 5\r\n", {400}},
      // The same length twice is still one length: the body, then the next request.
      {"one length twice", "Content-Length: 5\r\nContent-Length: 5\r\n", {404, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    EXPECT_EQ(AnswersOn(port(), head + c.lengths + "\r\n" + body, &closed), c.statuses);
    EXPECT_TRUE(closed);
  }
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

// A browser's signed cookie is good for a while only; the host keeps
// nothing for it meanwhile.
TEST_F(WebHostTest, ACookieBeforeTheLoginEndsWithItsTime) {
  HostOptions o = Options();
  o.preLoginSeconds = 1;
  WebHost small(o);
  std::string error;
  ASSERT_TRUE(small.Start(&error)) << error;
  Browser a(small.port(), "A");
  EXPECT_EQ(a.Get("/site/start.asp").status, 200);
  EXPECT_EQ(a.Get("/site/page.asp").status, 200);
  EXPECT_EQ(small.SessionCount(), 0u);
  EXPECT_TRUE(plat_test::WaitUntil([&] { return a.Get("/site/page.asp").status == 403; }));
  EXPECT_EQ(a.Get("/site/start.asp").status, 200);
  EXPECT_EQ(a.Get("/site/page.asp").status, 200);
  small.Stop();
}

// Only this browser's own cookie and form of one session, both signed here,
// count as a login form that outlived its time; a forged, mixed or fresh
// pair does not.
TEST_F(WebHostTest, OnlyThisBrowsersOwnLoginFormCountsAsLapsed) {
  SessionLimits limits;
  limits.preLoginSeconds = 1;
  SessionStore store(limits, kPageObject);
  const auto a = store.Create("A", false, "en", nullptr), other = store.Create("A", false, "en", nullptr);
  ASSERT_TRUE(a && other);
  std::string tampered = a->webSessionId;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  std::string state;
  EXPECT_FALSE(store.Lapsed(a->cookie, a->webSessionId, "A", false, &state)) << "still good";
  ASSERT_TRUE(
      plat_test::WaitUntil([&] { return !store.Check(a->cookie, false, "A", false, nullptr, nullptr, nullptr); }));
  struct Case {
    std::string cookie, form, agent;
    bool secure, lapsed;
  };
  for (const Case& c : std::vector<Case>{{a->cookie, a->webSessionId, "A", false, true},
                                         {a->cookie, tampered, "A", false, false},
                                         {a->cookie, other->webSessionId, "A", false, false},
                                         {a->webSessionId, a->cookie, "A", false, false},
                                         {a->cookie, a->webSessionId, "B", false, false},
                                         {a->cookie, a->webSessionId, "A", true, false},
                                         {"", a->webSessionId, "A", false, false}}) {
    state.clear();
    EXPECT_EQ(store.Lapsed(c.cookie, c.form, c.agent, c.secure, &state), c.lapsed) << c.cookie << " " << c.form;
    EXPECT_EQ(state, c.lapsed ? "en" : "");
  }
}

// A page before the login read without fields is made once for the
// browsers of one key (language, server name, the site's key) and served
// from there, each with its own web session ID; with fields, or with
// anything else of its session in it, it is made for each.
TEST_F(WebHostTest, APageBeforeTheLoginIsMadeOnceForTheBrowsersOfOneKey) {
  HostOptions o = Options();
  o.scripts = &KeptSite();
  WebHost host(o);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  struct Visit {
    std::string lang, key, path, host;
  };
  // Ten browsers each; how many times the page was made.
  using Expected = std::function<std::string(const std::string& id, const std::string& cookie)>;
  const auto visits = [&](const Visit& v, const Expected& expected) {
    const int before = g_keptRuns;
    for (int i = 0; i < 10; ++i) {
      Browser b(host.port(), "Kept");
      const Reply begin = b.Get("/site/begin.asp?lang=" + v.lang);
      const std::string id = begin.body.substr(std::min(begin.body.size(), sizeof "session"));
      EXPECT_EQ(begin.status, 200);
      if (!v.key.empty()) b.SetCookie("K", v.key);
      Reply page;
      if (v.host.empty()) {
        page = b.Get(v.path);
      } else {
        page = webhost_test::Exchange(host.port(), "GET " + v.path + " HTTP/1.1\r\nHost: " + v.host +
                                                       "\r\nUser-Agent: Kept\r\nCookie: " + b.cookies() +
                                                       "\r\nConnection: close\r\n\r\n");
      }
      EXPECT_EQ(page.status, 200) << v.path;
      EXPECT_EQ(page.body, expected(id, CookieOf(b))) << v.path << " " << i;
      EXPECT_EQ(page.Header("Cache-Control"), "private, no-cache");
    }
    return g_keptRuns - before;
  };
  const std::string at = "127.0.0.1:" + std::to_string(host.port());
  const auto frame = [&](const std::string& lang, const std::string& where, const std::string& key,
                         const std::string& tail = "") {
    return [=](const std::string& id, const std::string&) {
      return "frame " + id + " in " + lang + " at " + where + " with " + key + tail;
    };
  };
  EXPECT_LE(visits({"en", "1", "/site/frame.asp", ""}, frame("en", at, "1")), 5);
  // Another language, site key or server name is another page.
  EXPECT_LE(visits({"fr", "1", "/site/frame.asp", ""}, frame("fr", at, "1")), 5);
  EXPECT_LE(visits({"en", "2", "/site/frame.asp", ""}, frame("en", at, "2")), 5);
  EXPECT_LE(visits({"en", "1", "/site/frame.asp", "mail.example"}, frame("en", "mail.example", "1")), 5);
  // Fields, or the cookie in the page: made for each.
  EXPECT_EQ(visits({"en", "1", "/site/frame.asp?x=1", ""}, frame("en", at, "1", " and x")), 10);
  const auto cookie = [](const std::string&, const std::string& cookie) { return "cookie " + cookie; };
  EXPECT_EQ(visits({"en", "1", "/site/cookie.asp", ""}, cookie), 10);
  host.Stop();
}

}  // namespace
