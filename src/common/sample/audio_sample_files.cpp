// File conversions of AudioSample: the routes between the file formats, the
// chunked whole-file conversion and the streaming conversion that follows a
// message file while the download still writes it.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/converter_error.h"
#include "kzxcd.h"
#include "multimedia_header.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process_resources.h"
#include "platform/tempfile.h"
#include "sample/audio_sample.h"
#include "vqtrace.h"

namespace {

// A download must have written more than this before the conversion starts:
// enough to tell a multimedia header from bare voice blocks.
constexpr uint64_t kStartBytes = 200;
static_assert(kStartBytes >= kMultimediaMagicBytes, "the start shows whether a header comes first");
constexpr int kChunkKilobytes = 64;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using ChunkPtr = std::unique_ptr<unsigned char, FreeDeleter>;

bool OpenInput(const std::string& path, plat::File* file) {
  return file->Open(path, plat::File::Access::kRead);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when both names lead to one existing file.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && SameFile(sa, sb);
}

// Opens an output for writing, truncated; exclusive when failIfExists.
// Refuses the input itself under another name: truncating it would destroy
// the audio being converted. *created tells whether the file is new.
bool OpenOutput(const std::string& in, const std::string& out, bool failIfExists, plat::File* file,
                bool* created) {
  *created = false;
  struct stat before;
  const bool existed = ::stat(out.c_str(), &before) == 0;
  if (existed && failIfExists) {
    errno = EEXIST;
    return false;
  }
  const unsigned flags = plat::File::kCreate | (failIfExists ? plat::File::kExclusive : 0);
  if (!file->Open(out, plat::File::Access::kReadWrite, flags)) return false;
  struct stat so, si;
  if (::fstat(file->fd(), &so) == 0 && ::stat(in.c_str(), &si) == 0 && SameFile(so, si)) {
    TraceLog(1, __FILE__, __LINE__, "AudioSample: %s is the source itself\n", out.c_str());
    file->Close();
    errno = EINVAL;
    return false;
  }
  if (!file->Truncate(0)) {
    file->Close();
    return false;
  }
  *created = !existed;
  return true;
}

// Removes an output this conversion made when the conversion fails.
plat::TempFile RemoveUnlessKept(bool created, const std::string& out) {
  return created ? plat::TempFile::Adopt(out) : plat::TempFile();
}

// Writes the header at the output's current position; *dataStart gets the
// position behind it.
bool WriteHeader(plat::File& file, MultimediaHeader& header, uint64_t* dataStart) {
  unsigned char bytes[VQM_MAX_DATA_OFFSET];
  int length = 0;
  if (!header.Write(bytes, sizeof bytes, &length) || !file.WriteAll(bytes, std::size_t(length))) return false;
  const long long position = file.Position();
  *dataStart = uint64_t(position);
  return position >= 0;
}

// Makes the header at the output's start say how many bytes follow it.
bool FixHeader(plat::File& file, uint64_t dataStart) {
  uint64_t length = 0;
  if (!file.Size(&length) || length < dataStart || !file.Seek(0)) return false;
  MultimediaHeader header;
  if (!header.ReadDescriptor(file.fd())) return false;
  header.set_DataSize(length - dataStart);
  if (!header.Validate(false)) return false;
  unsigned char bytes[VQM_MAX_DATA_OFFSET];
  int written = 0;
  if (!header.Write(bytes, sizeof bytes, &written)) return false;
  return file.WriteAt(bytes, std::size_t(written), 0);
}

// Copies the rest of `in` to `out` unchanged.
bool CopyRest(plat::File& in, plat::File& out, unsigned char* buffer, std::size_t size) {
  for (;;) {
    const long long n = in.ReadAll(buffer, size);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!out.WriteAll(buffer, std::size_t(n))) return false;
  }
}

// The folder of the routes' temporary files: TMP, else TEMP, else the
// system's.
std::string RouteTempDir() {
  const char* tmp = std::getenv("TMP");
  const std::string dir = plat::TempDir("TMP");
  if (tmp && dir == tmp) return dir;
  return plat::TempDir("TEMP");
}

// An atomically made temporary file (mode 0600), deleted when the route ends.
// Its name ends in a dot and the language text `endingText` (".tmp" without
// one).
plat::TempFile RouteTemp(const char* prefix, unsigned endingText = 0) {
  const std::string text = endingText ? plat::LoadText(endingText) : std::string();
  plat::TempFile temp = plat::TempFile::Create(RouteTempDir(), prefix, text.empty() ? ".tmp" : "." + text);
  if (!temp.ok())
    TraceLog(1, __FILE__, __LINE__, "AudioSample: no temporary file %s: %s\n", prefix, std::strerror(errno));
  else
    TraceLog(3, __FILE__, __LINE__, "AudioSample: temporary file %s\n", temp.path().c_str());
  return temp;
}

// An output that a converter function writes by name: refused when it is the
// source or (with failIfExists) exists; removed again when the route fails
// and it was not there before.
class ClaimedOutput {
 public:
  ClaimedOutput(const std::string& in, const std::string& out, bool failIfExists) {
    if (SameFile(in, out)) {
      TraceLog(1, __FILE__, __LINE__, "AudioSample: %s is the source itself\n", out.c_str());
      return;
    }
    struct stat st;
    const bool existed = ::stat(out.c_str(), &st) == 0;
    if (failIfExists) {
      plat::File claim;
      if (!claim.Open(out, plat::File::Access::kWrite, plat::File::kCreate | plat::File::kExclusive)) return;
    }
    ok_ = true;
    remove_ = RemoveUnlessKept(!existed, out);
  }
  bool ok() const { return ok_; }
  void Keep() { remove_.Keep(); }

