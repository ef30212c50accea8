// A machine of its own with a web server configuration store, message boxes
// that answer from a script, and a dialog driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/dialog_driver.h"
#include "platform/isolated_machine.h"
#include "platform/registry.h"
#include "platform/scripted_message_box.h"
#include "platform/test_dirs.h"
#include "platform/webadmin.h"

namespace setup_test {

class SetupTest : public plat_test::IsolatedMachineTest {
 protected:
  SetupTest() { oldBoxes_ = plat::SetMessageBoxService(boxes_); }
  ~SetupTest() override { plat::SetMessageBoxService(oldBoxes_); }

  static std::string ServiceKey(const std::string& below = "") { return plat::kWebServiceKey + below; }
  // Site n with its comment, bindings and root folder.
  static void AddSite(int n, const std::string& comment, const std::string& bindings = ":80:") {
    const std::string site = ServiceKey("\\" + std::to_string(n));
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, site);
    ASSERT_TRUE(key);
    key->SetString("KeyType", "IIsWebServer");
    key->SetString("ServerComment", comment);
    key->SetString("ServerBindings", bindings);
    key->SetString("SecureBindings", "");
    auto root = plat::RegKey::Create(plat::Hive::kLocalMachine, site + "\\Root");
    root->SetString("KeyType", "IIsWebVirtualDir");
    root->SetString("Path", "/srv/www");
  }
  // The web server with no site at all.
  static void EmptyService() { ASSERT_TRUE(plat::RegKey::Create(plat::Hive::kLocalMachine, ServiceKey())); }
  static std::optional<plat::RegKey> Dir(int site, const std::string& alias) {
    return plat::RegKey::Open(plat::Hive::kLocalMachine,
                              ServiceKey("\\" + std::to_string(site) + "\\Root\\" + alias));
  }
  // A virtual directory as the wizard leaves it.
  static void AddDir(int site, const std::string& alias, const std::string& path, uint32_t sslFlags = 0) {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine,
                                    ServiceKey("\\" + std::to_string(site) + "\\Root\\" + alias));
    ASSERT_TRUE(key);
    key->SetString("KeyType", "IIsWebVirtualDir");
    key->SetString("Path", path);
    key->SetDword("AccessFlags", plat::kAccessExecute);
    if (sslFlags) key->SetDword("AccessSSLFlags", sslFlags);
  }

  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> out;
    for (const auto& b : boxes_->Boxes()) out.push_back(b.text);
    return out;
  }

  plat_test::TempFolder folder_;
  std::shared_ptr<plat::ScriptedMessageBox> boxes_ = std::make_shared<plat::ScriptedMessageBox>();
  std::shared_ptr<plat::MessageBoxService> oldBoxes_;
};

}  // namespace setup_test
