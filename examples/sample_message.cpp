// sample_message <message.vbk>
//
// Makes the player's sample voice message: a few seconds of synthetic
// speech stored through the converter as voice blocks behind a message
// header, as the server keeps messages.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "sample/audio_sample.h"

namespace {

constexpr int kRate = 8000;
constexpr double kSeconds = 4.0;

// Voiced speech, roughly: a gliding pitch with falling harmonics under a
// syllable-rate envelope.
std::vector<int16_t> SpeechLike(size_t n) {
  std::vector<int16_t> out(n);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / kRate;
    const double pitch = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * pitch / kRate;
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
    out[i] = int16_t(std::lrint(6000 * (0.55 + 0.45 * std::sin(2 * M_PI * 3 * t)) * v));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sample_message <message.vbk>\n");
    return 2;
  }
  const std::string out = argv[1], pcm = out + ".pcm";
  const std::vector<int16_t> speech = SpeechLike(size_t(kSeconds * kRate));
  {
    std::ofstream f(pcm, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(speech.data()), std::streamsize(speech.size() * 2));
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", pcm.c_str());
      return 1;
    }
  }
  std::remove(out.c_str());
  AudioSample converter;
  const bool ok = converter.set_AudioFileFormatS(pcm, VQdc_enFormatIff, out, VQdc_enFormatVbk, false);
  std::remove(pcm.c_str());
  if (!ok) {
    std::fprintf(stderr, "the converter did not make %s\n", out.c_str());
    return 1;
  }
  return 0;
}
