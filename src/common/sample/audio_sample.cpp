// AudioSample buffers, the nine buffer converters and the file-name and
// chunk-buffer helpers.
#include "sample/audio_sample.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <strings.h>

#include "core/converter_error.h"
#include "kzxcd.h"
#include "platform/process_resources.h"

namespace {

// Null selects std::malloc in AllocChunkBuffer.
std::atomic<ChunkAllocator> g_chunkAllocator{nullptr};

// A null report means that the caller wants no notices, so nothing is loaded or stored.
void AddBox(ConversionReport* report, unsigned text) {
  if (report) report->notices.push_back({ConversionNotice::kBox, plat::LoadText(text)});
}

void AddLine(ConversionReport* report, unsigned text) {
  if (report) report->notices.push_back({ConversionNotice::kLine, plat::LoadText(text)});
}

// Records the code as well as its text; a later error overwrites the code, while the notices add
// up.
void AddConverterError(ConversionReport* report, int code) {
  if (!report) return;
  report->code = code;
  report->notices.push_back({ConversionNotice::kBox, ConverterErrorText(code)});
}

// Makes room for `needed` words; old contents need not survive.
bool EnsureCapacity(short** data, unsigned* capacity, unsigned needed) {
  // A buffer that is large enough is kept as it is and never shrunk, so repeated conversions can
  // reuse it.
  if (*data && *capacity >= needed) return true;
  // Freeing before allocating avoids holding two buffers at once and copying words that nobody
  // needs.
  std::free(*data);
  *data = static_cast<short*>(std::malloc(std::size_t(needed) * sizeof(short)));
  // The pointer is null here, so the capacity must drop to 0 with it; otherwise the pair would no
  // longer agree.
  if (!*data) {
    *capacity = 0;
    return false;
  }
  *capacity = needed;
  return true;
}

// How a single-step member reports its troubles.
struct MemberTexts {
  // Text for a buffer that cannot be allocated; the two flags below choose whether it is reported
  // as a box, as a line or as both.
  unsigned noMemory;
  bool noMemoryBox;
  bool noMemoryPrinted;
  // Added as a box ahead of the general exception error when the conversion throws.
  unsigned exception;
};

// The common body of the single-step members: size query, room, convert.
// `call(out, count)` runs the library function; its count is in units of
// `unitBytes` bytes (2 for words and samples, 1 for the packer's bytes).
template <typename Call>
bool RunMember(Call call, unsigned unitBytes, const MemberTexts& texts, short** data,
               unsigned* capacity, unsigned* count, ConversionReport* report) {
  // The same function is called twice: with a null output to learn the size, then with the buffer
  // to fill it. An exception from either call becomes notices and a false result.
  try {
    unsigned needed = 0;
    int rc = call(nullptr, &needed);
    if (rc != KZXCD_OK) {
      AddConverterError(report, rc);
      return false;
    }
    // Nothing to write counts as success. The buffer is left alone and may still be null, so
    // callers must go by the count.
    if (needed == 0) {
      *count = 0;
      return true;
    }
    // Capacity is counted in words, so a size in bytes is rounded up: 7 bytes need 4 words.
    const unsigned neededWords = unitBytes == 2 ? needed : (needed + 1) / 2;
    if (!EnsureCapacity(data, capacity, neededWords)) {
      if (texts.noMemoryBox) AddBox(report, texts.noMemory);
      if (texts.noMemoryPrinted) AddLine(report, texts.noMemory);
      return false;
    }
    // Carries the available room into the call and the produced amount out of it; the result count
    // comes from this value, not from the size query.
    unsigned written = needed;
    rc = call(*data, &written);
    if (rc != KZXCD_OK) {
      AddConverterError(report, rc);
      return false;
    }
    *count = unitBytes == 2 ? written : written / 2;
    return true;
  } catch (...) {
    AddBox(report, texts.exception);
    AddConverterError(report, kConversionExceptionCode);
    return false;
  }
}

// Lets unique_ptr own memory from calloc, which has to go back through free and not through
// delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Runs `first` into the intermediate buffer and `second` from it.
bool TwoStep(BufferConverter first, BufferConverter second, short** data, unsigned* capacity,
             unsigned* count, const short* source, unsigned sourceWords, short** midData,
             unsigned* midCapacity, unsigned* midCount, ConversionReport* report) {
  short* localData = nullptr;
  unsigned localCapacity = 0, localCount = 0;
  // The three middle arguments work only as a set: if one is missing, all are replaced by local
  // ones.
  if (!midData || !midCapacity || !midCount) {
    midData = &localData;
    midCapacity = &localCapacity;
    midCount = &localCount;
  }
  bool ok = first(midData, midCapacity, midCount, source, sourceWords, nullptr, nullptr, nullptr, report);
  // An empty first result ends the work successfully with no words. The second step must not run,
  // because the converters refuse a source of zero words and would turn this into a failure.
  if (ok && *midCount == 0) {
    *count = 0;
  } else if (ok) {
    ok = second(data, capacity, count, *midData, *midCount, nullptr, nullptr, nullptr, report);
  }
  // Still null when the caller's middle buffer was used, so that buffer stays with the caller, who
  // can reuse it and must free it.
  std::free(localData);
  return ok;
}

}  // namespace

