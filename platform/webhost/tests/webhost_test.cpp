// The generic web host serving a small site of its own: the dispatch of
// script pages to the session objects of the site's table, the sessions
// before and after a login, the extension interface, and the folders of
// the configuration store and their files. The HTTP layer and its limits
// are in webhost_protocol_test.cpp and webhost_connections_test.cpp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "webhost_fixture.h"
#include "platform/registry.h"
#include "platform/wait_until.h"

namespace {

using namespace webhost_fixture;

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
