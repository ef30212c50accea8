// The web host's connections and their limits: kept connections, pages
// that wait, slow, idle and flooding clients, the deadlines of a request,
// connections handed over, the clients a balancer names and the TLS
// handshakes of one address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http.h"
#include "webhost_fixture.h"
#include "proxy_protocol.h"
#include "platform/wait_until.h"
#include "test_servers.h"

namespace {

using namespace webhost_fixture;

// A connection kept open between requests, as browsers keep theirs, from
// the loopback address `from` (host order).
class KeptConnection {
 public:
  explicit KeptConnection(int port, uint32_t from = INADDR_LOOPBACK) : fd_(vqtest::ConnectLoopback(port, 20, from)) {}
  ~KeptConnection() {
    if (fd_ >= 0) close(fd_);
  }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // The status of one GET on this connection; 0 when no whole answer came.
  int Get(const std::string& path) {
    const std::string raw = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (fd_ < 0 || send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) return 0;
    size_t end;
    while ((end = data_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return 0;
    std::smatch m;
    const std::string head = data_.substr(0, end + 2);
    if (!std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase))) return 0;
    const size_t length = std::stoul(m[1]);
    while (data_.size() < end + 4 + length)
      if (!Fill()) return 0;
    data_.erase(0, end + 4 + length);
    return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  }

 private:
  bool Fill() {
    char buf[16384];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string data_;
};

// A page that waits (here an extension held by the test) holds up no other
// browser's connection, however many connections the host keeps open.
TEST_F(WebHostTest, APageThatWaitsHoldsUpNoOtherConnection) {
  const std::string gate = g_host->machine.path() + "/gate";
  const char* file = "/site/style.css";
  // A host of the same store, without pages, that lets kept connections
  // idle for as long as a slow machine takes to open them all.
  HostOptions o = Options();
  o.scripts = nullptr;
  o.idleSeconds = o.headSeconds = 300;
  WebHost host(o);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  KeptConnection waiter(host.port());
  ASSERT_EQ(waiter.Get(file), 200);
  std::vector<std::unique_ptr<KeptConnection>> others;
  // Many browsers: the host keeps only so many connections of one address.
  for (int i = 0; i < 300; ++i) {
    others.push_back(std::make_unique<KeptConnection>(host.port(), INADDR_LOOPBACK + 256 + uint32_t(i)));
    ASSERT_EQ(others.back()->Get(file), 200) << i;
  }
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  int waited = 0;
  std::thread page([&] { waited = waiter.Get("/site/Echo.dll?wait=" + gate); });
  struct stat st;
  const bool entered = plat_test::WaitUntil([&] { return stat((gate + ".entered").c_str(), &st) == 0; });
  int answered = 0;
  if (entered)
    for (auto& c : others) answered += c->Get(file) == 200;
  // The page goes on once the pipe has a byte (no reader: it has ended already).
  const int release = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (release >= 0) {
    (void)!write(release, "\n", 1);
    close(release);
  }
  page.join();
  ASSERT_TRUE(entered);
  EXPECT_EQ(answered, 300);
  EXPECT_EQ(waited, 201);
}

// Connections that never finish their request, or send nothing, from one
// address hold up no browser of another address.
TEST_F(WebHostTest, SlowAndIdleConnectionsFromOneAddressHoldUpNoOtherBrowser) {
  constexpr int kFlood = 1100;
  std::vector<int> fds;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) continue;
    // Half begin a request head and go on no further; half send nothing.
    if (i % 2 == 0) (void)!send(fd, "GET /site/start.asp HTTP/1.1\r\nHo", 32, MSG_NOSIGNAL);
  }
  Browser b(port(), "Patient");
  b.SetFrom("127.0.0.2");
  b.SetTimeout(5);  // far beyond what a page takes; the flood would hold it for the host's idle limit
  double slowest = 0;
  int served = 0;
  for (const char* page :
       {"/site/start.asp", "/site/page.asp", "/site/page.asp?text=again", "/site/style.css", "/site/help/help.html"}) {
    const auto t0 = std::chrono::steady_clock::now();
    const Reply r = b.Get(page);
    slowest =
        std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(r.status, 200) << page;
    served += r.status == 200;
  }
  std::printf("during %d slow and idle connections: %d of 5 pages served, slowest %.0f ms\n", kFlood, served, slowest);
  for (int fd : fds) close(fd);
}

