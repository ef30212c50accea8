// The exported SBC encoder and decoder: size queries, chunk types, the
// caller-owned state and the stream alignment.
#include <cstdint>
#include <cstring>

#include "kzxcd.h"
#include "sbc.h"

using namespace kzxcd;

// StateCopy::Store copies a whole TreeState into the caller's buffer, so both published sizes must
// hold it: 15 filters of 2 lines of 15 values, 900 bytes. Longer delay lines have to pass these
// checks.
static_assert(sizeof(TreeState) <= KZXCD_ENCODER_STATE_SIZE, "encoder state too large");
static_assert(sizeof(TreeState) <= KZXCD_DECODER_STATE_SIZE, "decoder state too large");

namespace {

// The caller's state buffer carries no alignment promise: copy it in and out.
struct StateCopy {
  void* where;
  TreeState st;
  StateCopy(void* p, bool reset) : where(p) {
    if (reset)
      std::memset(&st, 0, sizeof st);
    else
      std::memcpy(&st, p, sizeof st);
  }
  // Nothing calls this on destruction: a path that succeeds has to store the state itself, or the
  // next chunk resumes from old delay lines.
  void Store() { std::memcpy(where, &st, sizeof st); }
};

void EncodeFrame(TreeState& st, const int16_t* x, int16_t* out) {
  int16_t bands[kBands][kFrameSamples / kBands];
  AnalyseTree(st, x, kFrameSamples, bands);
  CodeFrame(bands, out);
}

// Codes `n` samples as a last piece: whole frames, a zero-padded frame for a
// rest of more than 16 samples, then always one zero-padded frame of what
// remains. Returns the words written.
unsigned EncodeTail(TreeState& st, const int16_t* x, unsigned n, int16_t* out) {
  unsigned words = 0;
  while (n >= kFrameSamples) {
    EncodeFrame(st, x, out + words);
    words += kFrameWords, x += kFrameSamples, n -= kFrameSamples;
  }
  int16_t frame[kFrameSamples];
  // The closing frame below can carry up to 16 samples, so only a longer rest gets a frame of its
  // own. With 300 samples, one whole frame leaves 44, which are padded, and a zero frame follows:
  // 108 words. With 264, the remaining 8 ride in the closing frame: 72 words.
  if (n > 16) {
    std::memset(frame, 0, sizeof frame);
    std::memcpy(frame, x, n * sizeof(int16_t));
    EncodeFrame(st, frame, out + words);
    words += kFrameWords;
    n = 0;
  }
  std::memset(frame, 0, sizeof frame);
  std::memcpy(frame, x, n * sizeof(int16_t));
  EncodeFrame(st, frame, out + words);
  return words + kFrameWords;
}

// Runs kPrimeSamples through the analysis tree to fill its delay lines and drops the band samples,
// so it yields no words. The count must be a multiple of 16 and no more than kFrameSamples, the
// size of AnalyseTree's work buffers.
void Prime(TreeState& st, const int16_t* x) {
  int16_t bands[kBands][kFrameSamples / kBands];
  AnalyseTree(st, x, kPrimeSamples, bands);
}

// Decodes one frame into 256 samples, already scaled to output level.
void DecodeFrame(TreeState& st, const int16_t* words, int16_t* y) {
  int16_t bands[kBands][kFrameSamples / kBands];
  DecodeFrameBands(words, bands);
  SynthesiseTree(st, bands, y);
  for (int i = 0; i < kFrameSamples; ++i) {
    // Doubling makes up for the halving in KZxcdIffToSbc. It is done in int and then clamped, so
    // 20000 becomes 32767 instead of wrapping.
    y[i] = Sat16(2 * int(y[i]));
  }
}

// `n` may be at most kFrameWords. The first keepFrom samples are dropped only after the full frame
// has passed through the synthesis tree, so the delay lines are right for the next frame.
unsigned DecodePadded(TreeState& st, const int16_t* words, unsigned n, int16_t* y, int keepFrom) {
  int16_t frame[kFrameWords] = {};
  std::memcpy(frame, words, n * sizeof(int16_t));
  int16_t pcm[kFrameSamples];
  DecodeFrame(st, frame, pcm);
  std::memcpy(y, pcm + keepFrom, size_t(kFrameSamples - keepFrom) * sizeof(int16_t));
  return unsigned(kFrameSamples - keepFrom);
}

unsigned DecodeFrames(TreeState& st, const int16_t* words, unsigned frames, int16_t* y) {
  for (unsigned f = 0; f < frames; ++f) DecodeFrame(st, words + f * kFrameWords, y + f * kFrameSamples);
  return frames * kFrameSamples;
}

// Whole frames, a zero-padded partial frame, then the flush of the delay.
unsigned DecodeTail(TreeState& st, const int16_t* words, unsigned n, int16_t* y) {
  unsigned out = DecodeFrames(st, words, n / kFrameWords, y);
  const unsigned rest = n % kFrameWords;
  if (rest) out += DecodePadded(st, words + (n - rest), rest, y + out, 0);
  int16_t bands[kBands][kFrameSamples / kBands] = {};
  int16_t pcm[kFrameSamples];
  // Zero band samples push out what the delay lines still hold. A frame of zero words would not
  // do: DecodeFrameBands turns code 0 at index 0 of a 2-bit band into (0 + 1) * 8 before its
  // shift, not into silence.
  SynthesiseTree(st, bands, pcm);
  for (int i = 0; i < kFlushSamples; ++i) {
    y[out + unsigned(i)] = Sat16(2 * int(pcm[i]));
  }
  return out + kFlushSamples;
}

}  // namespace

