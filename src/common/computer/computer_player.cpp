#include "computer/computer_player.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/message_box.h"
#include "core/settings.h"
#include "wave/mixer_volume.h"
#include "platform/file.h"
#include "platform/process_resources.h"
#include "platform/tempfile.h"
#include "player/play_outcome.h"
#include "pumped_wait.h"
#include "sample/audio_sample.h"
#include "wave/speed_change.h"
#include "vqtrace.h"

#define CP_TRACE(level, ...) TraceLog(level, __FILE__, __LINE__, __VA_ARGS__)

namespace {

constexpr unsigned kFlagRecorded = 0x1;
constexpr unsigned kThreadStack = 16384;
constexpr unsigned kNewMessageText = 17;
constexpr unsigned kBoxCaptionText = 61536;

std::string Text(unsigned id) { return plat::LoadText(id); }

using plat::Sleep;

bool IsSet(const plat::Event& e) { return plat::WaitOne(e, 0) == plat::WaitStatus::kSignaled; }

// Read once per process, as the program does at start.
double BytesPerSecond() {
  static const double rate = ReadSettingInt(settings::kBitsPerSample) / 8.0 *
                             ReadSettingInt(settings::kSamplesPerSec);
  return rate;
}

// Nobody in the program sets it; another party may, to stop every player.
const plat::Event& StopAllEvent() {
  static const plat::Event e = plat::Event::CreateNamed("Stop All Instances", plat::EventReset::kManual);
  return e;
}

int ValidSpeed(int index) { return index >= 0 && index < kSpeedCount ? index : kNormalSpeed; }

void MarkEmpty(AudioSample* b) {
  b->start = -1;
  b->end = -1;
  b->convertedWords = 0;
}

std::shared_ptr<plat::File> OpenTemp(const std::string& name) {
  if (name.empty()) return nullptr;
  auto file = std::make_shared<plat::File>();
  if (!file->Open(name, plat::File::Access::kReadWrite, plat::File::kCreate, 0600)) return nullptr;
  return file;
}

// What a conversion reports is shown as the player always has: each box
// with the default caption and an OK button, each line on standard output.
void ShowConversionReport(const ConversionReport& report) {
  for (const ConversionNotice& n : report.notices) {
    if (n.kind == ConversionNotice::kBox) {
      AppMessageBox(n.text, kDefaultCaptionText, plat::MB_OK);
    } else {
      std::printf("%s\n", n.text.c_str());
      std::fflush(stdout);
    }
  }
}

// The slots of the monitor's wait list.
enum MonitorSlot : int {
  kShutdownSlot,
  kPlayStoppedSlot,
  kPlayPausedSlot,
  kPlayRestartedSlot,
  kPlayDoneSlot,
  kRecordStoppedSlot,
  kRecordStartedSlot,
  kRecordDoneSlot,
  kStopAllSlot,
  kMonitorStopSlot,
  kOutputSlot,
  kMonitorSlots,
  // What the wait answered when it was none of them.
  kMonitorTimeout = -1,
  kMonitorWaitFailed = -2,
};

}  // namespace

// What the temporary-file thread works with. The thread holds its own
// reference, so a player deleted (or re-initialised) while the conversion
// runs never leaves it with freed memory; the player's own fields are
// touched only under `mu` while `owner` is set.
struct ComputerPlayer::TempJob {
  std::mutex mu;
  ComputerPlayer* owner = nullptr;
  std::shared_ptr<AudioSample> sample;
  std::string message;
  std::string tempName;
  // Made by the thread, discarded by the player's Release.
  plat::TempFile temp;
  plat::Event abort, started, done, read, location, size, progress;
  // Set each time the conversion has written more, and once it has ended;
  // `complete` then says the file holds all there will be.
  plat::Event output = plat::Event::Create(plat::EventReset::kAuto);
  std::atomic<bool> complete{false};
  bool streaming = false;
  // Init has given its answer: from then on its state stands.
  bool initDone = false;
};

ComputerPlayer::ComputerPlayer(const std::string& file, const std::string& prefix)
    : AudioPlayer(prefix),
      MakeTempFileAbortEvent(plat::Event::Create(plat::EventReset::kManual)),
      MakeTempFileEvent(plat::Event::Create(plat::EventReset::kAuto)),
      MakeTempFileStartedEvent(plat::Event::Create(plat::EventReset::kAuto)),
      MonitorDoneEvent(plat::Event::Create(plat::EventReset::kAuto)),
      MonitorStopEvent(plat::Event::Create(plat::EventReset::kAuto)),
      DeviceStoppedEvent(plat::Event::Create(plat::EventReset::kAuto)),
      sample_(std::make_shared<AudioSample>()) {
  CP_TRACE(3, "ComputerPlayer::ComputerPlayer(%s)\n", file.c_str());
  SetState(VQdc_enPlayerReleased);
  messageFileName_ = file;
  AudioPlayer::set_AudioSpeed(kNormalSpeed);
  CP_TRACE(3, "ComputerPlayer::ComputerPlayer(): Events RESET\n");
  MakeTempFileEvent.Reset();
  MakeTempFileStartedEvent.Reset();
  waitHandles_[0] = MakeTempFileAbortEvent;
  current_ = new AudioSample(kBufferBytes, VQdc_enFormatIff);
  next_ = new AudioSample(kBufferBytes, VQdc_enFormatIff);
  StopAllEvent();
}

ComputerPlayer::~ComputerPlayer() {
  CP_TRACE(3, "ComputerPlayer::~ComputerPlayer()\n");
  CP_TRACE(3, "MakeTempFileEvent.SetEvent(1)\n");
  MakeTempFileEvent.Set();
  MakeTempFileStartedEvent.Set();
  sample_->set_MakeTempFileEvent(plat::Event());
  sample_->set_ProgressEvent(plat::Event());
  sample_->set_OutputEvent(plat::Event());
  ComputerPlayer::Release();
  current_->ReleaseData();
  next_->ReleaseData();
  delete current_;
  delete next_;
  CP_TRACE(3, "~ComputerPlayer exiting: %d\n", 0);
}

int ComputerPlayer::IsValid() { return current_ && current_->get_Format() != VQdc_enFormatNone ? 1 : 0; }

void ComputerPlayer::AppendError(const std::string& text) { SetError(get_ErrorText() + text); }

