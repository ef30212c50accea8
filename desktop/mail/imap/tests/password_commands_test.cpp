// The server's password commands against the scripted server: the exchange
// on the wire, the keys the server checks, and every odd reply failing
// cleanly.
#include "mail/imap/password_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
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

const char kGreeting[] = "* OK host.example.com Lumivox IMAP v2.05.12 ready";
// The tag is captured as t for use in the replies. Its fixed width of 8 hex digits is what lets
// the tests cut it from a received line with substr(0, 8).
const char kMinCommand[] = "(?P<t>[0-9a-f]{8}) X_BRISKO_FETCH_ZYN_SYSTEM MIN_PSSWDLEN";
const char kChangeCommand[] = "(?P<t>[0-9a-f]{8}) X_BRISKO_CHANGEPSSWD";

std::vector<std::pair<std::string, int>> g_lines;
void Capture(const char* text, int colour) { g_lines.emplace_back(text, colour); }

struct Provider : mailimap::LogonProvider {
  void GetLogon(std::string& u, std::string& p) override {
    u = "8005551234";
    p = "4321";
  }
};

std::vector<std::string> TracedTexts() {
  std::vector<std::string> out;
  for (const auto& l : g_lines) out.push_back(l.first);
  return out;
}

// Wants the whole line, not a part of it, and gives the colour of the first match. -1 stands for a
// line that was not traced, so one comparison checks both the text and the colour.
int ColourOf(const std::string& text) {
  for (const auto& l : g_lines)
    if (l.first == text) return l.second;
  return -1;
}

// Counts lines, not occurrences: a line that holds the word twice adds one.
int Count(const std::vector<std::string>& lines, const std::string& word) {
  int n = 0;
  for (const auto& l : lines) n += l.find(word) != std::string::npos;
  return n;
}

// Gives the key as the 16 digits a careless trace might show. The cipher takes a pointer to
// writable characters, so it gets a copy. Each snprintf writes two digits and a terminator, which
// the next one overwrites; the last terminator fills the 17th place.
std::string KeyHex(const std::string& password) {
  unsigned char key[8];
  short error = 0;
  std::string copy = password;
  if (KZss_PwdEncrypt(&copy[0], key, &error) != 1) return "refused";
  char hex[17];
  for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02X", key[i]);
  return hex;
}

class PasswordCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mailimap::LinkLibrary(true));
    shim::SetTimeouts(3);
    old_ = mailimap::SetTraceSinkForTesting(&Capture);
    mailimap::SetLogonProvider(&provider_);
    g_lines.clear();
  }
  void TearDown() override {
    // Closes a stream that an ASSERT left open. After CloseAndFinish the pointer is null, so the
    // same stream isn't closed twice. This comes before the sink and the provider are taken away,
    // as closing still talks to the server.
    shim::Close(stream_);
    stream_ = nullptr;
    mailimap::SetTraceSinkForTesting(old_);
    mailimap::SetLogonProvider(nullptr);
  }

  // Greeting, capabilities and a LOGIN accepted; then the test's script.
  static FakeImapServer& LoggedIn(FakeImapServer& s) {
    return s.Line(kGreeting)
        .Expect("(?P<c>\\w+) CAPABILITY")
        .Line("* CAPABILITY IMAP4rev1")
        .Line("${c} OK done")
        .Expect("(?P<l>\\w+) LOGIN .*")
        .Line("${l} OK logged in")
        .Expect("(?P<c2>\\w+) CAPABILITY")
        .Line("* CAPABILITY IMAP4rev1")
        .Line("${c2} OK done");
  }

  // The server has to be started first, since its port goes into the mailbox name. The stream is
  // also kept in the fixture, so that TearDown can close it if the test stops early.
  struct mail_stream* Open(FakeImapServer& s) {
    EXPECT_TRUE(s.Start());
    stream_ = shim::Open("{127.0.0.1:" + std::to_string(s.port()) + "/notls}", shim::kHalfOpen);
    return stream_;
  }

  // The stream is closed before the server is asked for its result, so that the logout is still
  // part of the exchange it reports on.
  vqtest::FakeResult CloseAndFinish(FakeImapServer& s) {
    shim::Close(stream_);
    stream_ = nullptr;
    return s.Finish();
  }

  Provider provider_;
  struct mail_stream* stream_ = nullptr;
  mailimap::TraceSink old_ = nullptr;
};

