// The desktop test fixture (private folders, language table, scripted
// message boxes) plus temporary-file folders and audio test data.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/tests/fixture.h"
#include "multimedia_header.h"
#include "core/converter_error.h"
#include "sample/audio_sample.h"

namespace sample_test {

using Bytes = std::string;

inline std::vector<short> SpeechLike(size_t samples, unsigned seed = 1) {
  std::vector<short> pcm(samples);
  uint32_t noise = seed;
  for (size_t i = 0; i < samples; ++i) {
    const double t = double(i) / 8000.0;
    const double pitch = 120.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t);
    const double env = 0.55 + 0.45 * std::sin(2 * M_PI * 3.0 * t);
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * pitch * h * t) / h;
    noise = noise * 1103515245u + 12345u;
    v = v * env * 6000.0 + double(int(noise >> 16) % 200 - 100);
    pcm[i] = short(v);
  }
  return pcm;
}

inline Bytes AsBytes(const void* data, size_t size) {
  return Bytes(static_cast<const char*>(data), size);
}
inline Bytes AsBytes(const std::vector<short>& words) {
  return AsBytes(words.data(), words.size() * sizeof(short));
}
inline std::vector<short> AsWords(const Bytes& bytes) {
  std::vector<short> w(bytes.size() / 2);
  std::memcpy(w.data(), bytes.data(), w.size() * 2);
  return w;
}

// Converts words of one format into another through the buffer converters.
inline Bytes Converted(const Bytes& in, int from, int to) {
  AudioSample s(in.data(), unsigned(in.size()), from);
  EXPECT_TRUE(s.ConvertTo(to));
  Bytes out = AsBytes(s.get_Data(), s.get_ByteLength());
  s.ReleaseData();
  return out;
}

// A message file's header for `dataSize` bytes of blocks, with the message length in the
// optional part when lengthMs is given.
// A reference text of `textLength` characters follows the six words.
inline Bytes HeaderFor(size_t dataSize, uint32_t lengthMs = 0, size_t textLength = 0) {
  MultimediaHeader h;
  if (lengthMs) {
    VQM_OptionalHeader opt{VQM_AddressWord(127, 0, 0, 1), 143, 0, lengthMs, 0, uint32_t(textLength)};
    Bytes part = AsBytes(&opt, sizeof opt) + Bytes(textLength, 'Q');
    h.set_OptionalHeader(part.data(), int(part.size()));
  }
  h.set_DataSize(dataSize);
  unsigned char buf[VQM_MAX_DATA_OFFSET];
  int n = 0;
  EXPECT_TRUE(h.Write(buf, sizeof buf, &n));
  return AsBytes(buf, size_t(n));
}

// Reads a message file's header; *dataStart gets where the blocks begin.
inline bool ParseHeader(const Bytes& file, MultimediaHeader* h, size_t* dataStart) {
  if (!h->ReadBuffer(file.data(), unsigned(file.size()))) return false;
  *dataStart = h->get_ValidHeaderLength();
  return *dataStart > 0;
}

inline std::vector<std::string> Entries(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
  }
  return names;
}

// How well b follows a: the best normalised correlation over small lags,
// taken over a window of the first second or two.
inline double Similarity(const std::vector<short>& a, const std::vector<short>& b) {
  const size_t from = 1000, to = std::min<size_t>({a.size(), b.size(), 17000});
  double best = 0;
  for (int lag = -300; lag <= 300; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = from; i + 300 < to; ++i) {
      const double x = a[i], y = b[size_t(long(i) + lag)];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

}  // namespace sample_test

class SampleTest : public CoreTest {
 protected:
  std::string tmp_ = machine_.TempDir();
  std::string work_ = machine_ / "work";

  SampleTest() { std::filesystem::create_directories(work_); }
  std::string Path(const std::string& name) const { return work_ + "/" + name; }
  void Write(const std::string& name, const sample_test::Bytes& data) { plat_test::WriteFile(Path(name), data); }
  sample_test::Bytes Read(const std::string& name) { return plat_test::ReadFile(Path(name)); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(Path(name)); }
  // Temporary files the routes left behind.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> all = sample_test::Entries(tmp_, "vqss");
    for (const auto& n : sample_test::Entries(tmp_, "ZYN")) all.push_back(n);
    for (const auto& n : sample_test::Entries(tmp_, "_ZYN")) all.push_back(n);
    return all;
  }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& b : boxes_->Boxes()) texts.push_back(b.text);
    return texts;
  }
};
