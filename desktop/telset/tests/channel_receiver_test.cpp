// The channel started for real: the login on the scripted server hands the
// session's socket to the real receiver thread, whose dispatcher turns the
// server's replies into the Telset's state, flags and events, and which
// ends the channel when the server hangs up.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/settings.h"
#include "mail/password.h"
#include "mail/session/tests/session_fixture.h"
#include "platform/process_resources.h"
#include "platform/test_dirs.h"
#include "platform/wait_until.h"
#include "telset/telset.h"
#include "telset/telset_channel.h"
#include "telset/telset_wire.h"
#include "test_servers.h"
#include "vqtrace.h"
#include "logon_script.h"
#include "telset_support.h"

using plat_test::WaitUntil;
using vqtest::FakeImapServer;

namespace {

using telset_test::CaptureTrace;
using telset_test::IsSet;
using telset_test::kMailbox;
using telset_test::kPassword;
using telset_test::kProcessEvents;
using telset_test::kServer;
using telset_test::kVpim;


class ChannelReceiverTest : public sessiontest::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    oldSink_ = SetTraceSinkForTesting(&CaptureTrace);
    telset_test::ClearTraces();
    for (const plat::Event* e : kProcessEvents) e->Reset();
    g_TelsetLoaded = 0;
    g_TelsetRegistered = 0;
    g_TelsetTARegistered = 0;
    g_DefaultMailServer = kServer;
    g_DefaultVpim = kVpim;
  }
  static FakeImapServer& LoggedOn(FakeImapServer& s) { return telset_test::LoggedOn(s); }

  std::unique_ptr<Telset> StartOn(FakeImapServer& server) {
    EXPECT_TRUE(server.Start());
    SetTelsetChannelPortsForTesting(server.port(), vqtest::FreePort());
    EXPECT_TRUE(WriteSettingInt(settings::kPasswordSaved, 1));
    EXPECT_TRUE(WriteSettingString(settings::kPassword, std::string(kServer) + kMailbox));
    EXPECT_TRUE(StoreRememberedPassword(kPassword));
    auto t = std::make_unique<Telset>("5551234", "/tmp/none.vqm", "cr");
    t->set_Mailbox(kMailbox);
    EXPECT_EQ(t->start_TelsetInterface(), 1) << t->get_ErrorString();
    started_ = true;
    return t;
  }

  void TearDown() override {
    vqdc_IMAP_Telset_Disconnect(1);
    // A test skipped before its channel started has none to wait for.
    if (started_) {
      EXPECT_TRUE(WaitUntil([] { return IsSet(TelsetRPCInterfaceStopped); }));
    }
    delete g_pIMAPSession;
    g_pIMAPSession = nullptr;
    SetTelsetChannelPortsForTesting(0, 0);
    SetTraceSinkForTesting(oldSink_);
    SessionTest::TearDown();
  }

  TraceSink oldSink_ = nullptr;
  bool started_ = false;
};

