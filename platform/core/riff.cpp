/*
 * Reads and writes files made of nested RIFF chunks, with reader and writer each tracking their
 * own position instead of the descriptor's. In the reader, DescendRiff checks the file header,
 * Descend searches a parent's range and stops at the data of the chunk it finds, and Ascend moves
 * past that chunk. The writer buffers small writes; BeginChunk leaves a size of zero, which the
 * matching EndChunk fills in. Its stack of open chunks lets them nest, the innermost ending first.
 */
#include "platform/riff.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/byteorder.h"

namespace plat {
namespace {

bool WriteAll(int fd, const unsigned char* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, p, n, at);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, since retrying could loop for ever.
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
    at += w;
  }
  return true;
}

}  // namespace

RiffReader::~RiffReader() { Close(); }

bool RiffReader::Open(const std::string& path) {
  Close();
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st;
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd_);
    fd_ = -1;
    // fstat may have succeeded on something that is not a regular file, leaving no useful errno;
    // it is set after close, which could change it.
    errno = EINVAL;
    return false;
  }
  size_ = uint64_t(st.st_size);
  pos_ = 0;
  return true;
}

bool RiffReader::Close() {
  if (fd_ < 0) return true;
  int rc = close(fd_);
  fd_ = -1;
  return rc == 0;
}

// Returns fewer bytes than asked only at the end of the file. An error gives -1 even after part
// was read, and the position then stands behind that part.
long long RiffReader::Read(void* buf, size_t n) {
  if (fd_ < 0) return -1;
  unsigned char* p = static_cast<unsigned char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd_, p + done, n - done, off_t(pos_));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    done += size_t(r);
    pos_ += uint64_t(r);
  }
  return (long long)done;
}

bool RiffReader::DescendRiff(uint32_t form, RiffChunk* out) {
  unsigned char h[12];
  pos_ = 0;
  if (Read(h, 12) != 12 || Le32(h) != FourCC("RIFF") || Le32(h + 8) != form) return false;
  RiffChunk c;
  c.id = Le32(h);
  c.size = Le32(h + 4);
  c.form = form;
  c.start = 12;
  // Writers that stream often leave the RIFF size wrong; the file's real end
  // bounds the search either way.
  uint64_t declared = c.size >= 4 ? uint64_t(c.size) - 4 : 0;
  // The declared size includes the four bytes of the form, hence the 4 taken off above. In a
  // 44-byte file with a size of 36, both bounds give 32 bytes from offset 12.
  c.available = (c.size == 0 || c.size == 0xFFFFFFFFu) ? size_ - 12
                                                       : std::min<uint64_t>(declared, size_ - 12);
  *out = c;
  return true;
}

// Searches from the current position, not from the parent's start, so repeated calls after Ascend
// find later chunks with the same id, and chunks already passed are not seen again.
bool RiffReader::Descend(const RiffChunk& parent, uint32_t id, RiffChunk* out) {
  const uint64_t end = parent.End();
  while (pos_ + 8 <= end) {
    unsigned char h[8];
    if (Read(h, 8) != 8) return false;
    RiffChunk c;
    c.id = Le32(h);
    c.size = Le32(h + 4);
    c.start = pos_;
    c.available = std::min<uint64_t>(c.size, end - pos_);
    if (c.id == id) {
      *out = c;
      return true;
    }
    // Chunks start at even offsets: 5 bytes of data from 20 put the next header at 26.
    pos_ = c.start + uint64_t(c.size) + (c.size & 1u);
  }
  return false;
}

void RiffReader::Ascend(const RiffChunk& chunk) {
  pos_ = chunk.start + uint64_t(chunk.size) + (chunk.size & 1u);
}

RiffWriter::~RiffWriter() {
  // Bytes still buffered are dropped here; Close is what writes them.
  if (fd_ >= 0) close(fd_);
}

bool RiffWriter::Create(const std::string& path) {
  if (fd_ >= 0) close(fd_);
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  failed_ = fd_ < 0;
  pos_ = 0;
  open_.clear();
  buf_.clear();
  return fd_ >= 0;
}

bool RiffWriter::Flush() {
  if (failed_ || fd_ < 0) return false;
  if (buf_.empty()) return true;
  // `pos_` already counts the buffered bytes, so the buffer belongs that many bytes before it.
  if (!WriteAll(fd_, buf_.data(), buf_.size(), off_t(pos_ - buf_.size()))) failed_ = true;
  buf_.clear();
  return !failed_;
}

bool RiffWriter::Write(const void* data, size_t n) {
  if (failed_ || fd_ < 0) return false;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  constexpr size_t kBuf = 64 * 1024;
  // Earlier bytes go out first, which also empties the buffer before a large block bypasses it.
  if (buf_.size() + n > kBuf && !Flush()) return false;
  if (n >= kBuf) {
    if (!WriteAll(fd_, p, n, off_t(pos_))) return !(failed_ = true);
    pos_ += n;
    return true;
  }
  buf_.insert(buf_.end(), p, p + n);
  pos_ += n;
  return true;
}

bool RiffWriter::BeginChunk(uint32_t id, uint32_t form) {
  unsigned char h[12];
  PutLe32(h, id);
  PutLe32(h + 4, 0);
  PutLe32(h + 8, form);
  uint64_t sizeAt = pos_ + 4;
  // A form of zero means a plain chunk, with only id and size in its header.
  if (!Write(h, form ? 12 : 8)) return false;
  open_.push_back(sizeAt);
  return true;
}

bool RiffWriter::EndChunk() {
  if (open_.empty() || failed_) return false;
  uint64_t sizeAt = open_.back();
  open_.pop_back();
  // For a header at 12 the size field is at 16 and the data starts at 20; ending at 25 gives 5.
  // The pad byte added below is not counted, but a form is.
  uint64_t size = pos_ - (sizeAt + 4);
  if (size & 1u) {
    unsigned char pad = 0;
    if (!Write(&pad, 1)) return false;
  }
  if (size > 0xFFFFFFFFull) return false;
  unsigned char s[4];
  PutLe32(s, uint32_t(size));
  // The zero written by BeginChunk may still be buffered; flushed after the real size, it would
  // overwrite it.
  if (!Flush()) return false;
  if (!WriteAll(fd_, s, 4, off_t(sizeAt))) return !(failed_ = true);
  return true;
}

bool RiffWriter::Close() {
  if (fd_ < 0) return false;
  // A write that already failed was reported by that call; here only the
  // data still buffered and the close itself count.
  bool ok = failed_ || Flush();
  if (close(fd_) != 0) ok = false;
  fd_ = -1;
  return ok;
}

}  // namespace plat