 private:
  bool ok_ = false;
  plat::TempFile remove_;
};

void AddBox(ConversionReport* report, std::string text) {
  if (report) report->notices.push_back({ConversionNotice::kBox, std::move(text)});
}

void AddLine(ConversionReport* report, unsigned text) {
  if (report) report->notices.push_back({ConversionNotice::kLine, plat::LoadText(text)});
}

void AddConverterError(ConversionReport* report, int code) {
  if (!report) return;
  report->code = code;
  AddBox(report, ConverterErrorText(code));
}

// Runs a converter file function; its failure is reported. An exception
// reports `exceptionText` (when given) and counts as
// kConversionExceptionCode.
template <typename Call>
bool RunFileFunction(unsigned exceptionText, ConversionReport* report, Call call) {
  int rc;
  try {
    rc = call();
  } catch (...) {
    if (exceptionText) AddBox(report, plat::LoadText(exceptionText));
    rc = kConversionExceptionCode;
  }
  if (rc != KZXCD_OK) {
    TraceLog(1, __FILE__, __LINE__, "AudioSample: converter result %d\n", rc);
    AddConverterError(report, rc);
    return false;
  }
  return true;
}

void AddRouteError(ConversionReport* report, int inFormat, int outFormat) {
  std::string format = plat::LoadText(kFormatRouteErrorText);
  if (format.empty() || !IsTwoIntFormat(format)) format = "Unable to convert audio from format %d to format %d.";
  char text[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, format.c_str(), inFormat, outFormat);
#pragma GCC diagnostic pop
  AddBox(report, text);
}

bool CopyAudioFile(const std::string& in, const std::string& out, bool failIfExists) {
  int bytes = 0;
  ChunkPtr chunk(AllocChunkBuffer(VQdc_enFormatNone, &bytes, kChunkKilobytes));
  if (!chunk) return false;
  plat::File input, output;
  if (!OpenInput(in, &input)) return false;
  bool created = false;
  if (!OpenOutput(in, out, failIfExists, &output, &created)) return false;
  plat::TempFile partial = RemoveUnlessKept(created, out);
  if (!CopyRest(input, output, chunk.get(), std::size_t(bytes)) || !output.Close()) return false;
  partial.Keep();
  return true;
}

bool StartsWithHeader(const plat::File& file) { return HasMultimediaHeader(file.fd()); }

// Converter input for a voice-block file: a message file's multimedia header
// is left out, since the converter takes bare blocks. *src names what to
// convert (the file itself, or `temp` holding its blocks).
bool BareVoiceBlocks(const std::string& in, plat::TempFile& temp, std::string* src, ConversionReport* report) {
  plat::File input;
  if (!OpenInput(in, &input)) {
    AddConverterError(report, KZXCD_ERR_OPEN_INPUT);
    return false;
  }
  if (!StartsWithHeader(input)) {
    *src = in;
    return true;
  }
  MultimediaHeader header;
  if (!header.ReadDescriptor(input.fd())) {
    TraceLog(1, __FILE__, __LINE__, "AudioSample: damaged multimedia header in %s\n", in.c_str());
    return false;
  }
  if (!temp.ok()) return false;
  int bytes = 0;
  ChunkPtr chunk(AllocChunkBuffer(VQdc_enFormatVbk, &bytes, kChunkKilobytes));
  // The blocks go into the descriptor the file was made with.
  plat::File& output = temp.file();
  if (!chunk || !output.IsOpen() || !CopyRest(input, output, chunk.get(), std::size_t(bytes)) || !output.Close())
    return false;
  *src = temp.path();
  return true;
}

bool RunWavRoute(const std::string& in, int inFormat, const std::string& out, int outFormat,
                 bool failIfExists, ConversionReport* report) {
  const bool fromWav = inFormat == VQdc_enFormatWav;
  const int other = fromWav ? outFormat : inFormat;
  if (other < VQdc_enFormatSbc || other > VQdc_enFormatIff) return false;
  if (SameFile(in, out)) {
    TraceLog(1, __FILE__, __LINE__, "AudioSample: %s is the source itself\n", out.c_str());
    return false;
  }

  if (fromWav && outFormat == VQdc_enFormatIff) {
    ClaimedOutput target(in, out, failIfExists);
    if (!target.ok()) return false;
    if (!RunFileFunction(kWavToIffErrorText, report,
                         [&] { return KZxcdWavToIff(in.c_str(), out.c_str(), KZXCD_NORM_NONE, 0.0); }))
      return false;
    target.Keep();
    return true;
  }
  if (fromWav && outFormat == VQdc_enFormatVbk) {
    plat::TempFile temp = RouteTemp("vqss");
    if (!temp.ok()) return false;
    if (!RunFileFunction(kWavToVbkErrorText, report, [&] {
          return KZxcdWavToVoiceblk(in.c_str(), temp.path().c_str(), KZXCD_NORM_NONE, 0.0, 1);
        }))
      return false;
    MultimediaHeader header;
    return WriteWithHeader(temp.path(), out, header, failIfExists);
  }
  if (fromWav) {  // to SBC, through raw PCM
    plat::TempFile temp = RouteTemp("ZYN", kEndingWavText);
    if (!temp.ok()) return false;
    if (!RunFileFunction(kWavToIffErrorText, report, [&] {
          return KZxcdWavToIff(in.c_str(), temp.path().c_str(), KZXCD_NORM_NONE, 0.0);
        }))
      return false;
    return ConvertFileInChunks(temp.path(), VQdc_enFormatIff, out, VQdc_enFormatSbc, failIfExists, report);
  }

  ClaimedOutput target(in, out, failIfExists);
  if (!target.ok()) return false;
  bool ok = false;
  if (inFormat == VQdc_enFormatIff) {
    ok = RunFileFunction(0, report, [&] { return KZxcdIffToWav(in.c_str(), out.c_str()); });
  } else if (inFormat == VQdc_enFormatSbc) {
    plat::TempFile temp = RouteTemp("ZYN", kEndingSbcText);
    // The temporary file is ours already: it is overwritten, whatever
    // failIfExists says about the target.
    ok = temp.ok() &&
         ConvertFileInChunks(in, VQdc_enFormatSbc, temp.path(), VQdc_enFormatIff, false, report) &&
         RunFileFunction(0, report, [&] { return KZxcdIffToWav(temp.path().c_str(), out.c_str()); });
  } else {
    plat::TempFile temp = RouteTemp("vqss");
    std::string blocks;
    ok = BareVoiceBlocks(in, temp, &blocks, report) &&
         RunFileFunction(0, report, [&] { return KZxcdVoiceblkToWav(blocks.c_str(), out.c_str(), 1); });
  }
  if (ok) target.Keep();
  return ok;
}

