#pragma once

namespace kzxcd {
// The 18-byte format block of the WAV files the library writes: PCM, mono,
// 8000 Hz, 16 bits.
const unsigned char* TargetWavFormat();
}  // namespace kzxcd
