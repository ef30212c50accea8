/*
 * Splits PCM into 16 bands with a four-stage tree of two-band filters, quantises them into 36-word
 * frames, and does the reverse. AnalyseTree feeds CodeFrame, and DecodeFrameBands feeds
 * SynthesiseTree. Only the trees carry state between calls, so encoder and decoder each need their
 * own TreeState and must see the signal in order; a frame's words can be unpacked without earlier
 * ones.
 */
#include "sbc.h"

#include <cstring>
#include <utility>

namespace kzxcd {

const int16_t kStep[16] = {32,   64,   128,  192,  320,  448,   704,   960,
                           1472, 1984, 3008, 4032, 6080, 8128, 12224, 16320};
// Bits per sample in each band. A half frame takes 12 * 4 bits of indexes and 8 * 30 bits of
// samples, 288 in all, so two halves fill exactly 36 words. Changing a width changes the frame
// size.
const int kWidth[16] = {2, 4, 4, 4, 2, 2, 2, 2, 0, 0, 0, 0, 2, 2, 2, 2};
const int kPreShift[16] = {2, 1, 1, 1, 3, 2, 2, 2, 0, 0, 0, 0, 3, 4, 4, 4};
// The coder and the decoder both walk this order, so it is part of the stream format. Bands 8 to
// 11 are absent and are not coded.
const int kBandOrder[12] = {0, 4, 12, 2, 6, 14, 1, 5, 13, 3, 7, 15};

namespace {

constexpr int16_t kH[32] = {148,   -260,  -130, 536,   56,    -932,  136,   1488,
                            -522,  -2292, 1276, 3592,  -2918, -6510, 8714,  30388,
                            30388, 8714,  -6510, -2918, 3592, 1276,  -2292, -522,
                            1488,  136,   -932, 56,    536,   -130,  -260,  148};

// Polyphase halves of the prototype, reversed so that each output is a
// forward dot product over a contiguous run of the delay line.
struct Poly {
  int16_t even[16], odd[16];
  constexpr Poly() : even(), odd() {
    for (int u = 0; u < 16; ++u) {
      // The newest sample sits at the highest index of a run, so it meets tap 0 or 1 of the
      // prototype.
      even[u] = kH[2 * (15 - u)];
      odd[u] = kH[2 * (15 - u) + 1];
    }
  }
};
constexpr Poly kPoly;

inline int16_t Wrap16(int v) { return int16_t(uint16_t(unsigned(v))); }

// 16 products of 16-bit values: the sum stays well inside 32 bits (the
// absolute tap sums of either half are below 2^31 / 32768).
inline int32_t Dot16(const int16_t* c, const int16_t* x) {
  int32_t acc = 0;
  for (int u = 0; u < 16; ++u) acc += int32_t(c[u]) * int32_t(x[u]);
  return acc;
}

// One two-band split of n samples (n even) into n/2 low and n/2 high.
void AnalysisStage(int16_t line[2][kHist], const int16_t* x, int n, int16_t* lo, int16_t* hi) {
  const int m2 = n / 2;
  int16_t e[kHist + kFrameSamples / 2], o[kHist + kFrameSamples / 2];
  std::memcpy(e, line[0], sizeof(line[0]));
  std::memcpy(o, line[1], sizeof(line[1]));
  for (int m = 0; m < m2; ++m) {
    e[kHist + m] = x[2 * m];
    o[kHist + m] = x[2 * m + 1];
  }
  for (int m = 0; m < m2; ++m) {
    // Each half is shifted before the two are combined, which fixes the rounding: two sums of
    // 49152 give 0 + 0, while one shift after adding would give 1.
    const int a = Dot16(kPoly.even, o + m) >> 16;
    const int b = Dot16(kPoly.odd, e + m) >> 16;
    lo[m] = Wrap16(a + b);
    hi[m] = Wrap16(a - b);
  }
  // Saves the newest 15 values of each line. Taking them from the joined buffer also works when m2
  // is below 15: with m2 = 1, 14 old values stay.
  std::memcpy(line[0], e + m2, sizeof(line[0]));
  std::memcpy(line[1], o + m2, sizeof(line[1]));
}

// One merge of m2 low and m2 high samples into 2*m2 samples.
void SynthesisStage(int16_t line[2][kHist], const int16_t* lo, const int16_t* hi, int m2, int16_t* y) {
  int16_t e[kHist + kFrameSamples / 2], f[kHist + kFrameSamples / 2];
  std::memcpy(e, line[0], sizeof(line[0]));
  std::memcpy(f, line[1], sizeof(line[1]));
  for (int m = 0; m < m2; ++m) {
    e[kHist + m] = Sat16(2 * (int(lo[m]) - int(hi[m])));
    f[kHist + m] = Sat16(2 * (int(lo[m]) + int(hi[m])));
  }
  for (int m = 0; m < m2; ++m) {
    y[2 * m] = Wrap16(Dot16(kPoly.even, e + m) >> 16);
    y[2 * m + 1] = Wrap16(Dot16(kPoly.odd, f + m) >> 16);
  }
  std::memcpy(line[0], e + m2, sizeof(line[0]));
  std::memcpy(line[1], f + m2, sizeof(line[1]));
}

// MSB-first packing of fields into 16-bit words.
struct BitWriter {
  int16_t* out;
  uint32_t acc = 0;
  int bits = 0;
  void Put(unsigned v, int width) {
    acc = (acc << width) | v;
    bits += width;
    if (bits >= 16) {
      bits -= 16;
      *out++ = int16_t(uint16_t(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
};

struct BitReader {
  const int16_t* in;
  uint32_t acc = 0;
  int bits = 0;
  unsigned Get(int width) {
    if (bits < width) {
      acc = (acc << 16) | uint16_t(*in++);
      bits += 16;
    }
    bits -= width;
    unsigned v = (acc >> bits) & ((1u << width) - 1);
    acc &= (1u << bits) - 1;
    return v;
  }
};

}  // namespace

int ScaleIndex(int peak) {
  // Adding 66 limits the loop to seven doublings, so `n` never goes below 0. A peak of 1000 gives
  // 1066, three doublings and n = 64; the next bits add 0, so the index is 8 and the step 1472.
  const int a = peak < 32701 ? peak + 66 : 32767;
  int n = 112;
  for (int v = a; v < 8192; v *= 2) n -= 16;
  return (n + ((a >> (n / 16 + 2)) & 15)) >> 3;
}

void AnalyseTree(TreeState& st, const int16_t* x, int n, int16_t bands[kBands][kFrameSamples / kBands]) {
  // Channels of a stage are kept one after another, each len samples long.
  int16_t a[kFrameSamples], b[kFrameSamples];
  std::memcpy(a, x, sizeof(int16_t) * size_t(n));
  int16_t* in = a;
  int16_t* out = b;
  int len = n;
  // Filters are numbered through the stages: 0, then 1 to 2, 3 to 6 and 7 to 14. SynthesiseTree
  // uses the same numbers from the other end. The first low or high choice becomes the top bit of
  // the band number.
  for (int stage = 0, channels = 1; stage < 4; ++stage, channels *= 2, len /= 2) {
    const int half = len / 2;
    for (int c = 0; c < channels; ++c)
      AnalysisStage(st.line[channels - 1 + c], in + c * len, len, out + (2 * c) * half,
                    out + (2 * c + 1) * half);
    std::swap(in, out);
  }
  for (int j = 0; j < kBands; ++j) std::memcpy(bands[j], in + j * len, sizeof(int16_t) * size_t(len));
}

void SynthesiseTree(TreeState& st, const int16_t bands[kBands][kFrameSamples / kBands],
                    int16_t y[kFrameSamples]) {
  int16_t a[kFrameSamples], b[kFrameSamples];
  for (int j = 0; j < kBands; ++j) std::memcpy(a + j * 16, bands[j], sizeof(int16_t) * 16);
  int16_t* in = a;
  int16_t* out = b;
  int len = 16;
  for (int channels = 8; channels >= 1; channels /= 2, len *= 2) {
    for (int c = 0; c < channels; ++c)
      SynthesisStage(st.line[channels - 1 + c], in + (2 * c) * len, in + (2 * c + 1) * len, len,
                     out + c * 2 * len);
    std::swap(in, out);
  }
  std::memcpy(y, in, sizeof(int16_t) * kFrameSamples);
}

void CodeFrame(const int16_t bands[kBands][kFrameSamples / kBands], int16_t words[kFrameWords]) {
  BitWriter w{words};
  for (int h = 0; h < 2; ++h) {
    for (int j : kBandOrder) {
      int mag[8], sign[8], peak = 0;
      for (int i = 0; i < 8; ++i) {
        const int32_t s = int32_t(bands[j][8 * h + i]) * (1 << kPreShift[j]);
        if (s <= -32768) {
          mag[i] = 32767, sign[i] = 1;
        } else if (s < 0) {
          mag[i] = -s, sign[i] = 1;
        } else {
          mag[i] = s > 32767 ? 32767 : s, sign[i] = 0;
        }
        if (mag[i] > peak) peak = mag[i];
      }
      const int index = ScaleIndex(peak);
      const int step = kStep[index];
      w.Put(unsigned(index), 4);
      for (int i = 0; i < 8; ++i) {
        unsigned code;
        if (kWidth[j] == 2) {
          code = unsigned(sign[i] + 2 * (mag[i] > (step >> 1)));
        } else {
          // Three halving comparisons place the magnitude. With step 1472 and 1000, it is above
          // 736, not above 1104, and above 920, so the code is 8 + 2 = 10 plus the sign bit.
          int t = step >> 1;
          const int b3 = mag[i] > t;
          t = b3 ? t + (step >> 2) : t - (step >> 2);
          const int b2 = mag[i] > t;
          t = b2 ? t + (step >> 3) : t - (step >> 3);
          const int b1 = mag[i] > t;
          code = unsigned(8 * b3 + 4 * b2 + 2 * b1 + sign[i]);
        }
        w.Put(code, kWidth[j]);
      }
    }
  }
}

void DecodeFrameBands(const int16_t words[kFrameWords], int16_t bands[kBands][kFrameSamples / kBands]) {
  // These bands are not in the stream, but SynthesiseTree reads all 16.
  for (int j = 8; j < 12; ++j) std::memset(bands[j], 0, sizeof(bands[j]));
  BitReader r{words};
  for (int h = 0; h < 2; ++h) {
    for (int j : kBandOrder) {
      const int index = int(r.Get(4));
      const int width = kWidth[j];
      const int c = kStep[index] >> width;
      for (int i = 0; i < 8; ++i) {
        const int q = int(r.Get(width));
        // Rebuilds the middle of the interval: code 10 at step 1472 gives 11 * 92 = 1012, between
        // 920 and 1104, and code 11 gives -1012.
        const int16_t v = Wrap16(q & 1 ? -(q * c) : (q + 1) * c);
        bands[j][8 * h + i] = int16_t(v >> kPreShift[j]);
      }
    }
  }
}

}  // namespace kzxcd
