// Plain file handles for the converter's raw PCM and voice-block files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kzxcd {

class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool OpenRead(const char* path);
  // Creates or truncates; an existing file keeps its mode.
  bool Create(const char* path);
  bool IsOpen() const { return fd_ >= 0; }
  // Fills as much of `n` as the file has; -1 on error.
  long long Read(void* buf, size_t n);
  // True only when all `n` bytes were written.
  bool Write(const void* buf, size_t n);
  bool Size(uint64_t* size) const;
  // False when closing reported an error (data may not have reached disk).
  bool Close();

 private:
  int fd_ = -1;
};

// Makes a fresh temporary file "_xcdtmp..." (mode 0600) in the folder of
// TMP, else the system temporary folder; false when none can be made.
bool MakeTempName(std::string* path);

// Deletes the file; false when it cannot be removed.
bool RemoveFile(const std::string& path);

}  // namespace kzxcd
