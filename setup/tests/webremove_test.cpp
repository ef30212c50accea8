// The uninstall extension: removing the directories and the setup files,
// unregistering the automation object, and the service prompt's stop paths.
#include "webremove/uninstall.h"

#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "vdirwizard/make_virtual.h"
#include "platform/dialog_driver.h"
#include "platform/object_registry.h"
#include "platform/paths.h"
#include "platform/service_control.h"
#include "platform/wait_until.h"
#include "tests/setup_fixture.h"
#include "webremove/webremove.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawn so that the started
// programs get the test's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using plat_test::ReadFile;
using plat_test::WriteFile;

constexpr char kProgId[] = "Brisko.LVWMCtrl.001";

// Runs a program to its end; its exit status.
int RunProgram(std::vector<std::string> args) {
  // The pointers refer into the strings of args, which is why args is taken by value and must not
  // change until the program has been started.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid;
  // The program is given as a path and PATH is not searched. The result -1 cannot be confused with
  // an exit status, which lies between 0 and 255, and it also stands for a program ended by a
  // signal.
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sets up one site with the two directories of an installation, a third that must survive, the
// registry values and the setup files. Tests spoil a part of this and check what the uninstaller
// leaves.
class WebremoveTest : public setup_test::SetupTest {
 protected:
  // Some tests call this again inside a loop to restore what the round before removed, so it has
  // to work on top of what is already there.
  void SetUp() override {
    fs::create_directories(dir_);
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, webremove::kMirandelKey);
    key->SetString("dir", dir_);
    key->SetString("VRAlias", "LVWM");
    AddSite(1, "Default Web Site");
    AddDir(1, "LVWM", dir_);
    AddDir(1, "LVWSecure", dir_ + "/LVWSecure", plat::kAccessSSL);
    AddDir(1, "Other", "/srv/other");
    WriteFile(dir_ + "/virtual.txt", "IIS://localhost/W3SVC/1\r\n");
    WriteFile(dir_ + "/errorlog.txt", "Unable to create IIS://localhost/W3SVC/1/Root/LVWM.\r\n");
    // Messages go to a temporary file, from which Printed() reads them back.
    host_.out = out_;
    host_.regsvr = REGSVR_PATH;
  }
  void TearDown() override {
    // tmpfile() gives null when it cannot create a file, and fclose must not be called with that.
    if (out_) fclose(out_);
  }
  // Names a program for the web service. The tests expect UninstInitialize to remove the
  // directories after this call and to leave them alone without it.
  static void Installed() {
    plat::RegKey::Create(plat::Hive::kLocalMachine, plat::kWebServiceKey)->SetString("ImagePath", FAKE_WEBHOST_PATH);
  }
  // Returns everything printed since the test began, not just what is new. Reading runs to the end
  // of the file, so later messages are appended and a second call returns the earlier text again.
  std::string Printed() {
    fflush(out_);
    rewind(out_);
    std::string text;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, out_)) text.append(buf, n);
    return text;
  }
  // False as soon as one of the two files is missing.
  bool SetupFilesThere() const {
    return fs::exists(dir_ + "/virtual.txt") && fs::exists(dir_ + "/errorlog.txt");
  }

  // A folder with a blank, as installers like them.
  const std::string dir_ = folder_ / "web mail";
  std::FILE* out_ = tmpfile();
  webremove::Host host_;
};

