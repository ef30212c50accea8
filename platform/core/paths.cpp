#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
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

std::string RegistryDirName() {
  std::string d = Env("VQ_REGISTRY_DIR");
  if (d.empty()) {
    std::string x = Env("XDG_DATA_HOME");
    d = (x.empty() ? Home() + "/.local/share" : x) + "/vqdc/registry";
  }
  return d;
}

std::string RegistryDir() {
  std::string d = RegistryDirName();
  MakeDirs(d, 0700);
  return d;
}

namespace {

std::mutex g_sharedTempLock;
std::string g_sharedTemp = "/tmp";

std::string SharedTempBase() {
  std::lock_guard<std::mutex> guard(g_sharedTempLock);
  return g_sharedTemp;
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Why `d` is no private folder of this user ("" when it is one). The folder
// is opened without following a link, so what is checked (and, with
// `tighten`, closed to others) is the very folder the name stands for.
std::string PrivateFolderProblem(const std::string& d, bool tighten) {
  int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd < 0) {
    const int openErrno = errno;
    if (lstat(d.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return d + " is a symbolic link";
    if (openErrno == ENOTDIR) return d + " is not a folder";
    errno = openErrno;
    return ErrnoText("cannot open " + d);
  }
  std::string problem;
  if (fstat(fd, &st) != 0) {
    problem = ErrnoText("cannot read " + d);
  } else if (!S_ISDIR(st.st_mode)) {
    problem = d + " is not a folder";
  } else if (st.st_uid != geteuid()) {
    problem = d + " belongs to user " + std::to_string(st.st_uid);
  } else if ((st.st_mode & 0077) != 0) {
    if (!tighten) problem = d + " is open to other users";
    else if (fchmod(fd, 0700) != 0) problem = ErrnoText("cannot close " + d + " to other users");
  }
  close(fd);
  return problem;
}

// Makes `d` unless something stands there, then takes it only when it is
// our private folder.
std::string TakeFolder(const std::string& d) {
  if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoText("cannot create " + d);
  return PrivateFolderProblem(d, true);
}

// The parent of the folder under home must not be one others can change.
std::string HomeParentProblem(const std::string& parent) {
  if (!MakeDirs(parent, 0700)) return ErrnoText("cannot create " + parent);
  struct stat st;
  if (stat(parent.c_str(), &st) != 0) return ErrnoText("cannot read " + parent);
  if (st.st_uid != geteuid() && st.st_uid != 0) return parent + " belongs to user " + std::to_string(st.st_uid);
  if ((st.st_mode & 0022) != 0) return parent + " may be changed by other users";
  return std::string();
}

bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

void SetSharedTempBaseForTests(const std::string& dir) {
  std::lock_guard<std::mutex> guard(g_sharedTempLock);
  g_sharedTemp = dir.empty() ? std::string("/tmp") : dir;
}

std::string RuntimeDir() { return RuntimeDir(nullptr); }

std::string RuntimeDir(std::string* error) {
  if (error) error->clear();
  // A folder named in the environment is made if missing but never changed.
  const char* named = nullptr;
  std::string d = Env("VQ_RUNTIME_DIR");
  if (!d.empty()) {
    named = "VQ_RUNTIME_DIR";
  } else {
    std::string x = Env("XDG_RUNTIME_DIR");
    if (!x.empty()) {
      d = x + "/vqdc";
      named = "XDG_RUNTIME_DIR";
    }
  }
  if (named) {
    struct stat st;
    std::string problem = !MakeDirs(d, 0700) && lstat(d.c_str(), &st) != 0
                              ? ErrnoText("cannot create " + d)
                              : PrivateFolderProblem(d, false);
    if (problem.empty()) return d;
    Fail(error, "No private runtime folder: " + problem + " (from " + named + "). Make it a folder of " +
                    "this user that only this user can enter (mode 0700), or point " + named +
                    " at one.");
    return std::string();
  }

  // The shared temporary folder lets anyone make the name first: whatever
  // stands there and is not our private folder is passed over for a folder
  // under home, where only this user can make one.
  const std::string shared = SharedTempBase();
  const std::string tmp = shared + "/vqdc-" + std::to_string(getuid());
  const std::string tmpProblem = TakeFolder(tmp);
  if (tmpProblem.empty()) return tmp;

  std::string homeProblem;
  const std::string home = Env("HOME");
  std::string fallback;
  if (home.empty() || home[0] != '/') {
    homeProblem = "HOME is not set to a folder, so there is no folder under home to use instead";
  } else {
    const std::string parent = home + "/.cache";
    fallback = parent + "/vqdc-run";
    homeProblem = HomeParentProblem(parent);
    if (homeProblem.empty()) homeProblem = TakeFolder(fallback);
    if (homeProblem.empty()) return fallback;
  }
  Fail(error, "No private runtime folder: " + tmpProblem + ", and " + homeProblem +
                  ". Set XDG_RUNTIME_DIR to a folder that only this user can enter (mode 0700), or " +
                  "remove what stands in the way.");
  return std::string();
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
