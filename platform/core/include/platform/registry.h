// A file-backed registry: two hives (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER),
// keys named by backslash paths such as "SOFTWARE\\BRISKO\\Lumivox\\Orvalis"
// (names compare without regard to ASCII case), and typed values (DWORD,
// string, expandable string) whose names compare the same way.
//
// Layout under RegistryDir(): one folder per hive and per key; a key's name
// is folded to lower case and every byte outside [a-z0-9_-] written as %XX,
// so no key name can reach outside the store. Each key keeps its values in
// the text file "@values" (a name no key folder can have):
//   <type> "<value name>" <data>
// with type dword (data in decimal), sz or expand_sz (data quoted, with \\,
// \" and \xHH escapes). Lines that cannot be read are kept as they are.
//
// By default nothing is cached: every call reads the files afresh. A
// long-running process that reads the same keys on every request may keep
// them in memory (CacheReadsFor). Every change takes an exclusive lock shared
// by all processes of the store and replaces the file atomically, so
// concurrent writers lose no update and readers never see a half-written
// file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/winconst.h"

namespace plat {

enum class Hive { kLocalMachine, kCurrentUser };

struct RegValue {
  uint32_t type = REG_NONE;  // REG_DWORD, REG_SZ or REG_EXPAND_SZ
  uint32_t dword = 0;        // REG_DWORD
  std::string text;          // REG_SZ, REG_EXPAND_SZ (bytes as stored)
};

class RegKey {
 public:
  // Opens hive\path, creating every missing key on the way (an empty path is
  // the hive's root). Nothing when the path is not a valid key name or the
  // store cannot be written; `error` then says why.
  static std::optional<RegKey> Create(Hive hive, const std::string& path,
                                      std::string* error = nullptr);
  // Opens an existing key only.
  static std::optional<RegKey> Open(Hive hive, const std::string& path);
  // Deletes a key that has no subkeys, with its values. False when it is
  // missing, has subkeys, or is a hive's root.
  static bool DeleteKey(Hive hive, const std::string& path);

  std::optional<RegValue> Query(const std::string& name) const;
  std::optional<uint32_t> QueryDword(const std::string& name) const;
  // A REG_SZ or REG_EXPAND_SZ value (not expanded).
  std::optional<std::string> QueryString(const std::string& name) const;
  std::vector<std::string> ValueNames() const;
  // The names of the key's subkeys as the store keeps them (folded to lower
  // case), in byte order.
  std::vector<std::string> SubKeyNames() const;

  // False when the key has been deleted or the store cannot be written.
  bool Set(const std::string& name, const RegValue& value);
  bool SetDword(const std::string& name, uint32_t value);
  bool SetString(const std::string& name, const std::string& value);
  bool SetExpandString(const std::string& name, const std::string& value);
  // False when there was no such value.
  bool DeleteValue(const std::string& name);

  // The file that holds the values of hive\path, whether or not the key or
  // the file exists yet; "" for an invalid path. Every change replaces it
  // with a file of a later modification time, so a cache of the values can
  // compare its stat() to tell whether to read them again.
  static std::string ValuesFile(Hive hive, const std::string& path);
  // For tests: how many times this process has read a values file.
  static unsigned long ValuesReadsForTesting();

  // From now on, whether a key exists and its values are kept in memory and
  // checked against the store at most once per `interval`, so that reading
  // them again makes no file system call: changes made through this copy of
  // the store's code show at once, others' within the interval. Zero reads
  // afresh every time (the default). Sets SetCachedReadsInterval
  // (platform/read_cache.h), so the text tables are kept too.
  static void CacheReadsFor(std::chrono::milliseconds interval);
  // A text that changes whenever hive\path's values change ("-" while the
  // key has none), under the same cache.
  static std::string ValuesStamp(Hive hive, const std::string& path);

  Hive hive() const { return hive_; }
  const std::string& path() const { return path_; }

 private:
  RegKey(Hive hive, std::string path, std::string folder)
      : hive_(hive), path_(std::move(path)), folder_(std::move(folder)) {}
  Hive hive_;
  std::string path_;    // as the caller named it
  std::string folder_;  // the key's folder in the store
};

}  // namespace plat
