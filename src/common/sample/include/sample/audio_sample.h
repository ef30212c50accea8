// The desktop player's audio buffer: 16-bit words tagged with an audio format,
// convertible between SBC, voice blocks and raw PCM through the converter
// library, and the file conversions that build and save the player's files,
// including the streaming conversion that follows a message file while it is
// still being downloaded.
//
// Buffer memory (the sample's data, the buffers of the buffer converters and
// of AllocChunkBuffer) comes from malloc and goes back with std::free.
//
// The conversions show nothing themselves: what a failure has to tell the
// user goes back to the caller in a ConversionReport.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"

// Audio format codes.
enum : int {
  VQdc_enFormatNone = 0,
  VQdc_enFormatSbc = 1,  // sub-band words as they are in memory
  VQdc_enFormatVbk = 2,  // padded voice blocks; as a file, bare or behind a multimedia header
  VQdc_enFormatIff = 3,  // raw 16-bit 8 kHz mono PCM
  VQdc_enFormatWav = 4,
  VQdc_enFormatOther = 5,  // a known file kind that nothing converts
};

// Language texts of the file-name endings (without the dot).
constexpr unsigned kEndingVbkText = 3;
constexpr unsigned kEndingWavText = 4;
constexpr unsigned kEndingSbcText = 13;
constexpr unsigned kEndingIffText = 14;
constexpr unsigned kEndingOtherText = 33;

// Texts of the conversions' reports.
constexpr unsigned kVbkToSbcErrorText = 58200;
constexpr unsigned kNoMemoryText = 58201;
// A voice file cut short or damaged inside its last block, and one that
// holds no voice at all.
constexpr unsigned kIncompleteVoiceText = 58290;
constexpr unsigned kNoVoiceText = 58291;
constexpr unsigned kSbcToIffErrorText = 58202;
constexpr unsigned kSbcToIffNoMemoryText = 58203;
constexpr unsigned kSbcToVbkErrorText = 58204;
constexpr unsigned kVoiceNoMemoryText = 58205;
constexpr unsigned kFormatRouteErrorText = 58206;  // takes inFormat, outFormat
constexpr unsigned kWavToIffErrorText = 58207;
constexpr unsigned kWavToVbkErrorText = 58208;
constexpr unsigned kIffToSbcErrorText = 58220;

// The code shown when a conversion failed by an exception.
constexpr int kConversionExceptionCode = 43849;

// What failed conversions have to tell the user, in the order it arose: the
// texts of message boxes (the desktop shows them with caption text 125 and
// an OK button) and lines for standard output. Conversions add to it.
struct ConversionNotice {
  enum Kind { kBox, kLine };
  Kind kind;
  std::string text;
  bool operator==(const ConversionNotice& o) const { return kind == o.kind && text == o.text; }
};
struct ConversionReport {
  // The converter result of the last failure it reported
  // (kConversionExceptionCode for an exception), 0 while there is none.
  int code = 0;
  std::vector<ConversionNotice> notices;
  bool empty() const { return notices.empty(); }
};

// Bytes of one voice block.
constexpr unsigned kVoiceBlockBytes = 8192;

// The format of a file from its name's ending, compared without regard to
// case with the ending texts 13, 3, 4, 33 and 14 in that order.
int FormatFromFileName(const std::string& name);

// A chunk buffer of `kilobytes` KB rounded down to whole units of the format
// (36 bytes for SBC, one voice block for VBK), smaller when memory is short;
// null when not even 8 KB can be had. *bytes gets its size.
unsigned char* AllocChunkBuffer(int format, int* bytes, int kilobytes);

// The buffer converters. The output buffer (data, capacity in words) is grown
// as needed; count gets the words written. The two-step rows pass through
// the caller's intermediate buffer (midData, midCapacity, midCount), which
// the caller frees. Failures answer false; what they have to say goes to
// `report` (when given).
using BufferConverter = bool (*)(short** data, unsigned* capacity, unsigned* count,
                                 const short* source, unsigned sourceWords, short** midData,
                                 unsigned* midCapacity, unsigned* midCount, ConversionReport* report);
bool ConvertIffToSbc(short** data, unsigned* capacity, unsigned* count, const short* source,
                     unsigned sourceWords, short** midData, unsigned* midCapacity, unsigned* midCount,
                     ConversionReport* report);
bool ConvertIffToVbk(short** data, unsigned* capacity, unsigned* count, const short* source,
                     unsigned sourceWords, short** midData, unsigned* midCapacity, unsigned* midCount,
                     ConversionReport* report);
bool ConvertVbkToSbc(short** data, unsigned* capacity, unsigned* count, const short* source,
                     unsigned sourceWords, short** midData, unsigned* midCapacity, unsigned* midCount,
                     ConversionReport* report);
bool ConvertVbkToIff(short** data, unsigned* capacity, unsigned* count, const short* source,
                     unsigned sourceWords, short** midData, unsigned* midCapacity, unsigned* midCount,
                     ConversionReport* report);
bool ConvertSbcToIff(short** data, unsigned* capacity, unsigned* count, const short* source,
                     unsigned sourceWords, short** midData, unsigned* midCapacity, unsigned* midCount,
                     ConversionReport* report);
bool ConvertSbcToVbk(short** data, unsigned* capacity, unsigned* count, const short* source,
                     unsigned sourceWords, short** midData, unsigned* midCapacity, unsigned* midCount,
                     ConversionReport* report);
