// Two vqwebhost processes on one Dovecot behind HAProxy on loopback, the
// sessions kept on their host by the WMSID cookie: a hundred sessions log in
// and list, each stays on its host, and when one host stops its users are
// sent to the start page while the other host's users go on without an error.
// With the balancer naming each client, a flood from one client address
// costs only that address.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "demo_site.h"
#include "http_client.h"
#include "platform/isolated_machine.h"
#include "platform/wait_until.h"
#include "site_fixture.h"
#include "test_servers.h"

extern char** environ;

namespace {

using webhost_test::Browser;
using webhost_test::Reply;

// Whether a login's answer leads to the message list.
::testing::AssertionResult LoggedIn(const Reply& r) {
  if (r.body.find("dataarea.asp") != std::string::npos) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.status << " " << r.body.substr(0, 300);
}

constexpr int kSessions = 100;
constexpr int kMailboxes = 20;  // five sessions on each
constexpr int kThreads = 25;

std::string User(int i) { return std::to_string(81001 + i % kMailboxes); }

// A child process, ended (SIGTERM) and waited for when it goes.
struct Child {
  pid_t pid = -1;
  std::string out;
  bool Spawn(const std::vector<std::string>& argv, const std::string& output) {
    out = output;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0;
  }
  // Stops it; its exit status.
  int Stop() {
    if (pid < 0) return -1;
    kill(pid, SIGTERM);
    int status = -1;
    if (!plat_test::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
    return status;
  }
  std::string Output() const {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  ~Child() { Stop(); }
};

// The port a vqwebhost says it listens on; 0 until it does.
int ListeningPort(const Child& host) {
  std::smatch m;
  const std::string text = host.Output();
  return std::regex_search(text, m, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")) ? std::stoi(m[1]) : 0;
}

// HAProxy in front of the hosts on `ports` (named h1, h2, ...), each server
// line ending in `serverOptions`.
std::string HaproxyConfig(int port, const std::vector<int>& ports, const std::string& serverOptions = "") {
  return "global\n"
         "  maxconn 2000\n"
         "defaults\n"
         "  mode http\n"
         "  timeout connect 2s\n"
         "  timeout client 60s\n"
         "  timeout server 60s\n"
         "  retries 2\n"
         "  option redispatch 1\n"
         "frontend web\n"
         "  bind 127.0.0.1:" +
         std::to_string(port) +
         "\n"
         "  default_backend hosts\n"
         "backend hosts\n"
         "  balance roundrobin\n"
         "  cookie WMSID prefix nocache\n" +
         [&] {
           std::string servers;
           for (size_t i = 0; i < ports.size(); ++i) {
             const std::string name = "h" + std::to_string(i + 1);
             servers += "  server " + name + " 127.0.0.1:" + std::to_string(ports[i]) + " cookie " + name +
                        " check inter 500ms" + serverOptions + "\n";
           }
           return servers;
         }();
}

// Which host the session's cookie belongs to ("h1", "h2"); "" when none.
std::string HostOf(const Browser& b) {
  std::smatch m;
  const std::string cookies = b.cookies();
  return std::regex_search(cookies, m, std::regex("WMSID=(h[12])~")) ? m[1].str() : "";
}

// The mailboxes and the site the hosts serve.
void SetUpSite(vqtest::DovecotServer& dovecot) {
  for (int i = 0; i < kMailboxes; ++i) dovecot.AddUser(User(i), "2468");
  std::string error;
  ASSERT_TRUE(dovecot.Start(&error)) << error;
  for (int i = 0; i < kMailboxes; ++i)
    ASSERT_TRUE(dovecot.Append(User(i), "2468", webhost_test::TextMessage(User(i), "Only for " + User(i), "Body"),
                               "", "INBOX", &error))
        << error;
  webdemo::Site site;
  site.staticDir = STATIC_DIR;
  site.imapServer = "127.0.0.1:" + std::to_string(dovecot.port());
  site.sessionLibrary = LVWMCTRL_PATH;
  site.regsvr = REGSVR_PATH;
  ASSERT_TRUE(webdemo::Configure(site, &error)) << error;
}

// A browser's way to the login form: the start page and its frames; the web
// session ID the form holds.
std::string LoginForm(Browser& b) {
  if (b.Get("/lvwm/main.asp?locale=en").status != 200) return "";
  b.Get("/lvwm/navbar.asp");
  b.Get("/lvwm/header.asp");
  return webhost_test::InputValue(b.Get("/lvwm/content.asp").body, "f_sessionid");
}

Reply LogIn(Browser& b, const std::string& id, const std::string& user) {
  return b.Post("/lvwm/login.asp", "f_password=2468&f_playerchoice=&f_sessionid=" + id + "&f_mailbox=" + user);
}

TEST(WebHostBalance, SessionsStayOnTheirHostAndAStoppedHostsUsersStartAgain) {
  plat_test::IsolatedMachine machine;
  vqtest::DovecotServer dovecot;
  ASSERT_NO_FATAL_FAILURE(SetUpSite(dovecot));
  std::string error;

  Child hosts[2];
  for (int h = 0; h < 2; ++h)
    ASSERT_TRUE(hosts[h].Spawn({VQWEBHOST_PATH, "--port", "0", "--balancer", "127.0.0.1"},
                               machine / ("host" + std::to_string(h + 1) + ".out")));
  int ports[2] = {0, 0};
  for (int h = 0; h < 2; ++h)
    ASSERT_TRUE(plat_test::WaitUntil([&] { return (ports[h] = ListeningPort(hosts[h])) != 0; })) << hosts[h].Output();

  const int port = vqtest::FreePort();
  const std::string config = machine / "haproxy.cfg";
  // As docs/deployment.md sets it up: the balancer names each client, so
  // that the hosts' limits per client address count each browser, not the
  // balancer's connections, which all come from one address.
  std::ofstream(config) << HaproxyConfig(port, {ports[0], ports[1]}, " send-proxy-v2");
  Child balancer;
  ASSERT_TRUE(balancer.Spawn({"haproxy", "-db", "-f", config}, machine / "haproxy.out"));
  ASSERT_TRUE(plat_test::WaitUntil([&] { return webhost_test::Exchange(port, "GET /lvwm/main.asp HTTP/1.0\r\n\r\n").status == 200; }))
      << balancer.Output();

  std::vector<std::unique_ptr<Browser>> browsers;
  for (int i = 0; i < kSessions; ++i) {
    browsers.push_back(std::make_unique<Browser>(port, "BalanceBrowser-" + std::to_string(i)));
    browsers.back()->SetFrom("127.0.1." + std::to_string(i + 1));  // a machine of its own
  }
  std::vector<std::string> where(kSessions);
  std::mutex lock;
  std::vector<std::string> faults;
  const auto fault = [&](int i, const std::string& what) {
    std::lock_guard<std::mutex> g(lock);
    if (faults.size() < 20) faults.push_back("session " + std::to_string(i) + ": " + what);
  };
  const auto ownList = [&](int i) {
    const Reply list = browsers[i]->Get("/lvwm/dataarea.asp");
    return list.status == 200 && list.body.find("Only for " + User(i)) != std::string::npos;
  };
  const auto inThreads = [&](const std::function<void(int)>& work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = t; i < kSessions; i += kThreads) work(i);
      });
    for (auto& t : threads) t.join();
  };

