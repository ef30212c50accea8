/*
 * Reads, checks, changes and writes the header of a multimedia file: 48 fixed bytes and an
 * optional part of six words followed by text. Numbers are big-endian in the file and in host
 * order in the object, and the conversion happens only in ParseFixed, FinishRead and Write. Both
 * ways of reading go through ParseFixed, which sizes the optional part, and then FinishRead, which
 * checks the whole; a failure on the way ends in DropHeader. Most setters call Finalize to renew
 * the data offset and check value, and Write refuses a header that does not validate.
 */
#include "multimedia_header.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <new>
#include <unistd.h>

#include "platform/byteorder.h"

namespace {

using plat::Be32;
using plat::Le32;
using plat::PutBe32;

// Sixteen characters without a terminating NUL, so sizeof gives exactly the length to copy and
// compare.
const char kMagic[16] = {'B', 'r', 'i', 's', 'k', 'o', 'M', 'u', 'l', 't', 'i', 'm', 'e', 'd', 'i', 'a'};

// memcpy allows the word to sit at any address; a cast pointer would need it aligned.
uint32_t HostWord(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void PutHostWord(unsigned char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Reads n bytes, going on after short reads; the count read (less than n
// only at the end of the file), or -1 on error.
long long ReadFull(int fd, unsigned char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return static_cast<long long>(got);
}

}  // namespace

MultimediaHeader::MultimediaHeader() {
  SetUpFresh();
  Finalize();
}

MultimediaHeader::~MultimediaHeader() = default;

// The data offset and check value are still 0 here, so the header does not validate until Finalize
// has filled them in.
void MultimediaHeader::SetUpFresh() {
  std::memset(&header_, 0, sizeof header_);
  std::memcpy(header_.magic, kMagic, sizeof kMagic);
  header_.type = VQM_TYPE_VBK;
  optional_.clear();
  hasHeader_ = true;
  valid_ = false;
}

// A setter on an object left without a header by a failed read starts from
// a new one, as the constructor makes it.
void MultimediaHeader::EnsureHeader() {
  if (!hasHeader_) SetUpFresh();
}

// After a failed read nothing of this file's header nor of an earlier one is
// left for a caller to take (or write) as this file's.
bool MultimediaHeader::DropHeader() {
  std::memset(&header_, 0, sizeof header_);
  optional_.clear();
  hasHeader_ = false;
  valid_ = false;
  return false;
}

// Checks the header's fields and, unless skipCheck is set, its check value. The result is worked
// out afresh on each call and kept in valid_. ParseFixed skips the check value because it first
// needs to know that the lengths can be used. A data offset behind the end of the header is
// accepted, so a gap before the data is allowed.
bool MultimediaHeader::Validate(bool skipCheck) {
  valid_ = false;
  if (!hasHeader_) return false;
  if (std::memcmp(header_.magic, kMagic, sizeof kMagic) != 0) return false;
  if (header_.reserved != 0) return false;
  if (header_.type != VQM_TYPE_VBK && header_.type != VQM_TYPE_SBC && header_.type != VQM_TYPE_FBK)
    return false;
  // The six words are converted whenever there is an optional part, so a
  // shorter one cannot be taken.
  if (header_.optionalLength != 0 && header_.optionalLength < VQM_OPTIONAL_BLOCK_SIZE) return false;
  // The sum needs 64 bits: an optional length of 0xFFFFFFF0 plus 48 would wrap to 32 in 32 bits,
  // and a data offset of 32 would then pass.
  uint64_t start = uint64_t(VQM_FIXED_HEADER_SIZE) + header_.optionalLength;
  if (header_.dataOffset < start || header_.dataOffset > VQM_MAX_DATA_OFFSET) return false;
  if (!skipCheck && ComputeCheck() != header_.check) return false;
  valid_ = true;
  return true;
}

// Adds the eleven words other than the check value, modulo 2^32, and negates the sum, so that all
// twelve words of a good header add up to 0. The magic is taken as four little-endian words, the
// same on every host. Of the optional part only the length is covered, not the content.
uint32_t MultimediaHeader::ComputeCheck() const {
  if (!hasHeader_) return 0xFFFFFFFFu;
  const auto* magic = reinterpret_cast<const unsigned char*>(header_.magic);
  uint32_t sum = Le32(magic) + Le32(magic + 4) + Le32(magic + 8) + Le32(magic + 12);
  sum += header_.version + header_.type + header_.reserved + header_.dataOffset +
         header_.dataSizeLow + header_.dataSizeHigh + header_.optionalLength;
  return 0u - sum;
}

// The data offset has to be set before the check value, which covers it. A gap that a file had
// before its data is closed by this. An object without a header stays without one.
bool MultimediaHeader::Finalize() {
  if (!hasHeader_) return Validate(false);
  header_.dataOffset = VQM_FIXED_HEADER_SIZE + header_.optionalLength;
  header_.check = ComputeCheck();
  return Validate(false);
}

// Takes the length field as it stands, without validating; a sum beyond 32 bits is held at the
// largest value instead of wrapping.
uint32_t MultimediaHeader::get_HeaderLength() const {
  uint64_t length = uint64_t(VQM_FIXED_HEADER_SIZE) + header_.optionalLength;
  return uint32_t(std::min<uint64_t>(length, std::numeric_limits<uint32_t>::max()));
}

uint32_t MultimediaHeader::get_ValidHeaderLength() {
  return Validate(false) ? get_HeaderLength() : 0;
}

uint32_t MultimediaHeader::get_Version() const { return header_.version; }

// Unlike the other setters this one does not call Finalize. The old check value no longer fits a
// changed version, so the header is not written until Finalize or another setter has run.
void MultimediaHeader::set_Version(uint32_t version) {
  EnsureHeader();
  valid_ = false;
  header_.version = version;
}

uint32_t MultimediaHeader::get_Type() const { return hasHeader_ ? header_.type : VQM_TYPE_VBK; }

void MultimediaHeader::set_Type(uint32_t type) {
  EnsureHeader();
  valid_ = false;
  header_.type = type;
  Finalize();
}

uint64_t MultimediaHeader::get_DataSize() const {
  return uint64_t(header_.dataSizeHigh) << 32 | header_.dataSizeLow;
}

void MultimediaHeader::set_DataSize(uint64_t size) {
  EnsureHeader();
  valid_ = false;
  header_.dataSizeLow = uint32_t(size);
  header_.dataSizeHigh = uint32_t(size >> 32);
  Finalize();
}

uint32_t MultimediaHeader::get_OptionalHeaderLength() const { return header_.optionalLength; }

// Expects the six words in host order with the text behind them. Null data or a length below 1
// leaves the header as it was. A part of 1 to 23 bytes is stored but makes the header invalid, and
// when memory runs out the header goes on without an optional part; the caller learns of either
// only through Validate or the getters.
void MultimediaHeader::set_OptionalHeader(const void* data, int length) {
  valid_ = false;
  if (data == nullptr || length <= 0) return;
  EnsureHeader();
  const auto* p = static_cast<const unsigned char*>(data);
  try {
    optional_.assign(p, p + length);
    header_.optionalLength = uint32_t(length);
  } catch (const std::bad_alloc&) {
    optional_.clear();
    optional_.shrink_to_fit();
    header_.optionalLength = 0;
  }
  Finalize();
}

// Gives the part back in host order, whole or not at all: with too little room nothing is copied
// and the length is 0.
bool MultimediaHeader::get_OptionalHeader(void* out, int capacity, int* length) const {
  if (length) *length = 0;
  if (optional_.empty() || out == nullptr || capacity < 0 || size_t(capacity) < optional_.size())
    return false;
  std::memcpy(out, optional_.data(), optional_.size());
  if (length) *length = int(optional_.size());
  return true;
}

// Takes the fixed header and sizes `part` for the optional part it
// announces; false when the fixed header (its check value aside) is refused.
bool MultimediaHeader::ParseFixed(const unsigned char* b, std::vector<unsigned char>* part) {
  // Validate refuses an object without a header, so the flag is set before the fields are known to
  // be good. When this method returns false, the caller has to drop them again.
  hasHeader_ = true;
  optional_.clear();
  std::memcpy(header_.magic, b, 16);
  header_.version = Be32(b + 16);
  header_.type = Le32(b + 20);  // the characters in order
  header_.reserved = Be32(b + 24);
  header_.dataOffset = Be32(b + 28);
  header_.dataSizeLow = Be32(b + 32);
  header_.dataSizeHigh = Be32(b + 36);
  header_.check = Be32(b + 40);
  header_.optionalLength = Be32(b + 44);
  if (!Validate(true)) return false;
  // Validate bounded the length by the largest data offset.
  try {
    part->resize(header_.optionalLength);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Takes the optional part as read (empty when there is none) and checks the
// whole header; a part whose six words promise more text than it holds is
// refused.
bool MultimediaHeader::FinishRead(std::vector<unsigned char> part) {
  if (!part.empty()) {
    // A part that is not empty has at least 24 bytes, as Validate has made sure, so the six words
    // are there and the subtraction below cannot wrap.
    for (size_t i = 0; i < VQM_OPTIONAL_BLOCK_SIZE; i += 4) PutHostWord(&part[i], Be32(&part[i]));
    uint32_t base64Length = HostWord(&part[20]);
    // The check value does not cover this word, so it is compared with the bytes present. A
    // smaller value is accepted and leaves bytes behind the text.
    if (base64Length > part.size() - VQM_OPTIONAL_BLOCK_SIZE) return DropHeader();
    optional_ = std::move(part);
  }
  return Validate(false) || DropHeader();
}

bool MultimediaHeader::ReadFile(const char* path) {
  if (path == nullptr) return DropHeader();
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return DropHeader();
  bool ok = ReadDescriptor(fd);
  close(fd);
  return ok;
}

// Reads from the current position and takes just the fixed header and the optional part, so
// afterwards the descriptor stands right behind them, whatever the data offset says. The caller
// keeps the descriptor and closes it.
bool MultimediaHeader::ReadDescriptor(int fd) {
  valid_ = false;
  unsigned char fixed[VQM_FIXED_HEADER_SIZE];
  if (fd < 0 || ReadFull(fd, fixed, sizeof fixed) != static_cast<long long>(sizeof fixed))
    return DropHeader();
  std::vector<unsigned char> part;
  if (!ParseFixed(fixed, &part)) return DropHeader();
  if (!part.empty() && ReadFull(fd, part.data(), part.size()) != static_cast<long long>(part.size()))
    return DropHeader();
  return FinishRead(std::move(part));
}

bool MultimediaHeader::ReadBuffer(const void* data, unsigned size) {
  valid_ = false;
  if (data == nullptr || size < VQM_FIXED_HEADER_SIZE) return DropHeader();
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::vector<unsigned char> part;
  if (!ParseFixed(bytes, &part)) return DropHeader();
  // The buffer may be longer than the header. The subtraction cannot wrap, since a size below 48
  // was refused above.
  if (uint64_t(size) - VQM_FIXED_HEADER_SIZE < part.size()) return DropHeader();
  std::copy(bytes + VQM_FIXED_HEADER_SIZE, bytes + VQM_FIXED_HEADER_SIZE + part.size(), part.begin());
  return FinishRead(std::move(part));
}

// Puts out the whole header or nothing: all refusals come before the first byte is stored, and the
// length is then 0.
bool MultimediaHeader::Write(void* out, unsigned capacity, int* length) {
  if (length) *length = 0;
  if (out == nullptr || capacity == 0 || !Validate(false)) return false;
  if (optional_.size() != header_.optionalLength) return false;
  uint64_t total = uint64_t(VQM_FIXED_HEADER_SIZE) + header_.optionalLength;
  if (capacity < total) return false;

  auto* b = static_cast<unsigned char*>(out);
  std::memcpy(b, header_.magic, 16);
  PutBe32(b + 16, header_.version);
  // The type holds its first character in the lowest byte, so "vbk " goes out in reading order,
  // unlike the big-endian numbers around it.
  for (int i = 0; i < 4; ++i) b[20 + i] = uint8_t(header_.type >> (8 * i));
  PutBe32(b + 24, header_.reserved);
  PutBe32(b + 28, header_.dataOffset);
  PutBe32(b + 32, header_.dataSizeLow);
  PutBe32(b + 36, header_.dataSizeHigh);
  PutBe32(b + 40, header_.check);
  PutBe32(b + 44, header_.optionalLength);
  if (!optional_.empty()) {
    unsigned char* p = b + VQM_FIXED_HEADER_SIZE;
    std::memcpy(p, optional_.data(), optional_.size());
    // The words are turned round in the output, not in optional_, which stays in host order for
    // the next call.
    for (size_t i = 0; i < VQM_OPTIONAL_BLOCK_SIZE; i += 4) PutBe32(p + i, HostWord(p + i));
  }
  if (length) *length = int(total);
  return true;
}
