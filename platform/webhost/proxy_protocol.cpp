/*
 * Accepts connections on a thread of its own and hands each to the HTTP listener with the address
 * it stands for. Run polls a wake descriptor, the listening socket and the balancer connections
 * still sending a header. A peer that IsBalancer does not know goes straight to AddConnection; a
 * balancer's waits as a Pending until ParseProxyHeader has a whole header or refuses it, or its
 * deadline passes. The pending table belongs to that thread alone and has no lock; Quiesce and
 * Stop reach it through atomic flags and the wake descriptor. Start fills the settings before it
 * launches the thread.
 */
#include "proxy_protocol.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "http.h"

namespace plat {
namespace web {

namespace {

constexpr unsigned char kSignature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr unsigned kLocal = 0, kProxy = 1;
constexpr unsigned kUnspec = 0, kInet = 1, kInet6 = 2, kUnix = 3;
constexpr unsigned kStream = 1;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An IPv4 address that came as an IPv4-mapped IPv6 one is the IPv4 address.
sockaddr_storage Plain(const sockaddr_storage& in) {
  if (in.ss_family != AF_INET6) return in;
  const auto& a6 = reinterpret_cast<const sockaddr_in6&>(in);
  if (!IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) return in;
  sockaddr_storage out{};
  auto& a4 = reinterpret_cast<sockaddr_in&>(out);
  a4.sin_family = AF_INET;
  a4.sin_port = a6.sin6_port;
  // The IPv4 address is the last 4 of the 16 bytes. It and the port are in network order in both
  // forms, so neither is swapped.
  std::memcpy(&a4.sin_addr, a6.sin6_addr.s6_addr + 12, 4);
  return out;
}

// Ports are not compared, since a peer's source port differs from one connection to the next. Both
// sides must have gone through Plain, or a mapped address and its IPv4 form count as different
// families.
bool SameHost(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b).sin_addr.s_addr;
  if (a.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr)) == 0;
  return false;
}

// A numeric IPv4 or IPv6 address with a port; false when it is neither.
bool NumericAddress(const std::string& text, int port, sockaddr_storage* out, socklen_t* size) {
  *out = sockaddr_storage{};
  // Both names view the same zeroed storage; the family is set only once inet_pton has taken the
  // text.
  auto& a4 = reinterpret_cast<sockaddr_in&>(*out);
  auto& a6 = reinterpret_cast<sockaddr_in6&>(*out);
  if (inet_pton(AF_INET, text.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(port));
    *size = sizeof a4;
  } else if (inet_pton(AF_INET6, text.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    *size = sizeof a6;
  } else {
    return false;
  }
  return true;
}

}  // namespace

ProxyParse ParseProxyHeader(const unsigned char* data, size_t size, ProxyHeader* out, size_t* need) {
  *need = 16;
  // Compares the bytes that have come, 12 at most, so a wrong start is refused before a whole
  // header is there, and an empty input just asks for 16.
  if (std::memcmp(data, kSignature, std::min(size, sizeof kSignature)) != 0) return ProxyParse::kBad;
  if (size < 16) return ProxyParse::kNeedMore;
  const unsigned version = data[12] >> 4, command = data[12] & 0x0F;
  const unsigned family = data[13] >> 4, transport = data[13] & 0x0F;
  if (version != 2 || command > kProxy || family > kUnix || transport > 2) return ProxyParse::kBad;
  // The length is big-endian and counts what follows the first 16 bytes: 0x00 0x0C gives 12, so
  // `need` becomes 28.
  const size_t length = size_t(data[14]) << 8 | data[15];
  *need = 16 + length;
  // A reader with a buffer of kMaxProxyHeader bytes relies on this: kNeedMore never comes with a
  // larger `need`, so the length may be 4080 at most.
  if (*need > kMaxProxyHeader) return ProxyParse::kBad;
  // The addresses must fit in the length the header gives itself.
  const size_t addresses = family == kInet ? 12 : family == kInet6 ? 36 : 0;
  // IPv4 takes 4 + 4 + 2 + 2 bytes, IPv6 16 + 16 + 2 + 2. A greater length is accepted, and `size`
  // covers the extra bytes so that they are skipped.
  if (command == kProxy && addresses && (transport != kStream || length < addresses)) return ProxyParse::kBad;
  if (size < *need) return ProxyParse::kNeedMore;

  *out = ProxyHeader{};
  out->size = *need;
  // A check of the balancer's own, or a client it cannot name by an address
  // (UNSPEC, a local socket): the connection stands for itself.
  out->local = command == kLocal || family == kUnspec || family == kUnix;
  if (out->local) return ProxyParse::kDone;
  const unsigned char* a = data + 16;
  if (family == kInet) {
    auto& sa = reinterpret_cast<sockaddr_in&>(out->client);
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, a, 4);
    // The source port follows both addresses, at 4 + 4 = 8 here and at 16 + 16 = 32 for IPv6,
    // already in network order.
    std::memcpy(&sa.sin_port, a + 8, 2);
    out->clientSize = sizeof(sockaddr_in);
  } else {
    auto& sa = reinterpret_cast<sockaddr_in6&>(out->client);
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, a, 16);
    std::memcpy(&sa.sin6_port, a + 32, 2);
    out->clientSize = sizeof(sockaddr_in6);
    out->client = Plain(out->client);
    if (out->client.ss_family == AF_INET) out->clientSize = sizeof(sockaddr_in);
  }
  return ProxyParse::kDone;
}