// Compares the end of the name with each loaded ending, ignoring case. The first match in table
// order wins, so the order matters if one ending is the tail of another.
int FormatFromFileName(const std::string& name) {
  static const struct {
    unsigned text;
    int format;
  } kEndings[] = {{kEndingSbcText, VQdc_enFormatSbc},
                  {kEndingVbkText, VQdc_enFormatVbk},
                  {kEndingWavText, VQdc_enFormatWav},
                  {kEndingOtherText, VQdc_enFormatOther},
                  {kEndingIffText, VQdc_enFormatIff}};
  for (const auto& e : kEndings) {
    const std::string ending = plat::LoadText(e.text);
    // A missing text would match every name.
    if (ending.empty() || ending.size() > name.size()) continue;
    if (strncasecmp(name.c_str() + name.size() - ending.size(), ending.c_str(), ending.size()) == 0)
      return e.format;
  }
  return VQdc_enFormatNone;
}

// Returns the previous allocator so that a test can put it back; passing null returns to
// std::malloc.
ChunkAllocator SetChunkAllocatorForTesting(ChunkAllocator allocator) {
  return g_chunkAllocator.exchange(allocator);
}

// Tries the wanted size first and then smaller ones until an allocation succeeds. Each size is
// rounded down to whole units, so that a chunk does not end inside one: 64 KB in the Sbc format
// gives 65536 / 36 * 36 = 65520 bytes. If nothing can be had, the result is null and bytes is 0.
unsigned char* AllocChunkBuffer(int format, int* bytes, int kilobytes) {
  const std::size_t unit = format == VQdc_enFormatSbc ? 36 : format == VQdc_enFormatVbk ? kVoiceBlockBytes : 1;
  ChunkAllocator allocate = g_chunkAllocator.load();
  if (!allocate) allocate = std::malloc;
  // Above 64 KB the size drops by 32, from there on by 8: a request for 128 tries 128, 96, 64, 56
  // and so on down to 8.
  for (int kb = kilobytes; kb > 0; kb -= kb > 64 ? 32 : 8) {
    const std::size_t size = std::size_t(kb) * 1024 / unit * unit;
    // A size of 0 holds no whole unit, and one above the int range could not be returned through
    // bytes; both go on to the next smaller try.
    if (size == 0 || size > std::size_t(std::numeric_limits<int>::max())) continue;
    if (void* p = allocate(size)) {
      if (bytes) *bytes = int(size);
      return static_cast<unsigned char*>(p);
    }
  }
  if (bytes) *bytes = 0;
  return nullptr;
}

bool ConvertIffToSbc(short** data, unsigned* capacity, unsigned* count, const short* source,
                     unsigned sourceWords, short**, unsigned*, unsigned*, ConversionReport* report) {
  if (!source || sourceWords == 0) return false;
  // The coder halves its input in place, and it needs its priming samples:
  // it works on a copy, a short recording padded with silence so that it
  // still makes one frame.
  const unsigned samples = std::max(sourceWords, unsigned(KZXCD_SBC_PRIME_SAMPLES));
  // The zeros from calloc are the silence that pads a short source; the copy below overwrites only
  // the first sourceWords samples.
  std::unique_ptr<short, FreeDeleter> pcm(static_cast<short*>(std::calloc(samples, sizeof(short))));
  if (!pcm) {
    AddBox(report, kNoMemoryText);
    AddLine(report, kNoMemoryText);
    return false;
  }
  std::memcpy(pcm.get(), source, std::size_t(sourceWords) * sizeof(short));
  // Lives for this one conversion only, shared by the size query and the coding call, so each
  // source is coded as a whole of its own.
  alignas(16) unsigned char state[KZXCD_ENCODER_STATE_SIZE];
  return RunMember(
      [&](short* out, unsigned* n) {
        return KZxcdIffToSbc(state, pcm.get(), samples, out, n, KZXCD_CHUNK_WHOLE);
      },
      2, {kNoMemoryText, true, true, kIffToSbcErrorText}, data, capacity, count, report);
}

