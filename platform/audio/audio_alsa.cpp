// The ALSA back end: the "default" PCM device for wave output and input, and
// the simple-mixer controls of the "default" control device for the mixer:
// speakers "Master", wave-out "PCM" (playback volumes), microphone "Mic" or
// else "Capture" (capture volumes).
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <iterator>
#include <vector>

#include "platform/audio.h"
#include "platform/audio_detail.h"

namespace plat {
namespace {

// The library prints its own complaints (no card, no such control) to
// stderr; our callers get result codes instead.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// The handler is global to alsa-lib, so it is set once per process. OpenPcm and OpenMixer both
// call this before their first ALSA call, so that even a failed open prints nothing.
void InitAlsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(QuietAlsa); });
}

// Takes the negative errno value that snd_pcm_open returns, hence the negation. EAGAIN counts as
// busy because the open is non-blocking.
SoundResult FromOpenError(int err) {
  switch (-err) {
    case EBUSY:
    case EAGAIN: return SoundResult::kAllocated;
    case ENOMEM: return SoundResult::kNoMemory;
    case EINVAL: return SoundResult::kBadFormat;
    default: return SoundResult::kBadDevice;
  }
}

// Owns the PCM handle from construction on: the destructor discards what is still buffered and
// closes it. Sizes cross the WaveDriver interface in bytes while ALSA counts frames, so each
// method converts through frame_.
class AlsaDriver : public detail::WaveDriver {
 public:
  AlsaDriver(snd_pcm_t* pcm, bool output, const PcmFormat& f, bool can_pause)
      : pcm_(pcm), output_(output), frame_(f.block_align), can_pause_(can_pause) {
    // At 44100 Hz this is 882 frames, or 3528 bytes in 16-bit stereo. Building the chunk from
    // whole frames means a full chunk loses nothing to the division in Transfer.
    size_t frames = std::max<uint32_t>(f.samples_per_sec / 50, 1);  // 20 ms
    chunk_ = frames * frame_;
  }
  ~AlsaDriver() override {
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }

  size_t ChunkBytes() const override { return chunk_; }

  // May move less than n, and always whole frames unless n is below one frame. With 4-byte frames,
  // n = 10 asks for 2 frames and answers at most 8.
  long Transfer(void* data, size_t n) override {
    snd_pcm_uframes_t frames = n / frame_;
    if (frames == 0) {
      // A piece smaller than a frame cannot be played: pass over it.
      if (!output_) std::memset(data, 0, n);
      // Answering 0 would tell the caller that the input has ended, so the odd bytes are reported
      // as moved.
      return long(n);
    }
    // The limit keeps a device that recovers but never moves data from holding the caller forever.
    // The waits add at most 8 x 100 ms before -1 is answered. A successful recovery uses up a try
    // as well, then repeats the same transfer.
    for (int tries = 0; tries < 8; ++tries) {
      snd_pcm_sframes_t r = output_ ? snd_pcm_writei(pcm_, data, frames) : snd_pcm_readi(pcm_, data, frames);
      if (r > 0) return long(size_t(r) * frame_);
      if (r == 0 || r == -EAGAIN) {
        snd_pcm_wait(pcm_, 100);
        continue;
      }
      // Under- and overruns, and waking from suspend.
      if (snd_pcm_recover(pcm_, int(r), 1) < 0) return -1;
    }
    return -1;
  }

  // ALSA accepts a pause only from the running state. When an output cannot pause, paused_ stays
  // false, the device plays out what it already holds, and Resume has nothing to undo.
  void Pause() override {
    if (!output_) {
      snd_pcm_drop(pcm_);
    } else if (can_pause_ && snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING) {
      paused_ = snd_pcm_pause(pcm_, 1) == 0;
    }
  }
  void Resume() override {
    if (!output_) {
      // The drop in Pause leaves the stream in its setup state, where reads fail until it is
      // prepared again.
      snd_pcm_prepare(pcm_);
    } else if (paused_) {
      // If the device refuses to continue, its buffered sound is given up so that the stream can
      // accept writes again.
      if (snd_pcm_pause(pcm_, 0) < 0) {
        snd_pcm_drop(pcm_);
        snd_pcm_prepare(pcm_);
      }
      paused_ = false;
    }
  }
  void Drop() override {
    snd_pcm_drop(pcm_);
    // Without this the next write would fail, since a dropped stream is no longer prepared and
    // snd_pcm_recover does not mend that state.
    snd_pcm_prepare(pcm_);
    paused_ = false;
  }
  uint64_t Pending() override {
    if (!output_) return 0;
    snd_pcm_sframes_t d = 0;
    // The delay is in frames and can be negative after an underrun, which counts as nothing
    // pending. A delay of 1600 frames of 16-bit mono gives 3200 bytes.
    if (snd_pcm_delay(pcm_, &d) < 0 || d < 0) return 0;
    return uint64_t(d) * frame_;
  }

 private:
  snd_pcm_t* pcm_;
  bool output_;
  size_t frame_;
  size_t chunk_ = 0;
  bool can_pause_;
  bool paused_ = false;
};

