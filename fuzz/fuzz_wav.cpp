// WAV files as users hand them to the player: the first byte picks the
// normalise mode, target level and block padding, the rest is the file. It
// goes through the WAV reader alone and through the WAV-to-voice-block
// pipeline, and the two must agree.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fuzz_util.h"
#include "kzxcd.h"

namespace {

// Resampling a low rate up to 8 kHz multiplies the data: skip inputs whose
// output would make a single run slow. Every "fmt " in the input counts, so
// the one the reader finds is among them.
bool TooSlow(const uint8_t* p, size_t n) {
  constexpr double kMaxOutputSamples = 1 << 20;
  for (size_t i = 0; i + 16 <= n; ++i) {
    if (std::memcmp(p + i, "fmt ", 4) != 0) continue;
    const uint32_t rate = uint32_t(p[i + 12]) | uint32_t(p[i + 13]) << 8 | uint32_t(p[i + 14]) << 16 |
                          uint32_t(p[i + 15]) << 24;
    if (8000.0 / std::max<uint32_t>(rate, 1) * double(n) > kMaxOutputSamples) return true;
  }
  return false;
}

constexpr double kLevels[4] = {-20.0, 0.0, -96.0, 40.0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || TooSlow(data + 1, size - 1)) return 0;
  const int mode = data[0] % 3;
  const int padded = (data[0] >> 2) & 1;
  const double level = kLevels[(data[0] >> 3) & 3];

  const std::string in = fuzz::FileIn("in.wav"), iff = fuzz::FileIn("out.iff"), vbk = fuzz::FileIn("out.vbk");
  if (!fuzz::WriteFile(in, data + 1, size - 1)) return 0;
  const int rc = KZxcdWavToIff(in.c_str(), iff.c_str(), mode, level);
  const long long pcmBytes = rc == KZXCD_OK ? fuzz::FileSize(iff) : -1;
  const int pipe = KZxcdWavToVoiceblk(in.c_str(), vbk.c_str(), mode, level, padded);

  // The pipeline passes the reader's failures on and needs the priming
  // samples of the encoder.
  const int expected = rc != KZXCD_OK ? rc : pcmBytes < 2 * KZXCD_SBC_PRIME_SAMPLES ? KZXCD_ERR_READ : KZXCD_OK;
  if (pipe != expected) fuzz::Fail("WAV to voice blocks against the WAV reader", pipe, expected);
  if (pipe == KZXCD_OK) {
    const long long blocks = fuzz::FileSize(vbk);
    if (padded && blocks % 8192 != 0) fuzz::Fail("padded voice-block file size", int(blocks), 0);
  }
  fuzz::EmptyFolder();
  return 0;
}
