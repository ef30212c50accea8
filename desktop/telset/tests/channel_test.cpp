// The telephone-set channel against the scripted server: the login that
// takes the session's socket (and the remembered password it logs on
// with), the refusal of a connection whose data the library still holds,
// the start, the test and the stop of the channel with the receiver's
// events, and the short tests the commands make before they send.
#include "telset/telset_channel.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "mail/imap/imap_ext.h"
#include "mail/password.h"
#include "mail/session/tests/session_fixture.h"
#include "platform/protect.h"
#include "platform/wait_until.h"
#include "receiver_fake.h"
#include "telset/telset.h"
#include "telset/telset_wire.h"
#include "test_servers.h"
#include "vqtrace.h"
#include "telset_support.h"

using plat_test::WaitUntil;
using receiver_fake::receiver;
using sessiontest::SessionTest;
using vqtest::FakeImapServer;

namespace {

using telset_test::CaptureTrace;
using telset_test::ClearTraces;
using telset_test::Count;
using telset_test::CountTraces;
using telset_test::IsSet;
using telset_test::kMailbox;
using telset_test::kPassword;
using telset_test::kProcessEvents;
using telset_test::kServer;
using telset_test::kVpim;
using telset_test::kGreeting;
using telset_test::Traces;


class ChannelTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ClearTraces();
    oldSink_ = SetTraceSinkForTesting(&CaptureTrace);
    receiver().Reset();
    for (const plat::Event* e : kProcessEvents) e->Reset();
    g_TelsetLoaded = 0;
    g_TelsetRegistered = 0;
    g_TelsetTARegistered = 0;
    g_DefaultMailServer = kServer;
    g_DefaultVpim = kVpim;
    // Never the real ports: a server of this machine may listen there.
    dead_ = vqtest::FreePort();
    SetTelsetChannelPortsForTesting(dead_, dead_);
  }
  void TearDown() override {
    receiver().release.Set();
    vqdc_IMAP_Telset_Disconnect(1);
    EXPECT_TRUE(WaitUntil([] { return receiver().exited.load() == receiver().launched.load(); }));
    delete g_pIMAPSession;
    g_pIMAPSession = nullptr;
    SetTelsetChannelPortsForTesting(0, 0);
    SetTraceSinkForTesting(oldSink_);
    if (HasFailure()) {
      for (const std::string& t : Traces()) std::fprintf(stderr, "  telset: %s\n", t.c_str());
    }
    SessionTest::TearDown();
  }

  std::unique_ptr<Telset> Make(const std::string& mailbox = kMailbox) {
    auto t = std::make_unique<Telset>("5551234", "/tmp/none.vqm", "ch");
    t->set_Mailbox(mailbox);
    return t;
  }

  // Greeting, capabilities, a LOGIN (the password in the clear, so the
  // script sees which one the channel used) and INBOX selected; the last
  // reply can carry more data after it.
  static void LoggedOn(FakeImapServer& s, const std::string& mailbox = kMailbox,
                       const std::string& password = kPassword, const std::string& afterSelect = "") {
    s.Line(kGreeting)
        .Expect("(?P<c>\\w+) CAPABILITY")
        .Line("* CAPABILITY IMAP4rev1")
        .Line("${c} OK done")
        .Expect("(?P<l>\\w+) LOGIN \"?" + std::string(kVpim) + mailbox + "\"? \"?" + password + "\"?")
        .Line("${l} OK logged in")
        .Expect("(?P<c2>\\w+) CAPABILITY")
        .Line("* CAPABILITY IMAP4rev1")
        .Line("${c2} OK done")
        .Expect("(?P<s>\\w+) SELECT INBOX")
        .Line("* 3 EXISTS")
        .Send("${s} OK [READ-WRITE] selected\r\n" + afterSelect);
  }

  // The channel's logon goes to this server.
  void UsePlainPort(const FakeImapServer& s) { SetTelsetChannelPortsForTesting(s.port(), dead_); }

  void Remember(const std::string& whose, const std::string& password) {
    ASSERT_TRUE(WriteSettingInt(settings::kPasswordSaved, 1));
    ASSERT_TRUE(WriteSettingString(settings::kPassword, whose));
    ASSERT_TRUE(StoreRememberedPassword(password));
  }

  // A channel up on the scripted server for `t`.
  void Start(FakeImapServer& s, Telset& t) {
    ASSERT_TRUE(s.Start());
    UsePlainPort(s);
    Remember(std::string(kServer) + t.get_Mailbox(), kPassword);
    ASSERT_EQ(t.start_TelsetInterface(), 1) << t.get_ErrorString();
    ASSERT_TRUE(WaitUntil([] { return receiver().running.load() == 1; }));
  }

  static std::string Raw(const SettingKey& key) { return ReadSettingString(key, 4096); }

  TraceSink oldSink_ = nullptr;
  int dead_ = 0;
};

