// The host's login guard as browsers meet it: a site whose login page asks
// a server that holds every failed login until the case lets it answer, so
// what reaches the server and what holds a thread is counted, not timed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "platform/isolated_machine.h"
#include "platform/object_registry.h"
#include "platform/registry.h"
#include "platform/script_pages.h"
#include "platform/wait_until.h"
#include "platform/webhost.h"

namespace {

using namespace plat;
using namespace plat::web;
using webhost_test::Browser;
using webhost_test::Reply;

constexpr char kPageObjectClass[] = "{6B1F0E2A-94C3-4D7B-A2E5-3C8D1F0B7A62}";
constexpr char kPageObject[] = "WebHostTest.Page.1";
constexpr char kStoreKey[] = "SOFTWARE\\GuardHost";

// The server behind the login page: how often it was asked, and whether it
// answers the failed logins it holds.
struct Server {
  std::mutex lock;
  std::condition_variable changed;
  int asked = 0;
  bool answering = true;
  void Open(bool open) {
    std::lock_guard<std::mutex> g(lock);
    answering = open;
    changed.notify_all();
  }
  int Asked() {
    std::lock_guard<std::mutex> g(lock);
    return asked;
  }
} g_server;

void Write(IDispatch* object, HttpResponse* out, const std::string& text) {
  RunPage(object, out, [&](IDispatch* o) { CallMethod(o, "Write", {Variant(text)}); });
}

void StartAsp(PageContext& c) {
  SessionStore::Made how = SessionStore::Made::kOk;
  auto session = c.sessions.Create(AgentOf(c.request), c.request.secure, "", &how);
  if (!session) return ErrorResponse(c.site, 500, "No session.", c.response);
  Write(session->object.get(), c.response, "session " + session->webSessionId);
  c.response->headers.emplace_back("Set-Cookie", SessionCookieLine(c.site, session->cookie, session->secure));
}

void LoginAsp(PageContext& c, BrowserSession& s, IDispatch* o) {
  if (c.request.Field("f_sessionid") != s.webSessionId)
    return ErrorResponse(c.site, 403, "Another session's form.", c.response);
  std::unique_lock<std::mutex> g(g_server.lock);
  ++g_server.asked;
  g_server.changed.notify_all();
  if (c.request.Field("f_password") == "right") {
    g.unlock();
    const std::string cookie = c.sessions.LoggedIn(s, s.secure);
    c.response->headers.emplace_back("Set-Cookie", SessionCookieLine(c.site, cookie, s.secure));
    return Write(o, c.response, "welcome");
  }
  // The server's delay of a failed login, bounded so that no case hangs.
  g_server.changed.wait_for(g, std::chrono::seconds(60), [] { return g_server.answering; });
  g.unlock();
  Write(o, c.response, "wrong");
}

const StartPage kStartPages[] = {{"start.asp", {}, StartAsp}};
// clang-format off
const ScriptPage kPages[] = {
    {"login.asp", kPost, {"f_mailbox", "f_password", "f_sessionid"}, {"f_mailbox", "f_password", "f_sessionid"},
     LoginAsp, true},
    {"list.asp", kGet, {}, {}, [](PageContext& c, BrowserSession&, IDispatch* o) { Write(o, c.response, "list"); }},
};
// clang-format on

const ScriptSite& Site() {
  static const ScriptSite site = [] {
    ScriptSite s;
    s.sessionProgId = kPageObject;
    s.sessionCookie = "GSID";
    s.startPages = kStartPages;
    s.startPageCount = 1;
    s.pages = kPages;
    s.pageCount = sizeof kPages / sizeof kPages[0];
    s.loginFormField = "f_sessionid";
    s.loginPage = "login.asp";
    s.loginMailboxField = "f_mailbox";
    s.loginRefusedText = [](const std::string&) { return std::string("Not now."); };
    s.lapsedLogin = [](PageContext& c, const std::string&) { c.response->body = "lapsed"; };
    return s;
  }();
  return site;
}

struct GuardHost {
  plat_test::IsolatedMachine machine;
  std::unique_ptr<WebHost> host;
};
GuardHost* g_host = nullptr;

// The clock of the login forms' time, and how often it was read.
std::atomic<int64_t> g_formClock{1000};
std::atomic<int> g_formClockReads{0};

class LoginGuardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_host = new GuardHost;
    const std::string folder = g_host->machine / "site";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    auto key = RegKey::Create(Hive::kLocalMachine, std::string(kStoreKey) + "\\W3SVC\\1\\Root\\site");
    ASSERT_TRUE(key && key->SetString("Path", folder) && key->SetDword("AccessFlags", 1 | 4 | 512) &&
                key->SetDword("AccessSSLFlags", 0));
    ASSERT_TRUE(RegisterServerClass(kPageObjectClass, kPageObject, PAGE_OBJECT_PATH, "Both"));
    auto extensions = RegKey::Create(Hive::kLocalMachine, std::string(kStoreKey) + "\\Extensions");
    ASSERT_TRUE(extensions && extensions->SetString("Echo.dll", ECHO_EXTENSION_PATH));
    HostOptions o;
    o.scripts = &Site();
    o.storeKey = kStoreKey;
    o.port = 0;
    o.tlsPort = -1;
    o.preLoginClock = [] {
      ++g_formClockReads;
      return g_formClock.load();
    };
    g_host->host = std::make_unique<WebHost>(o);
    std::string error;
    ASSERT_TRUE(g_host->host->Start(&error)) << error;
  }
  static void TearDownTestSuite() {
    g_server.Open(true);
    if (g_host && g_host->host) g_host->host->Stop();
    delete g_host;
    g_host = nullptr;
  }
  void TearDown() override { g_server.Open(true); }
  static int port() { return g_host->host->port(); }

  static std::string Start(Browser& b) {
    const Reply start = b.Get("/site/start.asp");
    std::smatch m;
    return std::regex_search(start.body, m, std::regex("session (\\S+)")) ? m[1].str() : "";
  }
  static Reply Login(Browser& b, const std::string& form, const std::string& mailbox, const std::string& password) {
    return b.Post("/site/login.asp", "f_mailbox=" + mailbox + "&f_password=" + password + "&f_sessionid=" + form);
  }
};

