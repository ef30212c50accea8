/*
 * Runs one web host for a whole test suite, over a small site whose pages are the functions in the
 * tables here. Suite set-up lays out a folder, registry keys, the page object class and a
 * certificate, then starts the host, and tear-down stops it. Requests go through the browser
 * helpers to a page function, which writes through its session's object into the response. The
 * streaming page and the tests also signal each other through shared atomic flags.
 */
#include "webhost_fixture.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <vector>

#include "platform/object_registry.h"
#include "platform/registry.h"
#include "platform/wait_until.h"

extern char** environ;

namespace webhost_fixture {

// The streaming page waits on the first flag and sets the other two. They keep their values
// between requests, so a test must clear them before it asks for that page again, or the wait ends
// at once on an old value.
std::atomic<bool> g_clientHasFirst{false}, g_streamAhead{false}, g_pageEnded{false};

void Write(IDispatch* object, HttpResponse* out, const std::string& text) {
  RunPage(object, out, [&](IDispatch* o) { CallMethod(o, "Write", {Variant(text)}); });
}

namespace {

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
    // Requests in one session share its object, so the lock keeps their writes from overlapping.
    std::lock_guard<std::mutex> serial(session->pages);
    Write(session->object.get(), c.response, "session " + session->webSessionId);
  }
  // Only a session made by this request sends a cookie; a browser that already had one keeps it.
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
         // Pieces both large and small stand between plain writes, so a wrong order shows. The
         // text comes to 6 + 300000 + 1 + 5 + 200000 + 0 = 500012 characters.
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
         // The first part has to be sent before the wait, since the client can't report having
         // what is still held back here.
         CallMethod(object, "Flush");
         // True if the client had the first part within ten seconds, false if time ran out. The
         // page goes on writing in both cases, so a failed test doesn't hang it.
         g_streamAhead = plat_test::WaitUntil([] { return g_clientHasFirst.load(); }, std::chrono::seconds(10));
         for (int i = 0; i < (gone ? 12 : 1); ++i) {
           // With "gone" this makes 12 pieces of 1 MiB, 12582912 characters in all; without it,
           // one piece of 200000.
           CallMethod(object, "WritePieces", {Variant(std::string(gone ? 1 << 20 : 200000, 'b'))});
           CallMethod(object, "Flush");
         }
         CallMethod(object, "Write", {Variant("</end>")});
       });
       // Set after RunPage has returned, so a test can wait for the page to finish even when no
       // client is left to see the end.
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

// Runs a program (no shell); its exit status, -1 when it did not run.
int Run(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  // The argument pointers lead into these strings, so the copy must stay alive and unchanged until
  // the spawn.
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open: descriptor 2 copies what 1 is by then, so errors land in the output file
  // too.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // The path is used as given, with no PATH search, so the first argument must be a full path.
  const bool ran = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (!ran || waitpid(pid, &status, 0) != pid) return -1;
  // A program ended by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

const ScriptSite& TestSite() {
  // Built on the first call and kept until the program exits, so host options can hold its
  // address.
  static const ScriptSite site = [] {
    ScriptSite s;
    s.sessionProgId = kPageObject;
    s.sessionCookie = kCookie;
    s.startPages = kStartPages;
    // Counted by hand, unlike the page count below: change it along with kStartPages.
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
  // Port 0 lets the system pick a free port, so test runs side by side don't collide.
  o.port = 0;
  o.tlsPort = -1;
  return o;
}

// A self-signed certificate and key for 127.0.0.1.
bool MakeCertificate(const std::string& folder, std::string* cert, std::string* key) {
  *cert = folder + "/cert.pem";
  *key = folder + "/key.pem";
  // The key is left without a passphrase, so nothing has to prompt for one. The address is also
  // given as an alternative name, where clients look for it.
  return Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "30", "-subj",
              "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", *key, "-out", *cert},
             folder + "/openssl.log") == 0;
}

bool SetFolder(const std::string& alias, const std::string& path, uint32_t access, uint32_t ssl) {
  // An empty alias names the Root key itself; "site" gives the key Root\site under it.
  auto key = RegKey::Create(Hive::kLocalMachine,
                            std::string(kStoreKey) + "\\W3SVC\\1\\Root" + (alias.empty() ? "" : "\\" + alias));
  return key && key->SetString("Path", path) && key->SetDword("AccessFlags", access) &&
         key->SetDword("AccessSSLFlags", ssl);
}

void WriteFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the rename. The rename then replaces the file in one step, and a reader sees the old text or
  // the new, never half.
  std::ofstream(tmp, std::ios::binary) << text;
  ASSERT_EQ(std::rename(tmp.c_str(), path.c_str()), 0);
}

TestHost* g_host = nullptr;

void WebHostTest::SetUpTestSuite() {
  // Stored before the first assertion, so tear-down can free it when set-up stops early.
  g_host = new TestHost;
  TestHost& t = *g_host;
  t.folder = t.machine / "site";
  ASSERT_EQ(mkdir(t.folder.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((t.folder + "/help").c_str(), 0700), 0);
  WriteFile(t.folder + "/style.css", "body { color: black }\n");
  WriteFile(t.folder + "/help/help.html", "<HTML><BODY>Help</BODY></HTML>\n");
  ASSERT_TRUE(SetFolder("", t.folder, 1));
  // All three aliases lead to the same folder and differ in their flags, so one page can be asked
  // for under /site and /secure.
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
  // Kept in the fixture before it starts, so tear-down also calls Stop after a failed start.
  t.host = std::make_unique<WebHost>(o);
  std::string error;
  ASSERT_TRUE(t.host->Start(&error)) << error;
}

void WebHostTest::TearDownTestSuite() {
  // There is no host if set-up failed before making one.
  if (g_host && g_host->host) g_host->host->Stop();
  delete g_host;
  g_host = nullptr;
}

std::string WebHostTest::Start(Browser& b, bool tls) {
  const Reply start = tls ? b.Get("/secure/start.asp", true, tlsPort()) : b.Get("/site/start.asp");
  EXPECT_EQ(start.status, 200);
  std::smatch m;
  // Gives the session ID that the start page wrote, or an empty string if the body has none. A
  // wrong status is recorded but doesn't end the test.
  return std::regex_search(start.body, m, std::regex(std::string("session (") + kToken + ")")) ? m[1].str() : "";
}

std::string WebHostTest::CookieOf(const Browser& b) {
  std::smatch m;
  // The match points into this string, so it needs a name that outlives the search.
  const std::string all = b.cookies();
  return std::regex_search(all, m, std::regex(std::string("TSID=(") + kToken + ")")) ? m[1].str() : "";
}

}  // namespace webhost_fixture
