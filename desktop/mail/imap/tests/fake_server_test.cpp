// The program's IMAP additions and logon mechanism against the scripted
// server: what goes over the wire, and that bad replies end cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mail/imap/tests/cclient_shim.h"
#include "mail/imap/imap_ext.h"
#include "kzss_e95.h"
#include "mail/imap/mail_callbacks.h"
#include "test_servers.h"

namespace {

using vqtest::FakeImapServer;

// The host and version in this line are what the logon test expects to find in g_ServerFQDN and
// g_ServerVersion.
const char kGreeting[] = "* OK host.example.com Lumivox IMAP v2.05.12 ready";
const char kUser[] = "8005551234";
const char kPassword[] = "4321";

std::vector<std::pair<std::string, int>> g_lines;
void Capture(const char* text, int colour) { g_lines.emplace_back(text, colour); }

struct Provider : mailimap::LogonProvider {
  std::string user = kUser, password = kPassword;
  void GetLogon(std::string& u, std::string& p) override {
    u = user;
    p = password;
  }
};

struct RecordingProgress : mailimap::DownloadProgress {
  std::vector<std::string> calls;
  int answer = 1;
  // Agrees whatever answer says, so that a cancelling test gets past the start and stops at the
  // first chunk instead.
  bool Start(unsigned kb) override {
    calls.push_back("start " + std::to_string(kb));
    return 1;
  }
  bool Progress(unsigned kb) override {
    calls.push_back("progress " + std::to_string(kb));
    return answer;
  }
};

// Compares the whole text and ignores the colour.
bool Traced(const std::string& text) {
  for (const auto& l : g_lines)
    if (l.first == text) return true;
  return false;
}

// For lines whose end depends on the real clock, such as a download rate.
bool TracedPrefix(const std::string& text) {
  for (const auto& l : g_lines)
    if (l.first.compare(0, text.size(), text) == 0) return true;
  return false;
}

// Counts the lines that contain the word, not its occurrences, so a command that names it twice
// still counts once.
int Count(const std::vector<std::string>& lines, const std::string& word) {
  int n = 0;
  for (const auto& l : lines) n += l.find(word) != std::string::npos;
  return n;
}

class FakeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mailimap::LinkLibrary(true));
    // Seconds. A server that stops answering then fails the test instead of hanging it.
    shim::SetTimeouts(5);
    old_ = mailimap::SetTraceSinkForTesting(&Capture);
    mailimap::SetLogonProvider(&provider_);
    g_lines.clear();
    g_LastError.clear();
    g_ServerFQDN.clear();
    g_ServerVersion.clear();
    g_LoginRequested = 0;
  }
  void TearDown() override {
    // Closes whatever the test left open, while the sink and provider are still in place. A test
    // that closes the stream itself must set stream_ to null, or it would be closed a second time
    // here.
    shim::Close(stream_);
    stream_ = nullptr;
    mailimap::SetTraceSinkForTesting(old_);
    mailimap::SetLogonProvider(nullptr);
    g_pDownloadProgressDlg = nullptr;
  }

  // Greeting, the capability exchange, and a plain LOGIN accepted.
  static void LoggedIn(FakeImapServer& s, const std::string& caps) {
    // The named groups catch the tag the client chose, and the next tagged Line sends it back,
    // since a command ends only on an answer with its own tag. Capabilities are asked for before
    // and after the logon, and both answers carry the same words.
    s.Line(kGreeting)
        .Expect("(?P<c>\\w+) CAPABILITY")
        .Line("* CAPABILITY " + caps)
        .Line("${c} OK done")
        .Expect("(?P<l>\\w+) LOGIN .*")
        .Line("${l} OK logged in")
        .Expect("(?P<c2>\\w+) CAPABILITY")
        .Line("* CAPABILITY " + caps)
        .Line("${c2} OK done");
  }

  // The script must be complete before this call, which starts the server and then connects to its
  // port. The half-open option selects no mailbox, so scripts need no SELECT, and /notls keeps the
  // library from asking for STARTTLS. The result is null when the logon fails.
  struct mail_stream* Open(FakeImapServer& s) {
    EXPECT_TRUE(s.Start());
    stream_ = shim::Open("{127.0.0.1:" + std::to_string(s.port()) + "/notls}", shim::kHalfOpen);
    return stream_;
  }

  Provider provider_;
  struct mail_stream* stream_ = nullptr;
  mailimap::TraceSink old_ = nullptr;
};