// Parallel guesses from one address, each at another mailbox, run one at a
// time: those after the first few meet their failures and are refused.
TEST_F(LoginGuardTest, ParallelGuessesOfOneAddressAtManyMailboxesAreRefused) {
  g_server.Open(false);
  const int before = g_server.Asked();
  constexpr int kGuesses = 100;
  std::atomic<int> refused{0}, wrong{0}, other{0}, sent{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuesses; ++i) {
    guessers.emplace_back([&, i] {
      Browser b(port(), "Guesser");
      b.SetFrom("127.0.60.1");
      b.SetTimeout(60);
      const std::string form = Start(b);
      ++sent;
      const Reply r = Login(b, form, "box" + std::to_string(i), "guess");
      (r.status == 429 ? refused : r.body.find("wrong") != std::string::npos ? wrong : other)++;
    });
  }
  // All sent while the server holds the first.
  ASSERT_TRUE(
      plat_test::WaitUntil([&] { return sent == kGuesses && g_server.Asked() > before; }, std::chrono::seconds(30)));
  EXPECT_EQ(g_server.Asked() - before, 1) << "one at a time";
  g_server.Open(true);
  for (auto& t : guessers) t.join();
  std::printf("%d guesses at once: %d reached the server, %d refused\n", kGuesses, g_server.Asked() - before,
              refused.load());
  EXPECT_LE(g_server.Asked() - before, 8);
  EXPECT_EQ(refused + wrong, kGuesses);
  EXPECT_EQ(other.load(), 0);
}

// While the server holds the failed logins of many addresses, each address
// holds one thread at most, and a new user starts, logs in and reads on.
TEST_F(LoginGuardTest, LoginsTheServerHoldsLeaveANewUserAThread) {
  g_server.Open(false);
  const int before = g_server.Asked();
  constexpr int kAddresses = 100, kEach = 2;
  std::vector<std::thread> guessers;
  for (int i = 0; i < kAddresses * kEach; ++i) {
    guessers.emplace_back([&, i] {
      Browser b(port(), "Guesser");
      b.SetFrom("127.0.61." + std::to_string(1 + i % kAddresses));
      b.SetTimeout(60);
      const std::string form = Start(b);
      Login(b, form, "box" + std::to_string(i % kAddresses), "guess");
    });
  }
  // Each address's first guess is held by the server.
  ASSERT_TRUE(plat_test::WaitUntil([&] { return g_server.Asked() - before >= 64; }, std::chrono::seconds(30)));
  Browser user(port(), "User");
  user.SetFrom("127.0.62.1");
  user.SetTimeout(20);
  const std::string form = Start(user);
  EXPECT_FALSE(form.empty()) << "the start page";
  EXPECT_EQ(Login(user, form, "mine", "right").body, "welcome");
  EXPECT_EQ(user.Get("/site/list.asp").body, "list");
  std::printf("the server held %d failed logins while a new user logged in\n", g_server.Asked() - before);
  EXPECT_LE(g_server.Asked() - before, kAddresses + 1) << "one at a time for each address";
  g_server.Open(true);
  for (auto& t : guessers) t.join();
}

// Posts refused before the server is asked (another site's, a made-up or
// another session's form, the wrong fields) are no failed logins: the
// address they come from logs in after them.
TEST_F(LoginGuardTest, LoginPostsRefusedBeforeTheServerCountForNobody) {
  const int before = g_server.Asked();
  Browser other(port(), "Other");
  other.SetFrom("127.0.63.2");
  const std::string othersForm = Start(other);
  enum Kind { kOtherSite, kMadeUp, kOthersForm, kNoPassword };
  const struct {
    Kind kind;
    const char* what;
    int status;
  } posts[] = {
      {kOtherSite, "another site's", 403},
      {kMadeUp, "a made-up form", 403},
      {kOthersForm, "another session's form", 403},
      {kNoPassword, "without a password", 400},
  };
  for (int round = 0; round < 4; ++round) {
    for (const auto& p : posts) {
      Browser b(port(), "Victim");
      b.SetFrom("127.0.63.1");
      const std::string form = Start(b);
      if (p.kind == kOtherSite) b.SetExtraHeader("Origin: http://elsewhere.example");
      std::string sent = form;
      if (p.kind == kMadeUp) sent = "0." + form.substr(2);
      if (p.kind == kOthersForm) sent = othersForm;
      const Reply r = p.kind == kNoPassword ? b.Post("/site/login.asp", "f_mailbox=mine&f_sessionid=" + form)
                                            : Login(b, sent, "mine", "guess");
      EXPECT_EQ(r.status, p.status) << p.what;
    }
  }
  EXPECT_EQ(g_server.Asked(), before);
  Browser owner(port(), "Victim");
  owner.SetFrom("127.0.63.1");
  const Reply r = Login(owner, Start(owner), "mine", "right");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "welcome");
}

