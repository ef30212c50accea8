// WAV and raw PCM files, checked against sox where it can judge.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "kzxcd.h"
#include "tests/test_util.h"

using namespace testutil;

namespace {

// Gives each test its own folder and points TMP at it, because NormalisingTemporaryFile looks
// there for the temporary files. TearDown clears TMP instead of restoring an earlier value.
class WavFiles : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TMP", dir.path().c_str(), 1); }
  void TearDown() override { unsetenv("TMP"); }
  std::string F(const std::string& n) const { return dir.File(n); }
  TempDir dir;
};

// Builds the 46-byte header expected for 8000 Hz, mono, 16 bits. The format block is 18 bytes long
// and ends in two zero bytes, which puts the data size at offset 42.
std::vector<uint8_t> Header46(uint32_t dataBytes) {
  std::vector<uint8_t> h = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                            18, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0,
                            2, 0, 16, 0, 0, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  // The 38 is the header without its first 8 bytes; 8193 data bytes make 38 + 8193 + 1 = 8232 with
  // the pad byte.
  const uint32_t riff = 38 + dataBytes + (dataBytes & 1);
  for (int i = 0; i < 4; ++i) h[4 + size_t(i)] = uint8_t(riff >> (8 * i)), h[42 + size_t(i)] = uint8_t(dataBytes >> (8 * i));
  return h;
}

std::vector<uint8_t> Bytes(const std::vector<int16_t>& pcm) {
  std::vector<uint8_t> b;
  for (int16_t s : pcm) b.push_back(uint8_t(uint16_t(s))), b.push_back(uint8_t(uint16_t(s) >> 8));
  return b;
}

TEST_F(WavFiles, IffToWavLayout) {
  WriteBytes(F("empty.iff"), {});
  ASSERT_EQ(KZxcdIffToWav(F("empty.iff").c_str(), F("empty.wav").c_str()), 0);
  EXPECT_EQ(ReadBytes(F("empty.wav")), Header46(0));

  std::vector<uint8_t> odd(8193);
  for (size_t i = 0; i < odd.size(); ++i) odd[i] = uint8_t(i * 7);
  WriteBytes(F("odd.iff"), odd);
  ASSERT_EQ(KZxcdIffToWav(F("odd.iff").c_str(), F("odd.wav").c_str()), 0);
  auto expect = Header46(8193);
  expect.insert(expect.end(), odd.begin(), odd.end());
  // The pad byte follows the data but is not part of its stated size of 8193.
  expect.push_back(0);
  EXPECT_EQ(ReadBytes(F("odd.wav")), expect);
}

TEST_F(WavFiles, IffToWavReadBackBySox) {
  if (!HaveSox()) GTEST_SKIP() << "sox not installed";
  const auto pcm = SpeechLike(12345);
  WritePcm(F("in.iff"), pcm);
  ASSERT_EQ(KZxcdIffToWav(F("in.iff").c_str(), F("out.wav").c_str()), 0);
  // soxi prints one value and a newline for each option, here rate, channels, bits and sample
  // count.
  for (auto q : {std::make_pair("-r", "8000\n"), std::make_pair("-c", "1\n"), std::make_pair("-b", "16\n"),
                 std::make_pair("-s", "12345\n")}) {
    std::string info;
    ASSERT_EQ(Shell(std::string("soxi ") + q.first + " '" + F("out.wav") + "'", &info), 0);
    EXPECT_EQ(info, q.second) << "soxi " << q.first;
  }
  ASSERT_EQ(Shell("sox '" + F("out.wav") + "' -t raw '" + F("back.raw") + "'"), 0);
  EXPECT_EQ(ReadBytes(F("back.raw")), ReadBytes(F("in.iff")));
}

