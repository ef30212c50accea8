/*
 * Runs sound buffers through a stream that owns a queue and, when it has a driver, one worker
 * thread moving the head buffer chunk by chunk. Queue state is guarded by mu_, and changes to it
 * wake waiters through cv_; callbacks run under cb_mu_ alone. A buffer must be prepared before it
 * is queued, comes back through the done or data callback, and can then be unprepared; Close
 * refuses while buffers are still queued, so Reset goes first. On top sit format checks, error
 * texts, the choice of backend, and blocking playback of a block of memory or a WAV file.
 */
#include "platform/audio.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "platform/audio_detail.h"
#include "platform/byteorder.h"
#include "platform/paths.h"
#include "platform/riff.h"
#include "platform/sync.h"

namespace plat {

std::shared_ptr<AudioBackend> MakeAlsaAudio();
std::shared_ptr<AudioBackend> MakeFileAudio();

namespace detail {

// An output stream starts out running, while an input stream moves no data until Resume. Without a
// driver no thread is started and buffers advance only through CompleteHead. If the thread cannot
// be started the stream counts as closed from the outset.
StreamCore::StreamCore(bool output, std::unique_ptr<WaveDriver> driver, WaveCallback cb)
    : output_(output), driver_(std::move(driver)), cb_(std::move(cb)), running_(output) {
  if (driver_) {
    worker_ = Thread::Start([this] {
      Worker();
      return 0u;
    }, 256 * 1024);
    if (!worker_) open_ = false;
  }
}

// Reset empties the queue first because Close refuses a stream that still holds buffers. Owners
// therefore get their buffers back, followed by the close message, before the object goes away.
StreamCore::~StreamCore() {
  if (IsOpen()) {
    Reset();
    Close();
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = false;
  }
  cv_.notify_all();
  if (worker_) worker_.Join();
}

bool StreamCore::IsOpen() {
  std::lock_guard<std::mutex> lk(mu_);
  return open_;
}

// Must be called with mu_ released, so that a callback can queue its next buffer from inside the
// call. cb_mu_ keeps callbacks from the worker, Reset and Close from overlapping. A callback must
// not call Reset or Close: on the worker's thread they would wait for that same thread.
void StreamCore::Deliver(WaveBuffer* b) {
  std::lock_guard<std::mutex> lk(cb_mu_);
  if (cb_) cb_(output_ ? WaveMessage::kOutDone : WaveMessage::kInData, b);
}

SoundResult StreamCore::Prepare(WaveBuffer* b) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!open_) return SoundResult::kInvalidHandle;
  if (!b || (!b->data && b->length)) return SoundResult::kInvalidParam;
  b->flags |= kWaveBufferPrepared;
  return SoundResult::kOk;
}

SoundResult StreamCore::Unprepare(WaveBuffer* b) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!open_) return SoundResult::kInvalidHandle;
  if (!b) return SoundResult::kInvalidParam;
  // A queued buffer still belongs to the stream, so it keeps its prepared mark until it has been
  // handed back.
  if (b->flags & kWaveBufferQueued) return SoundResult::kStillPlaying;
  b->flags &= ~kWaveBufferPrepared;
  return SoundResult::kOk;
}

SoundResult StreamCore::Queue(WaveBuffer* b) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!open_) return SoundResult::kInvalidHandle;
    if (!b || (!b->data && b->length)) return SoundResult::kInvalidParam;
    if (!(b->flags & kWaveBufferPrepared)) return SoundResult::kUnprepared;
    if (b->flags & kWaveBufferQueued) return SoundResult::kStillPlaying;
    // After a device failure new buffers are refused until Reset clears failed_; the worker would
    // never pick them up.
    if (failed_) return SoundResult::kError;
    b->flags = (b->flags & ~kWaveBufferDone) | kWaveBufferQueued;
    if (!output_) b->bytes_recorded = 0;
    queue_.push_back(b);
  }
  cv_.notify_all();
  return SoundResult::kOk;
}

