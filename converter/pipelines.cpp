// Whole-file conversions between WAV and voice-block files, through an
// intermediate raw PCM file.
#include <new>
#include <string>
#include <vector>

#include "fileio.h"
#include "kzxcd.h"
#include "vbk.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "raw PCM files are read straight into memory");

using namespace kzxcd;

namespace {

// Must remain a multiple of the frame size, because KZxcdIffToSbc refuses other lengths for a
// middle chunk. It makes 108 frames of 256 samples.
constexpr unsigned kPieceSamples = 27648;  // one full voice block of frames
constexpr unsigned kPieceBytes = 2 * kPieceSamples;
constexpr unsigned kDecodeWords = 32 * KZXCD_SBC_FRAME_WORDS;  // per decoder call
constexpr long long kPrimeBytes = 2 * KZXCD_SBC_PRIME_SAMPLES;

// Primes the coder with a first chunk that produces no words, then reads, codes, packs and writes
// one piece at a time. The coder state carries the delay lines from piece to piece, so the calls
// must follow file order.
int EncodePieces(plat::File& in, uint64_t size, plat::File& out, int padded, std::vector<short>& pcm,
                 std::vector<short>& sbc, std::vector<unsigned char>& blocks) {
  std::vector<unsigned char> state(KZXCD_ENCODER_STATE_SIZE);
  if (in.ReadAll(pcm.data(), kPrimeBytes) != kPrimeBytes) return KZXCD_ERR_READ;
  unsigned words = unsigned(sbc.size());
  int rc = KZxcdIffToSbc(state.data(), pcm.data(), KZXCD_SBC_PRIME_SAMPLES, sbc.data(), &words, KZXCD_CHUNK_FIRST);
  if (rc) return rc;
  uint64_t left = size - kPrimeBytes;
  for (;;) {
    // The comparison is strict so that the stream always ends with a last chunk. If exactly
    // kPieceBytes are left, they go out as a middle chunk and an empty last chunk follows, which
    // still codes the closing frame.
    const bool last = left < kPieceBytes;
    const size_t want = last ? size_t(left) : kPieceBytes;
    if (in.ReadAll(pcm.data(), want) != (long long)want) return KZXCD_ERR_READ;
    left -= want;
    // `words` is the capacity going in and the count coming out, so it has to be reset before each
    // call.
    words = unsigned(sbc.size());
    rc = KZxcdIffToSbc(state.data(), pcm.data(), unsigned(want / 2), sbc.data(), &words,
                       last ? KZXCD_CHUNK_LAST : KZXCD_CHUNK_MIDDLE);
    if (rc) return rc;
    unsigned bytes = unsigned(blocks.size());
    rc = KZxcdSbcToVoiceblk(sbc.data(), words, blocks.data(), &bytes, padded);
    if (rc) return rc;
    if (!out.WriteAll(blocks.data(), bytes)) return KZXCD_ERR_WRITE;
    if (last) return KZXCD_OK;
  }
}

int Decode(const short* words, unsigned n, std::vector<unsigned char>& state, std::vector<short>& pcm,
           int type, plat::File& out) {
  unsigned samples = unsigned(pcm.size());
  int rc = KZxcdSbcToIff(state.data(), words, n, pcm.data(), &samples, type);
  if (rc) return rc;
  return out.WriteAll(pcm.data(), size_t(samples) * 2) ? KZXCD_OK : KZXCD_ERR_WRITE;
}

int DecodeStream(VbkReader& reader, plat::File& out) {
  std::vector<unsigned char> state(KZXCD_DECODER_STATE_SIZE);
  std::vector<short> words(kDecodeWords, 0);
  unsigned cap = 0;
  // A size query, answered before the null output is looked at. It gives (32 + 1) * 256 = 8448
  // samples, which also covers the longest last chunk: 1151 words count as 32 frames plus the
  // flush.
  KZxcdSbcToIff(state.data(), words.data(), kDecodeWords, nullptr, &cap, KZXCD_CHUNK_MIDDLE);
  std::vector<short> pcm(cap);

  // The first frame is read alone because it needs the first-chunk type, which resets the state
  // and trims the start of the output.
  size_t got = reader.Next(words.data(), KZXCD_SBC_FRAME_WORDS);
  if (got == 0) return KZXCD_OK;  // no voice at all: an empty WAV file
  // A message of less than one frame is decoded as one zero-padded frame.
  std::fill(words.begin() + long(got), words.begin() + KZXCD_SBC_FRAME_WORDS, short(0));
  int rc = Decode(words.data(), KZXCD_SBC_FRAME_WORDS, state, pcm, KZXCD_CHUNK_FIRST, out);
  while (rc == KZXCD_OK) {
    got = reader.Next(words.data(), kDecodeWords);
    // A short read is taken as the end of the stream. Even with no words left the last chunk is
    // needed, as it flushes the synthesis delay.
    if (got < kDecodeWords) return Decode(words.data(), unsigned(got), state, pcm, KZXCD_CHUNK_LAST, out);
    rc = Decode(words.data(), kDecodeWords, state, pcm, KZXCD_CHUNK_MIDDLE, out);
  }
  return rc;
}

// WAV to raw PCM in `tmp`, then coded and packed into voice blocks.
int WavToVoiceblk(const char* wavPath, const std::string& tmp, const char* vbkPath, int normaliseMode,
                  double targetLevel, int padded) {
  int rc = KZxcdWavToIff(wavPath, tmp.c_str(), normaliseMode, targetLevel);
  if (rc) return rc;

  std::vector<short> pcm, sbc;
  std::vector<unsigned char> blocks;
  try {
    pcm.resize(kPieceSamples);
    unsigned words = 0, bytes = 0;
    // Both size queries use the largest piece, so the buffers serve every later call. Only pcm has
    // to be real here; the query does not touch its samples.
    KZxcdIffToSbc(nullptr, pcm.data(), kPieceSamples, nullptr, &words, KZXCD_CHUNK_MIDDLE);
    sbc.resize(words);
    KZxcdSbcToVoiceblk(sbc.data(), words, nullptr, &bytes, padded);
    blocks.resize(bytes);
  } catch (const std::bad_alloc&) {
    return KZXCD_ERR_NO_MEMORY;
  }
  plat::File in, out;
  uint64_t size = 0;
  if (!OpenInput(in, tmp.c_str()) || !in.Size(&size)) return KZXCD_ERR_OPEN_TEMP;
  if (!CreateOutput(out, vbkPath)) return KZXCD_ERR_OPEN_OUTPUT;
  rc = EncodePieces(in, size, out, padded, pcm, sbc, blocks);
  // Both files are closed even after a failure, and a close error replaces the earlier result.
  if (!in.Close()) rc = KZXCD_ERR_CLOSE_INPUT;
  if (!out.Close()) rc = KZXCD_ERR_CLOSE_OUTPUT;
  return rc;
}

// The voice blocks decoded into raw PCM in `tmp`, then wrapped into WAV.
int VoiceblkToWav(VbkReader& reader, const std::string& tmp, const char* wavPath) {
  plat::File pcm;
  if (!CreateOutput(pcm, tmp.c_str())) return KZXCD_ERR_OPEN_OUTPUT;
  int rc;
  try {
    rc = DecodeStream(reader, pcm);
  } catch (const std::bad_alloc&) {
    rc = KZXCD_ERR_NO_MEMORY;
  }
  // Must come before KZxcdIffToWav, which opens the file by name: closing reports late write
  // errors and ends the writing.
  if (!pcm.Close()) rc = KZXCD_ERR_CLOSE_TEMP;
  if (rc) return rc;
  return KZxcdIffToWav(tmp.c_str(), wavPath);
}

}  // namespace