TEST_F(WavFiles, TargetFormatIsCopiedByteForByte) {
  if (!HaveSox()) GTEST_SKIP() << "sox not installed";
  ASSERT_EQ(Shell("sox -n -r 8000 -b 16 -c 1 '" + F("in.wav") + "' synth 0.7 sine 440 vol 0.5"), 0);
  ASSERT_EQ(Shell("sox '" + F("in.wav") + "' -t raw '" + F("in.raw") + "'"), 0);
  // The input already has the target format, so the output must be the same bytes that sox
  // extracts from it.
  ASSERT_EQ(KZxcdWavToIff(F("in.wav").c_str(), F("out.iff").c_str(), 0, 0.0), 0);
  EXPECT_EQ(ReadBytes(F("out.iff")), ReadBytes(F("in.raw")));
}

// Works out the tap at offset -26 of a Hamming-windowed sinc that spans -26 to 26. With these
// constants it comes to about -0.000914.
double ExpectedFirstTap() {
  const double pi = 3.14159265359, fc = 0.53125;
  const double h = std::sin(2 * pi * fc * -26) / (pi * -26);
  const double w = 0.54 + 0.46 * std::cos(2 * pi * -26 / 53);
  return w * h;
}

TEST_F(WavFiles, ResamplesEightBitElevenKilohertz) {
  std::vector<uint8_t> x(11025);
  // Eight-bit WAV samples are unsigned around 128, so the wave runs from 28 to 228.
  for (size_t i = 0; i < x.size(); ++i) x[i] = uint8_t(128 + std::lrint(100 * std::sin(2 * M_PI * 500 * i / 11025.0)));
  x[0] = 200;
  WriteWav(F("in.wav"), 11025, 1, 8, x);
  ASSERT_EQ(KZxcdWavToIff(F("in.wav").c_str(), F("out.iff").c_str(), 0, 0.0), 0);
  const auto y = ReadPcm(F("out.iff"));
  EXPECT_NEAR(double(y.size()), 8000.0, 3.0);
  // The first output is expected to depend on the first input alone: (200 - 128) * 256 = 18432,
  // times the tap, is about -16.85. Truncation makes that -16, where rounding would give -17.
  EXPECT_EQ(y[0], int16_t(std::trunc(ExpectedFirstTap() * (200 - 128) * 256)));
}

TEST_F(WavFiles, SameRateWithWrongByteRateIsResampledNotCopied) {
  const auto pcm = SpeechLike(4000);
  // A byte rate of 15999 instead of 16000 is the one thing that sets this file apart from the
  // target format.
  WriteWav(F("in.wav"), 8000, 1, 16, Bytes(pcm), 15999);
  ASSERT_EQ(KZxcdWavToIff(F("in.wav").c_str(), F("out.iff").c_str(), 0, 0.0), 0);
  const auto y = ReadPcm(F("out.iff"));
  EXPECT_NEAR(double(y.size()), 4000.0, 2.0);
  EXPECT_NE(y, pcm);
  // The filter is nearly flat below 4 kHz and lags by 26 samples.
  EXPECT_EQ(BestMatch(pcm, y, 40).lag, 26);
}

// Zero crossings per second of the settled part of a signal.
double ToneFrequency(const std::vector<int16_t>& y, size_t rate) {
  size_t crossings = 0;
  // Needs more than 401 samples: the first and last 200 are skipped, and the unsigned subtraction
  // would wrap on very short input.
  for (size_t i = 200; i + 1 < y.size() - 200; ++i) crossings += (y[i] < 0) != (y[i + 1] < 0);
  // A tone crosses zero twice per period. For 8000 samples at 8000 Hz, 7599 pairs are compared, so
  // 1000 Hz gives about 1900 crossings.
  return crossings / 2.0 / (double(y.size() - 401) / rate);
}

TEST_F(WavFiles, SoxMadeInputsAtCommonRates) {
  if (!HaveSox()) GTEST_SKIP() << "sox not installed";
  for (int rate : {11025, 22050, 44100})
    for (int bits : {8, 16}) {
      const std::string in = F("tone" + std::to_string(rate) + "_" + std::to_string(bits) + ".wav");
      ASSERT_EQ(Shell("sox -n -r " + std::to_string(rate) + " -b " + std::to_string(bits) + " -c 1 -e " +
                    (bits == 8 ? "unsigned" : "signed") + " '" + in + "' synth 1.0 sine 1000 vol 0.5"),
                0);
      ASSERT_EQ(KZxcdWavToIff(in.c_str(), F("out.iff").c_str(), 0, 0.0), 0) << in;
      const auto y = ReadPcm(F("out.iff"));
      EXPECT_NEAR(double(y.size()), 8000.0, 4.0) << in;
      EXPECT_NEAR(ToneFrequency(y, 8000), 1000.0, 5.0) << in;
      int peak = 0;
      // The first 100 samples are left out because the filter is still filling up. Half volume is
      // 0.5 * 32768 = 16384.
      for (size_t i = 100; i < y.size(); ++i) peak = std::max(peak, std::abs(int(y[i])));
      EXPECT_NEAR(peak, 16384, 1200) << in;
    }
}