std::string ComputerPlayer::TempFileName() {
  std::lock_guard<std::mutex> l(nameLock_);
  return tempFileName_;
}

std::string ComputerPlayer::get_FileName() {
  std::lock_guard<std::mutex> l(nameLock_);
  return messageFileName_;
}

int ComputerPlayer::Init() {
  CP_TRACE(3, "ComputerPlayer::Init()\n");
  Release();
  MakeTempFileAbortEvent.Reset();
  // A signal left by an earlier preparation (or by a thread given up on)
  // must not let this one go on before its own file is ready.
  MakeTempFileStartedEvent.Reset();
  MakeTempFileEvent.Reset();
  position_ = 0;
  SetState(VQdc_enPlayerPreparing);

  const std::shared_ptr<TempJob> job = StartPreparing();
  if (!job) return 0;
  if (!WaitForTempFile()) return -1;
  return OpenPrepared(*job);
}

std::shared_ptr<ComputerPlayer::TempJob> ComputerPlayer::StartPreparing() {
  auto job = std::make_shared<TempJob>();
  job->owner = this;
  job->sample = sample_;
  job->message = get_FileName();
  job->abort = MakeTempFileAbortEvent;
  job->started = MakeTempFileStartedEvent;
  job->done = MakeTempFileEvent;
  job->read = event(kRead);
  job->location = event(kLocationChange);
  job->size = event(kSizeChange);
  job->progress = event(kProgressChange);
  job->streaming = streaming_.load() != 0;
  job_ = job;

  tempThread_ = plat::Thread::Start([job] { MakeTempFile(job); return 0u; }, kThreadStack);
  if (!tempThread_) {
    CP_TRACE(3, "CreateThread failed\n");
    AppendError(Text(58119));
    SetState(VQdc_enPlayerReleased);
    return nullptr;
  }
  monitorThread_ = plat::Thread::Start([this, job] {
    CP_TRACE(3, "ComputerPlayer::MonitorProc(pv)\n");
    CP_TRACE(3, "ComputerPlayer::Monitor() Thread - STARTED");
    Monitor(*job);
    CP_TRACE(3, "ComputerPlayer::Monitor() Thread - TERMINATED");
    return 0u;
  }, kThreadStack);
  if (!monitorThread_) {
    CP_TRACE(3, "CreateThread failed\n");
    AppendError(Text(58120));
    SetState(VQdc_enPlayerReleased);
    return nullptr;
  }
  return job;
}

bool ComputerPlayer::WaitForTempFile() {
  CP_TRACE(0, "ComputerPlayer::Init():START waiting for MakeTempFileStartedEvent\n");
  const int checkThread = ReadStreamingCheckThread();
  int r;
  for (;;) {
    r = PumpedWait(MakeTempFileStartedEvent, checkThread ? 10000 : plat::kInfinite);
    if (r != PUMPED_WAIT_TIMEOUT) break;
    if (threadRunning_.load() == 1) {
      CP_TRACE(3, "ComputerPlayer::Init():TEMP FILE THREAD IS STILL RUNNING\n");
      continue;
    }
    CP_TRACE(3, "ComputerPlayer::Init():NO EVENTS, BUT TEMP FILE THREAD IS FINISHED\n");
    r = PUMPED_WAIT_SIGNALED;
    break;
  }
  if (r != PUMPED_WAIT_SIGNALED) {
    CP_TRACE(0, "ComputerPlayer::Init():FAILED waiting for MakeTempFileStartedEvent\n");
    return false;
  }
  // The conversion wakes us as soon as playing may start. When it has ended
  // instead (failed, abandoned or done), the thread still has the outcome to
  // settle (box, name, state): wait for it, so that this answer is final.
  if (!sample_->IsConverting()) {
    r = PumpedWait(MakeTempFileEvent, plat::kInfinite);
    if (r != PUMPED_WAIT_SIGNALED) {
      CP_TRACE(0, "ComputerPlayer::Init():FAILED waiting for MakeTempFileStartedEvent\n");
      return false;
    }
  }
  CP_TRACE(0, "ComputerPlayer::Init():END waiting for MakeTempFileStartedEvent\n");
  CP_TRACE(0, "ComputerPlayer::Init():Return from waiting for MakeTempFileStartedEvent is OK\n");
  return true;
}

int ComputerPlayer::OpenPrepared(TempJob& job) {
  std::string name;
  {
    std::lock_guard<std::mutex> l(job.mu);
    name = job.tempName;
  }
  {
    std::lock_guard<std::mutex> l(nameLock_);
    tempFileName_ = name;
  }
  std::shared_ptr<plat::File> file = OpenTemp(name);
  if (!file) {
    // Without its file the player can do nothing: say so rather than
    // answer ready. The dialog shows the text.
    CP_TRACE(0, "unable to open %s.", name.c_str());
    SetError(Text(802) + name);
    SetFlags(kFlagError);
    SetTempFile(nullptr);
    {
      std::lock_guard<std::mutex> l(job.mu);
      SetState(VQdc_enPlayerReleased);
      job.initDone = true;
    }
    MakeTempFileEvent.Set();
    return 0;
  }
  SetTempFile(std::move(file));
  {
    // A conversion that fails later, while this file is played, must not
    // take the player back to unprepared under the dialog.
    std::lock_guard<std::mutex> l(job.mu);
    SetState(VQdc_enPlayerStopped);
    job.initDone = true;
  }
  event(kRead).Set();
  MakeTempFileEvent.Set();
  return 1;
}

std::string ComputerPlayer::CreateTempFile(TempJob& job) {
  plat::TempFile temp = plat::TempFile::CreateIn("TEMP", "ZYN");
  if (!temp.ok()) {
    CP_TRACE(3, "ComputerPlayer::MakeTempFile() temp file name zyn\n");
    temp = plat::TempFile::CreateIn("TEMP", "_ZYN");
  }
  if (!temp.ok()) {
    CP_TRACE(3, "ComputerPlayer::MakeTempFile() temp file name _zyn\n");
    return std::string();
  }
  // The conversion writes it by name, the player opens it afresh.
  temp.file().Close();
  const std::string name = temp.path();
  std::lock_guard<std::mutex> l(job.mu);
  job.tempName = name;
  job.temp = std::move(temp);
  return name;
}

