// One HTTP request as the web host has read it and the response a page or
// file fills in for it: what the host's listeners, its script pages and its
// static files share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
  // A login the host does not try now: its address or mailbox failed too
  // often of late.
  bool throttled = false;
  // A login the host tries: its failure counts against its address and mailbox.
  bool loginTried = false;
  // A page before the login that the host keeps made: served from there.
  bool keptPage = false;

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

}  // namespace web
}  // namespace plat