TEST_F(WavFiles, StereoIsTakenAsOneChannel) {
  if (!HaveSox()) GTEST_SKIP() << "sox not installed";
  ASSERT_EQ(Shell("sox -n -r 44100 -b 16 -c 2 '" + F("st.wav") + "' synth 1.0 sine 300 sine 500"), 0);
  ASSERT_EQ(KZxcdWavToIff(F("st.wav").c_str(), F("out.iff").c_str(), 0, 0.0), 0);
  // The 88200 interleaved samples are taken as two seconds of mono, hence 16000 rather than 8000.
  EXPECT_NEAR(double(ReadPcm(F("out.iff")).size()), 16000.0, 4.0);
}

TEST_F(WavFiles, ShortAndOverlongDataChunks) {
  // One sample to resample gives one sample.
  WriteWav(F("one.wav"), 11025, 1, 16, {0x10, 0x27});
  ASSERT_EQ(KZxcdWavToIff(F("one.wav").c_str(), F("one.iff").c_str(), 0, 0.0), 0);
  EXPECT_EQ(ReadPcm(F("one.iff")).size(), 1u);
  WriteWav(F("none.wav"), 11025, 1, 16, {});
  ASSERT_EQ(KZxcdWavToIff(F("none.wav").c_str(), F("none.iff").c_str(), 0, 0.0), 0);
  EXPECT_EQ(ReadBytes(F("none.iff")).size(), 0u);

  // A data chunk that claims more than the file holds: what is there counts.
  const auto pcm = SpeechLike(1000);
  WriteWav(F("cut.wav"), 8000, 1, 16, Bytes(pcm));
  // WriteWav puts the data size at offset 40; only 2000 bytes follow it here.
  auto b = ReadBytes(F("cut.wav"));
  b[40] = 0x10, b[41] = 0x27, b[42] = 0, b[43] = 0;  // 10000 bytes
  WriteBytes(F("cut.wav"), b);
  ASSERT_EQ(KZxcdWavToIff(F("cut.wav").c_str(), F("cut.iff").c_str(), 0, 0.0), 0);
  EXPECT_EQ(ReadPcm(F("cut.iff")), pcm);
}