TEST_F(PasswordCommandsTest, BothCommandsOnTheWireWithKeysTheServerChecks) {
  const struct {
    std::string oldPassword, newPassword;
  } cases[] = {
      {"4321", "567890"},
      {"7Qz", "\xff\x80zz"},
  };
  // The second pair brings a password of three characters and bytes above 0x7F, which would show
  // up trouble with short input or signed characters.
  for (const auto& c : cases) {
    g_lines.clear();
    FakeImapServer server;
    LoggedIn(server)
        .Expect(kMinCommand)
        .Line("* MIN_PSSWDLEN 6")
        .Line("${t} OK done")
        .Expect(kChangeCommand)
        .Line("+ go ahead")
        .ExpectChangePassword(c.oldPassword, c.newPassword)
        .Line("* 4 EXISTS")  // the server's news reaches the library on the way
        .Line("${t} OK password changed")
        .ServeRest();
    struct mail_stream* s = Open(server);
    ASSERT_NE(s, nullptr);
    unsigned length = 0;
    EXPECT_TRUE(mailimap::GetMinPasswordLength(s, &length));
    EXPECT_EQ(length, 6u);
    EXPECT_TRUE(mailimap::SendChangePassword(s, c.oldPassword, c.newPassword));
    // The 4 was sent between the keys and the tagged reply, so the command must have passed that
    // line on to the library instead of dropping it.
    EXPECT_EQ(shim::MessageCount(s), 4u);
    vqtest::FakeResult r = CloseAndFinish(server);
    ASSERT_TRUE(r.ok) << r.error;

    // Tags come from the stream's counter, one after the other.
    ASSERT_GE(r.received.size(), 6u);
    const std::string& min = r.received[3];
    const std::string& change = r.received[4];
    ASSERT_EQ(min.size(), 8 + std::string(" X_BRISKO_FETCH_ZYN_SYSTEM MIN_PSSWDLEN").size()) << min;
    unsigned long t1 = std::stoul(min.substr(0, 8), nullptr, 16);
    unsigned long t2 = std::stoul(change.substr(0, 8), nullptr, 16);
    // The tags are read as hex, so that 0000000f followed by 00000010 counts as one step.
    EXPECT_EQ(t2, t1 + 1);
    const std::string base64 = r.received[5];
    // Base64 turns each 3 bytes into 4 characters, so 33 make exactly 44 with no padding.
    EXPECT_EQ(base64.size(), 44u);  // 33 characters

    std::vector<std::string> want = {
        "imap: Sending min password request",    "imap: Parsing reply",
        "imap: Parsing result",                  "imap: Sending password change request",
        "imap: Parsing reply",                   "imap: Sending new password",
        "imap: Parsing result"};
    std::vector<std::string> ours;
    // Keeps only the lines with these two beginnings, so that other traces can come between them
    // without breaking the comparison of the order.
    for (const auto& t : TracedTexts())
      if (t.rfind("imap: Sending", 0) == 0 || t.rfind("imap: Parsing", 0) == 0) ours.push_back(t);
    EXPECT_EQ(ours, want);
    EXPECT_EQ(ColourOf("imap: Sending new password"), 0);
    // Nothing secret reaches the trace.
    for (const auto& t : TracedTexts()) {
      // Covers each form the passwords take on their way out: plain, as hex keys, and as the
      // encoded line on the wire.
      for (const std::string& secret :
           {c.oldPassword, c.newPassword, KeyHex(c.oldPassword), KeyHex(c.newPassword), base64})
        EXPECT_EQ(t.find(secret), std::string::npos) << t;
    }
  }
}

