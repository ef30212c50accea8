/*
 * Loads numbered texts from one text file per library and language and hands them out by number.
 * Load checks the names, builds the file's path and, while reads are kept, looks in a process-wide
 * table before reading and parsing. A module holds its data through a shared pointer, so the kept
 * copy and the callers' copies refer to one table. A failed load returns a module without data,
 * whose lookups all give empty results.
 */
#include "platform/resources.h"

#include <chrono>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/filestore.h"
#include "platform/read_cache.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace plat {
namespace {

// Tables read once, while the process keeps its reads (read_cache.h).
struct Kept {
  ResourceModule module;
  std::string stamp;
  std::chrono::steady_clock::time_point checked;
};
struct TableCache {
  std::mutex lock;
  std::unordered_map<std::string, Kept> tables;  // by file
};

TableCache& Tables() {
  // Never destroyed: a page thread may still load while the process ends.
  alignas(TableCache) static unsigned char storage[sizeof(TableCache)];
  static TableCache* cache = new (storage) TableCache;
  return *cache;
}

// With only letters, digits, '_' and '-' allowed, a name cannot hold a slash or dot and so cannot
// lead out of the resource folder. Empty passes here: for the language it selects the default
// file, and for the library Load refuses it itself.
bool ValidName(const std::string& s) {
  if (s.size() > 64) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

bool Unescape(const std::string& in, std::string* out, std::string* why) {
  out->clear();
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '\\') {
      *out += in[i++];
      continue;
    }
    if (++i >= in.size()) return *why = "'\\' at the end of the text", false;
    // `i` stands on the character after the backslash, and the loop relies on TakeEscape to move
    // it past the escape.
    if (!TakeEscape(in, &i, out, why)) return false;
  }
  return true;
}

// Counting '\r' as blank makes files with CRLF line ends read the same as others.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

bool ParseTextTable(const std::string& content, const std::string& where,
                    std::map<unsigned, std::string>* texts, std::string* error) {
  // All or nothing: `fail` empties the table again, so a caller never sees the texts before a bad
  // line.
  texts->clear();
  size_t pos = 0, lineNo = 0;
  auto fail = [&](const std::string& why) {
    if (error) *error = where + ":" + std::to_string(lineNo) + ": " + why;
    texts->clear();
    return false;
  };
  while (pos < content.size()) {
    std::string line = NextLine(content, &pos);
    ++lineNo;
    // Drops a UTF-8 byte order mark, which would otherwise stand where the first line's number is
    // expected.
    if (lineNo == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    while (!line.empty() && IsBlank(line.back())) line.pop_back();
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size() || line[i] == '#') continue;
    size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == digits) return fail("a text line must start with its number");
    // At most five digits keeps std::stoul well within range. Leading zeros count, so 000012 is
    // refused although its value would fit.
    if (i - digits > 5) return fail("text number out of range");
    unsigned long id = std::stoul(line.substr(digits, i - digits));
    if (id > 65535) return fail("text number out of range");
    if (i < line.size() && !IsBlank(line[i])) return fail("blank expected after the number");
    while (i < line.size() && IsBlank(line[i])) ++i;
    std::string raw = line.substr(i), why, text;
    if (!raw.empty() && raw[0] == '"') {
      if (raw.size() < 2 || raw.back() != '"') return fail("unterminated quoted text");
      raw = raw.substr(1, raw.size() - 2);
    }
    if (!Unescape(raw, &text, &why)) return fail(why);
    // emplace leaves an existing entry alone and reports it, which is how a repeated number is
    // caught.
    if (!texts->emplace(unsigned(id), text).second)
      return fail("text " + std::to_string(id) + " given twice");
  }
  return true;
}

ResourceModule ResourceModule::Load(const std::string& library, const std::string& language,
                                    std::string* error) {
  ResourceModule m;
  if (library.empty() || !ValidName(library) || !ValidName(language)) {
    if (error) *error = "invalid resource library name \"" + library + "\" / \"" + language + "\"";
    return m;
  }
  auto data = std::make_shared<Data>();
  data->library = library;
  data->language = language;
  data->folder = ResourceDir() + "/" + library;
  std::string file = data->folder + "/" + (language.empty() ? std::string("default") : language) + ".txt";
  TableCache& cache = Tables();
  const bool keep = CachedReadsInterval().count() > 0;
  std::string stamp;
  if (keep) {
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> g(cache.lock);
    auto it = cache.tables.find(file);
    if (it != cache.tables.end() && now - it->second.checked < CachedReadsInterval()) {
      return it->second.module;
    }
    // The lock is not held while the file is stamped. Another thread may add a table in that time
    // and make the map rehash, which invalidates iterators, so the entry is looked up again.
    g.unlock();
    stamp = FileStamp(file);
    g.lock();
    it = cache.tables.find(file);
    if (it != cache.tables.end() && it->second.stamp == stamp) {
      it->second.checked = now;
      return it->second.module;
    }
  }
  std::string content;
  switch (ReadWholeFile(file, &content)) {
    case ReadResult::kMissing:
      if (error) *error = "resource library not found: " + file;
      return m;
    case ReadResult::kError:
      if (error) *error = "resource library cannot be read: " + file;
      return m;
    case ReadResult::kOk: break;
  }
  if (!ParseTextTable(content, file, &data->texts, error)) return m;
  m.data_ = std::move(data);
  if (keep) {
    std::lock_guard<std::mutex> g(cache.lock);
    // Only successful loads are kept. The stamp dates from before the read, so a change made in
    // between shows as a different stamp at the next check.
    cache.tables[file] = {m, stamp, std::chrono::steady_clock::now()};
  }
  return m;
}

// An absent text and an empty one look alike here; HasString tells them apart.
std::string ResourceModule::String(unsigned id) const {
  if (!data_) return std::string();
  auto it = data_->texts.find(id);
  return it == data_->texts.end() ? std::string() : it->second;
}

bool ResourceModule::HasString(unsigned id) const {
  return data_ && data_->texts.count(id) != 0;
}

std::string ResourceModule::Library() const { return data_ ? data_->library : std::string(); }
std::string ResourceModule::Language() const { return data_ ? data_->language : std::string(); }
std::string ResourceModule::Folder() const { return data_ ? data_->folder : std::string(); }

}  // namespace plat