bool ComputerPlayer::ConvertMessage(TempJob& job, const std::string& name) {
  const int format = FormatFromFileName(job.message);
  if (format == VQdc_enFormatNone) {
    std::lock_guard<std::mutex> l(job.mu);
    if (job.owner) {
      job.owner->SetFlags(kFlagError);
      job.owner->SetError(Text(58145));
    }
    return false;
  }
  job.sample->set_MakeTempFileEvent(job.started);
  job.sample->set_ProgressEvent(job.progress);
  job.sample->set_OutputEvent(job.output);
  if (!job.streaming) job.sample->set_WaitHandles(&job.abort, 1);
  ConversionReport report;
  const bool ok = job.sample->set_AudioFileFormatS(job.message, format, name, VQdc_enFormatIff, false, &report);
  ShowConversionReport(report);
  // Told in a box: cut short or damaged, whatever of it plays.
  if (!ok || !report.empty()) NoteFileNotPlayedWhole();
  return ok;
}

void ComputerPlayer::MakeTempFile(const std::shared_ptr<TempJob>& job) {
  CP_TRACE(3, "ComputerPlayer::MakeTempFileProc()\n");
  CP_TRACE(3, "ComputerPlayer::MakeTempFileProc() Thread - STARTED\n");
  auto withOwner = [&job](auto fn) {
    std::lock_guard<std::mutex> l(job->mu);
    if (job->owner) fn(job->owner);
    return job->owner != nullptr;
  };
  withOwner([](ComputerPlayer* p) { p->threadRunning_ = 1; });
  // However the thread ends, the file then holds all it will: a player
  // that has played everything there is may call it the end.
  struct Completion {
    TempJob& job;
    ~Completion() {
      job.complete = true;
      job.output.Set();
    }
  } completion{*job};
  auto finish = [&] {
    CP_TRACE(3, "ComputerPlayer::MakeTempFileProc() Thread - TERMINATED\n");
    withOwner([](ComputerPlayer* p) { p->threadRunning_ = 0; });
  };
  auto unprepared = [&job](ComputerPlayer* p) {
    if (!job->initDone) p->SetState(VQdc_enPlayerReleased);
  };
  auto fail = [&](int line) {
    withOwner(unprepared);
    CP_TRACE(3, "MakeTempFileEvent.SetEvent(%d)\n", line);
    job->started.Set();
    job->done.Set();
    finish();
  };

  CP_TRACE(3, "ComputerPlayer::MakeTempFile()\n");
  const std::string name = CreateTempFile(*job);
  if (name.empty()) return fail(2);

  const std::string newMessage = Text(kNewMessageText);
  if (IsSet(job->abort)) return fail(3);

  if (!job->message.empty() && job->message != newMessage) {
    const bool ok = ConvertMessage(*job, name);
    bool alive;
    {
      std::lock_guard<std::mutex> l(job->mu);
      alive = job->owner != nullptr;
    }
    if (!alive) {
      CP_TRACE(3, "ComputerPlayer::MakeTempFile() aborted\n");
      return;
    }
    if (!ok) {
      if (IsSet(job->abort)) return fail(4);
      std::string box;
      withOwner([&](ComputerPlayer* p) {
        p->AppendError(Text(58121) + job->message + Text(58122));
        box = p->get_ErrorText();
        std::lock_guard<std::mutex> n(p->nameLock_);
        p->messageFileName_ = newMessage;
      });
      AppMessageBox(box, kBoxCaptionText, 0);
      CP_TRACE(3, "Unable to write temporary IFF-format file\n");
      withOwner(unprepared);
      CP_TRACE(3, "MakeTempFileEvent.SetEvent(5)\n");
      job->started.Set();
      job->done.Set();
      job->read.Set();
      return finish();
    }
  }
  if (IsSet(job->abort)) return fail(6);
  job->location.Set();
  job->size.Set();
  CP_TRACE(3, "MakeTempFile() exiting\n");
  CP_TRACE(3, "ComputerPlayer::MakeTempFile(): THIS IS A NEW PLAYER\n");
  if (job->started.Set())
    CP_TRACE(3, "MakeTempFileEvent.SetEvent(7) - OK\n");
  else
    CP_TRACE(3, "MakeTempFileEvent.SetEvent(7) - FAILES\n");
  job->done.Set();
  finish();
}

int ComputerPlayer::SaveAudio(const std::string& from, int fromFormat, const std::string& to, int toFormat) {
  CP_TRACE(3, "ComputerPlayer::SaveAudio(%s, %d, %s, %d)\n", from.c_str(), fromFormat, to.c_str(), toFormat);
  if (from == to) {
    SetError(Text(58146));
    return 0;
  }
  const int format = fromFormat ? fromFormat : FormatFromFileName(from);
  if (format == VQdc_enFormatNone) {
    SetFlags(kFlagError);
    SetError(Text(58145));
    return 0;
  }
  sample_->set_MakeTempFileEvent(MakeTempFileStartedEvent);
  sample_->set_ProgressEvent(event(kProgressChange));
  if (!streaming_.load()) sample_->set_WaitHandles(&waitHandles_[0], 1);
  ConversionReport report;
  const bool ok = sample_->set_AudioFileFormatS(from, format, to, toFormat, false, &report);
  ShowConversionReport(report);
  return ok ? 1 : 0;
}

void ComputerPlayer::StopThread() {
  CP_TRACE(3, "ComputerPlayer::StopThread() waiting for thread\n");
  if (monitorThread_) {
    MonitorStopEvent.Set();
    const plat::WaitStatus s = plat::WaitOne(MonitorDoneEvent, 1000);
    if (s != plat::WaitStatus::kSignaled) CP_TRACE(1, "ComputerPlayer::StopThread() waiting failed: %d\n", int(s));
    // The monitor works on this object's fields: it must be gone first.
    monitorThread_.Join();
    monitorThread_ = plat::Thread();
  }
  if (tempThread_) {
    MakeTempFileAbortEvent.Set();
    const plat::WaitStatus s = tempThread_.Join(2000);
    if (s != plat::WaitStatus::kSignaled)
      CP_TRACE(1, "ComputerPlayer::StopThread() MakeTempFile waiting failed: %d\n", int(s));
    tempThread_ = plat::Thread();
  }
}

std::shared_ptr<plat::File> ComputerPlayer::OpenedTempFile() const { return std::atomic_load(&tempFile_); }

void ComputerPlayer::SetTempFile(std::shared_ptr<plat::File> file) { std::atomic_store(&tempFile_, std::move(file)); }

