// The setup programs as an installer starts them and a person uses them: on a
// virtual display each shows its window and is driven to its end with the
// mouse and keys; without a display each says so at once and ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vdirwizard/make_virtual.h"
#include "platform/cut_text_hook.h"
#include "platform/qt_front_end.h"
#include "platform/wait_until.h"
#include "platform/xvfb_display.h"
#include "CLVWMRegUpdate/ssl_update.h"
#include "tests/setup_fixture.h"

namespace {

using plat_test::ReadFile;
using plat_test::RunTool;
using plat_test::WaitForWindow;
using plat_test::WaitUntil;

class SetupProgramTest : public setup_test::SetupTest {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (HasFailure()) std::fprintf(stderr, "stderr:\n%s\n", ReadFile(Errors()).c_str());
  }
  std::string Errors() const { return folder_ / "stderr.txt"; }

  // Starts the program with its standard error in a file; `display` false
  // starts it as from a terminal with no display.
  void Start(std::vector<std::string> args, bool display) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(Errors().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      // Nothing to read: a program that waits for input waits for ever.
      const int none = open("/dev/null", O_RDONLY);
      dup2(none, 0);
      if (!display) {
        unsetenv("DISPLAY");
        unsetenv("QT_QPA_PLATFORM");
      }
      setenv("LSAN_OPTIONS", VQ_LSAN_OPTIONS, 1);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
  }
  // The exit code once the program has ended; -1 when it does not end.
  int WaitExit(std::chrono::milliseconds within = std::chrono::seconds(20)) {
    int status = 0;
    if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, within)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  static bool Keep(const std::string& name, uint64_t window) {
    const std::string shot = std::string(VQ_TEST_OUTPUT_DIR) + "/" + name;
    std::remove(shot.c_str());
    return RunTool({"import", "-window", std::to_string(window), shot});
  }
  // Answers each box of that caption with Enter as it comes, keeping the
  // first as a picture; how many there were once `ended` holds.
  std::vector<uint64_t> AnswerBoxes(const std::string& caption, const std::string& picture, size_t count) {
    std::vector<uint64_t> seen;
    while (seen.size() < count) {
      const uint64_t box = WaitForWindow(caption);
      if (!box) break;
      if (seen.empty()) Keep(picture, box);
      seen.push_back(box);
      if (!plat_test::ActUntilGone(box, [] { RunTool({"xdotool", "key", "Return"}); })) break;
    }
    return seen;
  }

  pid_t pid_ = -1;
};

std::string WizardLine(const std::string& folder) { return "\"localhost\" -v \"WebMail\" -d \"" + folder + "\""; }

