/*
 * Plays or records sound through one stream at a time, with at most two caller buffers queued, and
 * reports progress by events. Init opens the stream and applies format, rate, pitch and volume;
 * Play or Record then hands over buffers, and the back end's callbacks return them and signal that
 * one is done. The state decides which calls are accepted and whether a returned buffer counts as
 * done, so the order of state changes and device calls matters. dev_mu_ serializes the public
 * operations, slot_mu_ guards the two header slots shared with the callbacks, and error_mu_ guards
 * the last error text.
 */
#include "wave/wave_device.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/settings.h"
#include "wave/mixer_volume.h"
#include "platform/process_resources.h"
#include "vqtrace.h"

using plat::SoundResult;

namespace {

// Twenty tries have nineteen pauses between them, so a busy device holds up Init, and whoever
// waits for dev_mu_, for at least 950 ms.
constexpr int kOpenAttempts = 20;
constexpr int kOpenRetryMs = 50;

unsigned long Rc(SoundResult r) { return static_cast<unsigned long>(plat::Code(r)); }
// Keeps the low bits of the address to fit %d; on a 64-bit build the number can't be turned back
// into a pointer.
int TraceInt(const void* p) { return static_cast<int>(reinterpret_cast<uintptr_t>(p)); }

// A factor text as the device takes it: magnitudes below 1 are 1, above 20
// are 20 (whatever the sign), a negative one in between slows down.
uint32_t ReadFactor(const SettingKey& record) {
  std::string text = ReadSettingString(record);
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // from_chars accepts neither leading blanks nor a plus sign, so both are skipped by hand.
  if (p < end && *p == '+') ++p;
  double v = 0;
  // Text without a number, and also "nan" or "inf", which from_chars does accept, count as 0 and
  // so end up as factor 1. Whatever follows a valid number is ignored.
  if (std::from_chars(p, end, v).ec != std::errc() || !std::isfinite(v)) v = 0;
  double a = std::fabs(v);
  // Testing small magnitudes first also keeps 0 away from the division below.
  if (a < 1) v = 1;
  else if (a > 20) v = 20;
  else if (v < 0) v = 1 / a;
  // v is now between 0.05 and 20, so the whole part fits the upper 16 bits. The fraction is cut,
  // not rounded: -3 gives 1/3, and 21845.33 becomes 0x5555.
  double whole = std::floor(v);
  return (static_cast<uint32_t>(whole) << 16) | static_cast<uint32_t>((v - whole) * 65536.0);
}

}  // namespace

// The events reset themselves: one wait uses up one signal, and signals nobody has waited for
// don't add up.
CWaveDevice::CWaveDevice()
    : PlayStoppedEvent(plat::Event::Create(plat::EventReset::kAuto)),
      PlayPausedEvent(plat::Event::Create(plat::EventReset::kAuto)),
      PlayRestartedEvent(plat::Event::Create(plat::EventReset::kAuto)),
      PlayDoneEvent(plat::Event::Create(plat::EventReset::kAuto)),
      RecordStartedEvent(plat::Event::Create(plat::EventReset::kAuto)),
      RecordStoppedEvent(plat::Event::Create(plat::EventReset::kAuto)),
      RecordDoneEvent(plat::Event::Create(plat::EventReset::kAuto)) {
  TraceLog(3, __FILE__, __LINE__, "CWaveDevice()\n");
  // Taken before this object changes any level, so Release can put back what was there when the
  // object was built.
  saved_speaker_ = GetSpeakerVolumeRaw();
  saved_wave_ = GetWaveVolumeRaw();
  saved_microphone_ = GetMicrophoneVolumeRaw();
  unsigned speaker = static_cast<unsigned>(ReadSettingInt(settings::kSpeakerVolume));
  // The setting 1 means leave the mixer alone; speaker_set_ then stays off, and neither Init nor
  // Release touches the level.
  if (speaker != 1) {
    // Scales the full 32-bit range to levels 0 to 15, rounding down: 0xFFFFFFFF gives 15 and
    // 0x80000000 gives 7.
    speaker_level_ = static_cast<int>(speaker / 0x11111111u);
    speaker_set_ = true;
  }
  unsigned microphone = static_cast<unsigned>(ReadSettingInt(settings::kMicrophoneVolume));
  if (microphone != 1) {
    microphone_level_ = static_cast<int>(microphone / 0x11111111u);
    microphone_set_ = true;
  }
}

