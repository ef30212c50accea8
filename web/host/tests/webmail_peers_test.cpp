// The web mail through the program vqwebhost against a standard IMAP server
// that nobody here wrote: the suite's Dovecot, or Cyrus or Courier run from
// their unpacked packages by tools/imap-peers.sh (VQ_IMAP_PEER names which;
// one server per program, as the mailbox library reads its server once per
// process). Where the packages are not unpacked, the cases skip and say so.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "demo_site.h"
#include "http_client.h"
#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"
#include "platform/wait_until.h"
#include "site_fixture.h"
#include "test_servers.h"

namespace {

using webhost_test::Browser;
using webhost_test::Reply;
using webhost_test::UrlEncode;

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text).substr(0, 3000)
#define ASSERT_HAS(text, part) ASSERT_NE((text).find(part), std::string::npos) << (text).substr(0, 3000)

const char kUser[] = "5678";  // the peers' user with a mailbox to fill

std::string Peer() {
  const char* p = getenv("VQ_IMAP_PEER");
  return p && *p ? p : "dovecot";
}

// Everything the server sends to `commands`, each sent once the one before
// it has its tagged reply: a server may drop what comes pipelined behind a
// LOGIN (it starts the mailbox's own process then).
std::string Exchange(int port, const std::vector<std::string>& commands) {
  const int fd = vqtest::ConnectLoopback(port, 20);
  if (fd < 0) return "";
  std::string data;
  char buf[4096];
  for (const std::string& command : commands) {
    const std::string line = command + "\r\n";
    send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    const std::string tag = "\n" + command.substr(0, command.find(' ') + 1);
    const size_t from = data.size();
    ssize_t n;
    while (data.find(tag, from ? from - 1 : 0) == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
      data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return data;
}

// LITERAL+ is not offered by every server: each literal waits for its "+".
// What the server said goes to *said.
bool Append(int port, const std::string& message, std::string* said = nullptr) {
  const int fd = vqtest::ConnectLoopback(port, 20);
  if (fd < 0) return false;
  std::string got;
  char buf[4096];
  auto waitFor = [&](const std::string& what) {
    ssize_t n;
    while (got.find(what) == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0)
      got.append(buf, static_cast<size_t>(n));
    return got.find(what) != std::string::npos;
  };
  const std::string login = std::string("a LOGIN ") + kUser + " " + kUser + "\r\n";
  const std::string append = "b APPEND INBOX {" + std::to_string(message.size()) + "}\r\n";
  send(fd, login.data(), login.size(), MSG_NOSIGNAL);
  bool ok = waitFor("a OK");
  if (ok) send(fd, append.data(), append.size(), MSG_NOSIGNAL);
  ok = ok && waitFor("\r\n+");
  const std::string rest = message + "\r\nc LOGOUT\r\n";
  if (ok) send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
  ok = ok && waitFor("b OK");
  close(fd);
  if (said) *said = got;
  return ok;
}

// Between the web host and the server: hands on what each side sends, the
// server's bytes in pieces of a few bytes each sent on its own (a literal's
// long reads in larger ones), so that a reply the server wrote whole reaches
// the host in several reads.
class SplittingProxy {
 public:
  bool Start(int serverPort) {
    server_ = serverPort;
    listen_ = vqtest::ListenLoopback(&port_);
    if (listen_ < 0) return false;
    accepter_ = std::thread([this] { Accept(); });
    return true;
  }
  ~SplittingProxy() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    for (std::thread& t : pumps_) t.join();
    if (listen_ >= 0) close(listen_);
  }
  int port() const { return port_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int client = accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = vqtest::ConnectLoopback(server_, 20);
      if (server < 0) {
        close(client);
        continue;
      }
      const int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  void Pump(int client, int server) {
    char buf[65536];
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stop_) {
      if (poll(p, 2, 100) <= 0) continue;
      if (p[0].revents) {
        const ssize_t n = recv(client, buf, sizeof buf, 0);
        if (n <= 0 || send(server, buf, size_t(n), MSG_NOSIGNAL) != n) break;
      }
      if (p[1].revents) {
        const ssize_t n = recv(server, buf, sizeof buf, 0);
        if (n <= 0) break;
        const size_t piece = n > 512 ? 4096 : 3;
        for (ssize_t at = 0; at < n; at += ssize_t(piece)) {
          const size_t len = std::min(piece, size_t(n - at));
          if (send(client, buf + at, len, MSG_NOSIGNAL) != ssize_t(len)) return Close(client, server);
        }
      }
    }
    Close(client, server);
  }
  static void Close(int a, int b) {
    close(a);
    close(b);
  }
  int server_ = 0, port_ = 0, listen_ = -1;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::vector<std::thread> pumps_;
};

int ServerCount(int port) {
  const std::string data =
      Exchange(port, {std::string("a LOGIN ") + kUser + " " + kUser, "b EXAMINE INBOX", "c LOGOUT"});
  std::smatch m;
  return std::regex_search(data, m, std::regex("\\* (\\d+) EXISTS")) ? std::stoi(m[1]) : -1;
}

class WebmailPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new plat_test::IsolatedMachine;
    std::string error;
    if (Peer() == "dovecot") {
      dovecot_ = new vqtest::DovecotServer;
      dovecot_->AddUser(kUser, kUser);
      ASSERT_TRUE(dovecot_->Start(&error)) << error;
      imapPort_ = dovecot_->port();
    } else {
      // The peers' folders and mail in this program's own machine folder.
      const std::string command = "IMAP_PEERS_STATE=" + PeerState() + " " + VQ_IMAP_PEERS_SCRIPT + " start " +
                                  VQ_IMAP_PEERS_DIR + " " + Peer() + " 2>&1";
      FILE* p = popen(command.c_str(), "r");
      ASSERT_NE(p, nullptr);
      std::string out;
      char line[512];
      while (fgets(line, sizeof line, p)) out += line;
      const int status = pclose(p);
      started_ = true;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        skip_ = "Skipped: " + Peer() + " is not available here (" + out.substr(0, out.find('\n')) + ")";
        return;
      }
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(out, m, std::regex("_PORT=(\\d+)"))) << out;
      imapPort_ = std::stoi(m[1]);
    }
    for (const std::string& message : webdemo::SampleMessages(SAMPLE_MAIL_DIR))
      ASSERT_TRUE(Append(imapPort_, message, &error)) << Peer() << ": " << error;
    // With VQ_IMAP_SPLIT set the host reaches the server through a proxy
    // that splits the server's bytes.
    int sitePort = imapPort_;
    if (Split()) {
      proxy_ = new SplittingProxy;
      ASSERT_TRUE(proxy_->Start(imapPort_));
      sitePort = proxy_->port();
    }
    ASSERT_TRUE(webhost_test::ConfigureSite(sitePort, &error)) << error;
    out_ = *machine_ / "vqwebhost.out";
    pid_ = webhost_test::SpawnWebHost(VQWEBHOST_PATH, {"--port", "0"}, out_);
    ASSERT_GT(pid_, 0);
    port_ = webhost_test::ListeningPort(out_);
    ASSERT_GT(port_, 0);
  }
  static bool Split() {
    const char* s = getenv("VQ_IMAP_SPLIT");
    return s && *s;
  }
  static void TearDownTestSuite() {
    // Each page with its time, for the build folder.
    if (!pages_.empty())
      plat_test::WriteFile(
          std::string(VQ_TEST_OUTPUT_DIR) + "/webmail-times-" + Peer() + (Split() ? "-split" : "") + ".txt", pages_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    delete proxy_;
    proxy_ = nullptr;
    if (started_) {
      const std::string command =
          "IMAP_PEERS_STATE=" + PeerState() + " " + VQ_IMAP_PEERS_SCRIPT + " stop " + VQ_IMAP_PEERS_DIR + " " + Peer();
      if (system(command.c_str()) != 0) fprintf(stderr, "the peer did not stop cleanly\n");
      std::error_code ignored;
      std::filesystem::remove_all(PeerState(), ignored);
    }
    delete dovecot_;
    dovecot_ = nullptr;
    delete machine_;
    machine_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    pages_ += std::string("# ") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "\n";
  }

  // A browser logged in through the pages as a person does.
  static Reply LogIn(Browser& b, const std::string& password) {
    b.SetTimeout(120);
    b.SetExtraHeader("Sec-Fetch-Site: same-origin");
    b.Get("/lvwm/main.asp?locale=en");
    b.Get("/lvwm/navbar.asp");
    const std::string id = webhost_test::InputValue(b.Get("/lvwm/content.asp").body, "f_sessionid");
    b.Get("/lvwm/header.asp");
    return b.Post("/lvwm/login.asp", "f_password=" + UrlEncode(password) + "&f_playerchoice=&f_sessionid=" +
                                         UrlEncode(id) + "&f_mailbox=" + UrlEncode(kUser));
  }

  // The servers drop to an unprivileged user, who cannot enter the
  // machine's private folder: their folders lie beside the unpacked packages.
  static std::string PeerState() {
    return std::string(VQ_IMAP_PEERS_DIR) + "/state-" + Peer() + "-" + std::to_string(getpid());
  }
  static plat_test::IsolatedMachine* machine_;
  static vqtest::DovecotServer* dovecot_;
  static std::string skip_, out_, pages_;
  static bool started_;
  static int imapPort_, port_;
  static pid_t pid_;
  static SplittingProxy* proxy_;
};

