// Two vqwebhost processes on one Dovecot behind HAProxy on loopback, the
// sessions kept on their host by the WMSID cookie: a hundred sessions log in
// and list, each stays on its host, and when one host stops its users are
// sent to the start page while the other host's users go on without an error.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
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

std::string HaproxyConfig(int port, int first, int second) {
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
         "  bind 127.0.0.1:" + std::to_string(port) + "\n"
         "  default_backend hosts\n"
         "backend hosts\n"
         "  balance roundrobin\n"
         "  cookie WMSID prefix nocache\n"
         "  server h1 127.0.0.1:" + std::to_string(first) + " cookie h1 check inter 500ms\n"
         "  server h2 127.0.0.1:" + std::to_string(second) + " cookie h2 check inter 500ms\n";
}

// Which host the session's cookie belongs to ("h1", "h2"); "" when none.
std::string HostOf(const Browser& b) {
  std::smatch m;
  const std::string cookies = b.cookies();
  return std::regex_search(cookies, m, std::regex("WMSID=(h[12])~")) ? m[1].str() : "";
}

TEST(WebHostBalance, SessionsStayOnTheirHostAndAStoppedHostsUsersStartAgain) {
  plat_test::IsolatedMachine machine;
  vqtest::DovecotServer dovecot;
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

  Child hosts[2];
  for (int h = 0; h < 2; ++h)
    ASSERT_TRUE(hosts[h].Spawn({VQWEBHOST_PATH, "--port", "0"}, machine / ("host" + std::to_string(h + 1) + ".out")));
  int ports[2] = {0, 0};
  for (int h = 0; h < 2; ++h)
    ASSERT_TRUE(plat_test::WaitUntil([&] { return (ports[h] = ListeningPort(hosts[h])) != 0; })) << hosts[h].Output();

  const int port = vqtest::FreePort();
  const std::string config = machine / "haproxy.cfg";
  std::ofstream(config) << HaproxyConfig(port, ports[0], ports[1]);
  Child balancer;
  ASSERT_TRUE(balancer.Spawn({"haproxy", "-db", "-f", config}, machine / "haproxy.out"));
  ASSERT_TRUE(plat_test::WaitUntil([&] { return webhost_test::Exchange(port, "GET /lvwm/main.asp HTTP/1.0\r\n\r\n").status == 200; }))
      << balancer.Output();

  std::vector<std::unique_ptr<Browser>> browsers;
  for (int i = 0; i < kSessions; ++i) browsers.push_back(std::make_unique<Browser>(port, "BalanceBrowser-" + std::to_string(i)));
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
    const Reply login =
        b.Post("/lvwm/login.asp", "f_password=2468&f_playerchoice=&f_sessionid=" + id + "&f_mailbox=" + User(i));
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
      if (!ownList(i)) fault(i, "the other host's stop broke the session");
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

}  // namespace