TEST_F(PasswordCommandsTest, OnlyTheFirst32CharactersCount) {
  // 40 and 33 characters: one well over the limit and one just past it. The final X is the 33rd
  // character, so a limit wrong by one would give a key the server doesn't expect.
  const std::string old40 = "0123456789012345678901234567890123456789";
  const std::string new33 = "98765432109876543210987654321098X";
  FakeImapServer server;
  LoggedIn(server)
      .Expect(kChangeCommand)
      .Line("+")
      .ExpectChangePassword(old40.substr(0, 32), new33.substr(0, 32))
      .Line("${t} OK changed")
      .ServeRest();
  struct mail_stream* s = Open(server);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(mailimap::SendChangePassword(s, old40, new33));
  vqtest::FakeResult r = CloseAndFinish(server);
  EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(PasswordCommandsTest, OddLengthRepliesFail) {
  // The replies range from odd but valid to broken. 4294967296 is 2^32, one more than a 32-bit
  // unsigned can hold. A null trace means that the wording of the failure isn't checked.
  const struct {
    const char* name;
    std::function<void(FakeImapServer&)> reply;
    bool ok;
    const char* trace;     // the failure line, when it fails
    unsigned length = 77;  // left by a failure: the server's number stands
  } cases[] = {
      {"blank and keyless lines are skipped",
       [](FakeImapServer& s) { s.Line("").Line("garbage").Line("* MIN_PSSWDLEN 8").Line("").Line("${t} OK"); },
       true, ""},
      {"server news before and after the answer",
       [](FakeImapServer& s) {
         // Untagged lines on both sides of the answer are news, not errors; the command must pick
         // out its own line and go on to the tagged one.
         s.Line("* 3 EXISTS").Line("* MIN_PSSWDLEN 8").Line("* 1 RECENT").Line("${t} OK done");
       },
       true, ""},
      {"refused", [](FakeImapServer& s) { s.Line("${t} NO not allowed"); }, false,
       "imap: GetMinPasswordLength failure <${t}> <NO> <not allowed>"},
      {"bad after the number", [](FakeImapServer& s) { s.Line("* MIN_PSSWDLEN 6").Line("${t} BAD what"); },
       false, "imap: GetMinPasswordLength failure <${t}> <BAD> <what>", 6},
      {"other tag, then silence", [](FakeImapServer& s) { s.Line("* MIN_PSSWDLEN 6").Line("zz OK"); }, false,
       "imap: GetMinPasswordLength failure <zz> <OK> <>", 6},
      {"refused after a bad number, read to the end",
       [](FakeImapServer& s) { s.Line("* MIN_PSSWDLEN x").Line("* 2 EXISTS").Line("${t} OK"); }, false,
       "imap: GetMinPasswordLength failure <*> <MIN_PSSWDLEN> <x>"},
      {"not a number", [](FakeImapServer& s) { s.Line("* MIN_PSSWDLEN six").Line("${t} OK"); }, false,
       "imap: GetMinPasswordLength failure <*> <MIN_PSSWDLEN> <six>"},
      {"number too large",
       [](FakeImapServer& s) { s.Line("* MIN_PSSWDLEN 4294967296").Line("${t} OK"); }, false,
       "imap: GetMinPasswordLength failure <*> <MIN_PSSWDLEN> <4294967296>"},
      {"over-long line",
       [](FakeImapServer& s) { s.Line("* MIN_PSSWDLEN " + std::string(200000, '9')).Line("${t} OK"); },
       false, nullptr},
      {"truncated and dropped", [](FakeImapServer& s) { s.Send("* MIN_PSS").Drop(); }, false,
       "imap: GetMinPasswordLength failure"},
      {"dropped after the number", [](FakeImapServer& s) { s.Line("* MIN_PSSWDLEN 6").Drop(); }, false,
       "imap: GetMinPasswordLength failure <*> <MIN_PSSWDLEN> <6>", 6},
      {"silent server", [](FakeImapServer& s) { s.Delay(5); }, false, "imap: GetMinPasswordLength failure"},
  };
  for (const auto& c : cases) {
    g_lines.clear();
    FakeImapServer server;
    LoggedIn(server).Expect(kMinCommand);
    c.reply(server);
    // Serves what comes after the odd reply, such as the logout when the stream is closed.
    server.ServeRest();
    struct mail_stream* s = Open(server);
    ASSERT_NE(s, nullptr) << c.name;
    // A value that no reply contains, so a length that is still 77 afterwards was not written.
    unsigned length = 77;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mailimap::GetMinPasswordLength(s, &length), c.ok) << c.name;
    // Loose on purpose: it catches a hang with the silent server, not a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.name;
    // Successful cases all answer 8. A failure after a good number leaves that number, as with 6
    // followed by BAD; a failure before one leaves 77.
    EXPECT_EQ(length, c.ok ? 8u : c.length) << c.name;
    vqtest::FakeResult r = CloseAndFinish(server);
    if (!c.ok && c.trace) {
      // The expected line names the command's tag as the script does.
      std::string want = c.trace;
      size_t at = want.find("${t}");
      if (at != std::string::npos) {
        ASSERT_GE(r.received.size(), 4u);
        want.replace(at, 4, r.received[3].substr(0, 8));
      }
      // The match is exact, so a case that expects the bare failure text also demands that no
      // reply fields follow it.
      EXPECT_EQ(ColourOf(want), 0x7FFF) << c.name << ": " << want;
    }
  }
}

