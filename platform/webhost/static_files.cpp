// Static files of a folder. A file once found keeps its resolved path, and a
// small one its bytes, so a request for it costs no path walk and no read:
// one stat a second at most tells whether it changed. The folder itself
// comes from the configuration store on every request (the site table reads
// it again each second), and the cache is keyed by it, so a folder moved in
// the store is resolved afresh. Larger files go to the network from the file.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "host_parts.h"

namespace plat {
namespace web {

namespace {

constexpr size_t kMaxFile = 8 * 1024 * 1024;
constexpr size_t kMaxCachedFile = 256 * 1024;
constexpr size_t kMaxCacheBytes = 32 * 1024 * 1024;
constexpr size_t kMaxCacheEntries = 4096;
constexpr auto kRecheck = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

const char* TypeOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  const char* ext = dot == std::string::npos ? "" : name.c_str() + dot + 1;
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {{"css", "text/css"},       {"gif", "image/gif"},   {"png", "image/png"},
                {"jpg", "image/jpeg"},     {"jpeg", "image/jpeg"}, {"ico", "image/x-icon"},
                {"htm", "text/html"},      {"html", "text/html"},  {"js", "text/javascript"},
                {"txt", "text/plain"},     {"svg", "image/svg+xml"}};
  for (const auto& t : kTypes) {
    if (strcasecmp(ext, t.ext) == 0) return t.type;
  }
  return "application/octet-stream";
}

// What a file was when it was read.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  Identity() = default;
  explicit Identity(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim) {}
  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

struct Entry {
  std::string real;
  const char* type;
  Identity identity;
  std::shared_ptr<const std::string> bytes;  // null: sent from the file
  Clock::time_point checkedAt;
};

std::mutex g_lock;
size_t g_bytes = 0;
std::unordered_map<std::string, Entry>& Cache() {
  static auto* cache = new std::unordered_map<std::string, Entry>;  // for the process's life
  return *cache;
}

void Forget(std::unordered_map<std::string, Entry>::iterator it) {
  if (it->second.bytes) g_bytes -= it->second.bytes->size();
  Cache().erase(it);
}

// The file's resolved path below `folder`; "" when it is outside or missing.
std::string Resolve(const std::string& folder, const std::vector<std::string>& segments) {
  char base[PATH_MAX];
  if (!realpath(folder.c_str(), base)) return "";
  std::string path = base;
  for (const std::string& s : segments) path += "/" + s;
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) return "";
  const size_t b = std::strlen(base);
  if (std::strncmp(real, base, b) != 0 || (real[b] != '\0' && real[b] != '/')) return "";
  return real;
}

void Answer(const Entry& e, HttpResponse* out) {
  out->status = 200;
  out->contentType = e.type;
  out->headers.emplace_back("Cache-Control", "max-age=300");
}

}  // namespace

bool ServeFile(const std::string& folder, const std::vector<std::string>& segments, HttpResponse* out) {
  if (segments.empty()) return false;
  std::string key = folder;
  key += '\0';
  for (const std::string& s : segments) {
    // Hidden names and the ways up are never served.
    if (s.empty() || s[0] == '.' || s.find('/') != std::string::npos || s.find('\\') != std::string::npos)
      return false;
    key += '/';
    key += s;
  }
  const auto now = Clock::now();
  std::string real;
  std::shared_ptr<const std::string> known;
  Identity was{};
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = Cache().find(key);
    if (it != Cache().end()) {
      const Entry& e = it->second;
      if (e.bytes && now - e.checkedAt < kRecheck) {
        Answer(e, out);
        out->sharedBody = e.bytes;
        return true;
      }
      real = e.real;
      known = e.bytes;
      was = e.identity;
    }
  }
  if (known) {
    // Known: the same file still there is served as it was.
    struct stat st {};
    const bool same = stat(real.c_str(), &st) == 0 && Identity(st) == was;
    std::lock_guard<std::mutex> g(g_lock);
    auto it = Cache().find(key);
    if (it != Cache().end() && it->second.bytes == known) {
      if (same) {
        it->second.checkedAt = now;
        Answer(it->second, out);
        out->sharedBody = known;
        return true;
      }
      Forget(it);
    }
    real.clear();
  }
  if (real.empty()) real = Resolve(folder, segments);
  if (real.empty()) return false;
  const int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = Cache().find(key);
    if (it != Cache().end()) Forget(it);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxFile) {
    close(fd);
    return false;
  }
  Entry e{real, TypeOf(segments.back()), Identity(st), nullptr, now};
  if (static_cast<size_t>(st.st_size) <= kMaxCachedFile) {
    auto body = std::make_shared<std::string>(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < body->size()) {
      const ssize_t n = read(fd, &(*body)[got], body->size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != body->size()) return false;  // changed under the read: not served half
    e.bytes = std::move(body);
    Answer(e, out);
    out->sharedBody = e.bytes;
  } else {
    Answer(e, out);
    out->file.Reset(fd);
    out->fileSize = static_cast<uint64_t>(st.st_size);
  }
  std::lock_guard<std::mutex> g(g_lock);
  auto& cache = Cache();
  auto it = cache.find(key);
  if (it != cache.end()) Forget(it);
  const size_t size = e.bytes ? e.bytes->size() : 0;
  if (cache.size() >= kMaxCacheEntries || g_bytes + size > kMaxCacheBytes) {
    cache.clear();
    g_bytes = 0;
  }
  g_bytes += size;
  cache.emplace(std::move(key), std::move(e));
  return true;
}

}  // namespace web
}  // namespace plat
