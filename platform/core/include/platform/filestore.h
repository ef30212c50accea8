// Small building blocks for the file-backed stores (INI files, registry):
// an exclusive lock on a lock file that several processes share, whole-file
// reads, and atomic replacement (write a temporary file beside the target,
// then rename it over), so a reader sees either the old or the new content
// and never a half-written file.
#pragma once

#include <string>

namespace plat {

// Holds flock(LOCK_EX) on `lockPath` (created mode 0600 when missing) for
// its lifetime. Locked() is false when the lock file could not be opened.
class FileLock {
 public:
  explicit FileLock(const std::string& lockPath);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool Locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class ReadResult { kOk, kMissing, kError };

// Reads the whole file into *data (bytes as they are).
ReadResult ReadWholeFile(const std::string& path, std::string* data);

// Writes `data` to a temporary file in the target's folder, flushes it and
// renames it over `path`. An existing file keeps its permission bits (a new
// one gets `newMode` less the umask) and gets a later modification time, even
// within one clock tick. False (target untouched) on any error.
bool ReplaceFile(const std::string& path, const std::string& data, unsigned newMode);

}  // namespace plat