SoundResult StreamCore::Pause() {
  std::unique_lock<std::mutex> lk(mu_);
  if (!open_) return SoundResult::kInvalidHandle;
  if (!running_) return SoundResult::kOk;
  // Cleared before the wait, so the worker cannot begin another chunk once the current one ends.
  // The head buffer keeps its progress in head_done_ and continues from there after Resume.
  running_ = false;
  // Let a chunk in flight finish so the driver is not touched from two threads.
  cv_.wait(lk, [&] { return !busy_; });
  if (driver_) driver_->Pause();
  return SoundResult::kOk;
}

SoundResult StreamCore::Resume() {
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (!open_) return SoundResult::kInvalidHandle;
    if (running_) return SoundResult::kOk;
    cv_.wait(lk, [&] { return !busy_; });
    if (driver_) driver_->Resume();
    running_ = true;
  }
  cv_.notify_all();
  return SoundResult::kOk;
}

// Takes every queued buffer back from the stream, marks it done and delivers it in queue order.
// The position returns to zero and a failure is forgotten. Output runs on afterwards, but input is
// stopped and needs Resume again.
SoundResult StreamCore::Reset() {
  std::unique_lock<std::mutex> lk(mu_);
  if (!open_) return SoundResult::kInvalidHandle;
  cv_.wait(lk, [&] { return !resetting_; });
  // Raised before waiting for busy_, so a worker coming out of Transfer leaves the head buffer in
  // the queue for this call; otherwise both could return it. It stays up during the callbacks, so
  // buffers queued by them are not started until all the old ones are delivered.
  resetting_ = true;
  cv_.wait(lk, [&] { return !busy_; });
  if (driver_) driver_->Drop();
  std::deque<WaveBuffer*> back;
  back.swap(queue_);
  // Just the head can be partly filled; its byte count must be stored before head_done_ is
  // cleared.
  if (!output_ && !back.empty()) back.front()->bytes_recorded = head_done_;
  for (WaveBuffer* b : back) b->flags = (b->flags & ~kWaveBufferQueued) | kWaveBufferDone;
  head_done_ = 0;
  moved_ = 0;
  failed_ = false;
  running_ = output_;
  lk.unlock();
  for (WaveBuffer* b : back) Deliver(b);
  lk.lock();
  resetting_ = false;
  lk.unlock();
  cv_.notify_all();
  return SoundResult::kOk;
}

// For output, subtracts what the driver still holds from what it was given: 8000 bytes moved with
// 3000 pending gives 5000. A pending count above the total gives 0 instead of wrapping. The answer
// keeps the low 32 bits, so it starts over after 4 GiB.
SoundResult StreamCore::Position(uint32_t* bytes) {
  if (!bytes) return SoundResult::kInvalidParam;
  std::lock_guard<std::mutex> lk(mu_);
  if (!open_) return SoundResult::kInvalidHandle;
  uint64_t pos = moved_;
  if (output_ && driver_) {
    // The driver answers this while the worker may be in Transfer.
    uint64_t pending = driver_->Pending();
    pos = pending < pos ? pos - pending : 0;
  }
  *bytes = static_cast<uint32_t>(pos);
  return SoundResult::kOk;
}

SoundResult StreamCore::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!open_) return SoundResult::kInvalidHandle;
    if (!queue_.empty()) return SoundResult::kStillPlaying;
    open_ = false;
  }
  cv_.notify_all();
  // Joined before the driver is destroyed, since the worker may still be inside Transfer. mu_ is
  // already released here; the worker needs it to see open_ and leave.
  if (worker_) worker_.Join();
  driver_.reset();
  std::lock_guard<std::mutex> lk(cb_mu_);
  if (cb_) cb_(output_ ? WaveMessage::kOutClose : WaveMessage::kInClose, nullptr);
  return SoundResult::kOk;
}

size_t StreamCore::QueuedCount() {
  std::lock_guard<std::mutex> lk(mu_);
  return queue_.size();
}

