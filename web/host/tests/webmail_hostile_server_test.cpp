// The program vqwebhost against a scripted server that misbehaves: a body
// structure nested far too deep, a mailbox that claims a million messages,
// a subject of 60 MB, a server that stops answering (also as a person meets
// it in Chromium). Every page answers, with the list or the failure page,
// and the one host serves each case after the one before.
#include <netinet/in.h>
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
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "platform/isolated_machine.h"
#include "platform/wait_until.h"
#include "site_fixture.h"
#include "test_servers.h"

namespace {

using vqtest::FakeImapServer;
using webhost_test::Browser;
using webhost_test::Reply;

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text).substr(0, 3000)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << (text).substr(0, 3000)

const char kEnvelope[] =
    "(\"Mon, 14 Dec 2026 10:00:00 +0000\" \"Deep one\" ((\"Caller\" NIL \"c\" \"example.com\")) NIL NIL "
    "((NIL NIL \"1234\" \"example.com\")) NIL NIL NIL NIL)";
const char kText[] = "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 5 1)";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * size_t(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

constexpr int kSessionTimeoutSeconds = 10;

class HostileServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new plat_test::IsolatedMachine(plat_test::IsolatedMachine::Resources::kPrivateCopy);
    {
      // A language of its own, its texts marked.
      std::ifstream in(machine_->ResourceDir() + "/LVWMRSRC/default.txt");
      std::ofstream fr(machine_->ResourceDir() + "/LVWMRSRC/fr.txt");
      for (std::string line; std::getline(in, line);) {
        if (line == "62 en") line = "62 fr";
        if (line.rfind("148 ", 0) == 0) line = "148 (fr) " + line.substr(4);
        fr << line << "\n";
      }
    }
    imapPort_ = vqtest::FreePort();
    std::string error;
    ASSERT_TRUE(webhost_test::ConfigureSite(imapPort_, &error)) << error;
    out_ = *machine_ / "vqwebhost.out";
    // A stalled server costs a case one session time-out: a short one, still
    // many times the longest pause of a trickling server.
    setenv("VQ_IMAP_SESSION_TIMEOUT", std::to_string(kSessionTimeoutSeconds).c_str(), 1);
    pid_ = webhost_test::SpawnWebHost(VQWEBHOST_PATH, {"--port", "0"}, out_);
    unsetenv("VQ_IMAP_SESSION_TIMEOUT");
    ASSERT_GT(pid_, 0);
    port_ = webhost_test::ListeningPort(out_);
    ASSERT_GT(port_, 0);
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    delete machine_;
    machine_ = nullptr;
  }
  // The same host still serves its start page.
  static void ExpectAlive() {
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "the host ended, status " << status;
    Browser b(port_);
    EXPECT_EQ(b.Get("/lvwm/main.asp?locale=en").status, 200);
  }
  void DeepStructures();
  void AMillionMessages();
  void AHugeSubject();

  // The first list's fetch.
  static FakeImapServer& ListFetch(FakeImapServer& server) {
    return server.ServeUntil("(?P<e>\\w+) (UID )?FETCH \\S+ \\(UID FLAGS ENVELOPE\\)");
  }
  static void Start(FakeImapServer& server) { ASSERT_TRUE(server.Start(60, imapPort_)); }
  // Logs the browser out; the scripted server's result, which must be a pass.
  static vqtest::FakeResult LogOut(Browser& b, FakeImapServer& server) {
    b.Get("/lvwm/logout.asp");
    vqtest::FakeResult res = server.Finish(60);
    EXPECT_TRUE(res.ok) << res.error;
    return res;
  }

  // A browser logged in through the pages; it says its pages and links are
  // the site's own, as a browser does, so that the log-out is taken.
  static void LogIn(Browser& b, const std::string& mailbox = "1234") {
    b.SetTimeout(120);
    b.SetExtraHeader("Sec-Fetch-Site: same-origin");
    ASSERT_EQ(b.Get("/lvwm/main.asp?locale=en").status, 200);
    b.Get("/lvwm/navbar.asp");
    const std::string id = webhost_test::InputValue(b.Get("/lvwm/content.asp").body, "f_sessionid");
    b.Get("/lvwm/header.asp");
    ASSERT_FALSE(id.empty());
    const Reply login =
        b.Post("/lvwm/login.asp", "f_password=1234&f_playerchoice=&f_sessionid=" + id + "&f_mailbox=" + mailbox);
    ASSERT_NE(login.body.find("dataarea.asp"), std::string::npos) << login.status << login.body.substr(0, 2000);
  }

  static plat_test::IsolatedMachine* machine_;
  static int imapPort_, port_;
  static pid_t pid_;
  static std::string out_;
};

