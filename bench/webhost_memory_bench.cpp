// The program vqwebhost's resident memory, idle, at its peak and once the
// sessions have ended: against a scripted server that claims a million
// messages, sends a 60 MB subject or a structure nested 100 000 deep, and
// with 50 sessions at once, each on a 1000-message mailbox of Dovecot, from
// our own browser and from python's http.client. Goals: a page for each case;
// a literal costs at most about twice its size; 3 s after the sessions' last
// logout the host is within 64 MB of its idle size.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_mailbox.h"
#include "bench_web.h"
#include "host_process.h"
#include "common/web_settings.h"
#include "platform/isolated_machine.h"
#include "platform/registry.h"
#include "site_fixture.h"
#include "test_servers.h"

namespace {

using Clock = std::chrono::steady_clock;

using bench_host::PeakMb;
using bench_host::ResetPeak;
using bench_host::ResidentMb;
using Host = bench_host::HostProcess;

// The resident size once it has stopped falling (the host gives memory back
// once it has answered nothing for 10 s, within a second or two after).
double Settled(pid_t pid) {
  double last = ResidentMb(pid);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double now = ResidentMb(pid);
    if (i >= 25 && now >= last - 0.5) return now;
    last = now;
  }
  return last;
}

// A login; false with what the host answered in *said when it is asked.
bool LogIn(bench_web::Browser& b, std::string* cookie, const std::string& user, const std::string& password,
           std::string* said = nullptr) {
  std::string id;
  if (!bench_web::StartSession(b, cookie, &id)) {
    if (said) *said = "no login page";
    return false;
  }
  const std::string page =
      b.Http("POST", "/lvwm/login.asp", *cookie,
             "f_password=" + password + "&f_playerchoice=&f_sessionid=" + id + "&f_mailbox=" + user, cookie);
  if (said) *said = page.substr(0, 300);
  return page.find("dataarea.asp") != std::string::npos;
}

// One session against a scripted server: its pages, then the host's figures.
void Case(const char* name, Host& host, int imapPort, vqtest::FakeImapServer& server,
          const std::function<void(bench_web::Browser&, const std::string&)>& pages) {
  const double idle = Settled(host.pid);
  ResetPeak(host.pid);
  if (!server.Start(120, imapPort)) {
    std::printf("%-34s: the scripted server did not start\n", name);
    return;
  }
  bench_web::Browser b(host.port);
  std::string cookie;
  const auto t0 = Clock::now();
  const bool in = LogIn(b, &cookie, "1234", "1234");
  if (in) pages(b, cookie);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (in && !bench_web::Logout(b, cookie)) std::printf("%-34s: the host refused the logout\n", name);
  server.Finish(60);
  const double peak = PeakMb(host.pid), kept = Settled(host.pid);
  std::printf("%-34s: %s, pages %.1f s; idle %.1f MB, peak %.1f MB (+%.1f), after the session %.1f MB (+%.1f)\n", name,
              in ? "logged in" : "LOGIN FAILED", seconds, idle, peak, peak - idle, kept, kept - idle);
}

// The resident size this long after `since` (a logout).
double ResidentAfter(pid_t pid, Clock::time_point since, std::chrono::seconds wait) {
  std::this_thread::sleep_until(since + wait);
  return ResidentMb(pid);
}

// Where the users' threads wait for each other, for at most 10 minutes.
class Together {
 public:
  explicit Together(int count) : count_(count) {}
  void Wait() {
    std::unique_lock<std::mutex> g(lock_);
    const int round = round_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++round_;
      all_.notify_all();
      return;
    }
    all_.wait_for(g, std::chrono::minutes(10), [&] { return round_ != round; });
  }

 private:
  std::mutex lock_;
  std::condition_variable all_;
  int count_, arrived_ = 0, round_ = 0;
};