TEST_F(FakeServerTest, CapabilityWordsSetIdleAndSwitchType) {
  // Capability words match whole and in any case: "idle" counts, IDLEX and X_BRISKO_SWITCH_R5X do
  // not. Where both switch words appear the later one wins, so R5 then OTHER gives 1, and OTHER
  // then R5 gives 2.
  const struct {
    const char* caps;
    int idle, switchType;
  } cases[] = {
      {"IMAP4rev1 idle x_brisko_switch_r5", 1, 2},
      {"IMAP4rev1 IDLEX X_BRISKO_SWITCH_OTHER", 0, 1},
      {"IMAP4rev1 X_BRISKO_SWITCH_R5 X_BRISKO_SWITCH_OTHER", 0, 1},
      {"IMAP4rev1 X_BRISKO_SWITCH_OTHER X_BRISKO_SWITCH_R5 IDLE", 1, 2},
      {"IMAP4rev1 X_BRISKO_SWITCH_R5X", 0, 0},
  };
  for (const auto& c : cases) {
    // The hook counters run on for the whole program, so each case compares with their values at
    // its own start.
    mailimap::HookCounts before = mailimap::Hooks();
    FakeImapServer server;
    LoggedIn(server, c.caps);
    server.ServeRest();
    struct mail_stream* s = Open(server);
    ASSERT_NE(s, nullptr) << c.caps;
    EXPECT_EQ(imap_idle_capable(s), c.idle) << c.caps;
    EXPECT_EQ(imap_switch_type(s), c.switchType) << c.caps;
    // The library went through our versions of its functions.
    EXPECT_GT(mailimap::Hooks().capabilities, before.capabilities);
    EXPECT_GT(mailimap::Hooks().send, before.send);
    EXPECT_GT(mailimap::Hooks().open, before.open);
    shim::Close(s);
    stream_ = nullptr;
    EXPECT_GT(mailimap::Hooks().close, before.close);
    // The switch type belongs to the connection, so after the close the same pointer yields the
    // default 0.
    EXPECT_EQ(imap_switch_type(s), 0);  // forgotten with the connection
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Count(r.received, "STARTTLS"), 0);
  }
  EXPECT_EQ(imap_switch_type(nullptr), 0);
  EXPECT_EQ(imap_idle_capable(nullptr), 0);
  EXPECT_EQ(imap_is_idling(nullptr), 0);
}

TEST_F(FakeServerTest, HmacLogonIsCheckedByTheServer) {
  // One user fits the 100-character reply exactly, one more is cancelled.
  for (size_t userLength : {size_t(10), size_t(67), size_t(68)}) {
    g_lines.clear();
    // The reply is the user name, a space and 32 hex digits: 67 + 1 + 32 = 100 just fits, while 68
    // makes 101.
    provider_.user = std::string(userLength, '7');
    unsigned char key[8];
    short error = 0;
    // Derives the 8-byte key from the password; the scripted server needs that key, not the
    // password, to check the reply.
    ASSERT_EQ(KZss_PwdEncrypt(const_cast<char*>(kPassword), key, &error), 1);
    const std::string challenge = "<1f.2a@host.example.com>";
    FakeImapServer server;
    server.Line(kGreeting)
        .Expect("(?P<c>\\w+) CAPABILITY")
        .Line("* CAPABILITY IMAP4rev1 AUTH=X_BRISKO_HMAC_MD5 STARTTLS IDLE")
        .Line("${c} OK done")
        .Expect("(?P<a>\\w+) AUTHENTICATE X_BRISKO_HMAC_MD5")
        .Line("+ " + vqtest::Base64(challenge));
    if (userLength <= 67) {
      server.ExpectAuth(provider_.user, key, challenge).Line("${a} OK welcome");
    } else {
      // A lone asterisk is how an IMAP client abandons AUTHENTICATE; the server must still close
      // the command with a tagged BAD.
      server.Expect("\\*").Line("${a} BAD cancelled");
    }
    server.ServeRest();
    struct mail_stream* s = Open(server);
    EXPECT_EQ(s != nullptr, userLength <= 67) << userLength;
    EXPECT_EQ(g_ServerFQDN, "host.example.com");
    EXPECT_EQ(g_ServerVersion, "2.05.12");
    EXPECT_EQ(g_LoginRequested, 1);
    EXPECT_TRUE(Traced("imap: CRAM-MD5 Authentication"));
    shim::Close(s);
    stream_ = nullptr;
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << userLength << ": " << r.error;
    EXPECT_EQ(Count(r.received, "AUTHENTICATE"), 1);  // never retried
    // Falling back to LOGIN would put the password itself on the wire, so even the cancelled
    // exchange must not do it.
    EXPECT_EQ(Count(r.received, "LOGIN "), 0);
    // The server offers STARTTLS in this script, and /notls in the mailbox name keeps it unused.
    EXPECT_EQ(Count(r.received, "STARTTLS"), 0);
    char keyHex[17];
    // Each round writes two digits and a zero that the next round overwrites; the last pair lands
    // at 14 and 15 and its zero at 16, the end of the array.
    for (int i = 0; i < 8; ++i) snprintf(keyHex + 2 * i, 3, "%02X", key[i]);
    for (const auto& l : g_lines) {
      EXPECT_EQ(l.first.find(kPassword), std::string::npos) << l.first;
      // The key is enough to answer a challenge, so it must stay out of the trace just like the
      // password.
      EXPECT_EQ(l.first.find(keyHex), std::string::npos) << l.first;
    }
  }
}

