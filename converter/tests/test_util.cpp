/*
 * Creates scratch folders, moves bytes and samples between memory and files, generates a
 * repeatable test signal and measures how closely two signals match. ReadPcm, WritePcm and
 * WriteWav only arrange bytes in little-endian order and leave the file access to ReadBytes and
 * WriteBytes, which report no errors, so a missing file reads as empty. Shell runs outside
 * commands, both to delete a TempDir and to look for sox.
 */
#include "tests/test_util.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>

namespace testutil {

TempDir::TempDir() {
  // mkdtemp fills in the X's in place, so the template has to be a writable array.
  char tmpl[] = "/tmp/vqtestXXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() { Shell("rm -rf '" + path_ + "'"); }

std::vector<std::string> TempDir::Entries(const std::string& prefix) const {
  std::vector<std::string> names;
  if (DIR* d = opendir(path_.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // A name shorter than the prefix compares unequal, and an empty prefix matches every name.
      if (n != "." && n != ".." && n.compare(0, prefix.size(), prefix) == 0) names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<int16_t> ReadPcm(const std::string& path) {
  auto b = ReadBytes(path);
  // An odd last byte is dropped.
  std::vector<int16_t> pcm(b.size() / 2);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(uint16_t(b[2 * i] | b[2 * i + 1] << 8));
  return pcm;
}

void WritePcm(const std::string& path, const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> b(pcm.size() * 2);
  for (size_t i = 0; i < pcm.size(); ++i) {
    b[2 * i] = uint8_t(uint16_t(pcm[i]));
    b[2 * i + 1] = uint8_t(uint16_t(pcm[i]) >> 8);
  }
  WriteBytes(path, b);
}

std::vector<int16_t> SpeechLike(size_t samples, int rate, uint32_t seed) {
  std::vector<int16_t> out(samples);
  uint32_t r = seed * 2654435761u + 12345;
  double phase = 0;
  for (size_t i = 0; i < samples; ++i) {
    const double t = double(i) / rate;
    const double pitch = 120 + 40 * std::sin(2 * M_PI * 0.7 * t);
    // Adding up the phase keeps the wave continuous while the pitch glides between 80 and 160 Hz.
    phase += 2 * M_PI * pitch / rate;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
    double v = 0;
    const double amps[] = {1.0, 0.6, 0.45, 0.3, 0.25, 0.15, 0.1, 0.08};
    for (int h = 0; h < 8; ++h)
      if (pitch * (h + 1) < rate / 2.0) v += amps[h] * std::sin((h + 1) * phase);
    r = r * 1664525u + 1013904223u;
    const double noise = (double(r >> 8) / double(1u << 24) - 0.5) * 0.05;
    // The amplitudes add up to 2.93, so the peak stays within 6000 * (2.93 / 2.5 + 0.025), about
    // 7182, which fits 16 bits.
    out[i] = int16_t(std::lrint(6000 * env * (v / 2.5 + noise)));
  }
  return out;
}

static void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
static void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

void WriteWav(const std::string& path, uint32_t rate, uint16_t channels, uint16_t bits,
              const std::vector<uint8_t>& data, uint32_t bytesPerSecond) {
  std::vector<uint8_t> b;
  const uint16_t align = uint16_t(channels * bits / 8);
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own first 8 bytes and counts the pad byte, which the data size
  // does not: 3 data bytes give 40 here and 3 there.
  Put32(b, uint32_t(4 + 8 + 16 + 8 + data.size() + (data.size() & 1)));
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(b, 16);
  Put16(b, 1);
  Put16(b, channels);
  Put32(b, rate);
  Put32(b, bytesPerSecond ? bytesPerSecond : rate * align);
  Put16(b, align);
  Put16(b, bits);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  Put32(b, uint32_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  if (data.size() & 1) b.push_back(0);
  WriteBytes(path, b);
}

int Shell(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  const int st = pclose(p);
  if (out) *out = s;
  // A command ended by a signal has no exit status and gives -1, as a failed popen does.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool HaveSox() { return Shell("command -v sox >/dev/null 2>&1 && command -v soxi >/dev/null 2>&1") == 0; }

Match BestMatch(const std::vector<int16_t>& a, const std::vector<int16_t>& b, int maxLag) {
  Match best{0, -1e9};
  double bestCorr = -2;
  const long n = long(std::min(a.size(), b.size()));
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    // The margin of maxLag at both ends keeps i + lag inside b and compares the same samples of a
    // at each lag. Inputs of 2 * maxLag samples or fewer leave nothing to compare, and the result
    // is then -maxLag with a ratio of minus infinity.
    for (long i = maxLag; i < n - maxLag; ++i) {
      const double x = a[size_t(i)], y = b[size_t(i + lag)];
      ab += x * y, aa += x * x, bb += y * y;
    }
    const double corr = ab / std::sqrt(aa * bb + 1e-9);
    if (corr > bestCorr) {
      bestCorr = corr;
      best.lag = lag;
    }
  }
  double sig = 0, err = 0;
  for (long i = maxLag; i < n - maxLag; ++i) {
    const double x = a[size_t(i)], y = b[size_t(i + best.lag)];
    // No gain is fitted, so a difference in level counts as error.
    sig += x * x, err += (x - y) * (x - y);
  }
  best.snrDb = 10 * std::log10(sig / (err + 1e-9));
  return best;
}

}  // namespace testutil
