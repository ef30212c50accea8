// File conversions of AudioSample: the routes between the file formats, the
// chunked whole-file conversion and the streaming conversion that follows a
// message file while the download still writes it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/converter_error.h"
#include "core/message_box.h"
#include "kzxcd.h"
#include "multimedia_header.h"
#include "platform/paths.h"
#include "platform/process_resources.h"
#include "platform/tempfile.h"
#include "platform/winconst.h"
#include "sample/audio_sample.h"
#include "vqtrace.h"

namespace {

// A download must have written more than this before the conversion starts.
constexpr off_t kStartBytes = 200;
constexpr int kChunkKilobytes = 64;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  // False when closing reports a failure (a written file may be incomplete).
  bool Close() {
    if (fd_ < 0) return true;
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using ChunkPtr = std::unique_ptr<unsigned char, FreeDeleter>;

// Removes a file when the scope ends, unless kept.
class RemoveOnExit {
 public:
  RemoveOnExit() = default;
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void Arm(const std::string& path) { path_ = path; }
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

int OpenInput(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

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
int OpenOutput(const std::string& in, const std::string& out, bool failIfExists, bool* created) {
  *created = false;
  struct stat before;
  const bool existed = ::stat(out.c_str(), &before) == 0;
  if (existed && failIfExists) {
    errno = EEXIST;
    return -1;
  }
  int flags = O_RDWR | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : 0);
  const int fd = ::open(out.c_str(), flags, 0666);
  if (fd < 0) return -1;
  struct stat so, si;
  if (::fstat(fd, &so) == 0 && ::stat(in.c_str(), &si) == 0 && SameFile(so, si)) {
    TraceLog(1, __FILE__, __LINE__, "AudioSample: %s is the source itself\n", out.c_str());
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if (::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  *created = !existed;
  return fd;
}

// Reads until `size` bytes or the end of the file; -1 on a failed read.
long ReadUpTo(int fd, void* buffer, std::size_t size) {
  std::size_t got = 0;
  auto* p = static_cast<unsigned char*>(buffer);
  while (got < size) {
    const ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += std::size_t(n);
  }
  return long(got);
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

bool WriteAllAt(int fd, const void* data, std::size_t size, off_t offset) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= std::size_t(n);
    offset += n;
  }
  return true;
}

// Writes the header at the output's current position; *dataStart gets the
// position behind it.
bool WriteHeader(int fd, MultimediaHeader& header, off_t* dataStart) {
  unsigned char bytes[VQM_MAX_DATA_OFFSET];
  int length = 0;
  if (!header.Write(bytes, sizeof bytes, &length) || !WriteAll(fd, bytes, std::size_t(length))) return false;
  *dataStart = ::lseek(fd, 0, SEEK_CUR);
  return *dataStart >= 0;
}

// Makes the header at the output's start say how many bytes follow it.
bool FixHeader(int fd, off_t dataStart) {
  const off_t length = ::lseek(fd, 0, SEEK_END);
  if (length < dataStart || ::lseek(fd, 0, SEEK_SET) != 0) return false;
  MultimediaHeader header;
  if (!header.ReadDescriptor(fd)) return false;
  header.set_DataSize(uint64_t(length - dataStart));
  if (!header.Validate(false)) return false;
  unsigned char bytes[VQM_MAX_DATA_OFFSET];
  int written = 0;
  if (!header.Write(bytes, sizeof bytes, &written)) return false;
  return WriteAllAt(fd, bytes, std::size_t(written), 0);
}

// Copies the rest of `in` to `out` unchanged.
bool CopyRest(int in, int out, unsigned char* buffer, std::size_t size) {
  for (;;) {
    const long n = ReadUpTo(in, buffer, size);
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(out, buffer, std::size_t(n))) return false;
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
class RouteTemp {
 public:
  explicit RouteTemp(const char* prefix) {
    const int fd = plat::CreateTempFile(RouteTempDir(), prefix, &path_);
    if (fd < 0) {
      TraceLog(1, __FILE__, __LINE__, "AudioSample: no temporary file %s: %s\n", prefix, std::strerror(errno));
      path_.clear();
      return;
    }
    ::close(fd);
    remove_.Arm(path_);
  }
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  RemoveOnExit remove_;
};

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
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) return;
      ::close(fd);
    }
    ok_ = true;
    if (!existed) remove_.Arm(out);
  }
  bool ok() const { return ok_; }
  void Keep() { remove_.Keep(); }

 private:
  bool ok_ = false;
  RemoveOnExit remove_;
};

void ShowConverterError(int code) {
  AppMessageBox(ConverterErrorText(code), kDefaultCaptionText, plat::MB_OK);
}

// Runs a converter file function; its failure is shown. An exception shows
// `exceptionText` (when given) and counts as kConversionExceptionCode.
template <typename Call>
bool RunFileFunction(unsigned exceptionText, Call call) {
  int rc;
  try {
    rc = call();
  } catch (...) {
    if (exceptionText) AppMessageBox(exceptionText, kDefaultCaptionText, plat::MB_OK);
    rc = kConversionExceptionCode;
  }
  if (rc != KZXCD_OK) {
    TraceLog(1, __FILE__, __LINE__, "AudioSample: converter result %d\n", rc);
    ShowConverterError(rc);
    return false;
  }
  return true;
}

void ShowRouteError(int inFormat, int outFormat) {
  std::string format = plat::LoadText(kFormatRouteErrorText);
  if (format.empty() || !IsTwoIntFormat(format)) format = "Unable to convert audio from format %d to format %d.";
  char text[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(text, sizeof text, format.c_str(), inFormat, outFormat);
#pragma GCC diagnostic pop
  AppMessageBox(std::string(text), kDefaultCaptionText, plat::MB_OK);
}

bool CopyAudioFile(const std::string& in, const std::string& out, bool failIfExists) {
  int bytes = 0;
  ChunkPtr chunk(AllocChunkBuffer(VQdc_enFormatNone, &bytes, kChunkKilobytes));
  if (!chunk) return false;
  Fd input(OpenInput(in));
  if (!input.ok()) return false;
  bool created = false;
  Fd output(OpenOutput(in, out, failIfExists, &created));
  if (!output.ok()) return false;
  RemoveOnExit partial;
  if (created) partial.Arm(out);
  if (!CopyRest(input.get(), output.get(), chunk.get(), std::size_t(bytes)) || !output.Close()) return false;
  partial.Keep();
  return true;
}

// Converter input for a voice-block file: a message file's multimedia header
// is left out, since the converter takes bare blocks. *src names what to
// convert (the file itself, or `temp` holding its blocks).
bool BareVoiceBlocks(const std::string& in, RouteTemp& temp, std::string* src) {
  Fd input(OpenInput(in));
  if (!input.ok()) {
    ShowConverterError(KZXCD_ERR_OPEN_INPUT);
    return false;
  }
  char magic[16];
  if (ReadUpTo(input.get(), magic, sizeof magic) != long(sizeof magic) ||
      std::memcmp(magic, "BriskoMultimedia", sizeof magic) != 0) {
    *src = in;
    return true;
  }
  MultimediaHeader header;
  if (::lseek(input.get(), 0, SEEK_SET) != 0 || !header.ReadDescriptor(input.get())) {
    TraceLog(1, __FILE__, __LINE__, "AudioSample: damaged multimedia header in %s\n", in.c_str());
    return false;
  }
  if (!temp.ok()) return false;
  int bytes = 0;
  ChunkPtr chunk(AllocChunkBuffer(VQdc_enFormatVbk, &bytes, kChunkKilobytes));
  Fd output(::open(temp.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!chunk || !output.ok() || !CopyRest(input.get(), output.get(), chunk.get(), std::size_t(bytes)) ||
      !output.Close())
    return false;
  *src = temp.path();
  return true;
}

bool RunWavRoute(const std::string& in, int inFormat, const std::string& out, int outFormat,
                 bool failIfExists) {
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
    if (!RunFileFunction(kWavToIffErrorText,
                         [&] { return KZxcdWavToIff(in.c_str(), out.c_str(), KZXCD_NORM_NONE, 0.0); }))
      return false;
    target.Keep();
    return true;
  }
  if (fromWav && outFormat == VQdc_enFormatVbk) {
    RouteTemp temp("vqss");
    if (!temp.ok()) return false;
    if (!RunFileFunction(kWavToVbkErrorText, [&] {
          return KZxcdWavToVoiceblk(in.c_str(), temp.path().c_str(), KZXCD_NORM_NONE, 0.0, 1);
        }))
      return false;
    MultimediaHeader header;
    return WriteWithHeader(temp.path(), out, header, failIfExists);
  }
  if (fromWav) {  // to SBC, through raw PCM
    RouteTemp temp("ZYN");
    if (!temp.ok()) return false;
    if (!RunFileFunction(kWavToIffErrorText, [&] {
          return KZxcdWavToIff(in.c_str(), temp.path().c_str(), KZXCD_NORM_NONE, 0.0);
        }))
      return false;
    return ConvertFileInChunks(temp.path(), VQdc_enFormatIff, out, VQdc_enFormatSbc, failIfExists);
  }

  ClaimedOutput target(in, out, failIfExists);
  if (!target.ok()) return false;
  bool ok = false;
  if (inFormat == VQdc_enFormatIff) {
    ok = RunFileFunction(0, [&] { return KZxcdIffToWav(in.c_str(), out.c_str()); });
  } else if (inFormat == VQdc_enFormatSbc) {
    RouteTemp temp("ZYN");
    // The temporary file is ours already: it is overwritten, whatever
    // failIfExists says about the target.
    ok = temp.ok() && ConvertFileInChunks(in, VQdc_enFormatSbc, temp.path(), VQdc_enFormatIff, false) &&
         RunFileFunction(0, [&] { return KZxcdIffToWav(temp.path().c_str(), out.c_str()); });
  } else {
    RouteTemp temp("vqss");
    std::string blocks;
    ok = BareVoiceBlocks(in, temp, &blocks) &&
         RunFileFunction(0, [&] { return KZxcdVoiceblkToWav(blocks.c_str(), out.c_str(), 1); });
  }
  if (ok) target.Keep();
  return ok;
}

// Whether the file holds a whole multimedia header (optional part included),
// judged from its fixed part. A header that cannot be one counts as whole:
// reading it then fails clearly instead of waiting for ever.
bool HeaderComplete(int fd, off_t size) {
  unsigned char fixed[VQM_FIXED_HEADER_SIZE];
  if (size < off_t(sizeof fixed)) return false;
  if (::pread(fd, fixed, sizeof fixed, 0) != ssize_t(sizeof fixed)) return true;
  const uint32_t optional = uint32_t(fixed[44]) << 24 | uint32_t(fixed[45]) << 16 |
                            uint32_t(fixed[46]) << 8 | fixed[47];
  if (optional > VQM_MAX_OPTIONAL_LENGTH) return true;
  return size >= off_t(VQM_FIXED_HEADER_SIZE + optional);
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
  explicit StreamCoder(bool encodes) : encodes_(encodes) {}
  StreamCoder(const StreamCoder&) = delete;
  StreamCoder& operator=(const StreamCoder&) = delete;

  // Codes what `count` more words (samples when encoding) complete; *out
  // gets the result. Failures are shown.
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
  static constexpr std::size_t kFrameWords = 36;
  static constexpr std::size_t kFrameSamples = 256;
  static constexpr std::size_t kPrimeSamples = 240;  // the encoder's first piece starts with these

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
        ShowConverterError(rc);
        return false;
      }
      return true;
    } catch (const std::bad_alloc&) {
      if (encodes_) AppMessageBox(kNoMemoryText, kDefaultCaptionText, plat::MB_OK);
      std::printf("%s\n", plat::LoadText(encodes_ ? kNoMemoryText : kSbcToIffNoMemoryText).c_str());
      std::fflush(stdout);
      return false;
    } catch (...) {
      AppMessageBox(encodes_ ? kIffToSbcErrorText : kSbcToIffErrorText, kDefaultCaptionText, plat::MB_OK);
      ShowConverterError(kConversionExceptionCode);
      return false;
    }
  }

  const bool encodes_;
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
  PieceConversion(int inFormat, int outFormat)
      : unpacks_(inFormat == VQdc_enFormatVbk),
        codes_(inFormat == VQdc_enFormatIff || outFormat == VQdc_enFormatIff),
        packs_(outFormat == VQdc_enFormatVbk),
        coder_(inFormat == VQdc_enFormatIff) {}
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
      if (!ConvertVbkToSbc(&unpacked_, &unpackedCapacity_, &n, words, count, nullptr, nullptr, nullptr))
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
                         nullptr))
      return false;
    out->assign(packed_, packed_ + n);
    waiting_.erase(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(ready));
    return true;
  }

  const bool unpacks_, codes_, packs_;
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
  return inFormat == VQdc_enFormatVbk ? kVoiceBlockBytes : kVoiceBlockBytes / 72 * 72;
}

