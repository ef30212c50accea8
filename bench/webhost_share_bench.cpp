// The program vqwebhost shared among its users, at full size, against the
// test Dovecot: 64 connections of 4 sessions asking for a 50,000-message
// list and never reading; 64 logins of that mailbox from 4 addresses, each
// asking for its list and never reading (peak under 1.5 GB); 64 and 2 x 64
// withheld 32 MiB forms; 320
// connections from 5 addresses at a session whose server trickles a byte
// every 5 s; slow bodies from 4 addresses filling their shares; slow
// bodies and idle connections from many addresses; 300
// Chromium-like browsers behind one address visiting the web mail. During
// each, another user of another mailbox from another address asks for
// pages. Printed per case: that user's time per page, the host's threads,
// its peak resident memory and what it keeps 30 s after the case's
// sessions end. Goals: every other user's page in under 1 s, peak under
// 1 GB, kept within 64 MB of idle, every visit of the crowd completed.
//
// Usage: webhost_share_bench [CASE ...] with CASE one of lists, account,
// account-secure (the logins through the secure login), forms, trickle,
// bodies, floods, crowd (all by default).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_mailbox.h"
#include "common/web_settings.h"
#include "host_process.h"
#include "http_client.h"
#include "platform/isolated_machine.h"
#include "platform/registry.h"
#include "site_fixture.h"
#include "test_servers.h"

namespace {

using Clock = std::chrono::steady_clock;
using webhost_test::Reply;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using bench_host::PeakMb;
using bench_host::ResetPeak;
using bench_host::ResidentMb;
int Threads(pid_t pid) { return int(bench_host::Status(pid, "Threads:")); }

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " " + five;
}

// A relay in front of the IMAP server. Told to, the connections of one
// mailbox (those that sent `mark`, its name as a login sends it) get the
// server's bytes one every 5 s, so no idle limit of the host ever fires;
// every other connection is relayed whole.
class TricklingRelay {
 public:
  TricklingRelay(int target, std::string mark) : target_(target), mark_(std::move(mark)) {}
  ~TricklingRelay() { Stop(); }
  bool Start() {
    listener_ = vqtest::ListenLoopback(&port_);
    if (listener_ < 0) return false;
    acceptor_ = std::thread([this] { Accept(); });
    return true;
  }
  void Stop() {
    stopping_ = true;
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> relays;
    {
      std::lock_guard<std::mutex> g(lock_);
      relays.swap(relays_);
    }
    for (auto& t : relays) t.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
  }
  int port() const { return port_; }
  // The mailbox's connections trickle from here on; how many are open.
  int Trickle() {
    trickle_ = true;
    std::lock_guard<std::mutex> g(lock_);
    return int(marked_.size());
  }
  // The trickling connections end.
  void CutTrickling() { cut_ = true; }

 private:
  void Accept() {
    for (;;) {
      const int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::lock_guard<std::mutex> g(lock_);
      relays_.emplace_back([this, client] { Relay(client); });
    }
  }
  void Relay(int client) {
    const int server = vqtest::ConnectLoopback(target_, 60);
    bool marked = false;
    const auto trickling = [&] { return marked && trickle_; };
    std::string pending, sent;
    auto nextByte = Clock::now();
    char buffer[65536];
    while (server >= 0 && !stopping_ && !(trickling() && cut_)) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, short(trickling() && !pending.empty() ? 0 : POLLIN), 0}};
      if (poll(p, 2, 100) < 0) break;
      if (p[0].revents) {
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0 || send(server, buffer, size_t(n), MSG_NOSIGNAL) != n) break;
        if (!marked && sent.size() < 4096) {
          sent.append(buffer, size_t(n));
          if (sent.find(mark_) != std::string::npos) {
            marked = true;
            std::lock_guard<std::mutex> g(lock_);
            marked_.insert(client);
          }
        }
      }
      if (p[1].revents) {
        const ssize_t n = recv(server, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.append(buffer, size_t(n));
      }
      if (pending.empty()) continue;
      if (!trickling()) {
        if (send(client, pending.data(), pending.size(), MSG_NOSIGNAL) != ssize_t(pending.size())) break;
        pending.clear();
      } else if (Clock::now() >= nextByte) {
        if (send(client, pending.data(), 1, MSG_NOSIGNAL) != 1) break;
        pending.erase(0, 1);
        nextByte = Clock::now() + std::chrono::seconds(5);
      }
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      marked_.erase(client);
    }
    if (server >= 0) close(server);
    close(client);
  }
  int target_;
  std::string mark_;
  int port_ = 0, listener_ = -1;
  std::atomic<bool> stopping_{false}, cut_{false}, trickle_{false};
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::thread> relays_;
  std::set<int> marked_;
};