// The stream's callbacks hold a pointer to this object, so the stream has to be closed before the
// members go.
CWaveDevice::~CWaveDevice() {
  TraceLog(3, __FILE__, __LINE__, "~CWaveDevice()\n");
  Release();
}

// Play calls this while holding slot_mu_, so code that holds error_mu_ must not go on to take
// slot_mu_.
void CWaveDevice::SetError(const std::string& text) {
  std::lock_guard<std::mutex> lk(error_mu_);
  error_text_ = text;
}

void CWaveDevice::SetDeviceError(SoundResult code, bool output) { SetError(GetDeviceErrorText(code, output)); }

// Returns a copy made under the lock, which a later error can't change in the caller's hands.
std::string CWaveDevice::get_ErrorText() const {
  std::lock_guard<std::mutex> lk(error_mu_);
  return error_text_;
}

std::string CWaveDevice::GetDeviceErrorText(SoundResult code, bool output) {
  std::string t = plat::SoundErrorText(code, output);
  // Texts are cut to 255 bytes.
  if (t.size() > 255) t.resize(255);
  return t;
}

uint32_t CWaveDevice::ReadPlaybackRate() { return ReadFactor(settings::kPlaybackRate); }
uint32_t CWaveDevice::ReadPitch() { return ReadFactor(settings::kPitch); }

// Stores the level without touching the mixer; the next Init for playing applies it. From now on
// Release puts the saved levels back when it closes an output.
void CWaveDevice::set_SpeakerVolume(int level) {
  speaker_level_ = level;
  speaker_set_ = true;
}

// Without a stream the result is kInvalidHandle, which Play reports as an error and Stop accepts.
SoundResult CWaveDevice::OutReset() { return out_ ? out_->Reset() : SoundResult::kInvalidHandle; }
SoundResult CWaveDevice::InReset() { return in_ ? in_->Reset() : SoundResult::kInvalidHandle; }

// Opens the output for a nonzero argument, else the input. Whatever was open is released first, so
// a failed Init leaves the device closed. Release takes dev_mu_ again, which is why that mutex is
// recursive.
bool CWaveDevice::Init(int play) {
  std::lock_guard<std::recursive_mutex> dev(dev_mu_);
  TraceLog(3, __FILE__, __LINE__, "Init(%d)\n", play);
  Release();
  bool output = play != 0;
  // Comes after Release has dropped this object's own output stream and before the input opens.
  if (!output) plat::PlaySoundFile("RecordBeep.wav");

  plat::PcmFormat f;
  f.channels = static_cast<uint16_t>(ReadSettingInt(settings::kChannels));
  f.samples_per_sec = static_cast<uint32_t>(ReadSettingInt(settings::kSamplesPerSec));
  f.bits_per_sample = static_cast<uint16_t>(ReadSettingInt(settings::kBitsPerSample));
  // These two fit 16-bit mono whatever the settings say, so a setting of 2 channels makes a format
  // that doesn't add up, and the open fails.
  f.block_align = 2;
  f.avg_bytes_per_sec = f.samples_per_sec * 2;

  auto audio = plat::CurrentAudio();
  SoundResult rc = SoundResult::kOk;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) plat::Sleep(kOpenRetryMs);
    if (output)
      rc = audio->OpenOut(f, [this](plat::WaveMessage m, plat::WaveBuffer* h) { PlayCallback(m, h); }, &out_);
    else
      rc = audio->OpenIn(f, [this](plat::WaveMessage m, plat::WaveBuffer* h) { RecordCallback(m, h); }, &in_);
    // Waiting helps just when another user holds the device; any other result, good or bad, ends
    // the loop.
    if (rc != SoundResult::kAllocated) break;
  }
  if (rc == SoundResult::kAllocated) {
    SetError(plat::LoadText(output ? kTextOutputInUse : kTextInputInUse));
    TraceLog(0, __FILE__, __LINE__, "CWaveDevice device is in use.");
    return false;
  }
  if (rc != SoundResult::kOk) {
    SetDeviceError(rc, output);
    TraceLog(0, __FILE__, __LINE__, "Wave device open failed: rc=%lx\n", Rc(rc));
    return false;
  }

  if (output) {
    // Rate and pitch are optional abilities of an output, so each is set just where the device
    // claims it.
    uint32_t caps = out_->Capabilities();
    if (caps & plat::kWaveCapsPitch) out_->SetPitch(ReadPitch());
    if (caps & plat::kWaveCapsPlaybackRate) out_->SetPlaybackRate(ReadPlaybackRate());
    // The speaker line and the wave line both get the level, so both are put back in Release.
    if (speaker_set_) {
      SetSpeakerVolume(speaker_level_);
      SetWaveVolume(speaker_level_);
    }
  } else if (microphone_set_) {
    SetMicrophoneVolume(microphone_level_);
  }
  // Set last, so Play and Record are refused until the stream is fully set up.
  state_ = WaveDeviceOpen;
  return true;
}