void ComputerPlayer::CloseTempFile() { SetTempFile(nullptr); }

int ComputerPlayer::Release() {
  CP_TRACE(3, "ComputerPlayer::Release()\n");
  MakeTempFileAbortEvent.Set();
  StopThread();
  if (job_) {
    // A thread still converting keeps its own data and leaves us alone.
    std::lock_guard<std::mutex> l(job_->mu);
    job_->owner = nullptr;
    threadRunning_ = 0;
  }
  StopDevice();
  device_.Release();
  deviceMode_ = 0;
  CloseTempFile();
  {
    std::lock_guard<std::mutex> l(nameLock_);
    tempFileName_.clear();
  }
  if (job_) {
    // The file goes even when a thread given up on still has the job.
    std::lock_guard<std::mutex> l(job_->mu);
    job_->temp.Discard();
  }
  job_.reset();
  {
    std::lock_guard<plat::CriticalSection> l(bufferLock_);
    MarkEmpty(current_);
    MarkEmpty(next_);
  }
  SetState(VQdc_enPlayerReleased);
  return 1;
}

// ---- positions, buffers and the monitor ----

unsigned long ComputerPlayer::DevicePosition() {
  // A recording lands in the file byte for byte, whatever the play speed.
  const double factor = recordingRun_.load() ? 1.0 : SpeedFactor(runSpeed_.load());
  return static_cast<unsigned long>(device_.Position() * factor);
}

int ComputerPlayer::FillBuffer(AudioSample* buffer, unsigned long position) {
  CP_TRACE(3, "ComputerPlayer::FillBuffer(buff, %d)\n", int(position));
  const unsigned long b = position & ~1ul;
  if (buffer->start >= 0 && static_cast<unsigned long>(buffer->start) == b) return 1;
  const std::shared_ptr<plat::File> file = OpenedTempFile();
  if (!file) {
    SetError(Text(58141));
    return 0;
  }
  MarkEmpty(buffer);
  buffer->start = static_cast<int>(b);
  const unsigned capacity = buffer->get_ByteLength();
  const int speed = runSpeed_.load();
  // Slowed audio is read into a buffer of its own and lengthened into this
  // one; any other speed reads in place.
  const bool slow = speed < kNormalSpeed;
  std::vector<short> input(slow ? static_cast<size_t>(SlowFillInputSize(capacity, speed)) / 2 : 0);
  const long long got = slow ? file->ReadAt(input.data(), input.size() * 2, b)
                             : file->ReadAt(buffer->get_Data(), capacity, b);
  if (got < 0) {
    CP_TRACE(3, "Error from lseek: position was: %d.\n", int(position_.load()));
    MarkEmpty(buffer);
    SetError(Text(58142));
    return 0;
  }
  unsigned out;
  if (slow) {
    std::memset(buffer->get_Data(), 0, capacity);
    int count = static_cast<int>(got / 2);
    RepeatFrames(kSpeedGroup[speed][0], kSpeedGroup[speed][1], ReadSlowFillAlgorithm(), ReadBasicFrameLength(),
                 &count, input.data(), buffer->get_Data(), static_cast<int>(capacity / 2));
    out = static_cast<unsigned>(count) * 2;
  } else {
    out = static_cast<unsigned>(got) & ~1u;
    if (got > 0 && speed > kNormalSpeed) {
      int count = static_cast<int>(got / 2);
      DropFrames(kSpeedGroup[speed][0], kSpeedGroup[speed][1], ReadBasicFrameLength(), &count, buffer->get_Data());
      out = static_cast<unsigned>(count) * 2;
    }
  }
  buffer->convertedWords = static_cast<unsigned>(got);
  buffer->end = buffer->start + static_cast<int>(out);
  return b <= position && position <= static_cast<unsigned long>(buffer->end) ? 1 : 0;
}

int ComputerPlayer::WriteBuffer(AudioSample* buffer) {
  CP_TRACE(3, "ComputerPlayer::WriteBuffer(buff)\n");
  const std::shared_ptr<plat::File> file = OpenedTempFile();
  if (!file) {
    SetError(Text(58143));
    return 0;
  }
  const int length = buffer->get_RangeLength();
  if (length <= 0) return 1;
  if (!file->WriteAt(buffer->get_Data(), static_cast<size_t>(length), static_cast<uint64_t>(buffer->start))) {
    // The recording would be lost without a word: say so.
    CP_TRACE(1, "Error from lseek: position was: %d.\n", buffer->start);
    SetFlags(kFlagError);
    SetError(Text(58144));
    return 0;
  }
  return 1;
}

// What the monitor keeps between its waits.
struct ComputerPlayer::MonitorRun {
  TempJob& job;
  bool run = true;
  bool stopAllSeen = false;
  bool sizeChangeSent = false;  // for the first recorded buffer of this thread's life
};