// A login form posted to an extension is a login as one posted to the login
// page: while the extension holds those of many addresses, each address
// holds one thread at most, and another address's login still runs.
TEST_F(LoginGuardTest, LoginsAnExtensionHoldsLeaveAnotherAddressAThread) {
  constexpr int kAddresses = 100;
  const std::string gates = g_host->machine / "gates";
  ASSERT_TRUE(mkdir(gates.c_str(), 0700) == 0 || errno == EEXIST);
  std::vector<std::string> gate;
  for (int i = 0; i < kAddresses; ++i) {
    gate.push_back(gates + "/" + std::to_string(i));
    unlink(gate.back().c_str());
    unlink((gate.back() + ".entered").c_str());
    ASSERT_EQ(mkfifo(gate.back().c_str(), 0600), 0);
  }
  const auto post = [](Browser& b, const std::string& query, const std::string& form, const std::string& mailbox) {
    return b.Post("/site/Echo.dll?" + query, "f_mailbox=" + mailbox + "&f_password=guess&f_sessionid=" + form);
  };
  std::vector<std::thread> held;
  for (int i = 0; i < kAddresses; ++i) {
    held.emplace_back([&, i] {
      Browser b(port(), "Held");
      b.SetFrom("127.0.65." + std::to_string(1 + i));
      b.SetTimeout(90);
      post(b, "wait=" + gate[size_t(i)], Start(b), "held" + std::to_string(i));
    });
  }
  const auto entered = [&] {
    int n = 0;
    for (const std::string& g : gate) n += access((g + ".entered").c_str(), F_OK) == 0;
    return n;
  };
  // More than the threads of those without a session are held.
  EXPECT_TRUE(plat_test::WaitUntil([&] { return entered() == kAddresses; }, std::chrono::seconds(30))) << entered();
  Browser other(port(), "Other");
  other.SetFrom("127.0.65.201");
  other.SetTimeout(20);
  const Reply r = post(other, "", Start(other), "mine");
  EXPECT_EQ(r.status, 201);
  EXPECT_NE(r.body.find("METHOD=POST"), std::string::npos) << r.body;
  for (const std::string& g : gate) {
    const int fd = open(g.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      (void)!write(fd, "x", 1);
      close(fd);
    }
  }
  for (auto& t : held) t.join();
}

// Login forms that outlive their time while they wait behind another login
// of their address are answered as forms past their time, and count as no
// failure: the ones after them are not held back for them.
TEST_F(LoginGuardTest, FormsThatLapseWhileTheyWaitCountForNobody) {
  const int before = g_server.Asked();
  constexpr int kLapsing = 5;
  std::vector<std::unique_ptr<Browser>> browsers;
  std::vector<std::string> forms;
  for (int i = 0; i <= kLapsing; ++i) {
    browsers.push_back(std::make_unique<Browser>(port(), "Lapsing"));
    browsers.back()->SetFrom("127.0.64.1");
    forms.push_back(Start(*browsers.back()));
  }
  g_server.Open(false);
  std::vector<Reply> replies(kLapsing + 1);
  std::vector<std::thread> posts;
  posts.emplace_back([&] { replies[0] = Login(*browsers[0], forms[0], "held", "guess"); });
  ASSERT_TRUE(plat_test::WaitUntil([&] { return g_server.Asked() == before + 1; }));
  // Each is read (its form good) as it comes, then waits for the held one.
  const int reads = g_formClockReads;
  for (int i = 1; i <= kLapsing; ++i)
    posts.emplace_back([&, i] { replies[size_t(i)] = Login(*browsers[size_t(i)], forms[size_t(i)], "mine", "guess"); });
  ASSERT_TRUE(plat_test::WaitUntil([&] { return g_formClockReads >= reads + kLapsing; }));
  const int64_t made = g_formClock;
  g_formClock = made + 3600;
  g_server.Open(true);
  for (auto& t : posts) t.join();
  g_formClock = made;
  EXPECT_EQ(replies[0].body, "wrong");
  for (int i = 1; i <= kLapsing; ++i) {
    EXPECT_EQ(replies[size_t(i)].status, 200) << i;
    EXPECT_EQ(replies[size_t(i)].body, "lapsed") << i;
  }
  EXPECT_EQ(g_server.Asked(), before + 1);
}

}  // namespace
