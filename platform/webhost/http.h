// The HTTP layer of the web host over libmicrohttpd: one listener (plain or
// TLS) whose connections are driven by a few event-loop threads (epoll),
// every exchange bounded (connections, idle time, header lines and their
// size, the time of its head and its body). A request reaches the
// handler whole, with its query and form fields decoded, on a pool of page
// threads: its connection waits suspended meanwhile, so a page that waits
// on a server holds up no other connection and an idle one costs no thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_message.h"

struct MHD_Daemon;
struct sockaddr;

namespace plat {
namespace web {

struct ListenerLimits {
  unsigned maxConnections = 4096;
  unsigned maxConnectionsPerAddress = 64;  // open connections from one client address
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
using BodyLimit = std::function<size_t(const HttpRequest& head)>;

// Threads that run jobs in turn, started as jobs need them up to a bound;
// a thread idle for a while ends.
class PagePool {
 public:
  explicit PagePool(unsigned maxThreads = 1) : max_(maxThreads ? maxThreads : 1) {}
  ~PagePool() { Stop(); }
  // Takes jobs again, with at most `maxThreads` threads.
  void Open(unsigned maxThreads);
  // False once the pool is stopping: the job is not run.
  bool Submit(std::function<void()> job);
  // Runs the jobs taken, then waits for every thread to end.
  void Stop();
  unsigned Threads() const;

 private:
  void Work();
  mutable std::mutex lock_;
  std::condition_variable wake_, ended_;
  std::deque<std::function<void()>> jobs_;
  unsigned max_, threads_ = 0, idle_ = 0;
  bool stopping_ = false;
};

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
  PagePool pages_;
  std::string certPem_, keyPem_;  // must outlive the daemon
  std::atomic<int> inFlight_{0};
  std::mutex connectionsLock_;
  std::condition_variable watchWake_;
  bool watchStop_ = false;
  std::set<Connection*> connections_;
  std::thread watcher_;
};

}  // namespace web
}  // namespace plat