extern "C" KZXCD_API KZxcdResult KZxcdIffToSbc(void* encoderState, short* pcm, unsigned sampleCount,
                                               short* sbcOut, unsigned* wordCount, int chunkType) {
  if (!pcm || !wordCount) return KZXCD_ERR_NULL_POINTER;
  // The two frames on top of the whole ones cover the padded rest and the closing frame of
  // EncodeTail: 300 samples need 36 + 72 = 108 words.
  const unsigned needed = (sampleCount / kFrameSamples) * kFrameWords + 2 * kFrameWords;
  // A count of zero asks for the size. It is answered before pcm is halved, so a query leaves the
  // samples alone, and the state and output pointers may be null.
  if (*wordCount == 0) {
    *wordCount = needed;
    return KZXCD_OK;
  }
  if (*wordCount < needed) {
    *wordCount = 0;
    return KZXCD_ERR_BUFFER_TOO_SMALL;
  }
  *wordCount = 0;
  if (!sbcOut || !encoderState) return KZXCD_ERR_NULL_POINTER;
  const int type = chunkType & 0xFF;
  if (sampleCount == 0 && type != KZXCD_CHUNK_LAST) return KZXCD_ERR_NO_INPUT;
  // The coder works on half-level input; callers know their samples change.
  for (unsigned i = 0; i < sampleCount; ++i) pcm[i] = short(pcm[i] >> 1);

  const int16_t* x = pcm;
  int16_t* out = sbcOut;
  unsigned words = 0;
  switch (type) {
    case KZXCD_CHUNK_FIRST: {
      // The size is tested first because the unsigned subtraction would wrap. Exactly
      // kPrimeSamples is allowed: it sets up the state and gives no words.
      if (sampleCount < unsigned(kPrimeSamples) || (sampleCount - kPrimeSamples) % kFrameSamples)
        return KZXCD_ERR_BAD_LENGTH;
      StateCopy s(encoderState, true);
      Prime(s.st, x);
      const unsigned frames = (sampleCount - kPrimeSamples) / kFrameSamples;
      for (unsigned f = 0; f < frames; ++f)
        EncodeFrame(s.st, x + kPrimeSamples + f * kFrameSamples, out + f * kFrameWords);
      words = frames * kFrameWords;
      s.Store();
      break;
    }
    case KZXCD_CHUNK_MIDDLE: {
      if (sampleCount % kFrameSamples) return KZXCD_ERR_BAD_LENGTH;
      StateCopy s(encoderState, false);
      const unsigned frames = sampleCount / kFrameSamples;
      for (unsigned f = 0; f < frames; ++f) EncodeFrame(s.st, x + f * kFrameSamples, out + f * kFrameWords);
      words = frames * kFrameWords;
      s.Store();
      break;
    }
    case KZXCD_CHUNK_LAST: {
      StateCopy s(encoderState, false);
      words = EncodeTail(s.st, x, sampleCount, out);
      s.Store();
      break;
    }
    case KZXCD_CHUNK_WHOLE: {
      if (sampleCount < unsigned(kPrimeSamples)) return KZXCD_ERR_BAD_LENGTH;
      StateCopy s(encoderState, true);
      Prime(s.st, x);
      words = EncodeTail(s.st, x + kPrimeSamples, sampleCount - kPrimeSamples, out);
      s.Store();
      break;
    }
    default:
      return KZXCD_ERR_BAD_MODE;
  }
  *wordCount = words;
  return KZXCD_OK;
}

