// Inside the platform layer only: the buffer queue that every back end's
// wave devices share. A back end supplies a driver that moves bytes; the
// core keeps the queue, the flags, the position, pause and reset, and
// delivers the callbacks.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio.h"
#include "platform/sync.h"

namespace plat {
namespace detail {

class WaveDriver {
 public:
  virtual ~WaveDriver() = default;
  // Output: plays up to n bytes of data; input: fills up to n bytes. Blocks
  // at most about the time of a chunk. Answers the bytes moved, 0 when an
  // input has no more data, -1 on failure.
  virtual long Transfer(void* data, size_t n) = 0;
  // Largest piece handed to Transfer at once.
  virtual size_t ChunkBytes() const = 0;
  virtual void Pause() {}
  virtual void Resume() {}
  // Drops what the device still holds (reset).
  virtual void Drop() {}
  // Bytes handed to an output that have not been heard yet. May be called
  // while another thread is inside Transfer.
  virtual uint64_t Pending() { return 0; }
};

// A null driver makes a manual core: nothing moves until the owner calls
// CompleteHead (the fake back end's tests do).
class StreamCore {
 public:
  StreamCore(bool output, std::unique_ptr<WaveDriver> driver, WaveCallback cb);
  ~StreamCore();
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  SoundResult Prepare(WaveBuffer* b);
  SoundResult Unprepare(WaveBuffer* b);
  SoundResult Queue(WaveBuffer* b);
  SoundResult Pause();    // output Pause, input Stop
  SoundResult Resume();   // output Restart, input Start
  SoundResult Reset();
  SoundResult Position(uint32_t* bytes);
  SoundResult Close();
  bool IsOpen();

  // Manual cores: moves up to n bytes into (input, from `in`) or out of
  // (output, appended to `out`) the oldest queued buffer, and hands it back
  // when it is full or `finish` is set. False when nothing is queued or the
  // stream does not run.
  bool CompleteHead(const void* in, std::string* out, size_t n, bool finish, size_t* moved);
  size_t QueuedCount();

 private:
  void Worker();
  void Deliver(WaveBuffer* b);  // without the lock

  const bool output_;
  std::unique_ptr<WaveDriver> driver_;
  WaveCallback cb_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::mutex cb_mu_;  // one callback at a time
  std::deque<WaveBuffer*> queue_;
  uint32_t head_done_ = 0;  // bytes of the head buffer moved so far
  bool open_ = true;
  bool running_;            // output: not paused; input: started
  bool resetting_ = false;
  bool busy_ = false;       // the worker is inside Transfer or a callback
  bool exhausted_ = false;  // an input with no more data
  bool failed_ = false;     // the driver failed; later queues answer kError
  uint64_t moved_ = 0;      // since open or reset
  Thread worker_;
};

// Wave devices over a core; the back ends use them as they are.
class CoreWaveOut : public WaveOut {
 public:
  CoreWaveOut(std::unique_ptr<WaveDriver> d, WaveCallback cb) : core_(true, std::move(d), std::move(cb)) {}
  bool Started() { return core_.IsOpen(); }
  SoundResult Prepare(WaveBuffer* b) override { return core_.Prepare(b); }
  SoundResult Unprepare(WaveBuffer* b) override { return core_.Unprepare(b); }
  SoundResult Write(WaveBuffer* b) override { return core_.Queue(b); }
  SoundResult Pause() override { return core_.Pause(); }
  SoundResult Restart() override { return core_.Resume(); }
  SoundResult Reset() override { return core_.Reset(); }
  SoundResult GetPosition(uint32_t* bytes) override { return core_.Position(bytes); }
  SoundResult Close() override { return core_.Close(); }
  uint32_t Capabilities() override { return 0; }
  SoundResult SetPitch(uint32_t) override {
    return core_.IsOpen() ? SoundResult::kNotSupported : SoundResult::kInvalidHandle;
  }
  SoundResult SetPlaybackRate(uint32_t) override { return CoreWaveOut::SetPitch(0); }

 private:
  StreamCore core_;
};

class CoreWaveIn : public WaveIn {
 public:
  CoreWaveIn(std::unique_ptr<WaveDriver> d, WaveCallback cb) : core_(false, std::move(d), std::move(cb)) {}
  bool Started() { return core_.IsOpen(); }
  SoundResult Prepare(WaveBuffer* b) override { return core_.Prepare(b); }
  SoundResult Unprepare(WaveBuffer* b) override { return core_.Unprepare(b); }
  SoundResult AddBuffer(WaveBuffer* b) override { return core_.Queue(b); }
  SoundResult Start() override { return core_.Resume(); }
  SoundResult Stop() override { return core_.Pause(); }
  SoundResult Reset() override { return core_.Reset(); }
  SoundResult GetPosition(uint32_t* bytes) override { return core_.Position(bytes); }
  SoundResult Close() override { return core_.Close(); }

 private:
  StreamCore core_;
};

// Makes the device over `driver` and sends the open message; kNoMemory when
// its thread could not be started.
SoundResult OpenCoreOut(std::unique_ptr<WaveDriver> driver, WaveCallback cb, std::unique_ptr<WaveOut>* out);
SoundResult OpenCoreIn(std::unique_ptr<WaveDriver> driver, WaveCallback cb, std::unique_ptr<WaveIn>* out);

}  // namespace detail
}  // namespace plat
