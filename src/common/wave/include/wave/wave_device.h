// The desktop player's layer over the sound device (platform/audio.h). The
// PC player feeds it 16-bit mono audio in two alternating buffers and reacts
// to its seven events:
//
//   PlayStoppedEvent    Stop stopped playback
//   PlayPausedEvent     Pause paused playback
//   PlayRestartedEvent  Restart resumed playback
//   PlayDoneEvent       a played buffer came back while playing
//   RecordStartedEvent  Record is starting, or Restart resumed recording
//   RecordStoppedEvent  Stop stopped recording, or Pause paused it
//   RecordDoneEvent     a filled buffer came back while recording
//
// All seven are auto-reset. One direction is open at a time; at most two
// buffers are queued. Every failure leaves its reason in get_ErrorText and
// answers false. The format, rate, pitch and volumes come from [Audio] of
// vqdc.ini, read at each use.
//
// Threads: the operations may be called from several threads (they are
// serialised); the buffer completions arrive on the sound device's thread
// and only swap the header slots, count down and set an event.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/audio.h"
#include "platform/sync.h"

enum CWaveDeviceState : int {
  WaveDeviceClosed = 0,
  WaveDeviceOpen = 1,  // after Init and after Stop
  WaveDevicePlaying = 2,
  WaveDevicePlayPaused = 3,
  WaveDeviceRecordPaused = 4,
  WaveDeviceRecording = 5,
};

class CWaveDevice {
 public:
  // Language-library texts of the device's own failures.
  static constexpr unsigned kTextOutputInUse = 58196;
  static constexpr unsigned kTextInputInUse = 58197;
  static constexpr unsigned kTextQueueFull = 58198;

  // Saves the mixer's speaker, wave-out and microphone volumes, and takes
  // the "Speaker Volume" and "Microphone Volume" levels to apply while open.
  CWaveDevice();
  virtual ~CWaveDevice();
  CWaveDevice(const CWaveDevice&) = delete;
  CWaveDevice& operator=(const CWaveDevice&) = delete;

  bool InitPlay() { return Init(1); }
  bool InitRecord() { return Init(0); }
  // Opens the default output (play != 0) or input, after releasing any
  // device still open; before recording plays "RecordBeep.wav". A device in
  // use is tried 20 times, 50 ms apart.
  bool Init(int play);
  // Closes the device and puts back the volumes this device set.
  bool Release();

  // Queue one buffer (the memory must stay alive until it comes back). Play
  // on a paused device resumes it instead and does not queue the buffer.
  bool Play(void* data, unsigned length);
  bool Record(void* data, unsigned length);
  bool Stop();
  bool Pause();
  bool Restart();

  // Bytes played or recorded since the device was last reset; the last one
  // known once stopped or released.
  unsigned Position();
  // Buffers queued and not handed back yet.
  int QueuedBuffers();

  // The level (0 to 15) for speakers and wave-out at the next Init.
  void set_SpeakerVolume(int level);
  std::string get_ErrorText() const;
  CWaveDeviceState get_State() const { return static_cast<CWaveDeviceState>(state_.load()); }

  // [Audio] "Playback Rate" and "Pitch" as 16.16 fixed-point factors.
  static uint32_t ReadPlaybackRate();
  static uint32_t ReadPitch();
  // The platform's text for a sound result, at most 255 characters.
  static std::string GetDeviceErrorText(plat::SoundResult code, bool output);

  plat::Event PlayStoppedEvent;
  plat::Event PlayPausedEvent;
  plat::Event PlayRestartedEvent;
  plat::Event PlayDoneEvent;
  plat::Event RecordStartedEvent;
  plat::Event RecordStoppedEvent;
  plat::Event RecordDoneEvent;

 private:
  void PlayCallback(plat::WaveMessage msg, plat::WaveBuffer* hdr);
  void RecordCallback(plat::WaveMessage msg, plat::WaveBuffer* hdr);
  // Takes the free header for one more queued buffer, set up for `data`.
  plat::WaveBuffer* TakeHeader(void* data, unsigned length);
  void GiveBackHeader();  // the buffer was refused
  void SetError(const std::string& text);
  void SetDeviceError(plat::SoundResult code, bool output);
  plat::SoundResult OutReset();
  plat::SoundResult InReset();

  std::atomic<int> speaker_level_{0};
  std::atomic<int> microphone_level_{0};
  std::atomic<unsigned> position_{0};
  std::atomic<int> state_{WaveDeviceClosed};

  std::recursive_mutex dev_mu_;  // the operations, one at a time
  std::unique_ptr<plat::WaveOut> out_;
  std::unique_ptr<plat::WaveIn> in_;

  std::mutex slot_mu_;  // the slots and the count, shared with the callbacks
  plat::WaveBuffer headers_[2];
  plat::WaveBuffer* slots_[2] = {&headers_[0], &headers_[1]};
  int queued_ = 0;

  mutable std::mutex error_mu_;
  std::string error_text_;

  uint32_t saved_speaker_ = 0;
  uint32_t saved_wave_ = 0;
  uint32_t saved_microphone_ = 0;
  std::atomic<bool> speaker_set_{false};  // covers wave-out too
  std::atomic<bool> microphone_set_{false};
};
