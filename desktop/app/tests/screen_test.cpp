// The program's dialogs on a virtual display, used as a person uses them:
// the logon window typed into with xdotool against the scripted server, a
// timed message that goes by itself, the player dialog clicked and kept as
// a picture, and the whole program opening its window and closing by its
// close box; then the program on its sample message as a person plays,
// pauses, skips, records and saves it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "app/config_audio_page.h"
#include "app/option_sheet.h"
#include "app/server_profile_page.h"
#include "app/tests/reference_file.h"
#include "app/tests/sample_voice.h"
#include "app/vonsal_app.h"
#include "app/vonsal_dlg.h"
#include "machine/machine_settings.h"
#include "core/settings.h"
#include "kzss_e95.h"
#include "mail/dialogs/about_splash_dlg.h"
#include "mail/dialogs/logon_dlg.h"
#include "mail/dialogs/timed_message_dlg.h"
#include "mail/password.h"
#include "mail/session/imap_session.h"
#include "mail/session/session_internal.h"
#include "mail/session/tests/library_probe.h"
#include "multimedia_header.h"
#include "platform/audio.h"
#include "platform/audio_fake.h"
#include "platform/cut_text_hook.h"
#include "platform/isolated_machine.h"
#include "platform/process_resources.h"
#include "platform/qt_front_end.h"
#include "platform/registry.h"
#include "platform/test_dirs.h"
#include "platform/wait_until.h"
#include "platform/xvfb_display.h"
#include "sample/audio_sample.h"
#include "sample/tests/sample_fixture.h"
#include "test_servers.h"