TEST_F(ChannelReceiverTest, RepliesReachTheTelsetAndAHangUpEndsTheChannel) {
  FakeImapServer server;
  LoggedOn(server)
      .Expect("(?P<t>A[0-9a-f]{8}) X_BRISKO_TELSET_REGISTER 5551234")
      .Line("${t} OK X_BRISKO_TELSET_REGISTER")
      .Delay(0.5)
      .Drop();
  auto t = StartOn(server);
  ASSERT_NE(t, nullptr);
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

// The system's own server answers the register and the mark-read that go
// out under one tag, then tells of the call: the registration completes as
// it always has.
TEST_F(ChannelReceiverTest, TheSystemsOwnServerCompletesARegistrationWithAMarkReadUnderItsTag) {
  FakeImapServer server;
  LoggedOn(server)
      .Expect("(?P<t>A[0-9a-f]{8}) X_BRISKO_TELSET_REGISTER 5551234")
      .Expect("A[0-9a-f]{8} UID STORE 8 \\+FLAGS \\(\\\\Read\\)")
      .Line("${t} OK X_BRISKO_TELSET_REGISTER")
      .Line("${t} OK UID STORE completed")
      .Line("${t} OK_TA X_BRISKO_TELSET_REGISTER")
      .Line("${t} OK X_BRISKO_TELSET_POST_CMDS")
      .ServeRest();
  auto t = StartOn(server);
  ASSERT_NE(t, nullptr);
  t->set_TelsetState(VQdc_enTelsetStateRegistering);
  ASSERT_EQ(vqdc_IMAP_Telset_Register("5551234", t->get_ClientId()), 0);
  vqdc_IMAP_Telset_SetMessage(8, 3);
  ASSERT_EQ(vqdc_IMAP_Telset_MarkRead(t->get_ClientId()), 0);
  ASSERT_TRUE(WaitUntil([&] { return IsSet(TelsetRegistered); }));
  EXPECT_EQ(t->get_TelsetState(), VQdc_enTelsetStateRegistered);
  EXPECT_TRUE(t->HasFlags(Telset::kFlagRegisterOk | Telset::kFlagRegisterOkTa | Telset::kFlagRegistered));
  EXPECT_FALSE(IsSet(TelsetRegisterFailed));
  EXPECT_EQ(telset_test::CountTraces("return state VQdc_enOKDelete"), 1);
  EXPECT_EQ(telset_test::CountTraces("return state VQdc_enNotOffered"), 0);
  EXPECT_EQ(g_TelsetNotOffered.load(), 0);
  vqdc_IMAP_Telset_Disconnect(1);
  server.Finish(10);
}

// A standard server (the suite's Dovecot, Cyrus, Courier) has no telephone
// set: its answer to the register command says so, and the registration
// ends with that text rather than waiting. The mark-read goes out under the
// same tag before that answer comes, as the player sends them, and its own
// refusal is not taken for the register's. The box's text is kept in the
// build folder.
class ChannelReceiverFromServerTest : public ChannelReceiverTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // A Telset (client `client`) whose channel runs on the parameter's
  // server; *t stays null when that server is not here (the test is then
  // skipped) or did not start.
  void StartOnPeer(vqtest::ImapPeer& server, const char* client, std::unique_ptr<Telset>* t) {
    SetDword("CRAM-MD5", 0);
    server.AddUser(std::string(kVpim) + kMailbox, kPassword);
    std::string error, skip;
    if (!server.Start(&error, &skip)) {
      if (!skip.empty()) GTEST_SKIP() << "Skipped: " << skip;
      FAIL() << error;
    }
    SetTelsetChannelPortsForTesting(server.port(), vqtest::FreePort());
    ASSERT_TRUE(WriteSettingInt(settings::kPasswordSaved, 1));
    ASSERT_TRUE(WriteSettingString(settings::kPassword, std::string(kServer) + kMailbox));
    ASSERT_TRUE(StoreRememberedPassword(kPassword));
    auto made = std::make_unique<Telset>("5551234", "/tmp/none.vqm", client);
    made->set_Mailbox(kMailbox);
    ASSERT_EQ(made->start_TelsetInterface(), 1) << made->get_ErrorString();
    started_ = true;
    *t = std::move(made);
  }
};

