/*
 * Makes uniquely named files that only their owner can open, and ties each one's removal to the
 * lifetime of a movable object. Creation builds a name pattern, lets the system fill and open it,
 * and hands path and descriptor to the object. Destruction and move assignment both go through
 * Discard, which closes the descriptor before unlinking the path. An empty path means there is
 * nothing to remove.
 */
#include "platform/tempfile.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/paths.h"

namespace plat {

int CreateTempFile(const std::string& dir, const std::string& prefix, std::string* path,
                   const std::string& ending) {
  std::string name = (dir.empty() ? std::string(".") : dir);
  if (name.back() != '/') name += '/';
  name += prefix + "XXXXXX" + ending;
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  // The suffix length tells mkostemps where the six X's end: "/tmp", "a" and ".txt" give
  // "/tmp/aXXXXXX.txt" with length 4.
  int fd = mkostemps(buf.data(), static_cast<int>(ending.size()), O_CLOEXEC);
  if (fd < 0) return -1;
  // Sets the mode exactly, whatever the umask took away at creation.
  fchmod(fd, 0600);
  if (path) *path = buf.data();
  return fd;
}

int CreateTempFileIn(const char* var, const std::string& prefix, std::string* path) {
  return CreateTempFile(TempDir(var), prefix, path);
}

TempFile TempFile::Create(const std::string& dir, const std::string& prefix, const std::string& ending) {
  TempFile t;
  std::string path;
  const int fd = CreateTempFile(dir, prefix, &path, ending);
  if (fd < 0) return t;
  t.path_ = std::move(path);
  t.file_ = File(fd);
  return t;
}

TempFile TempFile::CreateIn(const char* var, const std::string& prefix) { return Create(TempDir(var), prefix); }

TempFile TempFile::Adopt(const std::string& path) {
  TempFile t;
  t.path_ = path;
  return t;
}

TempFile::~TempFile() { Discard(); }

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), kept_(other.kept_) {
  // An emptied path keeps the moved-from object's destructor from unlinking the file.
  other.path_.clear();
  other.kept_ = false;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
    kept_ = other.kept_;
    other.path_.clear();
    other.kept_ = false;
  }
  return *this;
}

bool TempFile::Discard() {
  file_.Close();
  // A kept file is closed but stays on disk, and its path stays readable.
  if (kept_ || path_.empty()) return true;
  const bool removed = ::unlink(path_.c_str()) == 0;
  path_.clear();
  return removed;
}

}  // namespace plat