plat_test::IsolatedMachine* WebmailPeersTest::machine_ = nullptr;
vqtest::DovecotServer* WebmailPeersTest::dovecot_ = nullptr;
std::string WebmailPeersTest::skip_, WebmailPeersTest::out_, WebmailPeersTest::pages_;
bool WebmailPeersTest::started_ = false;
int WebmailPeersTest::imapPort_ = 0, WebmailPeersTest::port_ = 0;
pid_t WebmailPeersTest::pid_ = -1;
SplittingProxy* WebmailPeersTest::proxy_ = nullptr;

TEST_F(WebmailPeersTest, AWrongPasswordIsRefusedAndTheRightOneListsTheMailbox) {
  Browser wrong(port_);
  wrong.LogTo(&pages_);
  EXPECT_EQ(LogIn(wrong, "not-the-password").body.find("dataarea.asp"), std::string::npos);

  Browser b(port_);
  b.LogTo(&pages_);
  ASSERT_HAS(LogIn(b, kUser).body, "dataarea.asp");
  const Reply list = b.Get("/lvwm/dataarea.asp");
  EXPECT_HAS(list.body, "Meeting at ten");
  EXPECT_HAS(list.body, "Fax from 555 0101");
  EXPECT_HAS(list.body, "Voice message from 555 0100");
  b.Get("/lvwm/logout.asp");
}

