// Standard IMAP behaviour of the library with our hooks against a real
// server on 127.0.0.1: the suite's Dovecot, or Cyrus or Courier where
// tools/imap-peers.sh has unpacked them (VQ_IMAP_PEER names which; the
// cases skip, saying so, otherwise). One server for the program, a mailbox
// of its own for each case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "mail/imap/tests/cclient_shim.h"
#include "mail/imap/imap_ext.h"
#include "mail/imap/mail_callbacks.h"
#include "mail/imap/mwi.h"
#include "test_servers.h"

namespace {

const char kPassword[] = "4321";

std::vector<std::string> g_lines;
void Capture(const char* text, int) { g_lines.emplace_back(text); }

bool Traced(const std::string& text) {
  for (const auto& l : g_lines)
    if (l == text) return true;
  return false;
}

std::string Message(const std::string& subject) {
  return "From: caller@example.com\r\nTo: 8005551234@example.com\r\nSubject: " + subject +
         "\r\n\r\nVoice message.\r\n";
}

struct Provider : mailimap::LogonProvider {
  std::string user, password = kPassword;
  void GetLogon(std::string& u, std::string& p) override {
    u = user;
    p = password;
  }
};

vqtest::ImapPeer* g_server = nullptr;
std::string g_skip;
// The peers take their users before they start: one for each case.
constexpr int kUsers = 8;
std::string UserOf(int i) { return "800555" + std::to_string(1000 + i); }

class DovecotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* peer = getenv("VQ_IMAP_PEER");
    g_server = new vqtest::ImapPeer(peer && *peer ? peer : "dovecot", VQ_IMAP_PEERS_SCRIPT, VQ_IMAP_PEERS_DIR);
    for (int i = 1; i <= kUsers; ++i) g_server->AddUser(UserOf(i), kPassword);
    std::string error, skip;
    if (!g_server->Start(&error, &skip)) {
      g_skip = skip;
      ASSERT_FALSE(skip.empty()) << error;
    }
  }
  static void TearDownTestSuite() {
    delete g_server;
    g_server = nullptr;
  }
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << "Skipped: " << g_skip;
    ASSERT_NE(g_server, nullptr);
    ASSERT_TRUE(mailimap::LinkLibrary(true));
    shim::SetTimeouts(15);
    old_ = mailimap::SetTraceSinkForTesting(&Capture);
    mailimap::SetLogonProvider(&provider_);
    g_lines.clear();
    g_LastError.clear();
    static int cases = 0;
    ASSERT_LT(cases, kUsers);
    provider_.user = user_ = UserOf(++cases);
  }
  void TearDown() override {
    shim::Close(stream_);
    mailimap::SetTraceSinkForTesting(old_);
    mailimap::SetLogonProvider(nullptr);
  }
  struct mail_stream* Open() {
    stream_ = shim::Open("{127.0.0.1:" + std::to_string(g_server->port()) + "/notls}INBOX", 0);
    return stream_;
  }
  bool Append(const std::string& subject, const std::string& flags = "") {
    std::string error;
    bool ok = g_server->Append(user_, kPassword, Message(subject), &error, flags);
    EXPECT_TRUE(ok) << error;
    return ok;
  }

  std::string user_;  // the case's own mailbox
  Provider provider_;
  struct mail_stream* stream_ = nullptr;
  mailimap::TraceSink old_ = nullptr;
};

TEST_F(DovecotTest, LogsInAndIdlesUntilNewMail) {
  struct mail_stream* s = Open();
  ASSERT_NE(s, nullptr) << g_LastError;
  // No standard server offers X_BRISKO_HMAC_MD5: the library used another.
  EXPECT_FALSE(Traced("imap: CRAM-MD5 Authentication"));
  EXPECT_EQ(imap_idle_capable(s), 1);
  EXPECT_EQ(imap_switch_type(s), 0);
  EXPECT_GE(mailimap::StreamSocket(s), 0);
  EXPECT_EQ(shim::MessageCount(s), 0u);

  ASSERT_EQ(imap_idle(s), 1);
  EXPECT_EQ(imap_is_idling(s), 1);
  EXPECT_EQ(imap_idle_wait(s, 0, 0), 0);
  ASSERT_TRUE(Append("first"));
  for (int i = 0; i < 30 && !Traced("imap: mm_exists <1>"); ++i) EXPECT_GE(imap_idle_wait(s, 1, 0), 0);
  EXPECT_TRUE(Traced("imap: mm_exists <1>"));
  EXPECT_EQ(shim::MessageCount(s), 1u);

  // Any command ends IDLE first; the server then answers it normally.
  EXPECT_TRUE(shim::Ping(s));
  EXPECT_EQ(imap_is_idling(s), 0);
  EXPECT_TRUE(g_LastError.empty()) << g_LastError;

  // IDLE again, and DONE on its own.
  ASSERT_EQ(imap_idle(s), 1);
  EXPECT_EQ(imap_idle_done(s), 1);
  EXPECT_EQ(imap_is_idling(s), 0);
  EXPECT_TRUE(shim::Ping(s));
}

TEST_F(DovecotTest, WrongPasswordFailsWithTheServersText) {
  provider_.password = "9999";
  EXPECT_EQ(Open(), nullptr);
  EXPECT_EQ(g_LoginRequested, 1);
  EXPECT_FALSE(g_LastError.empty());
  for (const auto& l : g_lines) EXPECT_EQ(l.find("9999"), std::string::npos) << l;
}

TEST_F(DovecotTest, IndicatorCountsUnreadAndDrafts) {
  ASSERT_TRUE(Append("seen", "\\Seen"));
  ASSERT_TRUE(Append("new"));
  ASSERT_TRUE(Append("draft", "\\Draft"));
  struct mail_stream* s = Open();
  ASSERT_NE(s, nullptr) << g_LastError;
  shim::FetchFast(s, "1:*");
  mailimap::MailboxCounts c = mailimap::CountMessages(s);
  EXPECT_EQ(c.total, 3);
  EXPECT_EQ(c.unread, 1);
  EXPECT_EQ(c.drafts, 1);
}

}  // namespace
