/*
 * Turns voice blocks into a GSM 6.10 WAV file in stages: blocks to SBC words, words to 16-bit PCM,
 * PCM to a WAV file, and that to WAV49 blocks. ConvertToGsmWav runs them under a process-wide
 * lock, through temporary files whose guards delete them on return. The result stays in the
 * converter as a malloc'd buffer or an open descriptor until a Take method hands it to the caller.
 * Long voice is coded by several threads, each with its own file handle, coder and output segment.
 */
#include "voice_conversion.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "multimedia_header.h"
#include "platform/byteorder.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/tempfile.h"

extern "C" {
#include <gsm.h>
}

namespace {

// One conversion at a time in the process.
std::mutex g_conversionLock;

constexpr unsigned kFrameWords = KZXCD_SBC_FRAME_WORDS;  // one SBC frame
constexpr unsigned kChunkWords = 1152;                   // 32 frames per middle chunk
constexpr unsigned kGsmFrameSamples = 160;
// The size of a frame standing alone; in WAV49 two frames share 65 bytes.
constexpr unsigned kGsmFrameBytes = 33;
constexpr const char kTempVariable[] = "TMP";

// The folder of the conversion's files: the one TMP or TMPDIR names when
// set; otherwise the machine's memory-backed folder when it has one it lets
// everyone write to, as the files live for a fraction of a second; else
// the usual one.
std::string ConversionFolder() {
  // A variable that is unset, empty or does not name a folder is passed over for the next.
  for (const char* name : {kTempVariable, "TMPDIR"}) {
    const char* set = std::getenv(name);
    struct stat st {};
    if (set && *set && stat(set, &st) == 0 && S_ISDIR(st.st_mode)) return set;
  }
  struct statfs fs {};
  struct stat st {};
  // The file system type tells real memory from a plain folder of that name; the sticky bit tells
  // a folder shared between users.
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && stat("/dev/shm", &st) == 0 &&
      S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm";
  return plat::TempDir(kTempVariable);
}

using plat::Be32;
using plat::Le16;
using plat::Le32;
using plat::PutLe16;
using plat::PutLe32;

// Reads a whole file into a malloc'd buffer; null when it cannot.
unsigned char* ReadWhole(const std::string& path, unsigned* size) {
  *size = 0;
  // An empty file counts as a failure, and so does one whose length does not fit the unsigned
  // size. *size stays 0 unless the whole file was read.
  plat::File file;
  uint64_t length = 0;
  if (!file.Open(path, plat::File::Access::kRead) || !file.Size(&length) || length == 0 ||
      length > 0xFFFFFFFFull)
    return nullptr;
  auto* bytes = static_cast<unsigned char*>(malloc(size_t(length)));
  if (!bytes) return nullptr;
  if (file.ReadAll(bytes, size_t(length)) != (long long)length) {
    free(bytes);
    return nullptr;
  }
  *size = unsigned(length);
  return bytes;
}

// A GSM 6.10 coder in its WAV49 packing: two frames of 160 samples make one
// 65-byte block.
class Wav49Coder {
 public:
  // The packing is chosen before the first frame is coded. If gsm_create fails the handle stays
  // null, so ok() has to be asked before EncodeBlock.
  Wav49Coder() : gsm_(gsm_create()) {
    int one = 1;
    if (gsm_) gsm_option(gsm_, GSM_OPT_WAV49, &one);
  }
  ~Wav49Coder() {
    if (gsm_) gsm_destroy(gsm_);
  }
  // A copy would destroy the same handle twice.
  Wav49Coder(const Wav49Coder&) = delete;
  Wav49Coder& operator=(const Wav49Coder&) = delete;
  bool ok() const { return gsm_ != nullptr; }

  // 320 samples to one 65-byte block.
  void EncodeBlock(const int16_t* samples, unsigned char* block) {
    gsm_encode(gsm_, const_cast<gsm_signal*>(samples), block);
    // A frame has 260 bits, or 32.5 bytes. The coder holds back the odd half byte and begins the
    // second frame with it, so that frame starts at byte 32 and ends at byte 64. Frames must
    // therefore be coded in pairs and in order.
    gsm_encode(gsm_, const_cast<gsm_signal*>(samples + kGsmFrameSamples), block + kGsmFrameBytes - 1);
  }

