// Guessing at the web mail's logins through the program vqwebhost against
// the test Dovecot, which delays each failed login 2 s as it may in service:
// one address spraying guesses at 500 mailboxes from 300 connections; 200
// new addresses guessing at one mailbox; 100 new addresses posting 6 wrong
// passwords each; new addresses posting refused login forms (another
// site's, a made-up form) at 20 a second at one mailbox; one address
// guessing at another's mailbox between logins to its own. Printed per
// case: the failed logins that reached the server (per second after the
// first 5 s), and the times of another user's logins (or visits: start
// page, login, list) from other addresses meanwhile. Goals: after the first
// few, about one failed login a second from one address, at most about 3 a
// second at one mailbox, and the other user's login under 2 s every time
// (under 1 s while refused forms come); in a burst, the owner in at the
// first try from an address that logged in before, within one Retry-After
// from a new one.
//
// spray, spread and burst (200 new addresses at one instant, the owner at an
// address that logged in before and at a new one) run through the login
// page and then through the secure login, in the same run.
//
// Usage: webhost_login_bench [CASE ...] with CASE one of spray, spread,
// burst, handshakes, failing, forged, launder (all by default).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/web_settings.h"
#include "host_process.h"
#include "http_client.h"
#include "platform/isolated_machine.h"
#include "platform/registry.h"
#include "site_fixture.h"
#include "test_servers.h"

using Clock = std::chrono::steady_clock;
using webhost_test::Browser;
using webhost_test::Reply;

