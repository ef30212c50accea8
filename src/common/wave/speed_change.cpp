#include "wave/speed_change.h"

#include <algorithm>
#include <cstring>

#include "core/settings.h"

const double kSpeedFactor[kSpeedCount] = {0.6667, 0.75, 1.0, 1.333, 1.667, 2.0};
const int kSpeedGroup[kSpeedCount][2] = {{2, 1}, {3, 1}, {0, 0}, {3, 1}, {3, 2}, {4, 4}};
const double kFadeRamp[5] = {0.05, 0.1, 0.2, 0.4, 0.8};

// Rows in order a = 1..4, b = 1..4 within each table. Table 0: the kept
// frames, then silence (-1); table 1: the same with -2; table 2: the kept
// frames repeated whole as often as they fit, then the last (a + b) mod a of
// them; table 3: the kept frames, then frames 0 to b - 1; table 4: frames 0
// to a + b - 1, reaching into the next group. Entries after a + b are unused.
const int kSlowFillPattern[kSlowFillTables][16][8] = {
    {
        { 0, -1,  0,  0,  0,  0,  0,  0},  // a=1 b=1
        { 0, -1, -1,  0,  0,  0,  0,  0},  // a=1 b=2
        { 0, -1, -1, -1,  0,  0,  0,  0},  // a=1 b=3
        { 0, -1, -1, -1, -1,  0,  0,  0},  // a=1 b=4
        { 0,  1, -1,  0,  0,  0,  0,  0},  // a=2 b=1
        { 0,  1, -1, -1,  0,  0,  0,  0},  // a=2 b=2
        { 0,  1, -1, -1, -1,  0,  0,  0},  // a=2 b=3
        { 0,  1, -1, -1, -1, -1,  0,  0},  // a=2 b=4
        { 0,  1,  2, -1,  0,  0,  0,  0},  // a=3 b=1
        { 0,  1,  2, -1, -1,  0,  0,  0},  // a=3 b=2
        { 0,  1,  2, -1, -1, -1,  0,  0},  // a=3 b=3
        { 0,  1,  2, -1, -1, -1, -1,  0},  // a=3 b=4
        { 0,  1,  2,  3, -1,  0,  0,  0},  // a=4 b=1
        { 0,  1,  2,  3, -1, -1,  0,  0},  // a=4 b=2
        { 0,  1,  2,  3, -1, -1, -1,  0},  // a=4 b=3
        { 0,  1,  2,  3, -1, -1, -1, -1},  // a=4 b=4
    },
    {
        { 0, -2,  0,  0,  0,  0,  0,  0},  // a=1 b=1
        { 0, -2, -2,  0,  0,  0,  0,  0},  // a=1 b=2
        { 0, -2, -2, -2,  0,  0,  0,  0},  // a=1 b=3
        { 0, -2, -2, -2, -2,  0,  0,  0},  // a=1 b=4
        { 0,  1, -2,  0,  0,  0,  0,  0},  // a=2 b=1
        { 0,  1, -2, -2,  0,  0,  0,  0},  // a=2 b=2
        { 0,  1, -2, -2, -2,  0,  0,  0},  // a=2 b=3
        { 0,  1, -2, -2, -2, -2,  0,  0},  // a=2 b=4
        { 0,  1,  2, -2,  0,  0,  0,  0},  // a=3 b=1
        { 0,  1,  2, -2, -2,  0,  0,  0},  // a=3 b=2
        { 0,  1,  2, -2, -2, -2,  0,  0},  // a=3 b=3
        { 0,  1,  2, -2, -2, -2, -2,  0},  // a=3 b=4
        { 0,  1,  2,  3, -2,  0,  0,  0},  // a=4 b=1
        { 0,  1,  2,  3, -2, -2,  0,  0},  // a=4 b=2
        { 0,  1,  2,  3, -2, -2, -2,  0},  // a=4 b=3
        { 0,  1,  2,  3, -2, -2, -2, -2},  // a=4 b=4
    },
    {
        { 0,  0,  0,  0,  0,  0,  0,  0},  // a=1 b=1
        { 0,  0,  0,  0,  0,  0,  0,  0},  // a=1 b=2
        { 0,  0,  0,  0,  0,  0,  0,  0},  // a=1 b=3
        { 0,  0,  0,  0,  0,  0,  0,  0},  // a=1 b=4
        { 0,  1,  1,  0,  0,  0,  0,  0},  // a=2 b=1
        { 0,  1,  0,  1,  0,  0,  0,  0},  // a=2 b=2
        { 0,  1,  0,  1,  1,  0,  0,  0},  // a=2 b=3
        { 0,  1,  0,  1,  0,  1,  0,  0},  // a=2 b=4
        { 0,  1,  2,  2,  0,  0,  0,  0},  // a=3 b=1
        { 0,  1,  2,  1,  2,  0,  0,  0},  // a=3 b=2
        { 0,  1,  2,  0,  1,  2,  0,  0},  // a=3 b=3
        { 0,  1,  2,  0,  1,  2,  2,  0},  // a=3 b=4
        { 0,  1,  2,  3,  3,  0,  0,  0},  // a=4 b=1
        { 0,  1,  2,  3,  2,  3,  0,  0},  // a=4 b=2
        { 0,  1,  2,  3,  1,  2,  3,  0},  // a=4 b=3
        { 0,  1,  2,  3,  0,  1,  2,  3},  // a=4 b=4
    },
    {
        { 0,  0,  0,  0,  0,  0,  0,  0},  // a=1 b=1
        { 0,  0,  1,  0,  0,  0,  0,  0},  // a=1 b=2
        { 0,  0,  1,  2,  0,  0,  0,  0},  // a=1 b=3
        { 0,  0,  1,  2,  3,  0,  0,  0},  // a=1 b=4
        { 0,  1,  0,  0,  0,  0,  0,  0},  // a=2 b=1
        { 0,  1,  0,  1,  0,  0,  0,  0},  // a=2 b=2
        { 0,  1,  0,  1,  2,  0,  0,  0},  // a=2 b=3
        { 0,  1,  0,  1,  2,  3,  0,  0},  // a=2 b=4
        { 0,  1,  2,  0,  0,  0,  0,  0},  // a=3 b=1
        { 0,  1,  2,  0,  1,  0,  0,  0},  // a=3 b=2
        { 0,  1,  2,  0,  1,  2,  0,  0},  // a=3 b=3
        { 0,  1,  2,  0,  1,  2,  3,  0},  // a=3 b=4
        { 0,  1,  2,  3,  0,  0,  0,  0},  // a=4 b=1
        { 0,  1,  2,  3,  0,  1,  0,  0},  // a=4 b=2
        { 0,  1,  2,  3,  0,  1,  2,  0},  // a=4 b=3
        { 0,  1,  2,  3,  0,  1,  2,  3},  // a=4 b=4
    },
    {
        { 0,  1,  0,  0,  0,  0,  0,  0},  // a=1 b=1
        { 0,  1,  2,  0,  0,  0,  0,  0},  // a=1 b=2
        { 0,  1,  2,  3,  0,  0,  0,  0},  // a=1 b=3
        { 0,  1,  2,  3,  4,  0,  0,  0},  // a=1 b=4
        { 0,  1,  2,  0,  0,  0,  0,  0},  // a=2 b=1
        { 0,  1,  2,  3,  0,  0,  0,  0},  // a=2 b=2
        { 0,  1,  2,  3,  4,  0,  0,  0},  // a=2 b=3
        { 0,  1,  2,  3,  4,  5,  0,  0},  // a=2 b=4
        { 0,  1,  2,  3,  0,  0,  0,  0},  // a=3 b=1
        { 0,  1,  2,  3,  4,  0,  0,  0},  // a=3 b=2
        { 0,  1,  2,  3,  4,  5,  0,  0},  // a=3 b=3
        { 0,  1,  2,  3,  4,  5,  6,  0},  // a=3 b=4
        { 0,  1,  2,  3,  4,  0,  0,  0},  // a=4 b=1
        { 0,  1,  2,  3,  4,  5,  0,  0},  // a=4 b=2
        { 0,  1,  2,  3,  4,  5,  6,  0},  // a=4 b=3
        { 0,  1,  2,  3,  4,  5,  6,  7},  // a=4 b=4
    },
};