TEST_F(WebmailPeersTest, ThePartsOpenAndADeletedMessageLeavesTheServer) {
  Browser b(port_);
  b.LogTo(&pages_);
  ASSERT_HAS(LogIn(b, kUser).body, "dataarea.asp");
  b.Get("/lvwm/dataarea.asp");
  const Reply voice = b.Get("/lvwm/open.asp?f_MsgNum=1&f_BodyNum=2&f_Format=WAV");
  EXPECT_EQ(voice.status, 200);
  EXPECT_EQ(voice.Header("Content-Type"), "audio/x-wav");
  EXPECT_EQ(voice.body.substr(0, 4), "RIFF");
  const Reply text = b.Get("/lvwm/open.asp?f_MsgNum=3&f_BodyNum=1&f_Format=WAV");
  EXPECT_HAS(text.body, "The meeting is at ten in room 4.");

  const int before = ServerCount(imapPort_);
  ASSERT_GT(before, 0);
  EXPECT_HAS(b.Get("/lvwm/delete.asp?CheckboxIDs=3,").body, "refresh.asp");
  EXPECT_EQ(ServerCount(imapPort_), before - 1);
  b.Get("/lvwm/logout.asp");
}

// The new-mail count comes from the server's IDLE, whatever the text of its
// continuation, and the pages after it do not wait on the server.
TEST_F(WebmailPeersTest, TheNewMailCountSeesAMessageThatCameAfterTheList) {
  Browser b(port_);
  b.LogTo(&pages_);
  ASSERT_HAS(LogIn(b, kUser).body, "dataarea.asp");
  b.Get("/lvwm/dataarea.asp");
  const int before = ServerCount(imapPort_);
  ASSERT_GT(before, 0);
  ASSERT_TRUE(Append(imapPort_, webhost_test::TextMessage(kUser, "Arrived later", "New.")));
  const std::regex count("numMessages[^>]*VALUE=\"?(\\d+)", std::regex::icase);
  std::string last;
  const bool seen = plat_test::WaitUntil(
      [&] {
        last = b.Get("/lvwm/check_for_new_mail.asp?numMessages=" + std::to_string(before)).body;
        std::smatch m;
        return std::regex_search(last, m, count) && std::stoi(m[1]) == before + 1;
      },
      std::chrono::seconds(40));
  EXPECT_TRUE(seen) << last;
  EXPECT_HAS(b.Get("/lvwm/refresh.asp").body, "dataarea.asp");
  EXPECT_HAS(b.Get("/lvwm/dataarea.asp").body, "Arrived later");
  b.Get("/lvwm/logout.asp");
}

