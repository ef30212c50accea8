/*
 * Translates passwords through two text resources and keeps one remembered password in the user
 * settings. Storing seals the text with plat::ProtectText. Loading tells sealed text from the
 * older scrambled form and undoes whichever it finds, so both kinds of stored value remain
 * readable.
 */
#include "mail/password.h"

#include <optional>

#include "core/settings.h"
#include "machine/machine_settings.h"
#include "platform/protect.h"
#include "platform/process_resources.h"
#include "vqtrace.h"

namespace {

constexpr unsigned kTranslateFrom = 1010;
constexpr unsigned kTranslateTo = 1011;
constexpr std::size_t kScrambleKeyLength = 14;
// Large enough for the sealed form of the longest password the logon takes.
constexpr unsigned kKey1Size = 1024;
constexpr unsigned kLegacyKey1Size = 256;

void ToUpper(std::string& s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

bool IsLetters(const std::string& s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

}  // namespace

// A character's position in `from` picks its replacement in `to`: with "ABC" and "222", "b7"
// becomes "27". A character without a partner becomes '0' and makes the result false, but the rest
// is still translated.
bool TranslatePassword(std::string& password) {
  std::string from = plat::LoadText(kTranslateFrom);
  const std::string to = plat::LoadText(kTranslateTo);
  ToUpper(password);
  ToUpper(from);
  bool complete = true;
  for (char& c : password) {
    if (c >= '0' && c <= '9') continue;
    std::size_t at = from.find(c);
    if (at != std::string::npos && at < to.size()) {
      c = to[at];
    } else {
      c = '0';
      complete = false;
    }
  }
  return complete;
}

std::string ScrambleKey() {
  const std::optional<std::string> value = ReadMachineString(kScrambleKeyValue);
  if (value && value->size() == kScrambleKeyLength && IsLetters(*value)) return *value;
  if (value) TraceLog(3, __FILE__, __LINE__, "scramble key setting is not %u letters; default used",
                      static_cast<unsigned>(kScrambleKeyLength));
  return kDefaultScrambleKey;
}

// XOR with a repeating key undoes itself, so the same call scrambles and unscrambles. Character 14
// meets key[0] again.
void ScramblePassword(std::string& text) {
  const std::string key = ScrambleKey();
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(text[i] ^ key[i % kScrambleKeyLength]);
}

bool StoreRememberedPassword(const std::string& password) {
  std::string sealed, error;
  // A failed seal returns before the write, so the setting keeps its former value.
  if (!plat::ProtectText(plat::SecretScope::kUser, password, &sealed, &error)) {
    TraceLog(3, __FILE__, __LINE__, "remembered password not stored: %s", error.c_str());
    return false;
  }
  return WriteSettingString(settings::kKey1, sealed);
}

// An empty result means either that nothing is stored or that the seal could not be opened; the
// caller cannot tell the two apart.
std::string LoadRememberedPassword() {
  std::string stored = ReadSettingString(settings::kKey1, kKey1Size);
  if (stored.empty()) return std::string();
  if (!plat::IsProtectedText(stored)) {
    // Written by an earlier version, scrambled.
    if (stored.size() >= kLegacyKey1Size) stored.resize(kLegacyKey1Size - 1);
    ScramblePassword(stored);
    return stored;
  }
  std::string password, error;
  if (!plat::UnprotectText(plat::SecretScope::kUser, stored, &password, &error)) {
    TraceLog(3, __FILE__, __LINE__, "remembered password unreadable: %s", error.c_str());
    return std::string();
  }
  return password;
}
