// The HTTP layer of the web host over libmicrohttpd: one listener (plain or
// TLS) whose connections are driven by a few event-loop threads (epoll),
// every exchange bounded (connections, idle time, header lines and their
// size, the time of its head and its body). A request reaches the
// handler whole, with its query and form fields decoded: on the event
// thread when it waits on nothing (a file), else on a pool of page threads
// in turn with its session's other requests, its connection suspended
// meanwhile, so a page that waits on a server holds up no other connection
// and an idle one, or one waiting for its session, costs no thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "page_pool.h"
#include "platform/http_message.h"

struct MHD_Daemon;
struct sockaddr;

namespace plat {
namespace web {

struct ListenerLimits {
  // Open connections, and of those from one client address. Past either,
  // an idle kept-alive connection of that address (of the address that
  // holds most, failing that one whose head is still coming) is closed for
  // the new one; without one, the new one's request is answered 429 (503).
  unsigned maxConnections = 4096;
  unsigned maxConnectionsPerAddress = 1024;
  // An IPv6 client is the prefix of this many bits of its address, for
  // every share of an address.
  unsigned ipv6PrefixBits = 64;
  // Requests of one client address whose body is still coming; more are
  // answered 429, so slow bodies from a few addresses cannot fill the host.
  unsigned bodiesPerAddress = 64;
  // TLS: new connections of one client address a second, each a full
  // handshake on an event thread, and twice that at once; more are closed
  // as they come, so one address's handshakes cannot hold up the pages of
  // the others on those threads. 0: no bound.
  unsigned handshakesPerAddress = 64;
  unsigned idleSeconds = 30;
  // A request's head (and the TLS handshake before it) must be whole this
  // long after the connection opened or its previous exchange ended, however
  // slowly its bytes come.
  unsigned headSeconds = 10;
  // A request's body must be whole within this plus the time its size
  // takes at minBytesPerSecond.
  unsigned bodySeconds = 10;
  size_t minBytesPerSecond = 16 * 1024;
  size_t maxBody = 64 * 1024;  // unless the body limit of the listener says more
  size_t maxHeaderBytes = 16 * 1024;
  unsigned maxHeaders = 64;
  unsigned eventThreads = 2;
  unsigned maxPageThreads = 256;  // pages run at once; more wait for one to end
  // Of those, the most the requests of one client address hold, and the
  // most the requests without a logged-in session (login posts) hold.
  unsigned pageThreadsPerAddress = 64;
  unsigned anonymousPageThreads = 64;
  // The most the login posts hold, beside those: each address's one at a
  // time, so logins that a server holds for its failure delay hold one
  // thread for each address they come from, and a login from another
  // address still finds one.
  unsigned loginPageThreads = 128;
  // The requests of one session wait in turn, this many at most beyond the
  // running one; more are answered 503.
  unsigned sessionQueue = 8;
};

// Where a request runs: on the event thread that read it (a file: quick,
// waiting on nothing), or on a page thread in turn with the other requests
// of its lane (a session).
struct Route {
  bool here = false;
  std::string lane;        // none: runs beside any other
  bool anonymous = false;  // no logged-in session: within the share of those
  bool login = false;      // a login post: within the share of those instead
  int64_t delayMs = 0;     // waits this long first, its connection suspended
  std::shared_ptr<void> hold;  // kept until the request has ended
  // Set: the request waits, its connection suspended, until `gate` calls
  // the function it is given (at once or later), or delayMs have passed.
  std::function<void(std::function<void()> go)> gate;
  // Run once the request has gone to its lane or been answered.
  std::function<void()> after;
  // The words of the 503 that a full lane answers, in its session's
  // language; asked only then. The host's own when unset or empty.
  std::function<std::string()> busyText;
};

// What the TLS listener offers: TLS 1.2 and 1.3, key exchanges with
// forward secrecy only, AEAD ciphers only, no SHA-1 signatures.
extern const char kTlsPriorities[];

// Decodes %XX and (when plus is true) '+' as a blank; false on a bad escape.
bool PercentDecode(const std::string& in, bool plus, std::string* out);
// Splits "a=1&b=2" into decoded fields; bad pieces are dropped.
Fields ParseUrlEncoded(const std::string& text);

using Handler = std::function<void(const HttpRequest&, HttpResponse*)>;
// Fills a response with a short error page.
using ErrorPage = std::function<void(int status, const std::string& text, HttpResponse*)>;
// The largest body a request may send, from its head (method, target,
// headers, client address); no more than the limits' maxBody when unset.
// `hold` is kept until the request has ended (its body let go); `busy`
// answers a body larger than maxBody 503, as one like it is in flight.
struct BodyGrant {
  size_t limit = 0;
  bool busy = false;
  std::shared_ptr<void> hold;
};
using BodyLimit = std::function<BodyGrant(const HttpRequest& head)>;
// An answer or a body at least this large is let go with its request, and
// a lane waits for its answer to be sent.
constexpr size_t kLargeExchange = 256 * 1024;

class HttpListener {
 public:
  HttpListener() = default;
  ~HttpListener() { Stop(); }
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // certPem and keyPem empty: plain HTTP. port 0: any free port.
  bool Start(const std::string& address, int port, const std::string& certPem, const std::string& keyPem,
             const ListenerLimits& limits, Handler handler, ErrorPage errorPage, std::string* error);
  // Set before Start.
  void SetBodyLimit(BodyLimit limit) { bodyLimit_ = std::move(limit); }
  // Set before Start: where each whole request runs; without it, every one
  // on a page thread, in no lane.
  void SetRouter(std::function<Route(HttpRequest&)> router) { router_ = std::move(router); }
  // Set before Start: called once a large answer or body has been let go.
  void SetAfterLarge(std::function<void()> after) { afterLarge_ = std::move(after); }
  // Before Start: the listener opens no socket of its own and serves only
  // the connections handed to AddConnection (a gate that accepts them).
  void TakeConnectionsOnly() { takesOnly_ = true; }
  // Serves a connection accepted elsewhere as one from `client`: the limits
  // of that address apply and the pages see it. The listener owns the socket
  // from here; false when refused (it is closed then).
  bool AddConnection(int fd, const sockaddr* client, unsigned clientSize);
  // Stops accepting new connections.
  void Quiesce();
  // Requests begun and not finished.
  int InFlight() const { return inFlight_.load(); }
  void Stop();
  int port() const { return port_; }
  bool secure() const { return secure_; }

