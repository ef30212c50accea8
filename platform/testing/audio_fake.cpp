/*
 * Stands in for the sound devices in tests: buffers, volumes and played sounds are kept in memory,
 * and the test decides when a buffer completes. One State, shared by the FakeAudio and the devices
 * and mixers it opens, holds the scripted answers, the records and the mixer lines behind one
 * mutex. A stream call is first logged, then answered by a scripted failure if one matches, and
 * otherwise passed to the device's StreamCore. An open device registers its core in the State,
 * through which CompleteOutput and FeedInput play the hardware's part. Failures must be scripted
 * before the call they are meant for.
 */
#include "platform/audio_fake.h"

#include <cstdint>
#include <deque>

#include "platform/audio_detail.h"

namespace plat {

namespace {
// A scripted answer for one operation in one direction. Opens are scripted apart from these, by
// open_code and open_fail_times.
struct Failure {
  bool output;
  FakeAudio::Op op;
  SoundResult code;
  // Calls still to fail. The count is lowered before it is tested, so 0 fails one call, just as 1
  // does.
  int times;
};
}  // namespace

// Held by shared_ptr, so a device or mixer that outlives the FakeAudio still has its state.
struct FakeAudio::State {
  // Not recursive: code that holds it must not use Call or create or destroy a stream device, as
  // those lock it too.
  mutable std::mutex mu;
  // Answered only while open_fail_times is above 0.
  SoundResult open_code = SoundResult::kOk;
  int open_fail_times = 0;
  std::vector<Failure> failures;
  uint32_t caps = 0;
  bool play_sync_ok = true;
  int attempts[2] = {0, 0};  // [0] input, [1] output
  // Counts opens that passed the script and the checks; attempts counts the refused ones as well.
  int opens[2] = {0, 0};
  PcmFormat formats[2];
  std::string played;
  uint32_t pitch = 0, rate = 0;
  std::vector<std::string> log;
  std::vector<std::string> sounds;
  // Not owned. Each points into the device opened last in that direction, and is null once that
  // device is destroyed.
  detail::StreamCore* cores[2] = {nullptr, nullptr};
  bool mixer = true;
  struct Line {
    std::vector<uint32_t> values;
    bool disabled = false;
  };
  // A component without an entry is a line the mixer lacks. A line has one value per channel.
  std::map<MixerComponent, Line> lines;

  // Logs the call; answers the scripted failure for it, if any.
  SoundResult Call(bool output, Op op, const char* what) {
    std::lock_guard<std::mutex> lk(mu);
    log.push_back(std::string(output ? "out." : "in.") + what);
    // The oldest matching entry wins, so failures scripted for the same operation are used up in
    // the order they were added.
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->output != output || it->op != op) continue;
      SoundResult code = it->code;
      // With times 2, the first call leaves 1 and the second removes the entry. The code is copied
      // out beforehand because erase invalidates the iterator.
      if (--it->times <= 0) failures.erase(it);
      return code;
    }
    return SoundResult::kOk;
  }
};

namespace {

using State = FakeAudio::State;
using Op = FakeAudio::Op;

class FakeOut : public WaveOut {
 public:
  FakeOut(std::shared_ptr<State> s, WaveCallback cb) : s_(std::move(s)), core_(true, nullptr, std::move(cb)) {
    std::lock_guard<std::mutex> lk(s_->mu);
    // A later output takes the slot over, so the test's completions go to the newest one. The core
    // is registered by address, so the device must stay where it was built.
    s_->cores[1] = &core_;
  }
  ~FakeOut() override {
    std::lock_guard<std::mutex> lk(s_->mu);
    // An older output must not clear the slot of a newer one. This body runs before core_ is
    // destroyed, so the State does not keep a pointer to a dead core.
    if (s_->cores[1] == &core_) s_->cores[1] = nullptr;
  }
  SoundResult Prepare(WaveBuffer* b) override { return Or(Op::kPrepare, "prepare", [&] { return core_.Prepare(b); }); }
  SoundResult Unprepare(WaveBuffer* b) override {
    return Or(Op::kUnprepare, "unprepare", [&] { return core_.Unprepare(b); });
  }
  // The log says "write", but the failure to script is Op::kQueue, which an input's AddBuffer
  // shares.
  SoundResult Write(WaveBuffer* b) override { return Or(Op::kQueue, "write", [&] { return core_.Queue(b); }); }
  SoundResult Pause() override { return Or(Op::kPause, "pause", [&] { return core_.Pause(); }); }
  SoundResult Restart() override { return Or(Op::kResume, "restart", [&] { return core_.Resume(); }); }
  SoundResult Reset() override { return Or(Op::kReset, "reset", [&] { return core_.Reset(); }); }
  SoundResult GetPosition(uint32_t* bytes) override {
    return Or(Op::kPosition, "position", [&] { return core_.Position(bytes); });
  }
  // A scripted failure skips the core's Close, so the stream stays as it was and the caller can
  // try again.
  SoundResult Close() override { return Or(Op::kClose, "close", [&] { return core_.Close(); }); }
  // Neither logged nor open to scripted failure.
  uint32_t Capabilities() override {
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->caps;
  }
  SoundResult SetPitch(uint32_t f) override {
    return Or(Op::kSetPitch, "pitch", [&] { return Set(kWaveCapsPitch, f, &State::pitch); });
  }
  SoundResult SetPlaybackRate(uint32_t f) override {
    return Or(Op::kSetPlaybackRate, "rate", [&] { return Set(kWaveCapsPlaybackRate, f, &State::rate); });
  }

