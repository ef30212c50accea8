// voice_roundtrip [folder]
//
// Records a few seconds of synthetic speech as a 22050 Hz WAV file, stores it
// as voice blocks the way the server keeps messages, plays it back into an
// 8 kHz WAV file and reports how close the round trip came. The files stay
// in the folder given; without one they go with the temporary folder they
// were made in.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kzxcd.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 22050;
constexpr double kSeconds = 4.0;

// Voiced speech, roughly: a gliding pitch with falling harmonics under a
// syllable-rate envelope.
std::vector<int16_t> SpeechLike(size_t n, int rate) {
  std::vector<int16_t> out(n);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    const double pitch = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * pitch / rate;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    out[i] = int16_t(std::lrint(3000 * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t)) * v));
  }
  return out;
}

void Put(std::string& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(char(v >> (8 * i)));
}

bool WriteWav(const std::string& path, const std::vector<int16_t>& pcm, uint32_t rate) {
  const uint32_t data = uint32_t(pcm.size() * 2);
  std::string b = "RIFF";
  Put(b, 36 + data, 4);
  b += "WAVEfmt ";
  Put(b, 16, 4);
  Put(b, 1, 2);         // PCM
  Put(b, 1, 2);         // mono
  Put(b, rate, 4);
  Put(b, rate * 2, 4);  // bytes per second
  Put(b, 2, 2);         // block alignment
  Put(b, 16, 2);        // bits
  b += "data";
  Put(b, data, 4);
  for (int16_t s : pcm) Put(b, uint16_t(s), 2);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  return bool(f.write(b.data(), std::streamsize(b.size())));
}

std::vector<int16_t> ReadRaw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> pcm(b.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = int16_t(uint8_t(b[2 * i]) | uint8_t(b[2 * i + 1]) << 8);
  return pcm;
}

// SNR of `got` against `ref`, with `got` shifted by `lag` samples.
double SnrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, int lag) {
  double sig = 0, err = 0;
  for (long i = 64; i + 64 < long(ref.size()) && i + 64 < long(got.size()); ++i) {
    const double r = ref[size_t(i)], d = r - got[size_t(i + lag)];
    sig += r * r;
    err += d * d;
  }
  return 10 * std::log10(sig / (err + 1e-9));
}

// The coder's filter tree leaves its output a few samples ahead of the
// recording; compare at the shift that fits best.
int BestLag(const std::vector<int16_t>& ref, const std::vector<int16_t>& got) {
  int best = 0;
  for (int lag = -32; lag <= 32; ++lag)
    if (SnrDb(ref, got, lag) > SnrDb(ref, got, best)) best = lag;
  return best;
}

bool Check(const char* what, KZxcdResult rc) {
  if (rc != KZXCD_OK) std::fprintf(stderr, "%s failed: result %d\n", what, rc);
  return rc == KZXCD_OK;
}

void Show(const std::string& path, const char* what) {
  std::printf("  %-44s %9ju bytes  %s\n", path.c_str(), uintmax_t(fs::file_size(path)), what);
}

// Removes the temporary folder the run made, however the run ends.
struct TemporaryFolder {
  std::string path;
  ~TemporaryFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  TemporaryFolder made;
  if (argc > 1) {
    dir = argv[1];
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir)) {
      std::fprintf(stderr, "cannot use folder %s\n", dir.c_str());
      return 2;
    }
  } else {
    std::string tmpl = (fs::temp_directory_path() / "voice_roundtripXXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 2;
    }
    dir = made.path = tmpl;
  }
  const std::string wav = dir + "/recording.wav", vbk = dir + "/recording.vbk",
                    back = dir + "/playback.wav", ref = dir + "/recording-8k.iff",
                    got = dir + "/playback.iff";

  const std::vector<int16_t> speech = SpeechLike(size_t(kSeconds * kRate), kRate);
  if (!WriteWav(wav, speech, kRate)) {
    std::fprintf(stderr, "cannot write %s\n", wav.c_str());
    return 2;
  }
  // Mode 0, level 0 and padded blocks: what the desktop player uses.
  if (!Check("KZxcdWavToVoiceblk", KZxcdWavToVoiceblk(wav.c_str(), vbk.c_str(), KZXCD_NORM_NONE, 0.0, 1)) ||
      !Check("KZxcdVoiceblkToWav", KZxcdVoiceblkToWav(vbk.c_str(), back.c_str(), 1)) ||
      !Check("KZxcdWavToIff (reference)", KZxcdWavToIff(wav.c_str(), ref.c_str(), KZXCD_NORM_NONE, 0.0)) ||
      !Check("KZxcdWavToIff (playback)", KZxcdWavToIff(back.c_str(), got.c_str(), KZXCD_NORM_NONE, 0.0)))
    return 1;

  const std::vector<int16_t> expect = ReadRaw(ref), played = ReadRaw(got);
  std::printf("Files in %s%s:\n", dir.c_str(),
              made.path.empty() ? "" : " (removed at the end; voice_roundtrip FOLDER keeps them)");
  Show(wav, "input, 22050 Hz 16-bit mono");
  Show(vbk, "voice blocks, padded");
  Show(back, "output, 8000 Hz 16-bit mono");
  Show(ref, "input resampled to 8 kHz, raw PCM");
  Show(got, "output as raw PCM");
  std::printf("Input:       %.3f s (%zu samples at %d Hz)\n", double(speech.size()) / kRate,
              speech.size(), kRate);
  std::printf("Voice blocks: %ju of 8192 bytes\n", uintmax_t(fs::file_size(vbk) / 8192));
  std::printf("Output:      %.3f s (%zu samples at 8000 Hz)\n", played.size() / 8000.0, played.size());
  const int lag = BestLag(expect, played);
  std::printf("Round trip SNR against the 8 kHz input: %.1f dB (%.1f dB unshifted; playback %d samples ahead)\n",
              SnrDb(expect, played, lag), SnrDb(expect, played, 0), -lag);
  return 0;
}