bool ConvertVbkToSbc(short** data, unsigned* capacity, unsigned* count, const short* source,
                     unsigned sourceWords, short**, unsigned*, unsigned*, ConversionReport* report) {
  if (!source || sourceWords == 0) return false;
  // The library takes a length in bytes, and doubling a larger word count would wrap the unsigned
  // value.
  if (sourceWords > std::numeric_limits<unsigned>::max() / 2) return false;
  return RunMember(
      [&](short* out, unsigned* n) { return KZxcdVoiceblkToSbc(source, sourceWords * 2, out, n, 1); },
      2, {kNoMemoryText, true, false, kVbkToSbcErrorText}, data, capacity, count, report);
}

// Lack of memory is reported here as a line only, whereas ConvertIffToSbc adds a box as well.
bool ConvertSbcToIff(short** data, unsigned* capacity, unsigned* count, const short* source,
                     unsigned sourceWords, short**, unsigned*, unsigned*, ConversionReport* report) {
  if (!source || sourceWords == 0) return false;
  alignas(16) unsigned char state[KZXCD_DECODER_STATE_SIZE];
  return RunMember(
      [&](short* out, unsigned* n) {
        return KZxcdSbcToIff(state, source, sourceWords, out, n, KZXCD_CHUNK_WHOLE);
      },
      2, {kSbcToIffNoMemoryText, false, true, kSbcToIffErrorText}, data, capacity, count, report);
}

// The packer counts in bytes, hence the unit of 1: a need of 101 bytes makes RunMember reserve 51
// words.
bool ConvertSbcToVbk(short** data, unsigned* capacity, unsigned* count, const short* source,
                     unsigned sourceWords, short**, unsigned*, unsigned*, ConversionReport* report) {
  if (!source || sourceWords == 0) return false;
  return RunMember(
      [&](short* out, unsigned* n) { return KZxcdSbcToVoiceblk(source, sourceWords, out, n, 1); }, 1,
      {kVoiceNoMemoryText, false, true, kSbcToVbkErrorText}, data, capacity, count, report);
}

// Goes through Sbc, since the table has no direct step. A caller that passes the middle buffer
// finds the Sbc words there afterwards and can reuse the buffer for the next call.
bool ConvertIffToVbk(short** data, unsigned* capacity, unsigned* count, const short* source,
                     unsigned sourceWords, short** midData, unsigned* midCapacity, unsigned* midCount,
                     ConversionReport* report) {
  return TwoStep(ConvertIffToSbc, ConvertSbcToVbk, data, capacity, count, source, sourceWords,
                 midData, midCapacity, midCount, report);
}

// The way back also passes through Sbc, with the same rules for the middle buffer.
bool ConvertVbkToIff(short** data, unsigned* capacity, unsigned* count, const short* source,
                     unsigned sourceWords, short** midData, unsigned* midCapacity, unsigned* midCount,
                     ConversionReport* report) {
  return TwoStep(ConvertVbkToSbc, ConvertSbcToIff, data, capacity, count, source, sourceWords,
                 midData, midCapacity, midCount, report);
}

// Serves the pairs whose two formats are equal, and so has the converters' signature although it
// ignores the middle buffer. The source must not lie in a buffer that has to grow, because
// EnsureCapacity frees the old one before the copy.
bool CopyWords(short** data, unsigned* capacity, unsigned* count, const short* source,
               unsigned sourceWords, short**, unsigned*, unsigned*, ConversionReport* report) {
  if (!source || sourceWords == 0) return false;
  if (!EnsureCapacity(data, capacity, sourceWords)) {
    AddLine(report, kVoiceNoMemoryText);
    return false;
  }
  // memmove allows the source to overlap a buffer that was kept. Afterwards the capacity equals
  // sourceWords even if the kept buffer is larger, so a later, longer copy allocates anew.
  std::memmove(*data, source, std::size_t(sourceWords) * sizeof(short));
  *count = *capacity = sourceWords;
  return true;
}

// Looks up the exact pair of formats; a pair that is not listed gives null, which ConvertTo and
// ConvertInto turn into false.
BufferConverter FindBufferConverter(int from, int to) {
  static const struct {
    int from, to;
    BufferConverter convert;
  } kTable[] = {
      {VQdc_enFormatIff, VQdc_enFormatIff, CopyWords},
      {VQdc_enFormatIff, VQdc_enFormatVbk, ConvertIffToVbk},
      {VQdc_enFormatIff, VQdc_enFormatSbc, ConvertIffToSbc},
      {VQdc_enFormatVbk, VQdc_enFormatIff, ConvertVbkToIff},
      {VQdc_enFormatVbk, VQdc_enFormatVbk, CopyWords},
      {VQdc_enFormatVbk, VQdc_enFormatSbc, ConvertVbkToSbc},
      {VQdc_enFormatSbc, VQdc_enFormatIff, ConvertSbcToIff},
      {VQdc_enFormatSbc, VQdc_enFormatVbk, ConvertSbcToVbk},
      {VQdc_enFormatSbc, VQdc_enFormatSbc, CopyWords},
  };
  for (const auto& row : kTable)
    if (row.from == from && row.to == to) return row.convert;
  return nullptr;
}

