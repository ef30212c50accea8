// Sub-band coder internals: the analysis and synthesis filter trees, the
// quantiser and the frame layout. The exported coder functions sit on top.
#pragma once

#include <cstdint>

#include "kzxcd.h"

namespace kzxcd {

constexpr int kFrameSamples = KZXCD_SBC_FRAME_SAMPLES;
constexpr int kFrameWords = KZXCD_SBC_FRAME_WORDS;
constexpr int kPrimeSamples = KZXCD_SBC_PRIME_SAMPLES;  // fills the analysis delay lines
constexpr int kFirstOutput = KZXCD_SBC_FIRST_OUTPUT;
constexpr int kFlushSamples = KZXCD_SBC_FLUSH_SAMPLES;
constexpr int kBands = 16;
constexpr int kFilters = 15;         // two-band filters per tree (1 + 2 + 4 + 8)
constexpr int kHist = 15;            // history kept per polyphase line (16 taps)

extern const int16_t kStep[16];
extern const int kWidth[16];
extern const int kPreShift[16];
extern const int kBandOrder[12];

// Clamps to the 16-bit sample range.
inline int16_t Sat16(int v) { return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// Delay lines of one tree. Each two-band filter keeps the last values of its
// two polyphase lines, oldest first.
struct TreeState {
  int16_t line[kFilters][2][kHist];
};

// The scale index the quantiser picks for a band peak (0..32767).
int ScaleIndex(int peak);

// Runs the analysis tree over `n` samples (a multiple of 16) and leaves the
// band samples in bands[j][k], k < n / 16.
void AnalyseTree(TreeState& st, const int16_t* x, int n, int16_t bands[kBands][kFrameSamples / kBands]);

// Quantises and packs 16 samples of every band into 36 words.
void CodeFrame(const int16_t bands[kBands][kFrameSamples / kBands], int16_t words[kFrameWords]);

// Unpacks and dequantises 36 words into band samples (bands 8..11 zero).
void DecodeFrameBands(const int16_t words[kFrameWords], int16_t bands[kBands][kFrameSamples / kBands]);

// Runs the synthesis tree: 16 band samples per band in, 256 samples out.
void SynthesiseTree(TreeState& st, const int16_t bands[kBands][kFrameSamples / kBands],
                    int16_t y[kFrameSamples]);

}  // namespace kzxcd
