// Sound: wave output, wave input and the mixer, behind one interface with
// three back ends.
//
//   VQ_AUDIO        alsa (default) | file
//   VQ_AUDIO_OUT    file back end: output appends the PCM it would have
//                   played to this file
//   VQ_AUDIO_IN     file back end: input reads PCM from this file, from its
//                   start at every opening; at its end no more data comes
//   VQ_AUDIO_PACE   file back end: realtime (default) moves bytes at the
//                   format's byte rate, fast as quickly as it can
//
// The device model: buffers (WaveBuffer) are prepared, queued and handed
// back in the order they were queued; each one handed back is marked done
// and reported to the device's callback (the output's kOutDone, the input's
// kInData). Callbacks of one device never run at the same time; they run on
// the device's own thread (at least 256 KiB of stack), or on the thread of a
// Reset for the buffers it hands back, or on the calling thread of the fake
// back end's test controls. A callback must not call back into its device.
//
// Results keep the numbers the system's traces and checks know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat {

enum class SoundResult : uint32_t {
  kOk = 0,
  kError = 1,
  kBadDevice = 2,       // no such device (no sound card, no file named)
  kNotEnabled = 3,
  kAllocated = 4,       // in use by another program
  kInvalidHandle = 5,   // the device is not open
  kNoDriver = 6,
  kNoMemory = 7,
  kNotSupported = 8,
  kInvalidParam = 11,
  kBadFormat = 32,      // the device cannot take this format
  kStillPlaying = 33,   // the buffer (or a buffer of the device) is queued
  kUnprepared = 34,     // the buffer was not prepared
  kInvalidLine = 1024,  // mixer: no such line
  kInvalidControl = 1025,
};

constexpr uint32_t Code(SoundResult r) { return static_cast<uint32_t>(r); }

// The platform's text for a result, for output or input devices; at most
// 255 characters.
std::string SoundErrorText(SoundResult code, bool output);

// Linear PCM, interleaved, little-endian.
struct PcmFormat {
  uint16_t channels = 1;
  uint32_t samples_per_sec = 8000;
  uint16_t bits_per_sample = 16;
  uint16_t block_align = 2;
  uint32_t avg_bytes_per_sec = 16000;
};
// kOk, or kBadFormat for what no back end plays (channels 1..8, rate
// 1000..192000, 8 or 16 bits, consistent alignment and byte rate).
SoundResult CheckFormat(const PcmFormat& f);

// One buffer handed to a device. The caller owns it and the memory it names;
// both must stay alive, untouched, while the buffer is queued.
struct WaveBuffer {
  void* data = nullptr;
  uint32_t length = 0;          // bytes to play, or room to record into
  uint32_t bytes_recorded = 0;  // input: bytes filled when handed back
  uintptr_t user = 0;
  uint32_t flags = 0;           // kWaveBuffer* below; managed by the device
  uint32_t loops = 1;
};
constexpr uint32_t kWaveBufferDone = 0x01;
constexpr uint32_t kWaveBufferPrepared = 0x02;
constexpr uint32_t kWaveBufferQueued = 0x10;

enum class WaveMessage : unsigned {
  kOutOpen = 0x3BB,
  kOutClose = 0x3BC,
  kOutDone = 0x3BD,
  kInOpen = 0x3BE,
  kInClose = 0x3BF,
  kInData = 0x3C0,
};
// The buffer is null for the open and close messages.
using WaveCallback = std::function<void(WaveMessage, WaveBuffer*)>;

// Output capabilities.
constexpr uint32_t kWaveCapsPitch = 0x0001;
constexpr uint32_t kWaveCapsPlaybackRate = 0x0002;