  inThreads([&](int i) {
    Browser& b = *browsers[i];
    if (b.Get("/lvwm/main.asp?locale=en").status != 200) return fault(i, "no start page");
    where[i] = HostOf(b);
    b.Get("/lvwm/navbar.asp");
    b.Get("/lvwm/header.asp");
    const std::string id = webhost_test::InputValue(b.Get("/lvwm/content.asp").body, "f_sessionid");
    const Reply login = LogIn(b, id, User(i));
    if (login.body.find("dataarea.asp") == std::string::npos) return fault(i, "login: " + login.body.substr(0, 200));
    for (int r = 0; r < 2; ++r) {
      if (!ownList(i)) return fault(i, "the list is not its own");
      if (b.Get("/lvwm/refresh.asp").status != 200) return fault(i, "refresh failed");
    }
    if (HostOf(b) != where[i]) fault(i, "moved from " + where[i] + " to " + HostOf(b));
  });
  ASSERT_TRUE(faults.empty()) << faults.front() << " (" << faults.size() << " faults)";
  int onFirst = 0;
  for (const std::string& w : where) onFirst += w == "h1";
  ASSERT_GT(onFirst, 0);
  ASSERT_LT(onFirst, kSessions);

  EXPECT_TRUE(WIFEXITED(hosts[0].Stop()));
  inThreads([&](int i) {
    Browser& b = *browsers[i];
    if (where[i] == "h2") {
      const Reply list = b.Get("/lvwm/dataarea.asp");
      if (list.status != 200 || list.body.find("Only for " + User(i)) == std::string::npos)
        fault(i, "the other host's stop broke the session: " + std::to_string(list.status) + " " +
                     list.body.substr(0, 200));
      if (HostOf(b) != "h2") fault(i, "moved off its host");
      return;
    }
    // The stopped host's users are told to start again, and can.
    const Reply list = b.Get("/lvwm/dataarea.asp");
    if (list.body.find("Open the start page again") == std::string::npos)
      return fault(i, "a stopped host's session gave " + std::to_string(list.status) + ": " + list.body.substr(0, 200));
    if (b.Get("/lvwm/main.asp?locale=en").status != 200 || HostOf(b) != "h2") return fault(i, "no new session");
    b.Get("/lvwm/navbar.asp");
    b.Get("/lvwm/header.asp");
    if (webhost_test::InputValue(b.Get("/lvwm/content.asp").body, "f_sessionid").empty())
      fault(i, "no login page on the other host");
  });
  EXPECT_TRUE(faults.empty()) << faults.front() << " (" << faults.size() << " faults)";
  EXPECT_TRUE(WIFEXITED(hosts[1].Stop()));
}

// The balancer names each client to the host (PROXY v2): a flood from one
// client address, of start pages and of requests that hold their connection,
// costs only that address its share; users of other addresses are served,
// and one who had the login form before the flood logs in after it.
TEST(WebHostBalance, AFloodFromOneClientBehindTheBalancerCostsOnlyThatClient) {
  plat_test::IsolatedMachine machine;
  vqtest::DovecotServer dovecot;
  ASSERT_NO_FATAL_FAILURE(SetUpSite(dovecot));
  Child host;
  // A share of 64 connections per address, which the flood below outgrows.
  ASSERT_TRUE(
      host.Spawn({VQWEBHOST_PATH, "--port", "0", "--balancer", "127.0.0.1", "--max-connections-per-address", "64"},
                 machine / "host.out"));
  int hostPort = 0;
  ASSERT_TRUE(plat_test::WaitUntil([&] { return (hostPort = ListeningPort(host)) != 0; })) << host.Output();
  const int port = vqtest::FreePort();
  const std::string config = machine / "haproxy.cfg";
  std::ofstream(config) << HaproxyConfig(port, {hostPort}, " send-proxy-v2");
  Child balancer;
  ASSERT_TRUE(balancer.Spawn({"haproxy", "-db", "-f", config}, machine / "haproxy.out"));
  ASSERT_TRUE(plat_test::WaitUntil([&] {
    return webhost_test::Exchange(port, "GET /lvwm/main.asp HTTP/1.0\r\n\r\n").status == 200;
  })) << balancer.Output();

  Browser waiting(port, "Waiting"), listing(port, "Listing");
  waiting.SetFrom("127.0.0.2");
  listing.SetFrom("127.0.0.3");
  const std::string id = LoginForm(waiting);  // typed into while the flood comes
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(LoggedIn(LogIn(listing, LoginForm(listing), User(1))));

  constexpr int kHeld = 140, kStarts = 140;
  // More start pages from one address, each a new browser, than its share of sessions...
  std::atomic<int> started{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 4; ++t)
    flood.emplace_back([&, t] {
      for (int i = t; i < kStarts; i += 4) {
        const Reply r = webhost_test::Exchange(port,
                                               "GET /lvwm/main.asp?locale=en HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                               "User-Agent: Flood-" +
                                                   std::to_string(i) + "\r\nConnection: close\r\n\r\n",
                                               false, "127.0.0.66", "", 20);
        started += r.status == 200;
      }
    });
  for (auto& t : flood) t.join();
  std::printf("flood from 127.0.0.66: %d of %d start pages answered\n", started.load(), kStarts);

  // ...and more requests than its share of connections, each holding its
  // connection to the host with a body that does not come.
  std::vector<int> held;
  for (int i = 0; i < kHeld; ++i) {
    const int fd = vqtest::ConnectLoopback(port, 10, 0x7f000042);  // 127.0.0.66
    ASSERT_GE(fd, 0);
    held.push_back(fd);
    const std::string head =
        "POST /lvwm/login.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 60000\r\n\r\nf";
    (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  }
  // Once they hold that address's share, its next request is refused...
  ASSERT_TRUE(plat_test::WaitUntil([&] {
    return webhost_test::Exchange(port, "GET /lvwm/main.asp HTTP/1.0\r\n\r\n", false, "127.0.0.66", "", 20).status !=
           200;
  }));
  // ...while everyone else is served.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(LoggedIn(LogIn(waiting, id, User(2))));
  EXPECT_NE(waiting.Get("/lvwm/dataarea.asp").body.find("Only for " + User(2)), std::string::npos);
  EXPECT_NE(listing.Get("/lvwm/dataarea.asp").body.find("Only for " + User(1)), std::string::npos);
  Browser late(port, "Late");
  late.SetFrom("127.0.0.4");
  EXPECT_FALSE(LoginForm(late).empty());
  std::printf("the other users' login, lists and start page during the flood: %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  for (int fd : held) close(fd);
  EXPECT_TRUE(WIFEXITED(host.Stop()));
}

}  // namespace
