// Voice blocks to GSM 6.10 WAV: what sox reads back, the file's layout, the
// chunking of the SBC words, reference headers, damaged input and the
// temporary files.
#include "mailbox/voice_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "multimedia_header.h"
#include "platform/byteorder.h"
#include "platform/isolated_machine.h"
#include "platform/paths.h"
#include "voice_fixture.h"

namespace {

using voice_test::FolderEntries;
using voice_test::ReadBytes;
using voice_test::WriteBytes;

using plat::Le16;
using plat::Le32;

class VoiceConversionTest : public plat_test::IsolatedMachineTest {
 protected:
  // Nothing of a conversion stays in the temporary folder.
  void TearDown() override {
    for (const std::string& name : FolderEntries(machine_.TempDir())) ADD_FAILURE() << "left behind: " << name;
  }

  // Files of the test's own, outside the temporary folder.
  std::string Scratch(const std::string& name) {
    plat::MakeDirs(machine_ / "scratch", 0700);
    return machine_ / "scratch" + "/" + name;
  }

  // The SBC words of voice blocks.
  static std::vector<short> Words(const std::vector<uint8_t>& vbk) {
    unsigned count = 0;
    EXPECT_EQ(KZxcdVoiceblkToSbc(vbk.data(), unsigned(vbk.size()), nullptr, &count, 1), KZXCD_OK);
    std::vector<short> words(count);
    EXPECT_EQ(KZxcdVoiceblkToSbc(vbk.data(), unsigned(vbk.size()), words.data(), &count, 1), KZXCD_OK);
    return words;
  }
  static std::vector<uint8_t> Blocks(const short* words, unsigned count) {
    unsigned bytes = 0;
    EXPECT_EQ(KZxcdSbcToVoiceblk(words, count, nullptr, &bytes, 1), KZXCD_OK);
    std::vector<uint8_t> vbk(bytes);
    EXPECT_EQ(KZxcdSbcToVoiceblk(words, count, vbk.data(), &bytes, 1), KZXCD_OK);
    vbk.resize(bytes);
    return vbk;
  }
};

TEST_F(VoiceConversionTest, TheGsmWavIsWav49ThatSoxDecodesCloseToTheVoice) {
  const std::vector<int16_t> speech = voice_test::SpeechLike(10 * 8000);
  const std::vector<uint8_t> vbk = voice_test::VoiceBlocks(speech);
  ASSERT_FALSE(vbk.empty());
  AudioConverter converter;
  ASSERT_TRUE(converter.ConvertToGsmWav(vbk.data(), unsigned(vbk.size()))) << converter.GetResult();
  ASSERT_NE(converter.GetData(), nullptr);
  const unsigned size = converter.GetSize();
  const unsigned char* f = converter.GetData();

  // RIFF WAVE: fmt (20 bytes), fact, data of whole 65-byte blocks.
  ASSERT_GT(size, 60u);
  EXPECT_EQ(memcmp(f, "RIFF", 4), 0);
  EXPECT_EQ(Le32(f + 4), size - 8);
  EXPECT_EQ(memcmp(f + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(Le32(f + 16), 20u);
  EXPECT_EQ(Le16(f + 20), 0x31);
  EXPECT_EQ(Le16(f + 22), 1);
  EXPECT_EQ(Le32(f + 24), 8000u);
  EXPECT_EQ(Le32(f + 28), 1625u);
  EXPECT_EQ(Le16(f + 32), 65);
  EXPECT_EQ(Le16(f + 34), 0);
  EXPECT_EQ(Le16(f + 36), 2);
  EXPECT_EQ(Le16(f + 38), 320);
  EXPECT_EQ(memcmp(f + 40, "fact", 4), 0);
  EXPECT_EQ(Le32(f + 44), 4u);
  const uint32_t samples = Le32(f + 48);
  EXPECT_EQ(memcmp(f + 52, "data", 4), 0);
  const uint32_t dataSize = Le32(f + 56);
  EXPECT_EQ(dataSize, (samples + 319) / 320 * 65);
  EXPECT_EQ(size, 60 + dataSize + (dataSize & 1));

  // The sample count is that of the converter's own PCM.
  WriteBytes(Scratch("v.vbk"), vbk.data(), vbk.size());
  ASSERT_EQ(KZxcdVoiceblkToWav(Scratch("v.vbk").c_str(), Scratch("pcm.wav").c_str(), 1), KZXCD_OK);
  EXPECT_EQ(samples, voice_test::Soxi(Scratch("pcm.wav")).samples);

  WriteBytes(Scratch("gsm.wav"), f, size);
  const voice_test::SoxInfo info = voice_test::Soxi(Scratch("gsm.wav"));
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.rate, 8000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.encoding, "GSM");
  const std::vector<int16_t> decoded = voice_test::SoxDecode(Scratch("gsm.wav"));
  // Length: within one GSM block (320 samples) and one SBC frame (256) of
  // the voice; energy: within 2 dB of it.
  EXPECT_NEAR(double(decoded.size()), double(speech.size()), 320 + 256);
  const double ratio = voice_test::Rms(decoded) / voice_test::Rms(speech);
  EXPECT_GT(ratio, 0.79) << ratio;
  EXPECT_LT(ratio, 1.26) << ratio;
}

// The decoder takes a first frame, middle chunks of 1152 words and a last
// chunk padded to whole frames; every frame comes out as 256 samples.
TEST_F(VoiceConversionTest, EveryWordCountComesOutAsWholeFrames) {
  const std::vector<short> words = Words(voice_test::VoiceBlocks(voice_test::SpeechLike(8 * 8000)));
  ASSERT_GE(words.size(), 36u * 100);
  struct Case {
    unsigned words;
    long long samples;
  } cases[] = {
      {36, 256},                       // the first chunk, and an empty last one
      {18, 256},                       // short of one frame: padded to it
      {36 * 5, 5 * 256},               // the last chunk a multiple of 36
      {36 * 5 + 18, 6 * 256},          // 18 words over: padded with 18 zeros
      {36 + 1152, 33 * 256},           // first and one middle chunk, empty last
      {36 + 1152 * 2 + 54, 67 * 256},  // two middle chunks and a padded last
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> vbk = Blocks(words.data(), c.words);
    const std::string wav = Scratch("case.wav");
    ASSERT_EQ(AudioConverter::VoiceblockToWav(vbk.data(), unsigned(vbk.size()), wav.c_str(), 1), KZXCD_OK)
        << c.words;
    EXPECT_EQ(voice_test::Soxi(wav).samples, c.samples) << c.words;

    AudioConverter converter;
    ASSERT_TRUE(converter.ConvertToGsmWav(vbk.data(), unsigned(vbk.size()))) << c.words;
    EXPECT_EQ(Le32(converter.GetData() + 48), uint32_t(c.samples)) << c.words;
  }
}

TEST_F(VoiceConversionTest, AReferenceHeaderInFrontIsSkippedAndADamagedOneRefused) {
  const std::vector<uint8_t> vbk = voice_test::VoiceBlocks(voice_test::SpeechLike(2 * 8000));
  AudioConverter plain;
  ASSERT_TRUE(plain.ConvertToGsmWav(vbk.data(), unsigned(vbk.size())));
  const std::vector<uint8_t> expected(plain.GetData(), plain.GetData() + plain.GetSize());

  MultimediaHeader header;
  header.set_DataSize(vbk.size());
  ASSERT_TRUE(header.Finalize());
  std::vector<uint8_t> led(VQM_FIXED_HEADER_SIZE);
  int length = 0;
  ASSERT_TRUE(header.Write(led.data(), unsigned(led.size()), &length));
  ASSERT_EQ(length, 48);
  led.insert(led.end(), vbk.begin(), vbk.end());
  // The magic in other letters is a header too.
  for (const char* magic : {"BriskoMultimedia", "BRISKOMULTIMEDIA"}) {
    memcpy(led.data(), magic, 16);
    AudioConverter converter;
    ASSERT_TRUE(converter.ConvertToGsmWav(led.data(), unsigned(led.size()))) << magic;
    EXPECT_EQ(std::vector<uint8_t>(converter.GetData(), converter.GetData() + converter.GetSize()), expected);
  }
  EXPECT_EQ(AudioConverter::GetReferenceDataOffset(led.data(), unsigned(led.size())), 48);

  // Offsets that point into the header itself or beyond the data or the
  // 1000 bytes a header may have: refused, nothing delivered.
  struct Case {
    uint32_t offset;
    unsigned size;
  } bad[] = {{0, unsigned(led.size())}, {47, unsigned(led.size())}, {1001, unsigned(led.size())},
             {0xFFFFFFF0u, unsigned(led.size())}, {200, 100}};
  for (const Case& c : bad) {
    std::vector<uint8_t> damaged = led;
    damaged[28] = uint8_t(c.offset >> 24), damaged[29] = uint8_t(c.offset >> 16);
    damaged[30] = uint8_t(c.offset >> 8), damaged[31] = uint8_t(c.offset);
    EXPECT_EQ(AudioConverter::GetReferenceDataOffset(damaged.data(), c.size), -1) << c.offset;
    AudioConverter converter;
    EXPECT_FALSE(converter.ConvertToGsmWav(damaged.data(), c.size)) << c.offset;
    EXPECT_EQ(converter.GetData(), nullptr);
    EXPECT_EQ(converter.GetSize(), 0u);
  }
  // No header: a version that does not begin with a zero byte, or fewer
  // than 48 bytes.
  std::vector<uint8_t> other = led;
  other[16] = 1;
  EXPECT_EQ(AudioConverter::GetReferenceDataOffset(other.data(), unsigned(other.size())), 0);
  EXPECT_EQ(AudioConverter::GetReferenceDataOffset(led.data(), 47), 0);
}

TEST_F(VoiceConversionTest, VoiceTheConverterRefusesDeliversNothing) {
  std::vector<uint8_t> noise(3 * 8192);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 7919 >> 3);
  const std::vector<uint8_t> vbk = voice_test::VoiceBlocks(voice_test::SpeechLike(8000));
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  } cases[] = {
      {"not voice blocks", noise},
      {"no bytes", {}},
      {"a block cut short", std::vector<uint8_t>(vbk.begin(), vbk.begin() + 100)},
  };
  for (const Case& c : cases) {
    AudioConverter converter;
    EXPECT_FALSE(converter.ConvertToGsmWav(c.data.data(), unsigned(c.data.size()))) << c.what;
    EXPECT_NE(converter.GetResult(), KZXCD_OK) << c.what;
    EXPECT_EQ(converter.GetData(), nullptr) << c.what;
    EXPECT_EQ(converter.GetSize(), 0u) << c.what;
  }
}

