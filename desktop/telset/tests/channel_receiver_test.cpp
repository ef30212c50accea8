// The channel started for real: the login on the scripted server hands the
// session's socket to the real receiver thread, whose dispatcher turns the
// server's replies into the Telset's flags and the process's events, and
// which ends the channel when the server hangs up.
#include <memory>
#include <string>

#include "core/settings.h"
#include "mail/password.h"
#include "mail/session/tests/session_fixture.h"
#include "platform/wait_until.h"
#include "telset/telset.h"
#include "telset/telset_channel.h"
#include "telset/telset_wire.h"
#include "test_servers.h"

using plat_test::WaitUntil;
using vqtest::FakeImapServer;

namespace {

const char kServer[] = "127.0.0.1";
const char kVpim[] = "49";
const char kMailbox[] = "1234";
const char kPassword[] = "4321";

bool IsSet(const plat::Event& e) { return plat::WaitOne(e, 0) == plat::WaitStatus::kSignaled; }

class ChannelReceiverTest : public sessiontest::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    for (const plat::Event* e : {&TelsetRPCInterfaceLoaded, &TelsetRPCInterfaceStopped, &TelsetAgentDisconnect,
                                 &TelsetRegistered, &TelsetRegisterFailed, &TelsetReplyPulse})
      e->Reset();
    g_TelsetLoaded = 0;
    g_TelsetRegistered = 0;
    g_TelsetTARegistered = 0;
    g_DefaultMailServer = kServer;
    g_DefaultVpim = kVpim;
  }
  void TearDown() override {
    vqdc_IMAP_Telset_Disconnect(1);
    EXPECT_TRUE(WaitUntil([] { return IsSet(TelsetRPCInterfaceStopped); }));
    delete g_pIMAPSession;
    g_pIMAPSession = nullptr;
    SetTelsetChannelPortsForTesting(0, 0);
    SessionTest::TearDown();
  }
};

TEST_F(ChannelReceiverTest, RepliesReachTheTelsetAndAHangUpEndsTheChannel) {
  FakeImapServer server;
  server.Line("* OK host.example.com IMAP ready")
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1")
      .Line("${c} OK done")
      .Expect("(?P<l>\\w+) LOGIN .*")
      .Line("${l} OK logged in")
      .Expect("(?P<c2>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1")
      .Line("${c2} OK done")
      .Expect("(?P<s>\\w+) SELECT INBOX")
      .Line("* 3 EXISTS")
      .Line("${s} OK [READ-WRITE] selected")
      .Expect("(?P<t>A[0-9a-f]{8}) X_BRISKO_TELSET_REGISTER 5551234")
      .Line("${t} OK X_BRISKO_TELSET_REGISTER")
      .Delay(0.5)
      .Drop();
  ASSERT_TRUE(server.Start());
  const int dead = vqtest::FreePort();
  SetTelsetChannelPortsForTesting(server.port(), dead);
  ASSERT_TRUE(WriteSettingInt(settings::kPasswordSaved, 1));
  ASSERT_TRUE(WriteSettingString(settings::kPassword, std::string(kServer) + kMailbox));
  ASSERT_TRUE(StoreRememberedPassword(kPassword));

  auto t = std::make_unique<Telset>("5551234", "/tmp/none.vqm", "cr");
  t->set_Mailbox(kMailbox);
  ASSERT_EQ(t->start_TelsetInterface(), 1) << t->get_ErrorString();
  ASSERT_EQ(vqdc_IMAP_Telset_Register("5551234", t->get_ClientId()), 0);

  // The dispatcher saw the register answer for this Telset.
  ASSERT_TRUE(WaitUntil([&] { return g_TelsetLoaded.load() == 1; }));
  EXPECT_TRUE(t->HasFlags(Telset::kFlagRegisterOk));
  // The hang-up ends the receiver and the channel.
  ASSERT_TRUE(WaitUntil([] { return IsSet(TelsetRPCInterfaceStopped); }));
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
  EXPECT_EQ(g_TelsetLoaded.load(), 0);
  vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

}  // namespace