TEST_F(PasswordCommandsTest, OddChangeRepliesFail) {
  // keysSent tells whether the server got as far as its "+" line, the only point after which the
  // keys may go out. No case here is a success, so there is no field for the result.
  const struct {
    const char* name;
    std::function<void(FakeImapServer&)> reply;
    bool keysSent;
    const char* trace;
  } cases[] = {
      {"no continuation", [](FakeImapServer& s) { s.Line("${t} NO not now"); }, false,
       "imap: SendChangePassword failure <${t}> <NO> <not now>"},
      {"server news before the continuation",
       [](FakeImapServer& s) {
         // The news before "+" must not be taken for the continuation or for a refusal: the keys
         // still go out, and the failure comes only from the tagged NO.
         s.Line("* 2 EXISTS").Line("+").ExpectChangePassword("1234", "2580").Line("${t} NO later");
       },
       true, "imap: SendChangePassword failure <${t}> <NO> <later>"},
      {"refused", [](FakeImapServer& s) { s.Line("+").ExpectChangePassword("1234", "2580").Line("${t} NO old wrong"); },
       true, "imap: SendChangePassword failure <${t}> <NO> <old wrong>"},
      {"bad", [](FakeImapServer& s) { s.Line("+").ExpectChangePassword("1234", "2580").Line("${t} BAD syntax"); },
       true, "imap: SendChangePassword failure <${t}> <BAD> <syntax>"},
      {"server news, then a refusal",
       [](FakeImapServer& s) {
         // The untagged line after the keys isn't the verdict; the failure must name the tagged
         // reply that follows it.
         s.Line("+").ExpectChangePassword("1234", "2580").Line("* 1 EXISTS").Line("${t} NO old wrong");
       },
       true, "imap: SendChangePassword failure <${t}> <NO> <old wrong>"},
      {"dropped after the keys", [](FakeImapServer& s) { s.Line("+").ExpectChangePassword("1234", "2580").Drop(); },
       true, "imap: SendChangePassword failure <+> <BAD> <>"},
      {"dropped before the continuation", [](FakeImapServer& s) { s.Send("+ ok").Drop(); }, false,
       "imap: SendChangePassword failure"},
  };
  for (const auto& c : cases) {
    g_lines.clear();
    FakeImapServer server;
    LoggedIn(server).Expect(kChangeCommand);
    c.reply(server);
    server.ServeRest();
    struct mail_stream* s = Open(server);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_FALSE(mailimap::SendChangePassword(s, "1234", "2580")) << c.name;
    vqtest::FakeResult r = CloseAndFinish(server);
    // The server's own result must be good even though the command fails: the client did its part
    // of the script, and a drop was scripted too.
    EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
    ASSERT_GE(r.received.size(), 4u) << c.name;
    std::string want = c.trace;
    size_t at = want.find("${t}");
    if (at != std::string::npos) want.replace(at, 4, r.received[3].substr(0, 8));
    EXPECT_EQ(ColourOf(want), 0x7FFF) << c.name << ": " << want;
    // Without the continuation the keys stay at home.
    EXPECT_EQ(Count(TracedTexts(), "imap: Sending new password"), c.keysSent ? 1 : 0) << c.name;
    if (!c.keysSent && r.received.size() > 4) {
      // The next line, if there is one, must not be another attempt at the command.
      EXPECT_EQ(r.received[4].find("X_BRISKO"), std::string::npos) << c.name;
    }
  }
}