 private:
  template <class F>
  SoundResult Or(Op op, const char* what, F f) {
    // Call has released the mutex when it returns, which lets f lock it again, as Set does.
    SoundResult r = s_->Call(true, op, what);
    return r != SoundResult::kOk ? r : f();
  }
  // The member pointer lets pitch and rate share these checks. A closed device answers
  // kInvalidHandle even if the capability is missing too, and a refused value is not stored.
  SoundResult Set(uint32_t cap, uint32_t v, uint32_t State::*field) {
    if (!core_.IsOpen()) return SoundResult::kInvalidHandle;
    std::lock_guard<std::mutex> lk(s_->mu);
    if (!(s_->caps & cap)) return SoundResult::kNotSupported;
    (*s_).*field = v;
    return SoundResult::kOk;
  }
  std::shared_ptr<State> s_;
  detail::StreamCore core_;
};

class FakeIn : public WaveIn {
 public:
  // The core of an input starts stopped until Start.
  FakeIn(std::shared_ptr<State> s, WaveCallback cb) : s_(std::move(s)), core_(false, nullptr, std::move(cb)) {
    std::lock_guard<std::mutex> lk(s_->mu);
    // Works as FakeOut does, but in slot 0 and with "in." in the log.
    s_->cores[0] = &core_;
  }
  ~FakeIn() override {
    std::lock_guard<std::mutex> lk(s_->mu);
    if (s_->cores[0] == &core_) s_->cores[0] = nullptr;
  }
  SoundResult Prepare(WaveBuffer* b) override { return Or(Op::kPrepare, "prepare", [&] { return core_.Prepare(b); }); }
  SoundResult Unprepare(WaveBuffer* b) override {
    return Or(Op::kUnprepare, "unprepare", [&] { return core_.Unprepare(b); });
  }
  SoundResult AddBuffer(WaveBuffer* b) override { return Or(Op::kQueue, "add", [&] { return core_.Queue(b); }); }
  // Start and Stop are scripted as Op::kResume and Op::kPause, the same operations as an output's
  // Restart and Pause.
  SoundResult Start() override { return Or(Op::kResume, "start", [&] { return core_.Resume(); }); }
  SoundResult Stop() override { return Or(Op::kPause, "stop", [&] { return core_.Pause(); }); }
  SoundResult Reset() override { return Or(Op::kReset, "reset", [&] { return core_.Reset(); }); }
  SoundResult GetPosition(uint32_t* bytes) override {
    return Or(Op::kPosition, "position", [&] { return core_.Position(bytes); });
  }
  SoundResult Close() override { return Or(Op::kClose, "close", [&] { return core_.Close(); }); }

