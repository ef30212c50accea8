// The HTTP layer of the web host over libmicrohttpd: one listener (plain or
// TLS) with a pool of worker threads, every exchange bounded (connections,
// idle time, header lines and their size, body). A request reaches the
// handler whole, with its query and form fields decoded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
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
  unsigned maxConnections = 512;
  unsigned maxConnectionsPerAddress = 64;  // open connections from one client address
  unsigned idleSeconds = 30;
  // A request's head (and the TLS handshake before it) must be whole this
  // long after the connection opened or its previous exchange ended, however
  // slowly its bytes come.
  unsigned headSeconds = 10;
  size_t maxBody = 64 * 1024;
  size_t maxHeaderBytes = 16 * 1024;
  unsigned maxHeaders = 64;
};

// What the TLS listener offers: TLS 1.2 and 1.3, key exchanges with
// forward secrecy only, AEAD ciphers only.
extern const char kTlsPriorities[];

// Decodes %XX and (when plus is true) '+' as a blank; false on a bad escape.
bool PercentDecode(const std::string& in, bool plus, std::string* out);
// Splits "a=1&b=2" into decoded fields; bad pieces are dropped.
Fields ParseUrlEncoded(const std::string& text);

using Handler = std::function<void(const HttpRequest&, HttpResponse*)>;
// Fills a response with a short error page.
using ErrorPage = std::function<void(int status, const std::string& text, HttpResponse*)>;

class HttpListener {
 public:
  HttpListener() = default;
  ~HttpListener() { Stop(); }
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // certPem and keyPem empty: plain HTTP. port 0: any free port.
  bool Start(const std::string& address, int port, const std::string& certPem, const std::string& keyPem,
             const ListenerLimits& limits, Handler handler, ErrorPage errorPage, std::string* error);
  // Before Start: the listener opens no socket of its own and serves only
  // the connections handed to AddConnection (a gate that accepts them).
  void TakeConnectionsOnly() { takesOnly_ = true; }
  // Serves an accepted socket as a connection from `client`: the per-address
  // limits count it there. The listener owns the socket, also when it refuses it.
  bool AddConnection(int fd, const sockaddr* client, unsigned size);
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
  // Closes the connections whose request head is late.
  void WatchHeads();

  MHD_Daemon* daemon_ = nullptr;
  int port_ = 0;
  bool secure_ = false;
  bool takesOnly_ = false;
  ListenerLimits limits_;
  Handler handler_;
  ErrorPage errorPage_;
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
