// A scripted sound back end for tests. Nothing moves by itself: the test
// hands queued output buffers back as played (CompleteOutput) and fills
// queued input buffers (FeedInput); the device's callback then runs on the
// test's thread. Failures can be scripted per operation, opens can be
// refused (for instance as "allocated"), and the mixer is a table of lines.
// Tests install it with SetAudioBackend.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace plat {

class FakeAudio : public AudioBackend {
 public:
  enum class Op {
    kPrepare, kUnprepare, kQueue /* Write, AddBuffer */, kPause /* Pause, Stop */,
    kResume /* Restart, Start */, kReset, kPosition, kClose, kSetPitch, kSetPlaybackRate,
  };

  FakeAudio();
  const char* Name() const override { return "fake"; }
  SoundResult OpenOut(const PcmFormat& f, WaveCallback cb, std::unique_ptr<WaveOut>* out) override;
  SoundResult OpenIn(const PcmFormat& f, WaveCallback cb, std::unique_ptr<WaveIn>* out) override;
  SoundResult OpenMixer(unsigned index, std::unique_ptr<Mixer>* out) override;
  // Records the sound instead of playing it.
  bool PlaySync(const PcmFormat& f, const void* data, size_t bytes) override;

  // --- Script ---------------------------------------------------------------
  // The next `times` opens (either direction) answer `code`.
  void FailOpens(SoundResult code, int times);
  // The next `times` calls of `op` on an output (or input) device answer
  // `code` and do nothing else.
  void FailNext(bool output, Op op, SoundResult code, int times = 1);
  void SetOutputCapabilities(uint32_t caps);
  // What PlaySync answers (true by default).
  void SetPlaySyncResult(bool ok);

  // --- Driving --------------------------------------------------------------
  // Hands the oldest queued output buffer back as played; its bytes are
  // appended to Played(). False when none is queued or output is paused.
  bool CompleteOutput();
  // Copies up to n bytes into the oldest queued input buffer; it is handed
  // back when full, or at once with `finish`. False when none is queued or
  // input is not started. *taken (when given) gets the bytes copied.
  bool FeedInput(const void* data, size_t n, bool finish = false, size_t* taken = nullptr);

  // --- Looking --------------------------------------------------------------
  bool IsOpen(bool output);
  size_t Queued(bool output);
  int OpenAttempts(bool output) const;
  int Opens(bool output) const;          // successful
  PcmFormat LastFormat(bool output) const;
  std::string Played() const;            // every output byte handed back as played
  uint32_t Pitch() const;                // last set (0: never)
  uint32_t PlaybackRate() const;
  // One line per call: "out.open", "out.write", "in.reset", "sound", ...
  std::vector<std::string> Log() const;
  void ClearLog();
  // The PCM of every PlaySync, in order.
  std::vector<std::string> Sounds() const;

  // --- Mixer ----------------------------------------------------------------
  // Without a mixer every OpenMixer fails. With one, a line that is set has
  // one value per channel; a missing line is refused.
  void SetMixerPresent(bool present);
  void SetLine(MixerComponent line, std::vector<uint32_t> values, bool disabled = false);
  void RemoveLine(MixerComponent line);
  std::vector<uint32_t> LineValues(MixerComponent line) const;

  struct State;  // shared with the devices it opened

 private:
  std::shared_ptr<State> s_;
};

}  // namespace plat
