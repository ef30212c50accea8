#include "common/web_settings.h"

#include "platform/registry.h"

namespace {
constexpr size_t kValueBuffer = 280;
}

std::string ReadRegistryString(const std::string& key, const std::string& valueName) {
  auto k = plat::RegKey::Open(plat::Hive::kLocalMachine, key);
  if (!k) return "";
  auto text = k->QueryString(valueName);
  if (!text) return "";
  if (text->size() + 1 > kValueBuffer) return "";
  // A value holds text only up to its first zero.
  return text->substr(0, text->find('\0'));
}
