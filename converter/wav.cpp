// WAV and raw PCM files: wrapping PCM into WAV, and reading any 8- or 16-bit
// PCM WAV into 8 kHz raw PCM with resampling, low-pass filtering and optional
// normalising.
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "fileio.h"
#include "kzxcd.h"
#include "normalise.h"
#include "platform/byteorder.h"
#include "platform/riff.h"

using plat::FourCC;

namespace kzxcd {
namespace {

constexpr size_t kPiece = 8192;
// The largest format block a WAV file can carry: the 18-byte description
// plus its 16-bit count of extra bytes.
constexpr uint32_t kMaxFormat = 18 + 65535;
// Output beyond this would not fit a 32-bit file size.
constexpr double kMaxOutputBytes = 2147483648.0;

constexpr unsigned char kTargetFormat[18] = {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E,
                                             0, 0, 2, 0, 16,   0,    0, 0};

using plat::Le16;
using plat::Le32;

inline int16_t Low16(double v) { return int16_t(uint16_t(uint64_t(int64_t(std::trunc(v))))); }

// Hamming-windowed sinc, 53 taps, applied to a stream of samples in pieces.
class LowPass {
 public:
  static constexpr int kTaps = 53;
  LowPass() {
    const double pi = 3.14159265359;
    const double fc = (4000.0 + 500.0 / 2) / 8000.0;
    for (int i = -26; i <= 26; ++i) {
      const double h = i == 0 ? 2 * fc : std::sin(2 * pi * fc * i) / (pi * i);
      const double w = 0.54 + 0.46 * std::cos(2 * pi * i / 53);
      c_[i + 26] = w * h;
    }
    buf_.assign(kTaps - 1, 0.0);
    buf_.reserve(kTaps - 1 + kBlock);
  }
  // Feeds one interpolated sample; writes filtered pieces to `out`.
  bool Push(int16_t x, plat::File& out) {
    buf_.push_back(x);
    return buf_.size() < kTaps - 1 + kBlock || Drain(out);
  }
  bool Drain(plat::File& out) {
    const size_t n = buf_.size() - (kTaps - 1);
    std::vector<unsigned char> bytes(2 * n);
    for (size_t k = 0; k < n; ++k) {
      const double* x = &buf_[k + kTaps - 1];
      double acc = 0;
      for (int j = 0; j < kTaps; ++j) acc += c_[j] * x[-j];
      const uint16_t y = uint16_t(Low16(acc));
      bytes[2 * k] = uint8_t(y);
      bytes[2 * k + 1] = uint8_t(y >> 8);
    }
    buf_.erase(buf_.begin(), buf_.end() - (kTaps - 1));
    return n == 0 || out.WriteAll(bytes.data(), bytes.size());
  }