using Host = bench_host::HostProcess;

int g_tlsPort = 0;  // the host's TLS listener

struct Session {
  webhost_test::Browser browser;
  std::string agent;
  int port;
  bool secure = false;  // logged in through the secure login, used over TLS
  Session(int port, const std::string& from, std::string agentName)
      : browser(port, agentName), agent(agentName), port(port) {
    browser.SetFrom(from);
    browser.SetExtraHeader("Sec-Fetch-Site: same-origin");
    browser.SetTimeout(120);
  }
  bool LogIn(const std::string& user, const std::string& password) {
    browser.Get("/lvwm/main.asp?locale=en");
    const std::string id = webhost_test::InputValue(browser.Get("/lvwm/content.asp").body, "f_sessionid");
    const std::string fields = "f_password=" + password + "&f_playerchoice=&f_sessionid=" + id + "&f_mailbox=" + user;
    if (!secure) return browser.Post("/lvwm/login.asp", fields).body.find("dataarea.asp") != std::string::npos;
    // As the browser posts the secure login: to the TLS listener, without the plain pages' cookie.
    browser.ClearCookies();
    browser.SetExtraHeader("Origin: http://127.0.0.1:" + std::to_string(port));
    const Reply login =
        browser.Post("/lvwmsecure/LVWMIsapi.dll?", "mfcISAPICommand=ValidateLogin&" + fields, true, g_tlsPort);
    browser.SetExtraHeader("Sec-Fetch-Site: same-origin");
    const std::string cookie = login.Header("Set-Cookie");
    return login.status == 200 && cookie.rfind("WMSID=", 0) == 0 && cookie.find('.') == std::string::npos;
  }
  Reply Page(const std::string& page) {
    return secure ? browser.Get("/lvwmsecure/" + page, true, g_tlsPort) : browser.Get("/lvwm/" + page);
  }
  void LogOut() { Page("logout.asp"); }
  // A request's head as this browser sends it.
  std::string Head(const std::string& method, const std::string& path, size_t length = 0) const {
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent +
                       "\r\nSec-Fetch-Site: same-origin\r\nCookie: " + browser.cookies() + "\r\n";
    if (method == "POST")
      head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(length) + "\r\n";
    return head + "\r\n";
  }
};

