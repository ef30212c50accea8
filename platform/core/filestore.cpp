#include "platform/filestore.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/tempfile.h"

namespace plat {

FileLock::FileLock(const std::string& lockPath) {
  fd_ = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing drops the lock
}

ReadResult ReadWholeFile(const std::string& path, std::string* data) {
  data->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? ReadResult::kMissing : ReadResult::kError;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return ReadResult::kError;
    }
    if (n == 0) break;
    data->append(buf, size_t(n));
  }
  close(fd);
  return ReadResult::kOk;
}

namespace {

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

// umask() can only be read by setting it, which races with other threads
// creating files; the kernel reports it in /proc instead.
mode_t CurrentUmask() {
  FILE* f = fopen("/proc/self/status", "re");
  unsigned mask = 022;
  if (f) {
    char line[256];
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "Umask: %o", &mask) == 1) break;
    fclose(f);
  }
  return mode_t(mask & 0777);
}

bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Moves the new file's modification time past `old` when the clock has not
// (two replacements within one tick): readers that cache by stat() then see
// every replacement. The steps cover coarser file systems too.
void StampAfter(int fd, const timespec& old) {
  struct stat st;
  if (fstat(fd, &st) != 0 || Later(st.st_mtim, old)) return;
  for (long step : {1L, 1000000000L, 2000000000L}) {
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = old;
    times[1].tv_nsec += step;
    times[1].tv_sec += times[1].tv_nsec / 1000000000L;
    times[1].tv_nsec %= 1000000000L;
    if (futimens(fd, times) != 0) return;
    if (fstat(fd, &st) != 0 || Later(st.st_mtim, old)) return;
  }
}

}  // namespace

bool ReplaceFile(const std::string& path, const std::string& data, unsigned newMode) {
  std::string dir = ".", base = path;
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  mode_t mode;
  struct stat st;
  const bool existed = stat(path.c_str(), &st) == 0;
  if (existed) {
    mode = st.st_mode & 07777;
  } else {
    mode = mode_t(newMode) & ~CurrentUmask();
  }
  std::string tmp;
  int fd = CreateTempFile(dir, "." + base + ".", &tmp);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, data) && fchmod(fd, mode) == 0;
  if (ok && existed) StampAfter(fd, st.st_mtim);
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

}  // namespace plat