bool CWaveDevice::Release() {
  std::lock_guard<std::recursive_mutex> dev(dev_mu_);
  TraceLog(3, __FILE__, __LINE__, "Release()\n");
  // Changed before the resets below: buffers they hand back then find a state that raises no
  // PlayDone or RecordDone. position_ is kept, so Position still answers after the release.
  state_ = WaveDeviceClosed;
  SoundResult close_rc = SoundResult::kInvalidHandle;
  if (in_) {
    // Reset makes the device give up its queued buffers; they must be back before their headers
    // are unprepared and the stream is closed.
    in_->Reset();
    in_->Unprepare(&headers_[0]);
    in_->Unprepare(&headers_[1]);
    close_rc = in_->Close();
    if (microphone_set_) SetMicrophoneVolumeRaw(saved_microphone_);
  }
  if (out_) {
    out_->Reset();
    out_->Unprepare(&headers_[0]);
    out_->Unprepare(&headers_[1]);
    close_rc = out_->Close();
    if (speaker_set_) {
      SetSpeakerVolumeRaw(saved_speaker_);
      SetWaveVolumeRaw(saved_wave_);
    }
  }
  {
    std::lock_guard<std::mutex> lk(slot_mu_);
    // Whatever the callbacks have counted down so far, the next stream starts with both headers
    // free.
    queued_ = 0;
  }
  // Noted before the pointers are cleared, since it chooses the kind of error text below.
  bool output = out_ != nullptr;
  out_.reset();
  in_.reset();
  // kInvalidHandle is the starting value and means nothing was open, which counts as success.
  if (close_rc != SoundResult::kOk && close_rc != SoundResult::kInvalidHandle) {
    SetDeviceError(close_rc, output);
    TraceLog(0, __FILE__, __LINE__, "waveOutClose failed: rc=%lx\n", Rc(close_rc));
    return false;
  }
  return true;
}

// Picks a free header and counts it as queued. Callers must have checked that fewer than two are
// queued. slots_[0] holds the buffer that finishes first, so an empty queue uses slot 0 and a
// queue of one uses slot 1.
plat::WaveBuffer* CWaveDevice::TakeHeader(void* data, unsigned length) {
  plat::WaveBuffer* h;
  {
    std::lock_guard<std::mutex> lk(slot_mu_);
    h = slots_[queued_ == 0 ? 0 : 1];
    ++queued_;
  }
  // Filled outside the lock: the header is already counted as taken, and the device doesn't have
  // it yet. It stores the caller's pointer, so that memory must stay valid until the buffer is
  // done or the device is stopped.
  h->data = data;
  h->length = length;
  h->bytes_recorded = 0;
  h->user = 0;
  h->flags = 0;
  h->loops = 1;
  return h;
}

void CWaveDevice::GiveBackHeader() {
  // A refused buffer is not queued: counting it would make the device turn
  // away buffers it has room for and break the slot order.
  std::lock_guard<std::mutex> lk(slot_mu_);
  // The slots aren't swapped here: the header was the last one taken, so the lower count makes the
  // next TakeHeader choose it again.
  if (queued_ > 0) --queued_;
}