// --- the login ------------------------------------------------------------------

TEST_F(ChannelTest, TheStartLogsTheSessionOnAndTheReceiverReadsItsSocket) {
  auto t = Make();
  FakeImapServer server;
  LoggedOn(server);
  server.Expect("(?P<t>A[0-9a-f]{8}) X_BRISKO_TELSET_REGISTER 5551234")
      .Line("${t} OK X_BRISKO_TELSET_REGISTER")
      .ServeRest();
  t->AppendErrorText("an earlier failure\n");
  t->SetFlags(Telset::kFlagErrorText);
  Start(server, *t);

  // The session is the process's, logged on to the default server; the
  // wire layer has its socket.
  ASSERT_NE(g_pIMAPSession, nullptr);
  EXPECT_EQ(g_pIMAPSession->get_Server(), kServer);
  EXPECT_EQ(g_pIMAPSession->get_Mailbox(), kMailbox);
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 1);
  EXPECT_EQ(g_TelsetSocket.load(), mailimap::StreamSocket(g_pIMAPSession->get_Stream()));
  EXPECT_TRUE(IsSet(TelsetRPCInterfaceLoaded));
  EXPECT_FALSE(IsSet(TelsetRPCInterfaceStopped));
  EXPECT_EQ(t->get_ErrorString(), "");
  EXPECT_FALSE(t->HasFlags(Telset::kFlagErrorText));
  EXPECT_EQ(receiver().startedWith.load(), t.get());
  EXPECT_EQ(t->IsTelsetInterfaceLoaded(), 1);
  EXPECT_EQ(CountTraces("start_TelsetInterface(): 127.0.0.1"), 1);
  EXPECT_EQ(CountTraces("init_IMAP_connection: 127.0.0.1, 1234, rc=0"), 1);
  EXPECT_EQ(CountTraces("Setting TelsetRPCInterfaceLoaded event"), 1);

  // A command outside the library, answered to the receiver.
  ASSERT_EQ(vqdc_IMAP_Telset_Register("5551234", t->get_ClientId()), 0);
  ASSERT_TRUE(WaitUntil([] { return !receiver().Replies().empty(); }));
  EXPECT_EQ(receiver().Replies()[0].tag, t->get_ClientId());
  EXPECT_EQ(receiver().Replies()[0].text, "OK X_BRISKO_TELSET_REGISTER\r\n");

  // The password stays remembered for this server and mailbox, sealed.
  EXPECT_EQ(Raw(settings::kPasswordSaved), "1");
  EXPECT_EQ(Raw(settings::kPassword), "127.0.0.11234");
  EXPECT_TRUE(plat::IsProtectedText(Raw(settings::kKey1)));
  EXPECT_EQ(LoadRememberedPassword(), kPassword);

  EXPECT_EQ(t->stop_TelsetInterface(1), 1);
  EXPECT_EQ(receiver().running.load(), 0);
  vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

// What the logon did with the remembered password.
enum class Used {
  kRemembered,  // logged on with it, silently
  kNone,        // tried silently with no password, and the user gave up
  kAsked,       // asked at once, with an empty password field
};

