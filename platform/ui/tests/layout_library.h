// Dialog-host tests: a language library "testlib" of their own, holding the
// test's dialog layouts, as the process's texts.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/process_resources.h"
#include "platform/test_dirs.h"

class LayoutLibraryTest : public ::testing::Test {
 protected:
  explicit LayoutLibraryTest(const char* layouts) : layouts_(layouts) {}
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() + "/testlib");
    plat_test::WriteFile(dir_.path() + "/testlib/en.layouts", layouts_);
    plat_test::WriteFile(dir_.path() + "/testlib/en.txt", "1 one\n");
    std::string error;
    // Both files must be written before this call, and env_ has pointed VQ_RESOURCE_DIR at their
    // folder since construction.
    module_ = plat::ResourceModule::Load("testlib", "en", &error);
    ASSERT_TRUE(module_) << error;
    plat::SetProcessResources(module_);
  }
  void TearDown() override { plat::SetProcessResources(plat::ResourceModule()); }

  plat_test::TempFolder dir_;
  // Reads dir_ in its initializer, so it must stay declared below it.
  plat_test::ScopedEnv env_{"VQ_RESOURCE_DIR", dir_.path()};
  plat::ResourceModule module_;

 private:
  // Only the pointer is kept: the text must live until SetUp has written it out.
  const char* layouts_;
};