TEST_F(WavFiles, BadInputAndArguments) {
  std::vector<uint8_t> data(400, 0x40);
  WriteWav(F("4bit.wav"), 11025, 1, 4, data);
  WriteWav(F("24bit.wav"), 8000, 1, 24, data);
  WriteWav(F("rate0.wav"), 0, 1, 16, data);
  WriteBytes(F("text.wav"), {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!'});
  WriteWav(F("nodata.wav"), 8000, 1, 16, data);
  auto nd = ReadBytes(F("nodata.wav"));
  // Renaming the chunk at offset 36 leaves a file whose chunks can be walked but hold no data
  // chunk.
  nd[36] = 'j', nd[37] = 'u', nd[38] = 'n', nd[39] = 'k';
  WriteBytes(F("nodata.wav"), nd);
  WriteWav(F("shortfmt.wav"), 8000, 1, 16, data);
  auto sf = ReadBytes(F("shortfmt.wav"));
  sf[16] = 14;  // a format block shorter than the 16 bytes every reader needs
  WriteBytes(F("shortfmt.wav"), sf);
  WriteWav(F("hugefmt.wav"), 8000, 1, 16, data);
  auto hf = ReadBytes(F("hugefmt.wav"));
  // The format block now claims 0x7FFFFFF0 bytes, far more than the file holds.
  hf[16] = 0xF0, hf[17] = 0xFF, hf[18] = 0xFF, hf[19] = 0x7F;
  WriteBytes(F("hugefmt.wav"), hf);

  // The missing file with mode 3 must report the mode, so modes have to be checked before the
  // input is opened. Mode 0x302 must pass that check and get as far as the sample width.
  const struct {
    const char* file;
    int mode, rc;
  } cases[] = {
      {"4bit.wav", 0, KZXCD_ERR_SAMPLE_WIDTH},   {"24bit.wav", 0, KZXCD_ERR_SAMPLE_WIDTH},
      {"rate0.wav", 0, KZXCD_ERR_WAV_CHUNK},     {"text.wav", 0, KZXCD_ERR_WAV_CHUNK},
      {"nodata.wav", 0, KZXCD_ERR_WAV_CHUNK},    {"shortfmt.wav", 0, KZXCD_ERR_WAV_CHUNK},
      {"hugefmt.wav", 0, KZXCD_ERR_WAV_CHUNK},   {"missing.wav", 0, KZXCD_ERR_OPEN_INPUT},
      {"missing.wav", 3, KZXCD_ERR_BAD_MODE},    {"4bit.wav", 0x302, KZXCD_ERR_SAMPLE_WIDTH},
  };
  for (auto c : cases)
    EXPECT_EQ(KZxcdWavToIff(F(c.file).c_str(), F("out.iff").c_str(), c.mode, 0.0), c.rc) << c.file;
  EXPECT_EQ(KZxcdWavToIff(nullptr, F("out.iff").c_str(), 0, 0.0), KZXCD_ERR_NULL_POINTER);
  // The null output must be reported ahead of the file's bad sample width.
  EXPECT_EQ(KZxcdWavToIff(F("4bit.wav").c_str(), nullptr, 0, 0.0), KZXCD_ERR_NULL_POINTER);
  EXPECT_EQ(KZxcdIffToWav(nullptr, F("x.wav").c_str()), KZXCD_ERR_NULL_POINTER);
  EXPECT_EQ(KZxcdIffToWav(F("missing.iff").c_str(), F("x.wav").c_str()), KZXCD_ERR_OPEN_INPUT);
  WriteBytes(F("in.iff"), {1, 2, 3, 4});
  EXPECT_EQ(KZxcdIffToWav(F("in.iff").c_str(), F("no/such/dir/x.wav").c_str()), KZXCD_ERR_OPEN_OUTPUT);
  // A full disk: the failure is reported, not success.
  if (access("/dev/full", W_OK) == 0) {
    // /dev/full opens normally and refuses the data, so the error can only appear on writing or
    // closing. Any nonzero code will do.
    WriteBytes(F("big.iff"), std::vector<uint8_t>(200000, 3));
    EXPECT_NE(KZxcdIffToWav(F("big.iff").c_str(), "/dev/full"), 0);
  }
}

TEST_F(WavFiles, NormalisingTemporaryFile) {
  const auto pcm = SpeechLike(8000);
  WriteWav(F("in.wav"), 8000, 1, 16, Bytes(pcm));
  ASSERT_EQ(KZxcdWavToIff(F("in.wav").c_str(), F("out.iff").c_str(), KZXCD_NORM_RMS, -20.0), 0);
  EXPECT_TRUE(dir.Entries("_xcdtmp").empty()) << "the temporary file is deleted after success";
  EXPECT_EQ(ReadBytes(F("out.iff")).size(), 16000u);

  // After a failure the intermediate file stays, private to its owner.
  EXPECT_EQ(KZxcdWavToIff(F("in.wav").c_str(), F("no/dir/out.iff").c_str(), KZXCD_NORM_SPEECH_LEVEL, -26.0),
            KZXCD_ERR_NRM_OPEN_OUTPUT);
  const auto left = dir.Entries("_xcdtmp");
  ASSERT_EQ(left.size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(F(left[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // All 8000 samples of 2 bytes must be in the temporary file although the output could not be
  // opened.
  EXPECT_EQ(st.st_size, 16000);
}

}  // namespace