void ComputerPlayer::Monitor(TempJob& job) {
  CP_TRACE(3, "ComputerPlayer::Monitor()\n");
  using Handler = void (ComputerPlayer::*)(MonitorRun&);
  Handler handlers[kMonitorSlots];
  handlers[kShutdownSlot] = &ComputerPlayer::OnMonitorEnd;
  handlers[kMonitorStopSlot] = &ComputerPlayer::OnMonitorEnd;
  handlers[kStopAllSlot] = &ComputerPlayer::OnStopAll;
  handlers[kPlayStoppedSlot] = &ComputerPlayer::OnPlayStopped;
  handlers[kPlayPausedSlot] = &ComputerPlayer::OnPlayPaused;
  handlers[kPlayRestartedSlot] = &ComputerPlayer::OnPlayRestarted;
  handlers[kPlayDoneSlot] = &ComputerPlayer::OnPlayDone;
  handlers[kOutputSlot] = &ComputerPlayer::OnOutput;
  handlers[kRecordStoppedSlot] = &ComputerPlayer::OnRecordStopped;
  handlers[kRecordStartedSlot] = &ComputerPlayer::OnRecordStarted;
  handlers[kRecordDoneSlot] = &ComputerPlayer::OnRecordDone;

  const plat::Event never = plat::Event::Create(plat::EventReset::kManual);
  plat::Handle waits[kMonitorSlots];
  waits[kShutdownSlot] = event(kShutdown);
  waits[kPlayStoppedSlot] = device_.PlayStoppedEvent;
  waits[kPlayPausedSlot] = device_.PlayPausedEvent;
  waits[kPlayRestartedSlot] = device_.PlayRestartedEvent;
  waits[kPlayDoneSlot] = device_.PlayDoneEvent;
  waits[kRecordStoppedSlot] = device_.RecordStoppedEvent;
  waits[kRecordStartedSlot] = device_.RecordStartedEvent;
  waits[kRecordDoneSlot] = device_.RecordDoneEvent;
  waits[kStopAllSlot] = StopAllEvent();
  waits[kMonitorStopSlot] = MonitorStopEvent;
  waits[kOutputSlot] = job.output;
  MonitorRun m{job};
  while (m.run) {
    // The stop-all event stays set: act on it once per setting.
    if (m.stopAllSeen && !IsSet(StopAllEvent())) m.stopAllSeen = false;
    waits[kStopAllSlot] = m.stopAllSeen ? plat::Handle(never) : plat::Handle(StopAllEvent());
    const bool playing = get_State() == VQdc_enPlayerPlaying;
    const plat::WaitResult w = plat::WaitAny(waits, kMonitorSlots, playing ? 300 : plat::kInfinite);
    const int index = w.status == plat::WaitStatus::kSignaled ? int(w.index)
                      : w.status == plat::WaitStatus::kTimeout ? kMonitorTimeout : kMonitorWaitFailed;
    CP_TRACE(3, "Monitor event: %d\n", index);
    if (index >= 0 && index < kMonitorSlots) (this->*handlers[index])(m);
    else if (index == kMonitorTimeout) OnMonitorTimeout();
    else if (w.status == plat::WaitStatus::kFailed) Sleep(50);  // a failed wait must not spin
  }
  MonitorDoneEvent.Set();
}

void ComputerPlayer::OnMonitorEnd(MonitorRun& m) { m.run = false; }

void ComputerPlayer::OnStopAll(MonitorRun& m) {
  m.stopAllSeen = true;
  Stop();
  OnPlayStopped(m);
}

void ComputerPlayer::OnPlayStopped(MonitorRun&) {
  SetState(VQdc_enPlayerStopped);
  DeviceStoppedEvent.Set();
  event(kLocationChange).Set();
  CP_TRACE(3, "wavedeviceplaystopped: %d\n", int(position_.load()));
}

void ComputerPlayer::OnPlayPaused(MonitorRun&) {
  // A pause undone (or ended by a stop) before we got here is not reported.
  std::lock_guard<plat::CriticalSection> l(bufferLock_);
  if (device_.get_State() != WaveDevicePlayPaused) return;
  SetState(VQdc_enPlayerPaused);
  UpdatePosition();
}

void ComputerPlayer::OnPlayRestarted(MonitorRun&) {
  std::lock_guard<plat::CriticalSection> l(bufferLock_);
  if (device_.get_State() == WaveDevicePlaying) SetState(VQdc_enPlayerPlaying);
}

void ComputerPlayer::OnPlayDone(MonitorRun& m) {
  // The transport stops and starts the device under the lock too. The
  // device's count says how many buffers came back: an event left from a
  // run stopped since finds none, and two returns that raised the event
  // once are both taken.
  std::lock_guard<plat::CriticalSection> l(bufferLock_);
  bool returned = false;
  while (inDevice_ > device_.QueuedBuffers()) {
    --inDevice_;
    returned = true;
    if (get_State() != VQdc_enPlayerPaused) SetState(VQdc_enPlayerPlaying);
    std::swap(current_, next_);
  }
  if (!returned) return;
  UpdatePosition();
  event(kLocationChange).Set();
  Refill(m.job.complete.load());
}

void ComputerPlayer::OnOutput(MonitorRun& m) {
  // More of the message is in the file: a device that has room for it (or
  // has run dry) gets it now.
  std::lock_guard<plat::CriticalSection> l(bufferLock_);
  Refill(m.job.complete.load());
}

void ComputerPlayer::OnRecordStopped(MonitorRun&) {
  SetState(VQdc_enPlayerStopped);
  UpdatePosition();
  const unsigned long pos = position_.load();
  // The device may have gone on into the next buffer: write what each of
  // the two holds, never past its memory.
  unsigned long written = static_cast<unsigned long>(std::max(current_->start, 0));
  const unsigned long curEnd = written + current_->get_ByteLength();
  current_->end = static_cast<int>(std::max(written, std::min(pos, curEnd)));
  if (WriteBuffer(current_)) written = static_cast<unsigned long>(current_->end);
  if (pos > curEnd && next_->start >= 0 && static_cast<unsigned long>(next_->start) == curEnd) {
    next_->end = static_cast<int>(std::min(pos, curEnd + next_->get_ByteLength()));
    if (WriteBuffer(next_)) written = static_cast<unsigned long>(next_->end);
  }
  position_ = written;
  DeviceStoppedEvent.Set();
  event(kSizeChange).Set();
  Sleep(500);
  event(kLocationChange).Set();
}

void ComputerPlayer::OnRecordStarted(MonitorRun&) {
  SetState(VQdc_enPlayerRecording);
  event(kRead).Set();
}

void ComputerPlayer::OnRecordDone(MonitorRun& m) {
  // Stop holds the lock too: a buffer that comes back while the user stops
  // is either taken whole before it, or left to the stop.
  std::lock_guard<plat::CriticalSection> l(bufferLock_);
  if (get_State() == VQdc_enPlayerStopped) return;
  SetState(VQdc_enPlayerRecording);
  UpdatePosition();
  if (!WriteBuffer(current_)) CP_TRACE(1, "Unable to write buffer: %s\n", get_ErrorText().c_str());
  std::swap(current_, next_);
  next_->start = current_->end;
  next_->end = next_->start + static_cast<int>(next_->get_ByteLength());
  device_.Record(next_->get_Data(), static_cast<unsigned>(next_->get_RangeLength()));
  if (!m.sizeChangeSent) {
    m.sizeChangeSent = true;
    event(kSizeChange).Set();
  }
  event(kLocationChange).Set();
}

