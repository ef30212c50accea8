/*
 * Gives the fuzz targets a scratch folder and file helpers that report failure by result, while
 * Fail and a failed folder creation abort the process. The folder is made on the first call to
 * Folder, directly or through FileIn, and its path is kept in one unguarded global. Until then
 * EmptyFolder does nothing.
 */
#include "fuzz_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {
namespace {

std::string made;

// rmdir removes only an empty directory, so the files go first.
void Remove() {
  EmptyFolder();
  rmdir(made.c_str());
}

}  // namespace

const std::string& Folder() {
  if (made.empty()) {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/vqfuzzXXXXXX";
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    made = tmpl;
    setenv("TMP", made.c_str(), 1);
    std::atexit(Remove);
  }
  return made;
}

std::string FileIn(const char* name) { return Folder() + "/" + name; }

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  // write may take only part of the data, so the loop resumes after the bytes taken.
  while (size > 0 && ok) {
    const ssize_t w = write(fd, data, size);
    ok = w > 0;
    if (ok) data += w, size -= size_t(w);
  }
  // close comes first so the descriptor is released even after a failed write.
  return close(fd) == 0 && ok;
}

long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

void EmptyFolder() {
  if (made.empty()) return;
  if (DIR* d = opendir(made.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") unlink((made + "/" + n).c_str());
    }
    closedir(d);
  }
}

void Fail(const char* what, int rc, int expected) {
  std::fprintf(stderr, "fuzz: %s: result %d, expected %d\n", what, rc, expected);
  std::abort();
}

}  // namespace fuzz