TEST_F(FakeServerTest, RefusedOrOddHmacExchangesFailWithoutRetry) {
  const struct {
    const char* name;
    std::function<void(FakeImapServer&)> exchange;
    const char* lastError;  // expected within g_LastError
  } cases[] = {
      {"refused", [](FakeImapServer& s) { s.Expect(".*").Line("${a} NO [5] Mailbox disabled"); },
       "Mailbox disabled"},
      {"second challenge",
       [](FakeImapServer& s) { s.Expect(".*").Line("+ YWdhaW4=").Line("${a} NO enough"); }, ""},
      {"no challenge", [](FakeImapServer& s) { s.Line("${a} NO [2] go away"); }, "go away"},
  };
  for (const auto& c : cases) {
    // Only the first error is kept, so a text left by the previous case would hide this one's.
    g_LastError.clear();
    FakeImapServer server;
    server.Line(kGreeting)
        .Expect("(?P<c>\\w+) CAPABILITY")
        .Line("* CAPABILITY IMAP4rev1 AUTH=X_BRISKO_HMAC_MD5")
        .Line("${c} OK done")
        .Expect("(?P<a>\\w+) AUTHENTICATE X_BRISKO_HMAC_MD5");
    // The case named "no challenge" is refused straight after AUTHENTICATE, so the first
    // continuation is left out for it.
    if (std::string(c.name) != "no challenge") server.Line("+ PDEuMkBoPg==");
    c.exchange(server);
    server.ServeRest();
    EXPECT_EQ(Open(server), nullptr) << c.name;
    stream_ = nullptr;
    EXPECT_NE(g_LastError.find(c.lastError), std::string::npos) << c.name << ": " << g_LastError;
    EXPECT_FALSE(g_LastError.empty()) << c.name;
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
    // A refusal is final: a second attempt would count as another failed logon for the user.
    EXPECT_EQ(Count(r.received, "AUTHENTICATE"), 1) << c.name;
  }
}

TEST_F(FakeServerTest, WithoutTheMechanismTheLibraryLogsInOnce) {
  FakeImapServer server;
  // The server offers CRAM-MD5, yet the script expects LOGIN: that mechanism is not taken up. The
  // quotes are optional in the pattern because a client may send either form.
  server.Line(kGreeting)
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 AUTH=CRAM-MD5")
      .Line("${c} OK done")
      .Expect("(?P<l>\\w+) LOGIN \"?8005551234\"? \"?4321\"?")
      .Line("${l} NO [3] Invalid password")
      .ServeRest();
  EXPECT_EQ(Open(server), nullptr);
  EXPECT_NE(g_LastError.find("Invalid password"), std::string::npos) << g_LastError;
  vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
  // One LOGIN although it was refused, so the same wrong password is not sent again.
  EXPECT_EQ(Count(r.received, "LOGIN"), 1);
  for (const auto& l : g_lines) EXPECT_EQ(l.first.find(kPassword), std::string::npos) << l.first;
}