struct RememberCase {
  const char* name;
  const char* mailbox;
  int saved;          // [Logon] "PasswordSaved"
  const char* whose;  // [Logon] "Password"
  bool scrambled;     // "key1" written the old way
  Used used;
};

TEST_F(ChannelTest, ARememberedPasswordServesOnlyItsServerAndMailbox) {
  // A mailbox each: a logon the server did not accept is remembered by the
  // shared credential table.
  const RememberCase cases[] = {
      {"sealed, this mailbox", "2001", 1, "127.0.0.12001", false, Used::kRemembered},
      {"scrambled the old way", "2002", 1, "127.0.0.12002", true, Used::kRemembered},
      {"another mailbox", "2003", 1, "127.0.0.12004", false, Used::kNone},
      {"another server", "2005", 1, "127.0.0.22005", false, Used::kNone},
      {"not chosen", "2006", 0, "127.0.0.12006", false, Used::kAsked},
  };
  for (const RememberCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteSettingInt(settings::kPasswordSaved, c.saved));
    ASSERT_TRUE(WriteSettingString(settings::kPassword, c.whose));
    // Where it must not be used, what is remembered is not what the server
    // takes: a LOGIN with it would show on the wire.
    const std::string stored = c.used == Used::kRemembered ? kPassword : "9999";
    if (c.scrambled) {
      std::string old = stored;
      ScramblePassword(old);
      ASSERT_TRUE(WriteSettingString(settings::kKey1, old));
    } else {
      ASSERT_TRUE(StoreRememberedPassword(stored));
    }
    const std::string key1Before = Raw(settings::kKey1);

    FakeImapServer server;
    std::string offered = "(none)";
    if (c.used == Used::kRemembered) {
      LoggedOn(server, c.mailbox);
    } else {
      server.Line(kGreeting)
          .Expect("(?P<c>\\w+) CAPABILITY")
          .Line("* CAPABILITY IMAP4rev1")
          .Line("${c} OK done");
      shown_.clear();
      if (c.used == Used::kNone) {
        Answer(plat::IDCANCEL);  // the message that the logon was not accepted
      } else {
        // The logon dialog: the user types the password and leaves the
        // choice to remember it as offered (not chosen).
        server.Expect("(?P<l>\\w+) LOGIN \"?49" + std::string(c.mailbox) + "\"? \"?4321\"?")
            .Line("${l} OK logged in");
        driver_.Then([&](plat::Dialog& d) {
          Record(d);
          offered = d.ItemText(IDC_LOGON_PASSWORD);
          d.SetItemText(IDC_LOGON_PASSWORD, kPassword);
          plat::DialogDriver::PressEnter(d);
        });
      }
    }
    server.ServeRest();
    ASSERT_TRUE(server.Start());
    UsePlainPort(server);
    auto t = Make(c.mailbox);
    const int started = t->start_TelsetInterface();
    EXPECT_EQ(started, c.used == Used::kNone ? 0 : 1) << t->get_ErrorString();
    EXPECT_TRUE(driver_.StepsDone());

    switch (c.used) {
      case Used::kRemembered:
        EXPECT_EQ(Raw(settings::kPasswordSaved), "1");
        EXPECT_EQ(Raw(settings::kPassword), c.whose);
        EXPECT_TRUE(plat::IsProtectedText(Raw(settings::kKey1)));  // an old value is replaced
        EXPECT_EQ(LoadRememberedPassword(), kPassword);
        break;
      case Used::kNone:
        EXPECT_EQ(Layouts(), std::vector<unsigned>{IDD_TIMED_MESSAGE});
        EXPECT_EQ(Raw(settings::kPasswordSaved), "1");
        EXPECT_EQ(Raw(settings::kPassword), c.whose);
        EXPECT_EQ(Raw(settings::kKey1), key1Before);
        break;
      case Used::kAsked:
        EXPECT_EQ(Layouts(), std::vector<unsigned>{IDD_LOGON});
        EXPECT_EQ(offered, "");
        // Not remembered: the choice is written, the rest left as it was.
        EXPECT_EQ(Raw(settings::kPasswordSaved), "0");
        EXPECT_EQ(Raw(settings::kPassword), c.whose);
        EXPECT_EQ(Raw(settings::kKey1), key1Before);
        break;
    }
    if (started) {
      EXPECT_EQ(t->stop_TelsetInterface(1), 1);
    }
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Count(r.received, "LOGIN"), c.used == Used::kNone ? 0 : 1);
    EXPECT_EQ(Count(r.received, "9999"), 0);
  }
  EXPECT_EQ(driver_.GaveUp(), 0);
}

