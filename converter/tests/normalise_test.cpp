// The level normaliser on raw PCM files.
#include <gtest/gtest.h>

#include <cmath>

#include "kzxcd.h"
#include "normalise.h"
#include "tests/test_util.h"

using namespace testutil;

namespace {

// Runs the level normaliser from file to file and checks both the measured values and the written
// samples. Measure is the common path: it writes the input, sets full scale and target in the
// parameters, calls Normalise and reads the output back if that succeeded. The level, gain, mean
// and counts come back in the same parameter object. Mode 1 measures the level of active speech
// and mode 2 an RMS level with a threshold; some tests feed a measured level or an output into a
// second run.
std::vector<int16_t> Sine(size_t n, double amp, double freq = 1000) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = int16_t(std::lrint(amp * std::sin(2 * M_PI * freq * double(i) / 8000)));
  return s;
}

struct Result {
  int rc;
  kzxcd::NormaliseParams p;
  std::vector<int16_t> out;
};

// The header length is in bytes, not samples. Each call overwrites in.pcm and out.pcm, so a later
// run needs results that are already in memory.
Result Measure(const TempDir& d, const std::vector<int16_t>& in, int mode, double target, uint32_t header = 0) {
  WritePcm(d.File("in.pcm"), in);
  Result r;
  r.p.fullScale = 32767.0;
  r.p.targetLevel = target;
  r.rc = kzxcd::Normalise(d.File("in.pcm").c_str(), d.File("out.pcm").c_str(), header, mode, &r.p);
  if (r.rc == 0) r.out = ReadPcm(d.File("out.pcm"));
  return r;
}

TEST(Normaliser, SilenceAndDcKeepUnitGain) {
  TempDir d;
  for (int mode : {1, 2})
    for (int16_t level : {int16_t(0), int16_t(1000)}) {
      auto r = Measure(d, std::vector<int16_t>(20000, level), mode, -20);
      ASSERT_EQ(r.rc, 0);
      EXPECT_EQ(r.p.gain, 1.0) << "mode " << mode << " level " << level;
      // A constant level of 1000 comes out as 0: the mean is removed from the samples, and what
      // remains has no level to scale, hence the gain of exactly 1.
      EXPECT_EQ(r.out, std::vector<int16_t>(20000, 0)) << "mode " << mode << " level " << level;
    }
}

TEST(Normaliser, ThresholdedRmsOfASine) {
  TempDir d;
  auto r = Measure(d, Sine(16000, 10000), 2, -20);
  ASSERT_EQ(r.rc, 0);
  // The expected level is the plain RMS of the sine, 7071 against 32767, or about -13.3 dB. At 8
  // samples a cycle two of them are zero; leaving those out would raise the level by 1.25 dB, so
  // quiet samples within a loud signal must still count.
  EXPECT_NEAR(r.p.level, 20 * std::log10(10000 / std::sqrt(2.0)) - 20 * std::log10(32767.0), 0.05);
  // From -13.3 dB to -20 dB takes about -6.7 dB, a factor of 0.46.
  EXPECT_NEAR(r.p.gain, 0.46, 0.01);
  EXPECT_EQ(r.p.clipCount, 0);
  int peak = 0;
  for (int16_t s : r.out) peak = std::max(peak, std::abs(int(s)));
  EXPECT_NEAR(peak, 10000 * r.p.gain, 2);

  // Never above the -30 dB threshold: nothing counted, gain 1.
  auto quiet = Measure(d, Sine(16000, 1000), 2, -20);
  ASSERT_EQ(quiet.rc, 0);
  EXPECT_EQ(quiet.p.gain, 1.0);
}

TEST(Normaliser, SpeechLevelReachesItsTarget) {
  TempDir d;
  // Speech with pauses: the active level ignores the pauses.
  auto speech = SpeechLike(40000);
  // A quarter of the signal becomes silence, which would pull down an average taken over the whole
  // file.
  for (size_t i = 10000; i < 20000; ++i) speech[i] = 0;
  auto r = Measure(d, speech, 1, -26);
  ASSERT_EQ(r.rc, 0);
  // Guards against an input that already sits at the target, which would make the second
  // measurement prove nothing.
  EXPECT_NE(r.p.gain, 1.0);
  // Measuring the output again finds it at the target.
  auto again = Measure(d, r.out, 1, -26);
  ASSERT_EQ(again.rc, 0);
  EXPECT_NEAR(again.p.level, -26.0, 0.3);
}

