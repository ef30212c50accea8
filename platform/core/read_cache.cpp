/*
 * Holds a process-wide interval in milliseconds, mirrored in the environment so child processes
 * can inherit it, and builds text stamps from file metadata for spotting changes.
 */
#include "platform/read_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace plat {
namespace {

constexpr const char* kVariable = "VQ_CACHE_READS_MS";

std::atomic<long>& IntervalMs() {
  // Read from the environment once, on first use; negative or non-numeric text gives 0.
  static std::atomic<long> ms{[] {
    const char* v = std::getenv(kVariable);
    return v ? std::max(0L, std::atol(v)) : 0L;
  }()};
  return ms;
}

}  // namespace

void SetCachedReadsInterval(std::chrono::milliseconds interval) {
  const long ms = std::max<long>(0, long(interval.count()));
  IntervalMs().store(ms);
  setenv(kVariable, std::to_string(ms).c_str(), 1);
}

std::chrono::milliseconds CachedReadsInterval() {
  return std::chrono::milliseconds(IntervalMs().load(std::memory_order_relaxed));
}

std::string FileStamp(const std::string& path) {
  struct stat st {};
  // Any stat failure gives "-", not just a missing file.
  if (stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "." +
         std::to_string(st.st_ino) + "." + std::to_string(st.st_size);
}

}  // namespace plat