 private:
  gsm gsm_;
};

// Blocks [first, first + count) of the source's samples, coded.
struct Segment {
  // Counted in blocks of 320 samples from the start of the voice.
  uint64_t first = 0;
  uint64_t count = 0;
  std::vector<unsigned char> blocks;
  // Set once the whole segment is coded, so an early return counts as a failure.
  bool ok = false;
};

constexpr unsigned kMaxCoderThreads = 4;
constexpr uint64_t kMinSegmentBlocks = 25 * 30;  // 30 seconds
// Ten seconds at 25 blocks a second. GSM coding depends on the samples before, and this run-up
// brings a segment's coder close to the state of one that heard the voice from its start.
constexpr uint64_t kWarmUpBlocks = 250;

// Runs as a thread body, where an escaping exception would end the process, so failures are
// reported through segment->ok. It opens the file for itself and shares no handle with the other
// coders.
void EncodeSegment(const std::string& path, uint64_t dataStart, uint64_t samples, Segment* segment) {
  try {
    plat::File file;
    Wav49Coder coder;
    if (!coder.ok() || !file.Open(path, plat::File::Access::kRead)) return;
    segment->blocks.resize(size_t(segment->count) * GsmEncoder::kBlockAlign);
    constexpr size_t kStepBlocks = 25;  // one second
    constexpr size_t kStepSamples = kStepBlocks * GsmEncoder::kSamplesPerBlock;
    std::vector<unsigned char> raw(kStepSamples * 2);
    std::vector<int16_t> pcm(kStepSamples);
    std::vector<unsigned char> scratch(kStepBlocks * GsmEncoder::kBlockAlign);
    // The first segment has nothing before it and gets no run-up. One that starts at block 1625
    // begins coding at block 1375.
    const uint64_t warm = std::min(segment->first, kWarmUpBlocks);
    uint64_t block = segment->first - warm;
    const uint64_t end = segment->first + segment->count;
    while (block < end) {
      // A step does not cross the segment's first block, so its output is either all run-up or all
      // kept.
      const uint64_t n = std::min<uint64_t>(kStepBlocks, std::min(end, block < segment->first ? segment->first : end) - block);
      const uint64_t sample = block * GsmEncoder::kSamplesPerBlock;
      // The last block may reach past the voice: of 8100 samples, block 25 starts at 8000 and
      // finds 100.
      const uint64_t want = std::min<uint64_t>(n * GsmEncoder::kSamplesPerBlock, samples > sample ? samples - sample : 0);
      if (want && file.ReadAt(raw.data(), size_t(want * 2), dataStart + sample * 2) != (long long)(want * 2)) return;
      for (size_t i = 0; i < want; ++i) pcm[i] = int16_t(Le16(&raw[2 * i]));
      // Overwrites what the previous step left in the buffer; in that example 220 zeros complete
      // the block.
      std::fill(pcm.begin() + ptrdiff_t(want), pcm.begin() + ptrdiff_t(n * GsmEncoder::kSamplesPerBlock), 0);
      // Run-up blocks are coded for their effect on the coder's state and then dropped.
      unsigned char* target = block < segment->first
                                  ? scratch.data()
                                  : segment->blocks.data() + (block - segment->first) * GsmEncoder::kBlockAlign;
      for (uint64_t b = 0; b < n; ++b)
        coder.EncodeBlock(pcm.data() + b * GsmEncoder::kSamplesPerBlock, target + b * GsmEncoder::kBlockAlign);
      block += n;
    }
    segment->ok = true;
  } catch (...) {
    segment->ok = false;
  }
}

}  // namespace

AudioConverter::~AudioConverter() {
  free(data_);
  if (file_ >= 0) close(file_);
}

// The caller has to close the file; -1 means there is none. The size is cleared as well, so read
// it before taking.
int AudioConverter::TakeFile() {
  const int file = file_;
  file_ = -1;
  size_ = 0;
  return file;
}

