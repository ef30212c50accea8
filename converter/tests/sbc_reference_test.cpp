// The coder against a plain, slow transcription of its definition: whole
// input histories instead of ring buffers, channels interleaved in one frame
// array stage by stage, fields packed bit by bit. Any restructuring for speed
// must give the same words and samples.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "kzxcd.h"
#include "sbc.h"
#include "tests/test_util.h"

namespace {

// Recomputes the coder's words and samples step by step and demands exact equality with the
// exported functions. RefEncoder halves the input, splits it into 16 bands with a four-stage
// filter tree and codes each frame of 256 samples into 36 words. RefDecoder reads the fields back,
// rebuilds the bands and joins them in the opposite stage order. Both keep filter history between
// frames, so one object serves one stream, from its start. Rounding, wrapping and saturation are
// part of the result and cannot be exchanged for one another.
const int H[32] = {148,   -260,  -130, 536,   56,    -932,  136,   1488,  -522, -2292, 1276,
                   3592,  -2918, -6510, 8714, 30388, 30388, 8714,  -6510, -2918, 3592, 1276,
                   -2292, -522,  1488, 136,   -932,  56,    536,   -130,  -260,  148};
// Bits per sample for each band. Bands 8 to 11 have width 0 and are not sent. One half frame takes
// 12 * 4 bits of scale index and 8 * 30 bits of samples, 288 in all, so a frame fills 576 bits or
// 36 words exactly.
const int kWidthRef[16] = {2, 4, 4, 4, 2, 2, 2, 2, 0, 0, 0, 0, 2, 2, 2, 2};
// Left shift applied to a band before quantising and undone by a right shift after decoding, so
// weak bands use more of the quantiser's range.
const int kPreRef[16] = {2, 1, 1, 1, 3, 2, 2, 2, 0, 0, 0, 0, 3, 4, 4, 4};
// The order in which the twelve coded bands follow each other in the bit stream; encoder and
// decoder must walk it alike.
const int kOrderRef[12] = {0, 4, 12, 2, 6, 14, 1, 5, 13, 3, 7, 15};

int StepRef(int index) {
  // Steps grow by turns of about 2 and 1.5: indexes 0 to 4 give 32, 64, 128, 192 and 320, and
  // index 15 gives 16320.
  const int m = index / 2;
  return index % 2 == 0 ? 3 * (1 << (m + 5)) - 64 : (1 << (m + 7)) - 64;
}

// Keeps the low 16 bits, so the value wraps instead of saturating: 40000 becomes -25536.
int16_t W16(long v) { return int16_t(uint16_t(v & 0xFFFF)); }

struct RefEncoder {
  std::map<std::pair<int, int>, std::vector<int>> hist;  // (stage, channel) -> all inputs
  std::vector<int> words;

  std::vector<int>& H_(int stage, int ch) {
    auto& h = hist[{stage, ch}];
    // 32 leading zeros stand for the silence before the stream and keep the oldest tap, 31 samples
    // back, inside the vector.
    if (h.empty()) h.assign(32, 0);
    return h;
  }

  // One frame of n samples through the tree, interleaved as defined.
  std::vector<int> Tree(const std::vector<int>& frame) {
    std::vector<int> cur = frame;
    const int n = int(frame.size());
    // Each stage doubles the channels and halves their rate. The frame length must be a multiple
    // of 16, which both 240 and 256 are.
    for (int stage = 0, cin = 1; stage < 4; ++stage, cin *= 2) {
      const int cout = 2 * cin;
      std::vector<int> next(size_t(n), 0);
      for (int ch = 0; ch < cin; ++ch) {
        auto& x = H_(stage, ch);
        const int len = n / cin;
        for (int m = 0; m < len / 2; ++m) {
          x.push_back(cur[size_t(ch + cin * (2 * m))]);
          x.push_back(cur[size_t(ch + cin * (2 * m + 1))]);
          const long last = long(x.size()) - 1;  // index of x[2m+1]
          long A = 0, B = 0;
          for (int t = 0; t < 16; ++t) {
            // The even taps meet the newer sample of each pair and the odd taps the older one, so
            // both sums together cover 32 samples.
            A += long(H[2 * t]) * x[size_t(last - 2 * t)];
            B += long(H[2 * t + 1]) * x[size_t(last - 1 - 2 * t)];
          }
          // Each sum is shifted before they are combined. Shifting a + b once instead could differ
          // by one, and the words would no longer match.
          const long a = A >> 16, b = B >> 16;
          next[size_t(2 * ch + cout * m)] = W16(a + b);
          next[size_t(2 * ch + 1 + cout * m)] = W16(a - b);
        }
      }
      cur = next;
    }
    return cur;  // band j sample k at j + 16k
  }

