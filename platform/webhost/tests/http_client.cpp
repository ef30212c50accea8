/*
 * Drives a web server over raw loopback sockets in two ways. Browser builds a request that asks
 * the server to close, and Exchange connects, sends it, reads up to the close and has Parse split
 * the text into a Reply. CrowdBrowser sends a whole batch before reading its first answer and
 * finds where an answer ends from Content-Length, so a connection can return to idle_ for the next
 * batch. Both put the cookies of a reply into their own map and write that map into later
 * requests. A connection that cannot be made shows as a Reply with status 0.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace webhost_test {

namespace {

constexpr int kSeconds = 60;

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. `from`
// has to be a dotted IPv4 address; its port stays 0, so the system picks a free one.
int Connect(int port, const std::string& from = "", int seconds = kSeconds) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Set before connect because on Linux the send limit bounds the connect too. The limits hold for
  // each socket call, not for the exchange as a whole.
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A close, an error and a timeout all end the reading alike, and what came before is still
// returned.
std::string ReadPlain(int fd) {
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

// Without a complete header block that starts with "HTTP/" the Reply stays at its defaults, status
// 0.
Reply Parse(const std::string& data) {
  Reply r;
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos || data.compare(0, 5, "HTTP/") != 0) return r;
  const std::string head = data.substr(0, end);
  // With no space in the header block, npos + 1 wraps to 0 and atoi reads "HTTP/", which gives
  // status 0.
  r.status = std::atoi(head.c_str() + head.find(' ') + 1);
  size_t start = head.find("\r\n");
  // `start` sits on the line break before the next header, first the one that ends the status
  // line. The last header has no break after it, as `head` stops short of the blank line, so
  // `next` is npos there and ends the loop.
  while (start != std::string::npos && start < head.size()) {
    start += 2;
    size_t next = head.find("\r\n", start);
    const std::string line = head.substr(start, next == std::string::npos ? std::string::npos : next - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    start = next;
  }
  std::string body = data.substr(end + 4);
  // Joins the chunks. For "4\r\nabcd\r\n0\r\n\r\n" eol is 1 and n is 4, the data starts at 3, and
  // the next size line is at 1 + 2 + 4 + 2 = 9, where the 0 ends the loop. A body cut off early
  // yields the chunks that did arrive.
  if (strcasecmp(r.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    std::string plain;
    size_t at = 0;
    while (at < body.size()) {
      const size_t eol = body.find("\r\n", at);
      if (eol == std::string::npos) break;
      const size_t n = std::strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
      if (n == 0) break;
      plain += body.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    body = plain;
  }
  r.body = body;
  return r;
}

// An absent header and an empty one both give "", so callers cannot tell them apart.
std::string Reply::Header(const std::string& name) const {
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
  }
  return "";
}

// Keeps the order of arrival, so when a reply sets one cookie twice the later value wins in the
// cookie maps.
std::vector<std::string> Reply::All(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) out.push_back(h.second);
  }
  return out;
}

Reply Exchange(int port, const std::string& raw, bool tls, const std::string& from, const std::string& priorities,
               int seconds) {
  const int fd = Connect(port, from, seconds);
  if (fd < 0) return {};
  std::string data;
  if (!tls) {
    size_t sent = 0;
    // send may take only part of the request, so the rest goes out in further rounds. MSG_NOSIGNAL
    // turns a write to a closed connection into an error instead of a SIGPIPE that would end the
    // test process. After a failed send the answer is still read, since the server may have
    // replied before it closed.
    while (sent < raw.size()) {
      const ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    data = ReadPlain(fd);
  } else {
    gnutls_session_t session;
    gnutls_certificate_credentials_t credentials;
    gnutls_certificate_allocate_credentials(&credentials);
    gnutls_init(&session, GNUTLS_CLIENT);
    if (priorities.empty()) gnutls_set_default_priority(session);
    else gnutls_priority_set_direct(session, priorities.c_str(), nullptr);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_transport_set_int(session, fd);
    // In milliseconds, and from kSeconds rather than from the caller's `seconds`, which reaches
    // only the socket limits.
    gnutls_handshake_set_timeout(session, kSeconds * 1000);
    int rc;
    // Non-fatal results, such as an interrupted call or a warning alert, mean the handshake can go
    // on, so it is called again.
    do rc = gnutls_handshake(session);
    while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc >= 0) {
      size_t sent = 0;
      while (sent < raw.size()) {
        const ssize_t n = gnutls_record_send(session, raw.data() + sent, raw.size() - sent);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      char buf[65536];
      for (;;) {
        const ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
    }
    // The session refers to the credentials and does not copy them, so it has to go first.
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(credentials);
  }
  close(fd);
  return Parse(data);
}

// Makes a connection for the handshake alone and sends no request. The result is also "" when the
// connection fails or GnuTLS cannot read `priorities`.
std::string Handshake(int port, const std::string& priorities) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  gnutls_session_t session;
  gnutls_certificate_credentials_t credentials;
  gnutls_certificate_allocate_credentials(&credentials);
  gnutls_init(&session, GNUTLS_CLIENT);
  std::string agreed;
  if (gnutls_priority_set_direct(session, priorities.c_str(), nullptr) == 0) {
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_transport_set_int(session, fd);
    gnutls_handshake_set_timeout(session, kSeconds * 1000);
    int rc;
    do rc = gnutls_handshake(session);
    while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    if (rc >= 0) {
      const gnutls_kx_algorithm_t kx = gnutls_kx_get(session);
      const char* version = gnutls_protocol_get_name(gnutls_protocol_get_version(session));
      const char* kxName = gnutls_kx_get_name(kx);
      // TLS 1.3 names no key exchange of its own: its groups are all (EC)DHE.
      agreed = std::string(version ? version : "?") + " " + (kxName ? kxName : "(EC)DHE");
      gnutls_bye(session, GNUTLS_SHUT_RDWR);
    }
  }
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(credentials);
  close(fd);
  return agreed;
}

// Joins the pairs in name order, as the map keeps them: "a=1; b=2".
std::string Browser::cookies() const {
  std::string line;
  for (const auto& [name, value] : cookies_) line += (line.empty() ? "" : "; ") + name + "=" + value;
  return line;
}

Reply Browser::Send(const std::string& method, const std::string& path, const std::string& body, bool tls,
                    int port) {
  // "Connection: close" is required here: Exchange takes the server's close as the end of the
  // answer. A `port` of 0 stands for the browser's own port, in the Host header as in the
  // connection.
  std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port ? port : port_) +
                    "\r\nUser-Agent: " + agent_ + "\r\nConnection: close\r\n";
  if (!cookies_.empty()) raw += "Cookie: " + cookies() + "\r\n";
  // The line break is added here, so the extra header must come without one.
  if (!extra_.empty()) raw += extra_ + "\r\n";
  if (method == "POST")
    raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  const auto start = std::chrono::steady_clock::now();
  Reply r = Exchange(port ? port : port_, raw, tls, from_, "", seconds_);
  if (log_) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    *log_ += method + " " + path + " " + std::to_string(r.status) + " " + std::to_string(r.body.size()) + " B " +
             std::to_string(ms) + " ms\n";
  }
  for (const std::string& set : r.All("Set-Cookie")) {
    // For "GSID=ab; path=/" eq is 4 and semi is 7, so the value is the 7 - 4 - 1 = 2 characters
    // "ab". The attributes after the semicolon are not looked at.
    const size_t eq = set.find('='), semi = set.find(';');
    if (eq != std::string::npos) cookies_[set.substr(0, eq)] = set.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
  }
  return r;
}

Reply Browser::Get(const std::string& path, bool tls, int port) { return Send("GET", path, "", tls, port); }
Reply Browser::Post(const std::string& path, const std::string& form, bool tls, int port) {
  return Send("POST", path, form, tls, port);
}

// Only idle connections are left to close here; Fetch closes or returns to idle_ those it has in
// use.
CrowdBrowser::~CrowdBrowser() {
  for (int fd : idle_) close(fd);
}

// Writes the request without waiting for its answer and hands the descriptor to the caller. The fd
// is -1 when no connection took the whole request.
CrowdBrowser::Sent CrowdBrowser::Send(const Request& request) {
  std::string raw = request.method + " " + request.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                    "\r\nUser-Agent: " + agent_ + "\r\nConnection: keep-alive\r\nSec-Fetch-Site: same-origin\r\n";
  std::string jar;
  for (const auto& c : cookies_) jar += (jar.empty() ? "" : "; ") + c.first + "=" + c.second;
  if (!jar.empty()) raw += "Cookie: " + jar + "\r\n";
  if (request.method == "POST")
    raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(request.form.size()) +
           "\r\n";
  raw += "\r\n" + request.form;
  Sent sent;
  // The most recently used idle connection first; one the host has closed
  // shows it by being readable, and is dropped.
  while (!idle_.empty() && sent.fd < 0) {
    const int fd = idle_.back();
    idle_.pop_back();
    pollfd p{fd, POLLIN, 0};
    // A poll with no wait must report nothing at all: with no answer outstanding, input or a
    // hang-up means the connection is of no further use. A partial send also drops it, and the
    // whole request starts again on the next one.
    if (poll(&p, 1, 0) == 0 && send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) == ssize_t(raw.size())) {
      sent.fd = fd;
      sent.reused = true;
    } else {
      close(fd);
    }
  }
  if (sent.fd < 0) {
    sent.fd = Connect(port_, from_, seconds_);
    if (sent.fd >= 0 && send(sent.fd, raw.data(), raw.size(), MSG_NOSIGNAL) != ssize_t(raw.size())) {
      close(sent.fd);
      sent.fd = -1;
    }
  }
  return sent;
}

// Reads one answer and leaves the descriptor open either way; Fetch decides what becomes of it.
bool CrowdBrowser::Receive(int fd, Reply* reply, bool* keep) {
  std::string data;
  char buffer[16384];
  size_t end = std::string::npos, need = 0;
  for (;;) {
    if (end == std::string::npos && (end = data.find("\r\n\r\n")) != std::string::npos) {
      *reply = Parse(data);
      const std::string length = reply->Header("Content-Length");
      // With the blank line at 120 and a Content-Length of 512, the answer is complete at 120 + 4
      // + 512 = 636 bytes. A missing length counts as 0, and such a connection is not kept.
      need = end + 4 + size_t(std::strtoull(length.c_str(), nullptr, 10));
      *keep = strcasecmp(reply->Header("Connection").c_str(), "close") != 0 && !length.empty();
    }
    if (end != std::string::npos && data.size() >= need) {
      // Replaces the body that Parse took from the data read up to then, which may have been only
      // its beginning.
      reply->body = data.substr(end + 4, need - end - 4);
      return true;
    }
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    data.append(buffer, size_t(n));
  }
}

std::vector<Reply> CrowdBrowser::Fetch(const std::vector<Request>& requests) {
  std::vector<Reply> replies(requests.size());
  std::vector<Sent> sent;
  // Everything is sent before anything is read, so the server has the requests at the same time.
  // Connections in use are not in idle_, so each request gets its own.
  for (const Request& r : requests) sent.push_back(Send(r));
  for (size_t i = 0; i < requests.size(); ++i) {
    for (int attempt = 0; attempt < 2 && sent[i].fd >= 0; ++attempt) {
      bool keep = false;
      if (Receive(sent[i].fd, &replies[i], &keep)) {
        if (keep && idle_.size() < 6)
          idle_.push_back(sent[i].fd);
        else
          close(sent[i].fd);
        break;
      }
      close(sent[i].fd);
      // Clears what a broken-off answer may have left, so a request that fails for good reports
      // status 0.
      replies[i] = Reply();
      // Only a request on a kept connection is sent again, as browsers do.
      if (!sent[i].reused) break;
      // If one kept connection was dead the others may be too. With idle_ empty, Send has to open
      // a new one, whose `reused` is false, so a second failure is final.
      while (!idle_.empty()) {
        close(idle_.back());
        idle_.pop_back();
      }
      sent[i] = Send(requests[i]);
    }
    for (const std::string& set : replies[i].All("Set-Cookie")) {
      const size_t eq = set.find('='), semi = set.find(';');
      if (eq != std::string::npos)
        cookies_[set.substr(0, eq)] = set.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
    }
  }
  return replies;
}

std::string UrlEncode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum needs a non-negative value and the shift has to give an index from 0
  // to 15. Byte 0xE9 gives 14 and 9, so "%E9"; a space becomes "%20", not "+".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The match is case-sensitive and VALUE must follow NAME in the tag. The text is returned as it
// stands in the page, with no entities decoded.
std::string InputValue(const std::string& page, const std::string& name) {
  const size_t at = page.find("NAME=\"" + name + "\"");
  if (at == std::string::npos) return "";
  const size_t end = page.find('>', at);
  const size_t v = page.find("VALUE=\"", at);
  // A VALUE past the closing '>' belongs to a later tag.
  if (v == std::string::npos || v > end) return "";
  return page.substr(v + 7, page.find('"', v + 7) - v - 7);
}

}  // namespace webhost_test
