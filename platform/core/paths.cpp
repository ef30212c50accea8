#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

std::string Home() {
  std::string h = Env("HOME");
  return h.empty() ? std::string("/tmp") : h;
}

bool IsDir(const std::string& p) {
  struct stat st;
  return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  if (IsDir(path)) return true;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      std::string part = path.substr(0, pos);
      if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
  }
  return IsDir(path);
}

std::string WindowsDir() {
  std::string d = Env("VQ_WINDIR");
  if (d.empty()) {
    std::string x = Env("XDG_CONFIG_HOME");
    d = (x.empty() ? Home() + "/.config" : x) + "/vqdc";
  }
  MakeDirs(d, 0755);
  return d;
}

std::string RegistryDir() {
  std::string d = Env("VQ_REGISTRY_DIR");
  if (d.empty()) {
    std::string x = Env("XDG_DATA_HOME");
    d = (x.empty() ? Home() + "/.local/share" : x) + "/vqdc/registry";
  }
  MakeDirs(d, 0700);
  return d;
}

std::string RuntimeDir() {
  std::string d = Env("VQ_RUNTIME_DIR");
  if (d.empty()) {
    std::string x = Env("XDG_RUNTIME_DIR");
    d = x.empty() ? "/tmp/vqdc-" + std::to_string(getuid()) : x + "/vqdc";
  }
  if (!MakeDirs(d, 0700)) return std::string();
  struct stat st;
  // Somebody else's folder, or one others can write to, is no place for our
  // sockets and shared memory.
  if (lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 0077) != 0)
    return std::string();
  return d;
}

std::string ResourceDir() {
  std::string d = Env("VQ_RESOURCE_DIR");
  if (!d.empty()) return d;
#ifdef VQ_DEFAULT_RESOURCE_DIR
  return VQ_DEFAULT_RESOURCE_DIR;
#else
  return "/usr/share/vqdc/resources";
#endif
}

std::string TempDir(const char* var) {
  std::string d = var ? Env(var) : std::string();
  if (IsDir(d)) return d;
  d = Env("TMPDIR");
  if (IsDir(d)) return d;
  return IsDir("/tmp") ? std::string("/tmp") : std::string(".");
}

}  // namespace plat