TEST(Normaliser, ClipsAtFullScaleAndCountsIt) {
  TempDir d;
  std::vector<int16_t> in = {32767, -32767, 100, -100};
  in.resize(4000, 0);
  for (size_t i = 4; i < in.size(); ++i) in[i] = int16_t(i % 2 ? 20000 : -20000);
  // First learn the level, then ask for twice the gain: the full-scale
  // samples clip, and so does everything else.
  auto probe = Measure(d, in, 2, 0);
  ASSERT_EQ(probe.rc, 0);
  // 6.0206 dB is a factor of 2: samples of 20000 would become 40000 and are limited, while the two
  // of size 100 reach only 200.
  auto r = Measure(d, in, 2, probe.p.level + 6.0206);
  ASSERT_EQ(r.rc, 0);
  EXPECT_GT(r.p.clipCount, 3000);
  // The limit is symmetric, so -32768 must not appear in the output either.
  for (int16_t s : r.out) EXPECT_LE(std::abs(int(s)), 32767);

  // A sample that scales to exactly full scale counts as clipped.
  std::vector<int16_t> exact(400, 0);
  // Equal and opposite peaks keep the mean at 0, so removing it does not move them away from full
  // scale.
  exact[0] = 32767, exact[1] = -32767;
  auto e = Measure(d, exact, 2, 0);
  ASSERT_EQ(e.rc, 0);
  auto same = Measure(d, exact, 2, e.p.level);  // gain 1
  ASSERT_EQ(same.rc, 0);
  EXPECT_DOUBLE_EQ(same.p.gain, 1.0);
  EXPECT_EQ(same.p.clipCount, 2);
}

TEST(Normaliser, HeaderIsCopiedAndLeftOutOfTheLevel) {
  TempDir d;
  // A large constant value makes a header that leaks into the measurement easy to notice: counted
  // as samples, it would shift the mean to about 90.
  std::vector<int16_t> in(22, int16_t(0x7F7F));  // 44 header bytes
  const auto body = Sine(8000, 10000);
  in.insert(in.end(), body.begin(), body.end());
  auto r = Measure(d, in, 2, -20, 44);
  ASSERT_EQ(r.rc, 0);
  EXPECT_NEAR(r.p.mean, 0.0, 1.0);
  EXPECT_EQ(r.p.sampleCount, 8000);
  // The header must come through byte for byte, with neither gain nor mean removal applied.
  EXPECT_EQ(std::vector<int16_t>(r.out.begin(), r.out.begin() + 22), std::vector<int16_t>(22, int16_t(0x7F7F)));
}

TEST(Normaliser, Errors) {
  TempDir d;
  EXPECT_EQ(Measure(d, {}, 2, -20).rc, KZXCD_ERR_NRM_EMPTY_INPUT);
  // 22 samples are 44 bytes, so the header takes the whole file and nothing is left to measure.
  EXPECT_EQ(Measure(d, std::vector<int16_t>(22, 1), 1, -20, 44).rc, KZXCD_ERR_NRM_EMPTY_INPUT);
  kzxcd::NormaliseParams p;
  EXPECT_EQ(kzxcd::Normalise(nullptr, "x", 0, 2, &p), KZXCD_ERR_NRM_NULL_POINTER);
  EXPECT_EQ(kzxcd::Normalise("x", "y", 0, 2, nullptr), KZXCD_ERR_NRM_NULL_POINTER);
  EXPECT_EQ(kzxcd::Normalise(d.File("missing").c_str(), d.File("y").c_str(), 0, 2, &p), KZXCD_ERR_NRM_OPEN_INPUT);
  WritePcm(d.File("in.pcm"), Sine(100, 5000));
  EXPECT_EQ(kzxcd::Normalise(d.File("in.pcm").c_str(), d.File("no/dir/y").c_str(), 0, 2, &p),
            KZXCD_ERR_NRM_OPEN_OUTPUT);
}

}  // namespace