bool Reopen(const std::string& path, Fd& fd, off_t position) {
  fd.Reset(OpenInput(path));
  return fd.ok() && ::lseek(fd.get(), position, SEEK_SET) == position;
}

bool Signaled(const plat::WaitResult& r) {
  return r.status == plat::WaitStatus::kSignaled || r.status == plat::WaitStatus::kAbandoned;
}

}  // namespace

bool ConvertFileInChunks(const std::string& in, int inFormat, const std::string& out, int outFormat,
                         bool failIfExists) {
  MultimediaHeader header;
  int chunkBytes = 0;
  ChunkPtr chunk(AllocChunkBuffer(inFormat, &chunkBytes, kChunkKilobytes));
  if (!chunk) return false;
  // Checked before the output is touched.
  if (!FindBufferConverter(inFormat, outFormat)) return false;

  Fd input(OpenInput(in));
  if (!input.ok()) return false;
  if (inFormat == VQdc_enFormatVbk && (!header.ReadDescriptor(input.get()) || !header.Validate(false)))
    return false;

  bool created = false;
  Fd output(OpenOutput(in, out, failIfExists, &created));
  if (!output.ok()) return false;
  RemoveOnExit partial;
  if (created) partial.Arm(out);
  if (outFormat == VQdc_enFormatVbk) header.set_Type(VQM_TYPE_VBK);
  if (!header.Validate(false)) return false;
  off_t dataStart = 0;
  if (outFormat == VQdc_enFormatVbk && !WriteHeader(output.get(), header, &dataStart)) return false;

  const bool stream = PieceConversion::Applies(inFormat, outFormat);
  PieceConversion conversion(inFormat, outFormat);
  std::vector<short> converted;
  for (;;) {
    const long n = ReadUpTo(input.get(), chunk.get(), std::size_t(chunkBytes));
    if (n < 0) return false;
    if (n < 2) break;  // the end, or a lone byte that holds no sample
    if (stream) {
      if (!conversion.Feed(reinterpret_cast<const short*>(chunk.get()), unsigned(n / 2), &converted) ||
          !WriteAll(output.get(), converted.data(), converted.size() * sizeof(short)))
        return false;
      continue;
    }
    AudioSample piece(chunk.get(), unsigned(n), inFormat);
    if (!piece.get_Data() || !piece.ConvertTo(outFormat)) return false;
    if (!WriteAll(output.get(), piece.get_Data(), piece.get_ByteLength())) return false;
    piece.ReleaseData();
  }
  if (stream && (!conversion.Finish(&converted) ||
                 !WriteAll(output.get(), converted.data(), converted.size() * sizeof(short))))
    return false;
  if (outFormat == VQdc_enFormatVbk && !FixHeader(output.get(), dataStart)) return false;
  if (!output.Close()) return false;
  partial.Keep();
  return true;
}

