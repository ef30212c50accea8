// The file back end: output appends the PCM it would have played to
// VQ_AUDIO_OUT, input reads PCM from VQ_AUDIO_IN, so that a whole play or
// record runs without sound hardware.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/audio.h"
#include "platform/audio_detail.h"
#include "platform/sync.h"

namespace plat {
namespace {

class FileDriver : public detail::WaveDriver {
 public:
  FileDriver(int fd, bool output, bool fast, const PcmFormat& f)
      : fd_(fd), output_(output), fast_(fast), bps_(f.avg_bytes_per_sec) {
    // Real time moves 20 ms at a time so pause and reset answer promptly.
    size_t chunk = bps_ / 50;
    chunk -= chunk % f.block_align;
    chunk_ = fast_ ? 65536 - 65536 % f.block_align : std::max<size_t>(chunk, f.block_align);
    Rebase();
  }
  ~FileDriver() override { close(fd_); }

  size_t ChunkBytes() const override { return chunk_; }

  long Transfer(void* data, size_t n) override {
    long done = output_ ? WriteAll(static_cast<const char*>(data), n) : ReadSome(static_cast<char*>(data), n);
    if (done > 0 && !fast_) Pace(static_cast<size_t>(done));
    return done;
  }
  void Resume() override { Rebase(); }
  void Drop() override { Rebase(); }

 private:
  long WriteAll(const char* p, size_t n) {
    size_t left = n;
    while (left > 0) {
      ssize_t w = write(fd_, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return -1;
      p += w;
      left -= size_t(w);
    }
    return long(n);
  }
  long ReadSome(char* p, size_t n) {
    for (;;) {
      ssize_t r = read(fd_, p, n);
      if (r < 0 && errno == EINTR) continue;
      return r < 0 ? -1 : long(r);
    }
  }
  // Paced on the platform clock, so a test's clock moves the play along.
  void Rebase() {
    base_ = TickCount();
    since_base_ = 0;
  }
  void Pace(size_t n) {
    since_base_ += n;
    const uint64_t due = since_base_ * 1000 / std::max<uint32_t>(bps_, 1);
    const uint32_t elapsed = TickCount() - base_;
    // After an idle spell start afresh instead of rushing to catch up.
    if (elapsed > due + 100) {
      Rebase();
      return;
    }
    if (due > elapsed) Sleep(static_cast<uint32_t>(due - elapsed));
  }

  int fd_;
  bool output_;
  bool fast_;
  uint32_t bps_;
  size_t chunk_;
  uint32_t base_ = 0;
  uint64_t since_base_ = 0;
};

bool Fast() {
  const char* p = getenv("VQ_AUDIO_PACE");
  return p && std::string(p) == "fast";
}

int OpenPath(const char* var, bool output) {
  const char* p = getenv(var);
  if (!p || !*p) return -1;
  return output ? open(p, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : open(p, O_RDONLY | O_CLOEXEC);
}

class FileAudio : public AudioBackend {
 public:
  const char* Name() const override { return "file"; }

  SoundResult OpenOut(const PcmFormat& f, WaveCallback cb, std::unique_ptr<WaveOut>* out) override {
    if (!out) return SoundResult::kInvalidParam;
    if (CheckFormat(f) != SoundResult::kOk) return SoundResult::kBadFormat;
    int fd = OpenPath("VQ_AUDIO_OUT", true);
    if (fd < 0) return SoundResult::kBadDevice;
    return detail::OpenCoreOut(std::make_unique<FileDriver>(fd, true, Fast(), f), std::move(cb), out);
  }

  SoundResult OpenIn(const PcmFormat& f, WaveCallback cb, std::unique_ptr<WaveIn>* out) override {
    if (!out) return SoundResult::kInvalidParam;
    if (CheckFormat(f) != SoundResult::kOk) return SoundResult::kBadFormat;
    int fd = OpenPath("VQ_AUDIO_IN", false);
    if (fd < 0) return SoundResult::kBadDevice;
    return detail::OpenCoreIn(std::make_unique<FileDriver>(fd, false, Fast(), f), std::move(cb), out);
  }

  // Files have no mixer.
  SoundResult OpenMixer(unsigned, std::unique_ptr<Mixer>*) override { return SoundResult::kBadDevice; }
};

}  // namespace

std::shared_ptr<AudioBackend> MakeFileAudio() { return std::make_shared<FileAudio>(); }

}  // namespace plat