// After a person's pages of every message (its part, its voice as WAV and as
// VBK, a new-mail check after each), a message that comes later is counted
// by the next checks, with the server's bytes reaching the host as the
// server wrote them or (VQ_IMAP_SPLIT) split into pieces.
TEST_F(WebmailPeersTest, AfterEveryMessagesPagesTheNewMailCountSeesALaterMessage) {
  Browser b(port_);
  b.LogTo(&pages_);
  ASSERT_HAS(LogIn(b, kUser).body, "dataarea.asp");
  b.Get("/lvwm/dataarea.asp");
  const int before = ServerCount(imapPort_);
  ASSERT_GT(before, 0);
  const std::regex count("numMessages[^>]*VALUE=\"?(\\d+)", std::regex::icase);
  std::string last;
  auto check = [&] {
    last = b.Get("/lvwm/check_for_new_mail.asp?numMessages=" + std::to_string(before)).body;
    std::smatch m;
    return std::regex_search(last, m, count) ? std::stoi(m[1]) : -1;
  };
  for (int n = 1; n <= before; ++n) {
    const std::string msg = "/lvwm/open.asp?f_MsgNum=" + std::to_string(n);
    for (const std::string& page :
         {msg + "&f_BodyNum=1", msg + "&f_BodyNum=2&f_Format=WAV", msg + "&f_BodyNum=2&f_Format=VBK"}) {
      b.Get(page);
      ASSERT_EQ(check(), before) << page << "\n" << last.substr(0, 2000);
    }
  }
  ASSERT_TRUE(Append(imapPort_, webhost_test::TextMessage(kUser, "Arrived after the pages", "New.")));
  const auto appended = std::chrono::steady_clock::now();
  const bool seen = plat_test::WaitUntil([&] { return check() == before + 1; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - appended).count();
  // For the build folder: how long the count took after the message came.
  char line[120];
  snprintf(line, sizeof line, "# counted %s %.2f s after the APPEND\n", seen ? "at" : "not within", seconds);
  pages_ += line;
  EXPECT_TRUE(seen) << last.substr(0, 2000);
  b.Get("/lvwm/logout.asp");
}

}  // namespace