// Advances the head buffer on the caller's thread, copying out of it for output or into it for
// input. One call never goes past the head: with 320 bytes of which 160 are done, n = 200 moves
// 160 and completes it, and *moved tells the caller that 40 remain. With finish set, a partly
// filled buffer is handed back as it is. False means that no buffer could be served.
bool StreamCore::CompleteHead(const void* in, std::string* out, size_t n, bool finish, size_t* moved) {
  std::unique_lock<std::mutex> lk(mu_);
  if (moved) *moved = 0;
  if (!open_ || !running_ || resetting_ || queue_.empty()) return false;
  WaveBuffer* b = queue_.front();
  size_t k = std::min<size_t>(n, b->length - head_done_);
  char* at = static_cast<char*>(b->data) + head_done_;
  if (k && output_ && out) out->append(at, k);
  if (k && !output_ && in) std::memcpy(at, in, k);
  head_done_ += static_cast<uint32_t>(k);
  moved_ += k;
  if (moved) *moved = k;
  if (!output_) b->bytes_recorded = head_done_;
  if (head_done_ < b->length && !finish) return true;
  queue_.pop_front();
  head_done_ = 0;
  b->flags = (b->flags & ~kWaveBufferQueued) | kWaveBufferDone;
  lk.unlock();
  Deliver(b);
  return true;
}

// Waits for work, moves one chunk with mu_ released, then books the result under the lock. busy_
// marks the times when the driver or a callback is in use without mu_; Pause, Resume and Reset
// wait for it to fall.
void StreamCore::Worker() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] {
      return !open_ || (!resetting_ && running_ && !exhausted_ && !failed_ && !queue_.empty());
    });
    if (!open_) return;
    WaveBuffer* b = queue_.front();
    size_t n = std::min<size_t>(b->length - head_done_, driver_->ChunkBytes());
    long got = 0;
    // A buffer of length zero skips the driver and completes at once through the last branch
    // below. That is why the end-of-input test also asks for n > 0.
    if (n > 0) {
      busy_ = true;
      lk.unlock();
      got = driver_->Transfer(static_cast<char*>(b->data) + head_done_, n);
      lk.lock();
      busy_ = false;
      cv_.notify_all();
    }
    std::deque<WaveBuffer*> back;
    if (got < 0) {
      // The device failed: hand everything back with what it holds, so
      // nothing already captured is lost and no owner waits for ever.
      failed_ = true;
      // With a reset under way the queue is left alone, because Reset returns the buffers and
      // clears failed_ itself.
      if (!resetting_) {
        if (!output_ && !queue_.empty()) queue_.front()->bytes_recorded = head_done_;
        back.swap(queue_);
        head_done_ = 0;
      }
    } else if (got == 0 && n > 0) {
      exhausted_ = true;  // an input at its end: nothing more will come
      continue;
    } else {
      head_done_ += static_cast<uint32_t>(got);
      moved_ += static_cast<uint64_t>(got);
      if (!output_) b->bytes_recorded = head_done_;
      // A reset running now hands the buffer back itself.
      if (!resetting_ && head_done_ >= b->length) {
        queue_.pop_front();
        head_done_ = 0;
        back.push_back(b);
      }
    }
    if (back.empty()) continue;
    for (WaveBuffer* d : back) d->flags = (d->flags & ~kWaveBufferQueued) | kWaveBufferDone;
    // Held up during the callbacks too, so a Reset from another thread delivers its buffers after
    // these and the order of the queue is kept.
    busy_ = true;
    lk.unlock();
    for (WaveBuffer* d : back) Deliver(d);
    lk.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

namespace {

// The open message is sent on the caller's thread before *out is filled in, so the callback cannot
// use the new stream yet. On failure *out is left untouched.
template <class Device, class Base>
SoundResult OpenCore(std::unique_ptr<WaveDriver> driver, const WaveCallback& cb, WaveMessage opened,
                     std::unique_ptr<Base>* out) {
  auto dev = std::make_unique<Device>(std::move(driver), cb);
  if (!dev->Started()) return SoundResult::kNoMemory;
  if (cb) cb(opened, nullptr);
  *out = std::move(dev);
  return SoundResult::kOk;
}

}  // namespace