// The caller releases the buffer with free. Here too the size is cleared.
unsigned char* AudioConverter::TakeData() {
  unsigned char* data = data_;
  data_ = nullptr;
  size_ = 0;
  return data;
}

// Returns 0 when the data has no header, -1 when it has one with an unusable offset, and otherwise
// where the voice starts.
long AudioConverter::GetReferenceDataOffset(const void* data, unsigned size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!bytes || size < VQM_FIXED_HEADER_SIZE) return 0;
  if (strncasecmp(reinterpret_cast<const char*>(bytes), "BriskoMultimedia", 16) != 0 || bytes[16] != 0)
    return 0;
  // Big-endian: the bytes 00 00 00 30 give 48.
  const uint32_t offset = Be32(bytes + 28);
  // An offset of 200 in 100 bytes is refused. One equal to the size is accepted and leaves no
  // voice bytes.
  if (offset < VQM_FIXED_HEADER_SIZE || offset > std::min<uint32_t>(size, VQM_MAX_DATA_OFFSET)) return -1;
  return long(offset);
}

bool AudioConverter::StripReferenceHeader(const unsigned char** data, unsigned* size) {
  // On refusal the pointer and the size stay as they were.
  const long offset = GetReferenceDataOffset(*data, *size);
  if (offset < 0) return false;
  *data += offset;
  *size -= unsigned(offset);
  return true;
}

KZxcdResult AudioConverter::VoiceblockToWav(const void* data, unsigned size, const char* wavPath, int padded) {
  // The first call, without a buffer, counts the words; the second one below decodes them.
  unsigned wordCount = 0;
  KZxcdResult rc = KZxcdVoiceblkToSbc(data, size, nullptr, &wordCount, padded);
  if (rc != KZXCD_OK) return rc;
  // Without this check, no words at all would be padded to a frame of silence.
  if (wordCount == 0) return KZXCD_ERR_NO_INPUT;
  // The first chunk is one whole frame: a shorter voice is padded to one.
  std::vector<short> words;
  try {
    words.assign(std::max(wordCount, kFrameWords), 0);
  } catch (...) {
    return KZXCD_ERR_NO_MEMORY;
  }
  // Goes in as the room available and comes out as the words decoded.
  unsigned decoded = wordCount;
  rc = KZxcdVoiceblkToSbc(data, size, words.data(), &decoded, padded);
  if (rc != KZXCD_OK) return rc;
  // At least one frame, so the unsigned total - at below cannot wrap around.
  const unsigned total = std::max(decoded, kFrameWords);

  std::string pcmPath;
  const int fd = plat::CreateTempFile(ConversionFolder(), "_xcdtmp", &pcmPath);
  if (fd < 0) return KZXCD_ERR_CREATE_TEMP;
  plat::File pcm(fd);
  plat::TempFile pcmGuard = plat::TempFile::Adopt(pcmPath);  // deleted on every way out

  unsigned capacity = 0;
  // Asks for the room that 1152 words need. The first and last chunks are no longer than that, so
  // one buffer serves for all of them.
  rc = KZxcdSbcToIff(nullptr, words.data(), kChunkWords, nullptr, &capacity, KZXCD_CHUNK_MIDDLE);
  if (rc != KZXCD_OK) return rc;
  std::vector<short> samples;
  std::vector<unsigned char> state;
  try {
    samples.resize(capacity);
    // Carries the decoder from one chunk to the next; zeros are its starting state.
    state.assign(KZXCD_DECODER_STATE_SIZE, 0);
  } catch (...) {
    return KZXCD_ERR_NO_MEMORY;
  }
  auto decode = [&](const short* sbc, unsigned count, int chunkType) -> KZxcdResult {
    unsigned produced = capacity;
    KZxcdResult r = KZxcdSbcToIff(state.data(), sbc, count, samples.data(), &produced, chunkType);
    if (r != KZXCD_OK) return r;
    if (produced && !pcm.WriteAll(samples.data(), size_t(produced) * sizeof(short))) return KZXCD_ERR_WRITE;
    return KZXCD_OK;
  };

  unsigned at = 0;
  // Chunks go in the order first, middle, last. For 2394 words that is 36, twice 1152, and 54
  // padded to 72: 1 + 64 + 2 = 67 frames.
  rc = decode(words.data(), kFrameWords, KZXCD_CHUNK_FIRST);
  at = kFrameWords;
  while (rc == KZXCD_OK && total - at >= kChunkWords) {
    rc = decode(words.data() + at, kChunkWords, KZXCD_CHUNK_MIDDLE);
    at += kChunkWords;
  }
  if (rc == KZXCD_OK) {
    // Between 0 and 1151 words. With 0 left the last chunk is sent all the same, without words.
    unsigned rest = total - at;
    if (rest % kFrameWords) {
      std::vector<short> last(kChunkWords, 0);
      std::copy(words.begin() + at, words.begin() + total, last.begin());
      // Rounds up to whole frames: 54 gives (1 + 1) * 36 = 72. The highest result, 1152, just fits
      // the zeroed buffer.
      rest = (rest / kFrameWords + 1) * kFrameWords;
      rc = decode(last.data(), rest, KZXCD_CHUNK_LAST);
    } else {
      rc = decode(words.data() + at, rest, KZXCD_CHUNK_LAST);
    }
  }
  // Closed before the next step reads it by name. A failed close counts, as the data may not all
  // be written; an earlier error is kept in preference to it.
  if (!pcm.Close() && rc == KZXCD_OK) rc = KZXCD_ERR_CLOSE_TEMP;
  if (rc == KZXCD_OK) rc = KZxcdIffToWav(pcmPath.c_str(), wavPath);
  if (!pcmGuard.Discard() && rc == KZXCD_OK) rc = KZXCD_ERR_DELETE_TEMP;
  return rc;
}

