// Connections from a load balancer that names the client: the balancer
// (HAProxy's `send-proxy-v2`) opens each connection with a binary PROXY v2
// header that carries the client's address. The host takes that address
// only on connections from the balancer addresses its operator names; every
// other connection keeps its own peer address and a header on it is just
// bytes of a bad request.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plat {
namespace web {

class HttpListener;

// A balancer's header is never longer than this: the addresses and the few
// extra fields a balancer adds.
constexpr size_t kMaxProxyHeader = 4096;

enum class ProxyParse { kNeedMore, kDone, kBad };

struct ProxyHeader {
  size_t size = 0;  // bytes of the header; the request follows them
  // The balancer's own connection (a health check): the peer's address stands.
  bool local = false;
  sockaddr_storage client{};
  socklen_t clientSize = 0;
};

// Reads a PROXY v2 header from the first `size` bytes of a connection.
// kNeedMore: `*need` says how many bytes the header has in all as far as is
// known, so that a reader never takes a byte of the request after it.
ProxyParse ParseProxyHeader(const unsigned char* data, size_t size, ProxyHeader* out, size_t* need);

// Numeric IPv4 or IPv6 addresses; false with the one that is not.
bool ParseAddresses(const std::vector<std::string>& texts, std::vector<sockaddr_storage>* out, std::string* bad);

// Accepts the connections of one listener itself: those from a balancer
// after their PROXY header (read without blocking, within the head
// deadline), the others at once, and hands each to the listener with the
// client's address.
class BalancerGate {
 public:
  BalancerGate() = default;
  ~BalancerGate() { Stop(); }
  BalancerGate(const BalancerGate&) = delete;
  BalancerGate& operator=(const BalancerGate&) = delete;

  // `listener` was started to take its connections from AddConnection only.
  bool Start(const std::string& address, int port, std::vector<sockaddr_storage> balancers, unsigned headSeconds,
             unsigned maxPending, HttpListener* listener, std::string* error);
  // Accepts no more connections; those whose header is on its way still go on.
  void Quiesce();
  void Stop();
  int port() const { return port_; }

 private:
  struct Pending;
  void Run();
  bool IsBalancer(const sockaddr_storage& peer) const;

  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::vector<sockaddr_storage> balancers_;
  unsigned headSeconds_ = 10;
  unsigned maxPending_ = 512;
  HttpListener* listener_ = nullptr;
  std::atomic<bool> quiesce_{false}, stop_{false};
  std::thread thread_;
};

}  // namespace web
}  // namespace plat
