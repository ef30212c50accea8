/*
 * Owns one POSIX file descriptor and wraps the system calls on it. A descriptor below 0 means
 * closed; moving hands it over, and closing or destroying gives it up. The whole-buffer reads and
 * writes loop over short transfers and repeat calls that a signal interrupted.
 */
#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.Release()) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the file it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

bool File::Open(const std::string& path, Access access, unsigned flags, unsigned mode) {
  Close();
  int oflags = O_CLOEXEC;
  oflags |= access == Access::kRead ? O_RDONLY : access == Access::kWrite ? O_WRONLY : O_RDWR;
  if (flags & kCreate) oflags |= O_CREAT;
  if (flags & kTruncate) oflags |= O_TRUNC;
  if (flags & kExclusive) oflags |= O_EXCL;
  const int fd = ::open(path.c_str(), oflags, mode_t(mode));
  if (fd < 0) return false;
  struct stat st;
  // Opening a directory for reading succeeds, so its type has to be checked afterwards. A failing
  // fstat is reported as EISDIR too.
  if ((flags & kNoDirectory) && (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    ::close(fd);
    // Set after close, which may change errno.
    errno = EISDIR;
    return false;
  }
  fd_ = fd;
  return true;
}

// Answers fewer than n bytes only at the end of the file, and -1 on an error even if some bytes
// were already read.
long long File::ReadAll(void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(fd_, p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += size_t(r);
  }
  return (long long)done;
}

bool File::WriteAll(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure; otherwise the loop might never end.
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

long long File::ReadAt(void* buf, size_t n, uint64_t offset) const {
  char* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < n) {
    // pread leaves the file position alone, so ReadAt does not disturb ReadAll or Position.
    const ssize_t r = ::pread(fd_, p + done, n - done, off_t(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += size_t(r);
  }
  return (long long)done;
}

bool File::WriteAt(const void* buf, size_t n, uint64_t offset) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t w = ::pwrite(fd_, p, n, off_t(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
    offset += uint64_t(w);
  }
  return true;
}

bool File::Size(uint64_t* size) const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  *size = uint64_t(st.st_size);
  return true;
}

long long File::Position() const { return (long long)::lseek(fd_, 0, SEEK_CUR); }

bool File::Seek(uint64_t offset) { return ::lseek(fd_, off_t(offset), SEEK_SET) == off_t(offset); }

bool File::Truncate(uint64_t size) { return ::ftruncate(fd_, off_t(size)) == 0; }

// fdatasync flushes the data and the size, but need not flush times.
bool File::Sync() { return ::fdatasync(fd_) == 0; }

bool File::Close() {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);
  // Cleared even if close failed: Linux has already released the number, and a second close could
  // hit a file opened since.
  fd_ = -1;
  return rc == 0;
}

// Gives up ownership without closing; the caller must now close the descriptor.
int File::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace plat