// Goes through the built library and its exported functions, as an uninstall program would,
// instead of calling the code linked into the test.
TEST_F(WebremoveTest, TheLibraryRemovesBothDirectoriesAndTheFilesAndUnregistersTheObject) {
  Installed();
  fs::create_directories(dir_ + "/bin");
  // Puts the built control at the place where the uninstaller looks for it, so that there is
  // something to unregister.
  fs::create_symlink(LVWMCTRL_PATH, dir_ + webremove::kControlFile);
  ASSERT_EQ(RunProgram({REGSVR_PATH, "/s", dir_ + webremove::kControlFile}), 0);
  std::string clsid;
  // Shows that the object is registered before the uninstall. Otherwise the failing lookup at the
  // end would prove nothing.
  ASSERT_EQ(plat::ClassIdFromProgId(kProgId, &clsid), plat::S_OK);

  void* lib = dlopen(WEBREMOVE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(lib) << dlerror();
  auto init = reinterpret_cast<long (*)(const VqUninstallHost*)>(dlsym(lib, "UninstInitialize"));
  auto uninit = reinterpret_cast<long (*)(const VqUninstallHost*)>(dlsym(lib, "UninstUnInitialize"));
  ASSERT_TRUE(init && uninit);
  // Both functions must accept a null host. No service is running here, so no question has to be
  // asked and the result is 0.
  EXPECT_EQ(init(nullptr), 0);
  EXPECT_EQ(uninit(nullptr), 0);
  dlclose(lib);

  EXPECT_FALSE(Dir(1, "LVWM"));
  EXPECT_FALSE(Dir(1, "LVWSecure"));
  EXPECT_TRUE(Dir(1, "Other"));
  for (const char* f : {"/virtual.txt", "/errorlog.txt", "/VDAlias.txt"}) EXPECT_FALSE(fs::exists(dir_ + f)) << f;
  EXPECT_TRUE(plat::Failed(plat::ClassIdFromProgId(kProgId, &clsid)));
  EXPECT_EQ(boxes_->Count(), 0u);
}

TEST_F(WebremoveTest, WhatTheWizardCreatesIsWhatTheUninstallerRemoves) {
  AddSite(2, "Mail");
  plat::RegKey::Open(plat::Hive::kLocalMachine, webremove::kMirandelKey)->SetString("VRAlias", "Web Mail");
  // The file that SetUp wrote names site 1. With it gone, the line checked below can only come
  // from the wizard.
  fs::remove(dir_ + "/virtual.txt");
  {
    // The driver lives in a block of its own, so it is gone before the uninstaller runs.
    plat::DialogDriver driver;
    driver.Then([](plat::Dialog& d) {
      // Position 1 is Mail, the second site, while SetUp's directories are on the first.
      plat::DialogDriver::PickComboItem(d, vdirwizard::IDC_WEBSITES, 1);
      plat::DialogDriver::Click(d, vdirwizard::IDC_NEXT);
    });
    vdirwizard::RunWizard("\"localhost\" -v \"Web Mail\" -d \"" + dir_ + "\"");
  }
  ASSERT_EQ(ReadFile(dir_ + "/virtual.txt"), "IIS://localhost/W3SVC/2\r\n");
  ASSERT_TRUE(Dir(2, "Web Mail"));
  ASSERT_TRUE(Dir(2, "LVWSecure"));
  Installed();
  EXPECT_EQ(webremove::UninstInitialize(host_), 0);
  EXPECT_TRUE(plat::RegKey::Open(plat::Hive::kLocalMachine, ServiceKey("\\2\\Root"))->SubKeyNames().empty());
  // The other site's directories of the same names are not touched.
  EXPECT_TRUE(Dir(1, "LVWM"));
  EXPECT_TRUE(Dir(1, "LVWSecure"));
  EXPECT_FALSE(SetupFilesThere());
}

TEST_F(WebremoveTest, WithTheApplicationDirectoryGoneTheSecureOneStillGoesAndTheFilesAreDeleted) {
  // Only the application's directory goes beforehand. Its absence must not keep the uninstaller
  // from the secure directory or the files.
  ASSERT_TRUE(plat::RegKey::DeleteKey(plat::Hive::kLocalMachine, ServiceKey("\\1\\Root\\LVWM")));
  // Read as text: the line end goes, CR and all.
  webremove::RemoveVirtualDirs();
  EXPECT_FALSE(Dir(1, "LVWSecure"));
  EXPECT_TRUE(Dir(1, "Other"));
  EXPECT_FALSE(SetupFilesThere());
  EXPECT_FALSE(fs::exists(dir_ + "/VDAlias.txt"));
}

// Each case breaks one thing needed to find the directories: the site's path, the alias or the
// folder. The uninstaller must then leave everything, the files included.
TEST_F(WebremoveTest, NothingIsRemovedAndTheFilesStayWhenTheSiteOrTheAliasCannotBeFound) {
  const struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"no virtual.txt", [&] { fs::remove(dir_ + "/virtual.txt"); }},
      {"a site that is not there", [&] { WriteFile(dir_ + "/virtual.txt", "IIS://localhost/W3SVC/7\n"); }},
      {"a path of another machine", [&] { WriteFile(dir_ + "/virtual.txt", "IIS://elsewhere/W3SVC/1"); }},
      {"no VRAlias", [] { plat::RegKey::Open(plat::Hive::kLocalMachine, webremove::kMirandelKey)->DeleteValue("VRAlias"); }},
      {"no dir", [] { plat::RegKey::Open(plat::Hive::kLocalMachine, webremove::kMirandelKey)->DeleteValue("dir"); }},
      {"a dir longer than the buffer",
       [] { plat::RegKey::Open(plat::Hive::kLocalMachine, webremove::kMirandelKey)->SetString("dir", std::string(280, 'd')); }},
  };
  for (const auto& c : cases) {
    // Undoes what the case before spoiled, so that each case has a single cause.
    SetUp();
    c.spoil();
    webremove::RemoveVirtualDirs();
    EXPECT_TRUE(Dir(1, "LVWM")) << c.what;
    EXPECT_TRUE(Dir(1, "LVWSecure")) << c.what;
    // Only the error log is checked, because the first case deletes virtual.txt itself.
    EXPECT_TRUE(fs::exists(dir_ + "/errorlog.txt")) << c.what;
  }
}

