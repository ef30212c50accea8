#include "wave/speed_change.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ini.h"
#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"

namespace {

class SpeedTest : public ::testing::Test {
 protected:
  plat_test::IsolatedMachine machine_;
  void Set(const char* key, const char* value) { ASSERT_TRUE(plat::ProfileWriteValue("Audio", key, value, "vqdc.ini")); }
};

// Samples that tell where they came from and are large enough that the
// fades show: 1000 + position.
std::vector<short> Ramp(int n) {
  std::vector<short> v(n);
  for (int i = 0; i < n; ++i) v[i] = short(1000 + i % 20000);
  return v;
}

short Fade(short s, int i) {
  static const double f[5] = {0.05, 0.1, 0.2, 0.4, 0.8};
  return short(int(s * f[i]));
}

TEST_F(SpeedTest, SlowFillInputSizeFillsOneBuffer) {
  struct Case {
    const char* frame;  // nullptr: not set
    unsigned bytes;
    int index;
    int expected;
  } cases[] = {
      {nullptr, 16384, 0, 10752}, {nullptr, 16384, 1, 12288}, {"100", 16384, 0, 10800},
      {"100", 16384, 1, 12000},   {"0", 16384, 0, 10752},     {nullptr, 100, 0, 0},
      {nullptr, 16384, 3, 16384}, {nullptr, 16384, 7, 16384},
  };
  for (const Case& c : cases) {
    if (c.frame) Set("BasicFrameLength", c.frame);
    EXPECT_EQ(SlowFillInputSize(c.bytes, c.index), c.expected) << (c.frame ? c.frame : "-") << " " << c.index;
    if (c.frame) {
      ASSERT_TRUE(plat::ProfileDeleteKey("Audio", "BasicFrameLength", "vqdc.ini"));
    }
  }
}

TEST_F(SpeedTest, SlowFillAlgorithmOutsideTheTablesIsTwo) {
  EXPECT_EQ(ReadSlowFillAlgorithm(), 2);
  for (auto [text, expected] : std::vector<std::pair<const char*, int>>{
           {"0", 0}, {"4", 4}, {"1", 1}, {"5", 2}, {"-1", 2}, {"9", 2}, {"x", 0} /* no digits read as 0 */}) {
    Set("Slow Fill Algorithm", text);
    EXPECT_EQ(ReadSlowFillAlgorithm(), expected) << text;
  }
  EXPECT_EQ(SpeedFactor(-1), 1.0);
  EXPECT_EQ(SpeedFactor(6), 1.0);
  EXPECT_EQ(SpeedFactor(5), 2.0);
}

TEST(DropFrames, OutputLengthsForEachFastSpeed) {
  struct Case {
    int kept, dropped, frame, in, out;
  } cases[] = {
      {4, 4, 128, 8192, 4096},  // 7 groups of 512 kept, then 4 whole frames
      {3, 1, 128, 8192, 6144},  // 15 groups of 384, then 3 frames
      {3, 2, 128, 8192, 4992},  // 12 groups of 384, then 3 frames
      {4, 4, 128, 100, 0},      // shorter than one frame
      {4, 4, 128, 0, 0},
      {3, 1, 128, 300, 256},    // no whole group: two frames
  };
  for (const Case& c : cases) {
    std::vector<short> s = Ramp(c.in + 1);
    int n = c.in;
    DropFrames(c.kept, c.dropped, c.frame, &n, s.data());
    EXPECT_EQ(n, c.out) << c.kept << "/" << c.dropped << " of " << c.in;
  }
}

TEST(DropFrames, DoubleSpeedKeepsEveryOtherHalfWithFadesAndAPlainTail) {
  std::vector<short> in = Ramp(8192), s = in;
  int n = 8192;
  DropFrames(4, 4, 128, &n, s.data());
  ASSERT_EQ(n, 4096);
  for (int g = 0; g < 7; ++g) {
    const short* out = s.data() + g * 512;
    const short* src = in.data() + g * 1024;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(out[i], Fade(src[i], i)) << g;
      EXPECT_EQ(out[511 - i], Fade(src[511 - i], i)) << g;
    }
    EXPECT_EQ(std::vector<short>(out + 5, out + 507), std::vector<short>(src + 5, src + 507)) << g;
  }
  // The four frames after the last group come unfaded from input 7168.
  EXPECT_EQ(std::vector<short>(s.begin() + 3584, s.begin() + 4096),
            std::vector<short>(in.begin() + 7168, in.begin() + 7680));
}

