// Browsers in a process of their own, for the web host's benchmark: one
// thread per mailbox, all started together, each a browser session on its
// own kept-alive connection with a browser's header lines and its cookie:
// the start page and its frames, the login and the list frame ("cold"),
// then REFRESHES times the refresh and the list frame ("warm"), and the
// logout.
//
// Usage: browser_clients PORT EXPECTED_ROWS REFRESHES USER [USER ...]
// Prints one line of JSON: {"cold": [seconds...], "warm": [seconds...]};
// exits 1 when a list was incomplete.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_web.h"

namespace {

std::string JsonList(const std::vector<double>& v) {
  std::string text = "[";
  char one[32];
  for (size_t i = 0; i < v.size(); ++i) {
    std::snprintf(one, sizeof one, "%s%.6f", i ? ", " : "", v[i]);
    text += one;
  }
  return text + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT EXPECTED_ROWS REFRESHES USER [USER ...]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const size_t rows = std::strtoul(argv[2], nullptr, 10);
  const int refreshes = std::atoi(argv[3]);
  const std::vector<std::string> users(argv + 4, argv + argc);

  std::mutex lock;
  std::condition_variable go;
  size_t ready = 0;
  std::atomic<bool> complete{true};
  std::vector<double> cold, warm;
  std::vector<std::thread> threads;
  for (const std::string& user : users) {
    threads.emplace_back([&, user] {
      bench_web::Browser b(port, true);
      std::string cookie, id;
      const bool started = bench_web::StartSession(b, &cookie, &id);
      {
        // Every session at its login page before any logs in.
        std::unique_lock<std::mutex> g(lock);
        if (++ready == users.size()) go.notify_all();
        go.wait(g, [&] { return ready == users.size(); });
      }
      std::vector<double> mine;
      double s = 0;
      bool ok = started && bench_web::ColdList(b, user, &cookie, id, rows, &s);
      const double first = s;
      for (int r = 0; ok && r < refreshes; ++r) {
        ok = bench_web::WarmList(b, cookie, rows, &s);
        mine.push_back(s);
      }
      ok = bench_web::Logout(b, cookie) && ok;
      if (!ok) complete = false;
      std::lock_guard<std::mutex> g(lock);
      cold.push_back(first);
      warm.insert(warm.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  std::printf("{\"cold\": %s, \"warm\": %s}\n", JsonList(cold).c_str(), JsonList(warm).c_str());
  if (!complete) std::fprintf(stderr, "some of the browsers' lists were incomplete\n");
  return complete ? 0 : 1;
}
