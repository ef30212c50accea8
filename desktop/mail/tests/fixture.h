// Every machine-wide folder in a temporary one, and the shipped English
// language table as the process's texts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process_resources.h"
#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"

class MailUtilTest : public plat_test::IsolatedMachineTest {
 protected:
  plat::ResourceModule oldResources_ = plat::ProcessResources();

  MailUtilTest() : IsolatedMachineTest(plat_test::IsolatedMachine::Resources::kPrivateCopy) {
    Texts(plat_test::ReadFile(VQ_SOURCE_ROOT "/resources/vqlang/en.txt"));
  }
  ~MailUtilTest() override { plat::SetProcessResources(oldResources_); }

  // Makes `table` the process's language table.
  void Texts(const std::string& table) {
    plat_test::WriteFile(machine_.TextTable(), table);
    std::string error;
    plat::ResourceModule m = plat::ResourceModule::Load("vqlang", "en", &error);
    ASSERT_TRUE(m) << error;
    plat::SetProcessResources(m);
  }
  std::string Ini() { return machine_.Ini(); }
};