TEST_F(ChannelTest, OnlyDefaultSslOneSelectsTheSecondPort) {
  SetTelsetChannelPortsForTesting(1430, 9930);
  const struct {
    const char* value;  // null: no such key
    int port;
  } cases[] = {{nullptr, 1430}, {"1", 9930}, {"yes", 1430}, {"0", 1430}, {" 1", 9930}, {"11", 1430}};
  for (const auto& c : cases) {
    if (c.value) {
      ASSERT_TRUE(WriteSettingString(settings::kDefaultSsl, c.value));
    }
    EXPECT_EQ(TelsetChannelPort(), c.port) << (c.value ? c.value : "(none)");
  }

  // The start logs on to that port, with plain IMAP.
  ASSERT_TRUE(WriteSettingString(settings::kDefaultSsl, "1"));
  FakeImapServer server;
  LoggedOn(server);
  server.ServeRest();
  ASSERT_TRUE(server.Start());
  SetTelsetChannelPortsForTesting(dead_, server.port());
  Remember("127.0.0.11234", kPassword);
  auto t = Make();
  ASSERT_EQ(t->start_TelsetInterface(), 1) << t->get_ErrorString();
  EXPECT_EQ(t->stop_TelsetInterface(1), 1);
  EXPECT_TRUE(server.Finish().ok);
}

TEST_F(ChannelTest, AConnectionWithDataLeftInTheLibrarysBufferIsRefused) {
  auto t = Make();
  {
    // The server's news came in the same read as the SELECT's answer: the
    // library holds it, where the channel's reader would never see it.
    FakeImapServer server;
    LoggedOn(server, kMailbox, kPassword, "* 4 EXISTS\r\n");
    server.ServeRest();
    ASSERT_TRUE(server.Start());
    UsePlainPort(server);
    Remember("127.0.0.11234", kPassword);
    EXPECT_EQ(t->start_TelsetInterface(), 0);
    EXPECT_EQ(t->get_ErrorString(), plat::LoadText(58179));
    EXPECT_TRUE(t->HasFlags(Telset::kFlagErrorText));
    EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
    EXPECT_TRUE(IsSet(TelsetRPCInterfaceStopped));
    EXPECT_FALSE(IsSet(TelsetRPCInterfaceLoaded));
    EXPECT_EQ(receiver().started.load(), 0);
    EXPECT_EQ(CountTraces("init_IMAP_connection: 127.0.0.1, 1234, rc=6"), 1);
    EXPECT_EQ(CountTraces("still holds 12 bytes"), 1);
    // Logged off, so that the next start begins on a new connection.
    EXPECT_EQ(g_pIMAPSession->get_Stream(), nullptr);
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Count(r.received, "LOGOUT"), 1);
  }
  t->Reset();
  FakeImapServer again;
  LoggedOn(again);
  again.ServeRest();
  Start(again, *t);
  EXPECT_EQ(t->IsTelsetInterfaceLoaded(), 1);
  EXPECT_EQ(t->stop_TelsetInterface(1), 1);
  EXPECT_TRUE(again.Finish().ok);
}

