// Machine-wide places the system's services use. Each comes from an
// environment variable so tests (and packagers) can move it; the defaults
// are per-user folders.
//
//   VQ_WINDIR        folder of bare-named INI files (the "Windows directory")
//   VQ_REGISTRY_DIR  root of the file-backed registry store
//   VQ_RUNTIME_DIR   sockets and shared objects (created with mode 0700)
//                    (see RuntimeDir for its defaults)
//   VQ_RESOURCE_DIR  language resource tables
#pragma once

#include <string>

namespace plat {

std::string WindowsDir();
std::string RegistryDir();
// The same folder's name, without making it.
std::string RegistryDirName();
// VQ_RUNTIME_DIR, else $XDG_RUNTIME_DIR/vqdc, else /tmp/vqdc-<uid>; created
// (mode 0700) if needed. A folder named in the environment is refused unless
// it is a private folder of this user. /tmp/vqdc-<uid> is taken only as a
// real folder of this user (closed to others if it was open); when someone
// else has put something in its place, $HOME/.cache/vqdc-run is used under
// the same rules. Empty when no folder is usable, with *error saying which
// folders were tried, what is wrong and what to do.
std::string RuntimeDir();
std::string RuntimeDir(std::string* error);

// Tests move the shared temporary folder (/tmp) the fallback is made in;
// empty restores it.
void SetSharedTempBaseForTests(const std::string& dir);
std::string ResourceDir();

// Creates every missing folder of `path` with `mode`; true when it exists.
bool MakeDirs(const std::string& path, unsigned mode);

// The folder temporary files go to: the folder named by the environment
// variable `var` (TMP or TEMP, as the caller's module uses) when it exists,
// else the system temporary folder, else the current folder.
std::string TempDir(const char* var = "TMP");

}  // namespace plat
