// Temporary files, always made atomically: the name is chosen and the file
// created in one step, mode 0600, so nobody can slip a file or link in first.
#pragma once

#include <string>

#include "platform/file.h"

namespace plat {

// A temporary file that goes when its owner does, unless kept.
class TempFile {
 public:
  TempFile() = default;
  // Creates "<dir>/<prefix>XXXXXX<ending>", open read-write; on failure the
  // answer is not ok() and errno says why.
  static TempFile Create(const std::string& dir, const std::string& prefix, const std::string& ending = ".tmp");
  // Same, in TempDir(var).
  static TempFile CreateIn(const char* var, const std::string& prefix);
  // Takes charge of a file made by other means (nothing is opened): it goes
  // the same way unless kept.
  static TempFile Adopt(const std::string& path);

  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  // Discards the file held before.
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // The descriptor the file was made with (closed for an adopted one).
  File& file() { return file_; }

  // The file stays on disk; the name stays readable here.
  void Keep() { kept_ = true; }
  // Closes and deletes the file now, unless kept. False when it could not
  // be deleted (it is not tried again).
  bool Discard();

 private:
  std::string path_;
  File file_;
  bool kept_ = false;
};

// The same as a bare descriptor: returns it (read-write, close-on-exec), or
// -1 with errno set. `path` gets the name.
int CreateTempFile(const std::string& dir, const std::string& prefix, std::string* path,
                   const std::string& ending = ".tmp");
int CreateTempFileIn(const char* var, const std::string& prefix, std::string* path);

}  // namespace plat