TEST_F(SetupProgramTest, WithoutADisplayEachProgramSaysSoInOneLineAndEndsAtOnce) {
  AddSite(1, "Default Web Site");
  const struct {
    const char* name;
    std::vector<std::string> args;
  } programs[] = {
      {"vdirwizard", {VDIRWIZARD_PATH, "\"localhost\"", "-v", "\"WebMail\"", "-d", "\"" + folder_.path() + "\""}},
      {"CLVWMRegUpdate", {CLVWMREGUPDATE_PATH}},
  };
  for (const auto& p : programs) {
    Start(p.args, false);
    const int code = WaitExit(std::chrono::seconds(10));
    EXPECT_NE(code, -1) << p.name << " did not end";
    EXPECT_NE(code, 0) << p.name;
    const std::string said = ReadFile(Errors());
    EXPECT_EQ(said.rfind(std::string(p.name) + ": ", 0), 0u) << said;
    EXPECT_NE(said.find("display"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  }
  // Nothing was made on the way.
  EXPECT_FALSE(Dir(1, "WebMail"));
}

class SetupOnScreenTest : public SetupProgramTest {
 protected:
  void SetUp() override {
    if (!x_.ok()) GTEST_SKIP() << x_.why();
    for (const char* tool : {"xdotool", "import"})
      if (!plat_test::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const plat_test::XvfbDisplay& x_ = plat_test::XvfbDisplay::Shared();
};

TEST_F(SetupOnScreenTest, TheWizardMakesTheDirectoriesOnTheSiteChosenInItsForm) {
  AddSite(1, "Default Web Site");
  AddSite(2, "Mail Site", ":8081:");
  Start({VDIRWIZARD_PATH, "\"localhost\"", "-v", "\"WebMail\"", "-d", "\"" + folder_.path() + "\""}, true);
  const uint64_t form = WaitForWindow("Choose Web Site");
  ASSERT_NE(form, 0u);
  EXPECT_TRUE(Keep("vdirwizard_form.png", form));
  // The list opens by a click and takes the second site from the keys; then
  // Next, again until the form has gone.
  EXPECT_TRUE(plat_test::ActUntilGone(form, [&] {
    plat_test::ClickAt(form, 230, 100);
    RunTool({"xdotool", "key", "--delay", "50", "Down", "Return"});
    plat_test::ClickAt(form, 240, 184);
  }));
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_TRUE(Dir(2, "WebMail"));
  EXPECT_TRUE(Dir(2, "LVWSecure"));
  EXPECT_FALSE(Dir(1, "WebMail"));
  EXPECT_NE(ReadFile(vdirwizard::VirtualFile(folder_.path())).find("W3SVC/2"), std::string::npos)
      << ReadFile(vdirwizard::VirtualFile(folder_.path()));
}

TEST_F(SetupOnScreenTest, TheWizardSaysPlainlyThatADirectoryIsThereAlreadyAndMakesTheOther) {
  AddSite(1, "Default Web Site");
  AddDir(1, "WebMail", "/srv/old");
  Start({VDIRWIZARD_PATH, WizardLine(folder_.path())}, true);
  const uint64_t form = WaitForWindow("Choose Web Site");
  ASSERT_NE(form, 0u);
  EXPECT_TRUE(plat_test::ActUntilGone(form, [&] { RunTool({"xdotool", "key", "Return"}); }));
  // One box that says so, then the end: nothing failed.
  EXPECT_EQ(AnswerBoxes("vdirwizard", "vdirwizard_exists_box.png", 1).size(), 1u);
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_FALSE(std::filesystem::exists(vdirwizard::ErrorLogFile(folder_.path())));
  EXPECT_EQ(Dir(1, "WebMail")->QueryString("Path"), std::string("/srv/old"));
  EXPECT_TRUE(Dir(1, "LVWSecure"));
}

TEST_F(SetupOnScreenTest, WithNoWebSiteTheWizardShowsItsReportAndEndsWithoutAForm) {
  // A fresh store: no web server configured at all.
  Start({VDIRWIZARD_PATH, WizardLine(folder_.path())}, true);
  EXPECT_EQ(AnswerBoxes("vdirwizard", "vdirwizard_no_site_box.png", 2).size(), 2u);
  EXPECT_EQ(WaitExit(), 1);
  EXPECT_NE(ReadFile(vdirwizard::ErrorLogFile(folder_.path())).find("Verify IIS install."), std::string::npos);
}

TEST_F(SetupOnScreenTest, TheSslUpdateRunsFromItsWindowShowsItsBoxesAndClosesByItsButton) {
  AddSite(1, "Default Web Site");
  AddDir(1, "LVWSecure", "/opt/lvwm/LVWSecure", plat::kAccessSSL);
  auto mirandel = plat::RegKey::Create(plat::Hive::kLocalMachine, sslupdate::kMirandelKey);
  ASSERT_TRUE(mirandel);
  mirandel->SetString("SecureAlias", "LVWSecure");
  Start({CLVWMREGUPDATE_PATH}, true);
  const uint64_t window = WaitForWindow("Lumivox Pellune SSL Update");
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(Keep("sslupdate_dialog.png", window));

  // The system menu's About box, closed by its OK.
  uint64_t about = 0;
  EXPECT_TRUE(WaitUntil([&] {
    RunTool({"xdotool", "mousemove", "--window", std::to_string(window), "10", "140", "click", "3"});
    RunTool({"xdotool", "key", "--delay", "100", "Up", "Return"});
    return WaitUntil(
        [&] {
          std::string out;
          RunTool({"xdotool", "search", "--onlyvisible", "--name", "^About CLVWMRegUpdate$"}, &out);
          about = std::strtoull(out.c_str(), nullptr, 10);
          return about != 0;
        },
        std::chrono::seconds(2));
  }));
  if (about) {
    EXPECT_TRUE(Keep("sslupdate_about.png", about));
    EXPECT_TRUE(plat_test::ActUntilGone(about, [] { RunTool({"xdotool", "key", "Return"}); }));
  }

  // Run, the box that tells what it did, and Close.
  uint64_t box = 0;
  EXPECT_TRUE(WaitUntil([&] {
    plat_test::ClickAt(window, 75, 127);
    return WaitUntil(
        [&] {
          std::string out;
          RunTool({"xdotool", "search", "--onlyvisible", "--name", "^CLVWMRegUpdate$"}, &out);
          box = std::strtoull(out.c_str(), nullptr, 10);
          return box != 0;
        },
        std::chrono::seconds(2));
  }));
  if (box) {
    EXPECT_TRUE(Keep("sslupdate_box.png", box));
    EXPECT_TRUE(plat_test::ActUntilGone(box, [] { RunTool({"xdotool", "key", "Return"}); }));
  }
  auto value = mirandel->Query("SSLEnabled");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->text, "1");
  EXPECT_TRUE(plat_test::ActUntilGone(window, [&] { plat_test::ClickAt(window, 165, 127); }));
  EXPECT_EQ(WaitExit(), 0);
}

// Each dialog of the setup tools on the display: kept as a picture, and no
// text of it cut at the font in use.
using plat_test::CutTextHook;

TEST_F(SetupOnScreenTest, EveryDialogOfTheToolsShowsItsTextsWhole) {
  AddSite(1, "Default Web Site");
  std::string error;
  std::unique_ptr<plat::QtFrontEnd> fe = plat::QtFrontEnd::Open(&error);
  ASSERT_TRUE(fe) << error;
  const std::shared_ptr<plat::MessageQueue> queue = plat::ThreadQueue();
  const struct {
    const char* picture;
    std::function<void()> run;
  } dialogs[] = {
      {"vdirwizard_dialog.png", [&] { vdirwizard::frmMakeVirtual().ListWebSites("localhost", "WebMail", folder_.path()); }},
      {"sslupdate_main_dialog.png", [] { sslupdate::CSslUpdateDlg().DoModal(); }},
      {"sslupdate_about_dialog.png", [] { sslupdate::CAboutDlg().DoModal(); }},
  };
  for (const auto& d : dialogs) {
    CutTextHook hook(*fe);
    plat::ModalIdleHook* before = plat::SetModalIdleHook(&hook);
    const std::string shot = std::string(VQ_TEST_OUTPUT_DIR) + "/" + d.picture;
    std::remove(shot.c_str());
    std::thread person([&] {
      if (WaitUntil([&] { return hook.shown.load() != 0; }))
        RunTool({"import", "-window", std::to_string(hook.shown.load()), shot});
      hook.done = true;
      queue->Post(plat::Message{});
    });
    d.run();
    person.join();
    plat::SetModalIdleHook(before);
    EXPECT_NE(hook.shown.load(), 0u) << d.picture;
    std::string lines;
    for (const std::string& c : hook.cut) lines += "\n  " + c;
    EXPECT_TRUE(hook.cut.empty()) << d.picture << " cuts:" << lines;
    EXPECT_FALSE(ReadFile(shot).empty()) << shot;
  }
}

}  // namespace