// Whether the file holds a whole multimedia header (optional part included),
// judged from its fixed part; bare voice blocks have none to wait for. A
// header that cannot be one counts as whole: reading it then fails clearly
// instead of waiting for ever.
bool HeaderComplete(const plat::File& file, uint64_t size) {
  if (!StartsWithHeader(file)) return true;
  unsigned char fixed[VQM_FIXED_HEADER_SIZE];
  if (size < sizeof fixed) return false;
  if (file.ReadAt(fixed, sizeof fixed, 0) != (long long)sizeof fixed) return true;
  const uint32_t optional = uint32_t(fixed[44]) << 24 | uint32_t(fixed[45]) << 16 |
                            uint32_t(fixed[46]) << 8 | fixed[47];
  if (optional > VQM_MAX_OPTIONAL_LENGTH) return true;
  return size >= uint64_t(VQM_FIXED_HEADER_SIZE) + optional;
}

// Whether a piece of voice blocks decodes (a size query: nothing is shown).
bool BlocksDecode(const unsigned char* data, std::size_t size) {
  unsigned words = 0;
  return KZxcdVoiceblkToSbc(data, unsigned(size), nullptr, &words, 1) == KZXCD_OK;
}

// One coder stream of the converter carried across the pieces of a file, so
// that the pieces come out exactly as the whole file would: whole coding
// units go on as they come, a partial unit waits for the next piece, and the
// end flushes the coder (the decoder's delay, the encoder's last frames).
// Pieces coded as streams of their own would differ from the whole at every
// boundary: the decoder restarts its delay, the encoder primes and pads.
class StreamCoder {
 public:
  StreamCoder(bool encodes, ConversionReport* report) : encodes_(encodes), report_(report) {}
  StreamCoder(const StreamCoder&) = delete;
  StreamCoder& operator=(const StreamCoder&) = delete;

  // Codes what `count` more words (samples when encoding) complete; *out
  // gets the result. Failures are reported.
  bool Feed(const short* in, unsigned count, std::vector<short>* out) {
    out->clear();
    pending_.insert(pending_.end(), in, in + count);
    const std::size_t ready = Ready();
    if (ready == 0) return true;
    if (!Run(unsigned(ready), started_ ? KZXCD_CHUNK_MIDDLE : KZXCD_CHUNK_FIRST, out)) return false;
    started_ = true;
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(ready));
    return true;
  }
  // Codes the rest and flushes the coder at the end of the stream.
  bool Finish(std::vector<short>* out) {
    out->clear();
    bool ok = true;
    if (started_) {
      ok = Run(unsigned(pending_.size()), KZXCD_CHUNK_LAST, out);
    } else if (!pending_.empty()) {
      // A recording shorter than the priming is padded with silence, as the
      // one-piece conversion of a buffer does, so it still makes a frame.
      if (encodes_ && pending_.size() < kPrimeSamples) pending_.resize(kPrimeSamples, 0);
      ok = Run(unsigned(pending_.size()), KZXCD_CHUNK_WHOLE, out);
    }
    pending_.clear();
    started_ = false;
    return ok;
  }

 private:
  static constexpr std::size_t kFrameWords = KZXCD_SBC_FRAME_WORDS;
  static constexpr std::size_t kFrameSamples = KZXCD_SBC_FRAME_SAMPLES;
  static constexpr std::size_t kPrimeSamples = KZXCD_SBC_PRIME_SAMPLES;  // the encoder's first piece starts with these

  // How much of what waits makes the next piece of the stream.
  std::size_t Ready() const {
    const std::size_t n = pending_.size();
    if (!encodes_) return n / kFrameWords * kFrameWords;
    if (started_) return n / kFrameSamples * kFrameSamples;
    if (n < kPrimeSamples) return 0;
    return kPrimeSamples + (n - kPrimeSamples) / kFrameSamples * kFrameSamples;
  }

  int Code(short* in, unsigned count, short* out, unsigned* n, int chunkType) {
    return encodes_ ? KZxcdIffToSbc(state_, in, count, out, n, chunkType)
                    : KZxcdSbcToIff(state_, in, count, out, n, chunkType);
  }

  // Codes the first `count` waiting units. The encoder halves its input in
  // place: it is ours and goes once coded.
  bool Run(unsigned count, int chunkType, std::vector<short>* out) {
    short none = 0;  // a last piece of nothing
    short* in = count ? pending_.data() : &none;
    try {
      unsigned needed = 0;
      int rc = Code(in, count, nullptr, &needed, chunkType);
      if (rc == KZXCD_OK) {
        out->resize(needed);
        unsigned written = needed;
        rc = Code(in, count, out->data(), &written, chunkType);
        out->resize(rc == KZXCD_OK ? written : 0);
      }
      if (rc != KZXCD_OK) {
        AddConverterError(report_, rc);
        return false;
      }
      return true;
    } catch (const std::bad_alloc&) {
      if (encodes_) AddBox(report_, plat::LoadText(kNoMemoryText));
      AddLine(report_, encodes_ ? kNoMemoryText : kSbcToIffNoMemoryText);
      return false;
    } catch (...) {
      AddBox(report_, plat::LoadText(encodes_ ? kIffToSbcErrorText : kSbcToIffErrorText));
      AddConverterError(report_, kConversionExceptionCode);
      return false;
    }
  }

  const bool encodes_;
  ConversionReport* const report_;
  alignas(16) unsigned char state_[std::max(KZXCD_ENCODER_STATE_SIZE, KZXCD_DECODER_STATE_SIZE)];
  std::vector<short> pending_;
  bool started_ = false;
};