 private:
  static constexpr size_t kBlock = 4096;
  double c_[kTaps];
  std::vector<double> buf_;
};

// Linear interpolation from the source rate to 8000 Hz, in the single and
// double precision steps the stored files were made with.
template <typename Sample, typename Emit>
bool Interpolate(Sample x, size_t ns, float rs, uint64_t limit, Emit emit) {
  if (ns == 0) return true;
  if (!emit(x[0])) return false;
  if (ns < 2) return true;
  const float rt = 8000.0f;
  uint64_t n = 1;
  size_t m = 1;
  double xl = x[0], xr = x[1];
  float tl = 0.0f;
  double tr = 1.0 / double(rs);
  while (n < limit) {
    const float t = float(double(n) / double(rt));
    for (;;) {
      if (double(t) < tr) {
        if (!emit(xl + double(rs) * (double(t) - double(tl)) * (xr - xl))) return false;
        ++n;
        break;
      }
      const bool equal = double(t) == tr;
      if (equal) {
        if (!emit(xr)) return false;
        ++n;
      }
      if (m + 1 >= ns) return true;
      ++m;
      xl = xr;
      xr = x[m];
      tl = float(tr);
      tr = double(m) / double(rs);
      if (equal) break;  // on to the next output time; else the same t again
    }
  }
  return true;
}

int CopyData(plat::RiffReader& r, uint64_t length, const char* outPath) {
  std::vector<unsigned char> buf;
  try {
    buf.resize(kPiece);
  } catch (const std::bad_alloc&) {
    return KZXCD_ERR_NO_MEMORY;
  }
  plat::File out;
  if (!CreateOutput(out, outPath)) return KZXCD_ERR_OPEN_TEMP;
  int rc = KZXCD_OK;
  uint64_t left = length;
  while (left > 0) {
    const size_t want = left > kPiece ? kPiece : size_t(left);
    const long long got = r.Read(buf.data(), want);
    if (got < 0) {
      rc = KZXCD_ERR_READ;
      break;
    }
    if (got == 0) break;
    if (!out.WriteAll(buf.data(), size_t(got))) {
      rc = KZXCD_ERR_WRITE;
      break;
    }
    left -= uint64_t(got);
  }
  if (!out.Close()) rc = rc ? KZXCD_ERR_CLOSE_OUTPUT : KZXCD_ERR_CLOSE_TEMP;
  return rc;
}

int Resample(plat::RiffReader& r, const uint8_t* fmt, uint64_t length, const char* outPath) {
  const uint32_t rate = Le32(fmt + 4);
  const unsigned bits = Le16(fmt + 14);
  if (bits != 8 && bits != 16) return KZXCD_ERR_SAMPLE_WIDTH;
  if (rate == 0) return KZXCD_ERR_WAV_CHUNK;
  if (8000.0 / rate * double(length) + 3 > kMaxOutputBytes) return KZXCD_ERR_NO_MEMORY;

  std::vector<unsigned char> raw;
  try {
    raw.resize(size_t(length));
  } catch (const std::bad_alloc&) {
    return KZXCD_ERR_NO_MEMORY;
  }
  if (r.Read(raw.data(), raw.size()) != (long long)raw.size()) return KZXCD_ERR_READ;
  const bool eight = bits == 8;
  const size_t ns = eight ? raw.size() : raw.size() / 2;
  // 8-bit samples are unsigned, 16-bit ones signed little-endian.
  struct Samples {
    const unsigned char* p;
    bool eight;
    double operator[](size_t i) const { return eight ? double(p[i]) : double(int16_t(Le16(p + 2 * i))); }
  } x{raw.data(), eight};

  plat::File out;
  if (!CreateOutput(out, outPath)) return KZXCD_ERR_OPEN_OUTPUT;
  LowPass filter;
  const uint64_t limit = uint64_t(8000.0 / rate * double(ns)) + 4;
  bool ok = Interpolate(x, ns, float(rate), limit, [&](double v) {
    int16_t s = eight ? int16_t(uint16_t((int64_t(std::trunc(v)) - 128) * 256)) : Low16(v);
    return filter.Push(s, out);
  });
  if (ok) ok = filter.Drain(out);
  int rc = ok ? KZXCD_OK : KZXCD_ERR_WRITE;
  if (!out.Close()) rc = rc ? KZXCD_ERR_CLOSE_OUTPUT : KZXCD_ERR_CLOSE_TEMP;
  return rc;
}

int WriteWav(plat::File& raw, plat::RiffWriter& w) {
  if (!w.BeginChunk(FourCC("RIFF"), FourCC("WAVE")) || !w.BeginChunk(FourCC("fmt ")))
    return KZXCD_ERR_CONVERSION;
  if (!w.Write(kTargetFormat, sizeof kTargetFormat)) return KZXCD_ERR_WRITE;
  if (!w.EndChunk() || !w.BeginChunk(FourCC("data"))) return KZXCD_ERR_CONVERSION;
  std::vector<unsigned char> buf;
  try {
    buf.resize(kPiece);
  } catch (const std::bad_alloc&) {
    return KZXCD_ERR_NO_MEMORY;
  }
  for (;;) {
    const long long got = raw.ReadAll(buf.data(), kPiece);
    if (got < 0) return KZXCD_ERR_READ;
    if (got == 0) break;
    if (!w.Write(buf.data(), size_t(got))) return KZXCD_ERR_WRITE;
  }
  if (!w.EndChunk() || !w.EndChunk()) return KZXCD_ERR_CONVERSION;
  return KZXCD_OK;
}

}  // namespace

}  // namespace kzxcd