// Queues one buffer, starting the run if the device was just open. On a paused device it resumes
// and does not take the buffer, though it returns true when that works.
bool CWaveDevice::Play(void* data, unsigned length) {
  std::lock_guard<std::recursive_mutex> dev(dev_mu_);
  TraceLog(3, __FILE__, __LINE__, "Play(%d, %d)\n", TraceInt(data), static_cast<int>(length));
  int state = state_;
  if (state == WaveDevicePlayPaused) return Restart();
  if (state != WaveDeviceOpen && state != WaveDevicePlaying) return false;
  {
    std::lock_guard<std::mutex> lk(slot_mu_);
    // The lock is let go before TakeHeader takes it again. There is still room then, because
    // dev_mu_ keeps out other callers and callbacks just lower the count.
    if (queued_ >= 2) {
      SetError(plat::LoadText(kTextQueueFull));
      return false;
    }
  }
  if (state == WaveDeviceOpen) {
    // A new run begins with a reset output, so its position counts from zero.
    SoundResult rc = OutReset();
    if (rc != SoundResult::kOk) {
      TraceLog(0, __FILE__, __LINE__, "waveOutReset failed: rc=%lx\n", Rc(rc));
      SetDeviceError(rc, true);
      return false;
    }
  }
  // Set before the buffer is handed over: one that finishes at once must find the playing state,
  // or its PlayDone would be lost.
  state_ = WaveDevicePlaying;
  // Clears the remembered value alone. A second buffer in the same run doesn't restart the count,
  // since Position asks the device again.
  position_ = 0;
  plat::WaveBuffer* h = TakeHeader(data, length);
  if (in_) {
    SoundResult rc = in_->Unprepare(h);
    if (rc != SoundResult::kOk) {
      TraceLog(1, __FILE__, __LINE__, "waveInUnprepareHeader wavein: rc=%lx\n", Rc(rc));
      SetDeviceError(rc, false);
    }
  }
  // A header used before may still be prepared from its last buffer. A failure here is traced and
  // noted but doesn't stop the call; Prepare decides.
  SoundResult rc = out_ ? out_->Unprepare(h) : SoundResult::kInvalidHandle;
  if (rc != SoundResult::kOk) {
    TraceLog(1, __FILE__, __LINE__, "waveOutUnprepareHeader waveout: rc=%lx\n", Rc(rc));
    SetDeviceError(rc, true);
  }
  rc = out_ ? out_->Prepare(h) : SoundResult::kInvalidHandle;
  if (rc != SoundResult::kOk) {
    TraceLog(0, __FILE__, __LINE__, "waveOutPrepareHeader failed: rc=%lx\n", Rc(rc));
    SetDeviceError(rc, true);
    GiveBackHeader();
    return false;
  }
  // Prepare succeeded, so out_ can't be null here.
  rc = out_->Write(h);
  if (rc != SoundResult::kOk) {
    TraceLog(0, __FILE__, __LINE__, "waveOutWrite failed: rc=%lx\n", Rc(rc));
    SetDeviceError(rc, true);
    // The header stays prepared after a refused write; the next Play or Release unprepares it.
    GiveBackHeader();
    return false;
  }
  return true;
}

// Works like Play for the input, with two differences: missing data is refused first, and a full
// queue is refused without an error text. A paused recording resumes and does not take the buffer.
bool CWaveDevice::Record(void* data, unsigned length) {
  std::lock_guard<std::recursive_mutex> dev(dev_mu_);
  TraceLog(3, __FILE__, __LINE__, "Record(%d, %d)\n", TraceInt(data), static_cast<int>(length));
  if (!data || length == 0) return false;
  int state = state_;
  if (state == WaveDeviceRecordPaused) return Restart();
  if (state != WaveDeviceOpen && state != WaveDeviceRecording) return false;
  {
    std::lock_guard<std::mutex> lk(slot_mu_);
    if (queued_ >= 2) return false;
  }
  if (state == WaveDeviceOpen) {
    SoundResult rc = InReset();
    if (rc != SoundResult::kOk) {
      TraceLog(0, __FILE__, __LINE__, "waveInReset failed: rc=%lx\n", Rc(rc));
      SetDeviceError(rc, false);
      return false;
    }
  }
  // As in Play, the state comes before the hand-over so that an early kInData raises RecordDone.
  state_ = WaveDeviceRecording;
  position_ = 0;
  plat::WaveBuffer* h = TakeHeader(data, length);
  SoundResult rc = in_ ? in_->Unprepare(h) : SoundResult::kInvalidHandle;
  if (rc != SoundResult::kOk) {
    TraceLog(1, __FILE__, __LINE__, "waveInUnprepareHeader wavein: rc=%lx\n", Rc(rc));
    SetDeviceError(rc, false);
  }
  if (out_) {
    rc = out_->Unprepare(h);
    if (rc != SoundResult::kOk) {
      TraceLog(1, __FILE__, __LINE__, "waveOutUnprepareHeader waveout: rc=%lx\n", Rc(rc));
      SetDeviceError(rc, true);
    }
  }
  rc = in_ ? in_->Prepare(h) : SoundResult::kInvalidHandle;
  if (rc != SoundResult::kOk) {
    TraceLog(0, __FILE__, __LINE__, "waveInPrepareHeader failed: rc=%lx\n", Rc(rc));
    SetDeviceError(rc, false);
    GiveBackHeader();
    return false;
  }
  rc = in_->AddBuffer(h);
  if (rc != SoundResult::kOk) {
    TraceLog(0, __FILE__, __LINE__, "waveInAddBuffer failed: rc=%lx\n", Rc(rc));
    SetDeviceError(rc, false);
    GiveBackHeader();
    return false;
  }
  // Signalled for each buffer the device accepts, not just at the start of a recording.
  RecordStartedEvent.Set();
  rc = in_->Start();
  if (rc != SoundResult::kOk) {
    TraceLog(0, __FILE__, __LINE__, "waveInStart failed: rc=%lx\n", Rc(rc));
    SetDeviceError(rc, false);
    // The device has accepted the header by now, so it stays counted until Stop or Release gets it
    // back.
    return false;
  }
  state_ = WaveDeviceRecording;
  return true;
}