bool WriteWithHeader(const std::string& in, const std::string& out, MultimediaHeader& header,
                     bool failIfExists) {
  int chunkBytes = 0;
  ChunkPtr chunk(AllocChunkBuffer(FormatFromFileName(in), &chunkBytes, kChunkKilobytes));
  if (!chunk) return false;
  Fd input(OpenInput(in));
  if (!input.ok()) return false;
  bool created = false;
  Fd output(OpenOutput(in, out, failIfExists, &created));
  if (!output.ok()) return false;
  RemoveOnExit partial;
  if (created) partial.Arm(out);
  off_t dataStart = 0;
  if (!header.Validate(false) || !WriteHeader(output.get(), header, &dataStart)) return false;
  if (!CopyRest(input.get(), output.get(), chunk.get(), std::size_t(chunkBytes))) return false;
  if (!FixHeader(output.get(), dataStart) || !output.Close()) return false;
  partial.Keep();
  return true;
}

void AudioSample::SetStarted(const plat::Event& event, int step) {
  const bool set = event.Set();
  TraceLog(3, __FILE__, __LINE__, "MakeTempFileEvent.SetEvent(%d) - %s\n", step, set ? "OK" : "FAILED");
}

bool AudioSample::set_AudioFileFormatS(const std::string& in, int inFormat, const std::string& out,
                                       int outFormat, bool failIfExists) {
  TraceLog(3, __FILE__, __LINE__, "AudioSample::set_AudioFileFormatS()\n");
  if (inFormat < VQdc_enFormatSbc || inFormat > VQdc_enFormatWav) {
    ShowRouteError(inFormat, outFormat);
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
    const bool ok = fileAudioConvertS(in, inFormat, out, outFormat, failIfExists);
    if (started) SetStarted(started, 9);
    return ok;
  }
  const bool ok = RunWavRoute(in, inFormat, out, outFormat, failIfExists);
  if (!ok) ShowRouteError(inFormat, outFormat);
  if (started) {
    TraceLog(3, __FILE__, __LINE__, "MakeTempFileEvent.SetEvent(10)\n");
    started.Set();
  }
  return ok;
}