// Another user of another mailbox, from another address, asking for pages
// one after another while a case runs; the host's threads sampled beside.
class OtherUser {
 public:
  OtherUser(int port, pid_t host) : session_(port, "127.0.0.9", "Other/1.0"), host_(host) {}
  bool Begin() {
    if (!session_.LogIn("4200", "4200")) return false;
    worker_ = std::thread([this] { Run(); });
    return true;
  }
  // "<ok>/<pages> under 1 s, median, slowest; threads at most".
  std::string End() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    session_.LogOut();
    std::vector<double> ms = times_;
    std::sort(ms.begin(), ms.end());
    char text[200];
    std::snprintf(text, sizeof text,
                  "another user: %d/%zu pages ok in < 1 s, median %.0f ms, slowest %.0f ms; %d host threads at most",
                  ok_, ms.size(), ms.empty() ? 0 : ms[ms.size() / 2], ms.empty() ? 0 : ms.back(), threads_);
    return text;
  }
  void SampleThreads() { threads_ = std::max(threads_, Threads(host_)); }

 private:
  void Run() {
    const char* pages[] = {"/lvwm/refresh.asp", "/lvwm/dataarea.asp", "/lvwm/topbar.asp", "/lvwm/navbar.asp"};
    for (int i = 0; !stop_; ++i) {
      const auto t0 = Clock::now();
      const Reply r = session_.browser.Get(pages[i % 4]);
      const double ms = Since(t0) * 1000;
      times_.push_back(ms);
      ok_ += r.status == 200 && ms < 1000;
      SampleThreads();
      for (int w = 0; w < 5 && !stop_; ++w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  Session session_;
  pid_t host_;
  std::atomic<bool> stop_{false};
  std::thread worker_;
  std::vector<double> times_;
  int ok_ = 0, threads_ = 0;
};

// Memory and the other user's pages around one case: `load` sets the case
// up and holds it, `end` ends its sessions.
void Measure(const char* name, Host& host, const std::function<std::string(OtherUser&)>& load,
             const std::function<void()>& end, const std::function<std::string()>& before = nullptr) {
  // What must happen before the other user logs in.
  const std::string first = before ? before() : "";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle = ResidentMb(host.pid);
  ResetPeak(host.pid);
  OtherUser other(host.port, host.pid);
  if (!other.Begin()) {
    std::printf("%s: the other user could not log in\n", name);
    return;
  }
  const std::string what = load(other);
  const double peak = PeakMb(host.pid);
  const std::string others = other.End();
  end();
  std::this_thread::sleep_for(std::chrono::seconds(30));
  const double kept = ResidentMb(host.pid);
  std::printf("%s: %s%s\n  %s\n  idle %.0f MB, peak %.0f MB, 30 s after %.0f MB (+%.0f); load %s\n", name,
              first.c_str(), what.c_str(), others.c_str(), idle, peak, kept, kept - idle, LoadAverage().c_str());
  std::fflush(stdout);
}

// Holds the case for `seconds`, sampling the host's threads.
void Hold(OtherUser& other, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    other.SampleThreads();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

int SendHead(const std::string& head, int port, uint32_t from) {
  const int fd = vqtest::ConnectLoopback(port, 120, from);
  if (fd < 0) return -1;
  if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// What has come on a connection so far: its status line's code, 0 for none.
int StatusSoFar(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return 0;
  char buffer[64] = {};
  const ssize_t n = recv(fd, buffer, sizeof buffer - 1, MSG_PEEK);
  return n > 12 && std::strncmp(buffer, "HTTP/1.1 ", 9) == 0 ? std::atoi(buffer + 9) : -1;
}

std::string Tally(const std::vector<int>& fds) {
  std::map<int, int> by;
  for (int fd : fds) ++by[fd < 0 ? -2 : StatusSoFar(fd)];
  std::string text;
  for (const auto& s : by)
    text += (text.empty() ? "" : ", ") + std::to_string(s.second) + " " +
            (s.first == 0    ? "unanswered"
             : s.first == -1 ? "closed"
             : s.first == -2 ? "not connected"
                             : "answered " + std::to_string(s.first));
  return text;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
  fds.clear();
}

// 64 connections of 4 sessions ask for the 50,000-message list and never read.
void UnreadLists(Host& host) {
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<int> fds;
  Measure(
      "64 unread 50,000-message lists (4 sessions)", host,
      [&](OtherUser& other) {
        for (int s = 0; s < 4; ++s) {
          sessions.push_back(std::make_unique<Session>(host.port, "127.0.0.1", "Lists/" + std::to_string(s)));
          if (!sessions.back()->LogIn("4000", "4000")) return std::string("A LOGIN FAILED");
        }
        const double loggedIn = ResidentMb(host.pid);
        for (int i = 0; i < 64; ++i) {
          const int fd = SendHead(sessions[size_t(i % 4)]->Head("GET", "/lvwm/dataarea.asp"), host.port, 0x7f000001);
          if (fd >= 0) {
            const int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
          }
          fds.push_back(fd);
        }
        Hold(other, 20);
        char text[80];
        std::snprintf(text, sizeof text, "%.0f MB with the 4 sessions' lists, %.0f MB asked for; ", loggedIn,
                      ResidentMb(host.pid));
        return text + Tally(fds);
      },
      [&] {
        CloseAll(fds);
        for (auto& s : sessions) s->LogOut();
        sessions.clear();
      });
}

// 64 logins of the 50,000-message mailbox, two at a time from 4 addresses,
// each logged-in session then asking for its list on a connection that
// reads nothing. `secure`: through the secure login, each list asked over
// TLS and read at once by all the sessions together.
void OneAccount(Host& host, bool secure = false) {
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<int> fds;
  Measure(
      secure ? "64 secure logins of one 50,000-message account (4 addresses), the lists read over TLS"
             : "64 logins of one 50,000-message account (4 addresses)",
      host,
      [&](OtherUser& other) {
        // The login mode of the sessions made from here (the other user's is made).
        auto web = plat::RegKey::Create(plat::Hive::kLocalMachine, kWebSettingsKey);
        if (web) web->SetString("SSLEnabled", secure ? "1" : "0");
        int refused = 0;
        for (int i = 0; i < 64; i += 2) {
          std::unique_ptr<Session> pair[2];
          bool in[2] = {false, false};
          std::thread second([&] {
            pair[1] = std::make_unique<Session>(host.port, "127.0.0." + std::to_string(2 + (i / 2 + 1) % 4),
                                                "Account/" + std::to_string(i + 1));
            pair[1]->secure = secure;
            in[1] = pair[1]->LogIn("4000", "4000");
          });
          pair[0] = std::make_unique<Session>(host.port, "127.0.0." + std::to_string(2 + (i / 2) % 4),
                                              "Account/" + std::to_string(i));
          pair[0]->secure = secure;
          in[0] = pair[0]->LogIn("4000", "4000");
          second.join();
          other.SampleThreads();
          for (int k = 0; k < 2; ++k) {
            if (in[k])
              sessions.push_back(std::move(pair[k]));
            else
              ++refused;
          }
        }
        if (web) web->SetString("SSLEnabled", "0");
        const double loggedIn = ResidentMb(host.pid);
        if (secure) {
          std::vector<std::thread> readers;
          std::atomic<int> listed{0};
          for (auto& session : sessions)
            readers.emplace_back([&, s = session.get()] { listed += s->Page("dataarea.asp").status == 200; });
          for (auto& t : readers) t.join();
          char text[200];
          std::snprintf(text, sizeof text, "%zu logged in, %d refused; %.0f MB logged in, %d lists read, peak %.0f MB",
                        sessions.size(), refused, loggedIn, listed.load(), bench_host::PeakMb(host.pid));
          return std::string(text);
        }
        for (size_t s = 0; s < sessions.size(); ++s) {
          const int fd =
              SendHead(sessions[s]->Head("GET", "/lvwm/dataarea.asp"), host.port, 0x7f000002 + uint32_t(s % 4));
          if (fd >= 0) {
            const int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
          }
          fds.push_back(fd);
        }
        Hold(other, 20);
        char text[160];
        std::snprintf(text, sizeof text, "%zu logged in, %d refused; %.0f MB logged in, %.0f MB with the lists asked; ",
                      sessions.size(), refused, loggedIn, ResidentMb(host.pid));
        return text + Tally(fds);
      },
      [&] {
        CloseAll(fds);
        for (auto& s : sessions) s->LogOut();
        sessions.clear();
      });
}

// Connections of each session that announce a 32 MiB form to header.asp
// and send all of it but the last KiB.
void WithheldForms(Host& host, int sessionCount) {
  constexpr size_t kForm = 32u << 20;
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<int> fds;
  const std::string name = std::to_string(sessionCount) + " x 64 withheld 32 MiB forms";
  Measure(
      name.c_str(), host,
      [&](OtherUser& other) {
        for (int s = 0; s < sessionCount; ++s) {
          sessions.push_back(std::make_unique<Session>(host.port, "127.0.0.1", "Forms/" + std::to_string(s)));
          if (!sessions.back()->LogIn("4100", "4100")) return std::string("A LOGIN FAILED");
        }
        fds.assign(size_t(64 * sessionCount), -1);
        std::vector<std::thread> senders;
        const std::string chunk = "MsgListData=" + std::string(1 << 20, 'a');
        for (size_t i = 0; i < fds.size(); ++i)
          senders.emplace_back([&, i] {
            const Session& s = *sessions[i % size_t(sessionCount)];
            const int fd = SendHead(s.Head("POST", "/lvwm/header.asp", kForm), host.port, 0x7f000001);
            fds[i] = fd;
            for (size_t sent = 0; fd >= 0 && sent < kForm - 1024;) {
              const size_t n = std::min(chunk.size(), kForm - 1024 - sent);
              const ssize_t got = send(fd, chunk.data(), n, MSG_NOSIGNAL);
              if (got <= 0) break;
              sent += size_t(got);
            }
          });
        for (auto& t : senders) {
          t.join();
          other.SampleThreads();
        }
        Hold(other, 10);
        return Tally(fds);
      },
      [&] {
        CloseAll(fds);
        for (auto& s : sessions) s->LogOut();
        sessions.clear();
      });
}

// 320 connections from 5 addresses ask for the list of a session whose
// server trickles.
void TricklingServer(Host& host, TricklingRelay& relay) {
  Session slow(host.port, "127.0.0.1", "Slow/1.0");
  std::vector<int> fds;
  Measure(
      "320 connections at a trickling session", host,
      [&](OtherUser& other) {
        for (int i = 0; i < 320; ++i)
          fds.push_back(SendHead(slow.Head("GET", i == 0 ? "/lvwm/refresh.asp" : "/lvwm/dataarea.asp"), host.port,
                                 0x7f00000b + uint32_t(i % 5)));
        Hold(other, 20);
        return Tally(fds);
      },
      [&] {
        relay.CutTrickling();
        CloseAll(fds);
        slow.LogOut();
      },
      [&] {
        if (!slow.LogIn("4400", "4400")) return std::string("THE LOGIN FAILED; ");
        return std::to_string(relay.Trickle()) + " IMAP connection(s) trickling; ";
      });
}

// Four addresses each fill their share of connections with slow bodies.
void SlowBodies(Host& host) {
  std::vector<int> fds;
  Measure(
      "4 addresses x 1024 slow bodies", host,
      [&](OtherUser& other) {
        const std::string head =
            "POST /lvwm/login.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Slow\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 60000\r\n\r\nf_mailbox=1";
        for (int i = 0; i < 4 * 1024; ++i) fds.push_back(SendHead(head, host.port, 0x7f000015 + uint32_t(i % 4)));
        Hold(other, 8);
        return Tally(fds);
      },
      [&] { CloseAll(fds); });
}

// Floods from many addresses, one after another: slow bodies (10 x 64),
// idle connections (20 x 64), and 3840 idle from 60 addresses.
void ManyAddresses(Host& host) {
  std::vector<int> fds;
  Measure(
      "floods from many addresses", host,
      [&](OtherUser& other) {
        const std::string body =
            "POST /lvwm/login.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Slow\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 60000\r\n\r\nf_mailbox=1";
        const struct {
          const char* what;
          int addresses;
          std::string sent;
        } floods[] = {{"slow bodies 10 x 64", 10, body}, {"idle 20 x 64", 20, ""}, {"idle 60 x 64", 60, ""}};
        std::string result;
        for (const auto& f : floods) {
          for (int i = 0; i < 64 * f.addresses; ++i) {
            const uint32_t from = 0x7f000a00 + uint32_t(i % f.addresses);
            fds.push_back(f.sent.empty() ? vqtest::ConnectLoopback(host.port, 120, from)
                                         : SendHead(f.sent, host.port, from));
          }
          Hold(other, 6);
          result += std::string(result.empty() ? "" : "; ") + f.what + ": " + Tally(fds);
          CloseAll(fds);
        }
        return result;
      },
      [&] { CloseAll(fds); });
}

// One visit of a Chromium-like browser: the start page and its frames, the
// login, the list's frames, a voice part, the logout. "" when whole, else
// the step that failed.
std::string Visit(webhost_test::CrowdBrowser& b, const std::string& user) {
  if (b.Get("/lvwm/main.asp?locale=en").status != 200) return "start page";
  const std::vector<Reply> frames =
      b.Fetch({{"GET", "/lvwm/navbar.asp", ""}, {"GET", "/lvwm/header.asp", ""}, {"GET", "/lvwm/content.asp", ""}});
  for (const Reply& r : frames)
    if (r.status != 200) return "frames " + std::to_string(r.status);
  const std::string id = webhost_test::InputValue(frames[2].body, "f_sessionid");
  const Reply login =
      b.Post("/lvwm/login.asp", "f_password=" + user + "&f_playerchoice=&f_sessionid=" + id + "&f_mailbox=" + user);
  if (login.body.find("dataarea.asp") == std::string::npos) return "login " + std::to_string(login.status);
  const std::vector<Reply> window = b.Fetch({{"GET", "/lvwm/dataarea.asp", ""},
                                             {"GET", "/lvwm/buttonbar.asp", ""},
                                             {"GET", "/lvwm/header.asp", ""},
                                             {"GET", "/lvwm/topbar.asp", ""}});
  for (const Reply& r : window)
    if (r.status != 200) return "list frames " + std::to_string(r.status);
  if (window[0].body.find("Voice message from") == std::string::npos) return "list without the voice message";
  const Reply voice = b.Get("/lvwm/open.asp?f_MsgNum=1&f_BodyNum=2&f_Format=WAV");
  if (voice.status != 200 || voice.Header("Content-Type") != "audio/x-wav")
    return "voice " + std::to_string(voice.status);
  if (b.Get("/lvwm/logout.asp").status != 200) return "logout";
  return "";
}

// 300 browsers behind one address, starting within 30 s.
void Crowd(Host& host, int browsers) {
  std::vector<std::unique_ptr<webhost_test::CrowdBrowser>> crowd;
  Measure(
      "300 Chromium-like browsers behind one address", host,
      [&](OtherUser& other) {
        std::vector<double> seconds(size_t(browsers), -1);
        std::vector<std::string> failed(static_cast<size_t>(browsers));
        std::vector<std::thread> threads;
        const auto t0 = Clock::now();
        for (int i = 0; i < browsers; ++i) {
          crowd.push_back(
              std::make_unique<webhost_test::CrowdBrowser>(host.port, "127.0.0.50", "Crowd/" + std::to_string(i), 60));
          threads.emplace_back([&, i] {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(100 * i));
            const auto start = Clock::now();
            failed[size_t(i)] = Visit(*crowd[size_t(i)], std::to_string(5000 + i));
            if (failed[size_t(i)].empty()) seconds[size_t(i)] = Since(start);
          });
        }
        while (Since(t0) < 30) Hold(other, 1);
        for (auto& t : threads) t.join();
        std::vector<double> done;
        std::map<std::string, int> why;
        for (int i = 0; i < browsers; ++i) {
          if (seconds[size_t(i)] >= 0)
            done.push_back(seconds[size_t(i)]);
          else
            ++why[failed[size_t(i)]];
        }
        std::sort(done.begin(), done.end());
        char text[160];
        std::snprintf(text, sizeof text, "%zu of %d visits completed, median %.2f s, slowest %.2f s, all in %.1f s",
                      done.size(), browsers, done.empty() ? 0 : done[done.size() / 2], done.empty() ? 0 : done.back(),
                      Since(t0));
        std::string result = text;
        for (const auto& w : why) result += "; " + std::to_string(w.second) + " failed at " + w.first;
        return result;
      },
      [&] { crowd.clear(); });
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FillMailboxes(vqtest::DovecotServer& dovecot, int crowd, bool lists, std::string* error) {
  if (lists && !bench_mailbox::Fill(dovecot.port(), "4000", "4000", "Bench message", 50000)) return false;
  for (const char* user : {"4100", "4200", "4400"})
    if (!bench_mailbox::Fill(dovecot.port(), user, user, "Few message", 20)) return false;
  const std::string voice = ReadAll(SAMPLE_MAIL_DIR "/1-voice.eml");
  if (voice.empty()) {
    *error = "no sample voice message in " SAMPLE_MAIL_DIR;
    return false;
  }
  for (int i = 0; i < crowd; ++i)
    if (!dovecot.Append(std::to_string(5000 + i), std::to_string(5000 + i), voice, "", "INBOX", error)) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> cases(argv + 1, argv + argc);
  const auto run = [&](const char* name) { return cases.empty() || cases.count(name); };
  plat_test::IsolatedMachine machine;
  vqtest::DovecotServer dovecot;
  constexpr int kCrowd = 300;
  for (const char* user : {"4000", "4100", "4200", "4400"}) dovecot.AddUser(user, user);
  for (int i = 0; i < kCrowd; ++i) dovecot.AddUser(std::to_string(5000 + i), std::to_string(5000 + i));
  std::string error;
  if (!dovecot.Start(&error) || !FillMailboxes(dovecot, run("crowd") ? kCrowd : 0,
                                               run("lists") || run("account") || run("account-secure"), &error)) {
    std::fprintf(stderr, "setting up the mailboxes: %s\n", error.c_str());
    return 1;
  }
  // The slow mailbox's name as the web mail's login sends it (base64).
  TricklingRelay relay(dovecot.port(), vqtest::Base64("4400"));
  if (!relay.Start() || !webhost_test::ConfigureSite(relay.port(), &error)) {
    std::fprintf(stderr, "setting up the site: %s\n", error.c_str());
    return 1;
  }
  Host host;
  std::string cert, key;
  auto extensions = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\WebHost\\Extensions");
  if (!extensions || !extensions->SetString("LVWMIsapi.dll", LVWMISAPI_PATH) ||
      !webdemo::MakeCertificate(machine.path(), &cert, &key, &error) ||
      !host.Start(machine, "127.0.0.1:" + std::to_string(relay.port()), "vqwebhost",
                  {"--tls-port", "0", "--cert", cert, "--key", key})) {
    std::fprintf(stderr, "vqwebhost did not start\n");
    return 1;
  }
  {
    std::ifstream out(machine / "vqwebhost.out");
    std::string line;
    std::getline(out, line);
    const size_t at = line.find(" and 127.0.0.1:");
    if (at != std::string::npos) g_tlsPort = std::atoi(line.c_str() + at + 15);
  }
  std::printf("load %s\n", LoadAverage().c_str());
  if (run("lists")) UnreadLists(host);
  if (run("account")) OneAccount(host);
  if (run("account-secure")) OneAccount(host, true);
  if (run("forms")) {
    WithheldForms(host, 1);
    WithheldForms(host, 2);
  }
  if (run("trickle")) TricklingServer(host, relay);
  if (run("bodies")) SlowBodies(host);
  if (run("floods")) ManyAddresses(host);
  if (run("crowd")) Crowd(host, kCrowd);
  std::printf("the host %s\n", kill(host.pid, 0) == 0 ? "served every case" : "HAS ENDED");
  host.Stop();
  relay.Stop();
  return 0;
}
