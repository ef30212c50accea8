// The multimedia header that may lead a voice file, and the reference file
// made of that header alone: a 48-byte fixed header, then an optional part
// naming where the message lives on the messaging server (address, port,
// SSL, length in ms and the base64 text of a message reference record).
//
// File layout (numbers are 32-bit big-endian):
//   0  magic "BriskoMultimedia" (16 bytes, no terminator)
//  16  version (0 as made here; 2 for a streaming reference)
//  20  type: the four characters "vbk ", "sbc " or "fbk "
//  24  reserved, 0
//  28  data offset = 48 + optional length (at most 1000)
//  32  data size, 64 bits: low word at 32, high word at 36
//  40  check value: minus the sum of the twelve header words
//  44  optional length (0, or at least 24)
//  48  optional part: six words (address, port, SSL flag, length in ms, 0,
//      base64 length), then the base64 text
//
// The check value is taken over the words as the object holds them: the
// numeric fields as numbers, the magic and the type as the little-endian
// readings of their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr uint32_t VQM_FIXED_HEADER_SIZE = 48;
constexpr uint32_t VQM_OPTIONAL_BLOCK_SIZE = 24;   // the six words
constexpr uint32_t VQM_MAX_DATA_OFFSET = 1000;
constexpr uint32_t VQM_MAX_OPTIONAL_LENGTH = VQM_MAX_DATA_OFFSET - VQM_FIXED_HEADER_SIZE;

// A type field as the object holds it: the little-endian reading of its four
// characters.
constexpr uint32_t VQM_TypeCode(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}
constexpr uint32_t VQM_TYPE_VBK = VQM_TypeCode("vbk ");
constexpr uint32_t VQM_TYPE_SBC = VQM_TypeCode("sbc ");
constexpr uint32_t VQM_TYPE_FBK = VQM_TypeCode("fbk ");

// The fixed header as the object holds it.
struct VQM_FixedHeader {
  char magic[16];
  uint32_t version;
  uint32_t type;        // VQM_TYPE_*
  uint32_t reserved;
  uint32_t dataOffset;
  uint32_t dataSizeLow;
  uint32_t dataSizeHigh;
  uint32_t check;
  uint32_t optionalLength;
};

// The six words at the start of the optional part, in host order as
// MultimediaHeader::get_OptionalHeader hands them out; the base64 text of
// base64Length characters follows them.
struct VQM_OptionalHeader {
  uint32_t serverAddress;  // see VQM_AddressWord
  uint32_t port;
  uint32_t ssl;
  uint32_t lengthMs;
  uint32_t reserved;
  uint32_t base64Length;
};

// The address word of a.b.c.d: the network-order address read as a
// little-endian number, so the file holds the octets reversed (d c b a).
constexpr uint32_t VQM_AddressWord(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
}
// The octets of an address word, most significant octet of the address first.
inline void VQM_AddressOctets(uint32_t word, uint8_t octets[4]) {
  for (int i = 0; i < 4; ++i) octets[i] = uint8_t(word >> (8 * i));
}

class MultimediaHeader {
 public:
  // A valid "vbk " header, version 0, no data, no optional part.
  MultimediaHeader();
  ~MultimediaHeader();

  // True when magic, reserved word, type, data offset (48 + optional length
  // to 1000) and, unless skipCheck, the check value pass. A non-empty
  // optional part shorter than its six words is refused too.
  bool Validate(bool skipCheck);
  uint32_t ComputeCheck() const;
  // Data offset := 48 + optional length, check value recomputed; then
  // Validate (false).
  bool Finalize();

  uint32_t get_HeaderLength() const;
  // get_HeaderLength when the header is valid, else 0: what a reader skips
  // to reach the audio.
  uint32_t get_ValidHeaderLength();

  uint32_t get_Version() const;
  // Does not recompute the check value: Finalize afterwards.
  void set_Version(uint32_t version);
  uint32_t get_Type() const;
  void set_Type(uint32_t type);
  uint64_t get_DataSize() const;
  void set_DataSize(uint64_t size);

  uint32_t get_OptionalHeaderLength() const;
  // Stores a copy of the optional part (six host-order words, then the
  // text) and finalizes. Without data or with length <= 0 only the valid
  // flag is cleared.
  void set_OptionalHeader(const void* data, int length);
  // Copies the optional part to `out` when there is one and it fits in
  // `capacity`; false with *length 0 otherwise.
  bool get_OptionalHeader(void* out, int capacity, int* length) const;

  // Parse a header from a file, from a descriptor at its current position
  // (left behind the header), or from memory. True only when the header
  // (with its optional part) was read whole and is valid. After a failed
  // read the object holds no header: it is not valid, finalizes and writes
  // nothing, and reads back as a header without data or optional part
  // until a read succeeds or a setter builds a new header (from the one the
  // constructor makes).
  bool ReadFile(const char* path);
  bool ReadDescriptor(int fd);
  bool ReadBuffer(const void* data, unsigned size);

  // Writes the header in file byte order when it is valid and fits in
  // `capacity`; *length gets the bytes written (0 on failure).
  bool Write(void* out, unsigned capacity, int* length);

 private:
  void SetUpFresh();
  void EnsureHeader();
  bool DropHeader();
  bool ParseFixed(const unsigned char* bytes, std::vector<unsigned char>* part);
  bool FinishRead(std::vector<unsigned char> part);

  VQM_FixedHeader header_;
  std::vector<unsigned char> optional_;  // first six words in host order
  bool hasHeader_ = true;
  bool valid_ = false;
};
