/*
 * Picks a text table by language suffix and turns coded messages into text from it. Load shortens
 * the suffix until TryLoad succeeds, and TryLoad asks TableName for the spelling on disk before
 * loading. GetString and FormatResourceText then read whichever module is held, and get the marker
 * text when there is none.
 */
#include "common/resource_library.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/paths.h"

namespace {

constexpr const char kLibrary[] = "LVWMRSRC";

// The table's name as it is in the library's folder, found without regard
// to case; "" when there is none.
std::string TableName(const std::string& language) {
  // The wanted name is compared with directory entries and never joined to a path, so "../fr"
  // simply matches nothing. A folder that cannot be read sets ec and ends in "".
  const std::string wanted = language + ".txt";
  std::error_code ec;
  std::filesystem::directory_iterator it(std::filesystem::path(plat::ResourceDir()) / kLibrary, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == wanted) return language;
    if (strcasecmp(name.c_str(), wanted.c_str()) == 0) return name.substr(0, name.size() - 4);
  }
  return "";
}

}  // namespace

ResourceLibrary::ResourceLibrary(const std::string& language) { Load(language); }

bool ResourceLibrary::TryLoad(const std::string& suffix) {
  std::string language;
  if (!suffix.empty()) {
    // "_" alone names no table (it is not the neutral one).
    language = TableName(suffix.substr(1));
    // The neutral table is reached through the empty suffix, not by its file name.
    if (language.empty() || language == "default") return false;
  }
  module_ = plat::ResourceModule::Load(kLibrary, language);
  return module_.IsLoaded();
}

void ResourceLibrary::Load(std::string language) {
  // With a leading underscore, one cut at the last "_" serves every step: "_fr_CA", "_fr", then
  // "". The empty suffix has no underscore left, which ends the loop.
  if (!language.empty() && language[0] != '_') language.insert(0, "_");
  Free();
  for (;;) {
    if (TryLoad(language)) return;
    const size_t cut = language.rfind('_');
    if (cut == std::string::npos) return;
    language.erase(cut);
  }
}

void ResourceLibrary::Free() { module_ = plat::ResourceModule(); }

std::string ResourceLibrary::GetString(unsigned id) const {
  std::string text = module_.IsLoaded() ? module_.String(id) : std::string();
  // An empty text reads as a missing one, as the library's loader reports it.
  return text.empty() ? std::string(kMissingResourceText) : text;
}

std::string FormatResourceText(const ResourceLibrary& library, const std::string& coded) {
  const char* p = coded.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long id = strtoul(p, &end, 10);
  // The digit check turns away the leading blanks and signs that strtoul accepts. Without a usable
  // number, text 0 is looked up.
  const bool haveId = end != p && errno == 0 && id <= UINT_MAX && (*p >= '0' && *p <= '9');
  std::string text = library.GetString(haveId ? unsigned(id) : 0u);
  const size_t percent = text.find('%');
  if (percent == std::string::npos || percent + 1 >= text.size()) return text;
  std::string argument;
  const char kind = text[percent + 1];
  if (kind == 's') {
    // Everything after the first blank is the argument, so "54 two words" gives "two words" and
    // "54" gives an empty one.
    const size_t blank = coded.find(' ');
    if (blank != std::string::npos) argument = coded.substr(blank + 1);
  } else if (kind == 'd') {
    long value = 0;
    if (haveId) {
      errno = 0;
      const char* rest = end;
      while (*rest == ' ' || *rest == '\t') ++rest;
      char* after = nullptr;
      value = strtol(rest, &after, 10);
      if (after == rest) value = 0;
      // Values are held to the int range: 99999999999 becomes 2147483647.
      if (value > INT_MAX) value = INT_MAX;
      if (value < INT_MIN) value = INT_MIN;
    }
    argument = std::to_string(value);
  } else {
    return text;
  }
  // Only the first conversion takes the argument; "%%" elsewhere is one '%'.
  std::string out = text.substr(0, percent) + argument;
  // Starts behind the two characters of the conversion. The argument is already in place and is
  // not scanned, so its own percent signs stay.
  for (size_t i = percent + 2; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
    out += text[i];
  }
  return out;
}