 private:
  template <class F>
  SoundResult Or(Op op, const char* what, F f) {
    SoundResult r = s_->Call(false, op, what);
    return r != SoundResult::kOk ? r : f();
  }
  std::shared_ptr<State> s_;
  detail::StreamCore core_;
};

// Keeps no copy of the lines, so what SetLine or RemoveLine changes is seen by a mixer that is
// already open.
class FakeMixer : public Mixer {
 public:
  explicit FakeMixer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  SoundResult FindVolume(MixerComponent line, MixerVolumeControl* out) override {
    std::lock_guard<std::mutex> lk(s_->mu);
    auto it = s_->lines.find(line);
    // The line is looked up before out is checked, so a missing line gives kInvalidLine even with
    // a null out.
    if (it == s_->lines.end()) return SoundResult::kInvalidLine;
    if (!out) return SoundResult::kInvalidParam;
    // The component's number serves as the control id; GetVolume and SetVolume cast it back to
    // find the line.
    out->id = static_cast<uint32_t>(line);
    out->channels = static_cast<uint32_t>(it->second.values.size());
    out->disabled = it->second.disabled;
    return SoundResult::kOk;
  }
  SoundResult GetVolume(const MixerVolumeControl& c, std::vector<uint32_t>* values) override {
    std::lock_guard<std::mutex> lk(s_->mu);
    auto it = s_->lines.find(static_cast<MixerComponent>(c.id));
    if (it == s_->lines.end() || !values) return SoundResult::kInvalidControl;
    *values = it->second.values;
    return SoundResult::kOk;
  }
  SoundResult SetVolume(const MixerVolumeControl& c, const std::vector<uint32_t>& values) override {
    std::lock_guard<std::mutex> lk(s_->mu);
    auto it = s_->lines.find(static_cast<MixerComponent>(c.id));
    if (it == s_->lines.end()) return SoundResult::kInvalidControl;
    // One value per channel is required: a single value for a two-channel line is refused.
    if (values.size() != it->second.values.size()) return SoundResult::kInvalidParam;
    // All values are checked before any is stored, so a refused call leaves the line unchanged and
    // unlogged. 0xFFFF itself is accepted.
    for (uint32_t v : values)
      if (v > 0xFFFF) return SoundResult::kInvalidParam;
    it->second.values = values;
    s_->log.push_back("mixer.set " + std::to_string(c.id));
    return SoundResult::kOk;
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace

FakeAudio::FakeAudio() : s_(std::make_shared<State>()) {
  // The default lines are two stereo and one mono, each at 0x8000, about half of the 0xFFFF that
  // SetVolume allows.
  s_->lines[MixerComponent::kSpeakers].values = {0x8000, 0x8000};
  s_->lines[MixerComponent::kWaveOut].values = {0x8000, 0x8000};
  s_->lines[MixerComponent::kMicrophone].values = {0x8000};
}

namespace {

template <class Device, class Base>
SoundResult OpenFake(const std::shared_ptr<State>& s, bool output, const PcmFormat& f, WaveCallback cb,
                     std::unique_ptr<Base>* out) {
  const int i = output ? 1 : 0;
  {
    // The lock ends with this block: the callback may call back into the fake, and the device's
    // constructor takes the same mutex.
    std::lock_guard<std::mutex> lk(s->mu);
    s->log.push_back(output ? "out.open" : "in.open");
    ++s->attempts[i];
    // The script comes before the argument checks, so a scripted open fails with its code even for
    // a bad format or a null out.
    if (s->open_fail_times > 0) {
      --s->open_fail_times;
      return s->open_code;
    }
    if (!out) return SoundResult::kInvalidParam;
    if (CheckFormat(f) != SoundResult::kOk) return SoundResult::kBadFormat;
    ++s->opens[i];
    s->formats[i] = f;
  }
  // The open message arrives before the device exists, so *out is not yet set when the callback
  // runs. It must also come before cb is moved away.
  if (cb) cb(output ? WaveMessage::kOutOpen : WaveMessage::kInOpen, nullptr);
  *out = std::make_unique<Device>(s, std::move(cb));
  return SoundResult::kOk;
}

}  // namespace

SoundResult FakeAudio::OpenOut(const PcmFormat& f, WaveCallback cb, std::unique_ptr<WaveOut>* out) {
  return OpenFake<FakeOut>(s_, true, f, std::move(cb), out);
}

SoundResult FakeAudio::OpenIn(const PcmFormat& f, WaveCallback cb, std::unique_ptr<WaveIn>* out) {
  return OpenFake<FakeIn>(s_, false, f, std::move(cb), out);
}

SoundResult FakeAudio::OpenMixer(unsigned index, std::unique_ptr<Mixer>* out) {
  std::lock_guard<std::mutex> lk(s_->mu);
  // There is one mixer, at index 0. Removing it with SetMixerPresent stops later opens but not a
  // mixer already open.
  if (!s_->mixer || index != 0) return SoundResult::kBadDevice;
  if (!out) return SoundResult::kInvalidParam;
  *out = std::make_unique<FakeMixer>(s_);
  return SoundResult::kOk;
}

bool FakeAudio::PlaySync(const PcmFormat&, const void* data, size_t bytes) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->log.push_back("sound");
  // The length is given, so zero bytes in the samples are kept. The sound goes to sounds, not to
  // played, and is recorded even when the preset result is false.
  s_->sounds.emplace_back(static_cast<const char*>(data), bytes);
  return s_->play_sync_ok;
}

// Replaces the earlier script and counts inputs and outputs together: with times 2, one failed
// open of each uses it up. 0 ends the failures.
void FakeAudio::FailOpens(SoundResult code, int times) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->open_code = code;
  s_->open_fail_times = times;
}

void FakeAudio::FailNext(bool output, Op op, SoundResult code, int times) {
  std::lock_guard<std::mutex> lk(s_->mu);
  // Added behind the entries already waiting, not in place of them.
  s_->failures.push_back({output, op, code, times});
}

void FakeAudio::SetOutputCapabilities(uint32_t caps) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->caps = caps;
}