namespace {

short Scaled(short s, double f) { return static_cast<short>(static_cast<int>(s * f)); }

void FadeIn(short* frame, long long len) {
  long long m = std::min<long long>(5, len);
  for (long long i = 0; i < m; ++i) frame[i] = Scaled(frame[i], kFadeRamp[i]);
}

void FadeOut(short* frame, long long len) {
  long long m = std::min<long long>(5, len);
  for (long long i = 0; i < m; ++i) frame[len - 1 - i] = Scaled(frame[len - 1 - i], kFadeRamp[i]);
}

}  // namespace

double SpeedFactor(int speedIndex) {
  return speedIndex >= 0 && speedIndex < kSpeedCount ? kSpeedFactor[speedIndex] : kSpeedFactor[kNormalSpeed];
}

int ReadBasicFrameLength() {
  int v = ReadSettingInt(settings::kBasicFrameLength);
  // A frame of no samples would never move on.
  return v < 1 ? 128 : v;
}

int ReadSlowFillAlgorithm() {
  int v = ReadSettingInt(settings::kSlowFillAlgorithm);
  return v < 0 || v >= kSlowFillTables ? 2 : v;
}

int SlowFillInputSize(unsigned bufferBytes, int speedIndex) {
  if (speedIndex != 0 && speedIndex != 1) return static_cast<int>(std::min<unsigned>(bufferBytes, 0x7FFFFFFF));
  long long unit = static_cast<long long>(ReadBasicFrameLength()) * kSpeedGroup[speedIndex][0];
  long long units = static_cast<long long>(kSpeedFactor[speedIndex] * bufferBytes / unit);
  return static_cast<int>(unit * units);
}

