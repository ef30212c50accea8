// The CPU one full TLS handshake costs the web host's TLS listener, beside
// `openssl s_server` with the same certificate and key: N handshakes (no
// resumption) against each from a client process of their own, for an
// RSA 2048 and an ECDSA P-256 key. Then a flood of 16 handshaking processes
// of one address against the host, with another user's TLS and plain pages
// timed meanwhile, without and with the bound of one address's handshakes.
//
//   tls_handshake_bench [N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http.h"
#include "http_client.h"
#include "test_servers.h"

// Runs as two programs in one binary: the plain start drives the measurement, and it starts itself
// again with --client to make the handshakes, so the client's CPU stays out of the readings.
// Compare makes a certificate and key, then reads CPU time before and after a client run, from
// getrusage for the listener living in this process and from /proc for the openssl child. Flood
// reuses the files that the last Compare left in the shared directory, so it must run after one.
// Spawn and Wait carry every child process through both.
extern char** environ;

namespace {

// Takes args[0] as a path, with no PATH search, and gives -1 when the start fails. The child is
// the caller's to reap with Wait.
int Spawn(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn call; the const_cast only meets the
  // signature of posix_spawn.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Gives the exit code, or -1 for a child ended by a signal, as the flood clients are.
int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, which ProcessCpuMs turns into 0.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// User and system CPU of a process, in ms.
double ProcessCpuMs(pid_t pid) {
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  std::vector<std::string> fields;
  while (in >> field) fields.push_back(field);
  // Counted from 0, fields 13 and 14 are user and system time in clock ticks. Splitting at blanks
  // holds only while the command name in field 1 has none. At 100 ticks a second, 250 + 50 ticks
  // give 3000 ms, in steps of 10 ms.
  if (fields.size() < 15) return 0;
  return (std::atof(fields[13].c_str()) + std::atof(fields[14].c_str())) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// RUSAGE_SELF adds up all threads of this process but none of its children, so the listener is
// counted and the spawned clients are not.
double SelfCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// The client: `count` full handshakes (each a new session), or until killed
// with count 0. 0 when every one was made.
int Client(int port, int count, const char* from = "127.0.0.1") {
  gnutls_global_init();
  gnutls_certificate_credentials_t credentials;
  gnutls_certificate_allocate_credentials(&credentials);
  int failed = 0;
  for (int i = 0; count == 0 || i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, to{};
    local.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(uint16_t(port));
    const int one = 1;
    // With port 0 in the bind, this leaves the choice of a local port to connect, where one port
    // can serve several destinations. Otherwise each bind would reserve a port by itself, and many
    // short connections could run out of them.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
      close(fd);
      fd = -1;
    }
    if (fd < 0) {
      ++failed;
      continue;
    }
    gnutls_session_t session;
    gnutls_init(&session, GNUTLS_CLIENT);
    // TLS_BENCH_PRIORITIES: what the client offers (GnuTLS priority text).
    if (const char* p = std::getenv("TLS_BENCH_PRIORITIES"))
      gnutls_priority_set_direct(session, p, nullptr);
    else
      gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_transport_set_int(session, fd);
    gnutls_handshake_set_timeout(session, 10000);
    int rc;
    // Non-fatal results, such as an interrupted call or a warning alert, only mean the handshake
    // has to be called again.
    do rc = gnutls_handshake(session);
    while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc < 0)
      ++failed;
    else
      gnutls_bye(session, GNUTLS_SHUT_WR);
    gnutls_deinit(session);
    close(fd);
  }
  return failed ? 1 : 0;
}

// CPU per handshake in ms, already divided by the count.
struct Result {
  double hostMs = 0, opensslMs = 0;
};

Result Compare(const std::string& self, const std::string& dir, const char* keyType, int count) {
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::vector<std::string> make = {"/usr/bin/openssl", "req", "-x509", "-newkey", keyType};
  // "rsa:2048" carries its size in the name, while "ec" needs the curve as an option of its own.
  if (std::string(keyType) == "ec") {
    make.push_back("-pkeyopt");
    make.push_back("ec_paramgen_curve:P-256");
  }
  for (const char* a : {"-nodes", "-sha256", "-days", "2", "-subj", "/CN=127.0.0.1", "-keyout"}) make.push_back(a);
  make.push_back(key);
  make.push_back("-out");
  make.push_back(cert);
  Wait(Spawn(make, true));

  Result r;
  plat::web::HttpListener host;
  std::string error;
  if (!host.Start(
          "127.0.0.1", 0, Slurp(cert), Slurp(key), plat::web::ListenerLimits(),
          [](const plat::web::HttpRequest&, plat::web::HttpResponse* out) { out->body = "ok"; }, nullptr, &error)) {
    std::fprintf(stderr, "host: %s\n", error.c_str());
    std::exit(1);
  }
  // Blocks until the client process has ended, so the CPU readings around a call enclose the whole
  // run.
  const auto run = [&](int port) {
    const pid_t pid = Spawn({self, "--client", std::to_string(port), std::to_string(count)}, false);
    if (Wait(pid) != 0) std::fprintf(stderr, "some handshakes failed\n");
  };
  run(host.port());  // warm
  // Read after the warming run, so first-use costs stay out. With 300 handshakes, a rise of 600 ms
  // gives 2 ms each.
  double before = SelfCpuMs();
  run(host.port());
  r.hostMs = (SelfCpuMs() - before) / count;
  host.Stop();

  const int port = vqtest::FreePort();
  // The accept limit covers the readiness probe and two runs: 601 for a count of 300. Another run
  // or probe here needs a higher limit.
  const pid_t server = Spawn({"/usr/bin/openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                              "-cert", cert, "-key", key, "-no_ticket", "-naccept", std::to_string(2 * count + 1)},
                             true);
  // Tries for about 4 seconds, 20 ms apart, until the server listens; the first connection made is
  // the one extra accept.
  for (int i = 0; i < 200; ++i) {
    const int fd = vqtest::ConnectLoopback(port, 1);
    if (fd >= 0) {
      close(fd);
      break;
    }
    usleep(20000);
  }
  run(port);
  before = ProcessCpuMs(server);
  run(port);
  // The server may already have reached its accept limit and exited. Its /proc entry stays until
  // it is reaped, so this reading must come before Wait.
  r.opensslMs = (ProcessCpuMs(server) - before) / count;
  kill(server, SIGTERM);
  Wait(server);
  return r;
}

// `processes` handshaking as fast as they can from 127.0.0.2, with the
// listener's bound of one address's handshakes (`perAddress` a second, 0
// none), while another user's TLS and plain pages are timed from 127.0.0.1.
void Flood(const std::string& self, const std::string& dir, int processes, unsigned perAddress) {
  plat::web::HttpListener tls, plain;
  std::string error;
  const auto page = [](const plat::web::HttpRequest&, plat::web::HttpResponse* out) { out->body = "ok"; };
  plat::web::ListenerLimits limits;
  limits.handshakesPerAddress = perAddress;
  if (!tls.Start("127.0.0.1", 0, Slurp(dir + "/cert.pem"), Slurp(dir + "/key.pem"), limits, page, nullptr, &error) ||
      !plain.Start("127.0.0.1", 0, "", "", plat::web::ListenerLimits(), page, nullptr, &error)) {
    std::fprintf(stderr, "host: %s\n", error.c_str());
    std::exit(1);
  }
  std::vector<pid_t> flood;
  // A count of 0 keeps each client going until the SIGTERM below.
  for (int i = 0; i < processes; ++i)
    flood.push_back(Spawn({self, "--client", std::to_string(tls.port()), "0", "127.0.0.2"}, true));
  usleep(500 * 1000);  // the flood under way
  double tlsSlowest = 0, plainSlowest = 0;
  int served = 0;
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // 20 rounds of one TLS and one plain page make the 40 that the printed text names; change both
  // together.
  for (int i = 0; i < 20; ++i) {
    for (bool secure : {true, false}) {
      const auto t0 = std::chrono::steady_clock::now();
      const webhost_test::Reply r = webhost_test::Exchange(secure ? tls.port() : plain.port(), get, secure, "", "", 10);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      // Only status 200 counts as served, but the time of a failed exchange still enters the
      // slowest figure.
      served += r.status == 200;
      (secure ? tlsSlowest : plainSlowest) = std::max(secure ? tlsSlowest : plainSlowest, ms);
    }
  }
  // All are signalled before the first wait, so none floods on while another is reaped.
  for (pid_t pid : flood) kill(pid, SIGTERM);
  for (pid_t pid : flood) Wait(pid);
  std::printf(
      "during a flood of %d handshaking processes of one address (its handshakes bounded at %u a second%s): "
      "%d of 40 pages served; slowest TLS page %.0f ms, slowest plain page %.0f ms\n",
      processes, perAddress, perAddress ? "" : ": none", served, tlsSlowest, plainSlowest);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that closes early then causes a write error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 4 && std::string(argv[1]) == "--client")
    return Client(std::atoi(argv[2]), std::atoi(argv[3]), argc > 4 ? argv[4] : "127.0.0.1");
  // Without an argument 300; smaller numbers and text that is no number become 10.
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  char dir[] = "/tmp/tls_bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string self = "/proc/self/exe";
  std::string resolved(4096, '\0');
  const ssize_t n = readlink(self.c_str(), &resolved[0], resolved.size());
  // readlink writes no terminating null, so the string is cut to the length it returned.
  resolved.resize(n > 0 ? size_t(n) : 0);
  // Each pass overwrites the same two files, so the order decides which key the flood uses.
  for (const char* type : {"rsa:2048", "ec"}) {
    const Result r = Compare(resolved, dir, type, count);
    // A ratio of 0 means that no CPU time was read for openssl.
    std::printf("%-8s %d full handshakes: host %.2f ms CPU each, openssl s_server %.2f ms, ratio %.2f\n",
                std::string(type) == "ec" ? "P-256" : type, count, r.hostMs, r.opensslMs,
                r.opensslMs > 0 ? r.hostMs / r.opensslMs : 0);
  }
  // With the last key made (P-256): unbounded, then as the host bounds them.
  for (unsigned perAddress : {0u, plat::web::ListenerLimits().handshakesPerAddress})
    Flood(resolved, dir, 16, perAddress);
  std::system(("rm -rf " + std::string(dir)).c_str());
  return 0;
}