TEST_F(VoiceConversionTest, OnlyEightKilohertzSixteenBitMonoPcmIsEncoded) {
  GsmEncoder encoder;
  unsigned size = 1;
  EXPECT_EQ(encoder.WavToGsm(Scratch("missing.wav").c_str(), &size), nullptr);
  EXPECT_EQ(size, 0u);

  auto wav = [&](uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    std::vector<uint8_t> f(44 + 640, 0);
    memcpy(f.data(), "RIFF", 4);
    const uint32_t riff = uint32_t(f.size() - 8);
    memcpy(f.data() + 4, &riff, 4);
    memcpy(f.data() + 8, "WAVEfmt ", 8);
    const uint32_t fmtSize = 16, data = 640;
    const uint16_t align = uint16_t(channels * bits / 8);
    const uint32_t avg = rate * align;
    memcpy(f.data() + 16, &fmtSize, 4);
    memcpy(f.data() + 20, &tag, 2);
    memcpy(f.data() + 22, &channels, 2);
    memcpy(f.data() + 24, &rate, 4);
    memcpy(f.data() + 28, &avg, 4);
    memcpy(f.data() + 32, &align, 2);
    memcpy(f.data() + 34, &bits, 2);
    memcpy(f.data() + 36, "data", 4);
    memcpy(f.data() + 40, &data, 4);
    WriteBytes(Scratch("in.wav"), f.data(), f.size());
    unsigned* out = &size;
    unsigned char* bytes = encoder.WavToGsm(Scratch("in.wav").c_str(), out);
    const bool made = bytes != nullptr;
    free(bytes);
    return made;
  };
  EXPECT_TRUE(wav(1, 1, 8000, 16));
  EXPECT_EQ(size, 60u + 65 + 1);  // one block, and the data chunk's pad byte
  EXPECT_FALSE(wav(1, 2, 8000, 16));
  EXPECT_FALSE(wav(1, 1, 16000, 16));
  EXPECT_FALSE(wav(1, 1, 8000, 8));
  EXPECT_FALSE(wav(3, 1, 8000, 16));

  // What the reader makes of files that are not WAV files.
  WaveIoInfo info;
  EXPECT_EQ(wioFileOpen(nullptr, Scratch("in.wav").c_str(), 0), kWioNoInfo);
  EXPECT_EQ(wioFileOpen(&info, Scratch("missing.wav").c_str(), 0), kWioCannotRead);
  WriteBytes(Scratch("text.wav"), "plain text, not a RIFF file", 27);
  EXPECT_EQ(wioFileOpen(&info, Scratch("text.wav").c_str(), 0), kWioNotWave);
  const char noFormat[] = "RIFF\x0c\0\0\0WAVEdata\0\0\0\0";
  WriteBytes(Scratch("nofmt.wav"), noFormat, sizeof noFormat - 1);
  EXPECT_EQ(wioFileOpen(&info, Scratch("nofmt.wav").c_str(), 0), kWioNoFormat);
}