void FakeAudio::SetPlaySyncResult(bool ok) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->play_sync_ok = ok;
}

// False when no output is registered. The mutex is held throughout, so the device's destructor,
// which needs it, cannot take the core away meanwhile.
bool FakeAudio::CompleteOutput() {
  std::unique_lock<std::mutex> lk(s_->mu);
  detail::StreamCore* core = s_->cores[1];
  if (!core) return false;
  return core->CompleteHead(nullptr, &s_->played, SIZE_MAX, true, nullptr);
}

bool FakeAudio::FeedInput(const void* data, size_t n, bool finish, size_t* taken) {
  std::lock_guard<std::mutex> lk(s_->mu);
  detail::StreamCore* core = s_->cores[0];
  // Cleared first, so the caller reads 0 when there is no input.
  if (taken) *taken = 0;
  if (!core) return false;
  return core->CompleteHead(data, nullptr, n, finish, taken);
}

bool FakeAudio::IsOpen(bool output) {
  std::lock_guard<std::mutex> lk(s_->mu);
  // A device that was closed but not yet destroyed still has its slot, so the core is asked too.
  return s_->cores[output ? 1 : 0] && s_->cores[output ? 1 : 0]->IsOpen();
}

size_t FakeAudio::Queued(bool output) {
  std::lock_guard<std::mutex> lk(s_->mu);
  detail::StreamCore* core = s_->cores[output ? 1 : 0];
  return core ? core->QueuedCount() : 0;
}

int FakeAudio::OpenAttempts(bool output) const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->attempts[output ? 1 : 0];
}

int FakeAudio::Opens(bool output) const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->opens[output ? 1 : 0];
}

// The format of the last accepted open; it stays after the device has closed, and a refused open
// does not change it.
PcmFormat FakeAudio::LastFormat(bool output) const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->formats[output ? 1 : 0];
}

std::string FakeAudio::Played() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->played;
}

uint32_t FakeAudio::Pitch() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->pitch;
}

uint32_t FakeAudio::PlaybackRate() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->rate;
}

// Returns a copy, so the caller can go through it while other threads go on logging.
std::vector<std::string> FakeAudio::Log() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->log;
}

void FakeAudio::ClearLog() {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->log.clear();
}

std::vector<std::string> FakeAudio::Sounds() const {
  std::lock_guard<std::mutex> lk(s_->mu);
  return s_->sounds;
}

void FakeAudio::SetMixerPresent(bool present) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->mixer = present;
}

void FakeAudio::SetLine(MixerComponent line, std::vector<uint32_t> values, bool disabled) {
  std::lock_guard<std::mutex> lk(s_->mu);
  // Creates the line or replaces it whole, channel count included, without the checks SetVolume
  // makes.
  s_->lines[line] = State::Line{std::move(values), disabled};
}

// FindVolume then answers kInvalidLine, and a control found earlier gets kInvalidControl.
void FakeAudio::RemoveLine(MixerComponent line) {
  std::lock_guard<std::mutex> lk(s_->mu);
  s_->lines.erase(line);
}

std::vector<uint32_t> FakeAudio::LineValues(MixerComponent line) const {
  std::lock_guard<std::mutex> lk(s_->mu);
  auto it = s_->lines.find(line);
  // An absent line and a line without channels both give an empty vector.
  return it == s_->lines.end() ? std::vector<uint32_t>() : it->second.values;
}

}  // namespace plat