TEST_F(ChannelTest, AFailedLogonLeavesTheChannelDownWithTheErrorAdded) {
  auto t = Make();
  t->AppendErrorText("earlier\n");
  Answer(plat::IDCANCEL);  // the message that the server cannot be reached
  Remember("127.0.0.11234", kPassword);
  EXPECT_EQ(t->start_TelsetInterface(), 0);
  EXPECT_EQ(t->get_ErrorString(), "earlier\n" + plat::LoadText(58179));
  EXPECT_TRUE(t->HasFlags(Telset::kFlagErrorText));
  EXPECT_TRUE(IsSet(TelsetRPCInterfaceStopped));
  EXPECT_FALSE(IsSet(TelsetRPCInterfaceLoaded));
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
  EXPECT_EQ(receiver().started.load(), 0);
  EXPECT_EQ(CountTraces("init_IMAP_connection: 127.0.0.1, 1234, rc=1"), 1);
  EXPECT_EQ(Raw(settings::kPassword), "127.0.0.11234");  // nothing written
  EXPECT_EQ(t->IsTelsetInterfaceLoaded(), 0);
}

// --- whether the channel is loaded ------------------------------------------------------

TEST_F(ChannelTest, TheChannelCountsAsLoadedOnlyOnItsServerAndMailboxWhileTheReceiverRuns) {
  // No session yet: one is made, and the answer is no.
  auto t = Make();
  ASSERT_EQ(g_pIMAPSession, nullptr);
  EXPECT_EQ(t->IsTelsetInterfaceLoaded(), 0);
  EXPECT_NE(g_pIMAPSession, nullptr);
  EXPECT_EQ(CountTraces("IsTelsetInterfaceLoaded no credentials"), 1);
  EXPECT_EQ(t->IsTelsetInterfaceLoaded(), 0);
  EXPECT_EQ(CountTraces("IsTelsetInterfaceLoaded no mailstream"), 1);

  // Logged on to the host's name; the default names its address.
  g_DefaultMailServer = "localhost";
  FakeImapServer server;
  LoggedOn(server);
  server.ServeRest();
  ASSERT_TRUE(server.Start());
  UsePlainPort(server);
  Remember("localhost1234", kPassword);
  ASSERT_EQ(t->start_TelsetInterface(), 1) << t->get_ErrorString();
  ASSERT_EQ(g_pIMAPSession->get_Server(), "localhost");

  const struct {
    const char* name;
    const char* defaultServer;
    const char* mailbox;
    bool loaded, stopped;
    int want;
    const char* trace;
  } cases[] = {
      {"same name", "localhost", kMailbox, true, false, 1, "IsTelsetInterfaceLoaded loaded"},
      {"its address", "127.0.0.1", kMailbox, true, false, 1, "IsTelsetInterfaceLoaded loaded"},
      {"another address", "127.0.0.2", kMailbox, true, false, 0, "IsTelsetInterfaceLoaded different server"},
      {"no default", "", kMailbox, true, false, 0, "IsTelsetInterfaceLoaded login:localhost, default:"},
      {"another mailbox", "127.0.0.1", "1235", true, false, 0, "IsTelsetInterfaceLoaded different mailbox"},
      {"receiver ended", "127.0.0.1", kMailbox, false, true, 0, "IsTelsetInterfaceLoaded not loaded"},
      {"loaded wins", "127.0.0.1", kMailbox, true, true, 1, "IsTelsetInterfaceLoaded loaded"},
      {"no answer", "127.0.0.1", kMailbox, false, false, 0, "Telset interface not responding."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_DefaultMailServer = c.defaultServer;
    t->set_Mailbox(c.mailbox);
    if (c.loaded) TelsetRPCInterfaceLoaded.Set();
    else TelsetRPCInterfaceLoaded.Reset();
    if (c.stopped) TelsetRPCInterfaceStopped.Set();
    else TelsetRPCInterfaceStopped.Reset();
    const int before = CountTraces(c.trace);
    EXPECT_EQ(t->IsTelsetInterfaceLoaded(), c.want);
    EXPECT_EQ(CountTraces(c.trace), before + 1);
  }
  EXPECT_EQ(CountTraces("IsTelsetInterfaceLoaded login:localhost, default:127.0.0.1"), 5);

  // The channel down under a session that stays logged on.
  TelsetRPCInterfaceLoaded.Set();
  g_DefaultMailServer = "localhost";
  t->set_Mailbox(kMailbox);
  g_TelsetConnected = 0;
  EXPECT_EQ(t->IsTelsetInterfaceLoaded(), 0);
  EXPECT_EQ(CountTraces("IsTelsetInterfaceLoaded no connection"), 1);
  g_TelsetConnected = 1;
  EXPECT_EQ(t->stop_TelsetInterface(1), 1);
  EXPECT_TRUE(server.Finish().ok);
}

TEST_F(ChannelTest, NamesThatLeadNowhereNeverCountAsTheSameServer) {
  // Through the TCP/IP gate any name reaches the server; these two cannot
  // be looked up (a label longer than 63) nor read as addresses.
  SetDword("TCPIPGATE", 1);
  const std::string nowhereA(70, 'a'), nowhereB(70, 'b');
  g_DefaultMailServer = nowhereA;
  FakeImapServer server;
  LoggedOn(server);
  server.ServeRest();
  ASSERT_TRUE(server.Start());
  UsePlainPort(server);
  Remember(nowhereA + kMailbox, kPassword);
  auto t = Make();
  ASSERT_EQ(t->start_TelsetInterface(), 1) << t->get_ErrorString();
  EXPECT_EQ(t->IsTelsetInterfaceLoaded(), 1);
  g_DefaultMailServer = nowhereB;
  EXPECT_EQ(t->IsTelsetInterfaceLoaded(), 0);
  g_DefaultMailServer = kServer;
  EXPECT_EQ(t->IsTelsetInterfaceLoaded(), 0);
  EXPECT_EQ(CountTraces("IsTelsetInterfaceLoaded different server"), 2);
  g_DefaultMailServer = nowhereA;
  EXPECT_EQ(t->stop_TelsetInterface(1), 1);
  EXPECT_TRUE(server.Finish().ok);
}

// --- the stop -----------------------------------------------------------------------------

TEST_F(ChannelTest, AStopClosesTheChannelWaitsForTheReceiverAndClearsTheRegistration) {
  for (int quick : {1, 0}) {
    SCOPED_TRACE(quick);
    receiver().Reset();
    for (const plat::Event* e : kProcessEvents) e->Reset();
    auto t = Make();
    FakeImapServer server;
    LoggedOn(server);
    server.ServeRest();
    Start(server, *t);
    // Registered, as the dispatcher leaves it.
    t->SetFlags(Telset::kFlagRegisterOk | Telset::kFlagRegisterOkTa | Telset::kFlagRegistered |
                Telset::kFlagMessageOpen);
    g_TelsetLoaded = 1;
    g_TelsetRegistered = 1;
    g_TelsetTARegistered = 1;
    // The long stop waits its five seconds for the agent unless the agent
    // has gone.
    if (quick == 0) TelsetAgentDisconnect.Set();
    const int cleaning = CountTraces("cleaning up");

    EXPECT_EQ(t->stop_TelsetInterface(quick), 1);
    EXPECT_EQ(CountTraces("cleaning up"), cleaning + 1);
    EXPECT_EQ(CountTraces("TelsetRPCInterfaceStopped not stopped"), 0);
    EXPECT_EQ(receiver().ended.load(), 1);
    // Woken in its receive: the connection closed, or the channel already
    // marked down.
    const int rc = receiver().lastRc.load();
    EXPECT_TRUE(rc == 3 || rc == TELSET_WIRE_NOT_CONNECTED) << rc;
    EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
    EXPECT_EQ(g_pIMAPSession->get_Stream(), nullptr);
    EXPECT_TRUE(IsSet(TelsetAgentDisconnect));
    EXPECT_TRUE(IsSet(TelsetRPCInterfaceStopped));
    EXPECT_EQ(t->get_Flags(), Telset::kFlagStopRequested | Telset::kFlagMessageOpen);
    EXPECT_EQ(g_TelsetLoaded.load() | g_TelsetRegistered.load() | g_TelsetTARegistered.load(), 0);

    // A stopped channel: nothing goes out, and it is not loaded.
    EXPECT_EQ(vqdc_IMAP_Telset_Register("5551234", t->get_ClientId()), 1);
    EXPECT_EQ(t->IsTelsetInterfaceLoaded(), 0);
    EXPECT_EQ(t->IsTelephonyAgentActive(), 0);

    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << r.error;
    // A quick stop aborts the connection; the other one says goodbye.
    EXPECT_EQ(Count(r.received, "LOGOUT"), quick ? 0 : 1);
  }
  EXPECT_EQ(CountTraces("stop_TelsetInterface exiting"), 2);
}

TEST_F(ChannelTest, AStopOfAChannelThatIsNotLoadedWaitsForNothingAndLeavesItAlone) {
  // No channel at all.
  auto t = Make();
  g_TelsetLoaded = 1;
  g_TelsetRegistered = 1;
  g_TelsetTARegistered = 1;
  t->SetFlags(Telset::kFlagRegisterOk | Telset::kFlagRegistered);
  EXPECT_EQ(t->stop_TelsetInterface(1), 1);
  EXPECT_EQ(CountTraces("cleaning up"), 0);
  EXPECT_TRUE(IsSet(TelsetAgentDisconnect));
  EXPECT_EQ(g_TelsetLoaded.load() | g_TelsetRegistered.load() | g_TelsetTARegistered.load(), 0);
  EXPECT_EQ(t->get_Flags(), Telset::kFlagStopRequested);

  // A channel of another mailbox stays up.
  auto other = Make("1235");
  FakeImapServer server;
  LoggedOn(server, "1235");
  server.ServeRest();
  Start(server, *other);
  TelsetAgentDisconnect.Reset();
  EXPECT_EQ(t->stop_TelsetInterface(1), 1);
  EXPECT_EQ(CountTraces("cleaning up"), 0);
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 1);
  EXPECT_EQ(receiver().running.load(), 1);
  EXPECT_TRUE(IsSet(TelsetAgentDisconnect));
  EXPECT_EQ(other->stop_TelsetInterface(1), 1);
  EXPECT_EQ(receiver().running.load(), 0);
  EXPECT_TRUE(server.Finish().ok);
}