namespace {

int g_imapPort = 0;
// Each case runs through the login page, then through the secure login: the
// login form posted to the extension over TLS as the browser posts it,
// without the plain pages' cookie.
bool g_secure = false;
int g_port = 0, g_tlsPort = 0;

// A login straight to the IMAP server, as the host's own would be without
// the host: its time in ms.
double ServerLogin() {
  const auto t0 = Clock::now();
  const int fd = vqtest::ConnectLoopback(g_imapPort, 20);
  const std::string commands = "a LOGIN 4400 4400\r\nb LOGOUT\r\n";
  send(fd, commands.data(), commands.size(), MSG_NOSIGNAL);
  char buf[4096];
  while (fd >= 0 && recv(fd, buf, sizeof buf, 0) > 0) {
  }
  if (fd >= 0) close(fd);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string StartPage(Browser& b) {
  b.Get("/lvwm/main.asp?locale=en");
  return webhost_test::InputValue(b.Get("/lvwm/content.asp").body, "f_sessionid");
}

Reply Login(Browser& b, const std::string& id, const std::string& user, const std::string& password) {
  const std::string fields = "f_password=" + password + "&f_playerchoice=&f_sessionid=" + id + "&f_mailbox=" + user;
  if (!g_secure) return b.Post("/lvwm/login.asp", fields);
  b.ClearCookies();
  b.SetExtraHeader("Origin: http://127.0.0.1:" + std::to_string(g_port));
  return b.Post("/lvwmsecure/LVWMIsapi.dll?", "mfcISAPICommand=ValidateLogin&" + fields, true, g_tlsPort);
}

bool LoggedIn(const Reply& r) {
  const std::string cookie = r.Header("Set-Cookie");
  return r.status == 200 && cookie.rfind("WMSID=", 0) == 0 && cookie.find('.') == std::string::npos &&
         cookie.find("Max-Age=0") == std::string::npos;
}

// A page of the logged-in session, over the scheme of its login.
Reply Page(Browser& b, const std::string& page) {
  return g_secure ? b.Get("/lvwmsecure/" + page, true, g_tlsPort) : b.Get("/lvwm/" + page);
}

// The failed logins the server answered, by when their answers came.
struct Reached {
  std::mutex lock;
  std::vector<double> at;
  std::atomic<int> refused{0};
  void Count(const Reply& r, Clock::time_point t0) {
    if (r.status == 429) {
      ++refused;
    } else if (r.body.find("doAlert") != std::string::npos) {
      std::lock_guard<std::mutex> g(lock);
      at.push_back(Since(t0));
    }
  }
  void Print(const char* what, double seconds) {
    std::lock_guard<std::mutex> g(lock);
    size_t later = 0;
    for (double t : at) later += t >= 5;
    std::printf("%s: %zu failed logins reached the server in %.0f s, %.2f a second after the first 5 s; %d refused\n",
                what, at.size(), seconds, later / (seconds - 5), refused.load());
  }
};

// Another user's logins (`visit`: start page, login, list, logout) from a
// new address each time, every `every` seconds while `running`; beside each
// visit, a login straight to the server (`server`).
std::vector<double> OtherUser(int port, const std::string& prefix, const std::string& user, double every, bool visit,
                              const std::atomic<bool>& running, std::vector<double>* server = nullptr) {
  std::vector<double> ms;
  for (int k = 1; running; ++k) {
    const auto next = Clock::now() + std::chrono::milliseconds(int(every * 1000));
    Browser b(port, "Owner");
    b.SetFrom(prefix + std::to_string(k));
    b.SetTimeout(60);
    if (server) server->push_back(ServerLogin());
    const auto t0 = Clock::now();
    const std::string id = visit ? StartPage(b) : "";
    const auto t1 = Clock::now();
    const Reply r = Login(b, visit ? id : StartPage(b), user, user);
    bool ok = LoggedIn(r);
    if (visit) ok = ok && Page(b, "dataarea.asp").status == 200;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - (visit ? t0 : t1)).count() * (ok ? 1 : -1));
    // As from the site's own page: a logout from elsewhere is refused, and
    // the mailbox's sessions would stay.
    b.SetExtraHeader("Sec-Fetch-Site: same-origin");
    Page(b, "logout.asp");
    while (running && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ms;
}

void PrintTimes(const char* what, const std::vector<double>& ms) {
  std::printf("  %s (ms, negative: failed):", what);
  for (double m : ms) std::printf(" %.0f", m);
  std::printf("\n");
}

// `connections` guessers (address and mailbox of each try from `pick`)
// for `seconds`, another user logging in beside.
void Guessing(int port, const char* what, int connections, double seconds,
              const std::function<void(int i, int n, std::string* from, std::string* user)>& pick,
              const std::string& otherUser, bool visit, const std::string& ownMailbox = "") {
  Reached reached;
  std::atomic<bool> running{true};
  const auto t0 = Clock::now();
  std::vector<std::thread> guessers;
  for (int i = 0; i < connections; ++i) {
    guessers.emplace_back([&, i] {
      std::string from, user;
      pick(i, 0, &from, &user);
      Browser b(port, "Guesser");
      b.SetFrom(from);
      b.SetTimeout(60);
      const std::string id = StartPage(b);
      for (int n = 0; running && Since(t0) < seconds; ++n) {
        pick(i, n, &from, &user);
        if (user.empty()) break;
        // The guesser's own mailbox (its password its name) logs in.
        const Reply r = Login(b, id, user, user == ownMailbox ? user : "guess" + std::to_string(n));
        reached.Count(r, t0);
        if (r.status == 429) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  std::vector<double> other, server;
  std::thread owner([&] {
    other =
        OtherUser(port, g_secure ? "127.0.95." : "127.0.99.", otherUser, 3, visit, running, visit ? &server : nullptr);
  });
  while (Since(t0) < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  running = false;
  for (auto& t : guessers) t.join();
  owner.join();
  reached.Print(what, seconds);
  PrintTimes(visit ? "another user's visits" : "the owner's logins", other);
  if (visit) PrintTimes("logins straight to the server just before each", server);
}

void Forged(int port, double seconds) {
  std::atomic<bool> running{true};
  std::atomic<int> refused{0}, other{0};
  const auto t0 = Clock::now();
  std::thread poster([&] {
    for (int k = 0; Since(t0) < seconds; ++k) {
      const auto next = t0 + std::chrono::milliseconds(50 * (k + 1));
      Browser b(port, "Forger");
      b.SetFrom("127.0." + std::to_string(80 + k / 250) + "." + std::to_string(1 + k % 250));
      b.SetExtraHeader("Origin: http://elsewhere.example");
      const Reply r = Login(b, "0.0.made-up." + std::to_string(k), "4000", "guess");
      (r.status == 403 ? refused : other)++;
      std::this_thread::sleep_until(next);
    }
  });
  std::vector<double> owner;
  std::thread o([&] { owner = OtherUser(port, "127.0.98.", "4000", 2, false, running); });
  poster.join();
  running = false;
  o.join();
  std::printf("forged: %d refused login forms in %.0f s from new addresses at one mailbox, %d answered otherwise\n",
              refused.load(), seconds, other.load());
  PrintTimes("the owner's logins", owner);
}

// 200 new addresses start guessing at one mailbox at one instant, each
// trying again 0.1 s after a refusal; 0.1 s in, its owner logs in from an
// address that logged in to it 1 s before the burst, and from one new to
// it, each trying again after each Retry-After with a new start page, as a
// person would.
void Burst(int port, const std::string& mailbox, double seconds) {
  {
    Browser b(port, "Owner");
    b.SetFrom(g_secure ? "127.0.93.1" : "127.0.97.1");
    const bool in = LoggedIn(Login(b, StartPage(b), mailbox, mailbox));
    b.SetExtraHeader("Sec-Fetch-Site: same-origin");
    Page(b, "logout.asp");
    if (!in) std::printf("burst: the owner's login before the burst failed\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  constexpr int kGuessers = 200;
  Reached reached;
  std::atomic<bool> running{true};
  std::atomic<int> ready{0};
  std::vector<std::string> ids(kGuessers);
  std::vector<std::unique_ptr<Browser>> browsers;
  for (int i = 0; i < kGuessers; ++i) {
    browsers.push_back(std::make_unique<Browser>(port, "Guesser"));
    browsers.back()->SetFrom((g_secure ? "127.0.92." : "127.0.96.") + std::to_string(1 + i));
    browsers.back()->SetTimeout(60);
    ids[size_t(i)] = StartPage(*browsers.back());
  }
  const auto t0 = Clock::now();
  std::vector<std::thread> guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.emplace_back([&, i] {
      for (int n = 0; running && Since(t0) < seconds; ++n) {
        const Reply r = Login(*browsers[size_t(i)], ids[size_t(i)], mailbox, "guess" + std::to_string(n));
        reached.Count(r, t0);
        if (r.status == 429) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  struct Owner {
    const char* what;
    std::string from;
    std::vector<std::string> tries;
  } owners[] = {{"from an address that logged in before", g_secure ? "127.0.93.1" : "127.0.97.1", {}},
                {"from an address new to the mailbox", g_secure ? "127.0.93.2" : "127.0.97.2", {}}};
  std::vector<std::thread> people;
  for (Owner& o : owners) {
    people.emplace_back([&, o = &o] {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100));
      while (Since(t0) < seconds) {
        Browser b(port, "Owner");
        b.SetFrom(o->from);
        const double at = Since(t0);
        const Reply r = Login(b, StartPage(b), mailbox, mailbox);
        char line[160];
        std::snprintf(line, sizeof line, "%.1f s: %s in %.2f s", at,
                      LoggedIn(r) ? "in" : std::to_string(r.status).c_str(), Since(t0) - at);
        o->tries.push_back(line);
        if (LoggedIn(r)) {
          b.SetExtraHeader("Sec-Fetch-Site: same-origin");
          Page(b, "logout.asp");
          break;
        }
        const int wait = std::max(1, std::atoi(r.Header("Retry-After").c_str()));
        std::this_thread::sleep_until(Clock::now() + std::chrono::seconds(wait));
      }
    });
  }
  for (auto& t : people) t.join();
  running = false;
  for (auto& t : guessers) t.join();
  reached.Print("burst: 200 new addresses at one mailbox at one instant", Since(t0));
  for (const Owner& o : owners) {
    std::printf("  the owner %s:", o.what);
    for (const std::string& t : o.tries) std::printf(" [%s]", t.c_str());
    std::printf("\n");
  }
}

// A logged-in user of the secure login and one of the login page, each
// asking for its list again and again, before and while 16 processes of
// another address (127.0.0.2) make full TLS handshakes with the host as
// fast as they can (the handshake bench's clients).
void Handshakes(int port) {
  const auto pages = [&](Browser& b, bool secure, int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      const auto t0 = Clock::now();
      g_secure = secure;
      const Reply r = Page(b, "dataarea.asp");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() * (r.status == 200 ? 1 : -1));
    }
    return ms;
  };
  Browser tlsUser(port, "TlsUser"), plainUser(port, "PlainUser");
  tlsUser.SetFrom("127.0.94.1");
  plainUser.SetFrom("127.0.94.2");
  bool in = true;
  for (bool secure : {true, false}) {
    g_secure = secure;
    auto web = plat::RegKey::Create(plat::Hive::kLocalMachine, kWebSettingsKey);
    if (web) web->SetString("SSLEnabled", secure ? "1" : "0");
    Browser& b = secure ? tlsUser : plainUser;
    in = LoggedIn(Login(b, StartPage(b), secure ? "4000" : "4100", secure ? "4000" : "4100")) && in;
    b.SetExtraHeader("Sec-Fetch-Site: same-origin");
  }
  if (!in) std::printf("handshakes: a login failed\n");
  PrintTimes("before: the TLS user's lists", pages(tlsUser, true, 10));
  PrintTimes("before: the plain user's lists", pages(plainUser, false, 10));
  std::vector<pid_t> flood;
  for (int i = 0; i < 16; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(TLS_HANDSHAKE_BENCH_PATH, TLS_HANDSHAKE_BENCH_PATH, "--client", std::to_string(g_tlsPort).c_str(), "0",
            "127.0.0.2", static_cast<char*>(nullptr));
      _exit(127);
    }
    flood.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the flood under way
  const std::vector<double> tlsDuring = pages(tlsUser, true, 20), plainDuring = pages(plainUser, false, 20);
  for (pid_t pid : flood) kill(pid, SIGTERM);
  for (pid_t pid : flood) waitpid(pid, nullptr, 0);
  std::printf("handshakes: 16 processes of one address making full TLS handshakes with the host\n");
  PrintTimes("during: the TLS user's lists", tlsDuring);
  PrintTimes("during: the plain user's lists", plainDuring);
  g_secure = false;
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> cases(argv + 1, argv + argc);
  const auto run = [&](const char* name) { return cases.empty() || cases.count(name); };
  plat_test::IsolatedMachine machine;
  vqtest::DovecotServer dovecot;
  for (const char* user : {"4000", "4100", "4200", "4300", "4400", "4500", "4600"}) dovecot.AddUser(user, user);
  std::string error;
  if (!dovecot.Start(&error)) {
    std::fprintf(stderr, "dovecot: %s\n", error.c_str());
    return 1;
  }
  // Its failed logins answered after 2 s, as a server in service may; every
  // login comes from the host's address, so its connections per user and
  // address are not bounded here.
  {
    const std::string conf = dovecot.root() + "/dovecot.conf";
    std::stringstream text;
    text << std::ifstream(conf).rdbuf();
    std::string s = text.str();
    const size_t at = s.find("auth_failure_delay = 0");
    if (at != std::string::npos) s.replace(at, 22, "auth_failure_delay = 2 s\nmail_max_userip_connections = 1000");
    std::ofstream(conf) << s;
    if (!dovecot.Restart(&error)) {
      std::fprintf(stderr, "dovecot: %s\n", error.c_str());
      return 1;
    }
  }
  bench_host::HostProcess host;
  std::string cert, key;
  auto extensions = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\WebHost\\Extensions");
  if (!webhost_test::ConfigureSite(dovecot.port(), &error) || !extensions ||
      !extensions->SetString("LVWMIsapi.dll", LVWMISAPI_PATH) ||
      !webdemo::MakeCertificate(machine.path(), &cert, &key, &error) ||
      !host.Start(machine, "127.0.0.1:" + std::to_string(dovecot.port()), "vqwebhost",
                  {"--tls-port", "0", "--cert", cert, "--key", key})) {
    std::fprintf(stderr, "the host did not start: %s\n", error.c_str());
    return 1;
  }
  const int port = host.port;
  g_port = port;
  {
    std::smatch m;
    std::ifstream out(machine / "vqwebhost.out");
    std::string line;
    std::getline(out, line);
    if (std::regex_search(line, m, std::regex("and 127\\.0\\.0\\.1:(\\d+) \\(TLS\\)"))) g_tlsPort = std::stoi(m[1]);
  }
  g_imapPort = dovecot.port();
  const auto ways = [&](const std::function<void()>& each) {
    for (bool secure : {false, true}) {
      g_secure = secure;
      auto web = plat::RegKey::Create(plat::Hive::kLocalMachine, kWebSettingsKey);
      if (web) web->SetString("SSLEnabled", secure ? "1" : "0");
      std::printf("-- through %s\n", secure ? "the secure login" : "the login page");
      each();
    }
  };
  if (run("spray"))
    ways([&] {
      Guessing(
          port, "spray: 300 connections of one address at 500 mailboxes", 300, 35,
          [](int i, int n, std::string* from, std::string* user) {
            *from = g_secure ? "127.0.74.1" : "127.0.70.1";
            *user = std::to_string((g_secure ? 30000 : 10000) + (i * 7 + n * 131) % 500);
          },
          "4000", false);
    });
  if (run("spread"))
    ways([&] {
      Guessing(
          port, "spread: 200 new addresses at one mailbox", 200, 35,
          [](int i, int, std::string* from, std::string* user) {
            *from = (g_secure ? "127.0.75." : "127.0.71.") + std::to_string(1 + i);
            *user = g_secure ? "4600" : "4100";
          },
          g_secure ? "4600" : "4100", false);
    });
  if (run("burst")) ways([&] { Burst(port, g_secure ? "4300" : "4500", 30); });
  if (run("handshakes")) Handshakes(port);
  if (run("failing"))
    Guessing(
        port, "failing: 100 new addresses, 6 wrong passwords each", 200, 40,
        [](int i, int n, std::string* from, std::string* user) {
          *from = "127.0.72." + std::to_string(1 + i % 100);
          *user = n < 3 ? std::to_string(20000 + i % 100) : "";
        },
        "4200", true);
  if (run("forged")) Forged(port, 20);
  if (run("launder"))
    Guessing(
        port, "launder: 4 connections of one address, a guess at 4000 between logins to 4400", 4, 20,
        [](int, int n, std::string* from, std::string* user) {
          *from = "127.0.73.1";
          *user = n % 2 ? "4400" : "4000";
        },
        "4000", false, "4400");
  std::printf("the host %s\n", kill(host.pid, 0) == 0 ? "served every case" : "HAS ENDED");
  host.Stop();
  return 0;
}