SoundResult OpenCoreOut(std::unique_ptr<WaveDriver> driver, WaveCallback cb, std::unique_ptr<WaveOut>* out) {
  return OpenCore<CoreWaveOut>(std::move(driver), cb, WaveMessage::kOutOpen, out);
}

SoundResult OpenCoreIn(std::unique_ptr<WaveDriver> driver, WaveCallback cb, std::unique_ptr<WaveIn>* out) {
  return OpenCore<CoreWaveIn>(std::move(driver), cb, WaveMessage::kInOpen, out);
}

}  // namespace detail

// The derived fields must agree with the basic ones: 16-bit stereo at 8000 Hz needs a block_align
// of 4 and 32000 bytes per second. A format that passes has a non-zero block_align, which
// PlaySoundFile relies on when it divides by it.
SoundResult CheckFormat(const PcmFormat& f) {
  if (f.channels < 1 || f.channels > 8) return SoundResult::kBadFormat;
  if (f.samples_per_sec < 1000 || f.samples_per_sec > 192000) return SoundResult::kBadFormat;
  if (f.bits_per_sample != 8 && f.bits_per_sample != 16) return SoundResult::kBadFormat;
  if (f.block_align != f.channels * (f.bits_per_sample / 8)) return SoundResult::kBadFormat;
  if (f.avg_bytes_per_sec != f.samples_per_sec * f.block_align) return SoundResult::kBadFormat;
  return SoundResult::kOk;
}

std::string SoundErrorText(SoundResult code, bool output) {
  const char* dev = output ? "sound output device" : "sound input device";
  std::string t;
  switch (code) {
    case SoundResult::kOk: t = "The operation completed."; break;
    case SoundResult::kError: t = std::string("The ") + dev + " reported an error."; break;
    case SoundResult::kBadDevice: t = std::string("No ") + dev + " is available."; break;
    case SoundResult::kNotEnabled: t = std::string("The ") + dev + " is not enabled."; break;
    case SoundResult::kAllocated: t = std::string("The ") + dev + " is already in use."; break;
    case SoundResult::kInvalidHandle: t = std::string("The ") + dev + " is not open."; break;
    case SoundResult::kNoDriver: t = std::string("No driver is installed for the ") + dev + "."; break;
    case SoundResult::kNoMemory: t = "There is not enough memory for the sound device."; break;
    case SoundResult::kNotSupported: t = std::string("The ") + dev + " does not support this function."; break;
    case SoundResult::kInvalidParam: t = "An invalid value was passed to the sound device."; break;
    case SoundResult::kBadFormat: t = std::string("The ") + dev + " cannot use this audio format."; break;
    case SoundResult::kStillPlaying: t = std::string("The ") + dev + " is still using the buffer."; break;
    case SoundResult::kUnprepared: t = "The audio buffer was not prepared."; break;
    case SoundResult::kInvalidLine: t = "The mixer has no such line."; break;
    case SoundResult::kInvalidControl: t = "The mixer has no such control."; break;
    default: t = std::string("The ") + dev + " reported error " + std::to_string(Code(code)) + "."; break;
  }
  if (t.size() > 255) t.resize(255);
  return t;
}

