// The web host's memory over many short browser sessions: 600 times a new
// browser opens the start page, logs in to a 500-message mailbox, shows the
// list and logs out, one after another. A logout ends the session and frees
// its object, mailbox and list at once, so the host's resident memory after
// the last cycle stays near where it was after the first (goal: within
// 50 MB). Prints the resident memory as the cycles go, and the sessions the
// host still holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include "demo_site.h"
#include "platform/isolated_machine.h"
#include "platform/webhost.h"
#include "test_servers.h"

namespace {

// VmRSS of this process, in MB.
double ResidentMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// One request on a connection of its own; the answer's head and body.
bool Http(int port, const std::string& method, const std::string& path, std::string* cookie, const std::string& body,
          std::string* content) {
  std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: bench\r\nConnection: close\r\n";
  if (!cookie->empty()) raw += "Cookie: " + *cookie + "\r\n";
  if (method == "POST")
    raw += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      send(fd, raw.data(), raw.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(raw.size())) {
    close(fd);
    return false;
  }
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  const size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::smatch m;
  const std::string head = data.substr(0, end);
  if (std::regex_search(head, m, std::regex("Set-Cookie: (WMSID=[0-9a-f]*)"))) *cookie = m[1];
  *content = data.substr(end + 4);
  return true;
}

// Appends `count` messages over one connection (LITERAL+).
bool Fill(int port, const std::string& user, const std::string& password, int count) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  std::string out = "a LOGIN " + user + " " + password + "\r\n";
  for (int i = 1; i <= count; ++i) {
    const std::string m = "From: Caller " + std::to_string(i) + " <c" + std::to_string(i) + "@example.com>\r\nTo: " +
                          user + "@example.com\r\nSubject: Cycle message " + std::to_string(i) +
                          "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: text/plain\r\n\r\nMessage body.\r\n";
    out += "b" + std::to_string(i) + " APPEND INBOX {" + std::to_string(m.size()) + "+}\r\n" + m + "\r\n";
  }
  out += "z LOGOUT\r\n";
  send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data.find("b" + std::to_string(count) + " OK") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 600;
  const int messages = 500;
  plat_test::IsolatedMachine machine;
  vqtest::DovecotServer dovecot;
  dovecot.AddUser("3000", "1357");
  std::string error;
  if (!dovecot.Start(&error) || !Fill(dovecot.port(), "3000", "1357", messages)) {
    std::fprintf(stderr, "setting up the mailbox: %s\n", error.c_str());
    return 1;
  }
  webdemo::Site site;
  site.staticDir = STATIC_DIR;
  site.imapServer = "127.0.0.1:" + std::to_string(dovecot.port());
  site.sessionLibrary = LVWMCTRL_PATH;
  site.regsvr = REGSVR_PATH;
  if (!webdemo::Configure(site, &error)) {
    std::fprintf(stderr, "setting up: %s\n", error.c_str());
    return 1;
  }
  plat::web::HostOptions options;
  options.port = 0;
  options.tlsPort = -1;
  plat::web::WebHost host(options);
  if (!host.Start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const int port = host.port();
  double first = 0, peak = 0;
  int failed = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 1; i <= cycles; ++i) {
    std::string cookie, page;
    bool ok = Http(port, "GET", "/lvwm/main.asp?locale=en", &cookie, "", &page) &&
              Http(port, "GET", "/lvwm/navbar.asp", &cookie, "", &page) &&
              Http(port, "GET", "/lvwm/header.asp", &cookie, "", &page) &&
              Http(port, "GET", "/lvwm/content.asp", &cookie, "", &page);
    std::smatch m;
    ok = ok && std::regex_search(page, m, std::regex("NAME=\"f_sessionid\" VALUE=\"([0-9a-f]+)\""));
    const std::string id = ok ? m[1].str() : "";
    ok = ok && Http(port, "POST", "/lvwm/login.asp", &cookie,
                    "f_password=1357&f_playerchoice=&f_sessionid=" + id + "&f_mailbox=3000", &page) &&
         Http(port, "GET", "/lvwm/dataarea.asp", &cookie, "", &page) &&
         page.find("Cycle message " + std::to_string(messages)) != std::string::npos &&
         Http(port, "GET", "/lvwm/logout.asp", &cookie, "", &page);
    failed += !ok;
    const double rss = ResidentMb();
    if (i == 1) first = rss;
    if (rss > peak) peak = rss;
    if (i == 1 || i % 100 == 0)
      std::printf("cycle %4d: resident %7.1f MB, sessions held %zu\n", i, rss, host.SessionCount());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double last = ResidentMb();
  std::printf("%d cycles of login + %d-message list + logout in %.1f s (%d failed)\n", cycles, messages, seconds,
              failed);
  std::printf("resident after the first %.1f MB, after the last %.1f MB (growth %.1f MB, goal <= 50), peak %.1f MB\n",
              first, last, last - first, peak);
  host.Stop();
  return failed == 0 ? 0 : 1;
}