// A crowd of browsers behind one address (an office behind NAT), each as
// Chromium keeps its connections, all visit at once: every visit completes.
TEST_F(WebHostTest, ACrowdBehindOneAddressIsServed) {
  constexpr int kBrowsers = 300;
  std::vector<std::unique_ptr<webhost_test::CrowdBrowser>> crowd;
  for (int i = 0; i < kBrowsers; ++i)
    crowd.push_back(std::make_unique<webhost_test::CrowdBrowser>(port(), "127.0.0.50", "Crowd/" + std::to_string(i)));
  std::atomic<int> next{0}, completed{0}, failed{0};
  const auto visit = [&](webhost_test::CrowdBrowser& b) {
    if (b.Get("/site/start.asp").status != 200) return false;
    // The frames of the window at once.
    for (const Reply& r : b.Fetch({{"GET", "/site/page.asp?text=nav", ""},
                                   {"GET", "/site/page.asp?text=content", ""},
                                   {"GET", "/site/page.asp?text=header", ""},
                                   {"GET", "/site/style.css", ""},
                                   {"GET", "/site/help/help.html", ""}}))
      if (r.status != 200) return false;
    return b.Post("/site/form.asp", "a=1").body == "form 1" && b.Get("/site/page.asp").body == "page";
  };
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      // Each browser keeps its connections open once its visit is done, as
      // browsers do, while the others visit.
      for (int i; (i = next++) < kBrowsers;) (visit(*crowd[size_t(i)]) ? completed : failed)++;
    });
  }
  for (auto& t : threads) t.join();
  size_t kept = 0;
  for (auto& b : crowd) kept += b->OpenConnections();
  std::printf(
      "a crowd of %d browsers behind one address: %d visits completed, %d failed, in %.1f s; "
      "%zu connections kept by the browsers\n",
      kBrowsers, completed.load(), failed.load(),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), kept);
  EXPECT_EQ(completed.load(), kBrowsers);
}

// A value of this process's /proc/self/status ("Threads", "VmRSS" in kB).
long ProcessStatus(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

// Floods from many addresses (slow bodies, idle connections, TLS handshakes
// begun and never finished) hold up no browser of another address, and an
// open connection costs the host no thread of its own.
TEST_F(WebHostTest, FloodsFromManyAddressesHoldUpNoOtherBrowser) {
  struct Flood {
    const char* what;
    int addresses;
    bool tls;
    std::string sent;  // what each connection sends, and then nothing more
  };
  const std::vector<Flood> floods = {
      {"slow bodies", 10, false,
       "POST /site/form.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 60000\r\n\r\na"},
      {"idle connections", 20, false, ""},
      // The first bytes of a ClientHello.
      {"half-open TLS", 20, true, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
  };
  const long threadsBefore = ProcessStatus("Threads"), rssBefore = ProcessStatus("VmRSS");
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.what);
    const int target = f.tls ? tlsPort() : port();
    std::vector<int> fds;
    for (int a = 0; a < f.addresses; ++a) {
      for (int i = 0; i < 64; ++i) {
        const int fd = vqtest::ConnectLoopback(target, 20, INADDR_LOOPBACK + 0x10000 + uint32_t(a) * 256);
        if (fd < 0) break;
        fds.push_back(fd);
        if (!f.sent.empty()) (void)!send(fd, f.sent.data(), f.sent.size(), MSG_NOSIGNAL);
      }
    }
    EXPECT_EQ(fds.size(), size_t(f.addresses) * 64);
    Browser b(port(), "Patient");
    b.SetFrom("127.0.0.2");
    b.SetTimeout(5);  // far beyond what a page takes; the flood would hold it for the host's idle limit
    double slowest = 0;
    int served = 0;
    const Reply first = f.tls ? b.Get("/secure/start.asp", true, tlsPort()) : b.Get("/site/start.asp");
    served += first.status == 200;
    for (const char* page : {"/page.asp", "/page.asp?text=again", "/style.css", "/help/help.html"}) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::string path = std::string(f.tls ? "/secure" : "/site") + page;
      const Reply r = f.tls ? b.Get(path, true, tlsPort()) : b.Get(path);
      slowest =
          std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      EXPECT_EQ(r.status, 200) << path;
      served += r.status == 200;
    }
    const long threads = ProcessStatus("Threads"), rss = ProcessStatus("VmRSS");
    std::printf(
        "%s, %zu connections from %d addresses: %d of 5 pages served, slowest %.0f ms; "
        "threads %ld -> %ld, resident %ld -> %ld MB\n",
        f.what, fds.size(), f.addresses, served, slowest, threadsBefore, threads, rssBefore / 1024, rss / 1024);
    // A connection is no thread: the pages' few threads serve all of them.
    EXPECT_LT(threads - threadsBefore, 100);
    for (int fd : fds) close(fd);
  }
}