// Blocks until the sound has been played or the time limit is reached.
bool AudioBackend::PlaySync(const PcmFormat& f, const void* data, size_t bytes) {
  if (bytes > UINT32_MAX) return false;
  Event done = Event::Create(EventReset::kManual);
  std::unique_ptr<WaveOut> out;
  auto cb = [done](WaveMessage m, WaveBuffer*) {
    if (m == WaveMessage::kOutDone) done.Set();
  };
  if (OpenOut(f, cb, &out) != SoundResult::kOk || !out) return false;
  WaveBuffer b;
  b.data = const_cast<void*>(data);
  b.length = static_cast<uint32_t>(bytes);
  bool ok = out->Prepare(&b) == SoundResult::kOk && out->Write(&b) == SoundResult::kOk;
  if (ok) {
    // Generous: the sound's own length and some seconds for a slow device.
    uint64_t ms = f.avg_bytes_per_sec ? uint64_t(bytes) * 1000 / f.avg_bytes_per_sec : 0;
    // One second of sound gets 6000 ms, and no sound gets more than ten minutes. Both waits below
    // share this limit, counted from start.
    uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(ms + 5000, 600000));
    uint32_t start = TickCount();
    ok = WaitOne(done, limit) == WaitStatus::kSignaled;
    // Handed over is not yet heard: wait for the device to play it out.
    uint32_t pos = 0;
    while (ok && out->GetPosition(&pos) == SoundResult::kOk && pos < b.length &&
           TickCount() - start < limit)
      Sleep(5);
  }
  // The buffer lives on this stack frame and may still be queued after a timeout. Reset takes it
  // back, without which Unprepare and Close would refuse and the stream could outlive the buffer.
  out->Reset();
  out->Unprepare(&b);
  out->Close();
  return ok;
}

namespace {

std::mutex g_backend_mu;
std::shared_ptr<AudioBackend> g_backend;

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, const char* def) {
  const char* v = getenv(name);
  return v && *v ? v : def;
}

bool IsFile(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Any kind other than "file", a misspelt one included, selects ALSA.
std::shared_ptr<AudioBackend> MakeAudioBackend(const std::string& kind) {
  if (kind == "file") return MakeFileAudio();
  return MakeAlsaAudio();
}

// An installed backend wins over the environment. Without one, VQ_AUDIO is read and a new backend
// made on each call, so callers share no backend in that case.
std::shared_ptr<AudioBackend> CurrentAudio() {
  {
    std::lock_guard<std::mutex> lk(g_backend_mu);
    if (g_backend) return g_backend;
  }
  return MakeAudioBackend(EnvOr("VQ_AUDIO", "alsa"));
}

// Null removes the installed backend and returns the choice to VQ_AUDIO. Callers already holding
// the old one keep it alive until they let go.
void SetAudioBackend(std::shared_ptr<AudioBackend> backend) {
  std::lock_guard<std::mutex> lk(g_backend_mu);
  g_backend = std::move(backend);
}

bool PlaySoundFile(const std::string& name) {
  if (name.empty()) return false;
  std::string path = name;
  // A relative name is tried against the current directory first, then in the resource folder.
  if (name[0] != '/' && !IsFile(path)) path = ResourceDir() + "/" + name;
  RiffReader r;
  if (!r.Open(path)) return false;
  RiffChunk riff, fmt, data;
  if (!r.DescendRiff(FourCC("WAVE"), &riff) || !r.Descend(riff, FourCC("fmt "), &fmt)) return false;
  unsigned char h[16];
  if (fmt.available < 16 || r.Read(h, 16) != 16) return false;
  r.Ascend(fmt);
  if (Le16(h) != 1) return false;  // PCM only
  PcmFormat f;
  f.channels = Le16(h + 2);
  f.samples_per_sec = Le32(h + 4);
  f.avg_bytes_per_sec = Le32(h + 8);
  f.block_align = Le16(h + 12);
  f.bits_per_sample = Le16(h + 14);
  if (CheckFormat(f) != SoundResult::kOk) return false;
  if (!r.Descend(riff, FourCC("data"), &data)) return false;
  // A beep, not a recording: refuse anything unreasonably long.
  constexpr uint64_t kMaxBytes = 16u << 20;
  if (data.available > kMaxBytes) return false;
  std::vector<unsigned char> pcm(static_cast<size_t>(data.available));
  // Drops a partial sample frame at the end: 1001 bytes with a block_align of 2 become 1000. If no
  // whole frame is left, there is nothing to play and the call succeeds silently.
  pcm.resize(pcm.size() - pcm.size() % f.block_align);
  if (pcm.empty()) return true;
  if (r.Read(pcm.data(), pcm.size()) != static_cast<long long>(pcm.size())) return false;
  return CurrentAudio()->PlaySync(f, pcm.data(), pcm.size());
}

}  // namespace plat