TEST_F(FakeServerTest, IdleWaitsForDataAndAnyCommandEndsIt) {
  FakeImapServer server;
  LoggedIn(server, "IMAP4rev1 IDLE");
  // The delay leaves a quiet spell in which a wait must find nothing. The pieces then cut the
  // first line inside EXISTS, after "* 4" and " EXI", so a reader has to join them. DONE has to
  // come before NOOP for the script to go on.
  server.Expect("(?P<i>\\w+) IDLE")
      .Line("+ idling")
      .Delay(1.5)
      .SendPieces("* 4 EXISTS\r\n* 2 EXPUNGE\r\n", {3, 4})
      .Expect("DONE")
      .Line("${i} OK IDLE terminated")
      .Expect("(?P<n>\\w+) NOOP")
      .Line("${n} OK noop")
      .ServeRest();
  struct mail_stream* s = Open(server);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(imap_idle(s), 1);
  EXPECT_EQ(imap_is_idling(s), 1);
  EXPECT_EQ(mailimap::IdleTag().size(), 8u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(imap_idle_wait(s, 0, 0), 0);  // nothing yet, answered at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  int got = 0;
  // A wait returns 1 when data was handled and 0 when its second ran out. The events may come in
  // one wait or several, so the loop goes on until the last is traced, for 20 rounds at most.
  for (int i = 0; i < 20 && !Traced("imap: mm_expunged <2>"); ++i) got += imap_idle_wait(s, 1, 0) == 1;
  EXPECT_GE(got, 1);
  EXPECT_TRUE(Traced("imap: mm_exists <4>"));
  EXPECT_TRUE(Traced("imap: mm_expunged <2>"));
  // Ping sends NOOP, which first has to end IDLE with DONE and read its tagged answer; otherwise
  // the server would take NOOP for part of the IDLE.
  EXPECT_TRUE(shim::Ping(s));
  EXPECT_EQ(imap_is_idling(s), 0);
  EXPECT_EQ(imap_idle_done(s), 1);  // nothing to end
  shim::Close(s);
  stream_ = nullptr;
  vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
  // IDLE carries the tag that the DONE's answer names.
  ASSERT_GE(r.received.size(), 7u);
  // Entries 0 to 2 are the logon's CAPABILITY, LOGIN and CAPABILITY, so IDLE is entry 3 and DONE
  // entry 4.
  EXPECT_EQ(r.received[3], mailimap::IdleTag() + " IDLE");
  EXPECT_EQ(r.received[4], "DONE");
}

// Whatever its text, a continuation request answers IDLE: the usual
// servers' own, and none at all.
TEST_F(FakeServerTest, AnyContinuationStartsIdle) {
  for (const char* continuation : {"+ idling", "+ entering idle mode", "+"}) {
    FakeImapServer server;
    LoggedIn(server, "IMAP4rev1 IDLE");
    server.Expect("(?P<i>\\w+) IDLE").Line(continuation).Expect("DONE").Line("${i} OK Idle completed.").ServeRest();
    struct mail_stream* s = Open(server);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(imap_idle(s), 1) << continuation;
    EXPECT_EQ(imap_is_idling(s), 1) << continuation;
    // Ends IDLE without another command, so the tagged answer to DONE must be read here for the
    // close to find the stream in step.
    EXPECT_EQ(imap_idle_done(s), 1) << continuation;
    shim::Close(s);
    stream_ = nullptr;
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << continuation << ": " << r.error;
  }
}

TEST_F(FakeServerTest, RefusedIdleAndFailedDone) {
  {
    FakeImapServer server;
    LoggedIn(server, "IMAP4rev1 IDLE");
    // A tagged NO in place of the continuation: IDLE never starts, and the connection stays usable
    // for the close.
    server.Expect("(?P<i>\\w+) IDLE").Line("${i} NO [7] not now").ServeRest();
    struct mail_stream* s = Open(server);
    ASSERT_NE(s, nullptr);
    g_LastError.clear();
    EXPECT_EQ(imap_idle(s), 0);
    EXPECT_EQ(imap_is_idling(s), 0);
    EXPECT_NE(g_LastError.find("not now"), std::string::npos) << g_LastError;
    shim::Close(s);
    stream_ = nullptr;
    EXPECT_TRUE(server.Finish().ok);
  }
  {
    FakeImapServer server;
    LoggedIn(server, "IMAP4rev1 IDLE");
    // Here IDLE starts, but its end is refused, which is treated as a lost stream.
    server.Expect("(?P<i>\\w+) IDLE").Line("+ idling").Expect("DONE").Line("${i} NO done failed").ServeRest();
    struct mail_stream* s = Open(server);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(imap_idle(s), 1);
    g_LastError.clear();
    EXPECT_FALSE(shim::Ping(s));  // the command gets the dead-stream reply
    EXPECT_EQ(imap_is_idling(s), 0);
    EXPECT_EQ(g_LastError, "done failed");
    shim::Close(s);
    stream_ = nullptr;
    vqtest::FakeResult r = server.Finish();
    // The ping failed while ending IDLE, so its own command was never sent.
    EXPECT_EQ(Count(r.received, "NOOP"), 0);
  }
  // Without IDLE in the capabilities nothing is sent.
  FakeImapServer server;
  LoggedIn(server, "IMAP4rev1");
  server.ServeRest();
  struct mail_stream* s = Open(server);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(imap_idle(s), 0);
  // Waiting without an IDLE in progress is an error, -1, and not the 0 of a wait that ran out.
  EXPECT_EQ(imap_idle_wait(s, 0, 0), -1);
  shim::Close(s);
  stream_ = nullptr;
  EXPECT_EQ(Count(server.Finish().received, "IDLE"), 0);
}

TEST_F(FakeServerTest, BrokenConnectionWhileIdling) {
  FakeImapServer server;
  LoggedIn(server, "IMAP4rev1 IDLE");
  // An unreadable line comes first, then a line cut off by the drop, so both a bad reply and a
  // half-read one are met while idling.
  server.Expect("(?P<i>\\w+) IDLE").Line("+ idling").Line("\x01\x02 garbage").Send("* 3 EXI").Drop();
  struct mail_stream* s = Open(server);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(imap_idle(s), 1);
  int result = 0;
  // Waits before the break may return 0 or 1, so the loop stops at the first negative result and
  // gives up after 20 rounds.
  for (int i = 0; i < 20 && result >= 0; ++i) result = imap_idle_wait(s, 1, 0);
  EXPECT_EQ(result, -1);
  // The failure lasts: a further wait reports it at once, the socket is gone and commands fail.
  EXPECT_EQ(imap_idle_wait(s, 0, 0), -1);
  EXPECT_EQ(mailimap::StreamSocket(s), -1);
  EXPECT_FALSE(shim::Ping(s));
  server.Finish();
}

TEST_F(FakeServerTest, BadRepliesDuringOpenEndCleanly) {
  // Shorter than the 6 seconds the silent server stays quiet, so the read time-out ends that case
  // and not the server.
  shim::SetTimeouts(3);
  // 1 << 20 is 1048576 characters after the prefix, one line of over a megabyte that must not
  // overrun a buffer.
  const std::string longLine = "* OK " + std::string(1 << 20, 'x');
  const struct {
    const char* name;
    std::function<void(FakeImapServer&)> script;
    int opens;  // 1 opens, 0 fails, -1 either
  } cases[] = {
      {"garbage greeting", [](FakeImapServer& s) { s.Line("\x01\x02 garbage").ServeRest(); }, 0},
      {"bye greeting", [](FakeImapServer& s) { s.Line("* BYE go away"); }, 0},
      {"truncated greeting", [](FakeImapServer& s) { s.Send("* OK host lum").Drop(); }, 0},
      {"silent server", [](FakeImapServer& s) { s.Delay(6); }, 0},
      {"dropped at capability",
       [](FakeImapServer& s) { s.Line(kGreeting).Expect(".*CAPABILITY").Send("* CAPABI").Drop(); }, 0},
      {"greeting in pieces",
       [](FakeImapServer& s) { s.SendPieces(std::string(kGreeting) + "\r\n", {1, 1, 2, 9, 20}).ServeRest(); }, 1},
      {"over-long greeting", [&](FakeImapServer& s) { s.Line(longLine).ServeRest(); }, 1},
      {"stray tagged and blank lines",
       [](FakeImapServer& s) {
         // A blank line, an answer with a foreign tag and a bare asterisk come before the real
         // answer. Whether the library opens after that is left free; it just has to return.
         s.Line(kGreeting).Expect("(?P<c>\\w+) CAPABILITY").Line("").Line("zz OK odd").Line("*").Line("${c} OK done").ServeRest();
       },
       -1},
      {"bad capability literal",
       [](FakeImapServer& s) {
         // The literal promises 999999 bytes and none follow, so the open has to fail on the drop
         // instead of waiting for them.
         s.Line(kGreeting).Expect("(?P<c>\\w+) CAPABILITY").Line("* CAPABILITY {999999}").Drop();
       },
       0},
  };
  for (const auto& c : cases) {
    FakeImapServer server;
    c.script(server);
    auto start = std::chrono::steady_clock::now();
    struct mail_stream* s = Open(server);
    // A generous limit that catches a hang; the cases themselves end by reply, drop or time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.name;
    if (c.opens >= 0) {
      EXPECT_EQ(s != nullptr, c.opens == 1) << c.name;
    }
    // Accepts null, so the cases that fail to open need no branch.
    shim::Close(s);
    stream_ = nullptr;
    server.Finish();
  }
}

// Also a literal above what the guard reads ahead of the library: its bytes
// reach the library through the same counted read.
TEST_F(FakeServerTest, CountedReadReportsProgressAndCanBeCancelled) {
  for (const size_t size : {size_t(20000), size_t(300000)})
  for (int cancel = 0; cancel < 2; ++cancel) {
    SCOPED_TRACE(size);
    g_lines.clear();
    RecordingProgress dlg;
    dlg.answer = cancel ? 0 : 1;
    const std::string name(size, 'a');
    // Whole kilobytes, rounded down: 20000 gives 19 and 300000 gives 292.
    const std::string kb = std::to_string(size / 1024);
    FakeImapServer server;
    LoggedIn(server, "IMAP4rev1");
    // The mailbox name is sent as a literal, its byte count in braces and then the raw bytes,
    // because literals go through the counted read. The pieces split it, so the first read cannot
    // bring all of it.
    server.Expect("(?P<l>\\w+) LIST .*")
        .SendPieces("* LIST () \"/\" {" + std::to_string(size) + "}\r\n" + name + "\r\n${l} OK done\r\n",
                    {100, 5000, 8000})
        .ServeRest();
    struct mail_stream* s = Open(server);
    ASSERT_NE(s, nullptr);
    unsigned long before = mailimap::Hooks().getbuffer;
    // Set around the LIST alone, so that the recorded calls start with its literal and not with a
    // read during the logon; cleared before dlg goes out of scope.
    g_pDownloadProgressDlg = &dlg;
    shim::List(s, "{127.0.0.1:" + std::to_string(server.port()) + "/notls}", "*");
    g_pDownloadProgressDlg = nullptr;
    EXPECT_GT(mailimap::Hooks().getbuffer, before);
    EXPECT_TRUE(Traced("imap: mm_download <Get " + std::to_string(size) + " bytes>"));
    ASSERT_FALSE(dlg.calls.empty());
    EXPECT_EQ(dlg.calls.front(), "start " + kb);
    if (!cancel) {
      EXPECT_EQ(dlg.calls.back(), "progress " + kb);
      // A read within one millisecond of the clock is traced without a rate.
      EXPECT_TRUE(Traced("imap: mm_download <Received " + std::to_string(size) + " bytes>") ||
                  TracedPrefix("imap: mm_download <Received " + std::to_string(size) + " bytes,"));
      // A working ping shows that the literal was read to its exact end; a byte too many or too
      // few would upset the next answer.
      EXPECT_TRUE(shim::Ping(s));
    } else {
      // Cancelled at the first chunk: nothing copied, the socket closed.
      std::vector<std::string> want = {"start " + kb, "progress 0", "progress 0"};
      // The first "progress 0" is the chunk that was refused, the second the report at the end of
      // the read, still with 0 bytes.
      EXPECT_EQ(dlg.calls, want);
      // The rate is added when the read took a millisecond or more.
      EXPECT_TRUE(TracedPrefix("imap: mm_download <Received 0 bytes"));
      // The rest of the literal is still on its way when the read is cancelled, so the connection
      // cannot be used again and is closed.
      EXPECT_EQ(mailimap::StreamSocket(s), -1);
      EXPECT_FALSE(shim::Ping(s));
    }
    shim::Close(s);
    stream_ = nullptr;
    vqtest::FakeResult r = server.Finish();
    if (!cancel) {
      EXPECT_TRUE(r.ok) << r.error;  // a cancelled read leaves the server talking to no one
    }
  }
}

TEST(MailboxName, BracketsAddressesAndKeepsTlsOff) {
  // Brackets mark a numeric address for the library, so it is not looked up as a host name.
  EXPECT_EQ(mailimap::MailboxName("10.1.2.3", false), "{[10.1.2.3]/notls}");
  EXPECT_EQ(mailimap::MailboxName("mail.example.com", false), "{mail.example.com/notls}");
  // With the flag set the given host is replaced by the loopback address, and /notls stays.
  EXPECT_EQ(mailimap::MailboxName("mail.example.com", true), "{[127.0.0.1]/notls}");
}

}  // namespace
