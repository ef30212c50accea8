/* Audio format conversion library: SBC, voice blocks (VBK), raw 8 kHz PCM
 * ("IFF") and WAV. Eight plain functions with C linkage; every one returns a
 * KZxcdResult. The library is shipped as LVWTrans and, for the desktop
 * player, under the link name KZxcd. */
#ifndef KZXCD_H
#define KZXCD_H

#if defined(KZXCD_BUILDING)
#define KZXCD_API __attribute__((visibility("default")))
#else
#define KZXCD_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int KZxcdResult;

enum {
  KZXCD_OK = 0,
  KZXCD_ERR_NO_INPUT = 43800,
  KZXCD_ERR_BAD_LENGTH = 43801,
  KZXCD_ERR_BAD_MODE = 43802,
  KZXCD_ERR_NO_MEMORY = 43803,
  KZXCD_ERR_NULL_POINTER = 43804,
  KZXCD_ERR_BUFFER_TOO_SMALL = 43805,
  KZXCD_ERR_CREATE_TEMP = 43806,
  KZXCD_ERR_OPEN_INPUT = 43808,
  KZXCD_ERR_OPEN_OUTPUT = 43809,
  KZXCD_ERR_OPEN_TEMP = 43810,
  KZXCD_ERR_READ = 43811,
  KZXCD_ERR_WRITE = 43812,
  KZXCD_ERR_WAV_CHUNK = 43813,
  KZXCD_ERR_CONVERSION = 43815,
  KZXCD_ERR_CLOSE_INPUT = 43816,
  KZXCD_ERR_CLOSE_TEMP = 43817,
  KZXCD_ERR_CLOSE_OUTPUT = 43818,
  KZXCD_ERR_DELETE_TEMP = 43819,
  KZXCD_ERR_NRM_NULL_POINTER = 43820,
  KZXCD_ERR_NRM_NO_MEMORY = 43821,
  KZXCD_ERR_NRM_OPEN_INPUT = 43822,
  KZXCD_ERR_NRM_OPEN_OUTPUT = 43823,
  KZXCD_ERR_NRM_WRITE = 43825,
  KZXCD_ERR_NRM_EMPTY_INPUT = 43826,
  KZXCD_ERR_VBK_RECORD_LENGTH = 43872,
  KZXCD_ERR_VBK_SILENCE_RECORD = 43873,
  KZXCD_ERR_VBK_OVERRUN = 43874,
  KZXCD_ERR_SAMPLE_WIDTH = 43875
};

/* Chunk types of the two coders (only the low byte is examined). */
enum {
  KZXCD_CHUNK_FIRST = 0,
  KZXCD_CHUNK_MIDDLE = 1,
  KZXCD_CHUNK_LAST = 2,
  KZXCD_CHUNK_WHOLE = 3
};

/* Normalise modes of the WAV input functions (low byte examined). */
enum {
  KZXCD_NORM_NONE = 0,
  KZXCD_NORM_SPEECH_LEVEL = 1,
  KZXCD_NORM_RMS = 2
};

/* The SBC frame geometry. A frame codes 256 samples into 36 words. The
 * encoder's first chunk starts with 240 samples that only prime its filters;
 * the decoder keeps the last 31 samples of its first frame and flushes 225
 * at the end, so a decoded stream lines up with the samples encoded. */
enum {
  KZXCD_SBC_FRAME_SAMPLES = 256,
  KZXCD_SBC_FRAME_WORDS = 36,
  KZXCD_SBC_PRIME_SAMPLES = 240,
  KZXCD_SBC_FIRST_OUTPUT = 31,
  KZXCD_SBC_FLUSH_SAMPLES = 225
};

/* Sizes of the caller-owned coder state buffers, in bytes. */
enum {
  KZXCD_ENCODER_STATE_SIZE = 4644,
  KZXCD_DECODER_STATE_SIZE = 6208
};

/* Buffer functions: a count of 0 on entry asks for the needed output size;
 * otherwise the count is the output capacity and, on success, what was
 * written. */
KZXCD_API KZxcdResult KZxcdIffToSbc(void* encoderState, short* pcm, unsigned sampleCount,
                                    short* sbcOut, unsigned* wordCount, int chunkType);
KZXCD_API KZxcdResult KZxcdSbcToIff(void* decoderState, const short* sbc, unsigned wordCount,
                                    short* pcmOut, unsigned* sampleCount, int chunkType);
KZXCD_API KZxcdResult KZxcdSbcToVoiceblk(const short* sbc, unsigned wordCount, void* vbkOut,
                                         unsigned* byteCount, int padded);
KZXCD_API KZxcdResult KZxcdVoiceblkToSbc(const void* vbk, unsigned byteCount, short* sbcOut,
                                         unsigned* wordCount, int padded);

/* File functions. */
KZXCD_API KZxcdResult KZxcdWavToIff(const char* wavPath, const char* iffPath, int normaliseMode,
                                    double targetLevel);
KZXCD_API KZxcdResult KZxcdIffToWav(const char* iffPath, const char* wavPath);
KZXCD_API KZxcdResult KZxcdWavToVoiceblk(const char* wavPath, const char* vbkPath,
                                         int normaliseMode, double targetLevel, int padded);
KZXCD_API KZxcdResult KZxcdVoiceblkToWav(const char* vbkPath, const char* wavPath, int padded);

#ifdef __cplusplus
}
#endif

#endif /* KZXCD_H */