// A server without the command answers the command itself: the usual
// servers' words for that say it is not offered; a refusal is not that.
TEST_F(PasswordCommandsTest, AServerWithoutTheChangeCommandSaysItIsNotOffered) {
  // The status word alone doesn't decide: NO appears with both outcomes, so the text after it has
  // to be looked at.
  const struct {
    const char* reply;
    bool notOffered;
  } cases[] = {
      {"${t} BAD Unrecognized command", true},
      {"${t} BAD Error in IMAP command X_BRISKO_CHANGEPSSWD: Unknown command (0.001 + 0.000 secs).", true},
      {"${t} NO Error in IMAP command received by server.", true},
      {"${t} NO not now", false},
      {"${t} NO [ALERT] the password cannot be changed today", false},
  };
  for (const auto& c : cases) {
    FakeImapServer server;
    LoggedIn(server).Expect(kChangeCommand).Line(c.reply).ServeRest();
    struct mail_stream* s = Open(server);
    ASSERT_NE(s, nullptr) << c.reply;
    // Starts as the opposite of what is expected, so the check fails if the call leaves the flag
    // unwritten.
    bool notOffered = !c.notOffered;
    EXPECT_FALSE(mailimap::SendChangePassword(s, "1234", "2580", &notOffered)) << c.reply;
    EXPECT_EQ(notOffered, c.notOffered) << c.reply;
    vqtest::FakeResult r = CloseAndFinish(server);
    EXPECT_TRUE(r.ok) << c.reply << ": " << r.error;
  }
}

TEST_F(PasswordCommandsTest, EmptyPasswordsSendNothing) {
  // Either password being empty is enough to stop the command, and so are both together.
  for (const auto& pair : {std::make_pair("", "2580"), std::make_pair("1234", ""), std::make_pair("", "")}) {
    g_lines.clear();
    FakeImapServer server;
    // No command is expected here: after the logon the script only serves what remains.
    LoggedIn(server).ServeRest();
    struct mail_stream* s = Open(server);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(mailimap::SendChangePassword(s, pair.first, pair.second));
    // The failure is still reported, in its bare form, as there is no reply to quote.
    EXPECT_EQ(ColourOf("imap: SendChangePassword failure"), 0x7FFF);
    vqtest::FakeResult r = CloseAndFinish(server);
    EXPECT_TRUE(r.ok) << r.error;
    // Looks at what the server received, which proves more than the trace: neither command reached
    // the wire.
    EXPECT_EQ(Count(r.received, "X_BRISKO"), 0);
  }
}

TEST_F(PasswordCommandsTest, NoStreamOrNoConnection) {
  unsigned length = 5;
  EXPECT_FALSE(mailimap::GetMinPasswordLength(nullptr, &length));
  EXPECT_FALSE(mailimap::SendChangePassword(nullptr, "1234", "2580"));
  // Without a stream the length keeps its starting value.
  EXPECT_EQ(length, 5u);

  // A dropped connection leaves the stream without one: nothing more is tried.
  FakeImapServer server;
  LoggedIn(server).Expect(kMinCommand).Drop();
  struct mail_stream* s = Open(server);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(mailimap::GetMinPasswordLength(s, &length));
  // The failed command leaves the stream object in place but without a socket, and -1 is the sign
  // of that. The calls below rely on this state.
  EXPECT_EQ(mailimap::StreamSocket(s), -1);
  // Forgets the first attempt's "Sending" line, so that the count below covers only the calls made
  // without a connection.
  g_lines.clear();
  EXPECT_FALSE(mailimap::GetMinPasswordLength(s, &length));
  EXPECT_FALSE(mailimap::SendChangePassword(s, "1234", "2580"));
  EXPECT_EQ(Count(TracedTexts(), "imap: Sending"), 0);
  // A null result pointer must also be a plain failure here, not a crash.
  EXPECT_FALSE(mailimap::GetMinPasswordLength(s, nullptr));
  CloseAndFinish(server);
}

}  // namespace