bool AudioConverter::ConvertToGsmWav(const void* data, unsigned size, bool asFile) {
  // The previous result goes first, so a converter can be used again and a failed run leaves no
  // data, file or size behind.
  free(data_);
  data_ = nullptr;
  if (file_ >= 0) close(file_);
  file_ = -1;
  size_ = 0;
  result_ = KZXCD_OK;
  // Held until return, so separate converters take turns. The members above are cleared before it
  // is taken, so one converter must not be shared between threads.
  std::lock_guard<std::mutex> lock(g_conversionLock);
  plat::TempFile wav = plat::TempFile::Create(ConversionFolder(), "wav");
  if (!wav.ok()) {
    result_ = KZXCD_ERR_CREATE_TEMP;
    return false;
  }
  // The guard keeps the name; the converter library writes the file through it.
  wav.file().Close();
  const auto* voice = static_cast<const unsigned char*>(data);
  unsigned voiceSize = size;
  if (!StripReferenceHeader(&voice, &voiceSize)) {
    result_ = KZXCD_ERR_NO_INPUT;
    return false;
  }
  result_ = VoiceblockToWav(voice, voiceSize, wav.path().c_str(), 1);
  // A WAV file that the converter did not finish is not sent.
  if (result_ != KZXCD_OK) return false;
  GsmEncoder encoder;
  if (asFile)
    file_ = encoder.WavToGsmFile(wav.path().c_str(), &size_);
  else
    data_ = encoder.WavToGsm(wav.path().c_str(), &size_);
  // One of the two is set, as asFile chooses. If neither is, the encoder failed, and its failures
  // share this one code.
  if (!data_ && file_ < 0) {
    result_ = KZXCD_ERR_CONVERSION;
    return false;
  }
  return true;
}

