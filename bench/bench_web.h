// The web benchmarks' browser and host: the demo site on a local IMAP
// server, served on a free port without TLS, and a browser that keeps its
// connection open between exchanges, with the list's logins and refreshes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "demo_site.h"
#include "host/webmail_site.h"
#include "platform/webhost.h"
#include "test_servers.h"

namespace bench_web {

// A browser's connection to the host: kept open between exchanges, as a
// browser keeps it, and opened again when the host closed it. Like a browser
// it may send a browser's header lines and the site's address as the page
// that asked (`likeBrowser`).
class Browser {
 public:
  explicit Browser(int port, bool likeBrowser = false) : port_(port), likeBrowser_(likeBrowser) {
    buffer_.reserve(1 << 21);
  }
  ~Browser() { Close(); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // One exchange; the body ("" on failure).
  std::string Http(const std::string& method, const std::string& path, const std::string& cookie,
                   const std::string& body = "", std::string* setCookie = nullptr) {
    std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (likeBrowser_) {
      raw +=
          "Connection: keep-alive\r\nUpgrade-Insecure-Requests: 1\r\n"
          "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
          "Chrome/120.0.0.0 Safari/537.36\r\n"
          "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
          "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: frame\r\n"
          "Referer: http://127.0.0.1:" +
          std::to_string(port_) +
          "/lvwm/main.asp\r\n"
          "Accept-Encoding: gzip, deflate, br\r\nAccept-Language: en-US,en;q=0.9\r\n";
      if (method == "POST") raw += "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
    } else {
      // The site's own page as the one that asked: the host refuses a page
      // that changes state (the logout) when nothing says where it came from.
      raw += "User-Agent: bench\r\nReferer: http://127.0.0.1:" + std::to_string(port_) + "/lvwm/main.asp\r\n";
    }
    if (!cookie.empty()) raw += "Cookie: " + cookie + "\r\n";
    if (method == "POST")
      raw +=
          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool reused = fd_ >= 0;
      if (!reused && !Connect()) return "";
      std::string headers, content;
      if (send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(raw.size()) &&
          Receive(&headers, &content)) {
        if (setCookie) {
          std::smatch m;
          if (std::regex_search(headers, m, std::regex("Set-Cookie: (WMSID=[^;\r\n]+)"))) *setCookie = m[1];
        }
        if (headers.find("\r\nConnection: close") != std::string::npos) Close();
        return content;
      }
      Close();
      if (!reused) break;  // a fresh connection that fails is a failure
    }
    return "";
  }

