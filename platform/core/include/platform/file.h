// A file descriptor with one owner: closed when the owner goes, and reads and
// writes that carry on through short transfers and interrupted calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

class File {
 public:
  enum class Access { kRead, kWrite, kReadWrite };
  // Open flags, or-ed together.
  static constexpr unsigned kCreate = 1;       // made when missing
  static constexpr unsigned kTruncate = 2;     // emptied
  static constexpr unsigned kExclusive = 4;    // with kCreate: refused when it exists
  static constexpr unsigned kNoDirectory = 8;  // a folder is refused (EISDIR)

  File() = default;
  // Takes charge of an open descriptor.
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens close-on-exec, closing what was open before; a file it creates
  // gets `mode` less the umask, an existing one keeps its own. False with
  // errno set.
  bool Open(const std::string& path, Access access, unsigned flags = 0, unsigned mode = 0666);
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Reads at the file position until `n` bytes or the end; -1 on an error.
  long long ReadAll(void* buf, size_t n);
  // True only when all `n` bytes were written.
  bool WriteAll(const void* buf, size_t n);
  // The same at `offset`, leaving the file position alone.
  long long ReadAt(void* buf, size_t n, uint64_t offset) const;
  bool WriteAt(const void* buf, size_t n, uint64_t offset);

  bool Size(uint64_t* size) const;
  // The file position; -1 on an error.
  long long Position() const;
  bool Seek(uint64_t offset);
  bool Truncate(uint64_t size);
  // Sends the written data to the disk.
  bool Sync();

  // False when closing reported an error (data may not have reached disk).
  bool Close();
  // Lets go of the descriptor without closing it.
  int Release();

 private:
  int fd_ = -1;
};

}  // namespace plat