// Long voice is coded in segments at once; each segment's coder runs over
// the blocks before it first, so the file is, block for block, what one
// coder going through the whole voice makes (sox's, here), but for a few
// blocks where segments meet.
TEST_F(VoiceConversionTest, LongVoiceCodedInSegmentsMatchesOneCoderThroughout) {
  struct Case {
    int seconds;
    uint32_t seed;
  } cases[] = {{130, 3}, {95, 11}, {61, 5}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> vbk = voice_test::VoiceBlocks(voice_test::SpeechLike(size_t(c.seconds) * 8000, c.seed));
    AudioConverter converter;
    ASSERT_TRUE(converter.ConvertToGsmWav(vbk.data(), unsigned(vbk.size())));
    WriteBytes(Scratch("v.vbk"), vbk.data(), vbk.size());
    ASSERT_EQ(KZxcdVoiceblkToWav(Scratch("v.vbk").c_str(), Scratch("pcm.wav").c_str(), 1), KZXCD_OK);
    ASSERT_EQ(system(("sox '" + Scratch("pcm.wav") + "' -e gsm-full-rate '" + Scratch("sox.wav") + "'").c_str()), 0);
    const std::vector<uint8_t> theirs = ReadBytes(Scratch("sox.wav"));
    const unsigned char* ours = converter.GetData();
    const uint32_t dataSize = Le32(ours + 56);
    // sox writes the same 60-byte header layout.
    ASSERT_GE(theirs.size(), 60u + dataSize);
    ASSERT_EQ(memcmp(theirs.data() + 52, "data", 4), 0);
    size_t differing = 0;
    const size_t blocks = dataSize / 65;
    for (size_t b = 0; b < blocks; ++b)
      if (memcmp(ours + 60 + b * 65, theirs.data() + 60 + b * 65, 65) != 0) ++differing;
    // Where they differ, ours is as faithful to the voice as the one
    // coder's: second by second, against the PCM both were made from.
    WriteBytes(Scratch("ours.wav"), ours, converter.GetSize());
    const std::vector<int16_t> pcm = voice_test::SoxDecode(Scratch("pcm.wav"));
    const std::vector<int16_t> a = voice_test::SoxDecode(Scratch("sox.wav"));
    const std::vector<int16_t> b = voice_test::SoxDecode(Scratch("ours.wav"));
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GE(a.size(), pcm.size());
    auto snr = [&](const std::vector<int16_t>& coded, size_t at) {
      double noise = 0, signal = 0;
      for (size_t i = at; i < at + 8000; ++i)
        noise += double(pcm[i] - coded[i]) * (pcm[i] - coded[i]), signal += double(pcm[i]) * pcm[i];
      return 10 * std::log10(signal / std::max(noise, 1.0));
    };
    double worst = 1e9;
    for (size_t at = 0; at + 8000 <= pcm.size(); at += 8000) worst = std::min(worst, snr(b, at) - snr(a, at));
    EXPECT_LE(differing, blocks / 50) << c.seconds << " s";
    EXPECT_GT(worst, -1.0) << c.seconds << " s";
  }
}

TEST_F(VoiceConversionTest, ConversionsAskedForAtOnceAllSucceed) {
  const std::vector<uint8_t> vbk = voice_test::VoiceBlocks(voice_test::SpeechLike(3 * 8000));
  AudioConverter first;
  ASSERT_TRUE(first.ConvertToGsmWav(vbk.data(), unsigned(vbk.size())));
  const std::vector<uint8_t> expected(first.GetData(), first.GetData() + first.GetSize());
  std::vector<std::vector<uint8_t>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results)
    threads.emplace_back([&vbk, &result] {
      AudioConverter converter;
      if (converter.ConvertToGsmWav(vbk.data(), unsigned(vbk.size())))
        result.assign(converter.GetData(), converter.GetData() + converter.GetSize());
    });
  for (auto& t : threads) t.join();
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