void ComputerPlayer::OnMonitorTimeout() {
  std::lock_guard<plat::CriticalSection> l(bufferLock_);
  const AudioPlayerState s = get_State();
  if (s != VQdc_enPlayerPlaying && s != VQdc_enPlayerRecording) return;
  // Stopped while we waited: the stop has taken the position.
  const CWaveDeviceState ds = device_.get_State();
  if (ds != WaveDevicePlaying && ds != WaveDeviceRecording) return;
  // Only the device's returns and the conversion's progress decide the
  // end: a device that is slow to move on a loaded machine has not stalled
  // for good.
  UpdatePosition();
  event(kLocationChange).Set();
  CP_TRACE(3, "timeout(%d): %d\n", int(s), int(position_.load()));
}

// ---- transport ----

int ComputerPlayer::WaitPrepared(AudioPlayerState* s) {
  const int r = PumpedWait(MakeTempFileEvent, plat::kInfinite);
  if (r == PUMPED_WAIT_ABORTED) return -1;
  if (r != PUMPED_WAIT_SIGNALED) {
    SetError(Text(58123));
    return 0;
  }
  *s = get_State();
  return 1;
}

int ComputerPlayer::Play() {
  CP_TRACE(3, "ComputerPlayer::Play() at %d\n", int(position_.load()));
  AudioPlayerState s = get_State();
  if (s == VQdc_enPlayerPaused) return Pause();
  if (s == VQdc_enPlayerPreparing) {
    const int r = WaitPrepared(&s);
    if (r != 1) return r;
  }
  if (s != VQdc_enPlayerPreparing && s != VQdc_enPlayerStopped && s != VQdc_enPlayerPlaying) {
    SetError(Text(58124));
    return 0;
  }
  std::lock_guard<plat::CriticalSection> l(bufferLock_);
  unsigned long pos = position_.load() & ~1ul;
  position_ = pos;
  startPosition_ = pos;
  // What the buffers hold may be from another speed or from before a
  // recording: fill them afresh, at the speed now set.
  MarkEmpty(current_);
  MarkEmpty(next_);
  runSpeed_ = ValidSpeed(get_AudioSpeed());
  if (!FillBuffer(current_, pos) && current_->start < 0) return 0;
  if (current_->convertedWords == 0 && pos != 0) {
    pos = 0;
    position_ = 0;
    startPosition_ = 0;
    if (!FillBuffer(current_, 0) && current_->start < 0) return 0;
  }
  if (current_->convertedWords == 0) return 1;
  recordingRun_ = false;
  if (deviceMode_.load() != 1) {
    if (!device_.InitPlay()) {
      SetError(Text(58125) + Text(61547) + Text(61549) + device_.get_ErrorText());
      return 0;
    }
    deviceMode_ = 1;
  }
  device_.PlayRestartedEvent.Set();
  // A stopped device starts afresh with these; one still playing keeps
  // what it holds.
  inDevice_ = device_.get_State() == WaveDevicePlaying ? device_.QueuedBuffers() : 0;
  bool queued = QueueBuffer(current_);
  if (queued) {
    // What the file holds after the first buffer (a conversion still
    // writing may have nothing yet: the monitor hands it over as it comes).
    if (FillBuffer(next_, readAt_) && next_->get_RangeLength() > 0) queued = QueueBuffer(next_);
  }
  if (!queued) {
    SetError(Text(58126) + Text(61547) + Text(61549) + device_.get_ErrorText());
    return 0;
  }
  return 1;
}

int ComputerPlayer::Record() {
  CP_TRACE(3, "ComputerPlayer::Record()\n");
  AudioPlayerState s = get_State();
  if (s == VQdc_enPlayerReleased) {
    SetError(Text(58127));
    return 0;
  }
  if (s == VQdc_enPlayerPreparing) {
    const int r = WaitPrepared(&s);
    if (r != 1) return r;
  }
  if (s != VQdc_enPlayerStopped) {
    SetError(Text(58128));
    return 0;
  }
  std::lock_guard<plat::CriticalSection> l(bufferLock_);
  const unsigned long pos = position_.load() & ~1ul;
  position_ = pos;
  startPosition_ = pos;
  recordingRun_ = true;
  const std::shared_ptr<plat::File> file = OpenedTempFile();
  if (!file) errno = EBADF;
  if (!file || !file->Truncate(pos))
    CP_TRACE(3, "Record() unable to truncate file to %ld, err=%ld\n", long(pos), long(errno));
  current_->start = static_cast<int>(pos);
  current_->end = current_->start + static_cast<int>(current_->get_ByteLength());
  next_->start = current_->end;
  next_->end = next_->start + static_cast<int>(next_->get_ByteLength());
  if (deviceMode_.load() != 2) {
    if (!device_.InitRecord()) {
      SetError(Text(58129) + Text(61548) + Text(61549) + device_.get_ErrorText());
      return 0;
    }
    deviceMode_ = 2;
  }
  if (!device_.Record(current_->get_Data(), static_cast<unsigned>(current_->get_RangeLength())) ||
      !device_.Record(next_->get_Data(), static_cast<unsigned>(next_->get_RangeLength()))) {
    SetError(Text(58130) + Text(61548) + Text(61549) + device_.get_ErrorText());
    return 0;
  }
  playerFlags_ |= kFlagRecorded;
  return 1;
}

int ComputerPlayer::Stop() {
  CP_TRACE(3, "ComputerPlayer::Stop()\n");
  const AudioPlayerState s = get_State();
  if (s == VQdc_enPlayerReleased || s == VQdc_enPlayerPreparing || s == VQdc_enPlayerStopped) return 1;
  unsigned long d;
  {
    std::lock_guard<plat::CriticalSection> l(bufferLock_);
    SetState(VQdc_enPlayerStopped);
    StopDevice();
    d = DevicePosition();
  }
  device_.Release();
  position_ = startPosition_.load() + d;
  deviceMode_ = 0;
  CP_TRACE(3, "ComputerPlayer::Stop():  play pos %ld\n", long(position_.load()));
  event(kLocationChange).Set();
  return 1;
}

bool ComputerPlayer::StopForMove(int unit, unsigned releasedText, unsigned zeroText) {
  if (get_State() == VQdc_enPlayerReleased) {
    SetError(Text(releasedText));
    return false;
  }
  if (unit == 0) {
    SetError(Text(zeroText));
    return false;
  }
  Sleep(200);
  if (get_State() != VQdc_enPlayerStopped) {
    DeviceStoppedEvent.Reset();
    StopDevice();
    plat::WaitOne(DeviceStoppedEvent, 3000);
    UpdatePosition();
  }
  return true;
}