namespace {

using plat_test::RunTool;
using plat_test::WaitForWindow;
using plat_test::WaitUntil;

// Ends the innermost modal dialog once the person gives up, so a test that
// lost its window fails instead of hanging.
class GiveUpHook : public plat::ModalIdleHook {
 public:
  bool OnModalIdle(plat::Dialog& modal) override {
    if (watch) watch(modal);
    if (!gaveUp) return false;
    modal.EndDialog(-1);
    return true;
  }
  std::atomic<bool> gaveUp{false};
  // Looks at the modal dialog, on its thread, each time its input is done.
  std::function<void(plat::Dialog&)> watch;
};

class ScreenTest : public plat_test::IsolatedMachineTest {
 protected:
  void SetUp() override {
    if (!x_.ok()) GTEST_SKIP() << x_.why();
    if (!plat_test::HaveTool("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    std::string error;
    plat::ResourceModule lang = plat::ResourceModule::Load(kLanguageLibrary, kLanguage, &error);
    ASSERT_TRUE(lang) << error;
    plat::SetProcessResources(lang);
    plat::SetAudioBackend(audio_);
    queue_ = plat::ThreadQueue();
    previousHook_ = plat::SetModalIdleHook(&hook_);
    fe_ = plat::QtFrontEnd::Open(&error);
    ASSERT_TRUE(fe_) << error;
  }
  void TearDown() override {
    if (person_.joinable()) Ended();
    fe_.reset();
    plat::SetModalIdleHook(previousHook_);
    plat::SetAudioBackend(nullptr);
    plat::SetProcessResources(plat::ResourceModule());
    for (plat::Message m; plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE);) {
    }
  }
  // What the person does, beside the dialog's thread. Acts answer false
  // when the person cannot go on; the person also gives up when the dialog
  // has not ended a while after the acts.
  void Meanwhile(std::function<bool()> acts) {
    done_ = false;
    person_ = std::thread([this, acts] {
      if (acts() && WaitUntil([this] { return done_.load(); })) return;
      hook_.gaveUp = true;
      // Windows that come up late are closed as they come, until it ends.
      WaitUntil([this] {
        plat_test::RequestCloseAll();
        queue_->Post(plat::Message{});  // wakes the modal loop
        return done_.load();
      }, std::chrono::seconds(60));
    });
  }
  // The dialog has ended: the person is done.
  void Ended() {
    done_ = true;
    person_.join();
  }
  static std::string Shot(const std::string& name) { return std::string(VQ_TEST_OUTPUT_DIR) + "/" + name; }
  // A picture into the build folder whole: copied beside it, then renamed.
  static void KeepCopy(const std::string& png, const std::string& name) {
    const std::string part = Shot(name) + "." + std::to_string(getpid());
    std::error_code e;
    std::filesystem::copy_file(png, part, std::filesystem::copy_options::overwrite_existing, e);
    if (!e) std::filesystem::rename(part, Shot(name), e);
  }
  static std::string SizeOf(const std::string& png) {
    std::string size;
    RunTool({"identify", "-format", "%wx%h", png}, &size);
    return size;
  }
  // How many colours a picture holds: 1 for a window not yet painted.
  static int Colours(const std::string& png) {
    std::string colours;
    return RunTool({"identify", "-format", "%k", png}, &colours) ? std::atoi(colours.c_str()) : 0;
  }

  // The password change as a person meets it on a server without it: the
  // logon and the dialog typed into once, then one box, kept as `picture`;
  // nothing changes and the dialog does not come back. The session stays
  // logged on in *session.
  void ExpectPasswordChangeNotOffered(CIMAPSession* session, int port, const std::string& picture) {
    // Taken in the machine's folder, as copies of this program may run at once.
    const std::string shot = machine_ / "box.png";
    std::atomic<int> dialogs{0};
    Meanwhile([&] {
      const uint64_t logon = WaitForWindow("Log On to the Message Server");
      if (!logon || !(plat_test::ClickAt(logon, 195, 70) && RunTool({"xdotool", "type", "--delay", "20", "1234"}) &&
                      plat_test::ClickAt(logon, 195, 95) && RunTool({"xdotool", "type", "--delay", "20", "4321"}) &&
                      RunTool({"xdotool", "key", "Return"})))
        return false;
      const uint64_t dialog = WaitForWindow("Change Password");
      if (!dialog) return false;
      ++dialogs;
      if (!(plat_test::ClickAt(dialog, 207, 20) && RunTool({"xdotool", "type", "--delay", "20", "4321"}) &&
            plat_test::ClickAt(dialog, 207, 45) && RunTool({"xdotool", "type", "--delay", "20", "572946"}) &&
            plat_test::ClickAt(dialog, 207, 70) && RunTool({"xdotool", "type", "--delay", "20", "572946"}) &&
            RunTool({"xdotool", "key", "Return"})))
        return false;
      const uint64_t box = WaitForWindow("Lumivox Player");
      if (!box) return false;
      RunTool({"import", "-window", std::to_string(box), shot});
      return plat_test::ActUntilGone(box, [] { RunTool({"xdotool", "key", "Return"}); });
    });
    std::string host = "127.0.0.1", vpim = "49", mailbox, password;
    int remember = 0;
    EXPECT_EQ(session->Logon(plat::WindowHandle(), host, vpim, mailbox, password, &remember, port, LOGON_QUIET, 1), 1);
    EXPECT_EQ(session->ChangePassword(plat::WindowHandle(), mailbox, password), 0);
    Ended();
    EXPECT_FALSE(hook_.gaveUp.load());
    EXPECT_EQ(dialogs.load(), 1);
    EXPECT_GT(Colours(shot), 1) << "no box";
    KeepCopy(shot, picture);
    EXPECT_EQ(password, "4321");
  }

  const plat_test::XvfbDisplay& x_ = plat_test::XvfbDisplay::Shared();
  std::shared_ptr<plat::FakeAudio> audio_ = std::make_shared<plat::FakeAudio>();
  std::shared_ptr<plat::MessageQueue> queue_;
  GiveUpHook hook_;
  plat::ModalIdleHook* previousHook_ = nullptr;
  std::unique_ptr<plat::QtFrontEnd> fe_;
  std::thread person_;
  std::atomic<bool> done_{false};
};

TEST_F(ScreenTest, TheLogonWindowTakesTheTypedMailboxAndPasswordToTheServer) {
  const char kChallenge[] = "<1f.2a@host.example.com>";
  unsigned char key[8];
  short keyError = 0;
  ASSERT_EQ(KZss_PwdEncrypt(const_cast<char*>("4321"), key, &keyError), 1);
  vqtest::FakeImapServer server;
  server.Line("* OK host.example.com Lumivox IMAP v2.05.12 ready")
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 AUTH=X_BRISKO_HMAC_MD5 X_BRISKO_SWITCH_R5")
      .Line("${c} OK done")
      .Expect("(?P<a>\\w+) AUTHENTICATE X_BRISKO_HMAC_MD5")
      .Line("+ " + vqtest::Base64(kChallenge))
      .ExpectAuth("491234", key, kChallenge)
      .Line("${a} OK welcome")
      .ServeRest();
  // The server waits for the person's typing too.
  ASSERT_TRUE(server.Start(60));

  Meanwhile([] {
    const uint64_t w = WaitForWindow("Log On to the Message Server");
    if (!w) return false;
    // Server and prefix come filled in; the person types the rest.
    return plat_test::ClickAt(w, 195, 70) && RunTool({"xdotool", "type", "--delay", "20", "1234"}) &&
           plat_test::ClickAt(w, 195, 95) && RunTool({"xdotool", "type", "--delay", "20", "4321"}) &&
           RunTool({"xdotool", "key", "Return"});
  });
  CIMAPSession session;
  std::string host = "127.0.0.1", vpim = "49", mailbox, password;
  int remember = 0;
  EXPECT_EQ(session.Logon(plat::WindowHandle(), host, vpim, mailbox, password, &remember, server.port(),
                          LOGON_QUIET, 1),
            1);
  Ended();
  EXPECT_FALSE(hook_.gaveUp.load());
  EXPECT_EQ(mailbox, "1234");
  EXPECT_EQ(session.get_FQDN(), "host.example.com");
  session.Logoff(0);
  const vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

// A server without password changes, as the person meets it: the dialog
// once, typed into, then one box that says the server does not offer it,
// and the dialog does not come back.
TEST_F(ScreenTest, AServerWithoutPasswordChangesSaysSoInABoxAndDoesNotAskAgain) {
  vqtest::FakeImapServer server;
  server.Line("* OK server ready")
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 LITERAL+ ID ENABLE IDLE AUTH=PLAIN")
      .Line("${c} OK Completed")
      .Expect("(?P<l>\\w+) LOGIN .*")
      .Line("${l} OK User logged in")
      .Expect("(?P<c2>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 LITERAL+ ID ENABLE IDLE")
      .Line("${c2} OK Completed")
      .Expect("(?P<s>\\w+) SELECT INBOX")
      .Line("* 0 EXISTS")
      .Line("${s} OK [READ-WRITE] Completed")
      .Expect("(?P<t>[0-9a-f]{8}) X_BRISKO_FETCH_ZYN_SYSTEM MIN_PSSWDLEN")
      .Line("${t} BAD Unrecognized command")
      .Expect("(?P<u>[0-9a-f]{8}) X_BRISKO_CHANGEPSSWD")
      .Line("${u} BAD Unrecognized command")
      .ServeRest();
  ASSERT_TRUE(server.Start(60));
  CIMAPSession session;
  ExpectPasswordChangeNotOffered(&session, server.port(), "password_change_not_offered.png");
  session.Logoff(0);
  const vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

// The same against servers nobody here wrote, which know neither the
// password policy nor the change command; the box is kept as a picture.
class ScreenOnServerTest : public ScreenTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ScreenOnServerTest, APasswordChangeSaysTheServerDoesNotOfferIt) {
  vqtest::ImapPeer server(GetParam(), VQ_IMAP_PEERS_SCRIPT, VQ_IMAP_PEERS_DIR);
  server.AddUser("491234", "4321");
  std::string error, skip;
  if (!server.Start(&error, &skip)) {
    if (!skip.empty()) GTEST_SKIP() << "Skipped: " << skip;
    FAIL() << error;
  }
  CIMAPSession session;
  ExpectPasswordChangeNotOffered(&session, server.port(),
                                 std::string("password_change_not_offered_") + GetParam() + ".png");
  session.Logoff(0);
}

INSTANTIATE_TEST_SUITE_P(Servers, ScreenOnServerTest, ::testing::Values("cyrus", "courier"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST_F(ScreenTest, ATimedMessageShowsAndClosesItself) {
  // Seen on the screen while it is up, gone once it has ended.
  std::atomic<uint64_t> shown{0};
  Meanwhile([&] {
    shown = WaitForWindow("Lumivox Player");
    return shown != 0;
  });
  CTimedMessageDlg dlg("The server restarts at noon.", 1037, plat::WindowHandle(), 3000);
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
  Ended();
  ASSERT_NE(shown.load(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return !plat_test::WindowMapped(shown); }));
}

TEST_F(ScreenTest, AMailServerThatNeverSpeaksDoesNotHoldBackThePlayersWindow) {
  // The default server takes the start's probe and says nothing.
  vqtest::FakeImapServer silent;
  silent.ExpectEof(60);
  ASSERT_TRUE(silent.Start(90));
  { CIMAPSession linksTheLibrary; }
  const long port = probe::ImapPort();
  probe::SetImapPort(silent.port());
  auto lister = mailsession::SetInterfaceListerForTesting([](std::vector<mailsession::NetInterface>* out) {
    *out = {{"eth0", IFF_UP | IFF_RUNNING}};
    return true;
  });
  ASSERT_TRUE(WriteSettingString(settings::kDefaultMailServer, "127.0.0.1"));
  const std::string shot = Shot("player_beside_a_silent_server.png");
  std::remove(shot.c_str());
  std::atomic<bool> up{false};
  Meanwhile([&] {
    // Well before the session's time-out would have let it come.
    uint64_t w = 0;
    up = WaitUntil(
        [&] {
          std::string out;
          RunTool({"xdotool", "search", "--onlyvisible", "--name", "^Lumivox Player$"}, &out);
          return (w = std::strtoull(out.c_str(), nullptr, 10)) != 0;
        },
        std::chrono::seconds(20));
    if (!up) return false;
    RunTool({"import", "-window", std::to_string(w), shot});
    return plat_test::RequestClose(w);
  });
  CVonsalApp app;
  const char* argv[] = {"vqdcva", nullptr};
  RunVonsalApp(app, 1, argv);
  Ended();
  mailsession::SetInterfaceListerForTesting(lister);
  probe::SetImapPort(port);
  EXPECT_TRUE(up.load()) << "the window waited for the server";
  EXPECT_FALSE(hook_.gaveUp.load());
  // The probe asked, and gave up on its own bound.
  EXPECT_EQ(app.m_nSwitchType, 0);
  silent.Finish();
}

// The player dialog noting the commands that reach it.
class NotingPlayer : public CVonsalDlg {
 public:
  std::vector<std::pair<int, unsigned>> commands;

 protected:
  bool OnCommand(int id, unsigned code) override {
    commands.push_back({id, code});
    return CVonsalDlg::OnCommand(id, code);
  }
};

TEST_F(ScreenTest, ThePlayerDialogTakesAClickOnItsButtonAndIsKeptAsAPicture) {
  CVonsalApp app;
  const std::string shot = Shot("player_dialog.png");
  std::remove(shot.c_str());
  plat_test::WindowGeometry g;
  Meanwhile([&] {
    const uint64_t w = WaitForWindow("Lumivox Player");
    if (!w || !plat_test::GetWindowGeometry(w, &g)) return false;
    // The computer's loudspeaker button below the menu bar, a new message
    // by its accelerator (nothing to save would raise a box), then the
    // close box.
    const int menuBar = g.height - 178;
    const bool ok = RunTool({"import", "-window", std::to_string(w), shot}) &&
                    plat_test::ClickAt(w, 312, menuBar + 126) && RunTool({"xdotool", "key", "ctrl+n"});
    return plat_test::RequestClose(w) && ok;
  });
  NotingPlayer dlg;
  dlg.DoModal();
  Ended();
  EXPECT_FALSE(hook_.gaveUp.load());
  EXPECT_NE(std::find(dlg.commands.begin(), dlg.commands.end(), std::make_pair(IDC_SPEAKER, plat::BN_CLICKED)),
            dlg.commands.end());
  EXPECT_NE(std::find(dlg.commands.begin(), dlg.commands.end(), std::make_pair(57600, 1u)), dlg.commands.end());
  // The layout's client area under the menu bar.
  EXPECT_GT(g.height, 178);
  EXPECT_EQ(SizeOf(shot), "372x" + std::to_string(g.height));
}

// The player dialog noting where its speed slider stands after each of
// its scroll messages.
class SpeedNotingPlayer : public CVonsalDlg {
 public:
  std::vector<int> speeds;

 protected:
  void OnHScroll(unsigned code, unsigned position, plat::Control* control) override {
    CVonsalDlg::OnHScroll(code, position, control);
    auto* speed = ItemAs<plat::Trackbar>(IDC_SPEED_SLIDER);
    if (speed && control == speed && (speeds.empty() || speeds.back() != speed->GetPos()))
      speeds.push_back(speed->GetPos());
  }
};

TEST_F(ScreenTest, TheSpeedSliderMovesAStepForAClickOnItsTrackAndForItsKeys) {
  CVonsalApp app;
  plat_test::WindowGeometry g;
  Meanwhile([&] {
    const uint64_t w = WaitForWindow("Lumivox Player");
    if (!w || !plat_test::GetWindowGeometry(w, &g)) return false;
    const int menuBar = g.height - 178;
    // The track right of the thumb (at 2 of 0 to 5), then the keys.
    const bool ok = plat_test::ClickAt(w, 190, menuBar + 94) &&
                    RunTool({"xdotool", "key", "--delay", "60", "Right", "Home", "End", "Prior", "Left"});
    return plat_test::RequestClose(w) && ok;
  });
  SpeedNotingPlayer dlg;
  dlg.DoModal();
  Ended();
  EXPECT_FALSE(hook_.gaveUp.load());
  EXPECT_EQ(dlg.speeds, (std::vector<int>{3, 4, 0, 5, 4, 3}));
}

TEST_F(ScreenTest, ANumberTypedOnTheAudioPageIsAddedAndKeptByOK) {
  const std::string shot = Shot("options_audio_number.png");
  std::remove(shot.c_str());
  Meanwhile([&] {
    const uint64_t w = WaitForWindow("Options");
    if (!w) return false;
    // The page sits below the tabs, 7 and 28 pixels in: the telephone set,
    // the combo box's edit field and the typed number, Add, then OK.
    const bool ok = plat_test::ClickAt(w, 60, 64) && plat_test::ClickAt(w, 100, 127) &&
                    RunTool({"xdotool", "type", "--delay", "20", "5559876"}) && plat_test::ClickAt(w, 236, 128) &&
                    RunTool({"import", "-window", std::to_string(w), shot});
    return plat_test::ActUntilGone(w, [&] { plat_test::ClickAt(w, 127, 242); }) && ok;
  });
  RunOptionSheet(plat::WindowHandle());
  Ended();
  EXPECT_FALSE(hook_.gaveUp.load());
  EXPECT_EQ(ReadSettingString(settings::kTelephoneNumber), "5559876");
  EXPECT_EQ(ReadSettingSection(settings::kTelephoneNumbers, settings::kTelephoneNumbersSize),
            std::vector<std::string>{"5559876="});
  EXPECT_EQ(ReadSettingString(settings::kPlaybackOption), plat::LoadText(IDS_OPTION_TELSET));
}

TEST_F(ScreenTest, APortOutsideItsRangeIsRefusedInTheProfileDialogAndNothingIsSaved) {
  const std::string shot = Shot("profile_port_refused.png");
  std::remove(shot.c_str());
  std::atomic<bool> stayed{false};
  Meanwhile([&] {
    const uint64_t sheet = WaitForWindow("Options");
    if (!sheet) return false;
    // The servers' tab, then Add below its list.
    uint64_t profile = 0;
    if (!WaitUntil([&] {
          plat_test::ClickAt(sheet, 50, 18);
          plat_test::ClickAt(sheet, 45, 200);
          return WaitUntil(
              [&] {
                std::string out;
                RunTool({"xdotool", "search", "--onlyvisible", "--name", "^IMAP Server Profile$"}, &out);
                return (profile = std::strtoull(out.c_str(), nullptr, 10)) != 0;
              },
              std::chrono::seconds(2));
        }))
      return false;
    // Server, mailbox and the port typed over its 143, then OK.
    plat_test::ClickAt(profile, 187, 20);
    RunTool({"xdotool", "type", "--delay", "20", "127.0.0.1"});
    plat_test::ClickAt(profile, 187, 70);
    RunTool({"xdotool", "type", "--delay", "20", "1234"});
    // Tab into the port field, and its 143 rubbed out.
    RunTool({"xdotool", "key", "--delay", "40", "Tab", "BackSpace", "BackSpace", "BackSpace"});
    RunTool({"xdotool", "type", "--delay", "20", "33435143"});
    RunTool({"import", "-window", std::to_string(profile), Shot("profile_port_typed.png")});
    plat_test::ClickAt(profile, 140, 128);
    const uint64_t box = WaitForWindow("Lumivox Player");
    if (!box) return false;
    RunTool({"import", "-window", std::to_string(box), shot});
    plat_test::ActUntilGone(box, [] { RunTool({"xdotool", "key", "Return"}); });
    // The dialog is still there to put it right; the person gives up.
    stayed = plat_test::WindowMapped(profile);
    plat_test::ActUntilGone(profile, [&] { plat_test::RequestClose(profile); });
    return plat_test::ActUntilGone(sheet, [&] { plat_test::RequestClose(sheet); });
  });
  RunOptionSheet(plat::WindowHandle());
  Ended();
  EXPECT_FALSE(hook_.gaveUp.load());
  EXPECT_TRUE(stayed.load());
  EXPECT_GT(Colours(shot), 1) << "no box";
  EXPECT_TRUE(ReadSettingSection(settings::kImapServerProfiles, settings::kImapServerProfilesSize).empty());
  EXPECT_EQ(ReadSettingString(settings::kDefaultMailServer), "");
}

// The port field's 143 edited as a person edits a field: a click leaves the
// caret where it lands, and Home, End, a selection by Shift and the
// clipboard work from there; the dialog holds what the field shows.
TEST_F(ScreenTest, TheProfilesPortFieldEditsWithHomeEndASelectionAndTheClipboard) {
  const std::string shot = Shot("profile_port_edited.png");
  std::remove(shot.c_str());
  std::mutex mutex;
  std::string port;
  hook_.watch = [&](plat::Dialog& d) {
    if (!d.Item(IDC_PROFILE_PORT)) return;
    std::lock_guard<std::mutex> lock(mutex);
    port = d.ItemText(IDC_PROFILE_PORT);
  };
  auto portIs = [&](const std::string& want) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return port == want;
    });
  };
  std::vector<std::string> wrong;
  Meanwhile([&] {
    const uint64_t sheet = WaitForWindow("Options");
    if (!sheet) return false;
    uint64_t profile = 0;
    if (!WaitUntil([&] {
          plat_test::ClickAt(sheet, 50, 18);
          plat_test::ClickAt(sheet, 45, 200);
          return WaitUntil(
              [&] {
                std::string out;
                RunTool({"xdotool", "search", "--onlyvisible", "--name", "^IMAP Server Profile$"}, &out);
                return (profile = std::strtoull(out.c_str(), nullptr, 10)) != 0;
              },
              std::chrono::seconds(2));
        }))
      return false;
    if (!portIs("143")) wrong.push_back("the port never showed 143");
    // The click lands right of "143": "0" goes at its end, Home puts "23"
    // before it, and Shift takes its last two digits to be typed over.
    struct Edit {
      std::vector<std::string> keys;
      std::string type, port;
    };
    const std::vector<Edit> edits = {
        {{}, "0", "1430"},
        {{"BackSpace", "Home"}, "23", "23143"},
        {{"End", "shift+Left", "shift+Left"}, "99", "23199"},
        {{"Home", "Delete", "Delete", "ctrl+a", "ctrl+c", "Delete"}, "", ""},
        {{"ctrl+v", "ctrl+v"}, "", "199199"},
        {{"ctrl+z"}, "", "199"},
        {{"ctrl+a"}, "23143", "23143"},
    };
    plat_test::ClickAt(profile, 160, 95);
    for (const Edit& e : edits) {
      if (!e.keys.empty()) {
        std::vector<std::string> argv = {"xdotool", "key", "--delay", "40"};
        argv.insert(argv.end(), e.keys.begin(), e.keys.end());
        RunTool(argv);
      }
      if (!e.type.empty()) RunTool({"xdotool", "type", "--delay", "20", e.type});
      if (!portIs(e.port)) {
        std::lock_guard<std::mutex> lock(mutex);
        wrong.push_back("\"" + port + "\", not \"" + e.port + "\"");
      }
    }
    RunTool({"import", "-window", std::to_string(profile), shot});
    plat_test::ActUntilGone(profile, [&] { plat_test::RequestClose(profile); });
    return plat_test::ActUntilGone(sheet, [&] { plat_test::RequestClose(sheet); });
  });
  RunOptionSheet(plat::WindowHandle());
  Ended();
  hook_.watch = nullptr;
  EXPECT_FALSE(hook_.gaveUp.load());
  EXPECT_EQ(wrong, std::vector<std::string>{});
}

using plat_test::CutTextHook;

TEST_F(ScreenTest, EveryDialogShowsItsTextsWholeAndIsKeptAsAPicture) {
  std::map<unsigned, plat::DialogLayout> layouts;
  std::string error;
  const plat::ResourceModule& lang = plat::ProcessResources();
  ASSERT_TRUE(plat::ParseDialogLayouts(plat_test::ReadFile(lang.Folder() + "/" + lang.Language() + ".layouts"),
                                       "layouts", &layouts, &error))
      << error;
  ASSERT_GT(layouts.size(), 10u);
  for (const auto& l : layouts) {
    CutTextHook hook(*fe_);
    plat::ModalIdleHook* before = plat::SetModalIdleHook(&hook);
    const std::string shot = Shot("dialog_" + std::to_string(l.first) + ".png");
    std::remove(shot.c_str());
    std::thread person([&] {
      if (WaitUntil([&] { return hook.shown.load() != 0; }))
        RunTool({"import", "-window", std::to_string(hook.shown.load()), shot});
      hook.done = true;
      queue_->Post(plat::Message{});
    });
    plat::Dialog dialog(l.first, plat::WindowHandle());
    dialog.DoModal();
    person.join();
    plat::SetModalIdleHook(before);
    EXPECT_NE(hook.shown.load(), 0u) << l.first;
    std::string lines;
    for (const std::string& c : hook.cut) lines += "\n  " + c;
    EXPECT_TRUE(hook.cut.empty()) << "dialog " << l.first << " cuts:" << lines;
    EXPECT_EQ(SizeOf(shot).empty(), false) << shot;
  }
}

TEST_F(ScreenTest, TheAboutBoxPaintsItsPictureAndRollsTheCreditsOnAShiftControlDoubleClick) {
  const std::string still = Shot("about_box.png"), rolling = Shot("about_box_rolling.png");
  std::remove(still.c_str());
  Meanwhile([&] {
    const uint64_t w = WaitForWindow("About Lumivox Player");
    if (!w) return false;
    const std::string id = std::to_string(w);
    // A window is mapped before it is first painted: the still is the
    // picture once it is on screen.
    if (!WaitUntil([&] { return RunTool({"import", "-window", id, still}) && Colours(still) > 16; })) return false;
    RunTool({"xdotool", "keydown", "shift", "keydown", "ctrl"});
    RunTool({"xdotool", "mousemove", "--window", id, "160", "100", "click", "--repeat", "2", "--delay", "50", "1"});
    RunTool({"xdotool", "keyup", "ctrl", "keyup", "shift"});
    // The roll moves the picture until the box is closed.
    const bool moved = WaitUntil([&] {
      return RunTool({"import", "-window", id, rolling}) &&
             plat_test::ReadFile(rolling) != plat_test::ReadFile(still);
    });
    // Its OK button closes it.
    plat_test::ClickAt(w, 272, 160);
    return moved;
  });
  CAboutSplashDlg about(0, IDD_ABOUT, plat::WindowHandle());
  EXPECT_EQ(about.DoModal(), plat::IDOK);
  Ended();
  EXPECT_FALSE(hook_.gaveUp.load());
  EXPECT_TRUE(about.RollRunning());
  // The client area is the picture's, its colours on screen.
  EXPECT_EQ(SizeOf(still), "320x200");
  EXPECT_GT(Colours(still), 16);
}

TEST_F(ScreenTest, TheProgramOpensItsPlayerOnTheDisplayAndEndsByItsCloseBox) {
  fe_.reset();  // the program opens its own
  auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, kMachineSettingsKey);
  ASSERT_TRUE(key);
  const std::string trace = machine_ / "trace.txt", errors = machine_ / "stderr.txt";
  ASSERT_TRUE(key->SetDword("TRACE TO FILE", 1));
  ASSERT_TRUE(key->SetString("TRACE FILE", trace));
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    setenv("LSAN_OPTIONS", VQ_LSAN_OPTIONS, 1);
    execl(VQDCVA_PATH, VQDCVA_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  const uint64_t w = WaitForWindow("Lumivox Player");
  EXPECT_NE(w, 0u);
  int status = -1;
  if (w) plat_test::RequestClose(w);
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << plat_test::ReadFile(errors);
  EXPECT_EQ(plat_test::ReadFile(errors).find("running without windows"), std::string::npos)
      << plat_test::ReadFile(errors);
  EXPECT_NE(plat_test::ReadFile(trace).find("CVonsalDlg::OnClose()"), std::string::npos) << plat_test::ReadFile(trace);
}

// The program itself on its sample message, on the file sound back end at
// the pace of a real device, used by the mouse and the keyboard only; the
// trace it writes tells when it has taken a click.
class ProgramOnScreenTest : public plat_test::IsolatedMachineTest {
 protected:
  void SetUp() override {
    if (!x_.ok()) GTEST_SKIP() << x_.why();
    for (const char* tool : {"xdotool", "import", "convert"})
      if (!plat_test::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    message_ = machine_ / "sample.vbk";
    plat_test::WriteFile(message_, plat_test::ReadFile(VQ_SAMPLE_MESSAGE));
    AudioSample decoder;
    ASSERT_TRUE(decoder.set_AudioFileFormatS(message_, VQdc_enFormatVbk, machine_ / "decoded.pcm",
                                             VQdc_enFormatIff, false));
    decoded_ = plat_test::ReadFile(machine_ / "decoded.pcm");
    ASSERT_GT(decoded_.size(), 32000u);
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, kMachineSettingsKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->SetDword("TRACE TO FILE", 1));
    ASSERT_TRUE(key->SetString("TRACE FILE", machine_ / "trace.txt"));
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (HasFailure()) std::fprintf(stderr, "stderr:\n%s\n", plat_test::ReadFile(machine_ / "stderr.txt").c_str());
  }

