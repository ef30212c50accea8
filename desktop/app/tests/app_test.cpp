// The application's start-up steps one by one: the language library, the
// help path, the switch-type probe, the first-instance claim and the rule by
// which a handed-over command line replaces the running one.
#include "app/vonsal_app.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "mail/session/imap_session.h"
#include "mail/session/session_internal.h"
#include "mail/session/tests/library_probe.h"
#include "platform/isolated_machine.h"
#include "platform/process_resources.h"
#include "platform/scripted_message_box.h"
#include "test_servers.h"

namespace {

using plat_test::IsolatedMachine;

// Polls with a zero timeout, so the call does not block. False covers two states alike: the event
// cannot be opened, or it exists but is not signaled.
bool PlayerEventSet() {
  plat::SharedEvent e = plat::SharedEvent::Open(kPlayerEventName, plat::EventReset::kManual);
  return e && plat::WaitOne(e, 0) == plat::WaitStatus::kSignaled;
}

// This machine has no language library, so the program must do without its texts. AppTest below is
// the opposite case and installs the library before each test.
class MissingLanguageTest : public plat_test::IsolatedMachineTest {
 protected:
  MissingLanguageTest() : IsolatedMachineTest(IsolatedMachine::Resources::kMissing) {}
};

TEST_F(MissingLanguageTest, ShowsTheProgramsOwnTextAndEndsBeforeAnythingStarts) {
  auto boxes = std::make_shared<plat::ScriptedMessageBox>();
  // The former service goes back right after InitInstance and before the first ASSERT, so a failed
  // check cannot leave the scripted boxes to later tests.
  auto old = plat::SetMessageBoxService(boxes);
  CVonsalApp app;
  const char* argv[] = {"vqdcva", "-play", "/m/a.vqm"};
  app.SetCommandLine(3, argv);
  EXPECT_EQ(app.InitInstance(), 0);
  plat::SetMessageBoxService(old);

  // Fatal, because the next step reads element 0.
  ASSERT_EQ(boxes->Count(), 1u);
  const plat::ScriptedMessageBox::Shown box = boxes->Boxes()[0];
  EXPECT_EQ(box.text, "The language library could not be loaded. The program will end.");
  EXPECT_EQ(box.caption, "vqdcva");
  EXPECT_EQ(box.style, plat::MB_OK);
  EXPECT_FALSE(box.owner);
  // Not a first instance, not a second: nothing was claimed or parsed.
  EXPECT_FALSE(PlayerEventSet());
  EXPECT_TRUE(app.m_cmdInfo.fileName.empty());
}

class AppTest : public plat_test::IsolatedMachineTest {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, which would otherwise read its texts
  // without the library.
  void SetUp() override {
    std::string error;
    plat::ResourceModule lang = plat::ResourceModule::Load(kLanguageLibrary, kLanguage, &error);
    ASSERT_TRUE(lang) << error;
    plat::SetProcessResources(lang);
  }
  // The resources belong to the whole process, so an empty module replaces them before the next
  // test.
  void TearDown() override { plat::SetProcessResources(plat::ResourceModule()); }
};

// The two copies of this text must stay the same word for word; changing only one of them fails
// here.
TEST_F(AppTest, ProgramsOwnTextMatchesTheLanguageLibrarys) {
  EXPECT_EQ(BuiltinText(IDS_NO_LANGUAGE_LIBRARY), plat::LoadText(IDS_NO_LANGUAGE_LIBRARY));
}

TEST_F(AppTest, HelpPathIsTheSameWithOrWithoutATrailingSeparator) {
  // Folder and file name are joined with nothing between them, so a separator there has to come
  // from the texts themselves.
  const std::string name = plat::LoadText(IDS_HELP_FILE_FOLDER) + plat::LoadText(IDS_HELP_FILE_NAME);
  ASSERT_FALSE(name.empty());
  for (const char* location : {"/opt/lumivox", "/opt/lumivox/"}) {
    ASSERT_TRUE(WriteSettingString(settings::kLocation, location));
    EXPECT_EQ(CVonsalApp::BuildHelpFilePath(), "/opt/lumivox/" + name) << location;
  }
}

// Close survives only as the AND of both sides, while play and the file come from the received
// line. With close running and only play received, close goes, play is set and /old.vqm gives way
// to /new.vqm.
TEST_F(AppTest, HandedOverCommandLineKeepsCloseOnlyWhenBothCarryIt) {
  const struct {
    bool runningClose, receivedClose, expected;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
  for (const auto& c : cases) {
    CVonsalApp app;
    app.m_cmdInfo.m_nFlags = c.runningClose ? VONSAL_CLOSE : 0;
    app.m_cmdInfo.fileName = "/old.vqm";
    VonsalCommandLineInfo received;
    received.m_nFlags = VONSAL_PLAY | (c.receivedClose ? VONSAL_CLOSE : 0);
    received.fileName = "/new.vqm";
    received.shellCommand = CommandLineInfo::kFileOpen;
    app.ApplyCommandLine(received);
    EXPECT_EQ((app.m_cmdInfo.m_nFlags & VONSAL_CLOSE) != 0, c.expected) << c.runningClose << c.receivedClose;
    EXPECT_TRUE(app.m_cmdInfo.m_nFlags & VONSAL_PLAY);
    EXPECT_EQ(app.GetCommandLineInfo().fileName, "/new.vqm");
  }
}

TEST_F(AppTest, ProbeAsksTheDefaultServerOnlyWithANetworkAndAServerName) {
  std::vector<mailsession::NetInterface> interfaces;
  // The lister reads the vector by reference, so each case sets the network by refilling it. The
  // old lister returns at the end because the vector dies with this test.
  auto old = mailsession::SetInterfaceListerForTesting([&interfaces](std::vector<mailsession::NetInterface>* out) {
    *out = interfaces;
    return true;
  });
  // The pattern captures the client's tag as c and the last line sends it back, since an IMAP
  // client matches the completion to its command by that tag.
  vqtest::FakeImapServer server;
  server.Line("* OK mail.example.com Lumivox ready")
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 X_BRISKO_SWITCH_R5")
      .Line("${c} OK done")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  { CIMAPSession linksTheLibrary; }
  probe::SetImapPort(server.port());

  const struct {
    bool network;
    const char* host;
    int expected;
  } cases[] = {{false, "127.0.0.1", 0}, {true, "", 0}, {true, "127.0.0.1", kSwitchR5}};
  // The first two cases each lack one condition, an interface or a server name, and stay at 0. The
  // third meets both and gets its type from the scripted capability line.
  for (const auto& c : cases) {
    interfaces.clear();
    if (c.network) interfaces.push_back({"eth0", IFF_UP | IFF_RUNNING});
    ASSERT_TRUE(WriteSettingString(settings::kDefaultMailServer, c.host));
    CVonsalApp app;
    app.ProbeSwitchType();
    EXPECT_EQ(app.m_nSwitchType, c.expected) << c.network << " " << c.host;
    EXPECT_EQ(g_pIMAPSession, nullptr);
  }
  vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
  mailsession::SetInterfaceListerForTesting(old);
}

TEST_F(AppTest, OfManyStartsInTheSameInstantExactlyOneIsTheFirst) {
  constexpr int kStarts = 6;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ready{0}, first{0};
    // Kept outside the threads so that the winner's handle stays open until the round ends. Each
    // thread passes only its own element, so the vector needs no lock.
    std::vector<plat::SharedEvent> held(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        // Each thread counts itself in and spins until all six have arrived, which makes the
        // claims overlap as closely as possible.
        ++ready;
        while (ready.load() < kStarts) {
        }
        if (ClaimFirstInstance(&held[i])) ++first;
      });
    }
    for (std::thread& t : starts) t.join();
    EXPECT_EQ(first.load(), 1) << "round " << round;
    // All handles go, so the next round begins with no instance.
  }
}

}  // namespace
