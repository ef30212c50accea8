// Dialog tests: a machine of their own with the shipped English language
// library, a scripted message box and a driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/dialog_driver.h"
#include "platform/scripted_message_box.h"
#include "platform/process_resources.h"
#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"

class DialogTest : public plat_test::IsolatedMachineTest {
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

  std::shared_ptr<plat::ScriptedMessageBox> boxes_ = std::make_shared<plat::ScriptedMessageBox>();
  std::shared_ptr<plat::MessageBoxService> oldBoxes_;
  plat::DialogDriver driver_;
};