  // Starts the program and waits for its window of that caption.
  bool Start(const std::vector<std::string>& params, const std::string& caption) {
    std::vector<std::string> args = {VQDCVA_PATH};
    args.insert(args.end(), params.begin(), params.end());
    const std::string errors = machine_ / "stderr.txt";
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("LSAN_OPTIONS", VQ_LSAN_OPTIONS, 1);
      execv(VQDCVA_PATH, argv.data());
      _exit(127);
    }
    if (pid_ < 0) return false;
    window_ = WaitForWindow(caption);
    plat_test::WindowGeometry g;
    if (!window_ || !plat_test::GetWindowGeometry(window_, &g)) return false;
    // The menu bar sits above the layout's client area.
    menuBar_ = g.height - kClientHeight;
    return menuBar_ >= 0;
  }
  // The program's exit code once it has ended; -1 when it does not end.
  int WaitExit() {
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Lines of the program's trace that hold `text`.
  size_t Traced(const std::string& text) const {
    std::ostringstream prefix;
    prefix << "[<" << std::hex << pid_ << ":";
    size_t n = 0;
    std::istringstream lines(plat_test::ReadFile(machine_ / "trace.txt"));
    for (std::string line; std::getline(lines, line);)
      if (line.find(prefix.str()) != std::string::npos && line.find(text) != std::string::npos) ++n;
    return n;
  }
  // Clicks a control of the player's layout (x, y, width, height) until
  // the program has taken it: a button it has not enabled yet takes no
  // click, so the person clicks again.
  bool ClickUntil(const plat::Rect& r, const std::function<bool()>& taken) {
    return WaitUntil([&] {
      plat_test::ClickAt(window_, r.left + r.Width() / 2, menuBar_ + r.top + r.Height() / 2);
      return WaitUntil(taken, std::chrono::seconds(2));
    }, std::chrono::seconds(40));
  }
  bool Click(const plat::Rect& r, const std::string& traced) {
    const size_t before = Traced(traced);
    return ClickUntil(r, [&] { return Traced(traced) > before; });
  }
  // Opens a menu of the bar by its first item's place and a key, and
  // picks an item by its mnemonic.
  bool Menu(const std::vector<std::string>& keys) {
    if (!plat_test::ClickAt(window_, 12, menuBar_ / 2)) return false;
    for (const std::string& k : keys)
      if (!RunTool({"xdotool", "key", "--delay", "100", k})) return false;
    return true;
  }
  // The text of a field as drawn: inside its frame, which changes with the
  // keyboard focus, and every field from one picture of the window.
  std::vector<std::string> Pixels(const std::vector<plat::Rect>& fields) {
    const std::string png = machine_ / "now.png";
    std::vector<std::string> texts(fields.size());
    if (!RunTool({"import", "-window", std::to_string(window_), png})) return texts;
    constexpr int kFrame = 3;
    for (size_t i = 0; i < fields.size(); ++i) {
      const plat::Rect& r = fields[i];
      RunTool({"convert", png, "-crop",
               std::to_string(r.Width() - 2 * kFrame) + "x" + std::to_string(r.Height() - 2 * kFrame) + "+" +
                   std::to_string(r.left + kFrame) + "+" + std::to_string(menuBar_ + r.top + kFrame),
               "+repage", "-depth", "8", "rgb:-"},
              &texts[i]);
    }
    return texts;
  }
  std::string Pixels(const plat::Rect& field) { return Pixels(std::vector<plat::Rect>{field})[0]; }
  size_t Played() const { return plat_test::ReadFile(machine_ / "out.pcm").size(); }
  // A window of that exact caption other than the player's own (a box).
  uint64_t OtherWindow(const std::string& caption) const {
    std::string out;
    RunTool({"xdotool", "search", "--onlyvisible", "--name", "^" + caption + "$"}, &out);
    std::istringstream ids(out);
    for (uint64_t id = 0; ids >> id;)
      if (id != window_) return id;
    return 0;
  }
  // Waits for a box of that caption, keeps its picture and answers it with
  // Return.
  bool AnswerBox(const std::string& caption, const std::string& shot) {
    uint64_t box = 0;
    if (!WaitUntil([&] { return (box = OtherWindow(caption)) != 0; })) return false;
    EXPECT_TRUE(Keep(shot, box));
    return plat_test::ActUntilGone(box, [] { RunTool({"xdotool", "key", "Return"}); });
  }
  // Records `seconds` of the microphone's speech and stops.
  void RecordAndStop(int buffers) {
    ASSERT_TRUE(Click(record_, "ComputerPlayer::Record()"));
    ASSERT_TRUE(WaitUntil([&] { return Traced("ComputerPlayer::WriteBuffer(") >= size_t(buffers); }));
    const size_t stops = Traced("wavedeviceplaystopped") + Traced("CVonsalDlg::OnStop()");
    ASSERT_TRUE(
        ClickUntil(stop_, [&] { return Traced("wavedeviceplaystopped") + Traced("CVonsalDlg::OnStop()") > stops; }));
  }
  // Copies of this program may run at once: each picture is taken in the
  // machine's folder and renamed into the build folder whole.
  bool Keep(const std::string& name, uint64_t window) {
    const std::string shot = std::string(VQ_TEST_OUTPUT_DIR) + "/" + name, own = machine_ / name;
    if (!RunTool({"import", "-window", std::to_string(window), own})) return false;
    const std::string part = shot + "." + std::to_string(getpid());
    std::error_code e;
    std::filesystem::copy_file(own, part, std::filesystem::copy_options::overwrite_existing, e);
    if (!e) std::filesystem::rename(part, shot, e);
    return !e;
  }

  static constexpr int kClientHeight = 178;
  // The player's layout.
  const plat::Rect play_{88, 112, 124, 140}, stop_{128, 112, 164, 140}, forward_{168, 112, 204, 140},
      begin_{8, 112, 44, 140}, record_{248, 112, 284, 140}, position_{8, 84, 78, 104}, length_{294, 84, 364, 104},
      slider_{8, 54, 364, 78};

  const plat_test::XvfbDisplay& x_ = plat_test::XvfbDisplay::Shared();
  plat_test::ScopedEnv audio_{"VQ_AUDIO", "file"};
  plat_test::ScopedEnv audioOut_{"VQ_AUDIO_OUT", machine_ / "out.pcm"};
  plat_test::ScopedEnv audioIn_{"VQ_AUDIO_IN", machine_ / "in.pcm"};
  plat_test::ScopedEnv pace_{"VQ_AUDIO_PACE", "realtime"};
  std::string message_, decoded_;
  pid_t pid_ = -1;
  uint64_t window_ = 0;
  int menuBar_ = 0;
};

// Where `out` leaves `decoded` and goes on from a later place: the skip.
// False when it is no such cut, or goes on from an earlier place.
bool SkipsForward(const std::string& out, const std::string& decoded, size_t* cut, size_t* to) {
  size_t agree = 0;
  while (agree < out.size() && agree < decoded.size() && out[agree] == decoded[agree]) ++agree;
  agree &= ~size_t(1);
  // What follows the skip may agree with what was skipped for a few bytes.
  for (size_t b = agree; b + 4096 >= agree && b > 0; b -= 2) {
    const size_t at = decoded.find(out.substr(b), b + 2);
    if (at != std::string::npos && at % 2 == 0) {
      *cut = b;
      *to = at;
      return true;
    }
  }
  return false;
}

TEST_F(ProgramOnScreenTest, ThePlayerPlaysItsSampleMessagePausesSkipsAndStopsAsClicked) {
  ASSERT_TRUE(Start({message_}, "Lumivox Player - sample")) << "the player's window never appeared";
  const std::string playCall = "ComputerPlayer::Play() at", stopped = "wavedeviceplaystopped";

  // Played whole: what reaches the output is the message's decoding, and
  // the position text moves meanwhile.
  ASSERT_TRUE(Click(play_, playCall));
  ASSERT_TRUE(WaitUntil([&] { return Played() > 8000; }));
  const std::string early = Pixels(position_);
  ASSERT_FALSE(early.empty());
  EXPECT_TRUE(WaitUntil([&] { return Pixels(position_) != early; })) << "the position text did not move";
  EXPECT_TRUE(Keep("player_playing.png", window_));
  ASSERT_TRUE(WaitUntil([&] { return Traced(stopped) >= 1; }, std::chrono::seconds(40)));
  const std::string whole = plat_test::ReadFile(machine_ / "out.pcm");
  ASSERT_EQ(whole.size(), decoded_.size());
  EXPECT_TRUE(whole == decoded_);

  // From the beginning again: a pause (Stop, then Play goes on from there),
  // a skip forward while playing, and Stop.
  ASSERT_TRUE(Click(begin_, "CVonsalDlg::OnBegin()"));
  ASSERT_TRUE(Click(play_, playCall));
  ASSERT_TRUE(WaitUntil([&] { return Played() >= whole.size() + 8000; }));
  size_t stops = Traced(stopped);
  ASSERT_TRUE(ClickUntil(stop_, [&] { return Traced(stopped) > stops; }));
  const size_t paused = Played() - whole.size();
  ASSERT_TRUE(Click(play_, playCall));
  ASSERT_TRUE(WaitUntil([&] { return Played() >= whole.size() + paused + 8000; }));
  const size_t plays = Traced(playCall);
  ASSERT_TRUE(Click(forward_, "CVonsalDlg::OnForward()"));
  // It plays on from the new place.
  ASSERT_TRUE(WaitUntil([&] { return Traced(playCall) > plays; }));
  stops = Traced(stopped);
  ASSERT_TRUE(ClickUntil(stop_, [&] { return Traced(stopped) > stops; }));

  const std::string second = plat_test::ReadFile(machine_ / "out.pcm").substr(whole.size());
  size_t cut = 0, to = 0;
  ASSERT_TRUE(SkipsForward(second, decoded_, &cut, &to)) << second.size() << " bytes played the second time";
  // Past the pause it went on where it had stopped, then jumped ahead.
  EXPECT_GT(cut, paused);
  EXPECT_GT(to, cut + 2000);
  EXPECT_LT(second.size(), decoded_.size());

  // The option sheet on its own window, kept as a picture; on its server
  // page Add opens the profile dialog, a window of its own too. Each goes
  // by its close box, then the player by its own.
  ASSERT_TRUE(Menu({"Right", "Right", "o"}));
  const uint64_t sheet = WaitForWindow("Options");
  ASSERT_NE(sheet, 0u);
  EXPECT_TRUE(Keep("option_sheet.png", sheet));
  uint64_t profile = 0;
  EXPECT_TRUE(WaitUntil([&] {
    // The first tab, then Add below the page's list.
    plat_test::ClickAt(sheet, 50, 18);
    plat_test::ClickAt(sheet, 45, 200);
    return WaitUntil(
        [&] {
          std::string out;
          RunTool({"xdotool", "search", "--onlyvisible", "--name", "^IMAP Server Profile$"}, &out);
          profile = std::strtoull(out.c_str(), nullptr, 10);
          return profile != 0;
        },
        std::chrono::seconds(2));
  }));
  if (profile) {
    plat_test::RequestClose(profile);
    EXPECT_TRUE(WaitUntil([&] { return !plat_test::WindowMapped(profile); }));
  }
  plat_test::RequestClose(sheet);
  EXPECT_TRUE(WaitUntil([&] { return !plat_test::WindowMapped(sheet); }));
  plat_test::RequestClose(window_);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ProgramOnScreenTest, ARecordingFromTheMicrophoneIsSavedAsWavThroughTheFileDialog) {
  // The microphone gives two and a half buffers of speech.
  const std::string voice = sample_test::AsBytes(sample_test::SpeechLike(20480, 5));
  plat_test::WriteFile(machine_ / "in.pcm", voice);
  ASSERT_TRUE(Start({}, "Lumivox Player")) << "the player's window never appeared";
  ASSERT_TRUE(Click(record_, "ComputerPlayer::Record()"));
  // Its whole buffers are in, then Stop.
  ASSERT_TRUE(WaitUntil([&] { return Traced("ComputerPlayer::WriteBuffer(") >= 2; }));
  const size_t stops = Traced("wavedeviceplaystopped") + Traced("CVonsalDlg::OnStop()");
  ASSERT_TRUE(ClickUntil(stop_, [&] { return Traced("wavedeviceplaystopped") + Traced("CVonsalDlg::OnStop()") > stops; }));

  // File, Save As: the toolkit's dialog takes a typed path.
  const std::string wav = machine_ / "rec.wav";
  ASSERT_TRUE(Menu({"a"}));
  const uint64_t files = WaitForWindow("Save As");
  ASSERT_NE(files, 0u);
  EXPECT_TRUE(plat_test::ActUntilGone(files, [&] {
    RunTool({"xdotool", "key", "ctrl+a", "BackSpace"});
    RunTool({"xdotool", "type", "--delay", "10", wav});
    RunTool({"xdotool", "key", "Return"});
  }));
  ASSERT_NE(WaitForWindow("Lumivox Player - rec"), 0u) << "the recording was not saved";
  const std::string saved = plat_test::ReadFile(wav);
  EXPECT_EQ(saved.substr(0, 4), "RIFF");
  EXPECT_EQ(saved.substr(8, 4), "WAVE");
  // What the microphone gave, whole buffers of it.
  const size_t chunk = saved.find("data");
  ASSERT_NE(chunk, std::string::npos);
  const std::string data = saved.substr(chunk + 8);
  EXPECT_GE(data.size(), 2 * 16384u);
  EXPECT_TRUE(voice.compare(0, data.size(), data) == 0);
  // The next dialog starts in this folder.
  EXPECT_EQ(ReadSettingString(settings::kLastSavePath), machine_.path());
  EXPECT_EQ(ReadSettingString(settings::kLastSaveExtension), "wav");

  plat_test::RequestClose(window_);
  EXPECT_EQ(WaitExit(), 0);
}

// A message reference played from a real server (the suite's Dovecot,
// Cyrus, Courier) filled with the web demo's sample mailbox, as a person
// starts it: the player logs on with the saved password, downloads the
// voice part (bare voice blocks, as the server stores it) while it plays
// it, and ends. The server is reached through a relay on the reference's
// port 143 at an address of the loopback block no other test uses; the
// relay keeps the wire. The short message plays at a real device's pace;
// the one of three minutes as fast as it goes, its literal's second half
// held back until it has played and shows its length.
using ServerAndMessage = std::tuple<const char*, const sample_voice::VoiceMessage*>;
class ProgramFromServerTest : public ProgramOnScreenTest, public ::testing::WithParamInterface<ServerAndMessage> {};

TEST_P(ProgramFromServerTest, AReferencePlaysWhileItDownloadsAndTheProgramEnds) {
  const auto [name, message] = GetParam();
  const bool held = message == &sample_voice::kLong;
  vqtest::ImapPeer peer(name, VQ_IMAP_PEERS_SCRIPT, VQ_IMAP_PEERS_DIR);
  peer.AddUser("491234", "4321");
  std::string error, skip;
  if (!peer.Start(&error, &skip)) {
    if (!skip.empty()) GTEST_SKIP() << "Skipped: " << skip;
    FAIL() << error;
  }
  const std::vector<std::string> mailbox = sample_voice::Mailbox();
  ASSERT_GE(mailbox.size(), size_t(message->uid)) << "the sample mailbox is not built: " VQ_SAMPLE_MAIL_DIR;
  for (const std::string& m : mailbox) ASSERT_TRUE(peer.Append("491234", "4321", m, &error)) << error;
  const std::string part = sample_voice::VoicePart(mailbox[message->uid - 1]);
  const std::string decoded = sample_voice::ConverterDecode(part, machine_.TempDir());
  ASSERT_GT(decoded.size(), 0u);

  const uint32_t address = vqtest::SpareLoopbackAddress();
  in_addr a{htonl(address)};
  const std::string server = inet_ntoa(a);
  vqtest::StallingProxy relay(peer.port());
  ASSERT_TRUE(relay.Start(address, 143));
  if (held) relay.StallNextLiteral(part.size(), part.size() * 2 / 3);
  const std::string reference = machine_ / "note.vbk";
  plat_test::WriteFile(reference, reference_test::ReferenceFile(
                                      reference_test::ReferenceRecord("1234", message->uid, 3, "2", 2, "49", ""),
                                      message->lengthMs, address));
  ASSERT_TRUE(WriteSettingString(settings::kDefaultMailServer, server));
  ASSERT_TRUE(WriteSettingInt(settings::kPasswordSaved, 1));
  ASSERT_TRUE(WriteSettingString(settings::kPassword, server + "1234"));
  ASSERT_TRUE(StoreRememberedPassword("4321"));

  plat_test::ScopedEnv pace("VQ_AUDIO_PACE", held ? "fast" : "realtime");
  ASSERT_TRUE(Start({"-play", "-close", reference}, "Lumivox Player - note")) << "the player's window never appeared";
  // Playing: its position has moved on, and the length shows.
  const size_t early = std::min<size_t>(decoded.size() / 4, 16000);
  EXPECT_TRUE(WaitUntil([&] { return Played() > early; }));
  EXPECT_TRUE(WaitUntil([&] {
    const std::string length = Pixels(length_);
    return !length.empty() && length.find_first_not_of(length.substr(0, 3)) != std::string::npos;
  })) << "no length";
  EXPECT_TRUE(Keep(std::string("reference_from_") + name + "_" + message->name + ".png", window_));
  if (held) {
    EXPECT_TRUE(relay.Stalled());
    EXPECT_LT(Played(), decoded.size());
    relay.Release();
  }
  EXPECT_EQ(WaitExit(), 0);
  const std::string played = plat_test::ReadFile(machine_ / "out.pcm");
  EXPECT_EQ(played.size(), decoded.size());
  EXPECT_TRUE(played == decoded);
  EXPECT_TRUE(plat_test::ReadFile(reference) == part);
  relay.Stop();
  plat_test::WriteFile(std::string(VQ_TEST_OUTPUT_DIR) + "/reference_from_" + name + "_" + message->name + ".wire.txt",
                       relay.Wire());
}

INSTANTIATE_TEST_SUITE_P(Servers, ProgramFromServerTest,
                         ::testing::Combine(::testing::Values("dovecot", "cyrus", "courier"),
                                            ::testing::Values(&sample_voice::kShort, &sample_voice::kLong)),
                         [](const ::testing::TestParamInfo<ServerAndMessage>& i) {
                           return std::string(std::get<0>(i.param)) + "_" + std::get<1>(i.param)->name;
                         });

// Telephone-set playback of a reference on the same servers, which have no
// telephone set: Play brings one box that says so, kept as a picture, and
// once it is answered nothing waits for a registration any more.
class TelsetFromServerOnScreenTest : public ProgramOnScreenTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TelsetFromServerOnScreenTest, TelephoneSetPlaybackSaysTheServerDoesNotOfferIt) {
  const uint32_t address = vqtest::SpareLoopbackAddress();
  in_addr a{htonl(address)};
  const std::string server = inet_ntoa(a);
  vqtest::ImapPeer peer(GetParam(), VQ_IMAP_PEERS_SCRIPT, VQ_IMAP_PEERS_DIR);
  peer.UseAddress(address);
  peer.UsePort(143);
  peer.AddUser("491234", "4321");
  std::string error, skip;
  if (!peer.Start(&error, &skip)) {
    if (!skip.empty()) GTEST_SKIP() << "Skipped: " << skip;
    FAIL() << error;
  }
  const std::string reference = machine_ / "note.vbk";
  plat_test::WriteFile(
      reference, reference_test::ReferenceFile(reference_test::ReferenceRecord("1234", 8, 3, "2", 1, "49", "5550100"),
                                               4000, address));
  ASSERT_TRUE(WriteSettingString(settings::kDefaultMailServer, server));
  ASSERT_TRUE(WriteSettingString(settings::kTelephoneNumber, "5550100"));
  ASSERT_TRUE(WriteSettingInt(settings::kPasswordSaved, 1));
  ASSERT_TRUE(WriteSettingString(settings::kPassword, server + "1234"));
  ASSERT_TRUE(StoreRememberedPassword("4321"));