AudioSample::AudioSample() = default;

// Makes a zeroed buffer of whole words; an odd last byte is dropped, so 7 bytes give 3 words.
AudioSample::AudioSample(unsigned bytes, int format) : format_(format) {
  const unsigned words = bytes / 2;
  if (words > 0) data_ = static_cast<short*>(std::calloc(words, sizeof(short)));
  // The length is set only once the memory exists, so a failed allocation does not leave a length
  // without data.
  if (data_) words_ = words;
}

// Copies whole words only, so an odd last byte of the source is not taken over. With a null source
// the buffer keeps its zeros.
AudioSample::AudioSample(const void* source, unsigned bytes, int format) : AudioSample(bytes, format) {
  if (data_ && source) std::memcpy(data_, source, std::size_t(words_) * sizeof(short));
}

AudioSample::~AudioSample() { ReleaseData(); }

// Resets the pointer and the length along with the free, so a second call does no harm.
void AudioSample::ReleaseData() {
  std::free(data_);
  data_ = nullptr;
  words_ = 0;
}

// A value of -1 at either end means that no range is set. Otherwise the end is exclusive: 100 to
// 250 gives 150.
int AudioSample::get_RangeLength() const {
  if (start == -1 || end == -1) return 0;
  return end - start;
}

// Converts into separate buffers and takes the result over only on success, so a failure leaves
// the data, length and format as they were. An empty sample fails even for its own format, because
// the converters refuse zero words.
bool AudioSample::ConvertTo(int format, ConversionReport* report) {
  BufferConverter convert = FindBufferConverter(format_, format);
  if (!convert) return false;
  short* out = nullptr;
  unsigned capacity = 0, count = 0;
  short* mid = nullptr;
  unsigned midCapacity = 0, midCount = 0;
  const bool ok = convert(&out, &capacity, &count, data_, words_, &mid, &midCapacity, &midCount, report);
  // The middle buffer is scratch space here and is freed on success and failure alike; it is null
  // if the conversion had no middle step.
  std::free(mid);
  if (!ok) {
    std::free(out);
    return false;
  }
  // The old data was the converter's source, so it can be freed only now.
  std::free(data_);
  data_ = out;
  words_ = count;
  format_ = format;
  return true;
}

// Converts outside data into this sample's own buffer, which is reused from call to call. Here
// words_ serves as the capacity, and the length of the result is in convertedWords. format_ names
// the format of the source and is not changed, so the next call can pass more of the same kind.
bool AudioSample::ConvertInto(int format, const short* source, unsigned sourceWords, short** midData,
                              unsigned* midCapacity, unsigned* midCount, ConversionReport* report) {
  BufferConverter convert = FindBufferConverter(format_, format);
  if (!convert) return false;
  return convert(&data_, &words_, &convertedWords, source, sourceWords, midData, midCapacity, midCount,
                 report);
}

void AudioSample::set_WaitHandles(const plat::Handle* handles, unsigned count) {
  std::lock_guard<std::mutex> lock(eventsLock_);
  // With null handles both ends of the range are null, so the list becomes empty whatever the
  // count says.
  events_.waits.assign(handles, handles ? handles + count : handles);
}

void AudioSample::set_MakeTempFileEvent(const plat::Event& event) {
  std::lock_guard<std::mutex> lock(eventsLock_);
  events_.started = event;
}

void AudioSample::set_ProgressEvent(const plat::Event& event) {
  std::lock_guard<std::mutex> lock(eventsLock_);
  events_.progress = event;
}

void AudioSample::set_OutputEvent(const plat::Event& event) {
  std::lock_guard<std::mutex> lock(eventsLock_);
  events_.output = event;
}

// Copies the set under the lock and leaves it in place, despite the name. The caller can then wait
// on or signal its copy without holding the lock, and a setter called later does not change that
// copy.
AudioSample::Events AudioSample::TakeEvents() const {
  std::lock_guard<std::mutex> lock(eventsLock_);
  return events_;
}

int AudioSample::get_Progress() const {
  // Read once into a local, so that the test for zero and the division use the same value even if
  // the total changes meanwhile.
  const long long total = vbkTotal_.load();
  if (total == 0) return 0;
  // Multiplies before dividing, in long long, so the percentage is not lost to integer division:
  // 30 of 120 gives 3000 / 120 = 25. Fractions are cut off.
  return int(bytesRead_.load() * 100LL / total);
}
