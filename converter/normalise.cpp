/*
 * Normalises a PCM file in three passes over the input, since the mean must be known before the
 * level and the level before the gain. Normalise picks one of two level measures; each first runs
 * Mean, then reads the file again through ForEachSample. The results travel in NormaliseParams,
 * and the last pass uses them to write the scaled samples behind an unchanged header.
 */
#include "normalise.h"

#include <cmath>
#include <vector>

#include "fileio.h"
#include "kzxcd.h"

namespace kzxcd {
namespace {

// Must stay even: the sample loops leave out a lone last byte of a piece, so an odd size would
// split samples between pieces.
constexpr size_t kPiece = 8192;

inline int16_t Sample(const unsigned char* b) { return int16_t(uint16_t(b[0] | b[1] << 8)); }

// Calls fn(d) for every sample after the header, d = sample - mean.
template <typename Fn>
int ForEachSample(const char* path, uint32_t header, std::vector<unsigned char>& buf, Fn fn) {
  // The callback gets the raw sample. The level measures subtract p->mean themselves, as Mean uses
  // this same loop to find it.
  plat::File in;
  if (!OpenInput(in, path)) return KZXCD_ERR_NRM_OPEN_INPUT;
  uint32_t skip = header;
  for (;;) {
    long long r = in.ReadAll(buf.data(), kPiece);
    if (r < 0) return KZXCD_ERR_READ;
    if (r == 0) break;
    size_t start = 0;
    if (skip) {
      // A header may span several pieces: with 10000 bytes the first piece is skipped whole and
      // the second starts at 1808.
      const size_t s = skip < uint64_t(r) ? skip : size_t(r);
      skip -= uint32_t(s);
      start = s;
    }
    for (size_t i = start; i + 1 < size_t(r); i += 2) fn(Sample(&buf[i]));
  }
  return KZXCD_OK;
}

int Mean(const char* path, uint32_t header, std::vector<unsigned char>& buf, NormaliseParams* p) {
  double sum = 0;
  int64_t count = 0;
  int rc = ForEachSample(path, header, buf, [&](int16_t s) {
    sum += s;
    ++count;
  });
  if (rc) return rc;
  if (count == 0) return KZXCD_ERR_NRM_EMPTY_INPUT;
  p->sampleCount = int32_t(count);
  p->mean = sum / double(count);
  return KZXCD_OK;
}

int RmsLevel(const char* path, uint32_t header, std::vector<unsigned char>& buf, NormaliseParams* p) {
  if (int rc = Mean(path, header, buf, p)) return rc;
  const double threshold = p->fullScale * 0.031623;
  double sum = 0;
  int64_t counted = 0;
  int hangover = 0;
  int rc = ForEachSample(path, header, buf, [&](int16_t s) {
    const double d = s - p->mean;
    if (std::fabs(d) >= threshold) {
      sum += d * d;
      ++counted;
      // A loud sample keeps the next 400 quieter ones in the average, so short dips within speech
      // still count.
      hangover = 400;
    } else if (hangover > 0) {
      sum += d * d;
      ++counted;
      --hangover;
    }
  });
  if (rc) return rc;
  p->level = (counted > 0 && sum != 0) ? 10.0 * std::log10(sum / double(counted)) : 0.0;
  return KZXCD_OK;
}

int SpeechLevel(const char* path, uint32_t header, std::vector<unsigned char>& buf, NormaliseParams* p) {
  if (int rc = Mean(path, header, buf, p)) return rc;
  constexpr int kLadder = 40;
  double c[kLadder];
  int64_t a[kLadder] = {};
  int h[kLadder] = {};
  // The thresholds grow by a constant ratio, from about 1.27 up to 2^14 = 16384. Each has its own
  // activity count and hangover.
  for (int j = 0; j < kLadder; ++j) c[j] = std::pow(2.0, 0.35 * (j + 1));
  double pEnv = 0, qEnv = 0, sq = 0;
  int rc = ForEachSample(path, header, buf, [&](int16_t s) {
    const double d = s - p->mean;
    sq += d * d;
    pEnv = 0.995842 * pEnv + 0.004158 * std::fabs(d);
    qEnv = 0.995842 * qEnv + 0.004158 * pEnv;
    for (int j = 0; j < kLadder; ++j) {
      if (qEnv >= c[j]) {
        ++a[j];
        h[j] = 0;
      } else if (h[j] < 1600) {
        ++a[j];
        ++h[j];
      }
    }
  });
  if (rc) return rc;
  double A[kLadder], delta[kLadder];
  for (int j = 0; j < kLadder; ++j) {
    A[j] = a[j] > 0 ? 10.0 * std::log10(sq / double(a[j])) : -HUGE_VAL;
    delta[j] = A[j] - 20.0 * std::log10(c[j]) - 15.9;
  }
  for (int j = 1; j < kLadder; ++j) {
    if (delta[j - 1] * delta[j] <= 0) {
      // The level lies where it exceeds the threshold by 15.9 dB, that is where delta changes
      // sign. Deltas of 1.5 and -0.5 give f = 0.75, so the result is three quarters A[j] and one
      // quarter A[j - 1].
      const double f = -delta[j - 1] / (delta[j] - delta[j - 1]);
      p->level = f * A[j] + (1 - f) * A[j - 1];
      return KZXCD_OK;
    }
  }
  p->level = sq != 0 ? 10.0 * std::log10(sq / double(p->sampleCount)) : 0.0;
  return KZXCD_OK;
}

}  // namespace

int Normalise(const char* inPath, const char* outPath, uint32_t headerBytes, int mode, NormaliseParams* p) {
  if (!inPath || !outPath || !p) return KZXCD_ERR_NRM_NULL_POINTER;
  std::vector<unsigned char> buf;
  try {
    buf.resize(kPiece);
  } catch (...) {
    return KZXCD_ERR_NRM_NO_MEMORY;
  }
  p->clipCount = 0;
  int rc = mode == 1 ? SpeechLevel(inPath, headerBytes, buf, p) : RmsLevel(inPath, headerBytes, buf, p);
  if (rc) return rc;

  const double measured = p->level;
  p->level = measured - 20.0 * std::log10(p->fullScale);
  // `measured` is still in dB of sample units, and silence reports 0.0 there, which leaves the
  // gain at 1. Otherwise a level of -26 with a target of -20 gives 10^(6/20), about 1.995.
  p->gain = measured > 0 ? std::pow(10.0, (p->targetLevel - p->level) / 20.0) : 1.0;

  plat::File in, out;
  if (!OpenInput(in, inPath)) return KZXCD_ERR_NRM_OPEN_INPUT;
  if (!CreateOutput(out, outPath)) return KZXCD_ERR_NRM_OPEN_OUTPUT;
  uint32_t header = headerBytes;
  while (header > 0) {
    long long r = in.ReadAll(buf.data(), header < kPiece ? header : kPiece);
    if (r < 0) return KZXCD_ERR_READ;
    if (r == 0) break;
    if (!out.WriteAll(buf.data(), size_t(r))) return KZXCD_ERR_NRM_WRITE;
    header -= uint32_t(r);
  }
  const double fs = p->fullScale;
  for (;;) {
    long long r = in.ReadAll(buf.data(), kPiece);
    if (r < 0) return KZXCD_ERR_READ;
    if (r == 0) break;
    for (size_t i = 0; i + 1 < size_t(r); i += 2) {
      double v = (Sample(&buf[i]) - p->mean) * p->gain;
      if (v >= fs) {
        v = fs;
        ++p->clipCount;
      }
      if (v <= -fs) {
        v = -fs;
        ++p->clipCount;
      }
      // Rounds towards zero, so -3.7 becomes -3. The cast needs a fullScale no greater than 32767.
      const uint16_t s = uint16_t(int16_t(std::trunc(v)));
      buf[i] = uint8_t(s);
      buf[i + 1] = uint8_t(s >> 8);
    }
    if (!out.WriteAll(buf.data(), size_t(r))) return KZXCD_ERR_NRM_WRITE;
  }
  const bool closedIn = in.Close();
  const bool closedOut = out.Close();
  // A delayed write error may surface only on closing, so it counts as a failed write.
  if (!closedOut) return KZXCD_ERR_NRM_WRITE;
  (void)closedIn;
  return KZXCD_OK;
}

}  // namespace kzxcd