bool ParseAddresses(const std::vector<std::string>& texts, std::vector<sockaddr_storage>* out, std::string* bad) {
  out->clear();
  for (const std::string& t : texts) {
    sockaddr_storage s;
    socklen_t size;
    // Port 0 is a filler, as SameHost compares no ports. On failure `out` keeps the addresses read
    // before the bad one.
    if (!NumericAddress(t, 0, &s, &size)) {
      if (bad) *bad = t;
      return false;
    }
    out->push_back(Plain(s));
  }
  return true;
}

// A balancer's connection whose header is on its way.
struct BalancerGate::Pending {
  // -1 marks an entry that was closed or handed over and waits to be erased.
  int fd = -1;
  sockaddr_storage peer{};
  socklen_t peerSize = 0;
  // Deadline for the whole header on the SteadyMs clock; bytes that arrive do not extend it.
  int64_t by = 0;
  size_t have = 0;
  unsigned char data[kMaxProxyHeader];
};

bool BalancerGate::Start(const std::string& address, int port, std::vector<sockaddr_storage> balancers,
                         unsigned headSeconds, unsigned maxPending, HttpListener* listener, std::string* error) {
  balancers_ = std::move(balancers);
  headSeconds_ = headSeconds ? headSeconds : 10;
  maxPending_ = maxPending ? maxPending : 1;
  listener_ = listener;
  sockaddr_storage sa;
  socklen_t size;
  if (!NumericAddress(address, port, &sa, &size)) {
    if (error) *error = "not a numeric address: " + address;
    return false;
  }
  const auto fail = [&] {
    // The text is built before Stop, whose close calls may change errno.
    if (error) *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
    Stop();
    return false;
  };
  listenFd_ = socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return fail();
  const int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), size) != 0 || listen(listenFd_, 1024) != 0) return fail();
  sockaddr_storage bound{};
  socklen_t boundSize = sizeof bound;
  // With port 0 the system picks one, so the port is read back from the socket.
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundSize);
  port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) return fail();
  // A gate started again after Stop still has its old flags, and its thread would end at once if
  // they were not cleared first.
  quiesce_ = false;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

bool BalancerGate::IsBalancer(const sockaddr_storage& peer) const {
  const sockaddr_storage p = Plain(peer);
  for (const auto& b : balancers_) {
    if (SameHost(p, b)) return true;
  }
  return false;
}