plat_test::IsolatedMachine* HostileServerTest::machine_ = nullptr;
int HostileServerTest::imapPort_ = 0;
int HostileServerTest::port_ = 0;
pid_t HostileServerTest::pid_ = -1;
std::string HostileServerTest::out_;

// The library's parse of a structure nested deeper than it may go is cut
// short, and the part walk stops at its own depth: either way the message
// is not shown as a part of itself, and nothing else ends.
void HostileServerTest::DeepStructures() {
  const struct {
    const char* name;
    int depth;
    bool opens;
    bool closes;  // the connection: the parse was cut
  } cases[] = {
      {"three deep", 3, true, false},
      {"40 deep, beyond the walk", 40, false, false},
      {"100 000 deep, beyond the parse", 100000, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeImapServer server;
    webhost_test::ScriptLogon(server, "1");
    const std::string structure = Repeat("(", c.depth - 1) + kText + Repeat(" \"MIXED\")", c.depth - 1);
    ListFetch(server)
        .Line(std::string("* 1 FETCH (UID 7 FLAGS (\\Seen) ENVELOPE ") + kEnvelope + ")")
        .Line("${e} OK done")
        // The list has let go of the envelope: the open asks for it again with the structure.
        .ServeUntil("(?P<b>\\w+) (UID )?FETCH .*ENVELOPE.*BODYSTRUCTURE.*")
        .Send("* 1 FETCH (UID 7 ENVELOPE " + std::string(kEnvelope) + " BODYSTRUCTURE " + structure +
              ")\r\n${b} OK done\r\n");
    if (c.closes)
      server.ExpectEof(60);
    else
      server.ServeRest();
    Start(server);
    Browser b(port_);
    LogIn(b);
    if (HasFatalFailure()) return;
    EXPECT_HAS(b.Get("/lvwm/dataarea.asp").body, "Deep one");
    const Reply open = b.Get("/lvwm/open.asp?f_MsgNum=1&f_BodyNum=0");
    EXPECT_EQ(open.status, 200);
    if (c.opens) {
      EXPECT_HAS(open.body, "Deep one");
      EXPECT_LACKS(open.body, "The message could not be opened.");
    } else {
      EXPECT_HAS(open.body, "The message could not be opened.");
    }
    LogOut(b, server);
  }
}

// A server that claims a million messages and tells nothing of them: the
// list shows the newest 50 000 after two fetches, and the top bar counts
// them all.
void HostileServerTest::AMillionMessages() {
  FakeImapServer server;
  webhost_test::ScriptLogon(server, "1000000");
  server.ServeRest();
  Start(server);
  Browser b(port_);
  LogIn(b);
  if (HasFatalFailure()) return;
  const Reply list = b.Get("/lvwm/dataarea.asp");
  EXPECT_EQ(list.status, 200);
  // A row each, numbered by its place in the list.
  EXPECT_HAS(list.body, "NAME=\"chk\" VALUE=\"50000\"");
  EXPECT_HAS(list.body, "NAME=\"chk\" VALUE=\"1\"");
  EXPECT_LACKS(list.body, "NAME=\"chk\" VALUE=\"50001\"");
  EXPECT_HAS(b.Get("/lvwm/topbar.asp").body, "1000000");
  const vqtest::FakeResult res = LogOut(b, server);
  size_t fetches = 0;
  for (const std::string& line : res.received) fetches += line.find("FETCH") != std::string::npos;
  EXPECT_LE(fetches, 2u);
}

// A subject of 60 MB in a literal (within the literal bound) is listed cut
// at the longest line a server may send, and the session ends as usual.
void HostileServerTest::AHugeSubject() {
  constexpr unsigned long long kSubject = 60ull << 20;
  FakeImapServer server;
  webhost_test::ScriptLogon(server, "1");
  ListFetch(server)
      .SendLarge("* 1 FETCH (UID 7 FLAGS () ENVELOPE (\"Mon, 14 Dec 2026 10:00:00 +0000\" {" +
                     std::to_string(kSubject) + "}\r\n",
                 kSubject, 's', " ((\"Caller\" NIL \"c\" \"example.com\")) NIL NIL NIL NIL NIL NIL NIL))\r\n")
      .Line("${e} OK done")
      .ServeRest();
  Start(server);
  Browser b(port_);
  LogIn(b);
  if (HasFatalFailure()) return;
  const Reply list = b.Get("/lvwm/dataarea.asp");
  EXPECT_EQ(list.status, 200);
  EXPECT_HAS(list.body, "Caller");
  EXPECT_HAS(list.body, std::string(1000, 's'));
  EXPECT_LT(list.body.size(), size_t(16) << 20);
  LogOut(b, server);
}

// A server for any number of connections that lists 200 messages, and
// while `stall` holds stops inside its answer to the flags of a later list
// (the first 3000 bytes sent) until the client hangs up; with `trickle`,
// it then sends a byte of the rest every second (no read of the client's
// ever waits long enough to give up) until CutTrickling. With `stallAt`
// kEnvelopes a later list's flags bring a new message and the fetch of its
// envelope gets no answer; with kCount, a count check (NOOP) gets none; with
// kEverything, the server stops as a whole (no greeting, no answer, not even
// to the end of an IDLE). It offers IDLE.
class StallingServer {
 public:
  explicit StallingServer(int port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 8) == 0;
    if (ok_) accepter_ = std::thread([this] { Accept(); });
  }
  ~StallingServer() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    if (accepter_.joinable()) accepter_.join();
    for (std::thread& t : connections_) t.join();
  }
  bool ok() const { return ok_; }
  enum StallAt { kFlags, kEnvelopes, kCount, kEverything };
  std::atomic<bool> stall{true}, trickle{false};
  std::atomic<int> stallAt{kFlags};
  std::atomic<int> flagFetches{0}, envelopeFetches{0}, countChecks{0};
  void CutTrickling() { cut_ = true; }

 private:
  void Accept() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  static bool ReadLine(int fd, std::string* line) {
    line->clear();
    char c;
    while (recv(fd, &c, 1, 0) == 1) {
      if (c == '\n') return true;
      if (c != '\r') *line += c;
    }
    return false;
  }
  static void Send(int fd, const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // A server stopped as a whole: it greets no one and answers nothing
  // (an IDLE's end neither) until the client hangs up.
  bool Stopped(int fd, const std::string& command) {
    if (!stall || stallAt != kEverything) return false;
    // The list's ask comes as its fetch of the flags, as the end of the
    // IDLE a connection was in, or as a new connection (""), after each of
    // which the host waits for an answer that never comes.
    if (command.empty() || command == "DONE" || command.find("FETCH 1:*") != std::string::npos) ++flagFetches;
    std::string line;
    while (ReadLine(fd, &line)) {
    }
    return true;
  }
  void Serve(int fd) {
    if (Stopped(fd, "")) {
      close(fd);
      return;
    }
    Send(fd, "* OK test server ready\r\n");
    std::string line;
    while (ReadLine(fd, &line)) {
      const std::string tag = line.substr(0, line.find(' '));
      const std::string command = line.substr(tag.size() + 1);
      std::string rows;
      if (Stopped(fd, command)) break;
      if (command == "CAPABILITY") {
        Send(fd, "* CAPABILITY IMAP4rev1 AUTH=LOGIN IDLE\r\n" + tag + " OK done\r\n");
      } else if (command == "IDLE") {
        Send(fd, "+ idling\r\n");
        if (!ReadLine(fd, &line) || Stopped(fd, line)) break;
        Send(fd, tag + " OK idle done\r\n");
      } else if (command == "AUTHENTICATE LOGIN") {
        Send(fd, "+ VXNlcm5hbWU6\r\n");
        ReadLine(fd, &line);
        Send(fd, "+ UGFzc3dvcmQ6\r\n");
        ReadLine(fd, &line);
        Send(fd, tag + " OK [CAPABILITY IMAP4rev1 AUTH=LOGIN] logged in\r\n");
      } else if (command == "SELECT INBOX") {
        Send(fd, "* " + std::to_string(exists_) + " EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n" + tag +
                     " OK [READ-WRITE] selected\r\n");
      } else if (command.find("FETCH") != std::string::npos && command.find("ENVELOPE") != std::string::npos) {
        if (command.find("1:*") == std::string::npos && stall && stallAt == kEnvelopes) {
          ++envelopeFetches;
          while (ReadLine(fd, &line)) {
          }
          break;
        }
        for (int i = 1; i <= exists_; ++i)
          rows += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " FLAGS (\\Seen) ENVELOPE " +
                  kEnvelope + ")\r\n";
        Send(fd, rows + tag + " OK done\r\n");
      } else if (command.find("FETCH 1:*") != std::string::npos) {
        if (stall && stallAt == kEnvelopes && exists_ == 200) {
          exists_ = 201;
          rows = "* 201 EXISTS\r\n";
        }
        for (int i = 1; i <= exists_; ++i)
          rows += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) + " FLAGS (\\Seen))\r\n";
        if (stall && stallAt == kFlags) {
          ++flagFetches;
          Send(fd, rows.substr(0, 3000));
          for (size_t at = 3000; trickle && !cut_ && at < rows.size(); ++at) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 1000) != 0) break;  // the client hung up
            Send(fd, rows.substr(at, 1));
          }
          while (!trickle && ReadLine(fd, &line)) {
          }
          break;
        }
        Send(fd, rows + tag + " OK done\r\n");
      } else if (command == "NOOP" && stall && stallAt == kCount) {
        ++countChecks;
        while (ReadLine(fd, &line)) {
        }
        break;
      } else if (command == "LOGOUT") {
        Send(fd, "* BYE bye\r\n" + tag + " OK done\r\n");
        break;
      } else {
        Send(fd, tag + " OK done\r\n");
      }
    }
    close(fd);
  }
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<int> exists_{200};
  std::atomic<bool> cut_{false};
  std::thread accepter_;
  std::vector<std::thread> connections_;
};