  void Put(std::vector<int>& bits, int v, int width) {
    for (int b = width - 1; b >= 0; --b) bits.push_back((v >> b) & 1);
  }

  void Code(const std::vector<int>& f) {
    std::vector<int> bits;
    // A frame holds 16 samples per band, coded as two halves of 8, each with its own scale index.
    for (int h = 0; h < 2; ++h) {
      for (int j : kOrderRef) {
        int mag[8], sign[8], peak = 0;
        for (int i = 0; i < 8; ++i) {
          // A multiplication and not a shift, because the sample may be negative.
          const long s = long(f[size_t(j + 16 * (8 * h + i))]) * (1L << kPreRef[j]);
          if (s <= -32768) mag[i] = 32767, sign[i] = 1;
          else if (s < 0) mag[i] = int(-s), sign[i] = 1;
          else if (s <= 32767) mag[i] = int(s), sign[i] = 0;
          else mag[i] = 32767, sign[i] = 0;
          peak = std::max(peak, mag[i]);
        }
        // The offset of 66 lines the peak up with the step table, whose entries are 64 below round
        // values; the cap keeps the sum within 16 bits.
        const int a = peak < 32701 ? peak + 66 : 32767;
        // Doubling until 8192 finds the exponent, 16 per power of two, and the next four bits
        // refine it. Peak 1000 gives a = 1066, three doublings and nn = 64; 1066 >> 6 is 16, whose
        // low four bits are 0, so the index is 64 >> 3 = 8.
        int nn = 112, v = a;
        while (v < 8192) nn -= 16, v *= 2;
        const int index = (nn + ((a >> (nn / 16 + 2)) & 15)) >> 3;
        const int step = StepRef(index);
        Put(bits, index, 4);
        for (int i = 0; i < 8; ++i) {
          int code;
          if (kWidthRef[j] == 2) {
            code = sign[i] + 2 * (mag[i] > (step >> 1));
          } else {
            // A three-step search moves the threshold by a quarter and then an eighth of the step.
            // With step 64 and magnitude 50 the thresholds are 32, 48 and 56, giving bits 1, 1, 0
            // and code 12 plus the sign bit.
            int T = step >> 1;
            int b3 = mag[i] > T;
            T = b3 ? T + (step >> 2) : T - (step >> 2);
            int b2 = mag[i] > T;
            T = b2 ? T + (step >> 3) : T - (step >> 3);
            int b1 = mag[i] > T;
            code = 8 * b3 + 4 * b2 + 2 * b1 + sign[i];
          }
          Put(bits, code, kWidthRef[j]);
        }
      }
    }
    EXPECT_EQ(bits.size(), 576u);
    for (size_t w = 0; w < 36; ++w) {
      int v = 0;
      for (int b = 0; b < 16; ++b) v = (v << 1) | bits[w * 16 + size_t(b)];
      words.push_back(W16(v));
    }
  }

  void Whole(std::vector<int16_t> pcm) {
    // The coder works at half amplitude; the decoder doubles again in Emit.
    for (auto& s : pcm) s = int16_t(s >> 1);
    // The first 240 samples only fill the filter history; their bands are dropped.
    Tree(std::vector<int>(pcm.begin(), pcm.begin() + 240));
    size_t pos = 240, left = pcm.size() - 240;
    auto frameAt = [&](size_t from, size_t count) {
      std::vector<int> f(256, 0);
      for (size_t i = 0; i < count; ++i) f[i] = pcm[from + i];
      Code(Tree(f));
    };
    while (left >= 256) frameAt(pos, 256), pos += 256, left -= 256;
    // More than 16 leftover samples get a zero-padded frame of their own and an all-zero frame
    // follows; 16 or fewer go into the closing frame.
    if (left > 16) frameAt(pos, left), left = 0;
    frameAt(pos, left);
  }
};

struct RefDecoder {
  // Keyed by (output channels, channel); the pair holds the differences and the sums of the low
  // and high inputs.
  std::map<std::pair<int, int>, std::pair<std::vector<int>, std::vector<int>>> hist;
  std::vector<int> out;

