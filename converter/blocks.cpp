// The exported voice-block packer and unpacker.
#include "kzxcd.h"
#include "vbk.h"

using namespace kzxcd;

namespace {
// Only the low byte counts: 0x101 means padded, while 2 and 0x100 do not.
bool IsPadded(int padded) { return (padded & 0xFF) == 1; }
}  // namespace

// Works in two steps: with *byteCount at zero it only stores the size needed, and vbkOut may be
// null. Otherwise *byteCount is the buffer's size going in and the bytes written coming out.
extern "C" KZXCD_API KZxcdResult KZxcdSbcToVoiceblk(const short* sbc, unsigned wordCount, void* vbkOut,
                                                    unsigned* byteCount, int padded) {
  if (!sbc || !byteCount) return KZXCD_ERR_NULL_POINTER;
  if (wordCount % kUnitWords) return KZXCD_ERR_BAD_LENGTH;
  const uint64_t needed = PackedSize(wordCount, IsPadded(padded));
  // The size is computed in 64 bits, so one that does not fit the 32-bit count is refused instead
  // of cut short.
  if (needed > 0xFFFFFFFFull) return KZXCD_ERR_BAD_LENGTH;
  if (*byteCount == 0) {
    *byteCount = unsigned(needed);
    return KZXCD_OK;
  }
  if (*byteCount < needed) return KZXCD_ERR_BUFFER_TOO_SMALL;
  if (!vbkOut) return KZXCD_ERR_NULL_POINTER;
  *byteCount = 0;
  if (wordCount == 0) return KZXCD_OK;
  *byteCount = unsigned(Pack(sbc, wordCount, IsPadded(padded), static_cast<uint8_t*>(vbkOut)));
  return KZXCD_OK;
}

// The same two steps as the packer, but *wordCount counts 16-bit words, not bytes.
extern "C" KZXCD_API KZxcdResult KZxcdVoiceblkToSbc(const void* vbk, unsigned byteCount, short* sbcOut,
                                                    unsigned* wordCount, int padded) {
  if (!vbk || !wordCount) return KZXCD_ERR_NULL_POINTER;
  VbkReader reader(static_cast<const uint8_t*>(vbk), byteCount, IsPadded(padded));
  uint64_t units = 0;
  // The blocks are scanned before anything is stored, so even a size query reports bad input and
  // leaves *wordCount as it was.
  if (int rc = reader.Scan(&units)) return rc;
  const unsigned needed = unsigned(units * kUnitWords);
  if (*wordCount == 0) {
    *wordCount = needed;
    return KZXCD_OK;
  }
  if (*wordCount < needed) return KZXCD_ERR_BUFFER_TOO_SMALL;
  if (!sbcOut) return KZXCD_ERR_NULL_POINTER;
  *wordCount = 0;
  *wordCount = unsigned(reader.Next(sbcOut, needed));
  return KZXCD_OK;
}
