// The web host's memory over many short browser sessions: 600 times a new
// browser opens the start page, logs in to a 500-message mailbox, shows the
// list and logs out, one after another. A logout ends the session and frees
// its object, mailbox and list at once, so the host's resident memory after
// the last cycle stays near where it was after the first (goal: within
// 50 MB). Prints the resident memory as the cycles go, and the sessions the
// host still holds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench_mailbox.h"
#include "bench_web.h"
#include "platform/isolated_machine.h"
#include "platform/webhost.h"
#include "test_servers.h"

namespace {

// VmRSS of this process, in MB.
double ResidentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 600;
  const int messages = 500;
  plat_test::IsolatedMachine machine;
  vqtest::DovecotServer dovecot;
  dovecot.AddUser("3000", "1357");
  std::string error;
  if (!dovecot.Start(&error) || !bench_mailbox::Fill(dovecot.port(), "3000", "1357", "Cycle message", messages)) {
    std::fprintf(stderr, "setting up the mailbox: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<plat::web::WebHost> started = bench_web::StartHost(dovecot.port(), &error);
  if (!started) {
    std::fprintf(stderr, "setting up: %s\n", error.c_str());
    return 1;
  }
  plat::web::WebHost& host = *started;
  const int port = host.port();
  double first = 0, peak = 0;
  int failed = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= cycles; ++i) {
    bench_web::Browser b(port);
    std::string cookie, id;
    bool ok = bench_web::StartSession(b, &cookie, &id);
    if (ok)
      b.Http("POST", "/lvwm/login.asp", cookie, "f_password=1357&f_playerchoice=&f_sessionid=" + id + "&f_mailbox=3000",
             &cookie);
    ok = ok && b.Http("GET", "/lvwm/dataarea.asp", cookie).find("Cycle message " + std::to_string(messages)) !=
                   std::string::npos;
    ok = ok && bench_web::Logout(b, cookie);
    failed += !ok;
    const double rss = ResidentMb();
    if (i == 1) first = rss;
    if (rss > peak) peak = rss;
    if (i == 1 || i % 100 == 0)
      std::printf("cycle %4d: resident %7.1f MB, sessions held %zu\n", i, rss, host.SessionCount());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double last = ResidentMb();
  std::printf("%d cycles of login + %d-message list + logout in %.1f s (%d failed)\n", cycles, messages, seconds,
              failed);
  std::printf("resident after the first %.1f MB, after the last %.1f MB (growth %.1f MB, goal <= 50), peak %.1f MB\n",
              first, last, last - first, peak);
  host.Stop();
  return failed == 0 ? 0 : 1;
}