// The conversions that must run as one stream across the pieces of a file:
// decoding SBC words or voice blocks into PCM, encoding PCM into either, and
// packing SBC words into voice blocks. Voice blocks in are whole blocks and
// unpack piece by piece; voice blocks out are packed whole, the words of an
// unfinished block waiting for the next piece (a block padded at every
// boundary would leave gaps in the file the whole conversion has not).
class PieceConversion {
 public:
  PieceConversion(int inFormat, int outFormat, ConversionReport* report)
      : unpacks_(inFormat == VQdc_enFormatVbk),
        codes_(inFormat == VQdc_enFormatIff || outFormat == VQdc_enFormatIff),
        packs_(outFormat == VQdc_enFormatVbk),
        report_(report),
        coder_(inFormat == VQdc_enFormatIff, report) {}
  ~PieceConversion() {
    std::free(unpacked_);
    std::free(packed_);
  }
  PieceConversion(const PieceConversion&) = delete;
  PieceConversion& operator=(const PieceConversion&) = delete;

  // Whether a route goes through here; the others convert each piece alone.
  static bool Applies(int inFormat, int outFormat) {
    const bool coded = inFormat == VQdc_enFormatSbc || inFormat == VQdc_enFormatVbk;
    return (coded && outFormat == VQdc_enFormatIff) ||
           (inFormat == VQdc_enFormatIff && (outFormat == VQdc_enFormatSbc || outFormat == VQdc_enFormatVbk)) ||
           (inFormat == VQdc_enFormatSbc && outFormat == VQdc_enFormatVbk);
  }

  // Converts one more piece of words in the input format; *out gets the
  // words of the output format it completes.
  bool Feed(const short* words, unsigned count, std::vector<short>* out) {
    out->clear();
    if (unpacks_) {
      unsigned n = 0;
      if (!ConvertVbkToSbc(&unpacked_, &unpackedCapacity_, &n, words, count, nullptr, nullptr, nullptr, report_))
        return false;
      words = unpacked_;
      count = n;
    }
    if (!codes_) return Pack(words, count, false, out);
    if (!coder_.Feed(words, count, &coded_)) return false;
    return Pack(coded_.data(), unsigned(coded_.size()), false, out);
  }
  // Ends the stream: the coder's flush and the last, partial block.
  bool Finish(std::vector<short>* out) {
    out->clear();
    coded_.clear();
    if (codes_ && !coder_.Finish(&coded_)) return false;
    return Pack(coded_.data(), unsigned(coded_.size()), true, out);
  }

 private:
  // SBC words that fill one voice block: 216 units of 18 words.
  static constexpr std::size_t kBlockWords = 3888;

  bool Pack(const short* words, unsigned count, bool last, std::vector<short>* out) {
    if (!packs_) {
      out->assign(words, words + count);
      return true;
    }
    waiting_.insert(waiting_.end(), words, words + count);
    const std::size_t ready = last ? waiting_.size() : waiting_.size() / kBlockWords * kBlockWords;
    if (ready == 0) return true;
    unsigned n = 0;
    if (!ConvertSbcToVbk(&packed_, &packedCapacity_, &n, waiting_.data(), unsigned(ready), nullptr, nullptr,
                         nullptr, report_))
      return false;
    out->assign(packed_, packed_ + n);
    waiting_.erase(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(ready));
    return true;
  }

  const bool unpacks_, codes_, packs_;
  ConversionReport* const report_;
  StreamCoder coder_;
  std::vector<short> coded_;    // the coder's output of one piece
  std::vector<short> waiting_;  // SBC words of the voice block not yet whole
  short* unpacked_ = nullptr;
  unsigned unpackedCapacity_ = 0;
  short* packed_ = nullptr;
  unsigned packedCapacity_ = 0;
};

