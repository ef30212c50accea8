// A machine of its own for one test: every machine-wide folder the system
// reads (VQ_WINDIR, VQ_REGISTRY_DIR, VQ_RUNTIME_DIR, VQ_KEY_DIR, TMP, TEMP)
// points into one private temporary folder for the object's lifetime, and
// VQ_RESOURCE_DIR at the shipped resources or at a private copy of them that
// the test may change. Everything is put back and removed on destruction.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/test_dirs.h"

namespace plat_test {

class IsolatedMachine {
 public:
  enum class Resources {
    kShipped,      // the source tree's resources/
    kPrivateCopy,  // a copy of the shipped language tables in res/, to edit
    kMissing,      // a folder that holds none
  };

  explicit IsolatedMachine(Resources resources = Resources::kShipped);
  IsolatedMachine(const IsolatedMachine&) = delete;
  IsolatedMachine& operator=(const IsolatedMachine&) = delete;

  const std::string& path() const { return root_.path(); }
  std::string operator/(const std::string& name) const { return root_ / name; }

  std::string WindowsDir() const { return root_ / "win"; }
  std::string RegistryDir() const { return root_ / "reg"; }
  std::string RuntimeDir() const { return root_ / "run"; }
  std::string KeyDir() const { return root_ / "keys"; }
  std::string TempDir() const { return root_ / "tmp"; }
  std::string ResourceDir() const { return resources_; }
  // A file of the Windows folder, such as "vqdc.ini".
  std::string Ini(const std::string& name = "vqdc.ini") const { return WindowsDir() + "/" + name; }

  // With a private copy: the text table of a resource library, to read or
  // replace (the caller reloads what it loaded).
  std::string TextTable(const std::string& library = "vqlang", const std::string& language = "en") const;

 private:
  TempFolder root_;
  std::string resources_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A GoogleTest fixture that owns one.
class IsolatedMachineTest : public ::testing::Test {
 protected:
  explicit IsolatedMachineTest(IsolatedMachine::Resources r = IsolatedMachine::Resources::kShipped)
      : machine_(r) {}
  IsolatedMachine machine_;
};

}  // namespace plat_test
