// The setup tools against the real web host: what the wizard creates is what
// the host serves, and what the uninstaller removes it serves no more.
#include <sys/wait.h>

#include <filesystem>

#include "http_client.h"
#include "vdirwizard/make_virtual.h"
#include "platform/dialog_driver.h"
#include "platform/paths.h"
#include "platform/service_control.h"
#include "platform/wait_until.h"
#include "test_servers.h"
#include "tests/setup_fixture.h"
#include "webremove/uninstall.h"

namespace {

namespace fs = std::filesystem;

class ServedTest : public setup_test::SetupTest {
 protected:
  void TearDown() override {
    // A host left running by a failed step goes with the test.
    auto service = plat::ServiceManager::Open()->OpenService("W3SVC");
    if (service) service->ControlStop();
  }
  static std::optional<plat::Service> Service() { return plat::ServiceManager::Open()->OpenService("W3SVC"); }
  static plat::ServiceState State() {
    plat::ServiceState state = plat::ServiceState::kStopped;
    Service()->QueryStatus(&state);
    return state;
  }
};

TEST_F(ServedTest, TheHostServesWhatTheWizardCreatedUntilTheUninstallerRemovesIt) {
  const int port = vqtest::FreePort();
  const std::string dir = folder_ / "web mail";
  fs::create_directories(dir + "/LVWSecure");
  plat_test::WriteFile(dir + "/hello.html", "<p>hello from the wizard's folder</p>");
  AddSite(1, "Default Web Site", "127.0.0.1:" + std::to_string(port) + ":");
  auto settings = plat::RegKey::Create(plat::Hive::kLocalMachine, webremove::kMirandelKey);
  settings->SetString("dir", dir);
  settings->SetString("VRAlias", "WebMail");
  plat::RegKey::Create(plat::Hive::kLocalMachine, plat::kWebServiceKey)->SetString("ImagePath", VQWEBHOST_PATH);

  {
    plat::DialogDriver driver;
    driver.Then([](plat::Dialog& d) {
      plat::DialogDriver::PickComboItem(d, vdirwizard::IDC_WEBSITES, 0);
      plat::DialogDriver::Click(d, vdirwizard::IDC_NEXT);
    });
    vdirwizard::RunWizard("\"localhost\" -v \"WebMail\" -d \"" + dir + "\"");
  }
  ASSERT_TRUE(Dir(1, "WebMail"));
  ASSERT_TRUE(Service()->Start());
  webhost_test::Browser browser(port);
  const webhost_test::Reply served = browser.Get("/WebMail/hello.html");
  EXPECT_EQ(served.status, 200);
  EXPECT_NE(served.body.find("hello from the wizard's folder"), std::string::npos) << served.body;

  // With the web server installed the uninstaller leaves it running and
  // removes both directories: the running host stops serving the folder.
  webremove::Host host;
  host.out = tmpfile();
  host.regsvr = REGSVR_PATH;
  EXPECT_EQ(webremove::UninstInitialize(host), 0);
  std::fclose(host.out);
  EXPECT_TRUE(boxes_->Boxes().empty());
  EXPECT_FALSE(Dir(1, "WebMail"));
  EXPECT_FALSE(Dir(1, "LVWSecure"));
  EXPECT_EQ(State(), plat::ServiceState::kRunning);
  EXPECT_TRUE(plat_test::WaitUntil([&] { return browser.Get("/WebMail/hello.html").status == 404; }));
  auto service = Service();
  ASSERT_TRUE(service->ControlStop());
  EXPECT_TRUE(plat_test::WaitUntil([] { return State() == plat::ServiceState::kStopped; }));
}

}  // namespace