// An alias must name a directory directly under the site's root. A separator of either kind, an
// empty alias or a step upwards removes no application directory, while LVWSecure has a fixed name
// and still goes.
TEST_F(WebremoveTest, AnAliasThatNamesSomethingElseRemovesNothingButTheSecureDirectory) {
  AddDir(1, "Other\\Deeper", "/srv/deeper");
  for (const char* alias : {"Other/Deeper", "Other\\Deeper", "", "../1"}) {
    // Brings back LVWSecure, which every round removes. It also sets VRAlias to LVWM again, so the
    // alias under test has to be written after it.
    SetUp();
    plat::RegKey::Open(plat::Hive::kLocalMachine, webremove::kMirandelKey)->SetString("VRAlias", alias);
    webremove::RemoveVirtualDirs();
    EXPECT_TRUE(Dir(1, "LVWM")) << alias;
    EXPECT_TRUE(Dir(1, "Other\\Deeper")) << alias;
    EXPECT_FALSE(Dir(1, "LVWSecure")) << alias;
  }
}

TEST_F(WebremoveTest, ARegistrationToolThatFailsOrCannotStartIsReported) {
  // No control was put at the expected path, so the tool starts but fails, and its exit status is
  // reported.
  webremove::UnregisterWebControl(host_);
  EXPECT_EQ(Printed(), "Failed to unregister " + dir_ + "/bin/libLVWMCtrl.so (exit status 3).\n");

  // A tool that cannot be started has no exit status, so it gets a message of its own. The first
  // message shows up again below because Printed() returns all the text so far.
  host_.regsvr = folder_ / "no-such-tool";
  webremove::UnregisterWebControl(host_);
  EXPECT_EQ(Printed(), "Failed to unregister " + dir_ + "/bin/libLVWMCtrl.so (exit status 3).\n" +
                           "Unable to run " + host_.regsvr + " to unregister " + dir_ + "/bin/libLVWMCtrl.so.\n");
}