// Sessions at once from our own browser, one on each mailbox of 1000
// messages: every one logged in before the first lists, each listed three
// times, and all listed before the first logs out (logins from one address
// take turns, so otherwise the first have gone before the last come in).
void ManyAtOnce(Host& host, int sessions) {
  const double idle = Settled(host.pid);
  ResetPeak(host.pid);
  std::vector<std::thread> users;
  std::vector<int> listed(sessions, 0);
  std::atomic<int> loggedOut{0};
  std::mutex failureLock;
  std::string failure;
  Together together(sessions);
  for (int i = 0; i < sessions; ++i)
    users.emplace_back([&, i] {
      bench_web::Browser b(host.port);
      std::string cookie, said;
      const bool in = LogIn(b, &cookie, std::to_string(3001 + i), "1357", &said);
      if (!in) {
        const std::lock_guard<std::mutex> hold(failureLock);
        if (failure.empty()) failure = said.empty() ? "no answer" : said;
      }
      together.Wait();
      for (int r = 0; in && r < 3; ++r)
        listed[i] += b.Http("GET", "/lvwm/dataarea.asp", cookie).find("Many message 1000") != std::string::npos;
      together.Wait();
      if (in) loggedOut += bench_web::Logout(b, cookie);
    });
  for (auto& t : users) t.join();
  const auto out = Clock::now();
  int lists = 0;
  for (int n : listed) lists += n;
  const double peak = PeakMb(host.pid), three = ResidentAfter(host.pid, out, std::chrono::seconds(3)),
               kept = Settled(host.pid);
  std::printf(
      "%d sessions at once, 1000 messages: %d of %d lists whole, %d logged out; idle %.1f MB, peak %.1f MB, 3 s "
      "after the last logout %.1f MB (+%.1f, goal <= 64), settled %.1f MB (+%.1f)\n",
      sessions, lists, 3 * sessions, loggedOut.load(), idle, peak, three, three - idle, kept, kept - idle);
  if (!failure.empty()) std::printf("  the first refused login: %s\n", failure.c_str());
}

// The same sessions from an outside client, python's http.client
// (bench/web_sessions.py), the host measured 3 s after their last logout.
void FromOutside(Host& host, int sessions) {
  const double idle = Settled(host.pid);
  ResetPeak(host.pid);
  std::string command = "python3 '" WEB_SESSIONS_PY "' " + std::to_string(host.port) + " 1357 3 'Many message 1000'";
  for (int i = 0; i < sessions; ++i) command += " " + std::to_string(3001 + i);
  FILE* pipe = popen(command.c_str(), "r");
  std::string said;
  char line[4096];
  while (pipe && std::fgets(line, sizeof line, pipe)) said += line;
  const auto out = Clock::now();
  const int status = pipe ? pclose(pipe) : -1;
  const double peak = PeakMb(host.pid), three = ResidentAfter(host.pid, out, std::chrono::seconds(3)),
               kept = Settled(host.pid);
  if (status != 0 || said.empty()) std::printf("  the outside client failed (%d): %s\n", status, said.c_str());
  if (!said.empty() && said.back() == '\n') said.pop_back();
  std::printf(
      "%d sessions from python, 1000 messages: %s; idle %.1f MB, peak %.1f MB, 3 s after the last logout %.1f MB "
      "(+%.1f, goal <= 64), settled %.1f MB (+%.1f)\n",
      sessions, said.c_str(), idle, peak, three, three - idle, kept, kept - idle);
}

}  // namespace