int ComputerPlayer::Back(int unit) {
  CP_TRACE(3, "ComputerPlayer::Back(%d): %d\n", unit, int(position_.load()));
  if (!StopForMove(unit, 58132, 58133)) return 0;
  const unsigned long u = static_cast<unsigned long>(static_cast<unsigned>(unit));
  const unsigned long pos = position_.load();
  position_ = pos < u ? 0 : pos - u;
  CP_TRACE(3, "ComputerPlayer::Back(): play pos %ld\n", long(position_.load()));
  event(kLocationChange).Set();
  return 1;
}

int ComputerPlayer::Forward(int unit) {
  CP_TRACE(3, "ComputerPlayer::Forward(%d): %d\n", unit, int(position_.load()));
  if (!StopForMove(unit, 58134, 58135)) return 0;
  const unsigned long pos = position_.load() + static_cast<unsigned>(unit);
  // An empty (or unknown) file has no last byte to stop at.
  const long size = std::max(get_AudioSize(), 0l);
  if (pos > static_cast<unsigned long>(size)) position_ = size > 0 ? static_cast<unsigned long>(size - 1) : 0;
  else position_ = pos;
  CP_TRACE(3, "ComputerPlayer::Forward(): play pos %ld\n", long(position_.load()));
  event(kLocationChange).Set();
  return 1;
}

int ComputerPlayer::Begin() {
  CP_TRACE(3, "ComputerPlayer::Begin()\n");
  if (get_State() == VQdc_enPlayerReleased) {
    SetError(Text(58136));
    return 0;
  }
  StopDevice();
  position_ = 0;
  event(kLocationChange).Set();
  return 1;
}

int ComputerPlayer::End() {
  CP_TRACE(3, "ComputerPlayer::End()\n");
  if (get_State() == VQdc_enPlayerReleased) {
    SetError(Text(58138));
    return 0;
  }
  StopDevice();
  SetState(VQdc_enPlayerStopped);
  Sleep(50);
  position_ = static_cast<unsigned long>(std::max(get_AudioSize(), 0l));
  event(kLocationChange).Set();
  event(kEof).Set();
  return 1;
}

int ComputerPlayer::set_Location(long position) {
  CP_TRACE(3, "ComputerPlayer::set_Location(%d)\n", int(position));
  // What was going on is taken before the stop: the monitor reports the
  // stop on its own thread, at any moment after it.
  const AudioPlayerState before = get_State();
  if (before == VQdc_enPlayerReleased) {
    SetError(Text(58139));
    return 0;
  }
  const bool running =
      before == VQdc_enPlayerPlaying || before == VQdc_enPlayerRecording || before == VQdc_enPlayerPaused;
  if (running) DeviceStoppedEvent.Reset();
  StopDevice();
  // Once the monitor has taken the stop in (and written what a recording
  // held), its report undoes nothing of what follows.
  if (running) plat::WaitOne(DeviceStoppedEvent, 3000);
  const unsigned long size = static_cast<unsigned long>(std::max(get_AudioSize(), 0l));
  const unsigned long p = static_cast<unsigned long>(position);
  position_ = p > size ? size : p;
  CP_TRACE(3, "ComputerPlayer::set_Location(): play pos after: %ld\n", long(position_.load()));
  ResumeAfterMove(before);
  return 1;
}

void ComputerPlayer::ResumeAfterMove(AudioPlayerState before) {
  CP_TRACE(3, "ComputerPlayer::ResumeAfterMove()\n");
  if (before == VQdc_enPlayerPlaying) Play();
  else if (before == VQdc_enPlayerRecording) Record();
}

void ComputerPlayer::StopDevice() {
  std::lock_guard<plat::CriticalSection> l(bufferLock_);
  device_.Stop();
  inDevice_ = 0;
}

bool ComputerPlayer::QueueBuffer(AudioSample* buffer) {
  if (device_.Play(buffer->get_Data(), static_cast<unsigned>(buffer->get_RangeLength()))) {
    ++inDevice_;
    // The samples read, whatever the speed made of them; a lone last byte
    // is read again with the sample it belongs to.
    readAt_ = (static_cast<unsigned long>(buffer->start) + buffer->convertedWords) & ~1ul;
    return true;
  }
  CP_TRACE(3, "Unable to play: %s\n", device_.get_ErrorText().c_str());
  StopDevice();
  device_.Release();
  deviceMode_ = 0;
  return false;
}

void ComputerPlayer::Refill(bool complete) {
  // Nothing is queued on a paused device (that would resume it): the resume
  // refills.
  if (deviceMode_.load() != 1 || recordingRun_.load() || device_.get_State() != WaveDevicePlaying) return;
  while (inDevice_ < 2) {
    // With one buffer in the device, current_ is it and next_ is free.
    AudioSample* buffer = inDevice_ == 0 ? current_ : next_;
    MarkEmpty(buffer);
    if (!FillBuffer(buffer, readAt_)) {
      CP_TRACE(3, "Unable to fill buffer: %s\n", get_ErrorText().c_str());
      StopDevice();
      device_.Release();
      deviceMode_ = 0;
      return;
    }
    if (buffer->get_RangeLength() <= 0) break;
    if (!QueueBuffer(buffer)) return;
  }
  if (inDevice_ > 0) return;
  // The device has played all the file holds. `complete` was taken before
  // the read: when it was already set, nothing more will come; else the
  // conversion's next write (or its end) wakes the monitor again.
  if (!complete) {
    CP_TRACE(3, "ComputerPlayer: the device waits for the conversion at %ld\n", long(readAt_));
    return;
  }
  Stop();
  event(kEof).Set();
}

int ComputerPlayer::Pause() {
  const AudioPlayerState s = get_State();
  if (s == VQdc_enPlayerReleased || s == VQdc_enPlayerStopped) {
    SetError(Text(58140));
    return 0;
  }
  std::lock_guard<plat::CriticalSection> l(bufferLock_);
  if (s == VQdc_enPlayerPaused) {
    device_.Restart();
    SetState(VQdc_enPlayerPlaying);
    // What came back or was written while paused is handed over now.
    Refill(job_ && job_->complete.load());
  } else {
    device_.Pause();
    SetState(VQdc_enPlayerPaused);
  }
  return 1;
}

long ComputerPlayer::get_Location() {
  CP_TRACE(3, "get_Location():  %ld\n", long(position_.load()));
  return static_cast<long>(position_.load());
}

