// Temporary files, always made atomically: the name is chosen and the file
// created in one step, mode 0600, so nobody can slip a file or link in first.
#pragma once

#include <string>

namespace plat {

// Creates "<dir>/<prefix>XXXXXX.tmp" and returns its open descriptor
// (read-write, close-on-exec), or -1 with errno set. `path` gets the name.
int CreateTempFile(const std::string& dir, const std::string& prefix, std::string* path);

// Same, in TempDir(var).
int CreateTempFileIn(const char* var, const std::string& prefix, std::string* path);

}  // namespace plat