int main() {
  plat_test::IsolatedMachine machine;
  const int imapPort = vqtest::FreePort();
  const std::string imapServer = "127.0.0.1:" + std::to_string(imapPort);
  std::string error;
  if (!webhost_test::ConfigureSite(imapPort, &error)) {
    std::fprintf(stderr, "setting up: %s\n", error.c_str());
    return 1;
  }

  // VQ_BENCH_PARTS (e.g. "many") runs some parts only: "hostile", "large",
  // "many", "outside".
  const char* partsSet = std::getenv("VQ_BENCH_PARTS");
  const std::string parts = partsSet && *partsSet ? partsSet : "hostile,large,many,outside";
  const auto runs = [&](const char* part) { return parts.find(part) != std::string::npos; };

  Host hostile;
  if (runs("hostile") && !hostile.Start(machine, imapServer, "hostile")) {
    std::fprintf(stderr, "vqwebhost did not start\n");
    return 1;
  }
  if (runs("hostile")) {
    vqtest::FakeImapServer server;
    webhost_test::ScriptLogon(server, "1000000");
    server.ServeRest();
    Case("* 1000000 EXISTS", hostile, imapPort, server, [](bench_web::Browser& b, const std::string& cookie) {
      b.Http("GET", "/lvwm/dataarea.asp", cookie);
      b.Http("GET", "/lvwm/topbar.asp", cookie);
    });
  }
  if (runs("hostile")) {
    constexpr unsigned long long kSubject = 60ull << 20;
    vqtest::FakeImapServer server;
    webhost_test::ScriptLogon(server, "1");
    server.ServeUntil("(?P<e>\\w+) (UID )?FETCH \\S+ \\(UID FLAGS ENVELOPE\\)")
        .SendLarge("* 1 FETCH (UID 7 FLAGS () ENVELOPE (NIL {" + std::to_string(kSubject) + "}\r\n", kSubject, 's',
                   " ((\"Caller\" NIL \"c\" \"example.com\")) NIL NIL NIL NIL NIL NIL NIL))\r\n${e} OK done\r\n")
        .ServeRest();
    Case("a 60 MB subject literal", hostile, imapPort, server,
         [](bench_web::Browser& b, const std::string& cookie) { b.Http("GET", "/lvwm/dataarea.asp", cookie); });
  }
  if (runs("hostile")) {
    std::string deep;
    for (int i = 0; i < 99999; ++i) deep += '(';
    deep += "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 5 1)";
    for (int i = 0; i < 99999; ++i) deep += " \"MIXED\")";
    vqtest::FakeImapServer server;
    webhost_test::ScriptLogon(server, "1");
    server.ServeUntil("(?P<b>\\w+) (UID )?FETCH .*BODYSTRUCTURE.*")
        .Send("* 1 FETCH (UID 7 BODYSTRUCTURE " + deep + ")\r\n${b} OK done\r\n")
        .ExpectEof(60);
    Case("a structure 100 000 deep", hostile, imapPort, server, [](bench_web::Browser& b, const std::string& cookie) {
      b.Http("GET", "/lvwm/dataarea.asp", cookie);
      b.Http("GET", "/lvwm/open.asp?f_MsgNum=1&f_BodyNum=0", cookie);
    });
  }
  if (runs("hostile")) std::printf("the host %s\n", kill(hostile.pid, 0) == 0 ? "served every case" : "HAS ENDED");
  hostile.Stop();

  // 50 sessions at once, each on a mailbox of 1000 messages, after one session
  // each on a mailbox of 10,000 and of 50,000.
  vqtest::DovecotServer dovecot;
  // 50 mailboxes of 1000 messages: logins of one mailbox at once wait
  // their turns as a guessing attack's would.
  constexpr int kSessions = 50;
  for (int i = 0; i < kSessions; ++i) dovecot.AddUser(std::to_string(3001 + i), "1357");
  const int large[] = {10000, 50000};
  for (int n : large) dovecot.AddUser(std::to_string(n), "1357");
  bool filled = dovecot.Start(&error);
  for (int i = 0; i < kSessions && (runs("many") || runs("outside")); ++i)
    filled = filled && bench_mailbox::Fill(dovecot.port(), std::to_string(3001 + i), "1357", "Many message", 1000);
  for (int n : large)
    filled = filled &&
             (!runs("large") || bench_mailbox::Fill(dovecot.port(), std::to_string(n), "1357", "Large message", n));
  if (!filled) {
    std::fprintf(stderr, "setting up the mailbox: %s\n", error.c_str());
    return 1;
  }
  Host host;
  if (!host.Start(machine, "127.0.0.1:" + std::to_string(dovecot.port()), "sessions")) return 1;
  {
    bench_web::Browser warm(host.port);
    std::string cookie;
    warm.Http("GET", "/lvwm/main.asp?locale=en", "", "", &cookie);
  }
  for (int n : large) {
    if (!runs("large")) break;
    const double before = Settled(host.pid);
    ResetPeak(host.pid);
    bench_web::Browser b(host.port);
    std::string cookie;
    const bool in = LogIn(b, &cookie, std::to_string(n), "1357");
    const std::string list = in ? b.Http("GET", "/lvwm/dataarea.asp", cookie) : "";
    const bool whole = list.find("Large message " + std::to_string(n)) != std::string::npos &&
                       list.find("</HTML>") != std::string::npos;
    const bool out = in && bench_web::Logout(b, cookie);
    const double peak = PeakMb(host.pid);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const double after = ResidentMb(host.pid);
    std::printf(
        "one session, %d messages: list %s, %s; before %.1f MB, peak %.1f MB, 30 s after the logout %.1f MB "
        "(+%.1f, goal <= 4)\n",
        n, whole ? "whole" : "NOT WHOLE", out ? "logged out" : "LOGOUT REFUSED", before, peak, after, after - before);
  }
  if (runs("many")) ManyAtOnce(host, kSessions);
  if (runs("outside")) FromOutside(host, kSessions);
  host.Stop();
  return 0;
}
