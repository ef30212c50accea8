/*
 * Builds the folder tree for one test first and then redirects the environment into it, so the
 * paths that variables name are settled before anyone reads them. The path getters compute from
 * root_, while resources_ is fixed once by the switch. Because env_ is declared after root_,
 * destruction restores the variables before the folder is removed.
 */
#include "platform/isolated_machine.h"

#include <filesystem>

namespace plat_test {

IsolatedMachine::IsolatedMachine(Resources resources) {
  namespace fs = std::filesystem;
  // The runtime and key folders are not made here; their variables name paths that do not exist
  // yet.
  for (const std::string& dir : {WindowsDir(), RegistryDir(), TempDir()}) fs::create_directories(dir);
  switch (resources) {
    case Resources::kShipped:
      resources_ = VQ_SOURCE_ROOT "/resources";
      break;
    case Resources::kPrivateCopy:
      resources_ = root_ / "res";
      fs::create_directories(resources_);
      // The language tables only: images and layouts are read where they ship.
      for (const auto& lib : fs::directory_iterator(VQ_SOURCE_ROOT "/resources")) {
        if (!lib.is_directory()) continue;
        fs::path to = fs::path(resources_) / lib.path().filename();
        fs::create_directories(to);
        for (const auto& f : fs::directory_iterator(lib.path()))
          if (f.is_regular_file() && f.path().extension() == ".txt")
            fs::copy_file(f.path(), to / f.path().filename());
      }
      break;
    case Resources::kMissing:
      // Never created, so a lookup there finds nothing.
      resources_ = root_ / "no-resources";
      break;
  }
  const std::pair<const char*, std::string> vars[] = {
      {"VQ_WINDIR", WindowsDir()},   {"VQ_REGISTRY_DIR", RegistryDir()}, {"VQ_RUNTIME_DIR", RuntimeDir()},
      {"VQ_KEY_DIR", KeyDir()},      {"VQ_RESOURCE_DIR", resources_},    {"TMP", TempDir()},
      {"TEMP", TempDir()}};
  for (const auto& v : vars) env_.push_back(std::make_unique<ScopedEnv>(v.first, v.second));
}

std::string IsolatedMachine::TextTable(const std::string& library, const std::string& language) const {
  return resources_ + "/" + library + "/" + language + ".txt";
}

}  // namespace plat_test