long ComputerPlayer::get_AudioSize() {
  CP_TRACE(3, "ComputerPlayer::get_AudioSize(): STARTED\n");
  const std::shared_ptr<plat::File> file = OpenedTempFile();
  const bool noFile = !file;
  if (noFile || get_State() == VQdc_enPlayerReleased) {
    if (noFile)
      CP_TRACE(3, "ComputerPlayer::get_AudioSize(): Temp File INVALID HANDLE\n");
    else
      CP_TRACE(3, "ComputerPlayer::get_AudioSize(): Player UNINIT\n");
    Sleep(50);
    event(kSizeChange).Set();
    CP_TRACE(3, "ComputerPlayer::get_AudioSize(): FAILED\n");
    return -1;
  }
  uint64_t size = 0;
  if (!file->Size(&size)) {
    CP_TRACE(3, "ComputerPlayer::get_AudioSize(): LSEEK FAILED\n");
    return 0;
  }
  return static_cast<long>(size);
}

double ComputerPlayer::get_BytesPerSecond() { return BytesPerSecond(); }

double ComputerPlayer::get_PositionSecs(long position) {
  CP_TRACE(3, "ComputerPlayer::get_PositionSecs():%d\n", int(position));
  return position / get_BytesPerSecond();
}

double ComputerPlayer::get_LengthSecs(long size) {
  CP_TRACE(3, "ComputerPlayer::get_LengthSecs():%d\n", int(size));
  return size / get_BytesPerSecond();
}

int ComputerPlayer::SaveAudio(const std::string& path) {
  CP_TRACE(3, "ComputerPlayer::SaveAudio(%s)\n", path.c_str());
  Stop();
  const int target = FormatFromFileName(path);
  if (target == VQdc_enFormatNone) {
    SetFlags(kFlagError);
    SetError(Text(58145));
    return 0;
  }
  const std::string message = get_FileName();
  const int source = FormatFromFileName(message);
  if ((playerFlags_.load() & kFlagRecorded) || (target == VQdc_enFormatWav && source != VQdc_enFormatWav)) {
    const std::string temp = TempFileName();
    CloseTempFile();
    const int ok = SaveAudio(temp, VQdc_enFormatIff, path, target);
    // Reopen at once, whatever the save did: the recording lives there.
    std::shared_ptr<plat::File> file = OpenTemp(temp);
    if (!file) {
      CP_TRACE(0, "unable to open %s.", temp.c_str());
      SetError(Text(802) + temp);
      AppMessageBox(get_ErrorText(), kBoxCaptionText, 0);
    }
    SetTempFile(std::move(file));
    if (!ok) return 0;
  } else if (!SaveAudio(message, source, path, target)) {
    return 0;
  }
  std::lock_guard<std::mutex> l(nameLock_);
  messageFileName_ = path;
  return 1;
}

int ComputerPlayer::IsPlaybackOnly() { return (playerFlags_.load() & kFlagRecorded) ? 0 : 1; }

std::string ComputerPlayer::get_StatusText() {
  switch (get_State()) {
    case VQdc_enPlayerReleased:
    case VQdc_enPlayerStopped:
    case VQdc_enPlayerPaused:
      SetStatus(Text(7));
      break;
    case VQdc_enPlayerPreparing:
      SetStatus(Text(22));
      break;
    case VQdc_enPlayerPlaying:
      SetStatus(Text(6));
      break;
    case VQdc_enPlayerRecording:
      SetStatus(Text(8));
      break;
    default:
      SetStatus("Some other state");
      break;
  }
  return AudioPlayer::get_StatusText();
}

int ComputerPlayer::CanPlay() {
  const AudioPlayerState s = get_State();
  return s == VQdc_enPlayerStopped || s == VQdc_enPlayerPaused ? 1 : 0;
}
int ComputerPlayer::CanRecord() { return IsPlaybackOnly() ? 0 : CanPlay(); }
int ComputerPlayer::CanStop() {
  const AudioPlayerState s = get_State();
  return s == VQdc_enPlayerPlaying || s == VQdc_enPlayerRecording ? 1 : 0;
}
int ComputerPlayer::CanBegin() {
  const AudioPlayerState s = get_State();
  return s == VQdc_enPlayerStopped || s == VQdc_enPlayerPlaying || s == VQdc_enPlayerPaused ? 1 : 0;
}
int ComputerPlayer::CanEnd() { return CanBegin(); }
int ComputerPlayer::CanForward() { return CanBegin(); }
int ComputerPlayer::CanBack() { return CanBegin(); }

void ComputerPlayer::set_AudioVolume(int level) {
  CP_TRACE(3, "ComputerPlayer::set_AudioVolume(%d)\n", level);
  AudioPlayer::set_AudioVolume(level);
  device_.set_SpeakerVolume(level);
  if (get_State() == VQdc_enPlayerPlaying) {
    SetSpeakerVolume(level);
    SetWaveVolume(level);
  }
}

int ComputerPlayer::set_AudioSpeed(int index) {
  CP_TRACE(3, "ComputerPlayer::set_AudioSpeed(%d)\n", index);
  if (get_State() != VQdc_enPlayerPlaying) {
    AudioPlayer::set_AudioSpeed(index);
    return get_State();
  }
  // Where playing got to is reckoned at the speed it played at; it goes on
  // from there at the new one.
  Stop();
  AudioPlayer::set_AudioSpeed(index);
  return Play();
}

int ComputerPlayer::get_Progress() { return sample_->get_Progress(); }

void ComputerPlayer::set_WaitHandles(const plat::Handle* handles, unsigned count) {
  count = std::min(count, 4u);
  waitHandles_[0] = MakeTempFileAbortEvent;
  for (unsigned i = 0; i < count; ++i) waitHandles_[i + 1] = handles[i];
  waitCount_ = count + 1;
  sample_->set_WaitHandles(waitHandles_, waitCount_);
  streaming_ = 1;
}

long ComputerPlayer::get_VbkTotal() { return sample_->get_VbkTotal(); }
long ComputerPlayer::get_MSofVoice() { return sample_->get_MSofVoice(); }
void ComputerPlayer::set_FetchSpeed(int bytesPerSecond) { sample_->set_FetchSpeed(bytesPerSecond); }
int ComputerPlayer::IsConverting() { return sample_->IsConverting(); }