// The first piece of a decoding conversion: one voice block, or as many
// whole SBC frames (72 bytes) as fit in one. Either feeds both of the
// player's buffers.
std::size_t FirstPieceBytes(int inFormat) {
  constexpr std::size_t frameBytes = 2 * KZXCD_SBC_FRAME_WORDS;
  return inFormat == VQdc_enFormatVbk ? kVoiceBlockBytes : kVoiceBlockBytes / frameBytes * frameBytes;
}

bool Reopen(const std::string& path, plat::File& file, uint64_t position) {
  return OpenInput(path, &file) && file.Seek(position);
}

bool Signaled(const plat::WaitResult& r) {
  return r.status == plat::WaitStatus::kSignaled || r.status == plat::WaitStatus::kAbandoned;
}

}  // namespace

bool HasMultimediaHeader(int fd) {
  char magic[kMultimediaMagicBytes];
  ssize_t n;
  do {
    n = ::pread(fd, magic, sizeof magic, 0);
  } while (n < 0 && errno == EINTR);
  return n == ssize_t(sizeof magic) && std::memcmp(magic, "BriskoMultimedia", sizeof magic) == 0;
}

bool ConvertFileInChunks(const std::string& in, int inFormat, const std::string& out, int outFormat,
                         bool failIfExists, ConversionReport* report) {
  MultimediaHeader header;
  int chunkBytes = 0;
  ChunkPtr chunk(AllocChunkBuffer(inFormat, &chunkBytes, kChunkKilobytes));
  if (!chunk) return false;
  // Checked before the output is touched.
  if (!FindBufferConverter(inFormat, outFormat)) return false;

  plat::File input, output;
  if (!OpenInput(in, &input)) return false;
  if (inFormat == VQdc_enFormatVbk && (!header.ReadDescriptor(input.fd()) || !header.Validate(false)))
    return false;

  bool created = false;
  if (!OpenOutput(in, out, failIfExists, &output, &created)) return false;
  plat::TempFile partial = RemoveUnlessKept(created, out);
  if (outFormat == VQdc_enFormatVbk) header.set_Type(VQM_TYPE_VBK);
  if (!header.Validate(false)) return false;
  uint64_t dataStart = 0;
  if (outFormat == VQdc_enFormatVbk && !WriteHeader(output, header, &dataStart)) return false;

  const bool stream = PieceConversion::Applies(inFormat, outFormat);
  PieceConversion conversion(inFormat, outFormat, report);
  std::vector<short> converted;
  for (;;) {
    const long long n = input.ReadAll(chunk.get(), std::size_t(chunkBytes));
    if (n < 0) return false;
    if (n < 2) break;  // the end, or a lone byte that holds no sample
    if (stream) {
      if (!conversion.Feed(reinterpret_cast<const short*>(chunk.get()), unsigned(n / 2), &converted) ||
          !output.WriteAll(converted.data(), converted.size() * sizeof(short)))
        return false;
      continue;
    }
    AudioSample piece(chunk.get(), unsigned(n), inFormat);
    if (!piece.get_Data() || !piece.ConvertTo(outFormat, report)) return false;
    if (!output.WriteAll(piece.get_Data(), piece.get_ByteLength())) return false;
    piece.ReleaseData();
  }
  if (stream && (!conversion.Finish(&converted) ||
                 !output.WriteAll(converted.data(), converted.size() * sizeof(short))))
    return false;
  if (outFormat == VQdc_enFormatVbk && !FixHeader(output, dataStart)) return false;
  if (!output.Close()) return false;
  partial.Keep();
  return true;
}

bool WriteWithHeader(const std::string& in, const std::string& out, MultimediaHeader& header,
                     bool failIfExists) {
  int chunkBytes = 0;
  ChunkPtr chunk(AllocChunkBuffer(FormatFromFileName(in), &chunkBytes, kChunkKilobytes));
  if (!chunk) return false;
  plat::File input, output;
  if (!OpenInput(in, &input)) return false;
  bool created = false;
  if (!OpenOutput(in, out, failIfExists, &output, &created)) return false;
  plat::TempFile partial = RemoveUnlessKept(created, out);
  uint64_t dataStart = 0;
  if (!header.Validate(false) || !WriteHeader(output, header, &dataStart)) return false;
  if (!CopyRest(input, output, chunk.get(), std::size_t(chunkBytes))) return false;
  if (!FixHeader(output, dataStart) || !output.Close()) return false;
  partial.Keep();
  return true;
}

void AudioSample::SetStarted(const plat::Event& event, int step) {
  const bool set = event.Set();
  TraceLog(3, __FILE__, __LINE__, "MakeTempFileEvent.SetEvent(%d) - %s\n", step, set ? "OK" : "FAILED");
}

bool AudioSample::set_AudioFileFormatS(const std::string& in, int inFormat, const std::string& out,
                                       int outFormat, bool failIfExists, ConversionReport* report) {
  TraceLog(3, __FILE__, __LINE__, "AudioSample::set_AudioFileFormatS()\n");
  if (inFormat < VQdc_enFormatSbc || inFormat > VQdc_enFormatWav) {
    AddRouteError(report, inFormat, outFormat);
    return false;
  }
  const plat::Event started = TakeEvents().started;
  if (inFormat == outFormat) {
    const bool ok = CopyAudioFile(in, out, failIfExists);
    if (started) {
      TraceLog(3, __FILE__, __LINE__, "MakeTempFileEvent.SetEvent(8)\n");
      started.Set();
    }
    return ok;
  }
  if (inFormat != VQdc_enFormatWav && outFormat != VQdc_enFormatWav) {
    const bool ok = fileAudioConvertS(in, inFormat, out, outFormat, failIfExists, report);
    if (started) SetStarted(started, 9);
    return ok;
  }
  const bool ok = RunWavRoute(in, inFormat, out, outFormat, failIfExists, report);
  if (!ok) AddRouteError(report, inFormat, outFormat);
  if (started) {
    TraceLog(3, __FILE__, __LINE__, "MakeTempFileEvent.SetEvent(10)\n");
    started.Set();
  }
  return ok;
}

