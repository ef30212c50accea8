/*
 * Reads and sets mixer volumes in three layers: levels are turned into packed values, packed
 * values into channel values, and these go to the control that FindMixerVolumeControl looks up.
 * SetRaw and GetRaw open the mixer anew for each call, and the unique_ptr closes it on every
 * return path. A set reads the current values first, because it writes back the whole channel
 * list.
 */
#include "wave/mixer_volume.h"

#include <algorithm>
#include <memory>

using plat::SoundResult;

namespace {

// On false *line stays unassigned, so the result must be tested before it is used.
bool LineOf(uint32_t componentType, plat::MixerComponent* line) {
  switch (componentType) {
    case kMixerSpeakers: *line = plat::MixerComponent::kSpeakers; return true;
    case kMixerWaveOut: *line = plat::MixerComponent::kWaveOut; return true;
    case kMixerMicrophone: *line = plat::MixerComponent::kMicrophone; return true;
    default: return false;
  }
}

std::unique_ptr<plat::Mixer> OpenFirstMixer() {
  std::unique_ptr<plat::Mixer> m;
  if (plat::CurrentAudio()->OpenMixer(0, &m) != SoundResult::kOk) return nullptr;
  return m;
}

void SetRaw(uint32_t componentType, uint32_t packed) {
  auto mixer = OpenFirstMixer();
  if (!mixer) return;
  MixerVolumeDetails d;
  if (FindMixerVolumeControl(*mixer, componentType, &d) != SoundResult::kOk) return;
  // Channels beyond the second keep the values just read.
  if (d.values.size() >= 1) d.values[0] = packed & 0xFFFF;
  // 0x00200010 puts 0x10 in the first channel and 0x20 here; a one-channel line drops the high
  // half.
  if (d.values.size() >= 2) d.values[1] = packed >> 16;
  mixer->SetVolume(d.control, d.values);
}

uint32_t GetRaw(uint32_t componentType) {
  auto mixer = OpenFirstMixer();
  if (!mixer) return 0;
  MixerVolumeDetails d;
  if (FindMixerVolumeControl(*mixer, componentType, &d) != SoundResult::kOk) return 0;
  // Masked so that a value above 16 bits cannot spill into the second channel's half of the sum.
  uint32_t first = d.values.size() >= 1 ? d.values[0] & 0xFFFF : 0;
  uint32_t second = d.values.size() >= 2 ? d.values[1] & 0xFFFF : 0;
  return first + second * 0x10000;
}

}  // namespace

SoundResult FindMixerVolumeControl(plat::Mixer& mixer, uint32_t componentType, MixerVolumeDetails* details) {
  if (!details) return SoundResult::kInvalidParam;
  plat::MixerComponent line;
  if (!LineOf(componentType, &line)) return SoundResult::kInvalidLine;
  plat::MixerVolumeControl c;
  SoundResult r = mixer.FindVolume(line, &c);
  if (r != SoundResult::kOk) return r;
  // Tested before *details is touched, so up to here a failure leaves the caller's struct as it
  // was.
  if (c.disabled) return SoundResult::kError;
  details->control = c;
  // Room for every channel of the line, however many it has.
  details->values.assign(c.channels, 0);
  r = mixer.GetVolume(c, &details->values);
  // Keeps one value per channel, which SetRaw relies on when it hands the list back to SetVolume.
  if (r == SoundResult::kOk && details->values.size() != c.channels) details->values.resize(c.channels, 0);
  return r;
}

void SetSpeakerVolumeRaw(uint32_t packed) { SetRaw(kMixerSpeakers, packed); }
void SetWaveVolumeRaw(uint32_t packed) { SetRaw(kMixerWaveOut, packed); }
void SetMicrophoneVolumeRaw(uint32_t packed) { SetRaw(kMixerMicrophone, packed); }
uint32_t GetSpeakerVolumeRaw() { return GetRaw(kMixerSpeakers); }
uint32_t GetWaveVolumeRaw() { return GetRaw(kMixerWaveOut); }
uint32_t GetMicrophoneVolumeRaw() { return GetRaw(kMixerMicrophone); }

// Clamped while still signed, as -3 would otherwise become a huge unsigned number. Level 3 gives
// 0x33333333, and 15 gives 0xFFFFFFFF, which just fits 32 bits.
uint32_t PackedFromLevel(int level) { return uint32_t(std::clamp(level, 0, 15)) * 0x11111111u; }
// The division rounds down: 0x8888 is level 8, 0x8887 is still 7.
int LevelFromPacked(uint32_t packed) { return int((packed & 0xFFFF) / 0x1111); }

void SetSpeakerVolume(int level) { SetSpeakerVolumeRaw(PackedFromLevel(level)); }
void SetWaveVolume(int level) { SetWaveVolumeRaw(PackedFromLevel(level)); }
void SetMicrophoneVolume(int level) { SetMicrophoneVolumeRaw(PackedFromLevel(level)); }
int GetSpeakerVolume() { return LevelFromPacked(GetSpeakerVolumeRaw()); }
int GetWaveVolume() { return LevelFromPacked(GetWaveVolumeRaw()); }
int GetMicrophoneVolume() { return LevelFromPacked(GetMicrophoneVolumeRaw()); }