using namespace kzxcd;

extern "C" KZXCD_API KZxcdResult KZxcdIffToWav(const char* iffPath, const char* wavPath) {
  if (!iffPath || !wavPath) return KZXCD_ERR_NULL_POINTER;
  plat::File raw;
  if (!OpenInput(raw, iffPath)) return KZXCD_ERR_OPEN_INPUT;
  plat::RiffWriter w;
  if (!w.Create(wavPath)) return KZXCD_ERR_OPEN_OUTPUT;
  int rc = WriteWav(raw, w);
  if (!raw.Close()) rc = KZXCD_ERR_CLOSE_INPUT;
  if (!w.Close()) rc = KZXCD_ERR_CLOSE_OUTPUT;
  return rc;
}

extern "C" KZXCD_API KZxcdResult KZxcdWavToIff(const char* wavPath, const char* iffPath, int normaliseMode,
                                               double targetLevel) {
  if (!wavPath || !iffPath) return KZXCD_ERR_NULL_POINTER;
  const int mode = normaliseMode & 0xFF;
  if (mode > KZXCD_NORM_RMS) return KZXCD_ERR_BAD_MODE;
  std::vector<uint8_t> fmt;
  try {
    fmt.resize(kMaxFormat);
  } catch (const std::bad_alloc&) {
    return KZXCD_ERR_NO_MEMORY;
  }
  plat::RiffReader r;
  if (!r.Open(wavPath)) return KZXCD_ERR_OPEN_INPUT;
  plat::RiffChunk riff, fc, dc;
  // The whole format block must be there: a short or oversized one is as
  // unusable as a missing one.
  if (!r.DescendRiff(FourCC("WAVE"), &riff) || !r.Descend(riff, FourCC("fmt "), &fc) || fc.size < 16 ||
      fc.size > kMaxFormat || fc.available < fc.size || r.Read(fmt.data(), fc.size) != (long long)fc.size) {
    r.Close();
    return KZXCD_ERR_WAV_CHUNK;
  }
  r.Ascend(fc);
  if (!r.Descend(riff, FourCC("data"), &dc)) {
    r.Close();
    return KZXCD_ERR_WAV_CHUNK;
  }
  // A data chunk that claims more than the file holds (an interrupted
  // recording) is converted as far as it goes.
  const uint64_t length = dc.available;

  // Normalising goes through an intermediate file.
  plat::TempFile tmp;
  const char* out = iffPath;
  if (mode != KZXCD_NORM_NONE) {
    tmp = MakeTemp();
    if (!tmp.ok()) {
      r.Close();
      return KZXCD_ERR_CREATE_TEMP;
    }
    out = tmp.path().c_str();
  }
  int rc = std::memcmp(fmt.data(), kTargetFormat, 16) == 0 ? CopyData(r, length, out)
                                                          : Resample(r, fmt.data(), length, out);
  if (!r.Close()) rc = KZXCD_ERR_CLOSE_INPUT;
  if (mode == KZXCD_NORM_NONE) return rc;
  if (rc == KZXCD_OK) {
    NormaliseParams p;
    p.fullScale = 32767.0;
    p.targetLevel = targetLevel;
    rc = Normalise(tmp.path().c_str(), iffPath, 0, mode, &p);
  }
  return EndPipeline(tmp, rc);
}
