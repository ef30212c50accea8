/*
 * Packs units of kUnitWords 16-bit words into blocks of records and reads them back. A block is a
 * header with its used length, then records of four sub-units each, then a trailer; the reader
 * also takes records that stand for a run of zeros. VbkReader goes over its input twice: Scan
 * checks the structure and counts units, then Next hands out words and calls NextRecord when the
 * current record or run is used up. Only Scan checks record lengths against the block, so it has
 * to succeed before Next is used.
 */
#include "vbk.h"

#include <cstring>

#include "kzxcd.h"

namespace kzxcd {
namespace {

constexpr uint8_t kMark[4] = {0xAD, 0xDE, 0xEF, 0xBE};

// Records area of the block at `off`: [6, used - 70) when the trailer mark is
// there, else [6, used).
int BlockArea(const uint8_t* p, uint32_t n, uint32_t off, uint32_t* used, uint32_t* end) {
  const uint32_t avail = n - off;
  if (avail < 2) return KZXCD_ERR_VBK_OVERRUN;
  const uint32_t u = uint32_t(p[off]) | uint32_t(p[off + 1]) << 8;
  // A block that claims less than its own header, more than a block or more
  // than the input holds cannot be walked safely.
  if (u < kBlockHeader || u > kBlockBytes || u > avail) return KZXCD_ERR_VBK_OVERRUN;
  *used = u;
  *end = (u >= kBlockHeader + kTrailerBytes && std::memcmp(p + off + u - kTrailerBytes, kMark, 4) == 0)
             ? u - kTrailerBytes
             : u;
  return KZXCD_OK;
}

// Reads the four sub-units of a record's pair-exchanged payload. Each is a
// length byte L (1..37, itself included) and L - 1 bytes of big-endian words.
int ReadSubUnits(const uint8_t* payload, uint32_t len, int16_t* out, size_t* words) {
  // Undoes the exchange by index: byte 0 is read from 1 and byte 1 from 0. With an odd length the
  // last byte has no partner and is read in place.
  auto d = [&](uint32_t i) { return (i ^ 1u) < len ? payload[i ^ 1u] : payload[i]; };
  uint32_t pos = 0;
  size_t w = 0;
  for (int s = 0; s < 4; ++s) {
    if (pos >= len) return KZXCD_ERR_VBK_RECORD_LENGTH;
    const uint32_t l = d(pos);
    // The length must be odd, since one length byte precedes whole words; 37 means 18 words. The
    // cap also keeps four sub-units within Scan's scratch buffer.
    if (l < 1 || l > 2 * kUnitWords + 1 || (l - 1) % 2 || pos + l > len) return KZXCD_ERR_VBK_RECORD_LENGTH;
    for (uint32_t i = pos + 1; i + 1 < pos + l; i += 2)
      out[w++] = int16_t(uint16_t(d(i) << 8 | d(i + 1)));
    pos += l;
  }
  *words = w;
  return KZXCD_OK;
}

}  // namespace

uint64_t PackedSize(uint64_t words, bool padded) {
  const uint64_t units = words / kUnitWords;
  const uint64_t full = units / kUnitsPerBlock, rest = units % kUnitsPerBlock;
  if (padded) return kBlockBytes * (full + (rest ? 1 : 0));
  uint64_t size = uint64_t(kFullBlockUsed) * full;
  if (rest) {
    // Five units left over make (5 + 3) / 4 = 2 records, the last with one unit and 36 * 1 + 6 =
    // 42 bytes.
    const uint64_t records = (rest + 3) / 4, last = rest - 4 * (records - 1);
    size += kBlockHeader + kTrailerBytes + kMaxRecord * (records - 1) + 36 * last + 6;
  }
  return size;
}

uint64_t Pack(const int16_t* sbc, uint64_t words, bool padded, uint8_t* out) {
  // Words past the last whole unit are dropped, and no units give no blocks.
  uint64_t units = words / kUnitWords, total = 0;
  while (units > 0) {
    uint8_t* b = out + total;
    uint32_t w = kBlockHeader;
    std::memset(b, 0, kBlockHeader);
    // Room is tested for a full record even when fewer units are left, and a record that would
    // fill the room exactly goes to the next block.
    while (units > 0 && kBlockBytes - kTrailerBytes - w > kMaxRecord) {
      const unsigned c = units < 4 ? unsigned(units) : 4u;
      uint8_t* r = b + w;
      r[0] = 0;
      r[1] = uint8_t(36 * c + 6);
      // The payload as written before the pair exchange.
      uint8_t d[4 * 37];
      uint32_t k = 0;
      for (unsigned s = 0; s < 4; ++s) {
        if (s < c) {
          d[k++] = 37;
          for (unsigned i = 0; i < kUnitWords; ++i) {
            const uint16_t v = uint16_t(*sbc++);
            d[k++] = uint8_t(v >> 8);
            d[k++] = uint8_t(v);
          }
        } else {
          // A missing unit becomes a length byte that counts only itself.
          d[k++] = 1;
        }
      }
      // k is 36 * c + 4 and so even, which gives each byte a partner: 37, h0, l0, h1 is stored as
      // h0, 37, h1, l0.
      for (uint32_t i = 0; i < k; i += 2) {
        r[2 + i] = d[i + 1];
        r[3 + i] = d[i];
      }
      w += 2 + k;
      units -= c;
    }
    std::memcpy(b + w, kMark, 4);
    std::memset(b + w + 4, 0, kTrailerBytes - 4);
    w += kTrailerBytes;
    // The used length takes in header and trailer but not the padding, because BlockArea looks for
    // the trailer at its end.
    b[0] = uint8_t(w);
    b[1] = uint8_t(w >> 8);
    if (padded) {
      std::memset(b + w, 0, kBlockBytes - w);
      w = kBlockBytes;
    }
    total += w;
  }
  return total;
}

int VbkReader::Scan(uint64_t* unitsOut) {
  uint64_t units = 0;
  int16_t scratch[4 * kUnitWords];
  for (uint32_t off = 0; off < n_;) {
    uint32_t used, end;
    if (int rc = BlockArea(p_, n_, off, &used, &end)) return rc;
    for (uint32_t pos = kBlockHeader; pos < end;) {
      if (end - pos < 2) return KZXCD_ERR_VBK_OVERRUN;
      const uint8_t* r = p_ + off + pos;
      const uint32_t type = r[0], len = r[1];
      if (type == 0x00 && (len < 6 || len > kMaxRecord)) return KZXCD_ERR_VBK_RECORD_LENGTH;
      if (type == 0xFF && len != 4) return KZXCD_ERR_VBK_SILENCE_RECORD;
      // Any other type is read like a data record; it must at least hold its
      // own two header bytes or the walk would never move on.
      if (len < 2) return KZXCD_ERR_VBK_RECORD_LENGTH;
      if (len > end - pos) return KZXCD_ERR_VBK_OVERRUN;
      if (type == 0xFF) {
        units += uint32_t(r[2]) | uint32_t(r[3]) << 8;
      } else {
        size_t w;
        if (int rc = ReadSubUnits(r + 2, len - 2, scratch, &w)) return rc;
        // A data record counts as four units even when some sub-units are empty, so the total is
        // an upper limit for what Next delivers.
        units += 4;
      }
      pos += len;
    }
    // The last padded block may be cut short, so the step is held to what is left.
    off += padded_ ? (n_ - off < kBlockBytes ? n_ - off : kBlockBytes) : used;
  }
  // A count of words has to fit the interface's 32-bit counts.
  if (units * kUnitWords > 0xFFFFFFFFull) return KZXCD_ERR_VBK_OVERRUN;
  *unitsOut = units;
  return KZXCD_OK;
}

bool VbkReader::NextRecord() {
  for (;;) {
    if (!inBlock_) {
      if (block_ >= n_) return false;
      uint32_t used;
      if (BlockArea(p_, n_, block_, &used, &end_)) return false;
      pos_ = kBlockHeader;
      inBlock_ = true;
    }
    if (pos_ + 2 > end_) {
      uint32_t used = uint32_t(p_[block_]) | uint32_t(p_[block_ + 1]) << 8;
      block_ += padded_ ? (n_ - block_ < kBlockBytes ? n_ - block_ : kBlockBytes) : used;
      inBlock_ = false;
      continue;
    }
    const uint8_t* r = p_ + block_ + pos_;
    const uint32_t len = r[1];
    pos_ += len;
    recPos_ = 0;
    if (r[0] == 0xFF) {
      zeros_ = uint64_t(uint32_t(r[2]) | uint32_t(r[3]) << 8) * kUnitWords;
      // Cleared so that Next does not hand out the previous record again after the zeros.
      recWords_ = 0;
    } else if (ReadSubUnits(r + 2, len - 2, rec_, &recWords_) != KZXCD_OK) {
      return false;
    }
    return true;
  }
}

// Picks up where the last call stopped, even inside a record or a run of zeros. Fewer than max
// words means that the input has ended or NextRecord could not read on.
size_t VbkReader::Next(int16_t* out, size_t max) {
  size_t done = 0;
  while (done < max) {
    if (zeros_ > 0) {
      const size_t z = zeros_ < max - done ? size_t(zeros_) : max - done;
      std::memset(out + done, 0, z * sizeof(int16_t));
      done += z;
      zeros_ -= z;
    } else if (recPos_ < recWords_) {
      const size_t k = recWords_ - recPos_ < max - done ? recWords_ - recPos_ : max - done;
      std::memcpy(out + done, rec_ + recPos_, k * sizeof(int16_t));
      done += k;
      recPos_ += k;
    } else if (!NextRecord()) {
      break;
    }
  }
  return done;
}

}  // namespace kzxcd