// Takes slot_mu_ and must not take dev_mu_: Stop and Release hold that one while they reset the
// stream, and a callback waiting for it on another thread could hang both.
void CWaveDevice::PlayCallback(plat::WaveMessage msg, plat::WaveBuffer*) {
  TraceLog(3, __FILE__, __LINE__, "PlayCallback(), msg=%d\n", static_cast<int>(msg));
  switch (msg) {
    case plat::WaveMessage::kOutOpen:
    case plat::WaveMessage::kOutClose:
      break;
    case plat::WaveMessage::kOutDone: {
      {
        std::lock_guard<std::mutex> lk(slot_mu_);
        // Buffers finish in the order they were queued, so the one coming back is in slot 0. With
        // H0 and H1 queued, the swap puts H1 first as the next to finish and leaves H0 in slot 1
        // for the next TakeHeader.
        std::swap(slots_[0], slots_[1]);
        if (queued_ > 0) --queued_;
      }
      // A reset also returns buffers this way, but by then the state has changed, so they aren't
      // reported as played.
      if (state_ == WaveDevicePlaying) PlayDoneEvent.Set();
      break;
    }
    default:
      TraceLog(0, __FILE__, __LINE__, "Unknown message send to PlayCallback: Msg=%lx\n",
               static_cast<unsigned long>(msg));
  }
}

// Follows the same slot scheme and the same locking rule as PlayCallback, for buffers filled by
// the input.
void CWaveDevice::RecordCallback(plat::WaveMessage msg, plat::WaveBuffer*) {
  TraceLog(3, __FILE__, __LINE__, "RecordCallback(), msg=%d\n", static_cast<int>(msg));
  switch (msg) {
    case plat::WaveMessage::kInOpen:
    case plat::WaveMessage::kInClose:
      break;
    case plat::WaveMessage::kInData: {
      {
        std::lock_guard<std::mutex> lk(slot_mu_);
        std::swap(slots_[0], slots_[1]);
        if (queued_ > 0) --queued_;
      }
      // A buffer returned by Stop or Release, perhaps part-filled, raises no RecordDone.
      if (state_ == WaveDeviceRecording) RecordDoneEvent.Set();
      break;
    }
    default:
      TraceLog(0, __FILE__, __LINE__, "Unknown message send to RecordCallback: Msg=%lx\n",
               static_cast<unsigned long>(msg));
  }
}

bool CWaveDevice::Stop() {
  std::lock_guard<std::recursive_mutex> dev(dev_mu_);
  TraceLog(3, __FILE__, __LINE__, "Stop()\n");
  int state = state_;
  // Halt the stream before taking its position: a piece still moving would
  // reach the output (or the buffer) uncounted, and playing on from the
  // position would repeat it. The reset below ends the halt.
  if (state == WaveDevicePlaying && out_) out_->Pause();
  if (state == WaveDeviceRecording && in_) in_->Stop();
  // Must run before the state changes, because Position asks the device just while it is playing,
  // recording or paused. The value it stores is what later calls get.
  Position();
  SoundResult rc;
  bool output;
  if (state == WaveDeviceRecordPaused || state == WaveDeviceRecording) {
    // Before the reset, so the returned buffers raise no RecordDone.
    state_ = WaveDeviceOpen;
    RecordStoppedEvent.Set();
    rc = InReset();
    output = false;
  } else if (state == WaveDevicePlaying || state == WaveDevicePlayPaused) {
    state_ = WaveDeviceOpen;
    // A thread woken by this may run before the reset is done, but its next Play waits for dev_mu_
    // and finds the queue emptied.
    PlayStoppedEvent.Set();
    rc = OutReset();
    output = true;
  } else {
    return true;  // open and idle, or closed: nothing to stop
  }
  {
    std::lock_guard<std::mutex> lk(slot_mu_);
    // Both headers are free now. Their order in the slots no longer matters, since the next two
    // buffers take slot 0 and then slot 1.
    queued_ = 0;
  }
  if (rc != SoundResult::kOk && rc != SoundResult::kInvalidHandle) {
    SetDeviceError(rc, output);
    TraceLog(0, __FILE__, __LINE__, "waveOutReset failed: rc=%lx\n", Rc(rc));
    return false;
  }
  return true;
}