// A server that stops inside a list's answer holds the page one session
// time-out, reconnects included: it asks the stalled fetch once, the page
// then answers, and the next click, once the server answers again, lists.
TEST_F(HostileServerTest, AStalledListHoldsItsPageOneSessionTimeOut) {
  StallingServer server(imapPort_);
  ASSERT_TRUE(server.ok());
  Browser b(port_);
  LogIn(b);
  if (HasFatalFailure()) return;
  const Reply stalled = b.Get("/lvwm/refresh.asp");
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(server.flagFetches, 1);
  server.stall = false;
  b.Get("/lvwm/refresh.asp");
  EXPECT_HAS(b.Get("/lvwm/dataarea.asp").body, "Deep one");
  b.Get("/lvwm/logout.asp");
  ExpectAlive();
}

// A session whose server trickles its list holds up only itself: of 40
// requests for it from 5 addresses, 9 wait (its page and its queue) and
// the rest are told to try again at once, while another user from another
// address is served every page; once the server answers, the 9 are too.
TEST_F(HostileServerTest, ASessionWaitingOnATricklingServerHoldsUpNoOtherUser) {
  StallingServer server(imapPort_);
  ASSERT_TRUE(server.ok());
  server.stall = false;
  Browser slow(port_), other(port_);
  other.SetFrom("127.0.0.9");
  LogIn(slow);
  LogIn(other, "5678");
  if (HasFatalFailure()) return;
  server.stall = true;
  server.trickle = true;
  const std::string request =
      "GET /lvwm/refresh.asp HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: TestBrowser/1.0\r\n"
      "Sec-Fetch-Site: same-origin\r\nCookie: " +
      slow.cookies() + "\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    const int fd = vqtest::ConnectLoopback(port_, 60, 0x7f00000b + uint32_t(i % 5));
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  }
  ASSERT_TRUE(plat_test::WaitUntil([&] { return server.flagFetches == 1; }, std::chrono::seconds(30)));
  const auto answered = [&](int wait) {
    std::vector<std::string> heads;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, wait) <= 0) continue;
      char head[13] = {};
      if (recv(fd, head, 12, MSG_PEEK) == 12) heads.push_back(head);
    }
    return heads;
  };
  EXPECT_TRUE(plat_test::WaitUntil([&] { return answered(0).size() == 31; }, std::chrono::seconds(30)));
  for (const std::string& head : answered(0)) EXPECT_EQ(head, "HTTP/1.1 503");
  for (const char* page : {"/lvwm/dataarea.asp", "/lvwm/topbar.asp", "/lvwm/navbar.asp", "/lvwm/buttonbar.asp"}) {
    const Reply r = other.Get(page);
    EXPECT_EQ(r.status, 200) << page;
  }
  EXPECT_HAS(other.Get("/lvwm/dataarea.asp").body, "Deep one");
  EXPECT_EQ(server.flagFetches, 1) << "the session's page waits on its server; its queue waits without one";
  server.stall = false;
  server.CutTrickling();
  // The waiting ones are answered once the server is.
  std::vector<std::string> heads;
  ASSERT_TRUE(plat_test::WaitUntil([&] { return (heads = answered(0)).size() == 40; }, std::chrono::seconds(60)));
  EXPECT_EQ(std::count(heads.begin(), heads.end(), "HTTP/1.1 200"), 9);
  for (int fd : fds) close(fd);
  slow.Get("/lvwm/logout.asp");
  other.Get("/lvwm/logout.asp");
  ExpectAlive();
}

