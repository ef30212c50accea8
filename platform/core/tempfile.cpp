#include "platform/tempfile.h"

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "platform/paths.h"

namespace plat {

int CreateTempFile(const std::string& dir, const std::string& prefix, std::string* path) {
  std::string name = (dir.empty() ? std::string(".") : dir);
  if (name.back() != '/') name += '/';
  name += prefix + "XXXXXX.tmp";
  std::vector<char> buf(name.begin(), name.end());
  buf.push_back('\0');
  int fd = mkostemps(buf.data(), 4, O_CLOEXEC);
  if (fd < 0) return -1;
  fchmod(fd, 0600);
  if (path) *path = buf.data();
  return fd;
}

int CreateTempFileIn(const char* var, const std::string& prefix, std::string* path) {
  return CreateTempFile(TempDir(var), prefix, path);
}

}  // namespace plat