// The state of one streaming conversion, handed from stage to stage.
struct AudioSample::Stream {
  // The slots of the wait list (set_WaitHandles); only these take part.
  enum Slot : unsigned { kAbortSlot = 0, kWrittenSlot = 1, kEndedSlot = 2, kSlots = 3 };

  Stream(const std::string& in, int inFormat, const std::string& out, int outFormat, bool failIfExists,
         ConversionReport* report)
      : in(in), out(out), inFormat(inFormat), outFormat(outFormat), failIfExists(failIfExists),
        report(report), conversion(inFormat, outFormat, report) {}

  const std::string& in;
  const std::string& out;
  const int inFormat, outFormat;
  const bool failIfExists;
  ConversionReport* const report;

  ChunkPtr chunk;
  int chunkBytes = 0;
  Events events;
  std::vector<plat::Handle> waits;
  uint32_t waitTime = 0;
  // While a download may still write, only whole blocks are converted; once
  // it has ended, whatever the file holds is all there will be.
  bool downloading = false;
  // Bare voice blocks (a voice part as the server stores it): no header says
  // how long they are, so a download of them ends only with the download.
  bool bare = false;
  plat::File input, output;
  MultimediaHeader header;
  uint64_t dataStart = 0;
  PieceConversion conversion;
  // The buffer of the conversions that go piece by piece, and their
  // intermediate buffer (two-step conversions may replace it).
  std::unique_ptr<AudioSample> work;
  short* mid = nullptr;
  unsigned midCapacity = 0, midCount = 0;
  bool aborted = false;
  // A file on disk (no download) tells the person what it lacks.
  bool fromFile = false;
  bool damageReported = false;
  bool converted = false;

  ~Stream() { std::free(mid); }

  void DownloadEnded() {
    waits.resize(1);
    waitTime = 0;
    downloading = false;
  }
};

bool AudioSample::fileAudioConvertS(const std::string& in, int inFormat, const std::string& out,
                                    int outFormat, bool failIfExists, ConversionReport* report) {
  TraceLog(3, __FILE__, __LINE__, "AudioSample::fileAudioConvertS()\n");
  bytesRead_ = 0;
  vbkTotal_ = 0;
  if (!FindBufferConverter(inFormat, outFormat)) {
    TraceLog(1, __FILE__, __LINE__, "AudioSample: no conversion from %d to %d\n", inFormat, outFormat);
    return false;
  }
  Stream s(in, inFormat, out, outFormat, failIfExists, report);
  s.chunk.reset(AllocChunkBuffer(inFormat, &s.chunkBytes, kChunkKilobytes));
  if (!s.chunk) return false;

  s.events = TakeEvents();
  s.waits.assign(s.events.waits.begin(),
                 s.events.waits.begin() + std::min<std::size_t>(s.events.waits.size(), Stream::kSlots));
  s.waitTime = s.waits.size() > 1 ? plat::kInfinite : 0;
  s.downloading = s.waits.size() > 1;
  s.fromFile = !s.downloading;

  if (!OpenInput(in, &s.input)) return false;
  switch (WaitForHeader(s)) {
    case HeaderWait::kAbandoned:
      return true;  // abandoned before anything was written
    case HeaderWait::kFailed:
      return false;
    case HeaderWait::kReady:
      break;
  }
  if (!SetUpStream(s)) return false;

  struct Converting {
    std::atomic<int>& flag;
    explicit Converting(std::atomic<int>& f) : flag(f) { flag = 1; }
    ~Converting() { flag = 0; }
  } converting(converting_);
  return ConvertPieces(s) && FinishStream(s);
}

// Waits until the download has written enough to start on (a message's
// header whole), has ended, or the conversion is abandoned.
AudioSample::HeaderWait AudioSample::WaitForHeader(Stream& s) {
  if (s.waits.empty()) return HeaderWait::kReady;
  for (;;) {
    const plat::WaitResult r = plat::WaitAny(s.waits, s.waitTime);
    if (!Reopen(s.in, s.input, 0)) return HeaderWait::kFailed;
    if (r.status == plat::WaitStatus::kTimeout) return HeaderWait::kReady;
    if (!Signaled(r)) return HeaderWait::kFailed;
    if (r.index == Stream::kAbortSlot) return HeaderWait::kAbandoned;
    if (r.index == Stream::kWrittenSlot) {
      uint64_t size = 0;
      if (!s.input.Size(&size)) return HeaderWait::kFailed;
      // A message's header must be there whole before it is read.
      if (size > kStartBytes && (s.inFormat != VQdc_enFormatVbk || HeaderComplete(s.input, size)))
        return HeaderWait::kReady;
      continue;
    }
    s.DownloadEnded();
    return HeaderWait::kReady;
  }
}