#if defined(VQ_CHROMIUM) && defined(VQ_PYTHON3)
// Runs the browser script's case against the host; the server stalls and
// answers again when the script asks (a file in the output folder, answered
// by another): `stall` and `release` run then.
struct BrowserRun {
  bool passed = false;
  std::string output;
  int flags = 0, envelopes = 0, counts = 0;
};
BrowserRun RunInBrowser(const plat_test::IsolatedMachine& machine, int port, const std::string& which,
                        const std::string& folder, const std::function<void()>& stall,
                        const std::function<void(BrowserRun&)>& release) {
  std::filesystem::create_directories(folder);
  // The marks are this process's own: copies of the test may run at once.
  const std::string marks = machine / ("marks-" + which);
  std::filesystem::create_directories(marks);
  for (const char* mark : {"stall", "stall.done", "release", "release.done"})
    std::filesystem::remove(marks + "/" + mark);
  BrowserRun run;
  const std::string command = std::string("timeout -k 5 240 '") + VQ_PYTHON3 + "' '" + CHECK_STALLED_PY + "' '" +
                              VQ_CHROMIUM + "' 'http://127.0.0.1:" + std::to_string(port) + "/lvwm' '" + folder + "' " +
                              which + " " + std::to_string(kSessionTimeoutSeconds) + " '" + marks + "' 2>&1";
  run.passed = webhost_test::RunCheckAnswering(
      command, marks, {{"stall", "stall.done", stall}, {"release", "release.done", [&] { release(run); }}},
      std::chrono::seconds(200), &run.output);
  return run;
}
// The scripted server's case: what it was asked meanwhile is taken at the
// release.
BrowserRun RunInBrowser(const plat_test::IsolatedMachine& machine, StallingServer& server, int port,
                        const std::string& which, int stallAt, const std::string& folder) {
  return RunInBrowser(
      machine, port, which, folder,
      [&] {
        server.stallAt = stallAt;
        server.stall = true;
      },
      [&](BrowserRun& run) {
        run.flags = server.flagFetches;
        run.envelopes = server.envelopeFetches;
        run.counts = server.countChecks;
        server.stall = false;
      });
}
#endif

