// Machine-wide places the system's services use. Each comes from an
// environment variable so tests (and packagers) can move it; the defaults
// are per-user folders.
//
//   VQ_WINDIR        folder of bare-named INI files (the "Windows directory")
//   VQ_REGISTRY_DIR  root of the file-backed registry store
//   VQ_RUNTIME_DIR   sockets and shared objects (created with mode 0700)
//   VQ_RESOURCE_DIR  language resource tables
#pragma once

#include <string>

namespace plat {

std::string WindowsDir();
std::string RegistryDir();
// Creates the folder (mode 0700) if needed; empty string when it cannot be
// made or is not a private folder of this user.
std::string RuntimeDir();
std::string ResourceDir();

// Creates every missing folder of `path` with `mode`; true when it exists.
bool MakeDirs(const std::string& path, unsigned mode);

// The folder temporary files go to: the folder named by the environment
// variable `var` (TMP or TEMP, as the caller's module uses) when it exists,
// else the system temporary folder, else the current folder.
std::string TempDir(const char* var = "TMP");

}  // namespace plat
