// Volume controls of the PC's first mixer: the speakers (master output), the
// wave-out source feeding them and the microphone source of the recording
// input. Every call opens the mixer, works and closes it again; no state is
// kept, so any thread may call.
//
// Two forms: a packed value (low 16 bits the first channel, high 16 bits the
// second, each 0 to 0xFFFF) and a level 0 to 15 (each channel level x
// 0x1111). A failure (no mixer, no such line, no volume control, a disabled
// control) makes a set do nothing and a get answer 0.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/audio.h"

// Component types of the three lines.
constexpr uint32_t kMixerSpeakers = 4;
constexpr uint32_t kMixerWaveOut = 0x1008;
constexpr uint32_t kMixerMicrophone = 0x1003;

// The control found and its current values, one per channel of the line
// (however many channels the line has).
struct MixerVolumeDetails {
  plat::MixerVolumeControl control;
  std::vector<uint32_t> values;
};

// Finds the volume control of componentType and reads its values. kOk on
// success; kError (1) for a disabled control; the mixer's code otherwise.
plat::SoundResult FindMixerVolumeControl(plat::Mixer& mixer, uint32_t componentType,
                                         MixerVolumeDetails* details);

void SetSpeakerVolumeRaw(uint32_t packed);
void SetWaveVolumeRaw(uint32_t packed);
void SetMicrophoneVolumeRaw(uint32_t packed);
uint32_t GetSpeakerVolumeRaw();
uint32_t GetWaveVolumeRaw();
uint32_t GetMicrophoneVolumeRaw();

// Levels outside 0 to 15 are taken as the nearest of them.
void SetSpeakerVolume(int level);
void SetWaveVolume(int level);
void SetMicrophoneVolume(int level);
int GetSpeakerVolume();
int GetWaveVolume();
int GetMicrophoneVolume();

// level x 0x11111111, and back (first channel / 0x1111).
uint32_t PackedFromLevel(int level);
int LevelFromPacked(uint32_t packed);