TEST_P(ChannelReceiverFromServerTest, AServerWithoutTheTelephoneSetSaysSoAndTheRegistrationEnds) {
  vqtest::ImapPeer server(GetParam(), VQ_IMAP_PEERS_SCRIPT, VQ_IMAP_PEERS_DIR);
  std::unique_ptr<Telset> t;
  StartOnPeer(server, "cd", &t);
  if (!t) return;
  ASSERT_EQ(vqdc_IMAP_Telset_Register("5551234", t->get_ClientId()), 0);
  vqdc_IMAP_Telset_SetMessage(8, 3);
  ASSERT_EQ(vqdc_IMAP_Telset_MarkRead(t->get_ClientId()), 0);
  ASSERT_TRUE(WaitUntil([] { return IsSet(TelsetRegisterFailed); }));
  // The server answers in order: once a later select's answer is in, so
  // is the store's.
  ASSERT_EQ(vqdc_IMAP_Telset_Select("Z1"), 0);
  ASSERT_TRUE(WaitUntil([] { return telset_test::CountTraces("return state VQdc_enOKSelect") >= 1; }));
  EXPECT_EQ(telset_test::CountTraces("return state VQdc_enNotOffered"), 1);
  const std::string notOffered = plat::LoadText(58293);
  ASSERT_FALSE(notOffered.empty());
  // No command waits for it: the receiver shows it in a box of its own.
  std::vector<std::string> boxes;
  EXPECT_TRUE(WaitUntil([&] { return !(boxes = BoxTexts()).empty(); }));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].find(notOffered), 0u) << boxes[0];
  EXPECT_FALSE(t->HasFlags(Telset::kFlagRegisterOk));
  plat_test::WriteFile(std::string(VQ_TEST_OUTPUT_DIR) + "/telset-not-offered-" + GetParam() + ".txt", boxes[0]);
}

// A Play that starts while the receiver is in the middle of the refusal,
// its text noted and the registration not yet dropped (the receiver held
// there): Play ends on that text alone, and the receiver, which Play let
// take no text, shows no box of its own.
TEST_P(ChannelReceiverFromServerTest, APlayDuringTheRefusalEndsOnItsTextAlone) {
  vqtest::ImapPeer server(GetParam(), VQ_IMAP_PEERS_SCRIPT, VQ_IMAP_PEERS_DIR);
  std::unique_ptr<Telset> t;
  StartOnPeer(server, "cp", &t);
  if (!t) return;
  const std::string refused = plat::LoadText(58293) + plat::LoadText(58152);

  // The receiver reads the text back once it has noted it: it waits there
  // until Play has ended (a deadline keeps a fault from hanging the test).
  std::mutex m;
  std::condition_variable cv;
  bool held = false, played = false;
  const std::thread::id self = std::this_thread::get_id();
  struct Unhook {
    ~Unhook() { telset_test::SetTraceHook(nullptr); }
  } unhook;
  telset_test::SetTraceHook([&](const std::string& line) {
    if (std::this_thread::get_id() == self || line.find("get_ErrorString(): " + refused) == std::string::npos) return;
    std::unique_lock<std::mutex> lock(m);
    if (held) return;
    held = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return played; });
  });
  ASSERT_EQ(t->Register(), 1);
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
  }
  EXPECT_EQ(t->Play(), 0);
  EXPECT_EQ(t->TakeErrorString(), refused);
  {
    std::lock_guard<std::mutex> lock(m);
    played = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitUntil([] { return telset_test::CountTraces("async error: ") >= 2; }));
  EXPECT_EQ(telset_test::CountTraces("async error: left to the command"), 1);
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_EQ(t->get_TelsetState(), VQdc_enTelsetStateUnregistered);
}

