// Level normaliser for raw PCM files: removes the DC offset, measures the
// level and scales it to a target with clipping.
#pragma once

#include <cstdint>

namespace kzxcd {

struct NormaliseParams {
  double fullScale = 32767.0;  // clip level and 0 dBFS reference
  double targetLevel = 0.0;    // dB relative to full scale
  int32_t sampleCount = 0;
  double mean = 0.0;
  double level = 0.0;  // measured, finally in dBFS
  double gain = 1.0;
  int32_t clipCount = 0;
};

// mode 1 measures the active speech level, any other the level above a
// fixed threshold. Returns 0 or a normaliser result code.
int Normalise(const char* inPath, const char* outPath, uint32_t headerBytes, int mode, NormaliseParams* p);

}  // namespace kzxcd
