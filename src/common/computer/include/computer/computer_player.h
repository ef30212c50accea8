// The player of the PC path: converts the message into a temporary raw PCM
// file on a worker thread, then plays, records, positions and saves that
// file through the PC's wave device. A monitor thread turns the device's
// events into player states and keeps the device fed from two alternating
// buffers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "player/audio_player.h"
#include "platform/sync.h"
#include "wave/wave_device.h"

class AudioSample;
namespace plat {
class File;
}

class ComputerPlayer : public AudioPlayer {
 public:
  static constexpr unsigned kBufferBytes = 16384;

  ComputerPlayer(const std::string& file, const std::string& prefix);
  ~ComputerPlayer() override;

  int Init() override;
  int Play() override;
  int Record() override;
  int IsValid() override;
  int Release() override;
  int Stop() override;
  int Back(int unit) override;
  int Forward(int unit) override;
  int Pause() override;
  int Begin() override;
  int End() override;
  long get_Location() override;
  long get_AudioSize() override;
  double get_PositionSecs(long position) override;
  double get_LengthSecs(long size) override;
  int set_Location(long position) override;
  double get_ReadThroughPut() override { return 0.0; }
  double get_BytesPerSecond() override;
  std::string get_FileName() override;
  int SaveAudio(const std::string& path) override;
  int IsPlaybackOnly() override;
  std::string get_StatusText() override;
  int CanPlay() override;
  int CanRecord() override;
  int CanStop() override;
  int CanBegin() override;
  int CanEnd() override;
  int CanForward() override;
  int CanBack() override;
  void set_AudioVolume(int level) override;
  int set_AudioSpeed(int index) override;
  int get_Progress() override;
  void set_WaitHandles(const plat::Handle* handles, unsigned count) override;
  long get_VbkTotal() override;
  long get_MSofVoice() override;
  void set_FetchSpeed(int bytesPerSecond) override;
  int IsConverting() override;
  int IsStreaming() override { return streaming_.load(); }

  // Stops the monitor and tells the temporary-file thread to give up.
  void StopThread();
  // Converts `from` into `to` through the message sample; fromFormat 0
  // takes the format from the name.
  int SaveAudio(const std::string& from, int fromFormat, const std::string& to, int toFormat);

  // The path of the temporary PCM file (empty until one is made).
  std::string TempFileName();

  plat::Event MakeTempFileAbortEvent;

 private:
  struct TempJob;

  static void MakeTempFile(const std::shared_ptr<TempJob>& job);
  // Makes the job's temporary file; its name, empty when none can be made.
  static std::string CreateTempFile(TempJob& job);
  // Converts the job's message into the temporary file `name`; false
  // (error text set on a player still there) when it fails.
  static bool ConvertMessage(TempJob& job, const std::string& name);
  // Init's steps: the conversion and monitor threads started (null, error
  // text set, when one cannot be), the wait for the file, and its opening.
  std::shared_ptr<TempJob> StartPreparing();
  bool WaitForTempFile();
  int OpenPrepared(TempJob& job);
  // Watches the device and the conversion of `job` until the player stops it.
  void Monitor(TempJob& job);
  // The monitor's handlers, one per wait slot.
  struct MonitorRun;
  void OnMonitorEnd(MonitorRun& m);
  void OnStopAll(MonitorRun& m);
  void OnPlayStopped(MonitorRun& m);
  void OnPlayPaused(MonitorRun& m);
  void OnPlayRestarted(MonitorRun& m);
  void OnPlayDone(MonitorRun& m);
  void OnOutput(MonitorRun& m);
  void OnRecordStopped(MonitorRun& m);
  void OnRecordStarted(MonitorRun& m);
  void OnRecordDone(MonitorRun& m);
  void OnMonitorTimeout();
  int FillBuffer(AudioSample* buffer, unsigned long position);
  int WriteBuffer(AudioSample* buffer);
  // Goes on as before a move: playing or recording when `before` says so.
  void ResumeAfterMove(AudioPlayerState before);
  // Stops the device; what it held of the play buffers is given up.
  void StopDevice();
  // Hands a filled buffer to the device; false (device stopped) when it is
  // refused. Under the buffer lock.
  bool QueueBuffer(AudioSample* buffer);
  // While playing: fills the buffers the device has handed back from what
  // the file holds past what it has, and queues them. A device that has
  // played everything waits for more while the conversion still writes;
  // once `complete` (taken before the file is read) says it has ended,
  // that is the end of the message. Under the buffer lock.
  void Refill(bool complete);
  // Play and Record on a player still preparing: waits for it. -1 when the
  // wait was cut short, 0 (error text set) when it failed, else 1 with *s
  // the state then.
  int WaitPrepared(AudioPlayerState* s);
  unsigned long DevicePosition();
  void UpdatePosition() { position_ = startPosition_.load() + DevicePosition(); }
  // The common start of Back and Forward: checks, then stops a running
  // device and takes its position. False (error text set) when refused.
  bool StopForMove(int unit, unsigned releasedText, unsigned zeroText);
  // The open temporary file (null while closed): each user takes a reference
  // of its own, so closing never pulls the descriptor from under a read.
  std::shared_ptr<plat::File> OpenedTempFile() const;
  void SetTempFile(std::shared_ptr<plat::File> file);
  void CloseTempFile();
  void AppendError(const std::string& text);

  std::atomic<unsigned> playerFlags_{0};  // 0x1 recorded
  plat::Event MakeTempFileEvent;
  plat::Event MakeTempFileStartedEvent;
  plat::Event MonitorDoneEvent;
  plat::Event MonitorStopEvent;
  plat::Event DeviceStoppedEvent;
  std::atomic<int> streaming_{0};
  // Shared with the temporary-file thread, which may outlive this player.
  std::shared_ptr<AudioSample> sample_;
  std::shared_ptr<TempJob> job_;
  plat::Handle waitHandles_[5];
  unsigned waitCount_ = 1;
  plat::Thread tempThread_;
  CWaveDevice device_;
  AudioSample* current_ = nullptr;
  AudioSample* next_ = nullptr;
  plat::CriticalSection bufferLock_;
  std::shared_ptr<plat::File> tempFile_;
  plat::Thread monitorThread_;
  std::atomic<int> deviceMode_{0};
  std::atomic<bool> recordingRun_{false};  // the device last started to record
  // The speed the buffers of this run were made at: positions are reckoned
  // with its factor, whatever the speed has been set to since.
  std::atomic<int> runSpeed_{2};
  // Under the buffer lock: play buffers handed to the device and not taken
  // back yet, and where in the file the next one starts.
  int inDevice_ = 0;
  unsigned long readAt_ = 0;
  std::atomic<unsigned long> startPosition_{0};
  std::atomic<unsigned long> position_{0};
  std::mutex nameLock_;
  std::string tempFileName_;
  std::string messageFileName_;
};