  std::vector<int> Synth(const std::vector<int>& bands) {
    std::vector<int> cur = bands;  // 16 channels interleaved
    for (int cout = 8; cout >= 1; cout /= 2) {
      const int cin = 2 * cout;
      std::vector<int> next(256, 0);
      for (int n = 0; n < cout; ++n) {
        auto& lines = hist[{cout, n}];
        if (lines.first.empty()) lines.first.assign(16, 0), lines.second.assign(16, 0);
        const int len = 256 / cin;
        for (int m = 0; m < len; ++m) {
          const int L = cur[size_t(2 * n + cin * m)], Hh = cur[size_t(2 * n + 1 + cin * m)];
          // Inputs to the delay lines saturate, while the filter outputs below wrap. Loud streams
          // reach the difference, so the two must stay as they are.
          auto sat = [](long v) { return int(std::min(32767L, std::max(-32768L, v))); };
          lines.first.push_back(sat(2L * (L - Hh)));
          lines.second.push_back(sat(2L * (L + Hh)));
          const long last = long(lines.first.size()) - 1;
          long y0 = 0, y1 = 0;
          for (int t = 0; t < 16; ++t) {
            y0 += long(H[2 * t]) * lines.first[size_t(last - t)];
            y1 += long(H[2 * t + 1]) * lines.second[size_t(last - t)];
          }
          // Each input pair gives two output samples, the first from the difference line and the
          // second from the sum line.
          next[size_t(n + cout * (2 * m))] = W16(y0 >> 16);
          next[size_t(n + cout * (2 * m + 1))] = W16(y1 >> 16);
        }
      }
      cur = next;
    }
    return cur;
  }

  std::vector<int> Frame(const int* w) {
    std::vector<int> bits;
    for (int i = 0; i < 36; ++i)
      for (int b = 15; b >= 0; --b) bits.push_back((uint16_t(w[i]) >> b) & 1);
    size_t p = 0;
    auto get = [&](int width) {
      int v = 0;
      for (int i = 0; i < width; ++i) v = (v << 1) | bits[p++];
      return v;
    };
    // Bands 8 to 11 carry no bits and stay at zero.
    std::vector<int> bands(256, 0);
    for (int h = 0; h < 2; ++h)
      for (int j : kOrderRef) {
        const int index = get(4), width = kWidthRef[j];
        const int c = StepRef(index) >> width;
        for (int i = 0; i < 8; ++i) {
          const int q = get(width);
          // The lowest bit of a code is the sign. With step 64 and four bits c is 4, so code 12
          // gives 13 * 4 = 52 and code 13 gives -52.
          const int v = W16(q % 2 ? -(q * c) : (q + 1) * c);
          // An arithmetic shift, so negative values round down.
          bands[size_t(j + 16 * (8 * h + i))] = v >> kPreRef[j];
        }
      }
    return Synth(bands);
  }

  void Emit(const std::vector<int>& f, int from, int to) {
    for (int i = from; i < to; ++i) out.push_back(std::min(32767, std::max(-32768, 2 * f[size_t(i)])));
  }