// A request's head, and then its body, has a deadline of its own: a client
// that sends it a byte at a time, or nothing, is closed however busy it
// keeps the connection.
TEST_F(WebHostTest, ARequestThatComesTooSlowlyIsCutOff) {
  HostOptions o = Options();
  o.headSeconds = 1;
  o.bodySeconds = 1;
  o.minBytesPerSecond = 60000;
  WebHost small(o);
  std::string error;
  ASSERT_TRUE(small.Start(&error)) << error;
  const auto open = [&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(small.port()));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  };
  // Whether the host has closed the connection; waits up to `ms` for a sign.
  const auto closed = [](int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  };
  const int idle = open();
  struct Slow {
    const char* what;
    std::string whole, trickled;  // sent at once, then a byte at a time
  };
  const Slow cases[] = {
      {"a head", "", "GET /site/start.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a')},
      {"a body", "POST /site/form.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n",
       std::string(60000, 'a')},
  };
  for (const Slow& c : cases) {
    const int slow = open();
    bool cut = send(slow, c.whole.data(), c.whole.size(), MSG_NOSIGNAL) != ssize_t(c.whole.size());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (size_t i = 0; !cut && i < c.trickled.size() && std::chrono::steady_clock::now() < end; ++i) {
      if (send(slow, &c.trickled[i], 1, MSG_NOSIGNAL) != 1)
        cut = true;
      else
        cut = closed(slow, 100);
    }
    EXPECT_TRUE(cut) << c.what << " that keeps coming, a byte at a time, is still cut off";
    close(slow);
  }
  EXPECT_TRUE(plat_test::WaitUntil([&] { return closed(idle, 100); }));
  close(idle);
  // A whole request is answered, and a kept connection serves its next one.
  KeptConnection kept(small.port());
  EXPECT_EQ(kept.Get("/site/style.css"), 200);
  EXPECT_EQ(kept.Get("/site/style.css"), 200);
  small.Stop();
}