// Reads a message's header (its sizes feed the progress), opens the output
// behind the header it gets and makes the work buffers.
bool AudioSample::SetUpStream(Stream& s) {
  if (s.inFormat == VQdc_enFormatVbk && !StartsWithHeader(s.input)) {
    // Bare voice blocks: all of the file is the message, and all of a
    // download once it has ended.
    s.bare = true;
    if (!s.downloading && !TakeBareSize(s)) return false;
    TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): %s holds bare voice blocks, %ld bytes%s\n",
             s.in.c_str(), long(vbkTotal_.load()), s.downloading ? " so far" : "");
  } else if (s.inFormat == VQdc_enFormatVbk) {
    if (!s.header.ReadDescriptor(s.input.fd()) || !s.header.Validate(false)) {
      TraceLog(1, __FILE__, __LINE__, "AudioSample: %s has no valid multimedia header\n", s.in.c_str());
      return false;
    }
    const uint32_t headerLength = s.header.get_ValidHeaderLength();
    const uint64_t total = s.header.get_DataSize() + headerLength;
    if (total > uint64_t(INT_MAX)) {
      TraceLog(1, __FILE__, __LINE__, "AudioSample: %s claims %llu bytes\n", s.in.c_str(),
               static_cast<unsigned long long>(total));
      return false;
    }
    bytesRead_ = int(headerLength);
    vbkTotal_ = int(total);
    TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): m_iVbkTotal = %ld bytes\n",
             long(vbkTotal_.load()));
    unsigned char optional[1024];
    int optionalLength = 0;
    if (s.header.get_OptionalHeader(optional, sizeof optional, &optionalLength) &&
        optionalLength >= int(sizeof(VQM_OptionalHeader))) {
      VQM_OptionalHeader words;
      std::memcpy(&words, optional, sizeof words);
      msOfVoice_ = int(std::min<uint32_t>(words.lengthMs, INT_MAX));
      TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): m_iMSofVoice = %ld ms\n",
               long(msOfVoice_.load()));
    }
  }

  bool created = false;
  if (!OpenOutput(s.in, s.out, s.failIfExists, &s.output, &created)) return false;
  if (s.outFormat == VQdc_enFormatVbk) s.header.set_Type(VQM_TYPE_VBK);
  if (!s.header.Validate(false)) return false;
  if (s.outFormat == VQdc_enFormatVbk && !WriteHeader(s.output, s.header, &s.dataStart)) return false;

  const unsigned workBytes = 10u * unsigned(s.chunkBytes);
  s.work.reset(new AudioSample(workBytes, s.inFormat));
  s.midCapacity = workBytes / 2;
  s.mid = static_cast<short*>(std::malloc(workBytes));
  if (!s.work->get_Data() || !s.mid) return false;
  TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): READ[1] %ld / %ld bytes\n",
           long(bytesRead_.load()), long(vbkTotal_.load()));
  return true;
}

// Bare voice blocks are as long as the file: known once nothing more comes.
bool AudioSample::TakeBareSize(Stream& s) {
  uint64_t size = 0;
  if (!s.input.Size(&size) || size > uint64_t(INT_MAX)) return false;
  vbkTotal_ = int(size);
  return true;
}

