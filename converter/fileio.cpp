/*
 * Wraps a POSIX descriptor in an object that owns it, with a negative fd_ meaning closed. Opening
 * stores the descriptor, reads and writes loop over it until the request is met, and closing
 * resets it so that the destructor does not close it again.
 */
#include "fileio.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tempfile.h"

namespace kzxcd {

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool File::OpenRead(const char* path) {
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st;
  if (fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool File::Create(const char* path) {
  fd_ = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

// Returns fewer than `n` bytes only at the end of the file. An error gives -1 even when some bytes
// have already arrived.
long long File::Read(void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd_, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += size_t(r);
  }
  return (long long)done;
}

bool File::Write(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool File::Size(uint64_t* size) const {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
  *size = uint64_t(st.st_size);
  return true;
}

bool File::Close() {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);
  // Cleared whatever close() returned, because the number may soon belong to another file.
  fd_ = -1;
  return rc == 0;
}

bool MakeTempName(std::string* path) {
  const int fd = plat::CreateTempFileIn("TMP", "_xcdtmp", path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace kzxcd
