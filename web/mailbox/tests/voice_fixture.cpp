/*
 * Makes synthetic voice for the tests and reads back what was made from it. Generated PCM passes
 * through raw, WAV and voice block files in a temporary folder and returns as bytes; the long
 * variant repeats coded SBC frames instead of coding more PCM. For the way back, sox and soxi run
 * as shell commands whose output is parsed. Failed conversions and sox runs come back as empty
 * vectors or ok = false, so callers have to check for them.
 */
#include "voice_fixture.h"

#include <dirent.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "kzxcd.h"
#include "platform/test_dirs.h"

namespace voice_test {

std::vector<int16_t> SpeechLike(size_t samples, uint32_t seed) {
  std::vector<int16_t> pcm(samples);
  // Unsigned arithmetic wraps modulo 2^32, so one seed gives the same noise on each run.
  uint32_t noise = seed * 2654435761u + 1;
  double phase = 0;
  for (size_t i = 0; i < samples; ++i) {
    const double t = double(i) / 8000.0;
    const double pitch = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
    // Summed step by step instead of taken as pitch * t, so the waveform has no jumps while the
    // pitch glides between 80 and 160 Hz.
    phase += 2 * M_PI * pitch / 8000.0;
    const double syllable = 0.55 + 0.45 * std::sin(2 * M_PI * 3.0 * t);
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    noise = noise * 1664525u + 1013904223u;
    // The upper 16 bits, centred on zero and divided by 64, add noise of at most 512 either way.
    v = v * syllable * 5000 + (int32_t(noise >> 16) - 32768) / 64.0;
    pcm[i] = int16_t(std::lround(std::max(-32000.0, std::min(32000.0, v))));
  }
  return pcm;
}

std::vector<uint8_t> VoiceBlocks(const std::vector<int16_t>& pcm) {
  // The folder and its three files go on return; the bytes are read before that.
  plat_test::TempFolder dir;
  const std::string raw = dir / "in.raw", wav = dir / "in.wav", vbk = dir / "in.vbk";
  WriteBytes(raw, pcm.data(), pcm.size() * 2);
  if (KZxcdIffToWav(raw.c_str(), wav.c_str()) != KZXCD_OK) return {};
  if (KZxcdWavToVoiceblk(wav.c_str(), vbk.c_str(), KZXCD_NORM_NONE, 0, 1) != KZXCD_OK) return {};
  return ReadBytes(vbk);
}

std::vector<uint8_t> LongVoiceBlocks(unsigned seconds) {
  // Coded on the first call and reused afterwards. A failure is kept as an empty vector, so later
  // calls return empty too.
  static const std::vector<short> ten = [] {
    const std::vector<uint8_t> vbk = VoiceBlocks(SpeechLike(10 * 8000, 3));
    unsigned words = 0;
    if (vbk.empty() || KZxcdVoiceblkToSbc(vbk.data(), unsigned(vbk.size()), nullptr, &words, 1) != KZXCD_OK)
      return std::vector<short>();
    std::vector<short> sbc(words);
    if (KZxcdVoiceblkToSbc(vbk.data(), unsigned(vbk.size()), sbc.data(), &words, 1) != KZXCD_OK) return std::vector<short>();
    sbc.resize(words - words % 36);  // whole frames: 36 words for 256 samples
    return sbc;
  }();
  if (ten.empty()) return {};
  // Rounded up to whole frames: one second is (8000 + 255) / 256 = 32 frames, or 1152 words. As
  // ten is not empty it holds at least one frame, so the modulo below does not divide by zero.
  const size_t frames = (size_t(seconds) * 8000 + 255) / 256, tenFrames = ten.size() / 36;
  std::vector<short> sbc;
  sbc.reserve(frames * 36);
  for (size_t f = 0; f < frames; ++f) {
    const short* frame = ten.data() + (f % tenFrames) * 36;
    sbc.insert(sbc.end(), frame, frame + 36);
  }
  // Asked twice: without a buffer for the size needed, then with one for the bytes.
  unsigned bytes = 0;
  if (KZxcdSbcToVoiceblk(sbc.data(), unsigned(sbc.size()), nullptr, &bytes, 1) != KZXCD_OK) return {};
  std::vector<uint8_t> out(bytes);
  if (KZxcdSbcToVoiceblk(sbc.data(), unsigned(sbc.size()), out.data(), &bytes, 1) != KZXCD_OK) return {};
  out.resize(bytes);
  return out;
}

namespace {
// Collects the standard output of a shell command. The status is 0 when it exited with 0, and -1
// when no pipe could be opened.
std::string Run(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *status = -1;
    return out;
  }
  char buf[4096];
  // Drained before pclose, which waits for the child: a full pipe would otherwise keep it from
  // ending.
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  *status = pclose(pipe);
  return out;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}
}  // namespace

// Runs soxi once per property and gives up if the first run fails. The path stands in single
// quotes, so it must not contain one.
SoxInfo Soxi(const std::string& path) {
  SoxInfo info;
  int status = 0;
  const std::string q = "'" + path + "'";
  info.rate = atoi(Run("soxi -r " + q + " 2>/dev/null", &status).c_str());
  if (status != 0) return info;
  info.channels = atoi(Run("soxi -c " + q + " 2>/dev/null", &status).c_str());
  info.samples = atoll(Run("soxi -s " + q + " 2>/dev/null", &status).c_str());
  info.encoding = Trimmed(Run("soxi -e " + q + " 2>/dev/null", &status));
  info.ok = status == 0;
  return info;
}

std::vector<int16_t> SoxDecode(const std::string& path) {
  plat_test::TempFolder dir;
  const std::string raw = dir / "out.raw";
  int status = 0;
  Run("sox '" + path + "' -t raw -e signed-integer -b 16 -c 1 -r 8000 '" + raw + "' 2>&1", &status);
  if (status != 0) return {};
  const std::vector<uint8_t> bytes = ReadBytes(raw);
  std::vector<int16_t> pcm(bytes.size() / 2);
  // Joined low byte first: 0x34 0x12 gives 0x1234.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return pcm;
}

double Rms(const std::vector<int16_t>& pcm) {
  // Avoids dividing by zero for an empty vector.
  if (pcm.empty()) return 0;
  double sum = 0;
  for (int16_t s : pcm) sum += double(s) * s;
  return std::sqrt(sum / double(pcm.size()));
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const void* data, size_t size) {
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
}

std::string Base64Lines(const std::vector<uint8_t>& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form 24 bits, taken out as four 6-bit letters; absent bytes count as zero and
    // their letters become '='. The single byte 0x4D gives "TQ==".
    const uint32_t b = uint32_t(bytes[i]) << 16 | (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    line += kAlphabet[b >> 18 & 63];
    line += kAlphabet[b >> 12 & 63];
    line += i + 1 < bytes.size() ? kAlphabet[b >> 6 & 63] : '=';
    line += i + 2 < bytes.size() ? kAlphabet[b & 63] : '=';
    // Letters come in fours, so a line reaches exactly 76 after 57 bytes.
    if (line.size() >= 76) {
      out += line + "\r\n";
      line.clear();
    }
  }
  if (!line.empty()) out += line + "\r\n";
  return out;
}

// In the order readdir gives, unsorted. A folder that cannot be opened looks like an empty one.
std::vector<std::string> FolderEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  }
  return names;
}

}  // namespace voice_test
