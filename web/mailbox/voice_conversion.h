// The WAV delivery of a voice part: the server's voice blocks become an
// 8 kHz PCM WAV file through the converter library, which the GSM 6.10
// coder then packs as WAV49 (format 0x31, 65-byte blocks of 320 samples,
// with a "fact" chunk). Each stage works through temporary files made
// atomically with the prefixes "_xcdtmp" (raw PCM), "wav" (PCM WAV) and
// "gsm" (GSM WAV) in the folder TMP or TMPDIR names, else the machine's
// memory-backed one; every name is gone when the conversion returns,
// whatever its outcome.
//
// The coder is the slow stage, so voice of a minute or more is coded in up
// to four segments at once; each segment's coder first runs over the 10 s
// before it, which brings it to (nearly always exactly) the state one coder
// going through the whole voice would have there.
//
// Any thread: one conversion runs at a time in the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kzxcd.h"
#include "platform/riff.h"

class AudioConverter {
 public:
  AudioConverter() = default;
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  // Converts voice blocks, led or not by a multimedia reference header; the
  // input stays the caller's. False when any step failed: then GetData is
  // null, GetSize 0 and GetResult says why.
  // With asFile the GSM WAV stays in its file, deleted but open for reading
  // (TakeFile), rather than read into memory.
  bool ConvertToGsmWav(const void* data, unsigned size, bool asFile = false);
  // The GSM WAV file, allocated with malloc; TakeData hands it over.
  const unsigned char* GetData() const { return data_; }
  unsigned GetSize() const { return size_; }
  unsigned char* TakeData();
  // The descriptor of the GSM WAV file (-1 when none), handed over.
  int TakeFile();
  // 0, or the code of the step that failed: the converter's own, or 43806
  // (no temporary file), 43809 (cannot create), 43812 (cannot write), 43817
  // (cannot close), 43819 (cannot delete), 43815 (the GSM stage).
  KZxcdResult GetResult() const { return result_; }

  // The data offset of a reference header that leads `data` (magic
  // "BriskoMultimedia" in any case, version beginning with a zero byte):
  // 0 when there is no header. A header whose offset lies outside 48 to
  // min(size, 1000) makes the answer -1.
  static long GetReferenceDataOffset(const void* data, unsigned size);
  // Moves data and size past a leading reference header; false when the
  // header is damaged.
  static bool StripReferenceHeader(const unsigned char** data, unsigned* size);
  // Voice blocks (8192-byte blocks when padded is 1) to an 8 kHz 16-bit mono
  // PCM WAV file at wavPath. Fewer than 36 SBC words are padded with zeros
  // to one frame; none at all is 43800.
  static KZxcdResult VoiceblockToWav(const void* data, unsigned size, const char* wavPath, int padded);

 private:
  unsigned char* data_ = nullptr;
  int file_ = -1;
  unsigned size_ = 0;
  KZxcdResult result_ = KZXCD_OK;
};

// A WAV file opened for reading: its format chunk, where its data lie and
// how many samples they hold.
struct WaveIoInfo {
  plat::RiffReader reader;
  std::vector<unsigned char> format;  // the "fmt " chunk, at least 18 bytes
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  plat::RiffChunk riff;
  plat::RiffChunk data;
  uint64_t sampleCount = 0;
  bool hasData = false;
};

// wioFileOpen results.
enum {
  kWioOk = 0,
  kWioNoFormat = 1,
  kWioNoInfo = 4,
  kWioCannotRead = 6,
  kWioNoMemory = 7,
  kWioNotWave = 8
};
// Opens `path` and walks its RIFF "WAVE" chunks: the first "fmt " and
// "data" chunks, and a "fact" chunk's sample count (for PCM without one,
// the data size over the block align). `flags` is not used.
int wioFileOpen(WaveIoInfo* info, const char* path, unsigned flags);
void wioFileClose(WaveIoInfo* info);

class GsmEncoder {
 public:
  // GSM 6.10 WAV of 8 kHz 16-bit mono PCM: format block and packing.
  static constexpr uint16_t kFormatTag = 0x0031;
  static constexpr uint32_t kAvgBytesPerSec = 1625;
  static constexpr uint16_t kBlockAlign = 65;
  static constexpr uint16_t kSamplesPerBlock = 320;

  // The GSM WAV file of the PCM WAV file at wavPath, allocated with malloc;
  // null (size 0) when the source is not 8 kHz 16-bit mono PCM or a file
  // step failed.
  unsigned char* WavToGsm(const char* wavPath, unsigned* size);
  // The same file left on disk for reading: a descriptor of it, already
  // deleted, or -1.
  int WavToGsmFile(const char* wavPath, unsigned* size);

 private:
  // Writes the GSM WAV file at gsmPath.
  bool Encode(const char* wavPath, const std::string& gsmPath);
};