TEST_F(ChannelTest, AStopWhoseReceiverDoesNotEndStillClearsTheRegistration) {
  auto t = Make();
  FakeImapServer server;
  LoggedOn(server);
  server.ServeRest();
  Start(server, *t);
  receiver().hold = true;
  g_TelsetLoaded = 1;
  EXPECT_EQ(t->stop_TelsetInterface(1), 1);
  EXPECT_EQ(CountTraces("TelsetRPCInterfaceStopped not stopped"), 1);
  EXPECT_EQ(g_TelsetLoaded.load(), 0);
  EXPECT_TRUE(IsSet(TelsetAgentDisconnect));
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
  EXPECT_EQ(receiver().running.load(), 1);
  receiver().release.Set();
  EXPECT_TRUE(WaitUntil([] { return receiver().running.load() == 0; }));
  EXPECT_TRUE(server.Finish().ok);
}

// --- a start after an earlier channel ---------------------------------------------------------

TEST_F(ChannelTest, AStartReleasesAnEarlierRegistrationAndWaitsForItsReceiver) {
  auto first = Make();
  auto second = Make();
  const std::string id = second->get_ClientId();
  FakeImapServer earlier;
  LoggedOn(earlier);
  // The one release of the earlier registration, under the new tag, then
  // the earlier session's goodbye.
  earlier.Expect(id + " X_BRISKO_TELSET_UNREGISTER").ServeRest();
  Start(earlier, *first);
  g_TelsetLoaded = 1;
  g_TelsetRegistered = 1;
  g_TelsetTARegistered = 1;
  second->SetFlags(Telset::kFlagRegisterOk | Telset::kFlagRegisterOkTa | Telset::kFlagRegistered);

  FakeImapServer later;
  LoggedOn(later);
  later.ServeRest();
  ASSERT_TRUE(later.Start());
  // The earlier receiver is slow to end: the start must wait for it.
  receiver().hold = true;
  std::thread releaser([] {
    EXPECT_TRUE(WaitUntil([] { return CountTraces("waiting for the earlier receiver") == 1; }));
    receiver().release.Set();
  });
  UsePlainPort(later);
  const int started = second->start_TelsetInterface();
  releaser.join();
  ASSERT_EQ(started, 1) << second->get_ErrorString();

  EXPECT_EQ(receiver().ended.load(), 1);
  ASSERT_TRUE(WaitUntil([] { return receiver().started.load() == 2; }));
  EXPECT_EQ(receiver().startedWith.load(), second.get());
  // The earlier receiver's end is not taken for this channel's.
  EXPECT_TRUE(IsSet(TelsetRPCInterfaceLoaded));
  EXPECT_FALSE(IsSet(TelsetRPCInterfaceStopped));
  EXPECT_EQ(second->get_Flags() & (Telset::kFlagRegisterOk | Telset::kFlagRegisterOkTa | Telset::kFlagRegistered),
            0u);
  EXPECT_EQ(g_TelsetLoaded.load() | g_TelsetRegistered.load() | g_TelsetTARegistered.load(), 0);
  vqtest::FakeResult r = earlier.Finish();
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Count(r.received, "X_BRISKO_TELSET_UNREGISTER"), 1);

  EXPECT_EQ(second->stop_TelsetInterface(1), 1);
  EXPECT_TRUE(later.Finish().ok);
}