// Adds a real child process that plays the web service, so that stopping it and waiting for it can
// be tested.
class WebServiceTest : public WebremoveTest {
 protected:
  void TearDown() override {
    // The check matters: kill with 0 would signal the test's own process group, and with -1 every
    // process it may signal. SIGKILL also ends a host that ignores the request to stop, and
    // waitpid then reaps it.
    if (host_pid_ > 0) {
      kill(host_pid_, SIGKILL);
      waitpid(host_pid_, nullptr, 0);
    }
    WebremoveTest::TearDown();
  }
  // Starts the stand-in host and waits until it "listens".
  void StartHost(bool ignoreStop = false) {
    std::vector<std::string> args = {FAKE_WEBHOST_PATH};
    if (ignoreStop) args.push_back("--ignore-stop");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&host_pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    // posix_spawn returns before the host is ready, so the test has to wait until the service
    // reports that it runs.
    ASSERT_TRUE(plat_test::WaitUntil([&] { return State() == plat::ServiceState::kRunning; }));
  }
  static plat::ServiceState State() {
    plat::ServiceState state = plat::ServiceState::kRunning;
    // The service is opened here in lower case and elsewhere as W3SVC: its name is matched without
    // regard to case.
    EXPECT_TRUE(plat::ServiceManager::Open()->OpenService("w3svc")->QueryStatus(&state));
    return state;
  }
  // Whether the stand-in host has ended (reaping it).
  bool HostEnded() {
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child still runs. Once it is reaped the pid is
    // cleared, so TearDown cannot signal a process that has since been given the same number. True
    // is therefore returned only once for each host.
    if (host_pid_ <= 0 || waitpid(host_pid_, &status, WNOHANG) != host_pid_) return false;
    host_pid_ = 0;
    return true;
  }
  // Gives the host a working message box and queues Yes as the answer to the stop prompt.
  void AnswerYes() {
    host_.messageBox = [this](const std::string& text, const std::string& caption, unsigned style) {
      return boxes_->Show(text, caption, style, plat::WindowHandle());
    };
    boxes_->Answer(plat::IDYES);
  }
  // Replaces the service's pid file, to pretend that some other process is the service.
  static void PidFile(const std::string& text) { WriteFile(plat::Service::PidFile("W3SVC"), text); }

  pid_t host_pid_ = 0;
};

TEST_F(WebServiceTest, NoToTheStopPromptAbortsTheUninstallAndTouchesNothing) {
  StartHost();
  host_.messageBox = [this](const std::string& text, const std::string& caption, unsigned style) {
    return boxes_->Show(text, caption, style, plat::WindowHandle());
  };
  // The No belongs to the first box. The second only announces the abort and has just an OK
  // button.
  boxes_->Answer(plat::IDNO);
  EXPECT_EQ(webremove::UninstInitialize(host_), -1);
  const auto shown = boxes_->Boxes();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "unInstallShield must stop the WWW Publishing service before proceeding.Do you wish to continue?");
  EXPECT_EQ(shown[0].caption, "Stop Service?");
  EXPECT_EQ(shown[0].style, plat::MB_YESNO | plat::MB_ICONQUESTION);
  EXPECT_EQ(shown[1].text, "unInstallShield will now abort.");
  EXPECT_EQ(shown[1].caption, "Abort");
  EXPECT_EQ(shown[1].style, plat::MB_OK);
  EXPECT_EQ(State(), plat::ServiceState::kRunning);
  EXPECT_TRUE(Dir(1, "LVWM"));
  EXPECT_TRUE(SetupFilesThere());

  // A host without boxes cannot ask: the answer is No.
  void* lib = dlopen(WEBREMOVE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(lib) << dlerror();
  auto init = reinterpret_cast<long (*)(const VqUninstallHost*)>(dlsym(lib, "UninstInitialize"));
  EXPECT_EQ(init(nullptr), -1);
  dlclose(lib);
  EXPECT_EQ(State(), plat::ServiceState::kRunning);
}

