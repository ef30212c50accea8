// vqwebhost: the web host as a service process ("W3SVC"). Serves the site of
// the configuration store until SIGTERM or SIGINT, with its pid in the
// runtime folder while it listens.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "host/webmail_site.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/webhost.h"

namespace {

// How long the host lets the pages in progress finish once told to end. A
// page waiting on a slow server holds its thread up to the server's
// time-out, which is longer.
constexpr int kStopSeconds = 8;

// Goes to stderr, so standard output carries nothing but the listening line, which a starting
// program reads for the port.
void Usage() {
  std::fprintf(stderr,
               "usage: vqwebhost [--address IP] [--port N] [--tls-port N] [--cert PEM] [--key PEM]\n"
               "                 [--site N] [--server-name NAME] [--max-connections N]\n"
               "                 [--max-connections-per-address N] [--head-seconds SECONDS]\n"
               "                 [--max-sessions N] [--max-sessions-per-mailbox N] [--max-sessions-per-address N]\n"
               "                 [--session-idle SECONDS] [--login-form-seconds SECONDS]\n"
               "                 [--ipv6-prefix BITS] [--balancer IP]...\n"
               "--balancer names a load balancer whose connections open with a PROXY v2 header\n"
               "(HAProxy's send-proxy-v2); the client it names counts for the per-address limits.\n"
               "--ipv6-prefix: the IPv6 clients that count as one for those limits and the login\n"
               "delay share their first BITS bits (default 64: a host is given a /64).\n"
               "Each session keeps its mailbox's list in memory (about 90 MB for 50,000 messages):\n"
               "--max-sessions-per-mailbox (8) and --max-sessions-per-address (512) bound them.\n");
}

// Takes decimal text within low..high and sets *out only on success. strtol stops at the first
// character it can't use, so "80x" fails on what is left over. A number too big for a long comes
// back as LONG_MAX, above each limit used here, and fails the range test.
bool Number(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // Empty text needs its own test: end would point at the closing zero and v would be 0, which
  // --port accepts.
  if (!*text || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  plat::web::HostOptions o = webmail::Options();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Each option takes a value, so the last argument has none: v is null, ok starts false and the
    // chain falls through to its final else.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    long n = 0;
    // The number branches also assign ok inside their condition. With "--port 70000" the name
    // matches, Number fails, ok turns false, and no later branch can match before the else.
    bool ok = v != nullptr;
    if (a == "--address" && ok) o.address = v;
    else if (a == "--port" && ok && (ok = Number(v, 0, 65535, &n))) o.port = int(n);
    else if (a == "--tls-port" && ok && (ok = Number(v, 0, 65535, &n))) o.tlsPort = int(n);
    else if (a == "--cert" && ok) o.certFile = v;
    else if (a == "--key" && ok) o.keyFile = v;
    else if (a == "--site" && ok && (ok = Number(v, 1, 1000000, &n))) o.site = int(n);
    else if (a == "--server-name" && ok) o.serverName = v;
    else if (a == "--balancer" && ok)
      o.balancers.push_back(v);
    else if (a == "--max-connections" && ok && (ok = Number(v, 1, 65536, &n)))
      o.maxConnections = unsigned(n);
    else if (a == "--max-connections-per-address" && ok && (ok = Number(v, 1, 4096, &n)))
      o.maxConnectionsPerAddress = unsigned(n);
    else if (a == "--ipv6-prefix" && ok && (ok = Number(v, 16, 128, &n)))
      o.ipv6PrefixBits = unsigned(n);
    else if (a == "--head-seconds" && ok && (ok = Number(v, 1, 3600, &n))) o.headSeconds = unsigned(n);
    else if (a == "--max-sessions" && ok && (ok = Number(v, 1, 1000000, &n))) o.maxSessions = unsigned(n);
    else if (a == "--max-sessions-per-mailbox" && ok && (ok = Number(v, 1, 1000000, &n)))
      o.maxSessionsPerMailbox = unsigned(n);
    else if (a == "--max-sessions-per-address" && ok && (ok = Number(v, 1, 1000000, &n)))
      o.maxSessionsPerAddress = unsigned(n);
    else if (a == "--session-idle" && ok && (ok = Number(v, 1, 86400, &n))) o.sessionIdleSeconds = unsigned(n);
    else if (a == "--login-form-seconds" && ok && (ok = Number(v, 1, 86400, &n)))
      o.preLoginSeconds = unsigned(n);
    else ok = false;
    if (!ok) {
      Usage();
      return 2;
    }
    // Steps over the value just used; the loop's own ++i then reaches the next option.
    ++i;
  }

  // The two signals are blocked, not handled: one that arrives during start-up stays pending until
  // the sigwait below takes it, so it still leads to an orderly stop.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Every thread the host starts inherits the mask; the main thread takes the signals.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // Writing to a connection the browser has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Every page reads the same settings: from memory, checked once a second.
  plat::RegKey::CacheReadsFor(std::chrono::seconds(1));
  plat::web::WebHost host(o);
  std::string error;
  // Exit status 1 means the host could not start, 2 a wrong command line. No pid file exists yet
  // to be removed.
  if (!host.Start(&error)) {
    std::fprintf(stderr, "vqwebhost: %s\n", error.c_str());
    return 1;
  }
  // Without a runtime folder the host still serves. The empty pidFile tells the later steps that
  // there is nothing to write or remove.
  const std::string runtime = plat::RuntimeDir(&error);
  const std::string pidFile = runtime.empty() ? "" : runtime + "/webhost-W3SVC.pid";
  if (!pidFile.empty()) {
    // Written under another name and then renamed, so a reader never finds a half-written pid. The
    // unnamed stream closes at the end of its statement, which puts the text in the file before
    // the rename.
    const std::string tmp = pidFile + ".tmp";
    std::ofstream(tmp) << getpid() << "\n";
    std::rename(tmp.c_str(), pidFile.c_str());
  }
  // Prints host.port(), not o.port: with --port 0 only the host knows the port it was given.
  std::printf("vqwebhost: listening on %s:%d", o.address.c_str(), host.port());
  if (host.tlsPort()) std::printf(" and %s:%d (TLS)", o.address.c_str(), host.tlsPort());
  std::printf("\n");
  // Output to a file or pipe is buffered in full; without the flush a program waiting for this
  // line would not see it while the host runs.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  std::mutex lock;
  std::condition_variable done;
  bool stopped = false;
  // Stop runs on a thread of its own so that the main thread can limit how long it waits for it.
  std::thread stopper([&] {
    host.Stop();
    std::lock_guard<std::mutex> g(lock);
    stopped = true;
    done.notify_all();
  });
  {
    std::unique_lock<std::mutex> g(lock);
    // The predicate covers a Stop that finished before this wait began, as well as wake-ups
    // without cause. The result is false only if stopped is still unset after the full time.
    if (!done.wait_for(g, std::chrono::seconds(kStopSeconds), [&] { return stopped; })) {
      std::fprintf(stderr, "vqwebhost: pages still waiting after %d seconds; ending without them\n", kStopSeconds);
      std::fflush(stderr);
      if (!pidFile.empty()) unlink(pidFile.c_str());
      // A plain return would destroy the stopper thread while it is still joinable, which calls
      // std::terminate, and the host while Stop is using it. _exit runs no destructors, hence the
      // flush and the unlink by hand just before.
      _exit(0);
    }
  }
  // The thread uses host, lock, done and stopped by reference, so it must have ended before main's
  // locals go.
  stopper.join();
  if (!pidFile.empty()) unlink(pidFile.c_str());
  return 0;
}