bool AudioSample::fileAudioConvertS(const std::string& in, int inFormat, const std::string& out,
                                    int outFormat, bool failIfExists) {
  TraceLog(3, __FILE__, __LINE__, "AudioSample::fileAudioConvertS()\n");
  bytesRead_ = 0;
  vbkTotal_ = 0;
  if (!FindBufferConverter(inFormat, outFormat)) {
    TraceLog(1, __FILE__, __LINE__, "AudioSample: no conversion from %d to %d\n", inFormat, outFormat);
    return false;
  }
  int chunkBytes = 0;
  ChunkPtr chunk(AllocChunkBuffer(inFormat, &chunkBytes, kChunkKilobytes));
  if (!chunk) return false;

  const Events events = TakeEvents();
  // [0] abort, [1] data written, [2] download ended.
  std::vector<plat::Handle> waits(events.waits.begin(),
                                  events.waits.begin() + std::min<std::size_t>(events.waits.size(), 3));
  uint32_t waitTime = waits.size() > 1 ? plat::kInfinite : 0;
  // While a download may still write, only whole blocks are converted; once
  // it has ended, whatever the file holds is all there will be.
  bool downloading = waits.size() > 1;
  auto downloadEnded = [&] {
    waits.resize(1);
    waitTime = 0;
    downloading = false;
  };

  Fd input(OpenInput(in));
  if (!input.ok()) return false;

  if (!waits.empty()) {
    for (;;) {
      const plat::WaitResult r = plat::WaitAny(waits, waitTime);
      if (!Reopen(in, input, 0)) return false;
      if (r.status == plat::WaitStatus::kTimeout) break;
      if (!Signaled(r)) return false;
      if (r.index == 0) return true;  // abandoned before anything was written
      if (r.index == 1) {
        struct stat st;
        if (::fstat(input.get(), &st) != 0) return false;
        // A message's header must be there whole before it is read.
        if (st.st_size > kStartBytes &&
            (inFormat != VQdc_enFormatVbk || HeaderComplete(input.get(), st.st_size)))
          break;
        continue;
      }
      downloadEnded();
      break;
    }
  }

  MultimediaHeader header;
  if (inFormat == VQdc_enFormatVbk) {
    if (!header.ReadDescriptor(input.get()) || !header.Validate(false)) {
      TraceLog(1, __FILE__, __LINE__, "AudioSample: %s has no valid multimedia header\n", in.c_str());
      return false;
    }
    const uint32_t headerLength = header.get_ValidHeaderLength();
    const uint64_t total = header.get_DataSize() + headerLength;
    if (total > uint64_t(INT_MAX)) {
      TraceLog(1, __FILE__, __LINE__, "AudioSample: %s claims %llu bytes\n", in.c_str(),
               static_cast<unsigned long long>(total));
      return false;
    }
    bytesRead_ = int(headerLength);
    vbkTotal_ = int(total);
    TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): m_iVbkTotal = %ld bytes\n",
             long(vbkTotal_.load()));
    unsigned char optional[1024];
    int optionalLength = 0;
    if (header.get_OptionalHeader(optional, sizeof optional, &optionalLength) &&
        optionalLength >= int(sizeof(VQM_OptionalHeader))) {
      VQM_OptionalHeader words;
      std::memcpy(&words, optional, sizeof words);
      msOfVoice_ = int(std::min<uint32_t>(words.lengthMs, INT_MAX));
      TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): m_iMSofVoice = %ld ms\n",
               long(msOfVoice_.load()));
    }
  }

  bool created = false;
  Fd output(OpenOutput(in, out, failIfExists, &created));
  if (!output.ok()) return false;
  if (outFormat == VQdc_enFormatVbk) header.set_Type(VQM_TYPE_VBK);
  if (!header.Validate(false)) return false;
  off_t dataStart = 0;
  if (outFormat == VQdc_enFormatVbk && !WriteHeader(output.get(), header, &dataStart)) return false;

  const unsigned workBytes = 10u * unsigned(chunkBytes);
  AudioSample work(workBytes, inFormat);
  // The intermediate buffer of two-step conversions; they may replace it.
  unsigned midCapacity = workBytes / 2, midCount = 0;
  short* mid = static_cast<short*>(std::malloc(workBytes));
  struct FreeAtEnd {
    short*& p;
    ~FreeAtEnd() { std::free(p); }
  } freeMid{mid};
  if (!work.get_Data() || !mid) return false;
  TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): READ[1] %ld / %ld bytes\n",
           long(bytesRead_.load()), long(vbkTotal_.load()));

  struct Converting {
    std::atomic<int>& flag;
    explicit Converting(std::atomic<int>& f) : flag(f) { flag = 1; }
    ~Converting() { flag = 0; }
  } converting(converting_);

  const bool stream = PieceConversion::Applies(inFormat, outFormat);
  const bool decoding = stream && outFormat == VQdc_enFormatIff;
  PieceConversion conversion(inFormat, outFormat);
  std::vector<short> pcm;
  bool startSent = false, shortReported = false, aborted = false;
  int lastProgress = 0;
  for (int readNo = 2;; ++readNo) {
    const off_t position = ::lseek(input.get(), 0, SEEK_CUR);
    if (position < 0) return false;
    if (!waits.empty()) {
      const plat::WaitResult r = plat::WaitAny(waits, waitTime);
      if (!Reopen(in, input, position)) return false;
      if (r.status == plat::WaitStatus::kFailed) return false;
      if (Signaled(r) && r.index == 0) {
        aborted = true;
        break;
      }
      if (Signaled(r) && r.index == 2) {
        TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): FETCH COMPLETED\n");
        downloadEnded();
      }
    }
    // Playing starts after the first piece: when decoding, it is one block
    // (the decoder carries on across pieces, so the output is the same).
    std::size_t want = std::size_t(chunkBytes);
    if (decoding && !startSent) want = std::min(want, FirstPieceBytes(inFormat));
    long n = ReadUpTo(input.get(), chunk.get(), want);
    if (n < 0) return false;
    if (n == 0 && downloading) continue;  // its signal came before its data: wait on
    if (n == 0) break;
    long keep = n;
    if (int64_t(bytesRead_.load()) + n < int64_t(vbkTotal_.load())) {
      if (downloading) {
        if (n < long(kVoiceBlockBytes)) {
          if (::lseek(input.get(), position, SEEK_SET) != position) return false;
          TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): READ[%d], but less that 8K\n",
                   readNo);
          continue;
        }
        keep = n - n % long(kVoiceBlockBytes);
        if (::lseek(input.get(), position + keep, SEEK_SET) != position + keep) return false;
      } else {
        // Nothing more will come: the message is shorter than its header
        // says. What is there is converted; an unfinished last block only
        // when it decodes.
        if (!shortReported) {
          TraceWrite("AudioSample: the message file is shorter than its header says\n", kTraceOrange);
          shortReported = true;
        }
        const long tail = keep % long(kVoiceBlockBytes);
        if (inFormat == VQdc_enFormatVbk && tail &&
            !BlocksDecode(chunk.get() + keep - tail, std::size_t(tail)))
          keep -= tail;
      }
    }
    if (keep < 2) break;  // nothing that holds a whole sample
    bytesRead_ = int(std::min<int64_t>(int64_t(bytesRead_.load()) + keep, INT_MAX));
    TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): READ[%d] %ld / %ld bytes\n", readNo,
             long(bytesRead_.load()), long(vbkTotal_.load()));

    short* words = reinterpret_cast<short*>(chunk.get());
    const void* converted;
    std::size_t convertedBytes;
    if (stream) {
      if (!conversion.Feed(words, unsigned(keep / 2), &pcm)) return false;
      if (decoding && inFormat == VQdc_enFormatVbk && bytesRead_.load() >= vbkTotal_.load()) {
        // The whole message is here: its end goes out with this piece, so
        // the player never reaches the end before the coder's tail.
        std::vector<short> tail;
        if (!conversion.Finish(&tail)) return false;
        pcm.insert(pcm.end(), tail.begin(), tail.end());
      }
      converted = pcm.data();
      convertedBytes = pcm.size() * sizeof(short);
    } else {
      if (!work.ConvertInto(outFormat, words, unsigned(keep / 2), &mid, &midCapacity, &midCount)) return false;
      converted = work.get_Data();
      convertedBytes = std::size_t(work.convertedWords) * 2;
    }
    if (!waits.empty() && plat::WaitOne(waits[0], 0) == plat::WaitStatus::kSignaled) {
      aborted = true;
      break;
    }
    if (!WriteAll(output.get(), converted, convertedBytes)) return false;
    // The player reads the output while it grows.
    ::fdatasync(output.get());

    if (!startSent && events.started) {
      startSent = true;
      TraceLog(3, __FILE__, __LINE__, "STREAM TEST - fileAudioConvertS(): START PLAYING\n");
      SetStarted(events.started, 11);
      plat::Sleep(500);
    }
    startSent = true;
    if (events.progress) {
      const int progress = get_Progress();
      if (progress != lastProgress) {
        lastProgress = progress;
        events.progress.Set();
      }
    }
  }
  // The coder's flush (and a last, partial voice block) ends the output; an
  // abandoned conversion keeps what was written.
  if (stream && !aborted) {
    if (!conversion.Finish(&pcm) || !WriteAll(output.get(), pcm.data(), pcm.size() * sizeof(short))) return false;
    ::fdatasync(output.get());
  }
  converting_ = 0;
  if (outFormat == VQdc_enFormatVbk && !FixHeader(output.get(), dataStart)) return false;
  return output.Close();
}