 private:
  bool Connect() {
    fd_ = vqtest::ConnectLoopback(port_, 120);
    buffer_.clear();
    return fd_ >= 0;
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Fill() {
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // One response: its header block and its body (the host always sends a
  // length). The body is read into its own buffer, as a browser's page
  // buffer: a list of 50,000 messages is not copied again here.
  bool Receive(std::string* headers, std::string* content) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return false;
    *headers = buffer_.substr(0, end + 2);
    // A plain scan: a regular expression per response would cost the client
    // more than the host spends on a small page.
    if (headers->find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
      buffer_.erase(0, end + 4);
      return ReceiveChunks(content);
    }
    size_t length = 0;
    if (!ContentLength(*headers, &length)) return false;
    const size_t have = std::min(length, buffer_.size() - (end + 4));
    content->assign(buffer_, end + 4, have);
    buffer_.erase(0, end + 4 + have);
    if (have < length) {
      content->reserve(length);
      PreferHugePages(content);
      content->resize(length);
      for (size_t at = have; at < length;) {
        const ssize_t n = recv(fd_, &(*content)[at], length - at, 0);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
      }
    }
    return true;
  }

  // A body sent as it was written: chunks of a hexadecimal size line each,
  // up to an empty one (no trailers).
  bool ReceiveChunks(std::string* content) {
    content->clear();
    for (;;) {
      size_t line;
      while ((line = buffer_.find("\r\n")) == std::string::npos)
        if (!Fill()) return false;
      const size_t size = std::strtoul(buffer_.c_str(), nullptr, 16);
      buffer_.erase(0, line + 2);
      while (buffer_.size() < size + 2)
        if (!Fill()) return false;
      if (size == 0) {
        buffer_.erase(0, 2);
        return true;
      }
      content->append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
  }

  // A large body is memory of its own: in huge pages it costs the client a
  // few dozen page faults rather than tens of thousands.
  static void PreferHugePages(std::string* buffer) {
    constexpr uintptr_t kHuge = uintptr_t(2) << 20, kOwnMapping = uintptr_t(32) << 20;
    if (buffer->capacity() < kOwnMapping) return;
    const auto begin = reinterpret_cast<uintptr_t>(buffer->data());
    const uintptr_t start = (begin + kHuge - 1) & ~(kHuge - 1), end = (begin + buffer->capacity()) & ~(kHuge - 1);
    if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }

  static bool ContentLength(const std::string& headers, size_t* length) {
    static const char kName[] = "\r\ncontent-length:";
    const size_t n = sizeof kName - 1;
    for (size_t at = headers.find("\r\n"); at != std::string::npos; at = headers.find("\r\n", at + 2)) {
      if (headers.size() - at < n || strncasecmp(headers.c_str() + at, kName, n) != 0) continue;
      const char* p = headers.c_str() + at + n;
      while (*p == ' ') ++p;
      if (*p < '0' || *p > '9') return false;
      *length = std::strtoul(p, nullptr, 10);
      return true;
    }
    return false;
  }

  int port_;
  bool likeBrowser_;
  int fd_ = -1;
  std::string buffer_;
};

// A browser session up to the login page; its cookie and web session ID.
inline bool StartSession(Browser& b, std::string* cookie, std::string* id) {
  b.Http("GET", "/lvwm/main.asp?locale=en", "", "", cookie);
  b.Http("GET", "/lvwm/navbar.asp", *cookie);
  b.Http("GET", "/lvwm/header.asp", *cookie);
  const std::string content = b.Http("GET", "/lvwm/content.asp", *cookie);
  std::smatch m;
  if (!std::regex_search(content, m, std::regex("NAME=\"f_sessionid\" VALUE=\"([^\"]+)\""))) return false;
  *id = m[1];
  return true;
}

// Ends the session; false when the host refused or did not answer, so a
// bench never runs on with sessions it thinks are gone.
inline bool Logout(Browser& b, const std::string& cookie) {
  const std::string page = b.Http("GET", "/lvwm/logout.asp", cookie);
  return !page.empty() && page.find("ID=\"errorText\"") == std::string::npos;
}

using Clock = std::chrono::steady_clock;

inline size_t ListedRows(const std::string& list) {
  size_t rows = 0;
  for (size_t at = list.find("Bench message "); at != std::string::npos; at = list.find("Bench message ", at + 1))
    ++rows;
  return rows;
}

inline double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The time of one exchange of this thread's browser, and the host's CPU time
// in it: the process's less this thread's (the host runs in this process,
// its IMAP server and imaplib do not).
class Stopwatch {
 public:
  Stopwatch()
      : t0_(Clock::now()),
        process0_(CpuSeconds(CLOCK_PROCESS_CPUTIME_ID)),
        thread0_(CpuSeconds(CLOCK_THREAD_CPUTIME_ID)) {}
  void Stop(double* seconds, double* hostCpu) const {
    *seconds = std::chrono::duration<double>(Clock::now() - t0_).count();
    if (hostCpu)
      *hostCpu = (CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0_) - (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0_);
  }

 private:
  Clock::time_point t0_;
  double process0_, thread0_;
};

// Cold: the login (which builds the list) and the list frame; warm: a refresh
// and the list frame. False when the list is not all there.
// The login renews the cookie. The host's CPU time goes to *hostCpu when
// it is asked for (one browser at a time only).
inline bool ColdList(Browser& b, const std::string& user, std::string* cookie, const std::string& id, size_t expect,
                     double* seconds, double* hostCpu = nullptr) {
  const Stopwatch watch;
  b.Http("POST", "/lvwm/login.asp", *cookie, "f_password=1357&f_playerchoice=&f_sessionid=" + id + "&f_mailbox=" + user,
         cookie);
  const std::string list = b.Http("GET", "/lvwm/dataarea.asp", *cookie);
  watch.Stop(seconds, hostCpu);
  return ListedRows(list) >= expect;
}

inline bool WarmList(Browser& b, const std::string& cookie, size_t expect, double* seconds, double* hostCpu = nullptr) {
  const Stopwatch watch;
  b.Http("GET", "/lvwm/refresh.asp", cookie);
  const std::string list = b.Http("GET", "/lvwm/dataarea.asp", cookie);
  watch.Stop(seconds, hostCpu);
  return ListedRows(list) >= expect;
}

// The host over the demo site, started; null with *error when it cannot be.
// STATIC_DIR, LVWMCTRL_PATH and REGSVR_PATH come from the benchmark's build.
inline std::unique_ptr<plat::web::WebHost> StartHost(int imapPort, std::string* error) {
  webdemo::Site site;
  site.staticDir = STATIC_DIR;
  site.imapServer = "127.0.0.1:" + std::to_string(imapPort);
  site.sessionLibrary = LVWMCTRL_PATH;
  site.regsvr = REGSVR_PATH;
  if (!webdemo::Configure(site, error)) return nullptr;
  plat::web::HostOptions options = webmail::Options();
  options.port = 0;
  options.tlsPort = -1;
  auto host = std::make_unique<plat::web::WebHost>(options);
  if (!host->Start(error)) return nullptr;
  return host;
}

}  // namespace bench_web
