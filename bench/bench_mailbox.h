// Fills a benchmark's mailbox on the local IMAP server: `count` short text
// messages "<subject> 1" .. "<subject> count", appended over one connection
// (MULTIAPPEND, LITERAL+), sent while the replies are read so that neither side's buffers
// can stall a large mailbox. False, with the server's last words on stderr,
// when they are not all taken.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace bench_mailbox {

inline bool Fill(int port, const std::string& user, const std::string& password, const std::string& subject,
                 int count) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return false;
  }
  const std::string login = "a LOGIN " + user + " " + password + "\r\n";
  send(fd, login.data(), login.size(), MSG_NOSIGNAL);
  std::string greeting;
  char one[4096];
  while (greeting.find("a OK") == std::string::npos && greeting.find("a NO") == std::string::npos) {
    const ssize_t got = recv(fd, one, sizeof one, 0);
    if (got <= 0) break;
    greeting.append(one, static_cast<size_t>(got));
  }
  // Many messages to one APPEND: the server commits (and syncs) once per
  // command, not once per message.
  constexpr int kPerCommand = 500;
  const int commands = (count + kPerCommand - 1) / kPerCommand;
  std::thread sender([&] {
    std::string out;
    for (int i = 1; i <= count; ++i) {
      const std::string m = "From: Caller " + std::to_string(i) + " <c" + std::to_string(i) +
                            "@example.com>\r\nTo: " + user + "@example.com\r\nSubject: " + subject + " " +
                            std::to_string(i) +
                            "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: text/plain\r\n\r\nMessage body.\r\n";
      if ((i - 1) % kPerCommand == 0) out += "b" + std::to_string((i - 1) / kPerCommand + 1) + " APPEND INBOX";
      out += " {" + std::to_string(m.size()) + "+}\r\n" + m;
      if (i % kPerCommand == 0 || i == count) out += "\r\n";
      if (out.size() > (1 << 20) || i == count) {
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
          shutdown(fd, SHUT_RDWR);  // the reader below stops too
          return;
        }
        out.clear();
      }
    }
    const std::string logout = "z LOGOUT\r\n";
    send(fd, logout.data(), logout.size(), MSG_NOSIGNAL);
  });
  std::string data;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) data.append(buf, static_cast<size_t>(n));
  sender.join();
  close(fd);
  bool ok = true;
  for (int c = 1; c <= commands; ++c) ok = ok && data.find("b" + std::to_string(c) + " OK") != std::string::npos;
  if (!ok)
    std::fprintf(stderr, "filling %s: %s\n", user.c_str(),
                 data.substr(data.size() > 600 ? data.size() - 600 : 0).c_str());
  return ok;
}

}  // namespace bench_mailbox