// The three same-format rows.
bool CopyWords(short** data, unsigned* capacity, unsigned* count, const short* source,
               unsigned sourceWords, short** midData, unsigned* midCapacity, unsigned* midCount,
               ConversionReport* report);
// The converter from one format to another; null when the pair has none
// (WAV, format 5 and unknown formats).
BufferConverter FindBufferConverter(int from, int to);

class MultimediaHeader;

// Bytes at a voice-block file's start that tell whether a header comes first.
constexpr unsigned kMultimediaMagicBytes = 16;
// Whether a voice-block file holds its voice behind a multimedia header (a
// message file, a message reference) rather than as bare blocks, as the
// server stores a voice part and the web mail saves it. Judged from the
// first kMultimediaMagicBytes alone, the same for a whole file and for a
// download that has written them; a shorter file holds no header.
bool HasMultimediaHeader(int fd);

// Whole-file conversion between SBC, VBK and raw PCM files, read in 64 KB
// chunks. Coding and packing run as one stream across the chunks, so the
// output is that of the whole file converted in one piece.
bool ConvertFileInChunks(const std::string& in, int inFormat, const std::string& out, int outFormat,
                         bool failIfExists, ConversionReport* report = nullptr);
// Copies a file behind a multimedia header whose data size then says how
// many bytes follow it.
bool WriteWithHeader(const std::string& in, const std::string& out, MultimediaHeader& header,
                     bool failIfExists);

class AudioSample {
 public:
  AudioSample();
  // Room for `bytes` rounded down to even (zeroed); no data when it cannot
  // be had.
  AudioSample(unsigned bytes, int format);
  // Same, filled from `source`.
  AudioSample(const void* source, unsigned bytes, int format);
  // Frees what ReleaseData has not.
  ~AudioSample();
  AudioSample(const AudioSample&) = delete;
  AudioSample& operator=(const AudioSample&) = delete;

  void ReleaseData();
  short* get_Data() const { return data_; }
  unsigned get_ByteLength() const { return words_ * 2; }
  int get_Format() const { return format_; }
  // end - start when both are set, else 0.
  int get_RangeLength() const;

  // The conversions below add what a failure has to say to `report`.

  // Converts the sample's own data; on failure it is left as it was.
  bool ConvertTo(int format, ConversionReport* report = nullptr);
  // Converts `source`, words of this sample's format, into this sample's
  // memory (reused when large enough); convertedWords gets the words
  // written. The format field stays.
  bool ConvertInto(int format, const short* source, unsigned sourceWords, short** midData,
                   unsigned* midCapacity, unsigned* midCount, ConversionReport* report = nullptr);

  // The streaming conversion's events: [0] abort, [1] more data written,
  // [2] the download has ended. Only the first three take part.
  void set_WaitHandles(const plat::Handle* handles, unsigned count);
  // Set when playback of the output may start (an empty event: none).
  void set_MakeTempFileEvent(const plat::Event& event);
  // Set when the percentage read changes (an empty event: none).
  void set_ProgressEvent(const plat::Event& event);
  // Set each time a streaming conversion has written more of its output
  // (an empty event: none).
  void set_OutputEvent(const plat::Event& event);
  void set_FetchSpeed(int bytesPerSecond) { fetchSpeed_ = bytesPerSecond; }

  // Read by other threads while a conversion runs.
  int get_Progress() const;
  int get_VbkTotal() const { return vbkTotal_.load(); }
  int get_MSofVoice() const { return msOfVoice_.load(); }
  int IsConverting() const { return converting_.load(); }

  // Converts the file `in` into `out` by the route of the two formats.
  bool set_AudioFileFormatS(const std::string& in, int inFormat, const std::string& out,
                            int outFormat, bool failIfExists, ConversionReport* report = nullptr);
  // Conversion between SBC, VBK and raw PCM files that can follow a growing
  // download (see set_WaitHandles).
  bool fileAudioConvertS(const std::string& in, int inFormat, const std::string& out, int outFormat,
                         bool failIfExists, ConversionReport* report = nullptr);

  // Player bookkeeping: the file range the buffer holds (-1 unset) and, for
  // ConvertInto and the player's own buffers, the words in use.
  int start = -1;
  int end = -1;
  unsigned convertedWords = 0;

 private:
  struct Events {
    std::vector<plat::Handle> waits;
    plat::Event started, progress, output;
  };
  Events TakeEvents() const;
  void SetStarted(const plat::Event& event, int step);

  // The stages of fileAudioConvertS, over the state of one run.
  struct Stream;
  enum class HeaderWait { kReady, kAbandoned, kFailed };
  HeaderWait WaitForHeader(Stream& s);
  bool SetUpStream(Stream& s);
  bool TakeBareSize(Stream& s);
  bool ConvertPieces(Stream& s);
  long long WholeVoiceAtEnd(Stream& s, long long n);
  bool EndOfFile(Stream& s);
  bool FinishStream(Stream& s);

  short* data_ = nullptr;
  unsigned words_ = 0;
  int format_ = VQdc_enFormatNone;
  std::atomic<int> fetchSpeed_{0};

  std::atomic<int> bytesRead_{0};
  std::atomic<int> vbkTotal_{0};
  std::atomic<int> msOfVoice_{0};
  std::atomic<int> converting_{0};

  mutable std::mutex eventsLock_;
  Events events_;
};

// For tests: the allocator AllocChunkBuffer uses (null: malloc). Answers the
// one it replaces.
using ChunkAllocator = void* (*)(std::size_t);
ChunkAllocator SetChunkAllocatorForTesting(ChunkAllocator allocator);
