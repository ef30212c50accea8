// The shares of one client: one address that holds as many idle
// connections as it can, and opens again each one the host closes, shuts no
// other address out; the addresses of one IPv6 prefix are one client.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "client_key.h"
#include "http.h"
#include "http_client.h"
#include "platform/wait_until.h"
#include "test_servers.h"

using namespace plat::web;

namespace {

// `count` connections from the loopback address `from` that send nothing;
// each one the host closes is opened again, up to `opens` in all.
class IdleFlood {
 public:
  IdleFlood(int port, uint32_t from, int count, int opens)
      : port_(port), from_(from), fds_(size_t(count), -1), opens_(opens) {
    thread_ = std::thread([this] { Run(); });
  }
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int Closed() const { return closed_.load(); }
  int Opened() const { return opened_.load(); }

 private:
  int Open() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    // The port is picked with the whole address pair: re-opens do not run out.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from_);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      close(fd);
      return -1;
    }
    ++opened_;
    return fd;
  }
  void Run() {
    std::vector<pollfd> polled;
    std::vector<size_t> slots;
    while (!stop_) {
      polled.clear();
      slots.clear();
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0 && opened_ < opens_) fds_[i] = Open();
        if (fds_[i] < 0) continue;
        polled.push_back({fds_[i], POLLIN | POLLRDHUP, 0});
        slots.push_back(i);
      }
      if (poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (size_t k = 0; k < polled.size(); ++k) {
        if (!polled[k].revents) continue;
        char c;
        const ssize_t n = recv(polled[k].fd, &c, 1, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
        close(polled[k].fd);
        fds_[slots[k]] = -1;
        ++closed_;
      }
    }
  }
  const int port_;
  const uint32_t from_;
  std::vector<int> fds_;
  const int opens_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0}, closed_{0};
  std::thread thread_;
};

TEST(ConnectionFlood, IdleConnectionsOfOneAddressPastItsShareAreClosedAndOthersAreServed) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr int kFlood = 10000;
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, kFlood + 4096));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, rlim_t(kFlood + 2048)) << "too few files may be open for the flood";

  ListenerLimits limits;
  limits.maxConnections = 512;
  limits.maxConnectionsPerAddress = 64;
  // Far beyond the test: only the refusal may close the flood's connections.
  limits.headSeconds = 120;
  limits.idleSeconds = 120;
  HttpListener listener;
  std::string error;
  ASSERT_TRUE(listener.Start(
      "127.0.0.1", 0, "", "", limits, [](const HttpRequest&, HttpResponse* out) { out->body = "served"; }, nullptr,
      &error))
      << error;

  IdleFlood flood(listener.port(), 0x7f000003, kFlood, 4 * kFlood);
  // The flood has filled its share and been refused past it, closed at once,
  // and is opening again what was closed.
  ASSERT_TRUE(plat_test::WaitUntil([&] { return flood.Closed() >= kFlood / 2 && flood.Opened() >= kFlood * 5 / 4; }))
      << flood.Opened() << " opened, " << flood.Closed() << " closed";

  int served = 0;
  double slowest = 0;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const webhost_test::Reply r = webhost_test::Exchange(
        listener.port(), "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", false, "127.0.0.1", "", 10);
    slowest =
        std::max(slowest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_EQ(r.status, 200) << "page " << i;
    served += r.status == 200 && r.body == "served";
  }
  std::printf(
      "during %d idle connections of one address (%d opened, %d closed by the host): %d of 10 pages "
      "served, slowest %.0f ms\n",
      kFlood, flood.Opened(), flood.Closed(), served, slowest);
  EXPECT_EQ(served, 10);
}

TEST(ClientKey, AnIpv6ClientIsItsPrefixAndAMappedIpv4AddressIsIpv4) {
  const struct {
    const char* address;
    unsigned bits;
    const char* key;
  } cases[] = {
      {"192.0.2.1", 64, "192.0.2.1"},
      {"::ffff:192.0.2.1", 64, "192.0.2.1"},
      {"fd00:6::a", 64, "fd00:6::/64"},
      {"fd00:6::b1:2:3:4", 64, "fd00:6::/64"},
      {"fd00:6:0:1::a", 64, "fd00:6:0:1::/64"},
      {"FD00:6:0:0:FFFF::1", 56, "fd00:6::/56"},
      {"fd00:6:0:ff::1", 56, "fd00:6::/56"},
      {"fd00:6:0:100::1", 56, "fd00:6:0:100::/56"},
      {"fd00:6::a", 60, "fd00:6::/60"},
      {"fd00:6:0:f::a", 60, "fd00:6::/60"},
      {"fd00:6:0:10::a", 60, "fd00:6:0:10::/60"},
      {"fd00:6::a", 128, "fd00:6::a"},
      {"::1", 64, "::/64"},
      {"", 64, ""},
      {"not an address", 64, "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientKey(c.address, c.bits), c.key) << c.address << " /" << c.bits;
}

// Connections handed over as from neighbours in one /64 share its place.
TEST(ConnectionShare, TheAddressesOfOneIpv6PrefixAreOneClient) {
  ListenerLimits limits;
  limits.maxConnectionsPerAddress = 2;
  HttpListener listener;
  std::string error;
  ASSERT_TRUE(listener.Start(
      "127.0.0.1", 0, "", "", limits, [](const HttpRequest& r, HttpResponse* out) { out->body = r.remoteAddr; },
      nullptr, &error))
      << error;
  int serverPort = 0;
  const int server = vqtest::ListenLoopback(&serverPort);
  ASSERT_GE(server, 0);
  std::vector<int> clients;
  const auto from = [&](const char* address) {
    sockaddr_in6 client{};
    client.sin6_family = AF_INET6;
    client.sin6_port = htons(40000);
    EXPECT_EQ(inet_pton(AF_INET6, address, &client.sin6_addr), 1);
    clients.push_back(vqtest::ConnectLoopback(serverPort, 20));
    const int accepted = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_TRUE(accepted >= 0 && listener.AddConnection(accepted, reinterpret_cast<sockaddr*>(&client), sizeof client));
    return clients.back();
  };
  const auto ask = [](int fd) {
    const std::string get = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    std::string answer;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, size_t(n));
    return answer;
  };
  // Two neighbours fill the prefix's share, sending nothing yet.
  const int first = from("fd00:6::a");
  from("fd00:6::b1");
  const std::string third = ask(from("fd00:6::b2"));
  EXPECT_EQ(third.rfind("HTTP/1.1 429", 0), 0u) << third;
  // Another prefix has its own share, and the page sees the address itself.
  EXPECT_NE(ask(from("fd00:7::1")).find("\r\n\r\nfd00:7::1"), std::string::npos);
  EXPECT_NE(ask(first).find("\r\n\r\nfd00:6::a"), std::string::npos);
  for (int fd : clients) close(fd);
  close(server);
  listener.Stop();
}

}  // namespace