  ASSERT_TRUE(Start({"-play", reference}, "Lumivox Player - note")) << "the player's window never appeared";
  uint64_t box = 0;
  ASSERT_TRUE(WaitUntil([&] { return (box = OtherWindow("Lumivox Player")) != 0; })) << "no box";
  // Kept once it has painted its text.
  const std::string picture = std::string("telset_not_offered_") + GetParam() + ".png";
  EXPECT_TRUE(WaitUntil([&] {
    std::string colours;
    return Keep(picture, box) &&
           RunTool({"identify", "-format", "%k", std::string(VQ_TEST_OUTPUT_DIR) + "/" + picture}, &colours) &&
           std::atoi(colours.c_str()) > 2;
  }));
  EXPECT_TRUE(plat_test::ActUntilGone(box, [] { RunTool({"xdotool", "key", "Return"}); }));
  EXPECT_EQ(Traced("return state VQdc_enNotOffered"), 1u);
  // Answered: the player's window is the user's again, and no wait for a
  // registration polls on. Its status line is kept as a picture too.
  const size_t polls = Traced("checking if registered");
  EXPECT_TRUE(Keep(std::string("telset_not_offered_player_") + GetParam() + ".png", window_));
  EXPECT_EQ(Traced("checking if registered"), polls);
  plat_test::RequestClose(window_);
  EXPECT_EQ(WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, TelsetFromServerOnScreenTest, ::testing::Values("dovecot", "cyrus", "courier"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

TEST_F(ProgramOnScreenTest, AnEndSignalEndsThePlayerWhileTheLogonWindowOfADownloadIsUp) {
  const std::string reference = machine_ / "note.vbk";
  plat_test::WriteFile(reference, reference_test::ReferenceFile(
                                      reference_test::ReferenceRecord("1234", 812, 3, "2", 2, "49", "5551234"), 4000));
  ASSERT_TRUE(WriteSettingString(settings::kDefaultMailServer, "127.0.0.1"));
  // The logon comes up as the player opens the reference.
  Start({reference}, "Log On to the Message Server");
  ASSERT_GT(pid_, 0);
  const uint64_t logon = window_;
  ASSERT_NE(logon, 0u);
  EXPECT_TRUE(Keep("logon_of_download.png", logon));
  kill(pid_, SIGTERM);
  const size_t closes = WaitUntil([&] { return Traced("CVonsalDlg::OnClose()") > 0; }) ? 1 : 0;
  EXPECT_EQ(WaitExit(), 0);
  // The way the close box goes.
  EXPECT_EQ(closes, 1u);
}

TEST_F(ProgramOnScreenTest, AnEndSignalAsksAboutAnUnsavedRecordingAsTheCloseBoxDoes) {
  plat_test::WriteFile(machine_ / "in.pcm", sample_test::AsBytes(sample_test::SpeechLike(20480, 5)));
  ASSERT_TRUE(Start({}, "Lumivox Player")) << "the player's window never appeared";
  ASSERT_TRUE(Click(record_, "ComputerPlayer::Record()"));
  ASSERT_TRUE(WaitUntil([&] { return Traced("ComputerPlayer::WriteBuffer(") >= 2; }));
  const size_t stops = Traced("wavedeviceplaystopped") + Traced("CVonsalDlg::OnStop()");
  ASSERT_TRUE(ClickUntil(stop_, [&] { return Traced("wavedeviceplaystopped") + Traced("CVonsalDlg::OnStop()") > stops; }));

  kill(pid_, SIGTERM);
  // The question comes in a box of the player's caption, over the player.
  uint64_t box = 0;
  ASSERT_TRUE(WaitUntil([&] {
    std::string out;
    RunTool({"xdotool", "search", "--onlyvisible", "--name", "^Lumivox Player$"}, &out);
    std::istringstream ids(out);
    for (uint64_t id = 0; ids >> id;)
      if (id != window_) box = id;
    return box != 0;
  })) << "no question about the recording";
  // A second end signal while the question waits is the same close: no
  // second question opens over the first.
  kill(pid_, SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return Traced("asked to end while the close asks") > 0; }));
  EXPECT_EQ(Traced("CVonsalDlg::OnClose()"), 1u);
  EXPECT_TRUE(Keep("save_recording_question.png", box));
  std::string shown;
  RunTool({"xdotool", "search", "--onlyvisible", "--name", "^Lumivox Player$"}, &shown);
  std::istringstream ids(shown);
  size_t questions = 0;
  for (uint64_t id = 0; ids >> id;) questions += id != window_ ? 1 : 0;
  EXPECT_EQ(questions, 1u) << shown;
  EXPECT_TRUE(plat_test::ActUntilGone(box, [] { RunTool({"xdotool", "key", "alt+n"}); }));
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ProgramOnScreenTest, AVoicePartSavedFromTheWebMailPlaysWholeAndAFileThatCannotPlayIsToldInABox) {
  // The web mail delivers a voice part as its bare blocks, as "temp.vbk".
  MultimediaHeader header;
  ASSERT_TRUE(header.ReadFile(message_.c_str()));
  const std::string web = machine_ / "temp.vbk";
  plat_test::WriteFile(web, plat_test::ReadFile(message_).substr(header.get_ValidHeaderLength()));
  ASSERT_TRUE(Start({web}, "Lumivox Player - temp")) << "the player's window never appeared";
  // Its length is shown as soon as it is open.
  EXPECT_TRUE(WaitUntil([&] {
    const std::string length = Pixels(length_);
    return !length.empty() && length.find_first_not_of(length.substr(0, 3)) != std::string::npos;
  })) << "no length";
  ASSERT_TRUE(Click(play_, "ComputerPlayer::Play() at"));
  ASSERT_TRUE(WaitUntil([&] { return Traced("wavedeviceplaystopped") >= 1; }, std::chrono::seconds(40)));
  EXPECT_TRUE(Keep("web_voice_part_played.png", window_));
  EXPECT_EQ(Played(), decoded_.size());
  EXPECT_TRUE(plat_test::ReadFile(machine_ / "out.pcm") == decoded_);
  plat_test::RequestClose(window_);
  EXPECT_EQ(WaitExit(), 0);

  // Bytes that are no voice: the person is told, in boxes over the player.
  const std::string noise = machine_ / "noise.vbk";
  plat_test::WriteFile(noise, std::string(3 * 8192, '\x55'));
  ASSERT_TRUE(Start({noise}, "Lumivox Player - noise")) << "the player's window never appeared";
  EXPECT_TRUE(AnswerBox("Lumivox Player", "damaged_voice_box.png")) << "the damage was not shown";
  EXPECT_TRUE(AnswerBox("Lumivox Player - Audio", "unplayable_file_box.png")) << "the failure was not shown";
  plat_test::RequestClose(window_);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ProgramOnScreenTest, AFileCutShortPlaysItsWholeBlockAndTheRestIsToldInABox) {
  // The sample's header and the first of its two blocks: that block plays.
  MultimediaHeader header;
  ASSERT_TRUE(header.ReadFile(message_.c_str()));
  const std::string cut = machine_ / "cut.vbk";
  plat_test::WriteFile(cut, plat_test::ReadFile(message_).substr(0, header.get_ValidHeaderLength() + 8192));
  const std::string one = machine_ / "one.vbk";
  plat_test::WriteFile(one,
                       sample_test::HeaderFor(8192) + plat_test::ReadFile(cut).substr(header.get_ValidHeaderLength()));
  AudioSample decoder;
  ASSERT_TRUE(decoder.set_AudioFileFormatS(one, VQdc_enFormatVbk, machine_ / "one.pcm", VQdc_enFormatIff, false));
  const std::string block = plat_test::ReadFile(machine_ / "one.pcm");
  ASSERT_GT(block.size(), 0u);

  ASSERT_TRUE(Start({cut}, "Lumivox Player - cut")) << "the player's window never appeared";
  EXPECT_TRUE(AnswerBox("Lumivox Player", "cut_file_box.png")) << "the missing part was not told";
  ASSERT_TRUE(Click(play_, "ComputerPlayer::Play() at"));
  ASSERT_TRUE(WaitUntil([&] { return Traced("wavedeviceplaystopped") >= 1; }, std::chrono::seconds(40)));
  EXPECT_TRUE(Keep("cut_file_played.png", window_));
  EXPECT_EQ(Played(), block.size());
  EXPECT_TRUE(plat_test::ReadFile(machine_ / "out.pcm") == block);
  plat_test::RequestClose(window_);
  EXPECT_EQ(WaitExit(), 0);

  // An empty file: why, then that it cannot play.
  const std::string empty = machine_ / "empty.vbk";
  plat_test::WriteFile(empty, "");
  ASSERT_TRUE(Start({empty}, "Lumivox Player - empty")) << "the player's window never appeared";
  EXPECT_TRUE(AnswerBox("Lumivox Player", "empty_file_box.png")) << "the empty file was not told";
  EXPECT_TRUE(AnswerBox("Lumivox Player - Audio", "empty_file_unplayable_box.png")) << "the failure was not shown";
  plat_test::RequestClose(window_);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ProgramOnScreenTest, AMissingFileIsNamedInItsBox) {
  const std::string missing = machine_ / "missing.vbk";
  ASSERT_TRUE(Start({missing}, "Lumivox Player")) << "the player's window never appeared";
  EXPECT_TRUE(AnswerBox("Lumivox Player", "missing_file_box.png")) << "no box";
  EXPECT_EQ(Traced("CVonsalDlg::OnFileOpen(" + missing + ")"), 1u);
  plat_test::RequestClose(window_);
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(ProgramOnScreenTest, TheTimesFollowTheDraggedThumbAndTheRecording) {
  ASSERT_TRUE(Start({message_}, "Lumivox Player - sample")) << "the player's window never appeared";
  ASSERT_TRUE(WaitUntil([&] { return Traced("Change Audio Size") > 0; }));
  // The thumb at the start of the track, held and dragged to its end: the
  // position text follows it before the button is let go.
  // "00:00" is shown before the drag.
  std::string before;
  ASSERT_TRUE(WaitUntil([&] {
    before = Pixels(position_);
    return before.size() > 3 && before.find_first_not_of(before.substr(0, 3)) != std::string::npos;
  }));
  const int y = menuBar_ + (slider_.top + slider_.bottom) / 2;
  RunTool({"xdotool", "mousemove", "--window", std::to_string(window_), std::to_string(slider_.left + 14),
           std::to_string(y), "mousedown", "1"});
  for (int x = slider_.left + 40; x < slider_.right + 60; x += 60)
    RunTool({"xdotool", "mousemove", "--window", std::to_string(window_), std::to_string(x), std::to_string(y)});
  const bool followed = WaitUntil([&] { return Pixels(position_) != before; });
  // It was a drag of the thumb, not steps of the track.
  EXPECT_GT(Traced("nSBCode = 5,"), 0u);
  EXPECT_TRUE(followed) << "the position text stood still while the thumb moved";
  EXPECT_TRUE(Keep("position_thumb_dragged.png", window_));
  RunTool({"xdotool", "mouseup", "1"});
  EXPECT_TRUE(WaitUntil([&] { return Traced("Scroll Location Change") > 0; }));
  plat_test::RequestClose(window_);
  ASSERT_EQ(WaitExit(), 0);

  // A new recording of a few seconds: its length grows with its position.
  plat_test::WriteFile(machine_ / "in.pcm", sample_test::AsBytes(sample_test::SpeechLike(6 * 8192, 5)));
  ASSERT_TRUE(Start({}, "Lumivox Player")) << "the player's window never appeared";
  ASSERT_TRUE(Click(record_, "ComputerPlayer::Record()"));
  ASSERT_TRUE(WaitUntil([&] { return Traced("ComputerPlayer::WriteBuffer(") >= 3; }));
  EXPECT_TRUE(WaitUntil([&] {
    const std::vector<std::string> texts = Pixels({position_, length_});
    return !texts[0].empty() && texts[0] == texts[1];
  })) << "the length lags the position";
  EXPECT_TRUE(Keep("recording_length.png", window_));
  const size_t stops = Traced("wavedeviceplaystopped") + Traced("CVonsalDlg::OnStop()");
  ASSERT_TRUE(
      ClickUntil(stop_, [&] { return Traced("wavedeviceplaystopped") + Traced("CVonsalDlg::OnStop()") > stops; }));
  kill(pid_, SIGKILL);
}

TEST_F(ProgramOnScreenTest, LosingTheDisplayKeepsTheUnsavedRecordingAndEnds) {
  // A display of this test's own, which goes away under the player.
  auto own = std::make_unique<plat_test::XvfbDisplay>();
  ASSERT_TRUE(own->ok()) << own->why();
  ASSERT_TRUE(WriteSettingString(settings::kLastSavePath, machine_.path()));
  plat_test::WriteFile(machine_ / "in.pcm", sample_test::AsBytes(sample_test::SpeechLike(20480, 5)));
  ASSERT_TRUE(Start({}, "Lumivox Player")) << "the player's window never appeared";
  RecordAndStop(2);
  own.reset();
  EXPECT_EQ(WaitExit(), 0);
  const std::string errors = plat_test::ReadFile(machine_ / "stderr.txt");
  EXPECT_NE(errors.find("the display went away"), std::string::npos) << errors;
  const std::string kept = machine_ / "Untitled.vbk";
  EXPECT_NE(errors.find("the recording was kept in " + kept), std::string::npos) << errors;
  MultimediaHeader header;
  ASSERT_TRUE(header.ReadFile(kept.c_str()));
  EXPECT_GE(header.get_DataSize(), 8192u);
}

}  // namespace
