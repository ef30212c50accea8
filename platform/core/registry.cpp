/*
 * Stores a tree of keys and typed values on disk: each key is a folder, and its values are the
 * lines of one text file in it. KeyFolder turns a hive and a path into the escaped folder name,
 * which also indexes the in-process read cache. Reads go through KeyExists and ReadValues, which
 * answer from memory while the cache is on. Set and DeleteValue take the store's lock file, load
 * the values afresh, replace the whole file and then drop the cached entry. The cache mutex is
 * released around the file system calls of the read paths, so one slow read does not hold up other
 * readers.
 */
#include "platform/registry.h"
#include "platform/text.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <new>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/filestore.h"
#include "platform/paths.h"
#include "platform/read_cache.h"

namespace plat {
namespace {

constexpr size_t kMaxKeyName = 255;      // the limit of one key name
constexpr size_t kMaxFileName = 255;     // NAME_MAX of the file systems we use
// EscapeComponent turns '@' into "%40", so no key's folder can collide with these two names.
constexpr const char* kValuesFile = "@values";
constexpr const char* kLockFile = "@lock";

const char* HiveFolder(Hive h) {
  return h == Hive::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

// Lower-cases the name, so that spellings differing only in ASCII case share a folder, then writes
// each byte outside a-z, 0-9, '_' and '-' as '%' and two hex digits. "My Key" becomes "my%20key".
// Dots and slashes are escaped too, so a part ".." becomes "%2E%2E" and cannot climb out of the
// store.
bool EscapeComponent(const std::string& name, std::string* out, std::string* error) {
  static const char* hex = "0123456789ABCDEF";
  // The comma operator stores the message first and then yields false as the result.
  if (name.empty()) return *error = "empty key name", false;
  if (name.size() > kMaxKeyName) return *error = "key name longer than 255 characters", false;
  out->clear();
  for (char ch : name) {
    char c = AsciiLower(ch);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      *out += c;
    } else {
      // Plain char may be signed; without the cast a byte of 0x80 or more could give a negative
      // index into `hex`.
      unsigned char u = static_cast<unsigned char>(c);
      *out += '%';
      *out += hex[u >> 4];
      *out += hex[u & 15];
    }
  }
  // An escaped byte takes three characters: 85 of them just fit with 255, while 86 need 258 and
  // are refused here although they passed the first length check.
  if (out->size() > kMaxFileName) return *error = "key name too long for the store", false;
  return true;
}

// Declared early because KeyFolder needs it, while its definition needs the cache further down.
std::string StoreDir();

// The folder of hive\path, or "" (with `error`) for an invalid path.
std::string KeyFolder(Hive hive, const std::string& path, std::string* error) {
  std::string folder = StoreDir() + "/" + HiveFolder(hive);
  std::string p = path;
  // Only one trailing backslash is forgiven. A second one leaves an empty last part, which
  // EscapeComponent refuses. An empty path names the hive's own folder.
  if (!p.empty() && p.back() == '\\') p.pop_back();
  if (p.empty()) return folder;
  size_t start = 0;
  for (;;) {
    size_t bs = p.find('\\', start);
    // The last part has no backslash after it and runs to the end. For Soft\My App the parts are
    // "Soft" and "My App", which add "/soft/my%20app" to the hive's folder.
    std::string part = p.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
    if (part.find('\0') != std::string::npos) return *error = "NUL in key name", std::string();
    std::string esc;
    if (!EscapeComponent(part, &esc, error)) return std::string();
    folder += "/" + esc;
    if (bs == std::string::npos) break;
    start = bs + 1;
  }
  return folder;
}

// stat follows symbolic links, so a link to a folder counts as one; a failure of any kind counts
// as no folder.
bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One lock file serves both hives, so writers of unrelated keys also exclude each other.
std::string LockPath() { return RegistryDir() + "/" + kLockFile; }

// --- the values file --------------------------------------------------------

struct Entry {
  // When false, `raw` holds the line and Serialise writes it back unchanged, so a line of an
  // unknown type survives changes to other values.
  bool parsed = false;
  std::string name;
  RegValue value;
  std::string raw;  // the line as found, for lines we could not read
};

// Control characters are written as \x and two digits, a newline as \x0a, so an entry stays on the
// single line that LoadValues expects. Bytes from 0x80 up pass through unchanged, which keeps
// UTF-8 text readable in the file.
std::string Quote(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Reads a quoted string at line[*pos]; advances past it.
bool Unquote(const std::string& line, size_t* pos, std::string* out) {
  // Works on a copy of the position: *pos moves only on success, while *out may hold part of the
  // text after a failure.
  size_t i = *pos;
  if (i >= line.size() || line[i] != '"') return false;
  out->clear();
  for (++i; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= line.size()) return false;
    if (line[i] == '"' || line[i] == '\\') {
      *out += line[i];
    } else if (line[i] == 'x' && i + 2 < line.size() && HexDigit(line[i + 1]) >= 0 &&
               HexDigit(line[i + 2]) >= 0) {
      *out += char(HexDigit(line[i + 1]) * 16 + HexDigit(line[i + 2]));
      // Moves to the second hex digit; the loop's own increment then steps past it.
      i += 2;
    } else {
      return false;
    }
  }
  // The line ended before a closing quote.
  return false;
}

// Takes a type, a quoted name and the data, with one space between them, such as: dword "Port"
// 8080. After a failure the entry may be half filled, which does no harm because LoadValues leaves
// `parsed` false and lookups skip it.
bool ParseEntry(const std::string& line, Entry* e) {
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return false;
  std::string type = line.substr(0, sp);
  size_t pos = sp + 1;
  if (!Unquote(line, &pos, &e->name)) return false;
  if (pos >= line.size() || line[pos] != ' ') return false;
  ++pos;
  if (type == "dword") {
    std::string digits = line.substr(pos);
    // Ten digits are enough for 4294967295. Checking length and characters first means std::stoull
    // cannot throw; 4294967296 also has ten digits and is caught by the range check below.
    if (digits.empty() || digits.size() > 10 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    unsigned long long v = std::stoull(digits);
    if (v > 0xFFFFFFFFull) return false;
    e->value.type = REG_DWORD;
    e->value.dword = uint32_t(v);
    return true;
  }
  if (type == "sz" || type == "expand_sz") {
    // Text after the closing quote makes the whole line unparsed, so it is kept as found rather
    // than cut short at the next write.
    if (!Unquote(line, &pos, &e->value.text) || pos != line.size()) return false;
    e->value.type = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
    return true;
  }
  return false;
}

// Counts loads, including those that find no values file. Nothing else is ordered by the counter,
// so relaxed increments are enough.
std::atomic<unsigned long> g_valuesReads{0};

std::vector<Entry> LoadValues(const std::string& folder) {
  g_valuesReads.fetch_add(1, std::memory_order_relaxed);
  std::vector<Entry> out;
  std::string data;
  // Create makes only the folder, so a key without a values file is normal and simply has no
  // values.
  if (ReadWholeFile(folder + "/" + kValuesFile, &data) != ReadResult::kOk) return out;
  size_t pos = 0;
  while (pos < data.size()) {
    std::string line = NextLine(data, &pos);
    // Blank and '#' lines are not kept: after Set or DeleteValue the file carries only the heading
    // that Serialise writes.
    if (line.empty() || line[0] == '#') continue;
    Entry e;
    e.parsed = ParseEntry(line, &e);
    if (!e.parsed) e.raw = line;
    out.push_back(std::move(e));
  }
  return out;
}

// --- the read cache -----------------------------------------------------------

using Clock = std::chrono::steady_clock;
using Values = std::shared_ptr<const std::vector<Entry>>;

// Holds two independent facts, whether the folder exists and what its values are, each with its
// own time of checking. Either may be known without the other.
struct CachedKey {
  Clock::time_point dirChecked{};
  bool isDir = false;
  bool dirKnown = false;
  Clock::time_point valuesChecked{};
  std::string stamp;
  Values values;  // null until read
};

// Keys are named by callers, some from what a request asks: the table is
// emptied rather than grown past this.
constexpr size_t kMaxCachedKeys = 4096;

// `lock` guards both the table and `madeDir`. Slot does not take it and must be called with it
// held, whereas Forget and ForgetAll take it themselves and must not be.
struct ReadCache {
  std::mutex lock;
  std::unordered_map<std::string, CachedKey> keys;  // by folder
  std::string madeDir;                              // the store's folder, once made

  bool On() const { return CachedReadsInterval().count() > 0; }
  bool Fresh(Clock::time_point checked, Clock::time_point now) const { return now - checked < CachedReadsInterval(); }
  // The reference is good only while the lock is held, because a later call may empty the table.
  // At the limit only a folder not yet listed triggers that; updating a known one does not.
  CachedKey& Slot(const std::string& folder) {
    if (keys.size() >= kMaxCachedKeys && !keys.count(folder)) keys.clear();
    return keys[folder];
  }
  void Forget(const std::string& folder) {
    if (!On()) return;
    std::lock_guard<std::mutex> g(lock);
    keys.erase(folder);
  }
  // A key made or removed may change what is known of its parents too.
  void ForgetAll() {
    if (!On()) return;
    std::lock_guard<std::mutex> g(lock);
    keys.clear();
  }
};

ReadCache& Cache() {
  // Never destroyed: a page thread may still read while the process ends.
  alignas(ReadCache) static unsigned char storage[sizeof(ReadCache)];
  // Only a pointer is static, so no destructor is registered for the cache, and the language makes
  // the first construction happen once even with several threads.
  static ReadCache* cache = new (storage) ReadCache;
  return *cache;
}

// The store's folder, made once while the cache is on rather than looked
// for at every read.
std::string StoreDir() {
  ReadCache& c = Cache();
  if (!c.On()) return RegistryDir();
  std::string name = RegistryDirName();
  {
    std::lock_guard<std::mutex> g(c.lock);
    // Comparing names rather than keeping a flag means that a changed store location is noticed
    // and its folder made as well.
    if (name == c.madeDir) return name;
  }
  name = RegistryDir();
  std::lock_guard<std::mutex> g(c.lock);
  c.madeDir = name;
  return name;
}

// A "no" is remembered just like a "yes", so a key made by another process may stay unseen until
// the interval has passed. Within this process Create and DeleteKey empty the table.
bool KeyExists(const std::string& folder) {
  ReadCache& c = Cache();
  if (!c.On()) return IsDir(folder);
  // Taken before the folder is looked at, so the answer is never counted as younger than it is.
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.keys.find(folder);
    if (it != c.keys.end() && it->second.dirKnown && c.Fresh(it->second.dirChecked, now)) return it->second.isDir;
  }
  const bool isDir = IsDir(folder);
  std::lock_guard<std::mutex> g(c.lock);
  CachedKey& k = c.Slot(folder);
  k.isDir = isDir;
  k.dirKnown = true;
  k.dirChecked = now;
  return isDir;
}

// The values of a key, from memory while they are fresh or unchanged.
Values ReadValues(const std::string& folder, std::string* stampOut = nullptr) {
  // Tries three steps, cheapest first: values checked within the interval are returned without
  // touching the disk, older ones are kept if the file's stamp is unchanged, and otherwise the
  // file is read. The result is shared and const, so a caller's copy stays intact when the table
  // is emptied or the entry replaced.
  ReadCache& c = Cache();
  const std::string file = folder + "/" + kValuesFile;
  if (!c.On()) {
    if (stampOut) *stampOut = FileStamp(file);
    return std::make_shared<const std::vector<Entry>>(LoadValues(folder));
  }
  const Clock::time_point now = Clock::now();
  std::string stamp;
  {
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.keys.find(folder);
    if (it != c.keys.end() && it->second.values) {
      if (c.Fresh(it->second.valuesChecked, now)) {
        if (stampOut) *stampOut = it->second.stamp;
        return it->second.values;
      }
    }
  }
  stamp = FileStamp(file);
  {
    std::lock_guard<std::mutex> g(c.lock);
    // Looked up again because the lock was released for the stamp, and the entry may have been
    // dropped or replaced meanwhile.
    auto it = c.keys.find(folder);
    if (it != c.keys.end() && it->second.values && it->second.stamp == stamp) {
      it->second.valuesChecked = now;
      if (stampOut) *stampOut = stamp;
      return it->second.values;
    }
  }
  // Stamped before the read: a change in between is read again next time.
  Values values = std::make_shared<const std::vector<Entry>>(LoadValues(folder));
  std::lock_guard<std::mutex> g(c.lock);
  CachedKey& k = c.Slot(folder);
  k.values = values;
  k.stamp = stamp;
  k.valuesChecked = now;
  if (stampOut) *stampOut = stamp;
  return values;
}

// The first match wins, so a later line with the same name is never returned. The pointer leads
// into `entries` and lasts only while that vector lives unchanged.
const Entry* FindIn(const std::vector<Entry>& entries, const std::string& name) {
  for (const Entry& e : entries)
    if (e.parsed && EqualsNoCase(e.name, name)) return &e;
  return nullptr;
}

// Writes what ParseEntry reads, in the order of the entries, so an untouched value keeps its place
// in the file.
std::string Serialise(const std::vector<Entry>& entries) {
  std::string out = "# registry values: <type> \"<name>\" <data>\n";
  for (const Entry& e : entries) {
    if (!e.parsed) {
      out += e.raw + "\n";
      continue;
    }
    switch (e.value.type) {
      case REG_DWORD: out += "dword " + Quote(e.name) + " " + std::to_string(e.value.dword); break;
      case REG_EXPAND_SZ: out += "expand_sz " + Quote(e.name) + " " + Quote(e.value.text); break;
      default: out += "sz " + Quote(e.name) + " " + Quote(e.value.text); break;
    }
    out += "\n";
  }
  return out;
}

Entry* FindEntry(std::vector<Entry>& entries, const std::string& name) {
  // The cast is sound because the caller's vector is itself not const.
  return const_cast<Entry*>(FindIn(entries, name));
}

bool HasSubfolder(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* de = readdir(d)) {
    std::string n = de->d_name;
    // Both are folders, and without this test every key would seem to have a subkey.
    if (n == "." || n == "..") continue;
    if (IsDir(folder + "/" + n)) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

std::optional<RegKey> RegKey::Create(Hive hive, const std::string& path, std::string* error) {
  // KeyFolder writes its message unconditionally, while the caller's `error` may be null, hence
  // the local string.
  std::string err;
  std::string folder = KeyFolder(hive, path, &err);
  if (folder.empty()) {
    if (error) *error = err;
    return std::nullopt;
  }
  // A key that already exists is opened without taking the lock file.
  if (!KeyExists(folder)) {
    FileLock lock(LockPath());
    const bool made = lock.Locked() && MakeDirs(folder, 0700);
    // KeyExists has just stored a "no" for this folder; left in place, it would make Open fail for
    // the new key until it aged.
    Cache().ForgetAll();
    if (!made) {
      if (error) *error = "cannot create the key in " + RegistryDir();
      return std::nullopt;
    }
  }
  return RegKey(hive, path, folder);
}

std::optional<RegKey> RegKey::Open(Hive hive, const std::string& path) {
  std::string err;
  std::string folder = KeyFolder(hive, path, &err);
  if (folder.empty() || !KeyExists(folder)) return std::nullopt;
  return RegKey(hive, path, folder);
}

// Removes a key together with its values, but refuses a hive's own folder and a key that still has
// subkeys.
bool RegKey::DeleteKey(Hive hive, const std::string& path) {
  std::string err;
  std::string folder = KeyFolder(hive, path, &err);
  if (folder.empty() || folder == RegistryDir() + "/" + HiveFolder(hive)) return false;
  FileLock lock(LockPath());
  // Asks the disk rather than KeyExists, since a remembered answer may be out of date.
  if (!lock.Locked() || !IsDir(folder) || HasSubfolder(folder)) return false;
  // Unknown files (a writer's leftover temporary file) must not keep the key.
  if (DIR* d = opendir(folder.c_str())) {
    while (struct dirent* de = readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") unlink((folder + "/" + n).c_str());
    }
    closedir(d);
  }
  const bool removed = rmdir(folder.c_str()) == 0;
  // Done even if rmdir failed, because the values file may already be gone by then.
  Cache().ForgetAll();
  return removed;
}

std::string RegKey::ValuesFile(Hive hive, const std::string& path) {
  std::string err;
  std::string folder = KeyFolder(hive, path, &err);
  return folder.empty() ? std::string() : folder + "/" + kValuesFile;
}

unsigned long RegKey::ValuesReadsForTesting() { return g_valuesReads.load(); }

// Emptying the table keeps anything read under the old interval from being served under the new
// one. An interval of zero turns the cache off.
void RegKey::CacheReadsFor(std::chrono::milliseconds interval) {
  ReadCache& c = Cache();
  std::lock_guard<std::mutex> g(c.lock);
  c.keys.clear();
  c.madeDir.clear();
  SetCachedReadsInterval(interval);
}

// With the cache on, this is the stamp belonging to the remembered values, so it can lag behind
// the file by up to the interval. An invalid path gives "-".
std::string RegKey::ValuesStamp(Hive hive, const std::string& path) {
  std::string err;
  const std::string folder = KeyFolder(hive, path, &err);
  if (folder.empty()) return "-";
  if (!Cache().On()) return FileStamp(folder + "/" + kValuesFile);
  std::string stamp;
  ReadValues(folder, &stamp);
  return stamp;
}

std::optional<RegValue> RegKey::Query(const std::string& name) const {
  // The shared pointer must outlive the lookup, since `e` points into the vector it holds.
  Values entries = ReadValues(folder_);
  if (const Entry* e = FindIn(*entries, name)) return e->value;
  return std::nullopt;
}

// No conversion takes place: a text value "80" gives nothing here, just as a dword gives nothing
// in QueryString.
std::optional<uint32_t> RegKey::QueryDword(const std::string& name) const {
  std::optional<RegValue> v = Query(name);
  if (!v || v->type != REG_DWORD) return std::nullopt;
  return v->dword;
}

// Text of type REG_EXPAND_SZ is returned as stored, without expanding anything in it.
std::optional<std::string> RegKey::QueryString(const std::string& name) const {
  std::optional<RegValue> v = Query(name);
  if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
  return v->text;
}

std::vector<std::string> RegKey::ValueNames() const {
  std::vector<std::string> out;
  const Values values = ReadValues(folder_);
  for (const Entry& e : *values)
    if (e.parsed) out.push_back(e.name);
  return out;
}

// Reads the folder each time, bypassing the cache, and undoes EscapeComponent. The lower-casing
// cannot be undone: a key created as "My Key" is listed as "my key".
std::vector<std::string> RegKey::SubKeyNames() const {
  std::vector<std::string> names;
  DIR* d = opendir(folder_.c_str());
  if (!d) return names;
  while (struct dirent* de = readdir(d)) {
    const std::string n = de->d_name;
    if (n == "." || n == ".." || n[0] == '@' || !IsDir(folder_ + "/" + n)) continue;
    std::string name;
    bool ok = true;
    for (size_t i = 0; i < n.size() && ok; ++i) {
      if (n[i] != '%') {
        name += n[i];
      } else if (i + 2 < n.size() && isxdigit(static_cast<unsigned char>(n[i + 1])) &&
                 isxdigit(static_cast<unsigned char>(n[i + 2]))) {
        name += static_cast<char>(std::stoi(n.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        ok = false;  // not a folder the store made
      }
    }
    if (ok) names.push_back(name);
  }
  closedir(d);
  // readdir promises no order, so sorting gives callers a stable list.
  std::sort(names.begin(), names.end());
  return names;
}

bool RegKey::Set(const std::string& name, const RegValue& value) {
  if (value.type != REG_DWORD && value.type != REG_SZ && value.type != REG_EXPAND_SZ) return false;
  FileLock lock(LockPath());
  // The key may have been deleted since this object was opened.
  if (!lock.Locked() || !IsDir(folder_)) return false;
  // Loads from the disk under the lock file rather than through ReadValues; remembered values
  // could lack another process's change, and writing them back would undo it.
  std::vector<Entry> entries = LoadValues(folder_);
  RegValue v = value;
  // Clears the member that the type does not use, so no stray content is stored with the entry.
  if (v.type == REG_DWORD) v.text.clear();
  else v.dword = 0;
  if (Entry* e = FindEntry(entries, name)) {
    // Only the value changes: the name keeps its first spelling and its place in the file.
    e->value = v;
  } else {
    Entry n;
    n.parsed = true;
    n.name = name;
    n.value = v;
    entries.push_back(std::move(n));
  }
  const bool ok = ReplaceFile(folder_ + "/" + kValuesFile, Serialise(entries), 0600);
  Cache().Forget(folder_);
  return ok;
}

bool RegKey::SetDword(const std::string& name, uint32_t value) {
  RegValue v;
  v.type = REG_DWORD;
  v.dword = value;
  return Set(name, v);
}

bool RegKey::SetString(const std::string& name, const std::string& value) {
  RegValue v;
  v.type = REG_SZ;
  v.text = value;
  return Set(name, v);
}

bool RegKey::SetExpandString(const std::string& name, const std::string& value) {
  RegValue v;
  v.type = REG_EXPAND_SZ;
  v.text = value;
  return Set(name, v);
}

bool RegKey::DeleteValue(const std::string& name) {
  FileLock lock(LockPath());
  if (!lock.Locked() || !IsDir(folder_)) return false;
  std::vector<Entry> entries = LoadValues(folder_);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->parsed && EqualsNoCase(it->name, name)) {
      // Erasing invalidates the iterators, which is fine only because the loop is left right
      // after.
      entries.erase(it);
      const bool ok = ReplaceFile(folder_ + "/" + kValuesFile, Serialise(entries), 0600);
      Cache().Forget(folder_);
      return ok;
    }
  }
  return false;
}

}  // namespace plat
