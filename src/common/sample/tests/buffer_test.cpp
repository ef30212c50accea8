/*
 * Checks buffer conversions by feeding synthetic speech through the sample's converters and
 * comparing exact byte counts and contents, since sizes follow directly from the frame and block
 * units. ConvertTo replaces a sample's own data, so successive calls on one sample form a chain in
 * which each step starts from the previous result. ConvertInto instead takes outside words and an
 * intermediate buffer that the test must free. Failures are expected to show up in the returned
 * flag and the report, with the fixture's box recorder staying empty. The allocator tests share
 * two globals that must be reset before each measured call.
 */
#include <cstdlib>
#include <vector>

#include "kzxcd.h"
#include "platform/process_resources.h"
#include "sample/tests/sample_fixture.h"

using namespace sample_test;

namespace {

// The ending is matched as a plain suffix with no dot required, which is why the bare name "sbc"
// gives 1 while "bc", shorter than the ending, gives 0. Only the tail counts: "vbk.sbc" is format
// 1.
TEST_F(SampleTest, FormatFromFileNameEndings) {
  const struct {
    const char* name;
    int format;
  } cases[] = {
      {"msg.sbc", 1}, {"MSG.SbC", 1}, {"a.vbk", 2},  {"C:/x/y.VBK", 2}, {"t.wav", 4},
      {"t.Vox", 5},   {"rec.iff", 3}, {"sbc", 1},    {"bc", 0},         {"x.txt", 0},
      {"", 0},        {"wav.mp3", 0}, {"vbk.sbc", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFromFileName(c.name), c.format) << c.name;

  // The endings are the language library's; a missing one matches nothing.
  ReplaceText(kEndingSbcText, "spx");
  EXPECT_EQ(FormatFromFileName("a.SPX"), 1);
  EXPECT_EQ(FormatFromFileName("a.sbc"), 0);
  // An empty ending is a suffix of any name, so without a special case both "a.vbk" and "a" would
  // come out as format 2.
  ReplaceText(kEndingVbkText, "");
  EXPECT_EQ(FormatFromFileName("a.vbk"), 0);
  EXPECT_EQ(FormatFromFileName("a"), 0);
}

TEST_F(SampleTest, ConstructionAndRanges) {
  AudioSample empty;
  EXPECT_EQ(empty.get_Data(), nullptr);
  EXPECT_EQ(empty.get_Format(), 0);
  EXPECT_EQ(empty.get_ByteLength(), 0u);

  const char bytes[7] = {1, 2, 3, 4, 5, 6, 7};
  AudioSample copy(bytes, sizeof bytes, 3);
  EXPECT_EQ(copy.get_ByteLength(), 6u);  // rounded down to whole words
  EXPECT_TRUE(AsBytes(copy.get_Data(), 6) == AsBytes(bytes, 6));
  EXPECT_EQ(copy.get_RangeLength(), 0);
  // With only start set, end is still -1, and a plain subtraction would give -101 instead of 0.
  copy.start = 100;
  EXPECT_EQ(copy.get_RangeLength(), 0);
  copy.end = 16484;
  EXPECT_EQ(copy.get_RangeLength(), 16384);
  copy.ReleaseData();
  EXPECT_EQ(copy.get_Data(), nullptr);
  EXPECT_EQ(copy.get_ByteLength(), 0u);

  AudioSample buffer(16384, 3);
  EXPECT_EQ(buffer.get_ByteLength(), 16384u);
  EXPECT_EQ(buffer.start, -1);
  EXPECT_EQ(buffer.end, -1);
  EXPECT_EQ(buffer.get_Progress(), 0);
}

// One SBC frame is 36 words and stands for 256 PCM samples, so 512 bytes become 72 and decode to
// 512 again. The block's padding must not come back as extra frames, hence the byte comparison
// after the trip through format 2.
TEST_F(SampleTest, ConvertToSizesOfEachRow) {
  const std::vector<short> pcm = SpeechLike(256);
  AudioSample s(pcm.data(), 512, 3);
  ASSERT_TRUE(s.ConvertTo(1));
  EXPECT_EQ(s.get_ByteLength(), 72u);  // one frame of 36 words
  EXPECT_EQ(s.get_Format(), 1);
  const Bytes sbc = AsBytes(s.get_Data(), 72);

  ASSERT_TRUE(s.ConvertTo(2));
  EXPECT_EQ(s.get_ByteLength(), 8192u);  // one padded block
  EXPECT_EQ(s.get_Format(), 2);
  ASSERT_TRUE(s.ConvertTo(1));
  EXPECT_TRUE(AsBytes(s.get_Data(), s.get_ByteLength()) == sbc);
  ASSERT_TRUE(s.ConvertTo(3));
  EXPECT_EQ(s.get_ByteLength(), 512u);
  ASSERT_TRUE(s.ConvertTo(3));  // a copy
  EXPECT_EQ(s.get_ByteLength(), 512u);
  s.ReleaseData();

  // The two-step rows agree with their two steps.
  const std::vector<short> speech = SpeechLike(8000, 7);
  const Bytes iff = AsBytes(speech);
  const Bytes viaSbc = Converted(Converted(iff, 3, 1), 1, 2);
  EXPECT_TRUE(Converted(iff, 3, 2) == viaSbc);
  // Compared with the decoded blocks rather than the original speech, because the coding is lossy;
  // the similarity threshold below covers the original.
  EXPECT_TRUE(Converted(viaSbc, 2, 3) == Converted(Converted(viaSbc, 2, 1), 1, 3));
  // And the speech survives the round trip.
  EXPECT_GT(Similarity(speech, AsWords(Converted(viaSbc, 2, 3))), 0.8);
  EXPECT_TRUE(boxes_->Boxes().empty());
}

TEST_F(SampleTest, ConvertToLeavesTheSourceAlone) {
  const std::vector<short> pcm = SpeechLike(1000);
  AudioSample s(pcm.data(), 2000, 3);
  // A pair without a converter changes nothing.
  for (int to : {0, 4, 5, 9}) {
    EXPECT_FALSE(s.ConvertTo(to)) << to;
    EXPECT_EQ(s.get_Format(), 3);
    EXPECT_TRUE(AsBytes(s.get_Data(), s.get_ByteLength()) == AsBytes(pcm));
  }
  AudioSample wav(pcm.data(), 2000, 4);
  EXPECT_FALSE(wav.ConvertTo(3));
  EXPECT_EQ(wav.get_Format(), 4);

  // A sample without data fails quietly, even though the pair 3 to 1 has a converter.
  AudioSample none(nullptr, 0, 3);
  EXPECT_FALSE(none.ConvertTo(1));
  EXPECT_TRUE(boxes_->Boxes().empty());

  // The coder's halving of its input never reaches the caller's words.
  short* before = s.get_Data();
  std::vector<short> copy(before, before + 1000);
  short* mid = nullptr;
  unsigned midCap = 0, midCount = 0;
  // Starts without memory, so the conversion has to allocate its output; format 3 is given because
  // ConvertInto reads the source as words of the sample's format.
  AudioSample out(0, 3);
  ASSERT_TRUE(out.ConvertInto(1, copy.data(), 1000, &mid, &midCap, &midCount));
  EXPECT_EQ(copy, pcm);
  std::free(mid);
}

// Input below one frame is padded up to it, even a single sample. The original length is not kept,
// so decoding gives 256 samples, 512 bytes, for each of these inputs.
TEST_F(SampleTest, RecordingsShorterThanOneCoderUnitStillCode) {
  for (unsigned samples : {1u, 100u, 239u, 240u}) {
    const std::vector<short> pcm = SpeechLike(samples);
    AudioSample s(pcm.data(), samples * 2, 3);
    ASSERT_TRUE(s.ConvertTo(1)) << samples;
    EXPECT_EQ(s.get_ByteLength(), 72u) << samples;
    ASSERT_TRUE(s.ConvertTo(3));
    EXPECT_EQ(s.get_ByteLength(), 512u);
  }
  EXPECT_TRUE(boxes_->Boxes().empty());
}

TEST_F(SampleTest, DamagedVoiceBlocksReportTheConverterText) {
  const Bytes good = Converted(AsBytes(SpeechLike(4000)), 3, 2);
  struct Case {
    size_t offset;
    unsigned char value;
    int code;
  };
  // Byte 6 is the first record's type, 7 its length.
  // The last case cuts the block short.
  const Case cases[] = {{7, 3, KZXCD_ERR_VBK_RECORD_LENGTH},
                        {6, 0xFF, KZXCD_ERR_VBK_SILENCE_RECORD},
                        {600, 0, KZXCD_ERR_VBK_OVERRUN}};
  for (const Case& c : cases) {
    boxes_->Clear();
    Bytes bad = good;
    if (c.code == KZXCD_ERR_VBK_OVERRUN) {
      bad.resize(c.offset);
    } else {
      bad[c.offset] = char(c.value);
    }
    // Format 1 is reached in one step and format 3 in two. Both must report the same code and just
    // one notice, so a failed first step may not be followed by a second message.
    for (int to : {1, 3}) {
      AudioSample s(bad.data(), unsigned(bad.size()), 2);
      ConversionReport report;
      EXPECT_FALSE(s.ConvertTo(to, &report));
      EXPECT_EQ(s.get_Format(), 2);
      // The output may replace the sample's data only after the whole conversion has succeeded, so
      // the damaged input must still be there.
      EXPECT_TRUE(AsBytes(s.get_Data(), s.get_ByteLength()) == bad);
      EXPECT_EQ(report.code, c.code);
      ASSERT_EQ(report.notices.size(), 1u) << c.code;
      EXPECT_EQ(report.notices[0], (ConversionNotice{ConversionNotice::kBox, ConverterErrorText(c.code)}));
      EXPECT_EQ(boxes_->Count(), 0u) << "the conversion showed its box itself";
      s.ReleaseData();
    }
  }
}

TEST_F(SampleTest, ConvertIntoReusesItsMemory) {
  const std::vector<short> pcm = SpeechLike(8192);
  // Far more room than the result needs, so the same pointer must come back. The byte length keeps
  // telling the capacity, and only convertedWords tells how much of it is valid.
  AudioSample work(655360, 3);
  short* const memory = work.get_Data();
  short* mid = nullptr;
  unsigned midCap = 0, midCount = 0;
  ASSERT_TRUE(work.ConvertInto(2, pcm.data(), 8192, &mid, &midCap, &midCount));
  EXPECT_EQ(work.get_Data(), memory);
  EXPECT_EQ(work.get_ByteLength(), 655360u);
  EXPECT_EQ(work.get_Format(), 3);  // the format stays the source's
  // 8192 samples make 32 frames, 2304 bytes, which fit in one padded block of 8192 bytes, or 4096
  // words.
  EXPECT_EQ(work.convertedWords, 4096u);
  EXPECT_TRUE(AsBytes(work.get_Data(), 8192) == Converted(AsBytes(pcm), 3, 2));
  EXPECT_NE(mid, nullptr);  // the intermediate SBC stays with the caller
  EXPECT_EQ(midCount, 32u * 36u);

  // Too small: grown.
  AudioSample small(16, 1);
  const Bytes sbc = Converted(AsBytes(pcm), 3, 1);
  // Passes the same intermediate buffer on from the first call, so one free at the end covers both
  // conversions.
  ASSERT_TRUE(small.ConvertInto(3, AsWords(sbc).data(), unsigned(sbc.size() / 2), &mid, &midCap, &midCount));
  EXPECT_EQ(small.convertedWords, 8192u);
  EXPECT_GE(small.get_ByteLength(), 8192u * 2);
  std::free(mid);
}

// Globals because ChunkAllocator is a plain function pointer and cannot carry captured state.
// Requests are logged before the limit is applied, so refused sizes appear too.
std::vector<size_t> g_asked;
size_t g_limit = 0;
void* LimitedAlloc(size_t size) {
  g_asked.push_back(size);
  return size <= g_limit ? std::malloc(size) : nullptr;
}

// Sizes are cut to whole units: 65536 bytes hold 1820 SBC frames, giving 65520, and 20 KB hold two
// voice blocks, giving 16384.
TEST_F(SampleTest, ChunkBuffersShrinkWhenMemoryIsShort) {
  int bytes = -1;
  const struct {
    int format, kb;
    int bytes;
  } sizes[] = {{1, 64, 65520}, {2, 64, 65536}, {3, 64, 65536}, {0, 64, 65536}, {2, 20, 16384}};
  for (const auto& c : sizes) {
    unsigned char* p = AllocChunkBuffer(c.format, &bytes, c.kb);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bytes, c.bytes) << c.format;
    std::free(p);
  }

  const ChunkAllocator old = SetChunkAllocatorForTesting(LimitedAlloc);
  g_asked.clear();
  // Refuses 65520 bytes but allows the next step down, 56 KB, which is 57344 bytes or 1592 whole
  // frames.
  g_limit = 60000;
  unsigned char* p = AllocChunkBuffer(1, &bytes, 64);
  EXPECT_EQ(bytes, 57312);  // 56 KB in whole SBC frames
  EXPECT_EQ(g_asked, (std::vector<size_t>{65520, 57312}));
  std::free(p);

  g_asked.clear();
  g_limit = 0;
  EXPECT_EQ(AllocChunkBuffer(3, &bytes, 160), nullptr);
  EXPECT_EQ(bytes, 0);
  // Retries drop by 32 KB down to 64 KB, then by 8 KB down to 8 KB, after which the call gives up.
  // Format 3 needs no rounding, so the requests are exact multiples of 1024.
  const std::vector<size_t> steps = {160, 128, 96, 64, 56, 48, 40, 32, 24, 16, 8};
  ASSERT_EQ(g_asked.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(g_asked[i], steps[i] * 1024);
  SetChunkAllocatorForTesting(old);
}

}  // namespace