// --- the short tests ----------------------------------------------------------------------------

TEST_F(ChannelTest, TheShortTestsReadTheEventsAndFlagsWithoutWaitingLong) {
  auto t = Make();
  const struct {
    bool agentGone;
    uint32_t flags;
    int want;
  } agent[] = {{false, Telset::kFlagRegistered, 1},
               {false, Telset::kFlagRegisterOk | Telset::kFlagRegisterOkTa, 0},
               {true, Telset::kFlagRegistered, 0}};
  for (const auto& c : agent) {
    if (c.agentGone) TelsetAgentDisconnect.Set();
    else TelsetAgentDisconnect.Reset();
    t->ClearFlags(0xffffffffu);
    t->SetFlags(c.flags);
    EXPECT_EQ(t->IsTelephonyAgentActive(), c.want) << c.agentGone << " " << c.flags;
  }
  EXPECT_EQ(CountTraces("IsTelephonyAgentActive()"), 3);

  EXPECT_EQ(t->CheckRegistered(), 0);
  EXPECT_EQ(t->CheckRegisterFailed(), 0);
  TelsetRegistered.Set();
  TelsetRegisterFailed.Set();
  EXPECT_EQ(t->CheckRegistered(), 1);
  EXPECT_EQ(t->CheckRegisterFailed(), 1);
  EXPECT_EQ(t->CheckRegistered(), 1);  // the events stay set
  EXPECT_EQ(CountTraces("checking if registered ") - CountTraces("checking if registered failed"), 3);
  EXPECT_EQ(CountTraces("checking if registered failed"), 2);

  t->ClearFlags(0xffffffffu);
  EXPECT_EQ(t->IsShuttingDown(), 0);
  t->SetFlags(Telset::kFlagStopRequested);
  EXPECT_EQ(t->IsShuttingDown(), 1);
  t->ClearFlags(Telset::kFlagStopRequested);
  t->event(Telset::kShutdown).Set();
  EXPECT_EQ(t->IsShuttingDown(), 1);
  EXPECT_EQ(t->IsShuttingDown(), 1);  // tested, not taken
  t->event(Telset::kShutdown).Reset();
  EXPECT_EQ(t->IsShuttingDown(), 0);

  EXPECT_EQ(t->IsPlaybackOnly(), 1);
  t->NewRecording = 1;
  EXPECT_EQ(t->IsPlaybackOnly(), 0);
}

}  // namespace