// Changes the state and signals after the device has agreed, so a failed pause leaves the device
// playing or recording. Queued buffers stay queued.
bool CWaveDevice::Pause() {
  std::lock_guard<std::recursive_mutex> dev(dev_mu_);
  int state = state_;
  if (state == WaveDevicePlayPaused || state == WaveDeviceRecordPaused) return true;
  SoundResult rc;
  bool output;
  if (state == WaveDeviceRecording) {
    rc = in_ ? in_->Stop() : SoundResult::kInvalidHandle;
    output = false;
    if (rc == SoundResult::kOk) {
      state_ = WaveDeviceRecordPaused;
      // The same event as for Stop; a waiter has to look at the state to tell a pause from an end.
      RecordStoppedEvent.Set();
    }
  } else if (state == WaveDevicePlaying) {
    rc = out_ ? out_->Pause() : SoundResult::kInvalidHandle;
    output = true;
    if (rc == SoundResult::kOk) {
      state_ = WaveDevicePlayPaused;
      PlayPausedEvent.Set();
    }
  } else {
    return false;
  }
  if (rc != SoundResult::kOk) {
    TraceLog(0, __FILE__, __LINE__, "waveOutPause failed: rc=%lx\n", Rc(rc));
    SetDeviceError(rc, output);
    return false;
  }
  return true;
}

// Undoes Pause, called directly or through Play and Record, and is refused in any state that isn't
// paused.
bool CWaveDevice::Restart() {
  std::lock_guard<std::recursive_mutex> dev(dev_mu_);
  int state = state_;
  SoundResult rc;
  bool output;
  if (state == WaveDeviceRecordPaused) {
    rc = in_ ? in_->Start() : SoundResult::kInvalidHandle;
    output = false;
    if (rc == SoundResult::kOk) {
      state_ = WaveDeviceRecording;
      RecordStartedEvent.Set();
    }
  } else if (state == WaveDevicePlayPaused) {
    rc = out_ ? out_->Restart() : SoundResult::kInvalidHandle;
    output = true;
    if (rc == SoundResult::kOk) {
      state_ = WaveDevicePlaying;
      PlayRestartedEvent.Set();
    }
  } else {
    return false;
  }
  if (rc != SoundResult::kOk) {
    TraceLog(0, __FILE__, __LINE__, "waveOutRestart failed: rc=%lx\n", Rc(rc));
    SetDeviceError(rc, output);
    return false;
  }
  return true;
}

// A snapshot: a callback may lower the count as soon as the lock is released.
int CWaveDevice::QueuedBuffers() {
  std::lock_guard<std::mutex> lk(slot_mu_);
  return queued_;
}

// Gives the bytes played or recorded in the current run, or in the last one once the device is
// stopped or released.
unsigned CWaveDevice::Position() {
  std::lock_guard<std::recursive_mutex> dev(dev_mu_);
  int state = state_;
  uint32_t pos = 0;
  SoundResult rc = SoundResult::kInvalidHandle;
  if ((state == WaveDevicePlaying || state == WaveDevicePlayPaused) && out_)
    rc = out_->GetPosition(&pos);
  else if ((state == WaveDeviceRecordPaused || state == WaveDeviceRecording) && in_)
    rc = in_->GetPosition(&pos);
  // An error or a zero from the device keeps the last known value, which Play and Record set to 0
  // for each buffer they take.
  if (rc == SoundResult::kOk && pos != 0) position_ = pos;
  if (state != WaveDeviceOpen)
    TraceLog(3, __FILE__, __LINE__, "Get CWaveDevice Position:  %lu\n", static_cast<unsigned long>(position_));
  return position_;
}
