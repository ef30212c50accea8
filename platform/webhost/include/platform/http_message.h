// One HTTP request as the web host has read it and the response a page or
// file fills in for it: what the host's listeners, its script pages and its
// static files share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

// A body sent while its page is still being written: the page's thread
// pushes pieces, the listener sends them chunked as they come. A client
// that reads slowly holds back the writer, so a page is not kept whole.
class BodyStream {
 public:
  static constexpr std::size_t kMostQueued = 4 << 20;
  // False once the client has gone: the rest need not be written.
  bool Push(std::string&& piece);
  // Not whole: the page failed, and its client is told it is cut short.
  void Close(bool whole = true);
  // The listener's side. Read copies what has come: 0 with `wait` called
  // when nothing has yet (the listener stops asking until `wake` is
  // called), -1 at the end, -2 at the end of a page cut short.
  long Read(char* into, std::size_t most, const std::function<void()>& wait);
  void SetWake(std::function<void()> wake);
  // The client has gone or been answered: no more waiting for it.
  void Gone();

 private:
  std::mutex lock_;
  std::condition_variable room_;
  std::deque<std::string> pieces_;
  std::size_t offset_ = 0, queued_ = 0;
  bool closed_ = false, broken_ = false, gone_ = false, waiting_ = false;
  std::function<void()> wake_;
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
  // In place of body: bytes still being written.
  std::shared_ptr<BodyStream> stream;
  // Set by a listener that can send an answer before its page has ended:
  // takes the head (status, type, headers, stream); nothing written to
  // this response afterwards is sent.
  std::function<void(HttpResponse&& head)> sendNow;
};

}  // namespace web
}  // namespace plat