// Converts the input piece by piece as the download delivers it, until its
// end or an abort.
bool AudioSample::ConvertPieces(Stream& s) {
  const bool stream = PieceConversion::Applies(s.inFormat, s.outFormat);
  const bool decoding = stream && s.outFormat == VQdc_enFormatIff;
  std::vector<short> pcm;
  bool startSent = false;
  // Several writes can raise the auto-reset "written" event once: block on
  // it only after a read found nothing new, or a download that waits for
  // the player before writing more would never be read.
  bool unread = true;
  int lastProgress = 0;
  auto noteProgress = [&] {
    const int progress = get_Progress();
    if (!s.events.progress || progress == lastProgress) return;
    lastProgress = progress;
    s.events.progress.Set();
  };
  for (int readNo = 2;; ++readNo) {
    // Whether or not the download ever signals its end, the message ends
    // where its header's data size says.
    if (s.downloading && vbkTotal_.load() > 0 && bytesRead_.load() >= vbkTotal_.load()) return true;
    const long long position = s.input.Position();
    if (position < 0) return false;
    if (!s.waits.empty()) {
      const plat::WaitResult r = plat::WaitAny(s.waits, unread ? 0 : s.waitTime);
      unread = false;
      if (!Reopen(s.in, s.input, uint64_t(position))) return false;
      if (r.status == plat::WaitStatus::kFailed) return false;
      if (Signaled(r) && r.index == Stream::kAbortSlot) {
        s.aborted = true;
        return true;
      }
      if (Signaled(r) && r.index == Stream::kEndedSlot) {
        TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): FETCH COMPLETED\n");
        s.DownloadEnded();
        // Bare blocks: their length is known now, and what was read of it.
        if (s.bare && !TakeBareSize(s)) return false;
        noteProgress();
      }
    }
    // Playing starts after the first piece: when decoding, it is one block
    // (the decoder carries on across pieces, so the output is the same).
    std::size_t want = std::size_t(s.chunkBytes);
    if (decoding && !startSent) want = std::min(want, FirstPieceBytes(s.inFormat));
    const long long n = s.input.ReadAll(s.chunk.get(), want);
    if (n < 0) return false;
    if (n == 0 && s.downloading) continue;  // its signal came before its data: wait on
    if (n == 0) return EndOfFile(s);
    long long keep = n;
    if (s.downloading && (s.bare || int64_t(bytesRead_.load()) + n < int64_t(vbkTotal_.load()))) {
      if (n < (long long)kVoiceBlockBytes) {
        if (!s.input.Seek(uint64_t(position))) return false;
        TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): READ[%d], but less that 8K\n", readNo);
        continue;
      }
      keep = n - n % (long long)kVoiceBlockBytes;
      if (!s.input.Seek(uint64_t(position + keep))) return false;
    } else if (!s.downloading && n < (long long)want) {
      keep = WholeVoiceAtEnd(s, n);
    }
    if (keep < 2) return EndOfFile(s);  // nothing that holds a whole sample
    s.converted = true;
    bytesRead_ = int(std::min<int64_t>(int64_t(bytesRead_.load()) + keep, INT_MAX));
    TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): READ[%d] %ld / %ld bytes\n", readNo,
             long(bytesRead_.load()), long(vbkTotal_.load()));

    short* words = reinterpret_cast<short*>(s.chunk.get());
    const void* converted;
    std::size_t convertedBytes;
    if (stream) {
      if (!s.conversion.Feed(words, unsigned(keep / 2), &pcm)) return false;
      if (decoding && s.inFormat == VQdc_enFormatVbk && !(s.bare && s.downloading) &&
          bytesRead_.load() >= vbkTotal_.load()) {
        // The whole message is here: its end goes out with this piece, so
        // the player never reaches the end before the coder's tail.
        std::vector<short> tail;
        if (!s.conversion.Finish(&tail)) return false;
        pcm.insert(pcm.end(), tail.begin(), tail.end());
      }
      converted = pcm.data();
      convertedBytes = pcm.size() * sizeof(short);
    } else {
      AudioSample& work = *s.work;
      if (!work.ConvertInto(s.outFormat, words, unsigned(keep / 2), &s.mid, &s.midCapacity, &s.midCount,
                            s.report))
        return false;
      converted = work.get_Data();
      convertedBytes = std::size_t(work.convertedWords) * 2;
    }
    if (!s.waits.empty() && plat::WaitOne(s.waits[Stream::kAbortSlot], 0) == plat::WaitStatus::kSignaled) {
      s.aborted = true;
      return true;
    }
    if (!s.output.WriteAll(converted, convertedBytes)) return false;
    // The player reads the output while it grows.
    s.output.Sync();
    if (s.events.output) s.events.output.Set();
    unread = true;

    if (!startSent && s.events.started) {
      TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): START PLAYING\n");
      SetStarted(s.events.started, 11);
    }
    startSent = true;
    noteProgress();
  }
}

// The last piece of a file that is all there is: it is converted as far as
// it goes; an unfinished last block only when it decodes. A message shorter
// than its header says, or cut inside a block, is told once. Bare bytes
// that are not even one block are left to the converter to judge.
long long AudioSample::WholeVoiceAtEnd(Stream& s, long long n) {
  if (s.inFormat != VQdc_enFormatVbk) return n;
  bool lacking = int64_t(bytesRead_.load()) + n < int64_t(vbkTotal_.load());
  if (lacking) TraceWrite("AudioSample: the message file is shorter than its header says\n", kTraceOrange);
  const long long tail = n % (long long)kVoiceBlockBytes;
  if (tail && (lacking || s.converted || n > tail) && !BlocksDecode(s.chunk.get() + n - tail, std::size_t(tail))) {
    TraceLog(1, __FILE__, __LINE__, "AudioSample: %s ends inside a voice block\n", s.in.c_str());
    lacking = true;
    n -= tail;
  }
  if (lacking && s.fromFile && !s.damageReported) {
    AddBox(s.report, plat::LoadText(kIncompleteVoiceText));
    s.damageReported = true;
  }
  return n;
}

// The input has ended. A voice file that gave no voice at all cannot be
// played: that is a failure, told unless its damage was. A header alone
// (a message reference) holds none and lacks none.
bool AudioSample::EndOfFile(Stream& s) {
  if (s.inFormat != VQdc_enFormatVbk || !s.fromFile) return true;
  if (!s.damageReported && int64_t(bytesRead_.load()) < int64_t(vbkTotal_.load())) {
    TraceWrite("AudioSample: the message file is shorter than its header says\n", kTraceOrange);
    AddBox(s.report, plat::LoadText(kIncompleteVoiceText));
    s.damageReported = true;
  }
  if (s.converted) return true;
  if (s.damageReported) return false;
  if (vbkTotal_.load() > 0) return true;
  TraceLog(1, __FILE__, __LINE__, "AudioSample: %s holds no voice\n", s.in.c_str());
  AddBox(s.report, plat::LoadText(kNoVoiceText));
  return false;
}

// The coder's flush (and a last, partial voice block) ends the output; an
// abandoned conversion keeps what was written. A voice-block output's
// header then counts what follows it.
bool AudioSample::FinishStream(Stream& s) {
  if (PieceConversion::Applies(s.inFormat, s.outFormat) && !s.aborted) {
    std::vector<short> pcm;
    if (!s.conversion.Finish(&pcm) || !s.output.WriteAll(pcm.data(), pcm.size() * sizeof(short))) return false;
    s.output.Sync();
    if (s.events.output) s.events.output.Set();
  }
  converting_ = 0;
  if (s.outFormat == VQdc_enFormatVbk && !FixHeader(s.output, s.dataStart)) return false;
  return s.output.Close();
}
