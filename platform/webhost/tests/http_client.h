// A small HTTP/1.1 client for the host's tests: one request per connection
// to 127.0.0.1, plain or over TLS (the certificate is not checked), every
// wait bounded.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace webhost_test {

struct Reply {
  int status = 0;  // 0: no answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const;  // the first of that name, any case
  std::vector<std::string> All(const std::string& name) const;
};

// An answer as it was read off the connection, its chunks joined.
Reply Parse(const std::string& data);
// Sends `raw` as it is and reads the answer until the server closes; from
// the loopback address `from` when one is given. With `priorities`, the TLS
// handshake offers only those (GnuTLS priority text).
Reply Exchange(int port, const std::string& raw, bool tls = false, const std::string& from = "",
               const std::string& priorities = "", int seconds = 60);
// The TLS version and key exchange a handshake with `priorities` agreed on
// ("TLS1.3 ECDHE-RSA"), or "" when the server refused it.
std::string Handshake(int port, const std::string& priorities);

// A browser-like client: keeps the cookies the host sets and sends them back.
class Browser {
 public:
  explicit Browser(int port, std::string agent = "TestBrowser/1.0") : port_(port), agent_(std::move(agent)) {}
  Reply Get(const std::string& path, bool tls = false, int port = 0);
  Reply Post(const std::string& path, const std::string& form, bool tls = false, int port = 0);
  std::string cookies() const;
  void SetCookie(const std::string& name, const std::string& value) { cookies_[name] = value; }
  void ClearCookies() { cookies_.clear(); }
  // The loopback address the browser's connections come from.
  void SetFrom(std::string address) { from_ = std::move(address); }
  // A header line sent with every request ("Sec-Fetch-Site: same-origin").
  void SetExtraHeader(std::string line) { extra_ = std::move(line); }
  // How long each request may wait for its answer.
  void SetTimeout(int seconds) { seconds_ = seconds; }
  // Each request's line, status, size and time go to *log ("GET /x 200 512 B 12 ms").
  void LogTo(std::string* log) { log_ = log; }

 private:
  Reply Send(const std::string& method, const std::string& path, const std::string& body, bool tls, int port);
  int port_;
  std::string agent_;
  std::string from_, extra_;
  int seconds_ = 60;
  std::string* log_ = nullptr;
  std::map<std::string, std::string> cookies_;
};

// A browser as Chromium treats one host: at most six kept-alive
// connections, the requests of one page (its frames) sent at once on as
// many, an idle connection the host has closed dropped before reuse, and a
// request on a reused connection that closes without an answer sent once
// more on a new one. Plain HTTP from the loopback address `from`; every
// request marked as the site's own (Sec-Fetch-Site), as Chromium marks a page's.
class CrowdBrowser {
 public:
  struct Request {
    std::string method, path, form;
  };
  CrowdBrowser(int port, std::string from, std::string agent, int seconds = 20)
      : port_(port), from_(std::move(from)), agent_(std::move(agent)), seconds_(seconds) {}
  ~CrowdBrowser();
  CrowdBrowser(const CrowdBrowser&) = delete;
  CrowdBrowser& operator=(const CrowdBrowser&) = delete;
  // The requests sent at once; their answers in order (status 0: none).
  std::vector<Reply> Fetch(const std::vector<Request>& requests);
  Reply Get(const std::string& path) { return Fetch({{"GET", path, ""}})[0]; }
  Reply Post(const std::string& path, const std::string& form) { return Fetch({{"POST", path, form}})[0]; }
  size_t OpenConnections() const { return idle_.size(); }

 private:
  struct Sent {
    int fd = -1;
    bool reused = false;
  };
  Sent Send(const Request& request);
  // The answer on the connection; false when it closed without one.
  bool Receive(int fd, Reply* reply, bool* keep);
  int port_;
  std::string from_, agent_;
  int seconds_;
  std::vector<int> idle_;
  std::map<std::string, std::string> cookies_;
};

// "%XX" for everything but letters, digits and -._~
std::string UrlEncode(const std::string& text);
// The VALUE of the INPUT named `name` in a page; "" when none.
std::string InputValue(const std::string& page, const std::string& name);

}  // namespace webhost_test