INSTANTIATE_TEST_SUITE_P(Servers, ChannelReceiverFromServerTest, ::testing::Values("dovecot", "cyrus", "courier"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

// The server's call statuses on a registered Telset, as the scripted
// server sends them after the channel's own SELECT (which also names the
// Telset's tag for the script).
TEST_F(ChannelReceiverTest, CallStatusesFromTheServerMoveTheTelset) {
  // Filler the receiver skips, so that a status line straddles the second
  // of three receives (6600, 6600 and the rest).
  std::string filler;
  while (filler.size() < 13200 - 20) filler += "* 1 X-FILLER " + std::string(40, 'f') + "\r\n";
  filler.resize(13200 - 20);
  filler.replace(filler.size() - 2, 2, "\r\n");
  struct Row {
    const char* name;
    int state;  // before
    std::string lines;
    bool drop;  // the server hangs up after the lines
    std::function<bool(Telset&)> done;    // everything the row waits for
    std::function<void(Telset&)> check;   // and what then holds
  };
  const Row rows[] = {
      {"open, then play", VQdc_enTelsetStateRegistered,
       "${t} OK_TA X_BRISKO_STATUS 13 30\r\n* OK_TA X_BRISKO_STATUS 13 31\r\n", false,
       [](Telset& t) {
         return t.get_TelsetState() == VQdc_enTelsetStatePlaying && IsSet(t.event(Telset::kRead));
       },
       [](Telset& t) {
         EXPECT_TRUE(t.HasFlags(Telset::kFlagMessageOpen));
         EXPECT_TRUE(IsSet(t.event(Telset::kRead)));
       }},
      {"end of file", VQdc_enTelsetStatePlaying, "* OK_TA X_BRISKO_STATUS 4 51230\r\n", false,
       [](Telset& t) { return t.get_TelsetState() == VQdc_enTelsetStateStopped && IsSet(t.event(Telset::kEof)); },
       [](Telset& t) {
         EXPECT_EQ(t.get_PositionMs(), 51230);
         EXPECT_TRUE(IsSet(t.event(Telset::kEof)));
       }},
      {"hang-up", VQdc_enTelsetStatePlaying, "* OK_TA X_BRISKO_STATUS 7 0\r\n", false,
       [](Telset& t) {
         return t.get_TelsetState() == VQdc_enTelsetStateUnregistered && IsSet(TelsetRegisterFailed);
       },
       [](Telset& t) {
         EXPECT_TRUE(t.HasFlags(Telset::kFlagServerStopped));
         EXPECT_TRUE(IsSet(TelsetRegisterFailed));
       }},
      {"busy", VQdc_enTelsetStateRegistered, "* OK_TA X_BRISKO_STATUS 1 5\r\n", false,
       [](Telset&) { return IsSet(TelsetRegisterFailed) && IsSet(TelsetAgentDisconnect); },
       [](Telset&) { EXPECT_FALSE(IsSet(TelsetRegistered)); }},
      {"no answer", VQdc_enTelsetStateRegistered, "* OK_TA X_BRISKO_STATUS 2 \r\n", false,
       [](Telset&) { return IsSet(TelsetRegisterFailed) && IsSet(TelsetAgentDisconnect); },
       [](Telset&) { EXPECT_FALSE(IsSet(TelsetRegistered)); }},
      {"a status across three receives", VQdc_enTelsetStatePlaying,
       filler + "* OK_TA X_BRISKO_STATUS 4 51230\r\n" + std::string(198, 'z') + "\r\n", false,
       [](Telset& t) { return t.get_TelsetState() == VQdc_enTelsetStateStopped && IsSet(t.event(Telset::kEof)); },
       [](Telset& t) { EXPECT_EQ(t.get_PositionMs(), 51230); }},
      {"a hang-up inside a reply", VQdc_enTelsetStatePlaying, "* OK_TA X_BRISKO_STA", true,
       [](Telset& t) {
         return IsSet(TelsetRPCInterfaceStopped) && t.get_TelsetState() == VQdc_enTelsetStateUnregistered;
       },
       [](Telset& t) {
         EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
         // The lost channel ends the call; the half-read line is not acted on.
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateUnregistered);
         EXPECT_FALSE(t.HasFlags(Telset::kFlagServerStopped));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TelsetRegisterFailed.Reset();
    TelsetAgentDisconnect.Reset();
    TelsetRPCInterfaceStopped.Reset();
    FakeImapServer server;
    LoggedOn(server).Expect("(?P<t>A[0-9a-f]{8}) SELECT \"INBOX\"").Send(row.lines);
    if (row.drop) server.Drop();
    else server.ServeRest();
    auto t = StartOn(server);
    ASSERT_NE(t, nullptr);
    t->set_TelsetState(row.state);
    ASSERT_EQ(vqdc_IMAP_Telset_Select(t->get_ClientId()), 0);
    ASSERT_TRUE(WaitUntil([&] { return row.done(*t); }));
    row.check(*t);
    vqdc_IMAP_Telset_Disconnect(1);
    ASSERT_TRUE(WaitUntil([] { return IsSet(TelsetRPCInterfaceStopped); }));
    t.reset();
    delete g_pIMAPSession;
    g_pIMAPSession = nullptr;
    server.Finish(10);
  }
}

}  // namespace
