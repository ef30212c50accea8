// The channel on the socket of a session logged on to the scripted server:
// a command and its answer outside the library, and the disconnect that
// logs the session off while the receiver waits, with or without LOGOUT,
// and on a connection the server has already dropped.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "kzss_e95.h"
#include "mail/imap/imap_ext.h"
#include "mail/session/tests/session_fixture.h"
#include "platform/wait_until.h"
#include "telset/telset_wire.h"
#include "test_servers.h"
#include "telset_support.h"

using sessiontest::SessionTest;
using vqtest::FakeImapServer;

namespace {

using telset_test::Count;
using telset_test::InPoll;
using telset_test::kGreeting;
using telset_test::kMailbox;
using telset_test::kPassword;
using telset_test::kServer;
using telset_test::kVpim;

const char kChallenge[] = "<1f.2a@host.example.com>";

class WireSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    cache_.Set("host.example.com", kServer, kVpim, kMailbox, kPassword, 1);
    session_ = std::make_unique<CIMAPSession>();
  }
  void TearDown() override {
    vqdc_IMAP_Telset_Disconnect(1);
    session_.reset();
    g_pIMAPSession = nullptr;
    SessionTest::TearDown();
  }

  // The HMAC-MD5 logon with INBOX selected.
  static void Logon(FakeImapServer& s) {
    unsigned char key[8];
    short error = 0;
    ASSERT_EQ(KZss_PwdEncrypt(const_cast<char*>(kPassword), key, &error), 1);
    s.Line(kGreeting)
        .Expect("(?P<c>\\w+) CAPABILITY")
        .Line("* CAPABILITY IMAP4rev1 AUTH=X_BRISKO_HMAC_MD5")
        .Line("${c} OK done")
        .Expect("(?P<a>\\w+) AUTHENTICATE X_BRISKO_HMAC_MD5")
        .Line("+ " + vqtest::Base64(kChallenge))
        .ExpectAuth(std::string(kVpim) + kMailbox, key, kChallenge)
        .Line("${a} OK welcome")
        .Expect("(?P<c2>\\w+) CAPABILITY")
        .Line("* CAPABILITY IMAP4rev1")
        .Line("${c2} OK done")
        .Expect("(?P<s>\\w+) SELECT INBOX")
        .Line("* 3 EXISTS")
        .Line("${s} OK [READ-WRITE] selected");
  }

  // Logs the process-wide session on and hands its socket to the channel.
  void LogOnChannel(FakeImapServer& server) {
    ASSERT_TRUE(server.Start());
    std::string host = kServer, vpim = kVpim, mailbox = kMailbox, password;
    int remember = 1;
    g_pIMAPSession = session_.get();
    ASSERT_EQ(session_->Logon(plat::WindowHandle(), host, vpim, mailbox, password, &remember, server.port(),
                             LOGON_QUIET | LOGON_ALT_LAYOUT, 1),
              1);
    const int socket = mailimap::StreamSocket(session_->get_Stream());
    ASSERT_GE(socket, 0);
    vqdc_IMAP_Telset_InitDisconnectLock();
    vqdc_IMAP_Telset_Attach(socket);
  }

  // A receiver thread waiting for the server in get_IMAP_message.
  void StartReceiver() {
    receiver_ = std::thread([this] {
      tid_ = pid_t(syscall(SYS_gettid));
      char buffer[TELSET_WIRE_RECEIVE_MAX + 1];
      int received = 0, more = 0;
      char tag[10];
      rc_ = get_IMAP_message(buffer, TELSET_WIRE_RECEIVE_MAX, &received, &more, tag);
    });
    ASSERT_TRUE(plat_test::WaitUntil([this] { return tid_ != 0 && InPoll(tid_); }));
  }
  int JoinReceiver() {
    EXPECT_TRUE(plat_test::WaitUntil([this] { return rc_ != -99; }));
    receiver_.join();
    return rc_;
  }

  CSessionCredentials cache_;
  std::unique_ptr<CIMAPSession> session_;
  std::thread receiver_;
  std::atomic<pid_t> tid_{0};
  std::atomic<int> rc_{-99};
};

TEST_F(WireSessionTest, ACommandOutsideTheLibraryIsAnsweredOnTheSessionsSocket) {
  FakeImapServer server;
  Logon(server);
  server.Expect("A00000001 X_BRISKO_TELSET_REGISTER 5551234")
      .Line("A00000001 OK X_BRISKO_TELSET_REGISTER")
      .ServeRest();
  LogOnChannel(server);
  ASSERT_EQ(vqdc_IMAP_Telset_Register("5551234", "A00000001", 0), 0);
  char buffer[TELSET_WIRE_RECEIVE_MAX + 1] = {};
  int received = 0, more = 0;
  char tag[10] = "";
  ASSERT_EQ(get_IMAP_message(buffer, TELSET_WIRE_RECEIVE_MAX, &received, &more, tag), 0);
  EXPECT_EQ(std::string(buffer, size_t(received)), "OK X_BRISKO_TELSET_REGISTER\r\n");
  EXPECT_STREQ(tag, "A00000001");
  vqdc_IMAP_Telset_Disconnect(0);
  EXPECT_EQ(session_->get_Stream(), nullptr);
  vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(WireSessionTest, ADisconnectWakesTheReceiverAndLogsTheSessionOff) {
  for (int abort : {0, 1}) {
    SCOPED_TRACE(abort);
    FakeImapServer server;
    Logon(server);
    server.ServeRest();
    LogOnChannel(server);
    rc_ = -99;
    tid_ = 0;
    StartReceiver();
    vqdc_IMAP_Telset_Disconnect(abort);
    EXPECT_EQ(JoinReceiver(), 3);
    EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
    EXPECT_EQ(session_->get_Stream(), nullptr);
    vqtest::FakeResult r = server.Finish();
    // A plain disconnect still says goodbye; an aborted one does not.
    EXPECT_EQ(Count(r.received, "LOGOUT"), abort ? 0 : 1);
  }
}

TEST_F(WireSessionTest, ALogoffAfterTheServerDroppedTheConnectionDoesNotEndTheProcess) {
  FakeImapServer server;
  Logon(server);
  server.Drop();
  LogOnChannel(server);
  ASSERT_TRUE(server.Finish().ok);
  // Sends go out until the server's reset is back; the failing one logs the
  // session off, and the library writes its LOGOUT into the broken socket.
  int rc = 0;
  ASSERT_TRUE(plat_test::WaitUntil([&] {
    rc = vqdc_IMAP_Telset_Select("A00000001");
    return rc != 0;
  }));
  EXPECT_TRUE(rc == EPIPE || rc == ECONNRESET) << rc;
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
  EXPECT_EQ(session_->get_Stream(), nullptr);
  // The signal is neither left pending nor left blocked.
  sigset_t set;
  sigemptyset(&set);
  sigpending(&set);
  EXPECT_FALSE(sigismember(&set, SIGPIPE));
  sigemptyset(&set);
  pthread_sigmask(SIG_BLOCK, nullptr, &set);
  EXPECT_FALSE(sigismember(&set, SIGPIPE));
}

}  // namespace
