// The language resource library of the web side: the text table
// "LVWMRSRC" + "_" + language (plat resources), found with fallbacks that
// drop the last "_" part of the language, and its texts by number.
#pragma once

#include <string>

#include "platform/resources.h"

// What every text reads as when the library lacks it or none is loaded.
constexpr const char kMissingResourceText[] = "*!*!*!*";

class ResourceLibrary {
 public:
  explicit ResourceLibrary(const std::string& language);
  ResourceLibrary(const ResourceLibrary&) = delete;
  ResourceLibrary& operator=(const ResourceLibrary&) = delete;

  // Loads the library for `language` ("en_US", "_de", "" for the neutral
  // one), freeing the one loaded before: for the suffix _en_US the tries
  // are _en_US, _en and no suffix, and the first that exists is kept. Names
  // compare without regard to case, as file names do on the web server.
  void Load(std::string language);
  void Free();
  bool IsLoaded() const { return module_.IsLoaded(); }

  // The text with that number, whole; kMissingResourceText when there is none.
  std::string GetString(unsigned id) const;

 private:
  bool TryLoad(const std::string& suffix);
  plat::ResourceModule module_;
};

// A coded message "<number> <argument>" as text: text <number>, with the
// argument put in place of its first %s, or the second decimal number of the
// message in place of its first %d; a text whose first '%' starts anything
// else comes back unchanged.
std::string FormatResourceText(const ResourceLibrary& library, const std::string& coded);