  void Whole(const std::vector<int>& w) {
    // The first 225 samples of the first frame are filter run-in and are left out. This needs at
    // least one full frame of words.
    Emit(Frame(w.data()), 225, 256);
    size_t pos = 36;
    while (w.size() - pos >= 36) Emit(Frame(w.data() + pos), 0, 256), pos += 36;
    if (pos < w.size()) {
      int f[36] = {};
      for (size_t i = pos; i < w.size(); ++i) f[i - pos] = w[i];
      Emit(Frame(f), 0, 256);
    }
    // The flush feeds zero bands straight into the synthesis. A frame of zero words would not do,
    // since code 0 decodes to small nonzero values.
    Emit(Synth(std::vector<int>(256, 0)), 0, 225);
  }
};

std::vector<int16_t> Signal(size_t n, uint32_t seed) {
  // Speech-like audio with bursts of loud noise so that every scale index,
  // the wrap of the analysis sums and the output saturation are reached.
  std::vector<int16_t> s = testutil::SpeechLike(n, 8000, seed);
  std::mt19937 rng(seed);
  for (size_t i = n / 3; i < n / 2; ++i) s[i] = int16_t(rng() % 65536 - 32768);
  // A full-scale square wave that changes sign after seven samples drives the filters to their
  // limits.
  for (size_t i = n / 2; i < n / 2 + 300 && i < n; ++i) s[i] = (i / 7) % 2 ? 32767 : -32768;
  return s;
}

TEST(SbcReference, EncoderAndDecoderMatchTheDefinition) {
  // The lengths cover the bare minimum, a leftover just above 16, one exact frame and longer
  // streams that end inside a frame.
  for (size_t n : {240u, 257u, 496u, 1000u, 5000u}) {
    const auto pcm = Signal(n, uint32_t(n));
    RefEncoder ref;
    ref.Whole(pcm);

    // The encoder halves its input in place, so it gets a copy.
    std::vector<int16_t> in = pcm;
    std::vector<unsigned char> state(KZXCD_ENCODER_STATE_SIZE);
    unsigned words = 0;
    ASSERT_EQ(KZxcdIffToSbc(state.data(), in.data(), unsigned(n), nullptr, &words, 3), 0);
    std::vector<int16_t> sbc(words);
    ASSERT_EQ(KZxcdIffToSbc(state.data(), in.data(), unsigned(n), sbc.data(), &words, 3), 0);
    sbc.resize(words);
    ASSERT_EQ(std::vector<int>(sbc.begin(), sbc.end()), ref.words) << n << " samples";

    RefDecoder dref;
    dref.Whole(ref.words);
    std::vector<unsigned char> dstate(KZXCD_DECODER_STATE_SIZE);
    unsigned samples = 0;
    ASSERT_EQ(KZxcdSbcToIff(dstate.data(), sbc.data(), words, nullptr, &samples, 3), 0);
    std::vector<int16_t> pcmOut(samples);
    ASSERT_EQ(KZxcdSbcToIff(dstate.data(), sbc.data(), words, pcmOut.data(), &samples, 3), 0);
    pcmOut.resize(samples);
    ASSERT_EQ(std::vector<int>(pcmOut.begin(), pcmOut.end()), dref.out) << n << " samples";
  }
}

TEST(SbcReference, DecoderMatchesOnArbitraryWords) {
  // Any 16-bit words are a valid stream: every index and code combination.
  std::mt19937 rng(7);
  // The extra 18 words are half a frame and exercise the zero padding at the end.
  std::vector<int> w(36 * 20 + 18);
  for (auto& v : w) v = W16(long(rng() & 0xFFFF));
  RefDecoder dref;
  dref.Whole(w);
  std::vector<int16_t> sbc(w.begin(), w.end());
  std::vector<unsigned char> st(KZXCD_DECODER_STATE_SIZE);
  unsigned samples = 0;
  ASSERT_EQ(KZxcdSbcToIff(st.data(), sbc.data(), unsigned(sbc.size()), nullptr, &samples, 3), 0);
  std::vector<int16_t> out(samples);
  ASSERT_EQ(KZxcdSbcToIff(st.data(), sbc.data(), unsigned(sbc.size()), out.data(), &samples, 3), 0);
  out.resize(samples);
  EXPECT_EQ(std::vector<int>(out.begin(), out.end()), dref.out);
}

TEST(SbcReference, ScaleIndexBoundsAndTheirQuirks) {
  // The smallest peak for each scale index; the loop tests each bound and the value just below it.
  const int lower[16] = {0, 30, 62, 126, 190, 318, 446, 702, 958, 1470, 1982, 3006, 4030, 6078, 8126, 12222};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(kzxcd::ScaleIndex(lower[i]), i) << lower[i];
    if (i > 0) {
      EXPECT_EQ(kzxcd::ScaleIndex(lower[i] - 1), i - 1) << lower[i] - 1;
    }
  }
  // From 16318 on, the peak plus 66 reaches 16384, where the exponent grows no further and the
  // four refining bits wrap around. 16384 >> 9 is 32, whose low four bits are 0, so the index
  // falls back from 15 to 14 and alternates from there.
  const struct {
    int peak, index;
  } quirks[] = {{16317, 15}, {16318, 14}, {20413, 14}, {20414, 15}, {24509, 15},
                {24510, 14}, {28605, 14}, {28606, 15}, {32767, 15}};
  for (auto q : quirks) EXPECT_EQ(kzxcd::ScaleIndex(q.peak), q.index) << q.peak;
}

TEST(SbcReference, ZeroBandsDecodeToTheSmallestStep) {
  const int16_t words[36] = {};
  // Left uninitialised, so the zeros expected in bands 8 to 11 have to be written by the call.
  int16_t bands[16][16];
  kzxcd::DecodeFrameBands(words, bands);
  for (int j = 0; j < 16; ++j)
    for (int k = 0; k < 16; ++k) {
      // Index 0 means step 32 and code 0 means one quantum: band 0 gets (32 >> 2) >> 2 = 2, band 1
      // gets (32 >> 4) >> 1 = 1, and in bands 13 to 15 the shift leaves 0.
      const int expect = (j >= 8 && j < 12) ? 0 : (32 >> kWidthRef[j]) >> kPreRef[j];
      EXPECT_EQ(bands[j][k], expect) << "band " << j;
    }
}

}  // namespace