// Goes through the chunks once, noting the format, where the data lies and the sample count. On
// success the reader stays open until wioFileClose; on failure it is closed here. Fields from an
// earlier call are not reset, so pass a fresh info.
int wioFileOpen(WaveIoInfo* info, const char* path, unsigned) {
  if (!info) return kWioNoInfo;
  if (!path || !info->reader.Open(path)) return kWioCannotRead;
  if (!info->reader.DescendRiff(plat::FourCC("WAVE"), &info->riff)) {
    info->reader.Close();
    return kWioNotWave;
  }
  bool haveFormat = false, haveFact = false;
  const uint64_t end = info->riff.End();
  while (info->reader.Position() + 8 <= end) {
    unsigned char header[8];
    if (info->reader.Read(header, 8) != 8) break;
    plat::RiffChunk chunk;
    chunk.id = Le32(header);
    chunk.size = Le32(header + 4);
    chunk.start = info->reader.Position();
    // A chunk that claims more than the RIFF chunk holds is cut: size 1000 with 640 bytes left
    // gives 640.
    chunk.available = std::min<uint64_t>(chunk.size, end - chunk.start);
    if (chunk.id == plat::FourCC("fmt ") && !haveFormat) {
      try {
        // At least 18 zeroed bytes, so the fields up to byte 15 can be read even from a short
        // chunk; at most 1024 are kept.
        info->format.assign(std::max<size_t>(18, size_t(std::min<uint64_t>(chunk.available, 1024))), 0);
      } catch (...) {
        info->reader.Close();
        return kWioNoMemory;
      }
      const size_t want = size_t(std::min<uint64_t>(chunk.available, info->format.size()));
      if (info->reader.Read(info->format.data(), want) != (long long)want) {
        info->reader.Close();
        return kWioCannotRead;
      }
      const unsigned char* f = info->format.data();
      info->formatTag = Le16(f);
      info->channels = Le16(f + 2);
      info->samplesPerSec = Le32(f + 4);
      info->avgBytesPerSec = Le32(f + 8);
      info->blockAlign = Le16(f + 12);
      info->bitsPerSample = Le16(f + 14);
      haveFormat = true;
    } else if (chunk.id == plat::FourCC("data") && !info->hasData) {
      // The first data chunk counts. Its samples are left unread here.
      info->data = chunk;
      info->hasData = true;
    } else if (chunk.id == plat::FourCC("fact") && chunk.available >= 4 && !haveFact && !info->sampleCount) {
      unsigned char count[4];
      if (info->reader.Read(count, 4) == 4) info->sampleCount = Le32(count), haveFact = true;
    }
    // Moves to the end of the chunk however much of it was read, so the next header is found.
    info->reader.Ascend(chunk);
  }
  if (!haveFormat) {
    info->reader.Close();
    return kWioNoFormat;
  }
  // PCM without a fact chunk: 640 bytes at 2 per sample make 320. The blockAlign test avoids
  // dividing by zero.
  if (info->formatTag == 1 && !haveFact && info->blockAlign)
    info->sampleCount = info->data.available / info->blockAlign;
  return kWioOk;
}

void wioFileClose(WaveIoInfo* info) {
  if (info) info->reader.Close();
}

unsigned char* GsmEncoder::WavToGsm(const char* wavPath, unsigned* size) {
  unsigned dummy = 0;
  if (!size) size = &dummy;
  *size = 0;
  plat::TempFile gsmFile = plat::TempFile::Create(ConversionFolder(), "gsm");
  if (!gsmFile.ok()) return nullptr;
  gsmFile.file().Close();
  // The guard deletes the file on return, after ReadWhole has copied it into memory.
  if (!Encode(wavPath, gsmFile.path())) return nullptr;
  return ReadWhole(gsmFile.path(), size);
}

int GsmEncoder::WavToGsmFile(const char* wavPath, unsigned* size) {
  unsigned dummy = 0;
  if (!size) size = &dummy;
  *size = 0;
  plat::TempFile gsmFile = plat::TempFile::Create(ConversionFolder(), "gsm");
  if (!gsmFile.ok()) return -1;
  gsmFile.file().Close();
  if (!Encode(wavPath, gsmFile.path())) return -1;
  // Open before the name goes: the file lives on for whoever reads it.
  const int fd = open(gsmFile.path().c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // Discard stands last, so the name is removed when the open file has proved usable. If that
  // fails too, the descriptor is closed rather than leaked.
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0 || uint64_t(st.st_size) > 0xFFFFFFFFull ||
      !gsmFile.Discard()) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *size = unsigned(st.st_size);
  return fd;
}