// Every operation on a closed device answers kInvalidHandle.
class WaveOut {
 public:
  virtual ~WaveOut() = default;  // resets and closes when still open
  virtual SoundResult Prepare(WaveBuffer* b) = 0;
  // kStillPlaying while queued; a buffer never prepared is fine.
  virtual SoundResult Unprepare(WaveBuffer* b) = 0;
  // Queues a prepared buffer; playing starts at once unless paused.
  virtual SoundResult Write(WaveBuffer* b) = 0;
  virtual SoundResult Pause() = 0;
  virtual SoundResult Restart() = 0;
  // Stops, hands every queued buffer back as done (before it returns),
  // clears a pause and sets the position to 0.
  virtual SoundResult Reset() = 0;
  // Bytes played since open or the last Reset.
  virtual SoundResult GetPosition(uint32_t* bytes) = 0;
  // kStillPlaying while buffers are queued (Reset first).
  virtual SoundResult Close() = 0;
  virtual uint32_t Capabilities() = 0;
  // 16.16 fixed-point factors; kNotSupported without the capability.
  virtual SoundResult SetPitch(uint32_t factor) = 0;
  virtual SoundResult SetPlaybackRate(uint32_t factor) = 0;
};

class WaveIn {
 public:
  virtual ~WaveIn() = default;
  virtual SoundResult Prepare(WaveBuffer* b) = 0;
  virtual SoundResult Unprepare(WaveBuffer* b) = 0;
  // Queues a prepared buffer to be filled; bytes_recorded starts at 0.
  virtual SoundResult AddBuffer(WaveBuffer* b) = 0;
  // Capturing fills the queued buffers in order, each handed back when full.
  virtual SoundResult Start() = 0;
  // Stops capturing; the buffers stay queued and a partly filled one goes
  // on filling at the next Start, so nothing captured is dropped.
  virtual SoundResult Stop() = 0;
  // Stops and hands every queued buffer back as done with what it holds;
  // position 0.
  virtual SoundResult Reset() = 0;
  // Bytes captured since open or the last Reset.
  virtual SoundResult GetPosition(uint32_t* bytes) = 0;
  virtual SoundResult Close() = 0;
};

// The mixer's lines by their component types.
enum class MixerComponent : uint32_t {
  kSpeakers = 4,         // the speakers (master output) destination
  kWaveOut = 0x1008,     // the wave-out source feeding the speakers
  kMicrophone = 0x1003,  // the microphone source of the recording input
};

struct MixerVolumeControl {
  uint32_t id = 0;
  uint32_t channels = 0;  // of the line; may be more than two
  bool disabled = false;
};

// One value per channel, each 0 to 0xFFFF.
class Mixer {
 public:
  virtual ~Mixer() = default;
  // The volume control of that line; kInvalidLine when the line is missing,
  // kInvalidControl when it has no volume.
  virtual SoundResult FindVolume(MixerComponent line, MixerVolumeControl* out) = 0;
  virtual SoundResult GetVolume(const MixerVolumeControl& c, std::vector<uint32_t>* values) = 0;
  // values.size() must be the control's channel count.
  virtual SoundResult SetVolume(const MixerVolumeControl& c, const std::vector<uint32_t>& values) = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;
  virtual const char* Name() const = 0;
  // Opens the default output or input for the format. The callback gets the
  // open message before this returns.
  virtual SoundResult OpenOut(const PcmFormat& f, WaveCallback cb, std::unique_ptr<WaveOut>* out) = 0;
  virtual SoundResult OpenIn(const PcmFormat& f, WaveCallback cb, std::unique_ptr<WaveIn>* out) = 0;
  // Mixer `index` (0 is the first); kBadDevice when there is none.
  virtual SoundResult OpenMixer(unsigned index, std::unique_ptr<Mixer>* out) = 0;
  // Plays PCM through the default output and returns when it has been
  // played. False when the output is busy (no waiting) or fails.
  virtual bool PlaySync(const PcmFormat& f, const void* data, size_t bytes);
};

// The back end of the process: the one installed, else a fresh one of the
// kind VQ_AUDIO names (so a change of the variables takes effect at the
// next call).
std::shared_ptr<AudioBackend> CurrentAudio();
// Installs a back end for the whole process; null goes back to VQ_AUDIO.
void SetAudioBackend(std::shared_ptr<AudioBackend> backend);
// "alsa" or "file"; anything else gives the ALSA one.
std::shared_ptr<AudioBackend> MakeAudioBackend(const std::string& kind);

// Plays a PCM WAV file synchronously through the current back end: no
// default sound when the file is missing or not playable, no waiting when
// the device is busy. A relative name is looked for in the current folder,
// then in ResourceDir(). True when it was played.
bool PlaySoundFile(const std::string& name);

}  // namespace plat