// A pid counts as the service only if it is a plain positive number of a live process running the
// service's program. The test's own pid and init are live but run something else, -1 would address
// many processes at once, and 2147483647 is above any pid Linux hands out.
TEST_F(WebServiceTest, AStoppedServiceNeedsNoStopAndAPidFileOfAnotherProgramIsNoService) {
  const struct {
    const char* what;
    std::string pidFile;  // "" for none
  } cases[] = {
      {"no pid file", ""},
      {"this test's own pid", std::to_string(getpid()) + "\n"},
      {"init", "1\n"},
      {"a process group", "-1\n"},
      {"garbage", "12ab\n"},
      {"a pid that is not there", "2147483647\n"},
  };
  for (const auto& c : cases) {
    fs::remove(plat::Service::PidFile("W3SVC"));
    if (!c.pidFile.empty()) PidFile(c.pidFile);
    // Yes is ready in case a prompt should come, so a wrongly recognised process would really be
    // asked to stop and the case would fail.
    AnswerYes();
    EXPECT_EQ(webremove::UninstInitialize(host_), 0) << c.what;
    EXPECT_TRUE(Dir(1, "LVWM")) << c.what;
    EXPECT_FALSE(plat::ServiceManager::Open()->OpenService("W3SVC")->ControlStop()) << c.what;
  }
  EXPECT_EQ(Printed(), [] {
    std::string all;
    // One line for each case above, so the 6 has to follow the number of cases.
    for (int i = 0; i < 6; ++i) all += "    WWW Service not running. Dont need to stop it.\n";
    return all;
  }());
}

TEST_F(WebServiceTest, ARunningServiceIsStoppedAndWaitedFor) {
  StartHost();
  AnswerYes();
  EXPECT_EQ(webremove::UninstInitialize(host_), 0);
  EXPECT_EQ(State(), plat::ServiceState::kStopped);
  // The service may count as stopped shortly before its process has ended and can be reaped, so
  // this is waited for separately.
  EXPECT_TRUE(plat_test::WaitUntil([&] { return HostEnded(); }));
  EXPECT_FALSE(fs::exists(plat::Service::PidFile("W3SVC")));
  EXPECT_EQ(Printed(), "");
  // The directories are the installed web server's business, not this path's.
  EXPECT_TRUE(Dir(1, "LVWM"));
}

TEST_F(WebServiceTest, AServiceThatDoesNotStopInTimeFailsTheUninstall) {
  StartHost(/*ignoreStop=*/true);
  AnswerYes();
  // Three polls 10 ms apart keep the test short. The message has a fixed text and does not follow
  // these values.
  host_.stopPolls = 3;
  host_.stopPollMs = 10;
  EXPECT_EQ(webremove::UninstInitialize(host_), -1);
  EXPECT_EQ(Printed(), "Timed out (30 secs) while stopping WWW\n");
  EXPECT_FALSE(HostEnded());
}

TEST_F(WebServiceTest, StartRunsTheNamedProgramAndWaitsUntilItRuns) {
  auto service = plat::ServiceManager::Open()->OpenService("W3SVC");
  // None of these can become the service: an empty path, a name without a folder, and a program
  // that runs but is not a web service.
  for (const char* image : {"", "vqwebhost", REGSVR_PATH}) {
    plat::RegKey::Create(plat::Hive::kLocalMachine, plat::kWebServiceKey)->SetString("ImagePath", image);
    EXPECT_FALSE(service->Start(2000)) << image;
  }
  Installed();
  ASSERT_TRUE(service->Start());
  EXPECT_EQ(State(), plat::ServiceState::kRunning);
  // Takes over the pid that Start left in the file, so that HostEnded and TearDown can reap this
  // process like one from StartHost.
  host_pid_ = pid_t(std::stol(ReadFile(plat::Service::PidFile("W3SVC"))));
  // A second start is refused while the service runs.
  EXPECT_FALSE(service->Start());
  ASSERT_TRUE(service->ControlStop());
  EXPECT_TRUE(plat_test::WaitUntil([&] { return HostEnded(); }));
  EXPECT_EQ(State(), plat::ServiceState::kStopped);
}

TEST_F(WebServiceTest, TheServiceIsTheProgramTheWebServerNamesWhenItNamesOne) {
  StartHost();
  // The host keeps running, but once the registry names another program it no longer counts as the
  // service. Naming the host's own program brings it back.
  plat::RegKey::Create(plat::Hive::kLocalMachine, plat::kWebServiceKey)->SetString("ImagePath", REGSVR_PATH);
  EXPECT_EQ(State(), plat::ServiceState::kStopped);
  Installed();
  EXPECT_EQ(State(), plat::ServiceState::kRunning);
  EXPECT_FALSE(plat::ServiceManager::Open()->OpenService("MSFTPSVC"));
}

}  // namespace
