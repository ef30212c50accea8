// WAV <-> voice-block file pipelines.
#include <gtest/gtest.h>

#include <cstdlib>

#include "kzxcd.h"
#include "tests/test_util.h"

using namespace testutil;

namespace {

// Runs the file converters that go from WAV to voice blocks and back, each test in its own
// temporary directory. Wav8k prepares an input by wrapping raw samples in a WAV file, and Unpack
// reads a block file back into coder words so that its content can be checked apart from its size.
// The converters work through an intermediate file whose name contains _xcdtmp, and the tests
// count such files to see whether one was removed or kept.
class Pipelines : public ::testing::Test {
 protected:
  // The intermediate files go to the directory named by TMP, so pointing it at the test's own
  // directory lets Entries see them.
  void SetUp() override { setenv("TMP", dir.path().c_str(), 1); }
  void TearDown() override { unsetenv("TMP"); }
  std::string F(const std::string& n) const { return dir.File(n); }
  void Wav8k(const std::string& name, const std::vector<int16_t>& pcm) {
    WritePcm(F(name + ".iff"), pcm);
    ASSERT_EQ(KZxcdIffToWav(F(name + ".iff").c_str(), F(name).c_str()), 0);
  }
  std::vector<int16_t> Unpack(const std::string& vbk, int padded) {
    auto b = ReadBytes(vbk);
    unsigned n = 0;
    EXPECT_EQ(KZxcdVoiceblkToSbc(b.data(), unsigned(b.size()), nullptr, &n, padded), 0);
    std::vector<int16_t> w(n);
    EXPECT_EQ(KZxcdVoiceblkToSbc(b.data(), unsigned(b.size()), w.data(), &n, padded), 0);
    // The query may count more words than a partly filled record holds; the second call sets n to
    // the real number.
    w.resize(n);
    return w;
  }
  TempDir dir;
};

TEST_F(Pipelines, BlockCountsFromWav) {
  // 27648 samples are 108 frames, or 3888 words, or 216 units, which is exactly one full block;
  // the closing frame of 36 words then opens a second one. With 1000 samples more there are three
  // whole frames, a padded one for the remaining 232 samples and the closing one, hence 36 * 5.
  // Fewer than 240 samples cannot prime the coder and are refused.
  const struct {
    size_t samples;
    int padded, rc;
    size_t bytes, words;
  } cases[] = {
      {239, 1, KZXCD_ERR_READ, 0, 0},
      {240, 1, 0, 8192, 36},
      {240, 0, 0, 154, 36},
      {240 + 27648, 1, 0, 2 * 8192, 3888 + 36},
      {240 + 27648, 0, 0, 8176 + 154, 3888 + 36},
      {240 + 27648 + 1000, 1, 0, 2 * 8192, 3888 + 36 * 5},
  };
  for (auto c : cases) {
    Wav8k("in.wav", SpeechLike(c.samples));
    // Counted anew for each case, because a case that fails may leave its intermediate file
    // behind.
    const size_t temps = dir.Entries("_xcdtmp").size();
    EXPECT_EQ(KZxcdWavToVoiceblk(F("in.wav").c_str(), F("out.vbk").c_str(), 0, 0.0, c.padded), c.rc) << c.samples;
    if (c.rc) continue;
    EXPECT_EQ(ReadBytes(F("out.vbk")).size(), c.bytes) << c.samples;
    EXPECT_EQ(Unpack(F("out.vbk"), c.padded).size(), c.words) << c.samples;
    EXPECT_EQ(dir.Entries("_xcdtmp").size(), temps) << "the intermediate file is deleted after success";
  }
}

TEST_F(Pipelines, RoundTripThroughVoiceBlocks) {
  // The length does not end on a frame: the 40123 samples become 157 frames, and 40192 samples
  // come back.
  const auto pcm = SpeechLike(8000 * 5 + 123);
  Wav8k("in.wav", pcm);
  ASSERT_EQ(KZxcdWavToVoiceblk(F("in.wav").c_str(), F("msg.vbk").c_str(), 0, 0.0, 1), 0);
  ASSERT_EQ(KZxcdVoiceblkToWav(F("msg.vbk").c_str(), F("out.wav").c_str(), 1), 0);
  EXPECT_TRUE(dir.Entries("_xcdtmp").empty());
  ASSERT_EQ(KZxcdWavToIff(F("out.wav").c_str(), F("out.iff").c_str(), 0, 0.0), 0);
  const auto back = ReadPcm(F("out.iff"));
  // Whole frames: the recording rounded up, the stream 15 samples ahead.
  EXPECT_EQ(back.size(), Unpack(F("msg.vbk"), 1).size() / 36 * 256);
  EXPECT_GE(back.size(), pcm.size());
  const auto m = BestMatch(pcm, back, 40);
  EXPECT_EQ(m.lag, -15);
  EXPECT_GT(m.snrDb, 8.0);

  // The pipeline's pieces decode exactly as one whole-stream decode.
  auto words = Unpack(F("msg.vbk"), 1);
  std::vector<unsigned char> st(KZXCD_DECODER_STATE_SIZE);
  unsigned n = 0;
  KZxcdSbcToIff(st.data(), words.data(), unsigned(words.size()), nullptr, &n, 3);
  std::vector<int16_t> whole(n);
  ASSERT_EQ(KZxcdSbcToIff(st.data(), words.data(), unsigned(words.size()), whole.data(), &n, 3), 0);
  // The size query allows for one frame more than is decoded here, so the buffer is cut before the
  // comparison.
  whole.resize(n);
  EXPECT_EQ(back, whole);

  // An independent reader checks the WAV header's sample count, but only where sox is installed.
  if (HaveSox()) {
    std::string s;
    ASSERT_EQ(Shell("soxi -s '" + F("out.wav") + "'", &s), 0);
    EXPECT_EQ(std::stoul(s), back.size());
  }
}

TEST_F(Pipelines, OddAndTinyVoiceBlockFiles) {
  auto pack = [&](size_t units, const std::string& name) {
    // The content is arbitrary, since any words are a valid stream; only the number of units
    // matters.
    std::vector<int16_t> w = SpeechLike(18 * units);
    w.reserve(1);
    unsigned n = 0;
    KZxcdSbcToVoiceblk(w.data(), unsigned(w.size()), nullptr, &n, 1);
    std::vector<uint8_t> b(n);
    if (n) {
      ASSERT_EQ(KZxcdSbcToVoiceblk(w.data(), unsigned(w.size()), b.data(), &n, 1), 0);
    }
    WriteBytes(F(name), b);
  };
  // A frame is two units. Three units are filled up to two frames, giving 31 + 256 + 225 = 512
  // samples, and 129 units to 65 frames, giving 16640.
  const struct {
    size_t units, samples;
  } cases[] = {
      {3, 31 + 256 + 225},    // an odd unit count: the last unit is followed by a zero unit
      {1, 256},               // less than one frame: one zero-padded frame
      {0, 0},                 // no voice: an empty WAV file
      {2 * 64 + 1, 31 + 64 * 256 + 225},
  };
  for (auto c : cases) {
    pack(c.units, "in.vbk");
    ASSERT_EQ(KZxcdVoiceblkToWav(F("in.vbk").c_str(), F("out.wav").c_str(), 1), 0) << c.units;
    // The WAV header takes 46 bytes and each sample two, so a message without voice is a file of
    // 46 bytes.
    EXPECT_EQ(ReadBytes(F("out.wav")).size(), 46 + 2 * c.samples) << c.units;
  }
}

TEST_F(Pipelines, Failures) {
  std::vector<uint8_t> bad(8192, 0);
  // The used length is 160 and the record claims 200 bytes, so it also runs past the block; the
  // length check is expected to answer first.
  bad[0] = 0xA0, bad[1] = 0x00, bad[6] = 0x00, bad[7] = 200;  // data record too long
  WriteBytes(F("bad.vbk"), bad);
  EXPECT_EQ(KZxcdVoiceblkToWav(F("bad.vbk").c_str(), F("out.wav").c_str(), 1), KZXCD_ERR_VBK_RECORD_LENGTH);
  EXPECT_EQ(KZxcdVoiceblkToWav(F("missing.vbk").c_str(), F("out.wav").c_str(), 1), KZXCD_ERR_OPEN_INPUT);
  EXPECT_EQ(KZxcdVoiceblkToWav(nullptr, F("out.wav").c_str(), 1), KZXCD_ERR_NULL_POINTER);
  EXPECT_EQ(KZxcdWavToVoiceblk(F("in.wav").c_str(), nullptr, 0, 0, 1), KZXCD_ERR_NULL_POINTER);
  // in.wav does not exist yet at this point, so the bad mode has to be found before the input is
  // opened.
  EXPECT_EQ(KZxcdWavToVoiceblk(F("in.wav").c_str(), F("o.vbk").c_str(), 7, 0, 1), KZXCD_ERR_BAD_MODE);
  EXPECT_EQ(KZxcdWavToVoiceblk(F("missing.wav").c_str(), F("o.vbk").c_str(), 0, 0, 1), KZXCD_ERR_OPEN_INPUT);
  Wav8k("in.wav", SpeechLike(1000));
  const size_t temps = dir.Entries("_xcdtmp").size();
  // The coding succeeds up to the output, whose directory is missing, so the intermediate file
  // already exists when the call fails.
  EXPECT_EQ(KZxcdWavToVoiceblk(F("in.wav").c_str(), F("no/dir/o.vbk").c_str(), 0, 0, 1), KZXCD_ERR_OPEN_OUTPUT);
  // After a failure the intermediate PCM stays on disk.
  EXPECT_EQ(dir.Entries("_xcdtmp").size(), temps + 1);

  // Silence records claiming more audio than a WAV file can hold.
  std::vector<uint8_t> bomb;
  // Four blocks of 2000 records with 4095 units each claim 589,680,000 words, which a 32-bit count
  // still holds. Decoded they would be 4,193,280,000 samples, or more than 8.3e9 bytes, beyond the
  // 32-bit sizes of a WAV header. The refusal therefore has to come from the conversion, not from
  // unpacking.
  for (int blk = 0; blk < 4; ++blk) {
    std::vector<uint8_t> b(8192, 0);
    const uint16_t used = 6 + 4 * 2000;
    b[0] = uint8_t(used), b[1] = uint8_t(used >> 8);
    for (int r = 0; r < 2000; ++r) {
      b[size_t(6 + 4 * r)] = 0xFF, b[size_t(7 + 4 * r)] = 4, b[size_t(8 + 4 * r)] = 0xFF, b[size_t(9 + 4 * r)] = 0x0F;
    }
    bomb.insert(bomb.end(), b.begin(), b.end());
  }
  WriteBytes(F("bomb.vbk"), bomb);
  EXPECT_EQ(KZxcdVoiceblkToWav(F("bomb.vbk").c_str(), F("bomb.wav").c_str(), 1), KZXCD_ERR_CONVERSION);
}

}  // namespace
