// Buffered RIFF file reading and writing: find chunks inside a parent, step
// out of them, create chunks whose sizes are filled in when they are closed.
// Every read is bounded by the file's real size, whatever the chunk headers
// claim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

constexpr uint32_t FourCC(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

struct RiffChunk {
  uint32_t id = 0;
  uint32_t size = 0;        // as declared in the header
  uint32_t form = 0;        // form type of a RIFF or LIST chunk
  uint64_t start = 0;       // offset of the chunk's data (after the form type)
  uint64_t available = 0;   // data bytes that really lie in the file (<= declared)
  uint64_t End() const { return start + available; }
};

class RiffReader {
 public:
  RiffReader() = default;
  ~RiffReader();
  RiffReader(const RiffReader&) = delete;
  RiffReader& operator=(const RiffReader&) = delete;

  bool Open(const std::string& path);
  bool Close();  // false when closing failed
  bool IsOpen() const { return fd_ >= 0; }
  uint64_t FileSize() const { return size_; }

  // The RIFF chunk of form `form` at the start of the file; the read position
  // is then at its first sub-chunk.
  bool DescendRiff(uint32_t form, RiffChunk* out);
  // Searches `parent` from the current read position for chunk `id`; the read
  // position is then at the chunk's first data byte.
  bool Descend(const RiffChunk& parent, uint32_t id, RiffChunk* out);
  // Moves the read position past `chunk` and its pad byte.
  void Ascend(const RiffChunk& chunk);

  // Reads up to `n` bytes at the read position; -1 on error.
  long long Read(void* buf, size_t n);
  uint64_t Position() const { return pos_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
};

class RiffWriter {
 public:
  RiffWriter() = default;
  ~RiffWriter();
  RiffWriter(const RiffWriter&) = delete;
  RiffWriter& operator=(const RiffWriter&) = delete;

  // Creates or replaces the file.
  bool Create(const std::string& path);
  // Opens a chunk; `form` != 0 writes a form type (RIFF, LIST).
  bool BeginChunk(uint32_t id, uint32_t form = 0);
  bool Write(const void* data, size_t n);
  // Closes the innermost chunk: pads it to an even length and fills in its
  // size. False when the size does not fit 32 bits or the file cannot be
  // written.
  bool EndChunk();
  // Flushes what is buffered and closes; false when that flush or the close
  // failed (earlier failures were reported by the call that met them).
  bool Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  bool Flush();
  int fd_ = -1;
  bool failed_ = false;
  uint64_t pos_ = 0;  // logical end of the file
  std::vector<uint64_t> open_;  // offsets of the size fields of open chunks
  std::vector<unsigned char> buf_;
};

}  // namespace plat