// Refresh pressed in the browser while the server stalls in a reply of the
// list, or stops as a whole: the person is told within one session time-out
// and 1 s, the server is asked the list's fetch once, and the next click
// lists.
TEST_F(HostileServerTest, AStalledRefreshInTheBrowserIsToldOnceAndTheNextClickLists) {
#if !defined(VQ_CHROMIUM) || !defined(VQ_PYTHON3)
  GTEST_SKIP() << "chromium or python3 is not installed";
#else
  const struct {
    const char* name;
    int stallAt;
  } cases[] = {{"everything", StallingServer::kEverything},
               {"flags", StallingServer::kFlags},
               {"envelopes", StallingServer::kEnvelopes}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingServer server(imapPort_);
    ASSERT_TRUE(server.ok());
    server.stall = false;
    const std::string folder = std::string(WEBMAIL_OUTPUT_DIR) + "/stalled-" + c.name;
    const BrowserRun run = RunInBrowser(*machine_, server, port_, "refresh", c.stallAt, folder);
    EXPECT_TRUE(run.passed) << run.output;
    EXPECT_EQ(c.stallAt == StallingServer::kEnvelopes ? run.envelopes : run.flags, 1) << run.output;
    EXPECT_TRUE(std::filesystem::exists(folder + "/refresh_stalled_told.png")) << run.output;
    ExpectAlive();
  }
#endif
}

