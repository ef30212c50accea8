// Voice-block data as it comes from the server: the first byte picks padded
// or unpadded blocks, the rest is the data. It goes through the unpacker and
// through the voice-block-to-WAV pipeline, and the two must agree.
#include <cstdint>
#include <vector>

#include "fuzz_util.h"
#include "kzxcd.h"

namespace {

// Silence records let a few bytes claim hours of audio; keep each input
// quick by not expanding more than this.
constexpr unsigned kMaxUnpackWords = 1u << 20;
constexpr unsigned kMaxFileWords = 1u << 17;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 0xFFFFFFFFu) return 0;
  const int padded = data[0] & 1;
  const uint8_t* vbk = data + 1;
  const unsigned bytes = unsigned(size - 1);

  unsigned needed = 0;
  const int scan = KZxcdVoiceblkToSbc(vbk, bytes, nullptr, &needed, padded);
  if (scan == KZXCD_OK && needed > kMaxUnpackWords) return 0;

  long long words = -1;  // words the unpacker handed out
  if (scan == KZXCD_OK && needed > 0) {
    std::vector<short> sbc(needed);
    unsigned count = needed;
    const int rc = KZxcdVoiceblkToSbc(vbk, bytes, sbc.data(), &count, padded);
    if (rc != KZXCD_OK) fuzz::Fail("unpack after a clean size query", rc, KZXCD_OK);
    if (count > needed) fuzz::Fail("unpack wrote more words than the size query", int(count), int(needed));
    words = count;
  } else if (scan == KZXCD_OK) {
    words = 0;
  }
  if (needed > kMaxFileWords) return 0;

  const std::string in = fuzz::FileIn("in.vbk"), out = fuzz::FileIn("out.wav");
  if (!fuzz::WriteFile(in, vbk, bytes)) return 0;
  const int rc = KZxcdVoiceblkToWav(in.c_str(), out.c_str(), padded);
  if (rc != scan) fuzz::Fail("voice blocks to WAV against the unpacker", rc, scan);
  if (rc == KZXCD_OK) {
    // The first frame, every further (partial) frame, the flush: a frame's
    // samples each.
    const long long frameWords = KZXCD_SBC_FRAME_WORDS;
    const long long rest = words > frameWords ? (words - frameWords + frameWords - 1) / frameWords : 0;
    const long long samples = words > 0 ? KZXCD_SBC_FRAME_SAMPLES * (1 + rest) : 0;
    const long long wav = fuzz::FileSize(out);
    if (wav != 46 + 2 * samples) fuzz::Fail("WAV file size", int(wav), int(46 + 2 * samples));
  }
  fuzz::EmptyFolder();
  return 0;
}
