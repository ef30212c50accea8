// fuzz_seeds <folder>: writes the seed inputs of the fuzz targets into
// <folder>/vbk and <folder>/wav. Each starts with the targets' option byte.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kzxcd.h"

namespace {

// The two sines sum to less than 1.5, so samples stay within ±6000 and fit int16_t without
// clipping.
std::vector<int16_t> Tone(size_t n, int rate) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    out[i] = int16_t(std::lrint(4000 * (std::sin(2 * M_PI * 150 * t) + 0.5 * std::sin(2 * M_PI * 450 * t))));
  }
  return out;
}

// A failed open leaves the stream in a failed state, so the writes do nothing and the result is
// false.
bool Save(const std::string& path, uint8_t option, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.put(char(option));
  f.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(f);
}

// Appends the low n bytes of v, lowest first: 80 in two bytes becomes 50 00 in hex.
void Put(std::string& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(char(v >> (8 * i)));
}

std::string Wav(uint32_t rate, uint16_t channels, uint16_t bits, const std::string& data) {
  std::string b = "RIFF";
  // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for the
  // data header make 36.
  Put(b, uint32_t(36 + data.size()), 4);
  b += "WAVEfmt ";
  Put(b, 16, 4);
  Put(b, 1, 2);
  Put(b, channels, 2);
  Put(b, rate, 4);
  Put(b, rate * channels * bits / 8, 4);
  Put(b, channels * bits / 8u, 2);
  Put(b, bits, 2);
  b += "data";
  Put(b, uint32_t(data.size()), 4);
  return b + data;
}

std::string Samples16(const std::vector<int16_t>& s) {
  std::string b;
  for (int16_t v : s) Put(b, uint16_t(v), 2);
  return b;
}

// Voice blocks of `samples` samples of tone, made by the library.
std::string Blocks(size_t samples, int padded) {
  std::vector<int16_t> pcm = Tone(samples, 8000);
  std::vector<unsigned char> state(KZXCD_ENCODER_STATE_SIZE);
  unsigned words = 0, bytes = 0;
  // A null output only asks for the size; the second call, with the same input and mode, fills a
  // buffer of that many words.
  KZxcdIffToSbc(state.data(), pcm.data(), unsigned(pcm.size()), nullptr, &words, KZXCD_CHUNK_WHOLE);
  std::vector<short> sbc(words);
  if (KZxcdIffToSbc(state.data(), pcm.data(), unsigned(pcm.size()), sbc.data(), &words, KZXCD_CHUNK_WHOLE) ||
      KZxcdSbcToVoiceblk(sbc.data(), words, nullptr, &bytes, padded))
    return {};
  std::string out(bytes, '\0');
  if (KZxcdSbcToVoiceblk(sbc.data(), words, out.data(), &bytes, padded)) return {};
  // The second call may update bytes, so the string is cut to what it reports.
  out.resize(bytes);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const std::string vbk = std::string(argv[1]) + "/vbk", wav = std::string(argv[1]) + "/wav";
  fs::create_directories(vbk);
  fs::create_directories(wav);

  const std::string padded = Blocks(2000, 1), unpadded = Blocks(1000, 0);
  // An unpadded block of one silence record of 3 units, then a data record.
  std::string silence;
  // The length counts the whole block: 6 header bytes (this field and the next), the 4-byte
  // silence record and 70 bytes of data record, 80 in all.
  Put(silence, 6 + 4 + 70, 2);
  Put(silence, 0, 4);
  // The explicit length keeps the trailing zero byte, where a plain C string would end after
  // three.
  silence += std::string("\xFF\x04\x03\x00", 4);
  silence += std::string("\xAD\xDE\xEF\xBE", 4) + std::string(66, '\0');
  silence += unpadded;

  std::string eight;
  // 8-bit WAV samples are unsigned around 128: a value of 5120 becomes 128 + 20 = 148.
  for (int16_t v : Tone(1100, 11025)) eight.push_back(char(128 + v / 256));
  std::vector<int16_t> stereo;
  // Each mono sample goes in twice, as left and right of one frame.
  for (int16_t v : Tone(2205, 44100)) stereo.insert(stereo.end(), {v, v});

  // An empty string means Blocks failed. The option byte must match how the blocks were made,
  // since the voice-block target reads padding from its lowest bit.
  const bool ok = !padded.empty() && !unpadded.empty() &&
                  Save(vbk + "/padded", 1, padded) && Save(vbk + "/unpadded", 0, unpadded) &&
                  Save(vbk + "/silence", 0, silence) &&
                  Save(wav + "/8k-mono-16", 0, Wav(8000, 1, 16, Samples16(Tone(800, 8000)))) &&
                  Save(wav + "/11k-mono-8", 1, Wav(11025, 1, 8, eight)) &&
                  Save(wav + "/44k-stereo-16", 2 | 4, Wav(44100, 2, 16, Samples16(stereo)));
  if (!ok) {
    std::fprintf(stderr, "fuzz_seeds: could not make the seeds\n");
    return 1;
  }
  return 0;
}