// On kOk the caller owns *pcm; on any other result there is no handle left to close.
SoundResult OpenPcm(const PcmFormat& f, bool output, snd_pcm_t** pcm, bool* can_pause) {
  InitAlsa();
  if (CheckFormat(f) != SoundResult::kOk) return SoundResult::kBadFormat;
  // Non-blocking open, so a device held by someone else is refused at once.
  int rc = snd_pcm_open(pcm, "default", output ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE,
                        SND_PCM_NONBLOCK);
  if (rc < 0) return FromOpenError(rc);
  // Back to blocking mode, so that reads and writes in Transfer wait for the device instead of
  // returning -EAGAIN at once.
  snd_pcm_nonblock(*pcm, 0);
  snd_pcm_format_t fmt = f.bits_per_sample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
  // The 1 lets ALSA resample when the hardware lacks the rate; the last argument is the wanted
  // latency in microseconds, 0.2 s.
  rc = snd_pcm_set_params(*pcm, fmt, SND_PCM_ACCESS_RW_INTERLEAVED, f.channels, f.samples_per_sec, 1,
                          200000);
  if (rc < 0) {
    snd_pcm_close(*pcm);
    *pcm = nullptr;
    return SoundResult::kBadFormat;
  }
  snd_pcm_hw_params_t* hw = nullptr;
  *can_pause = false;
  // Pause support is known only once the parameters are set. If the query fails the open still
  // succeeds, with the device treated as unable to pause.
  if (snd_pcm_hw_params_malloc(&hw) == 0) {
    if (snd_pcm_hw_params_current(*pcm, hw) == 0) *can_pause = snd_pcm_hw_params_can_pause(hw) == 1;
    snd_pcm_hw_params_free(hw);
  }
  return SoundResult::kOk;
}

// --- Mixer -----------------------------------------------------------------

class AlsaMixer : public Mixer {
 public:
  explicit AlsaMixer(snd_mixer_t* h) : h_(h) {}
  ~AlsaMixer() override { snd_mixer_close(h_); }

  // Tries the names in order and takes the first element that has a volume in the wanted
  // direction. Each success registers a new id, even for a line found before, and earlier ids stay
  // valid. On failure *out is left untouched.
  SoundResult FindVolume(MixerComponent line, MixerVolumeControl* out) override {
    if (!out) return SoundResult::kInvalidParam;
    struct Candidate {
      const char* name;
      bool capture;
    };
    static const Candidate kSpeakers[] = {{"Master", false}};
    static const Candidate kWave[] = {{"PCM", false}};
    static const Candidate kMicrophone[] = {{"Mic", true}, {"Capture", true}};
    const Candidate* first;
    const Candidate* last;
    switch (line) {
      case MixerComponent::kSpeakers: first = std::begin(kSpeakers), last = std::end(kSpeakers); break;
      case MixerComponent::kWaveOut: first = std::begin(kWave), last = std::end(kWave); break;
      case MixerComponent::kMicrophone: first = std::begin(kMicrophone), last = std::end(kMicrophone); break;
      default: return SoundResult::kInvalidLine;
    }
    bool line_found = false;
    for (const Candidate* c = first; c != last; ++c) {
      snd_mixer_selem_id_t* sid;
      snd_mixer_selem_id_alloca(&sid);
      snd_mixer_selem_id_set_index(sid, 0);
      snd_mixer_selem_id_set_name(sid, c->name);
      snd_mixer_elem_t* e = snd_mixer_find_selem(h_, sid);
      if (!e) continue;
      line_found = true;
      bool has = c->capture ? snd_mixer_selem_has_capture_volume(e) : snd_mixer_selem_has_playback_volume(e);
      // Not final: a "Mic" with only a playback volume falls through to "Capture".
      if (!has) continue;
      Control ctl{e, c->capture, {}};
      for (int ch = 0; ch <= SND_MIXER_SCHN_LAST; ++ch) {
        auto id = static_cast<snd_mixer_selem_channel_id_t>(ch);
        if (c->capture ? snd_mixer_selem_has_capture_channel(e, id) : snd_mixer_selem_has_playback_channel(e, id))
          ctl.channels.push_back(id);
      }
      // Keeps the channel count at one or more, so GetVolume and SetVolume have a channel to work
      // on.
      if (ctl.channels.empty()) ctl.channels.push_back(SND_MIXER_SCHN_MONO);
      uint32_t key = next_id_++;
      controls_[key] = ctl;
      out->id = key;
      out->channels = static_cast<uint32_t>(ctl.channels.size());
      out->disabled = snd_mixer_selem_is_active(e) == 0;
      return SoundResult::kOk;
    }
    return line_found ? SoundResult::kInvalidControl : SoundResult::kInvalidLine;
  }

