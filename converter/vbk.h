// Voice blocks: the server's storage form of SBC words.
#pragma once

#include <cstdint>
#include <cstddef>

namespace kzxcd {

constexpr unsigned kUnitWords = 18;
constexpr unsigned kBlockBytes = 8192;
constexpr unsigned kTrailerBytes = 70;
constexpr unsigned kBlockHeader = 6;
constexpr unsigned kMaxRecord = 150;
constexpr unsigned kUnitsPerBlock = 216;
constexpr unsigned kFullBlockUsed = 8176;

// Bytes that packing `words` SBC words takes (words a multiple of 18).
uint64_t PackedSize(uint64_t words, bool padded);

// Packs; `out` must hold PackedSize bytes. Returns the bytes written.
uint64_t Pack(const int16_t* sbc, uint64_t words, bool padded, uint8_t* out);

// Walks voice blocks: validates every block and record, then hands out the
// SBC words in order, expanding silence on the fly so that a caller can
// stream a message without holding all its words.
class VbkReader {
 public:
  VbkReader(const uint8_t* data, uint32_t size, bool padded) : p_(data), n_(size), padded_(padded) {}

  // Validates everything; `units` gets the units the blocks claim (four per
  // data record). Returns 0 or the code of the first damaged record.
  int Scan(uint64_t* units);

  // After a successful Scan: copies up to `max` further words to `out`;
  // returns how many (0 at the end).
  size_t Next(int16_t* out, size_t max);

 private:
  bool NextRecord();  // loads the next record's words; false at the end
  const uint8_t* p_;
  uint32_t n_;
  bool padded_;
  // Walk position.
  uint32_t block_ = 0, pos_ = 0, end_ = 0;
  bool inBlock_ = false;
  // Words of the current record not yet handed out.
  int16_t rec_[4 * kUnitWords] = {};
  size_t recWords_ = 0, recPos_ = 0;
  uint64_t zeros_ = 0;
};

}  // namespace kzxcd