// A connection accepted elsewhere and handed to the listener is served as
// one from the address it is handed with, under that address's limits.
TEST(HttpListener, AConnectionHandedOverIsServedAsFromItsGivenAddress) {
  ListenerLimits limits;
  limits.maxConnectionsPerAddress = 1;
  HttpListener listener;
  std::string error;
  ASSERT_TRUE(listener.Start(
      "127.0.0.1", 0, "", "", limits, [](const HttpRequest& r, HttpResponse* out) { out->body = r.remoteAddr; },
      nullptr, &error))
      << error;
  // The test's own listening socket stands for the accept path.
  int serverPort = 0;
  const int server = vqtest::ListenLoopback(&serverPort);
  ASSERT_GE(server, 0);
  sockaddr_in client{};
  client.sin_family = AF_INET;
  client.sin_port = htons(40000);
  ASSERT_EQ(inet_pton(AF_INET, "127.9.9.9", &client.sin_addr), 1);
  const auto handOver = [&](int* clientFd) {
    *clientFd = vqtest::ConnectLoopback(serverPort, 20);
    const int accepted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    return accepted >= 0 && listener.AddConnection(accepted, reinterpret_cast<sockaddr*>(&client), sizeof client);
  };
  int first = -1, second = -1;
  ASSERT_TRUE(handOver(&first));
  const std::string get = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(first, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while (answer.find("127.9.9.9") == std::string::npos && (n = recv(first, buf, sizeof buf, 0)) > 0)
    answer.append(buf, size_t(n));
  EXPECT_HAS(answer, "\r\n\r\n127.9.9.9");
  // One connection of that address is in a request: a second is over its
  // limit, and is told so.
  const std::string begun = "GET /x HTTP/1.1\r\n";
  ASSERT_EQ(send(first, begun.data(), begun.size(), MSG_NOSIGNAL), ssize_t(begun.size()));
  ASSERT_TRUE(plat_test::WaitUntil([&] { return listener.InFlight() == 1; }));
  ASSERT_TRUE(handOver(&second));
  ASSERT_EQ(send(second, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
  answer.clear();
  while ((n = recv(second, buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
  EXPECT_EQ(answer.rfind("HTTP/1.1 429", 0), 0u) << answer;
  EXPECT_HAS(answer, "Retry-After: ");
  close(first);
  close(second);
  close(server);
  listener.Stop();
}

// A PROXY v2 header as a balancer sends it: PROXY (or LOCAL) over TCP, the
// client's and the balancer's addresses and ports, and `extra` bytes of
// further fields.
std::string ProxyHeaderBytes(const std::string& client, bool local = false, size_t extra = 0) {
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  in6_addr a6{};
  const bool v6 = inet_pton(AF_INET6, client.c_str(), &a6) == 1;
  h += static_cast<char>(local ? 0x20 : 0x21);
  h += static_cast<char>(v6 ? 0x21 : 0x11);
  const size_t length = (v6 ? 36 : 12) + extra;
  h += static_cast<char>(length >> 8);
  h += static_cast<char>(length & 0xFF);
  if (v6) {
    h.append(reinterpret_cast<const char*>(&a6), 16);
    h.append(reinterpret_cast<const char*>(&in6addr_loopback), 16);
  } else {
    in_addr a4{};
    inet_pton(AF_INET, client.c_str(), &a4);
    h.append(reinterpret_cast<const char*>(&a4), 4);
    h.append("\x7f\0\0\x01", 4);
  }
  h.append("\x30\x39\x1f\x90", 4);  // ports 12345 and 8080
  h.append(extra, '\x04');          // NOOP fields
  return h;
}

TEST(ProxyHeader, GoodTruncatedAndHostileHeaders) {
  const std::string request = "GET / HTTP/1.1\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    ProxyParse result;
    std::string client;  // "" for the balancer's own connection
  };
  std::string badVersion = ProxyHeaderBytes("10.1.2.3");
  badVersion[12] = 0x11;
  std::string badCommand = ProxyHeaderBytes("10.1.2.3");
  badCommand[12] = 0x22;
  std::string datagram = ProxyHeaderBytes("10.1.2.3");
  datagram[13] = 0x12;
  std::string shortAddresses = ProxyHeaderBytes("10.1.2.3");
  shortAddresses[15] = 4;
  std::string huge = ProxyHeaderBytes("10.1.2.3");
  huge[14] = huge[15] = '\xFF';
  const Case cases[] = {
      {"IPv4", ProxyHeaderBytes("10.1.2.3") + request, ProxyParse::kDone, "10.1.2.3"},
      {"IPv6", ProxyHeaderBytes("2001:db8::7") + request, ProxyParse::kDone, "2001:db8::7"},
      {"IPv4 mapped into IPv6", ProxyHeaderBytes("::ffff:10.9.8.7") + request, ProxyParse::kDone, "10.9.8.7"},
      {"further fields", ProxyHeaderBytes("10.1.2.3", false, 300) + request, ProxyParse::kDone, "10.1.2.3"},
      {"a health check (LOCAL)", ProxyHeaderBytes("10.1.2.3", true) + request, ProxyParse::kDone, ""},
      {"plain HTTP", request, ProxyParse::kBad, ""},
      {"the text version", "PROXY TCP4 10.1.2.3 127.0.0.1 12345 8080\r\n" + request, ProxyParse::kBad, ""},
      {"version 1 in the binary form", badVersion, ProxyParse::kBad, ""},
      {"an unknown command", badCommand, ProxyParse::kBad, ""},
      {"a datagram client", datagram, ProxyParse::kBad, ""},
      {"addresses longer than the header", shortAddresses, ProxyParse::kBad, ""},
      {"a length beyond any balancer's", huge, ProxyParse::kBad, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
    ProxyHeader h;
    size_t need = 0;
    ASSERT_EQ(ParseProxyHeader(data, c.bytes.size(), &h, &need), c.result);
    if (c.result != ProxyParse::kDone) continue;
    EXPECT_EQ(h.size, c.bytes.size() - request.size());
    EXPECT_EQ(h.local, c.client.empty());
    if (!c.client.empty()) {
      char text[INET6_ADDRSTRLEN] = "";
      const void* a = h.client.ss_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(h.client).sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(h.client).sin6_addr);
      inet_ntop(h.client.ss_family, a, text, sizeof text);
      EXPECT_EQ(text, c.client);
    }
    // Cut short anywhere, it asks for more, and never for a byte past its end.
    for (size_t n = 0; n < h.size; ++n) {
      ProxyHeader part;
      size_t more = 0;
      ASSERT_EQ(ParseProxyHeader(data, n, &part, &more), ProxyParse::kNeedMore) << n;
      EXPECT_GT(more, n);
      EXPECT_LE(more, h.size);
    }
  }
  // Hostile bytes are refused as soon as they differ, not after waiting for more.
  ProxyHeader h;
  size_t need = 0;
  EXPECT_EQ(ParseProxyHeader(reinterpret_cast<const unsigned char*>("GET"), 3, &h, &need), ProxyParse::kBad);
}

// Behind a balancer the host counts the client the balancer names, and
// believes only the balancers it was told of.
TEST_F(WebHostTest, TheClientABalancerNamesIsTheOneItsLimitsCount) {
  HostOptions o = Options();
  o.balancers = {"127.0.0.9"};
  o.maxConnectionsPerAddress = 2;
  o.headSeconds = 1;
  WebHost gated(o);
  std::string error;
  ASSERT_TRUE(gated.Start(&error)) << error;
  const std::string echo = "GET /site/Echo.dll HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto through = [&](const std::string& header, const std::string& from = "127.0.0.9") {
    return webhost_test::Exchange(gated.port(), header + echo, false, from, "", 10);
  };
  EXPECT_HAS(through(ProxyHeaderBytes("10.20.30.40")).body, "REMOTE_ADDR=10.20.30.40\n");
  EXPECT_HAS(through(ProxyHeaderBytes("2001:db8::5")).body, "REMOTE_ADDR=2001:db8::5\n");
  EXPECT_HAS(through(ProxyHeaderBytes("10.20.30.40", true)).body, "REMOTE_ADDR=127.0.0.9\n");
  EXPECT_HAS(through("", "127.0.0.2").body, "REMOTE_ADDR=127.0.0.2\n");
  // From anywhere else a header names no one: it is a bad request.
  const Reply forged = through(ProxyHeaderBytes("10.20.30.40"), "127.0.0.2");
  EXPECT_LACKS(forged.body, "10.20.30.40");
  EXPECT_NE(forged.status, 200);
  // A balancer's connection without a good header is closed unanswered.
  EXPECT_EQ(through("").status, 0);
  EXPECT_EQ(through("PROXY TCP4 10.20.30.40 127.0.0.1 1 2\r\n").status, 0);

  // A header that stops half way is cut off within the head deadline.
  const auto opened = [&](const std::string& bytes) {
    const int fd = vqtest::ConnectLoopback(gated.port(), 10, 0x7f000009);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return fd;
  };
  const auto closed = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 100) > 0 && recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
  };
  const int slow = opened(ProxyHeaderBytes("10.20.30.41").substr(0, 20));
  EXPECT_TRUE(plat_test::WaitUntil([&] { return closed(slow); }));
  close(slow);

  gated.Stop();

  // Two connections of one client fill its share; another client is served.
  // They come in one burst, and stay open longer than a slow machine takes.
  o.headSeconds = 30;
  WebHost held(o);
  ASSERT_TRUE(held.Start(&error)) << error;
  const auto to = [&](const std::string& header) {
    return webhost_test::Exchange(held.port(), header + echo, false, "127.0.0.9", "", 10);
  };
  int fds[3];
  for (int& fd : fds) {
    fd = vqtest::ConnectLoopback(held.port(), 10, 0x7f000009);
    ASSERT_GE(fd, 0);
  }
  // Each sends its head and withholds its body, so the two taken in stay
  // open whatever order the gate hands them over in, and the third is told
  // at once.
  const std::string post =
      ProxyHeaderBytes("10.0.0.1") +
      "POST /site/Echo.dll HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 4\r\n\r\n";
  for (int fd : fds) ASSERT_EQ(send(fd, post.data(), post.size(), MSG_NOSIGNAL), static_cast<ssize_t>(post.size()));
  const auto answer = [](int fd) {
    std::string got;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, size_t(n));
    }
    return got;
  };
  const auto answered = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  };
  int told = -1;
  ASSERT_TRUE(plat_test::WaitUntil([&] {
    for (int i = 0; i < 3 && told < 0; ++i)
      if (answered(fds[i])) told = i;
    return told >= 0;
  }));
  const std::string refusal = answer(fds[told]);
  EXPECT_EQ(refusal.rfind("HTTP/1.1 429", 0), 0u) << refusal;
  EXPECT_HAS(refusal, "Retry-After: ");
  for (int i = 0; i < 3; ++i) {
    if (i == told) continue;
    EXPECT_FALSE(answered(fds[i])) << "a connection within the share was answered before its body came";
    ASSERT_EQ(send(fds[i], "a=1\n", 4, MSG_NOSIGNAL), 4);
    const std::string served = answer(fds[i]);
    EXPECT_EQ(served.rfind("HTTP/1.1 201", 0), 0u) << served;
  }
  EXPECT_HAS(to(ProxyHeaderBytes("10.0.0.2")).body, "REMOTE_ADDR=10.0.0.2\n");
  for (int fd : fds) close(fd);
  held.Stop();
}

// One address's TLS handshakes come at its rate: past its bucket its new
// connections are closed as they come, while another address's handshake
// still goes through.
TEST_F(WebHostTest, TheTlsHandshakesOfOneAddressAreBounded) {
  const auto slurp = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ListenerLimits limits;
  limits.handshakesPerAddress = 4;
  HttpListener tls;
  std::string error;
  ASSERT_TRUE(tls.Start(
      "127.0.0.1", 0, slurp(g_host->cert), slurp(g_host->key), limits,
      [](const HttpRequest&, HttpResponse* out) { out->body = "served"; }, nullptr, &error))
      << error;
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto t0 = std::chrono::steady_clock::now();
  int served = 0;
  for (int i = 0; i < 40; ++i)
    served += webhost_test::Exchange(tls.port(), get, true, "127.0.66.1", "", 10).status == 200;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(served, 8) << "twice the rate at once";
  EXPECT_LE(served, 8 + int(4 * seconds) + 1) << "in " << seconds << " s";
  EXPECT_EQ(webhost_test::Exchange(tls.port(), get, true, "127.0.66.2", "", 10).body, "served");
  tls.Stop();
}

}  // namespace
