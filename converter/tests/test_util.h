// Helpers shared by the converter tests: a private temporary folder, file
// bytes, speech-like test signals and an independent WAV writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Names in the folder that start with `prefix`.
  std::vector<std::string> Entries(const std::string& prefix = "") const;

 private:
  std::string path_;
};

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<int16_t> ReadPcm(const std::string& path);
void WritePcm(const std::string& path, const std::vector<int16_t>& pcm);

// A voiced-speech-like signal: a few harmonics of a gliding pitch under a
// syllable envelope, with a little noise; deterministic.
std::vector<int16_t> SpeechLike(size_t samples, int rate = 8000, uint32_t seed = 1);

// Writes a PCM WAV by hand (not through the library): any rate, channels,
// bits; `data` holds the raw sample bytes.
void WriteWav(const std::string& path, uint32_t rate, uint16_t channels, uint16_t bits,
              const std::vector<uint8_t>& data, uint32_t bytesPerSecond = 0);

// Runs a shell command; returns its exit status and fills `out` with stdout.
int Shell(const std::string& cmd, std::string* out = nullptr);
bool HaveSox();

// Sample offset at which b best matches a (normalised cross-correlation),
// searched over [-maxLag, maxLag], and the signal-to-noise ratio there.
struct Match {
  int lag;
  double snrDb;
};
Match BestMatch(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int maxLag);

}  // namespace testutil