TEST(DropFrames, BadArgumentsLeaveTheSamplesAlone) {
  std::vector<short> s = Ramp(1024), copy = s;
  for (auto [kept, dropped, frame] : std::vector<std::tuple<int, int, int>>{{0, 0, 128}, {3, 1, 0}, {3, -1, 128}}) {
    int n = 1024;
    DropFrames(kept, dropped, frame, &n, s.data());
    EXPECT_EQ(n, 1024);
    EXPECT_EQ(s, copy);
  }
}

struct Slowed {
  std::vector<short> in, out;
  int n;
};

Slowed Slow(int kept, int added, int table, int samples, int capacity = 8192) {
  Slowed r{Ramp(samples), std::vector<short>(capacity, short(0x7777)), samples};
  RepeatFrames(kept, added, table, 128, &r.n, r.in.data(), r.out.data(), capacity);
  return r;
}

TEST(RepeatFrames, TwoThirdsSpeedRepeatsTheSecondFrameWithFadesOnlyAtTheRepeat) {
  Slowed r = Slow(2, 1, 2, 5376);  // the input SlowFillInputSize gives
  ASSERT_EQ(r.n, 8064);            // 21 groups of three frames
  for (int g : {0, 1, 20}) {
    const short* o = r.out.data() + g * 384;
    const short* f0 = r.in.data() + g * 256;
    const short* f1 = f0 + 128;
    // Frame 0 joins the previous group's repeat without a fade.
    EXPECT_EQ(std::vector<short>(o, o + 128), std::vector<short>(f0, f0 + 128)) << g;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(o[255 - i], Fade(f1[127 - i], i)) << g;  // first copy fades out
      EXPECT_EQ(o[256 + i], Fade(f1[i], i)) << g;        // the repeat fades in
    }
    EXPECT_EQ(o[128], f1[0]);
    EXPECT_EQ(o[383], f1[127]);
  }
}

TEST(RepeatFrames, SilenceTablesPutAQuietFrameBetweenFadedOnes) {
  for (int table : {0, 1}) {
    Slowed r = Slow(2, 1, table, 5376);
    ASSERT_EQ(r.n, 8064) << table;
    for (int g : {0, 7}) {
      const short* o = r.out.data() + g * 384;
      const short* f0 = r.in.data() + g * 256;
      EXPECT_EQ(std::vector<short>(o + 256, o + 384), std::vector<short>(128, 0)) << table;
      EXPECT_EQ(o[255], Fade(f0[255], 0)) << table;  // before the silence
      EXPECT_EQ(o[0], Fade(f0[0], 0)) << table;      // after the previous one
      EXPECT_EQ(o[127], f0[127]) << table;
    }
  }
}

TEST(RepeatFrames, TablesOutsideTheRangeBehaveAsTableTwo) {
  Slowed two = Slow(3, 1, 2, 6144);
  EXPECT_EQ(two.n, 8192);
  for (int table : {5, -1, 9}) {
    Slowed r = Slow(3, 1, table, 6144);
    EXPECT_EQ(r.n, two.n) << table;
    EXPECT_EQ(r.out, two.out) << table;
  }
}

TEST(RepeatFrames, StopsAtAnIncompleteFrameAndAtTheOutputsEnd) {
  struct Case {
    int kept, added, table, samples, capacity, out;
  } cases[] = {
      {2, 1, 4, 256, 8192, 256},   // frame 2 would come from the next group
      {2, 1, 3, 256, 8192, 384},   // repeats frame 0 of its own group
      {2, 1, 2, 300, 8192, 384},   // a partial group adds nothing
      {2, 1, 2, 127, 8192, 0},     // shorter than one frame
      {2, 1, 2, 5376, 300, 256},   // never past the caller's room
      {0, 1, 2, 5376, 8192, 0},    // no such group
      {2, 5, 2, 5376, 8192, 0},
  };
  for (const Case& c : cases) {
    Slowed r = Slow(c.kept, c.added, c.table, c.samples, c.capacity);
    EXPECT_EQ(r.n, c.out) << c.kept << "/" << c.added << " t" << c.table << " n" << c.samples;
  }
  // Table 3 at (2, 1) plays frames 0, 1, 0: the third one is faded both ways.
  Slowed r = Slow(2, 1, 3, 256);
  EXPECT_EQ(r.out[256], Fade(r.in[0], 0));
  EXPECT_EQ(r.out[383], Fade(r.in[127], 0));
}

}  // namespace