extern "C" KZXCD_API KZxcdResult KZxcdWavToVoiceblk(const char* wavPath, const char* vbkPath,
                                                    int normaliseMode, double targetLevel, int padded) {
  if (!wavPath || !vbkPath) return KZXCD_ERR_NULL_POINTER;
  if ((normaliseMode & 0xFF) > KZXCD_NORM_RMS) return KZXCD_ERR_BAD_MODE;
  plat::TempFile tmp = MakeTemp();
  if (!tmp.ok()) return KZXCD_ERR_CREATE_TEMP;
  // The inner call returns before EndPipeline starts, so its files are closed by the time the
  // temporary file is kept or deleted.
  return EndPipeline(tmp, WavToVoiceblk(wavPath, tmp.path(), vbkPath, normaliseMode, targetLevel, padded));
}

extern "C" KZXCD_API KZxcdResult KZxcdVoiceblkToWav(const char* vbkPath, const char* wavPath, int padded) {
  if (!vbkPath || !wavPath) return KZXCD_ERR_NULL_POINTER;
  plat::File vbk;
  if (!OpenInput(vbk, vbkPath)) return KZXCD_ERR_OPEN_INPUT;
  uint64_t size = 0;
  // The reader takes its length as unsigned, so a size beyond 32 bits is refused before the cast
  // below could cut it.
  if (!vbk.Size(&size) || size > 0xFFFFFFFFull) return KZXCD_ERR_CONVERSION;
  std::vector<unsigned char> data;
  try {
    data.resize(size_t(size));
  } catch (const std::bad_alloc&) {
    return KZXCD_ERR_NO_MEMORY;
  }
  if (vbk.ReadAll(data.data(), data.size()) != (long long)data.size()) return KZXCD_ERR_READ;
  if (!vbk.Close()) return KZXCD_ERR_CLOSE_INPUT;

  VbkReader reader(data.data(), unsigned(size), (padded & 0xFF) == 1);
  uint64_t units = 0;
  if (int rc = reader.Scan(&units)) return rc;
  // Silence records can claim far more audio than a WAV file can hold;
  // refuse before filling the disk.
  const uint64_t samples = (units * kUnitWords / KZXCD_SBC_FRAME_WORDS + 2) * KZXCD_SBC_FRAME_SAMPLES;
  // The two extra frames in `samples` allow for a partial frame and the flush. The sum is in
  // bytes, two per sample, and is held in 64 bits so that the comparison itself cannot overflow.
  if (2 * samples + 46 > 0xFFFFFFFFull) return KZXCD_ERR_CONVERSION;

  plat::TempFile tmp = MakeTemp();
  if (!tmp.ok()) return KZXCD_ERR_CREATE_TEMP;
  return EndPipeline(tmp, VoiceblkToWav(reader, tmp.path(), wavPath));
}