void BalancerGate::Run() {
  std::vector<std::unique_ptr<Pending>> pending;
  std::vector<pollfd> fds;
  const auto drop = [&](size_t i) {
    close(pending[i]->fd);
    pending.erase(pending.begin() + static_cast<long>(i));
  };
  while (!stop_) {
    // The socket is closed here and not in Quiesce, so that no descriptor is closed while this
    // thread polls it.
    if (quiesce_ && listenFd_ >= 0) {
      close(listenFd_);
      listenFd_ = -1;
    }
    // A full table of headers on their way leaves new connections in the backlog.
    const bool accepting = listenFd_ >= 0 && pending.size() < maxPending_;
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    if (accepting) fds.push_back({listenFd_, POLLIN, 0});
    // Entry first + i belongs to pending[i]; `first` is 2 while accepting and 1 otherwise. The
    // table must keep its order until the header loop is done.
    const size_t first = fds.size();
    int64_t next = -1;
    for (const auto& p : pending) {
      fds.push_back({p->fd, POLLIN, 0});
      if (next < 0 || p->by < next) next = p->by;
    }
    const int64_t now = SteadyMs();
    // Sleeps until the nearest deadline: 250 ms ahead gives 250, one already past gives 0, and an
    // empty table gives -1, which waits for an event.
    const int timeout = next < 0 ? -1 : int(std::max<int64_t>(0, std::min<int64_t>(next - now, 60000)));
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      // Reading resets the counter; otherwise the eventfd would stay readable and poll would
      // return at once every time.
      uint64_t count;
      (void)!read(wakeFd_, &count, sizeof count);
    }
    // Headers first, before the table changes under the poll entries, and
    // in the order their connections came: the first ones of a client take
    // its share of connections, not one that came after them.
    for (size_t i = 0; i < pending.size(); ++i) {
      if (!fds[first + i].revents) continue;
      Pending& p = *pending[i];
      ProxyHeader header;
      size_t need = 0;
      // Asks how many bytes are wanted: 16 at first, then the full size. An entry still in the
      // table is short of `need`, so recv asks for at least one byte and takes none of the
      // request.
      ParseProxyHeader(p.data, p.have, &header, &need);
      const ssize_t n = recv(p.fd, p.data + p.have, need - p.have, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        close(p.fd);
        p.fd = -1;
        continue;
      }
      p.have += size_t(n);
      const ProxyParse parsed = ParseProxyHeader(p.data, p.have, &header, &need);
      if (parsed == ProxyParse::kNeedMore) continue;
      if (parsed == ProxyParse::kBad) {
        close(p.fd);
      } else if (header.local) {
        listener_->AddConnection(p.fd, reinterpret_cast<sockaddr*>(&p.peer), p.peerSize);
      } else {
        listener_->AddConnection(p.fd, reinterpret_cast<sockaddr*>(&header.client), header.clientSize);
      }
      // The descriptor is closed or handed on by now; -1 keeps the deadline step and the final
      // loop from closing it again.
      p.fd = -1;
    }
    pending.erase(
        std::remove_if(pending.begin(), pending.end(), [](const std::unique_ptr<Pending>& p) { return p->fd < 0; }),
        pending.end());
    const int64_t later = SteadyMs();
    // Runs after the reads, so a header completed in this round wins over its deadline. Going
    // backwards keeps the indexes still to visit right while drop erases.
    for (size_t i = pending.size(); i-- > 0;) {
      if (later >= pending[i]->by) drop(i);
    }
    if (accepting && fds[1].revents) {
      // At most 64 accepts a round, so that a rush of new connections does not hold up headers and
      // deadlines.
      for (int round = 0; round < 64 && pending.size() < maxPending_; ++round) {
        sockaddr_storage peer{};
        socklen_t size = sizeof peer;
        const int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (!IsBalancer(peer)) {
          listener_->AddConnection(fd, reinterpret_cast<sockaddr*>(&peer), size);
          continue;
        }
        auto p = std::make_unique<Pending>();
        p->fd = fd;
        p->peer = peer;
        p->peerSize = size;
        p->by = later + int64_t(headSeconds_) * 1000;
        pending.push_back(std::move(p));
      }
    }
  }
  for (const auto& p : pending) close(p->fd);
}

void BalancerGate::Quiesce() {
  // The flag is set before the write, so that the thread finds it when it wakes.
  quiesce_ = true;
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
  }
}

void BalancerGate::Stop() {
  if (thread_.joinable()) {
    stop_ = true;
    const uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  // Only after the join, when the thread no longer uses the descriptors. A failed Start comes here
  // without a thread, and a second Stop finds both at -1.
  if (listenFd_ >= 0) close(listenFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

}  // namespace web
}  // namespace plat
