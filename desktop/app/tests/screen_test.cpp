// The program's dialogs on a virtual display, used as a person uses them:
// the logon window typed into with xdotool against the scripted server, a
// timed message that goes by itself, the player dialog clicked and kept as
// a picture, and the whole program opening its window and closing by its
// close box.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "app/vonsal_app.h"
#include "app/vonsal_dlg.h"
#include "kzss_e95.h"
#include "machine_settings.h"
#include "mail/dialogs/about_splash_dlg.h"
#include "mail/dialogs/logon_dlg.h"
#include "mail/dialogs/timed_message_dlg.h"
#include "mail/session/imap_session.h"
#include "platform/audio.h"
#include "platform/audio_fake.h"
#include "platform/isolated_machine.h"
#include "platform/process_resources.h"
#include "platform/qt_front_end.h"
#include "platform/registry.h"
#include "platform/test_dirs.h"
#include "platform/wait_until.h"
#include "platform/xvfb_display.h"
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
    if (!gaveUp) return false;
    modal.EndDialog(-1);
    return true;
  }
  std::atomic<bool> gaveUp{false};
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
      queue_->Post(plat::Message{});  // wakes the modal loop
    });
  }
  // The dialog has ended: the person is done.
  void Ended() {
    done_ = true;
    person_.join();
  }
  static std::string Shot(const std::string& name) { return std::string(VQ_TEST_OUTPUT_DIR) + "/" + name; }
  static std::string SizeOf(const std::string& png) {
    std::string size;
    RunTool({"identify", "-format", "%wx%h", png}, &size);
    return size;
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

TEST_F(ScreenTest, TheAboutBoxPaintsItsPictureAndRollsTheCreditsOnAShiftControlDoubleClick) {
  const std::string still = Shot("about_box.png"), rolling = Shot("about_box_rolling.png");
  std::remove(still.c_str());
  Meanwhile([&] {
    const uint64_t w = WaitForWindow("About Lumivox Player");
    if (!w) return false;
    const std::string id = std::to_string(w);
    if (!RunTool({"import", "-window", id, still})) return false;
    RunTool({"xdotool", "keydown", "shift", "keydown", "ctrl"});
    RunTool({"xdotool", "mousemove", "--window", id, "160", "100", "click", "--repeat", "2", "--delay", "50", "1"});
    RunTool({"xdotool", "keyup", "ctrl", "keyup", "shift"});
    // The roll moves the picture until the box is closed.
    const bool moved = WaitUntil([&] {
      return RunTool({"import", "-window", id, rolling}) &&
             plat_test::ReadFile(rolling) != plat_test::ReadFile(still);
    });
    RunTool({"xdotool", "key", "Escape"});
    return moved;
  });
  CAboutSplashDlg about(0, IDD_ABOUT, plat::WindowHandle());
  EXPECT_EQ(about.DoModal(), plat::IDCANCEL);
  Ended();
  EXPECT_FALSE(hook_.gaveUp.load());
  EXPECT_TRUE(about.RollRunning());
  // The client area is the picture's, its colours on screen.
  EXPECT_EQ(SizeOf(still), "320x200");
  std::string colours;
  ASSERT_TRUE(RunTool({"identify", "-format", "%k", still}, &colours));
  EXPECT_GT(std::atoi(colours.c_str()), 16) << colours;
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
    setenv("LSAN_OPTIONS", "suppressions=" VQ_LSAN_SUPPRESSIONS, 1);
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

}  // namespace
