// Every machine-wide folder in a temporary one, and the shipped English
// language table as the process's texts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process_resources.h"
#include "platform/test_dirs.h"

class MailUtilTest : public ::testing::Test {
 protected:
  plat_test::TempFolder dir_;
  plat_test::ScopedEnv win_{"VQ_WINDIR", dir_ / "win"};
  plat_test::ScopedEnv reg_{"VQ_REGISTRY_DIR", dir_ / "reg"};
  plat_test::ScopedEnv run_{"VQ_RUNTIME_DIR", dir_ / "run"};
  plat_test::ScopedEnv keys_{"VQ_KEY_DIR", dir_ / "keys"};
  plat_test::ScopedEnv res_{"VQ_RESOURCE_DIR", dir_ / "res"};
  plat::ResourceModule oldResources_ = plat::ProcessResources();

  MailUtilTest() {
    std::filesystem::create_directories(dir_ / "win");
    std::filesystem::create_directories(dir_ / "res/vqlang");
    Texts(plat_test::ReadFile(VQ_SOURCE_ROOT "/resources/vqlang/en.txt"));
  }
  ~MailUtilTest() override { plat::SetProcessResources(oldResources_); }

  // Makes `table` the process's language table.
  void Texts(const std::string& table) {
    plat_test::WriteFile(dir_ / "res/vqlang/en.txt", table);
    std::string error;
    plat::ResourceModule m = plat::ResourceModule::Load("vqlang", "en", &error);
    ASSERT_TRUE(m) << error;
    plat::SetProcessResources(m);
  }
  std::string Ini() { return dir_ / "win/vqdc.ini"; }
};
