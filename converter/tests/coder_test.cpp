// The exported SBC coder: sizes, chunk types, result codes, stream
// continuity and alignment.
#include <gtest/gtest.h>

#include <vector>

#include "kzxcd.h"
#include "tests/test_util.h"

namespace {

// Drives the exported encoder and decoder with a state buffer owned by the caller. Encode and
// Decode each make a size query and then the real call, and hand back the result code with the
// output cut to the count that was reported. A chunk type says where a piece stands: 0 opens a
// stream, 1 continues it, 2 ends it and 3 is a complete stream in one call. Since the state
// carries the filter history, pieces must be passed in stream order with the same buffer, and the
// tests compare such pieces with a single type 3 call.
struct Encoded {
  int rc;
  unsigned words;
  std::vector<int16_t> sbc;
};

// The samples are taken by value because the real call halves them in place; the caller's copy
// stays usable for another run.
Encoded Encode(std::vector<unsigned char>& state, std::vector<int16_t> pcm, int type) {
  pcm.reserve(1);  // a real pointer even for no samples
  unsigned cap = 0;
  // The query is expected to succeed even for lengths and types that the real call refuses; the
  // refusal is reported through rc.
  EXPECT_EQ(KZxcdIffToSbc(state.data(), pcm.data(), unsigned(pcm.size()), nullptr, &cap, type), 0);
  Encoded e;
  e.sbc.resize(cap);
  e.words = cap;
  e.rc = KZxcdIffToSbc(state.data(), pcm.data(), unsigned(pcm.size()), e.sbc.data(), &e.words, type);
  e.sbc.resize(e.words);
  return e;
}

struct Decoded {
  int rc;
  unsigned query;
  std::vector<int16_t> pcm;
};

Decoded Decode(std::vector<unsigned char>& state, std::vector<int16_t> sbc, int type) {
  sbc.reserve(1);
  Decoded d;
  d.query = 0;
  EXPECT_EQ(KZxcdSbcToIff(state.data(), sbc.data(), unsigned(sbc.size()), nullptr, &d.query, type), 0);
  // Guard bytes past the queried size catch a decoder writing beyond it.
  d.pcm.assign(d.query + 512, int16_t(0x5A5A));
  unsigned n = d.query;
  d.rc = KZxcdSbcToIff(state.data(), sbc.data(), unsigned(sbc.size()), d.pcm.data(), &n, type);
  for (size_t i = d.query; i < d.pcm.size(); ++i) EXPECT_EQ(d.pcm[i], 0x5A5A) << "wrote past the size query";
  // After a failure the samples are dropped, so tests see a count of 0 and not the guard values.
  d.pcm.resize(d.rc ? 0 : n);
  return d;
}

// A zero-filled buffer is a valid start state; no separate call sets it up.
std::vector<unsigned char> EncState() { return std::vector<unsigned char>(KZXCD_ENCODER_STATE_SIZE); }
std::vector<unsigned char> DecState() { return std::vector<unsigned char>(KZXCD_DECODER_STATE_SIZE); }

TEST(Encoder, FrameCountsByChunkType) {
  // The first 240 samples only prime the filters and give no words; then each 256 samples give a
  // frame of 36. At the end, up to 16 leftover samples share the closing frame, while more get a
  // zero-padded frame of their own before it. So 256 samples leave 16 and give 36 words, 257 leave
  // 17 and give 72. Types 0 and 1 take whole frames only.
  const struct {
    unsigned samples;
    int type, rc;
    unsigned words;
  } cases[] = {
      {256, 3, 0, 36},  {257, 3, 0, 72},  {240, 3, 0, 36},  {496, 3, 0, 72},  {497, 3, 0, 72},
      {513, 3, 0, 108}, {239, 3, 43801, 0}, {240, 0, 0, 0},  {496, 0, 0, 36},  {241, 0, 43801, 0},
      {256, 0, 43801, 0}, {0, 2, 0, 36},   {16, 2, 0, 36},   {17, 2, 0, 72},   {256, 2, 0, 72},
      {512, 1, 0, 72},  {300, 1, 43801, 0}, {0, 1, 43800, 0}, {0, 0, 43800, 0}, {256, 4, 43802, 0},
      {256, 0x103, 0, 36},  // only the low byte of the chunk type counts
  };
  for (auto c : cases) {
    auto st = EncState();
    // Types 1 and 2 continue a stream, so an opening piece of 240 samples primes the state first.
    if (c.type == 1 || c.type == 2) Encode(st, std::vector<int16_t>(240, 0), 0);
    auto e = Encode(st, testutil::SpeechLike(c.samples), c.type);
    EXPECT_EQ(e.rc, c.rc) << c.samples << " samples, type " << c.type;
    EXPECT_EQ(e.words, c.words) << c.samples << " samples, type " << c.type;
  }
}

TEST(Encoder, SizeQueryCapacityAndPointers) {
  auto st = EncState();
  std::vector<int16_t> pcm = testutil::SpeechLike(1000);
  const auto original = pcm;
  unsigned n = 0;
  ASSERT_EQ(KZxcdIffToSbc(st.data(), pcm.data(), 1000, nullptr, &n, 3), 0);
  // The query is an upper bound: 3 * 36 + 72 = 180 words, while the 1000 samples encode to four
  // frames, or 144.
  EXPECT_EQ(n, 1000u / 256 * 36 + 72);
  EXPECT_EQ(pcm, original) << "a size query must not halve the samples";

  std::vector<int16_t> out(n);
  unsigned small = n - 1;
  EXPECT_EQ(KZxcdIffToSbc(st.data(), pcm.data(), 1000, out.data(), &small, 3), KZXCD_ERR_BUFFER_TOO_SMALL);
  // A failed call sets the count to 0, so the capacity has to be set again before the next
  // attempt.
  EXPECT_EQ(small, 0u);
  unsigned cap = n;
  EXPECT_EQ(KZxcdIffToSbc(st.data(), pcm.data(), 1000, nullptr, &cap, 3), KZXCD_ERR_NULL_POINTER);
  EXPECT_EQ(cap, 0u);
  EXPECT_EQ(KZxcdIffToSbc(st.data(), nullptr, 1000, out.data(), &cap, 3), KZXCD_ERR_NULL_POINTER);
  EXPECT_EQ(KZxcdIffToSbc(st.data(), pcm.data(), 1000, out.data(), nullptr, 3), KZXCD_ERR_NULL_POINTER);
  cap = n;
  EXPECT_EQ(KZxcdIffToSbc(nullptr, pcm.data(), 1000, out.data(), &cap, 3), KZXCD_ERR_NULL_POINTER);

  // A bad chunk type is found after the in-place halving.
  pcm = {1000, -1000, 3, -3};
  pcm.resize(256, 8);
  // 108 is the size query's answer for 256 samples, 36 + 72, so the capacity check passes and the
  // chunk type is reached.
  cap = 108;
  EXPECT_EQ(KZxcdIffToSbc(st.data(), pcm.data(), 256, out.data(), &cap, 9), KZXCD_ERR_BAD_MODE);
  EXPECT_EQ(pcm[0], 500);
  EXPECT_EQ(pcm[1], -500);
  EXPECT_EQ(pcm[2], 1);
  // Halving rounds towards minus infinity: -3 becomes -2, where a division would give -1.
  EXPECT_EQ(pcm[3], -2);
}

TEST(Encoder, SilenceCodesToZeroWords) {
  auto st = EncState();
  auto e = Encode(st, std::vector<int16_t>(240 + 256 * 3, 0), 3);
  ASSERT_EQ(e.rc, 0);
  // A zero sample has sign bit 0 and lies below the quantiser thresholds, and a silent band gets
  // scale index 0, so each field of the frame is 0.
  for (int16_t w : e.sbc) EXPECT_EQ(w, 0);
}

TEST(Decoder, SampleCountsByChunkType) {
  auto sbcOf = [](size_t words) {
    auto st = EncState();
    auto e = Encode(st, testutil::SpeechLike(240 + 256 * 40), 3);
    e.sbc.resize(words);
    return e.sbc;
  };
  // The first frame of a stream yields only its last 31 samples, later frames 256, and ending the
  // stream flushes another 225. One frame with type 3 gives 31 + 225 = 256. With type 2, 40 words
  // give 256 for the full frame, 256 for the padded remainder and 225, so 737. Types 0 and 1
  // refuse a partial frame.
  const struct {
    size_t words;
    int type, rc;
    size_t samples;
  } cases[] = {
      {36, 3, 0, 256},  {72, 3, 0, 512},  {40, 3, 0, 512},      {36, 0, 0, 31},   {72, 0, 0, 287},
      {0, 2, 0, 225},   {36, 2, 0, 481},  {40, 2, 0, 737},      {72, 1, 0, 512},  {40, 1, 43801, 0},
      {40, 0, 43801, 0}, {0, 1, 43800, 0}, {0, 3, 43800, 0},     {36, 5, 43802, 0},
      // Shorter than one frame: decoded as one zero-padded frame.
      {18, 3, 0, 256},  {1, 3, 0, 256},
  };
  for (auto c : cases) {
    auto st = DecState();
    if (c.type == 1 || c.type == 2) Decode(st, sbcOf(36), 0);
    auto d = Decode(st, sbcOf(c.words), c.type);
    EXPECT_EQ(d.rc, c.rc) << c.words << " words, type " << c.type;
    EXPECT_EQ(d.pcm.size(), c.samples) << c.words << " words, type " << c.type;
  }
}

TEST(Decoder, SizeQueryAndCapacity) {
  auto st = DecState();
  std::vector<int16_t> sbc(72, 0);
  unsigned n = 0;
  ASSERT_EQ(KZxcdSbcToIff(st.data(), sbc.data(), 72, nullptr, &n, 3), 0);
  // Again an upper bound: 768 samples are asked for, while the two frames decode to 512 with type
  // 3.
  EXPECT_EQ(n, (72u / 36 + 1) * 256);
  std::vector<int16_t> out(n);
  unsigned small = n - 1;
  EXPECT_EQ(KZxcdSbcToIff(st.data(), sbc.data(), 72, out.data(), &small, 3), KZXCD_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, 0u);
  unsigned cap = n;
  EXPECT_EQ(KZxcdSbcToIff(st.data(), nullptr, 72, out.data(), &cap, 3), KZXCD_ERR_NULL_POINTER);
  EXPECT_EQ(KZxcdSbcToIff(st.data(), sbc.data(), 72, nullptr, &cap, 3), KZXCD_ERR_NULL_POINTER);
  EXPECT_EQ(cap, 0u);
  // A last piece with a partial frame asks for room for that frame too.
  n = 0;
  ASSERT_EQ(KZxcdSbcToIff(st.data(), sbc.data(), 40, nullptr, &n, 2), 0);
  EXPECT_GE(n, 256u + 256u + 225u);
}

TEST(Decoder, SilenceIsALowLevelPatternNotDigitalSilence) {
  auto st = DecState();
  auto d = Decode(st, std::vector<int16_t>(36 * 4, 0), 3);
  ASSERT_EQ(d.rc, 0);
  bool nonzero = false;
  for (int16_t s : d.pcm) {
    // Code 0 stands for the smallest positive step, not for zero, so a stream of zero words
    // decodes to a faint pattern.
    nonzero |= s != 0;
    EXPECT_LT(std::abs(s), 200);
  }
  EXPECT_TRUE(nonzero);
}

TEST(Coder, ChunkedStreamsEqualWholeStreams) {
  const auto pcm = testutil::SpeechLike(240 + 256 * 50 + 100);
  auto whole = EncState();
  auto ref = Encode(whole, pcm, 3);
  ASSERT_EQ(ref.rc, 0);

  // The state travels in the caller's buffer, which need not be aligned.
  std::vector<unsigned char> raw(KZXCD_ENCODER_STATE_SIZE + 1);
  std::vector<unsigned char> st(raw.begin() + 1, raw.end());
  std::vector<int16_t> words;
  // An ASSERT inside the lambda leaves only the lambda; the missing words then make the comparison
  // after the last piece fail.
  auto piece = [&](size_t from, size_t count, int type) {
    auto e = Encode(st, std::vector<int16_t>(pcm.begin() + long(from), pcm.begin() + long(from + count)), type);
    ASSERT_EQ(e.rc, 0);
    words.insert(words.end(), e.sbc.begin(), e.sbc.end());
  };
  // The opening 240 samples return no words. The two middle pieces return 50 frames, and the last
  // 100 samples return a padded frame and the closing one.
  piece(0, 240, 0);
  piece(240, 256 * 20, 1);
  piece(240 + 256 * 20, 256 * 30, 1);
  piece(240 + 256 * 50, 100, 2);
  EXPECT_EQ(words, ref.sbc);

  auto dwhole = DecState();
  auto dref = Decode(dwhole, ref.sbc, 3);
  auto dst = DecState();
  std::vector<int16_t> pcmOut;
  auto dpiece = [&](size_t from, size_t count, int type) {
    auto d = Decode(dst, std::vector<int16_t>(ref.sbc.begin() + long(from), ref.sbc.begin() + long(from + count)), type);
    ASSERT_EQ(d.rc, 0);
    pcmOut.insert(pcmOut.end(), d.pcm.begin(), d.pcm.end());
  };
  dpiece(0, 36, 0);
  dpiece(36, 36 * 30, 1);
  // The decoder is cut at other places than the encoder was; any frame boundary will do, and the
  // last piece takes the remaining 21 frames.
  dpiece(36 * 31, ref.sbc.size() - 36 * 31, 2);
  EXPECT_EQ(pcmOut, dref.pcm);
}

// The filter tree as defined delays by 30 samples per stage at its own rate
// (450 in all) while priming and flushing account for 465: the decoded stream
// runs 15 samples ahead of the recording. Stored messages depend on the
// coder's exact arithmetic and callers on the counts 31, 256 and 225, so the
// phase stays as it is; this pins it.
TEST(Coder, DecodedStreamPhaseAgainstTheRecording) {
  const auto pcm = testutil::SpeechLike(240 + 256 * 60);
  auto est = EncState();
  auto e = Encode(est, pcm, 3);
  auto dst = DecState();
  auto d = Decode(dst, e.sbc, 3);
  ASSERT_EQ(d.rc, 0);
  // 31 + 256 * (frames - 1) + 225 is exactly 256 per frame.
  EXPECT_EQ(d.pcm.size(), e.sbc.size() / 36 * 256);
  const auto m = testutil::BestMatch(pcm, d.pcm, 40);
  EXPECT_EQ(m.lag, -15);
  EXPECT_GT(m.snrDb, 8.0);
}

}  // namespace