// Dovecot with 400 messages behind a relay that stops passing the server's
// bytes in the middle of the list's fetch: Refresh pressed in the browser
// is told within one session time-out and 1 s, the fetch is asked once, and
// the next click lists.
TEST_F(HostileServerTest, ARefreshStalledBetweenTheHostAndDovecotIsToldOnceInTime) {
#if !defined(VQ_CHROMIUM) || !defined(VQ_PYTHON3)
  GTEST_SKIP() << "chromium or python3 is not installed";
#else
  vqtest::DovecotServer dovecot;
  dovecot.AddUser("1234", "1234");
  std::string error;
  ASSERT_TRUE(dovecot.Start(&error)) << error;
  // A mailbox as the web demo's grows: the list's reply spans many reads.
  ASSERT_TRUE(webhost_test::WriteMaildir(dovecot.root(), "1234", 400, "Deep one"));
  vqtest::StallingProxy relay(dovecot.port());
  ASSERT_TRUE(relay.Start(0x7f000001, imapPort_));
  // The list's fetches, in what the host sent.
  const auto fetches = [&] {
    const std::string wire = relay.Wire();
    int n = 0;
    for (size_t at = wire.find("FETCH 1:*"); at != std::string::npos; at = wire.find("FETCH 1:*", at + 1)) ++n;
    return n;
  };
  int before = 0, during = 0;
  const std::string folder = std::string(WEBMAIL_OUTPUT_DIR) + "/stalled-dovecot";
  const BrowserRun run = RunInBrowser(
      *machine_, port_, "refresh", folder,
      [&] {
        before = fetches();
        // Half-way through the list's reply.
        relay.StallAfterText("* 200 FETCH (");
      },
      [&](BrowserRun&) {
        during = fetches() - before;
        relay.StallAfterText("");
        relay.Release();
      });
  EXPECT_TRUE(run.passed) << run.output;
  EXPECT_TRUE(relay.Stalled()) << run.output;
  EXPECT_EQ(during, 1) << run.output;
  EXPECT_TRUE(std::filesystem::exists(folder + "/refresh_stalled_told.png")) << run.output;
  ExpectAlive();
#endif
}

// A session with as many pages waiting as it may: the person's next page is
// the host's 503 in the session's language, and comes back by itself.
TEST_F(HostileServerTest, AFullSessionIsToldInItsLanguageAndItsPageComesBack) {
#if !defined(VQ_CHROMIUM) || !defined(VQ_PYTHON3)
  GTEST_SKIP() << "chromium or python3 is not installed";
#else
  StallingServer server(imapPort_);
  ASSERT_TRUE(server.ok());
  server.stall = false;
  const std::string folder = std::string(WEBMAIL_OUTPUT_DIR) + "/stalled-busy";
  const BrowserRun run = RunInBrowser(*machine_, server, port_, "busy", StallingServer::kFlags, folder);
  EXPECT_TRUE(run.passed) << run.output;
  EXPECT_TRUE(std::filesystem::exists(folder + "/busy_page_fr.png")) << run.output;
  ExpectAlive();
#endif
}

// One host through every case, one after another.
TEST_F(HostileServerTest, NothingAServerSendsEndsTheHost) {
  {
    SCOPED_TRACE("a structure nested too deep");
    DeepStructures();
    ExpectAlive();
  }
  {
    SCOPED_TRACE("a million messages claimed");
    AMillionMessages();
    ExpectAlive();
  }
  {
    SCOPED_TRACE("a subject of 60 MB");
    AHugeSubject();
    ExpectAlive();
  }
}

}  // namespace
