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

struct MHD_Daemon;

namespace plat {
namespace web {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // decoded; "" when it could not be decoded safely
  std::string query;   // after '?', as sent
  Fields args;         // the query's fields, decoded
  Fields form;         // an urlencoded body's fields, decoded
  Fields headers;      // names as sent
  std::string body;
  bool secure = false;
  std::string remoteAddr;
  int serverPort = 0;

  // The first header of that name (any case); null when none.
  const std::string* Header(const std::string& name) const;
  // The first field of that name among args, then form; "" when none.
  std::string Field(const std::string& name) const;
  bool HasField(const std::string& name) const;
  // A cookie of the Cookie header; "" when none.
  std::string Cookie(const std::string& name) const;
};

// A descriptor the response owns until the network layer takes it.
class OwnedFd {
 public:
  OwnedFd() = default;
  ~OwnedFd() { Reset(); }
  OwnedFd(OwnedFd&& o) noexcept : fd_(o.Release()) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  void Reset(int fd = -1);
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/html";
  Fields headers;
  std::string body;
  // In place of body: bytes shared with a cache, or fileSize bytes of an
  // open file, sent from the file.
  std::shared_ptr<const std::string> sharedBody;
  OwnedFd file;
  uint64_t fileSize = 0;
};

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
