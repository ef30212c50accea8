// Audio the benchmarks share: deterministic speech-like samples and a
// plain 16-bit PCM WAV writer.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace bench_audio {

// Voiced speech, roughly: harmonics of a gliding pitch under a syllable
// envelope, with a little noise; deterministic.
inline std::vector<int16_t> SpeechLike(size_t n, int rate = 8000) {
  std::vector<int16_t> out(n);
  // Fixed seed: the noise, and so the whole signal, is the same on every run, which keeps results
  // comparable.
  uint32_t r = 12345;
  double phase = 0;
  const double amps[] = {1.0, 0.6, 0.45, 0.3, 0.25, 0.15, 0.1, 0.08};
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    const double pitch = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
    // Phase is summed step by step because the pitch moves; sin(2 * pi * pitch * t) would drift
    // away from the intended glide as t grows.
    phase += 2 * M_PI * pitch / rate;
    double v = 0;
    for (int h = 0; h < 8; ++h)
      if (pitch * (h + 1) < rate / 2.0) v += amps[h] * std::sin((h + 1) * phase);
    r = r * 1664525u + 1013904223u;
    const double noise = (double(r >> 8) / double(1u << 24) - 0.5) * 0.05;
    // The eight amplitudes add up to 2.93, so the peak is below 6000 * (2.93 / 2.5 + 0.025), about
    // 7182, and the cast to 16 bits cannot overflow.
    out[i] = int16_t(std::lrint(6000 * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t)) * (v / 2.5 + noise)));
  }
  return out;
}

inline void Put(std::string& b, uint32_t v, int bytes) {
  // Low byte first, as WAV wants it: Put(b, 16, 4) appends 10 00 00 00 in hexadecimal.
  for (int i = 0; i < bytes; ++i) b.push_back(char(v >> (8 * i)));
}

inline void WriteWav(const std::string& path, const std::vector<int16_t>& samples, uint32_t rate = 8000,
                     uint16_t channels = 1) {
  const uint32_t data = uint32_t(samples.size() * 2);
  std::string b = "RIFF";
  // The RIFF size leaves out its own first 8 bytes: the 44-byte header counts as 36.
  Put(b, 36 + data, 4);
  b += "WAVEfmt ";
  Put(b, 16, 4);
  Put(b, 1, 2);
  Put(b, channels, 2);
  Put(b, rate, 4);
  Put(b, rate * channels * 2, 4);
  Put(b, channels * 2u, 2);
  Put(b, 16, 2);
  b += "data";
  Put(b, data, 4);
  for (int16_t s : samples) Put(b, uint16_t(s), 2);
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(b.data(), std::streamsize(b.size()));
}

}  // namespace bench_audio