extern "C" KZXCD_API KZxcdResult KZxcdSbcToIff(void* decoderState, const short* sbc, unsigned wordCount,
                                               short* pcmOut, unsigned* sampleCount, int chunkType) {
  if (!sbc || !sampleCount) return KZXCD_ERR_NULL_POINTER;
  const int type = chunkType & 0xFF;
  // A last piece with a partial frame decodes that frame too, and then the
  // flush: room for both is part of what it needs.
  const uint64_t frames = (uint64_t(wordCount) + (type == KZXCD_CHUNK_LAST ? kFrameWords - 1 : 0)) / kFrameWords;
  // The extra frame is room for the flush: a last piece of 40 words counts (40 + 35) / 36 = 2
  // frames and needs 768 samples. A whole stream does not count its partial frame, so it relies on
  // kFirstOutput + kFlushSamples fitting in one frame.
  const uint64_t needed64 = (frames + 1) * kFrameSamples;
  if (needed64 > 0xFFFFFFFFull) {
    *sampleCount = 0;
    return KZXCD_ERR_BAD_LENGTH;
  }
  const unsigned needed = unsigned(needed64);
  if (*sampleCount == 0) {
    *sampleCount = needed;
    return KZXCD_OK;
  }
  if (*sampleCount < needed) {
    *sampleCount = 0;
    return KZXCD_ERR_BUFFER_TOO_SMALL;
  }
  *sampleCount = 0;
  if (!pcmOut || !decoderState) return KZXCD_ERR_NULL_POINTER;
  if (wordCount == 0 && type != KZXCD_CHUNK_LAST) return KZXCD_ERR_NO_INPUT;
  if (wordCount % kFrameWords && type != KZXCD_CHUNK_LAST && type != KZXCD_CHUNK_WHOLE)
    return KZXCD_ERR_BAD_LENGTH;

  const int16_t* w = sbc;
  int16_t* y = pcmOut;
  unsigned out = 0;
  switch (type) {
    case KZXCD_CHUNK_FIRST: {
      StateCopy s(decoderState, true);
      // wordCount is a non-zero multiple of kFrameWords here, so a first frame exists and the `-
      // 1` below cannot wrap.
      out = DecodePadded(s.st, w, kFrameWords, y, kFrameSamples - kFirstOutput);
      out += DecodeFrames(s.st, w + kFrameWords, wordCount / kFrameWords - 1, y + out);
      s.Store();
      break;
    }
    case KZXCD_CHUNK_MIDDLE: {
      StateCopy s(decoderState, false);
      out = DecodeFrames(s.st, w, wordCount / kFrameWords, y);
      s.Store();
      break;
    }
    case KZXCD_CHUNK_LAST: {
      StateCopy s(decoderState, false);
      out = DecodeTail(s.st, w, wordCount, y);
      s.Store();
      break;
    }
    case KZXCD_CHUNK_WHOLE: {
      StateCopy s(decoderState, true);
      // A stream shorter than one frame is decoded as one zero-padded frame.
      const unsigned first = wordCount < unsigned(kFrameWords) ? wordCount : unsigned(kFrameWords);
      out = DecodePadded(s.st, w, first, y, kFrameSamples - kFirstOutput);
      out += DecodeTail(s.st, w + first, wordCount - first, y + out);
      s.Store();
      break;
    }
    default:
      return KZXCD_ERR_BAD_MODE;
  }
  *sampleCount = out;
  return KZXCD_OK;
}