bool GsmEncoder::Encode(const char* wavPath, const std::string& gsmPath) {
  WaveIoInfo source;
  if (wioFileOpen(&source, wavPath, 0) != kWioOk) return false;
  // The coder takes what the converter makes: 8 kHz 16-bit mono PCM.
  if (source.formatTag != 1 || source.channels != 1 || source.samplesPerSec != 8000 ||
      source.bitsPerSample != 16 || source.blockAlign != 2 || !source.hasData) {
    wioFileClose(&source);
    return false;
  }
  plat::RiffWriter out;
  // Once ok is false, the && chains below skip the remaining writes.
  bool ok = out.Create(gsmPath) && out.BeginChunk(plat::FourCC("RIFF"), plat::FourCC("WAVE"));
  unsigned char format[20];
  PutLe16(format, kFormatTag);
  PutLe16(format + 2, 1);
  PutLe32(format + 4, 8000);
  PutLe32(format + 8, kAvgBytesPerSec);
  PutLe16(format + 12, kBlockAlign);
  // No fixed number of bits per sample in GSM; the 2 after it is the size of the extra field that
  // follows, samples per block.
  PutLe16(format + 14, 0);
  PutLe16(format + 16, 2);
  PutLe16(format + 18, kSamplesPerBlock);
  unsigned char fact[4];
  const uint64_t samplesInData = source.data.available / 2;
  // Counts the voice's samples without the padding: 8100 are noted although their 26 blocks decode
  // to 8320.
  PutLe32(fact, uint32_t(std::min<uint64_t>(samplesInData, 0xFFFFFFFFu)));
  ok = ok && out.BeginChunk(plat::FourCC("fmt ")) && out.Write(format, sizeof format) && out.EndChunk() &&
       out.BeginChunk(plat::FourCC("fact")) && out.Write(fact, sizeof fact) && out.EndChunk() &&
       out.BeginChunk(plat::FourCC("data"));

  // The coder is the slow stage: long voice is cut into segments coded at
  // once, each segment's coder first run over the blocks before it so that
  // it starts from the state the previous one ends in.
  const uint64_t totalBlocks = (samplesInData + kSamplesPerBlock - 1) / kSamplesPerBlock;
  // hardware_concurrency may return 0 when it does not know.
  const unsigned cores = std::max(1u, std::min(kMaxCoderThreads, std::thread::hardware_concurrency()));
  // 1500 blocks, or 60 seconds, are the least that give two segments; shorter voice stays in one.
  const uint64_t segments = std::max<uint64_t>(1, std::min<uint64_t>(cores, totalBlocks / kMinSegmentBlocks));
  // At its final size before a thread starts, as the threads hold pointers to its elements.
  std::vector<Segment> parts(static_cast<size_t>(segments));
  for (uint64_t i = 0; i < segments; ++i) {
    // Each segment starts where the one before ends, so no block is lost or coded twice. 3250
    // blocks in four segments start at 0, 812, 1625 and 2437.
    parts[i].first = totalBlocks * i / segments;
    parts[i].count = totalBlocks * (i + 1) / segments - parts[i].first;
  }
  const uint64_t dataStart = source.data.start;
  // The coders open the path themselves and need just the start of the data.
  wioFileClose(&source);
  if (ok) {
    std::vector<std::thread> coders;
    try {
      // Starts at 1, as this thread codes segment 0 itself.
      for (size_t i = 1; i < parts.size(); ++i)
        coders.emplace_back(EncodeSegment, std::string(wavPath), dataStart, samplesInData, &parts[i]);
    } catch (...) {
      // No return here: the threads already started must be joined below, since destroying a
      // joinable one ends the process.
      ok = false;
    }
    EncodeSegment(wavPath, dataStart, samplesInData, &parts[0]);
    for (auto& t : coders) t.join();
    // Written in order after the joins, when no coder touches the segments any more.
    for (size_t i = 0; ok && i < parts.size(); ++i)
      ok = parts[i].ok && (parts[i].blocks.empty() || out.Write(parts[i].blocks.data(), parts[i].blocks.size()));
  }
  // Written: the coded blocks are not held beside the file read back.
  std::vector<Segment>().swap(parts);
  // Ends the data chunk first, then the RIFF chunk around it. One block makes 60 + 65 bytes and a
  // pad byte, as chunks have even lengths.
  ok = ok && out.EndChunk() && out.EndChunk();
  // Closed after a failure too, and a failed close makes the result a failure.
  if (!out.Close()) ok = false;
  return ok;
}
