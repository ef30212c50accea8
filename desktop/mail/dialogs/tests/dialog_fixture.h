// Dialog tests: the shipped English language library, a private registry and
// runtime folder, a scripted message box and a driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/dialog_driver.h"
#include "platform/scripted_message_box.h"
#include "platform/process_resources.h"
#include "platform/test_dirs.h"

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    plat::ResourceModule lang = plat::ResourceModule::Load("vqlang", "en", &error);
    ASSERT_TRUE(lang) << error;
    plat::SetProcessResources(lang);
    oldBoxes_ = plat::SetMessageBoxService(boxes_);
  }
  void TearDown() override {
    plat::SetMessageBoxService(oldBoxes_);
    plat::SetProcessResources(plat::ResourceModule());
  }

  plat_test::TempFolder dir_;
  plat_test::ScopedEnv resources_{"VQ_RESOURCE_DIR", VQ_SOURCE_ROOT "/resources"};
  plat_test::ScopedEnv registry_{"VQ_REGISTRY_DIR", dir_ / "registry"};
  plat_test::ScopedEnv runtime_{"VQ_RUNTIME_DIR", dir_ / "runtime"};
  plat_test::ScopedEnv windir_{"VQ_WINDIR", dir_ / "windows"};
  std::shared_ptr<plat::ScriptedMessageBox> boxes_ = std::make_shared<plat::ScriptedMessageBox>();
  std::shared_ptr<plat::MessageBoxService> oldBoxes_;
  plat::DialogDriver driver_;
};
