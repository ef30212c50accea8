// Language resource libraries as data files. A library is a folder under
// ResourceDir() ("vqlang" for the desktop, "LVWMRSRC" for the web); each
// language has its text table there, <library>/<language>.txt, and images
// and dialog layouts will sit in the same folder. An empty language names
// the library's neutral table, <library>/default.txt.
//
// Table format, one text per line:
//   # comment (a line whose first non-blank character is '#'), blank lines
//   <number> <text>
// The number is decimal, 0 to 65535, each at most once. The text is the rest
// of the line after the blanks that follow the number, trailing blanks
// dropped; written in double quotes it is taken exactly (leading and
// trailing blanks kept). Escapes in both forms: \n \r \t \\ \" \xHH.
// Bytes are kept as they are (no encoding conversion). A table that breaks
// these rules does not load; the error names the file and line.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace plat {

class ResourceModule {
 public:
  ResourceModule() = default;  // no library: every text is empty

  // Loads <ResourceDir()>/<library>/<language or "default">.txt. Names are
  // letters, digits, '_' and '-' only. On failure the module is empty and
  // `error` (when given) says why.
  static ResourceModule Load(const std::string& library, const std::string& language = "en",
                             std::string* error = nullptr);

  bool IsLoaded() const { return static_cast<bool>(data_); }
  explicit operator bool() const { return IsLoaded(); }

  // The text of that number; empty when the table has none (or nothing is
  // loaded): the caller decides what to show instead.
  std::string String(unsigned id) const;
  bool HasString(unsigned id) const;

  std::string Library() const;
  std::string Language() const;
  // The library's folder, where its other resources live.
  std::string Folder() const;

  bool operator==(const ResourceModule& o) const { return data_ == o.data_; }
  bool operator!=(const ResourceModule& o) const { return data_ != o.data_; }

 private:
  struct Data {
    std::string library, language, folder;
    std::map<unsigned, std::string> texts;
  };
  std::shared_ptr<const Data> data_;
};

// Parses a table's content; `where` names it in the error text.
bool ParseTextTable(const std::string& content, const std::string& where,
                    std::map<unsigned, std::string>* texts, std::string* error);

}  // namespace plat