 private:
  struct Exchange;
  struct Connection;
  friend struct ListenerCallbacks;
  // Closes the connections whose head or body is late.
  void WatchDeadlines();

  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  bool secure_ = false;
  bool takesOnly_ = false;
  ListenerLimits limits_;
  Handler handler_;
  ErrorPage errorPage_;
  BodyLimit bodyLimit_;
  std::function<Route(HttpRequest&)> router_;
  std::function<void()> afterLarge_;
  PagePool pages_;
  std::string certPem_, keyPem_;  // must outlive the daemon
  std::atomic<int> inFlight_{0};
  std::mutex connectionsLock_;
  std::condition_variable watchWake_;
  bool watchStop_ = false;
  std::set<Connection*> connections_;
  std::multimap<int64_t, std::function<void()>> delayed_;  // by when they go to the page threads
  std::map<std::string, unsigned> perAddress_;             // the places of each address
  std::map<std::string, unsigned> bodies_;                 // the bodies coming from each address
  struct Handshakes {
    double left;  // of the address's handshakes at once
    int64_t at;
  };
  std::map<std::string, Handshakes> handshakes_;  // of the addresses that connected lately
  // What the accept policy decided for each address's sockets the library
  // has accepted and not yet told of (0: a place taken, else the refusal).
  struct Reservation {
    int64_t at;
    int refusal;
  };
  std::map<std::string, std::deque<Reservation>> reserved_;
  unsigned refusedHeld_ = 0;  // refused connections kept open to be told so
  unsigned open_ = 0;
  std::thread watcher_;
};

}  // namespace web
}  // namespace plat