  SoundResult GetVolume(const MixerVolumeControl& c, std::vector<uint32_t>* values) override {
    auto it = controls_.find(c.id);
    if (it == controls_.end() || !values) return SoundResult::kInvalidControl;
    const Control& ctl = it->second;
    long lo = 0, hi = 0;
    if (Range(ctl, &lo, &hi) < 0) return SoundResult::kError;
    values->clear();
    for (auto ch : ctl.channels) {
      long v = 0;
      int rc = ctl.capture ? snd_mixer_selem_get_capture_volume(ctl.elem, ch, &v)
                           : snd_mixer_selem_get_playback_volume(ctl.elem, ch, &v);
      if (rc < 0) return SoundResult::kError;
      // Maps the raw range onto 0 to 0xFFFF, rounding down: in a range of 0 to 64, raw 32 gives
      // 32767. The long long constant keeps the product from overflowing where long is 32 bits,
      // and an empty range gives 0 instead of dividing by zero.
      values->push_back(hi > lo ? uint32_t((std::clamp(v, lo, hi) - lo) * 0xFFFFLL / (hi - lo)) : 0);
    }
    return SoundResult::kOk;
  }

  // Values follow the channel order stored by FindVolume. Channels are set one by one, so a
  // failure partway leaves the earlier ones changed.
  SoundResult SetVolume(const MixerVolumeControl& c, const std::vector<uint32_t>& values) override {
    auto it = controls_.find(c.id);
    if (it == controls_.end()) return SoundResult::kInvalidControl;
    const Control& ctl = it->second;
    if (values.size() != ctl.channels.size()) return SoundResult::kInvalidParam;
    long lo = 0, hi = 0;
    if (Range(ctl, &lo, &hi) < 0) return SoundResult::kError;
    for (size_t i = 0; i < values.size(); ++i) {
      long long v = std::min<uint32_t>(values[i], 0xFFFF);
      // Adding 0x7FFF rounds to the nearest step, which makes up for the rounding down in
      // GetVolume: 32767 in a range of 0 to 64 returns to raw 32, where plain division would give
      // 31.
      long raw = long(lo + (v * (hi - lo) + 0x7FFF) / 0xFFFF);
      int rc = ctl.capture ? snd_mixer_selem_set_capture_volume(ctl.elem, ctl.channels[i], raw)
                           : snd_mixer_selem_set_playback_volume(ctl.elem, ctl.channels[i], raw);
      if (rc < 0) return SoundResult::kError;
    }
    return SoundResult::kOk;
  }

 private:
  struct Control {
    // Belongs to the mixer handle h_ and is valid only while that is open.
    snd_mixer_elem_t* elem;
    bool capture;
    std::vector<snd_mixer_selem_channel_id_t> channels;
  };
  static int Range(const Control& c, long* lo, long* hi) {
    return c.capture ? snd_mixer_selem_get_capture_volume_range(c.elem, lo, hi)
                     : snd_mixer_selem_get_playback_volume_range(c.elem, lo, hi);
  }

  snd_mixer_t* h_;
  std::map<uint32_t, Control> controls_;
  // Starts at 1, so a default MixerVolumeControl, whose id is 0, is answered with kInvalidControl.
  uint32_t next_id_ = 1;
};

class AlsaAudio : public AudioBackend {
 public:
  const char* Name() const override { return "alsa"; }

  SoundResult OpenOut(const PcmFormat& f, WaveCallback cb, std::unique_ptr<WaveOut>* out) override {
    if (!out) return SoundResult::kInvalidParam;
    snd_pcm_t* pcm = nullptr;
    bool can_pause = false;
    SoundResult r = OpenPcm(f, true, &pcm, &can_pause);
    if (r != SoundResult::kOk) return r;
    return detail::OpenCoreOut(std::make_unique<AlsaDriver>(pcm, true, f, can_pause), std::move(cb), out);
  }

  // The direction given to OpenPcm and to AlsaDriver must agree, since the driver picks reads or
  // writes by its own flag.
  SoundResult OpenIn(const PcmFormat& f, WaveCallback cb, std::unique_ptr<WaveIn>* out) override {
    if (!out) return SoundResult::kInvalidParam;
    snd_pcm_t* pcm = nullptr;
    bool can_pause = false;
    SoundResult r = OpenPcm(f, false, &pcm, &can_pause);
    if (r != SoundResult::kOk) return r;
    return detail::OpenCoreIn(std::make_unique<AlsaDriver>(pcm, false, f, can_pause), std::move(cb), out);
  }

  SoundResult OpenMixer(unsigned index, std::unique_ptr<Mixer>* out) override {
    InitAlsa();
    if (!out) return SoundResult::kInvalidParam;
    if (index != 0) return SoundResult::kBadDevice;
    snd_mixer_t* h = nullptr;
    if (snd_mixer_open(&h, 0) < 0) return SoundResult::kBadDevice;
    // The order matters: attach names the card, register adds the simple-element class, and load
    // creates the elements that FindVolume searches.
    if (snd_mixer_attach(h, "default") < 0 || snd_mixer_selem_register(h, nullptr, nullptr) < 0 ||
        snd_mixer_load(h) < 0) {
      snd_mixer_close(h);
      return SoundResult::kBadDevice;
    }
    *out = std::make_unique<AlsaMixer>(h);
    return SoundResult::kOk;
  }
};

}  // namespace

std::shared_ptr<AudioBackend> MakeAlsaAudio() { return std::make_shared<AlsaAudio>(); }

}  // namespace plat