void DropFrames(int kept, int dropped, int frameLength, int* sampleCount, short* samples) {
  if (!sampleCount || !samples || kept < 1 || dropped < 0 || frameLength < 1) return;
  const long long n = *sampleCount;
  const long long L = frameLength;
  const long long keep = kept * L;
  const long long group = (kept + static_cast<long long>(dropped)) * L;
  long long consumed = 0, out = 0;
  short* w = samples;
  while (consumed < n - group) {
    std::memmove(w, samples + consumed, static_cast<size_t>(keep) * sizeof(short));
    FadeIn(w, keep);
    FadeOut(w, keep);
    w += keep;
    out += keep;
    consumed += group;
  }
  for (int f = 0; f < kept && consumed <= n - L; ++f) {
    std::memmove(w, samples + consumed, static_cast<size_t>(L) * sizeof(short));
    w += L;
    out += L;
    consumed += L;
  }
  *sampleCount = static_cast<int>(out);
}

void RepeatFrames(int kept, int added, int patternTable, int frameLength, int* sampleCount, const short* input,
                  short* output, int outputCapacity) {
  if (!sampleCount) return;
  if (kept < 1 || kept > 4 || added < 1 || added > 4 || frameLength < 1 || !input || !output) {
    *sampleCount = 0;
    return;
  }
  if (patternTable < 0 || patternTable >= kSlowFillTables) patternTable = 2;
  const int* row = kSlowFillPattern[patternTable][(kept - 1) * 4 + (added - 1)];
  const int slots = kept + added;

  bool fade_in[8] = {}, fade_out[8] = {};
  for (int j = 0; j + 1 < slots; ++j)
    if (row[j] + 1 != row[j + 1]) fade_out[j] = fade_in[j + 1] = true;
  // The next group does not carry on from the last frame.
  if (row[slots - 1] + 1 - kept != row[0]) fade_out[slots - 1] = fade_in[0] = true;

  const long long n = *sampleCount;
  const long long L = frameLength;
  long long produced = 0;
  for (long long g = 0;; ++g) {
    const long long consumed = g * kept * L;
    if (consumed >= n) break;
    for (int j = 0; j < slots; ++j) {
      if (produced + L > outputCapacity) goto done;
      short* o = output + produced;
      if (row[j] < 0) {
        std::fill(o, o + L, short(0));
      } else {
        if (n - L * (row[j] + 1) < consumed) goto done;  // the frame is not all there
        std::memcpy(o, input + consumed + row[j] * L, static_cast<size_t>(L) * sizeof(short));
        if (fade_in[j]) FadeIn(o, L);
        if (fade_out[j]) FadeOut(o, L);
      }
      produced += L;
    }
  }
done:
  *sampleCount = static_cast<int>(produced);
}
