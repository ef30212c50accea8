/*
 * Checks the volume functions against a fake audio backend whose lines can be set, removed or
 * disabled. Tests write through the public functions and look at the fake's channel values, or
 * plant values in the fake and read them back through the getters. Some call
 * FindMixerVolumeControl directly to see the result code that the getters and setters hide.
 */
#include "wave/mixer_volume.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/audio_fake.h"

using plat::MixerComponent;

namespace {

// gtest builds a new fixture object for each test, so every test starts with its own fake and no
// line changes carry over. The fake must be installed before the first volume call, since the
// mixer is looked up through the current backend.
class MixerTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::SetAudioBackend(fake); }
  void TearDown() override { plat::SetAudioBackend(nullptr); }
  std::shared_ptr<plat::FakeAudio> fake = std::make_shared<plat::FakeAudio>();
};

TEST_F(MixerTest, LevelsSetBothChannelsAndReadBackFromTheFirst) {
  SetSpeakerVolume(15);
  EXPECT_EQ(fake->LineValues(MixerComponent::kSpeakers), (std::vector<uint32_t>{0xFFFF, 0xFFFF}));
  SetSpeakerVolume(0);
  EXPECT_EQ(fake->LineValues(MixerComponent::kSpeakers), (std::vector<uint32_t>{0, 0}));
  SetWaveVolume(3);
  EXPECT_EQ(fake->LineValues(MixerComponent::kWaveOut), (std::vector<uint32_t>{0x3333, 0x3333}));
  // Still 0 from the step before: setting wave-out must not move the speakers.
  EXPECT_EQ(fake->LineValues(MixerComponent::kSpeakers), (std::vector<uint32_t>{0, 0}));

  fake->SetLine(MixerComponent::kSpeakers, {8 * 0x1111, 0});
  EXPECT_EQ(GetSpeakerVolume(), 8);
  // 0x8887, one below level 8, rounds down to 7. The full second channel shows that the level
  // comes from the first alone.
  fake->SetLine(MixerComponent::kSpeakers, {8 * 0x1111 - 1, 0xFFFF});
  EXPECT_EQ(GetSpeakerVolume(), 7);
  // Out of range levels are the nearest level, never a wrapped value.
  SetSpeakerVolume(16);
  EXPECT_EQ(fake->LineValues(MixerComponent::kSpeakers), (std::vector<uint32_t>{0xFFFF, 0xFFFF}));
  SetSpeakerVolume(-3);
  EXPECT_EQ(fake->LineValues(MixerComponent::kSpeakers), (std::vector<uint32_t>{0, 0}));
}

TEST_F(MixerTest, PackedValuesSplitIntoTheTwoChannels) {
  SetSpeakerVolumeRaw(0x8000FFFF);
  EXPECT_EQ(fake->LineValues(MixerComponent::kSpeakers), (std::vector<uint32_t>{0xFFFF, 0x8000}));
  EXPECT_EQ(GetSpeakerVolumeRaw(), 0x8000FFFFu);
  // A single-channel line takes the low half and reads back without a high word.
  SetMicrophoneVolumeRaw(0x12345678);
  EXPECT_EQ(fake->LineValues(MixerComponent::kMicrophone), std::vector<uint32_t>{0x5678});
  EXPECT_EQ(GetMicrophoneVolumeRaw(), 0x5678u);
}

TEST_F(MixerTest, LinesWithManyChannelsKeepTheRestAsTheyAre) {
  std::vector<uint32_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  fake->SetLine(MixerComponent::kSpeakers, eight);
  SetSpeakerVolumeRaw(0x00200010);
  // Only the first two channels change; 3 to 8 survive because the set starts from the values it
  // has just read.
  EXPECT_EQ(fake->LineValues(MixerComponent::kSpeakers), (std::vector<uint32_t>{0x10, 0x20, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(GetSpeakerVolumeRaw(), 0x00200010u);

  std::unique_ptr<plat::Mixer> m;
  ASSERT_EQ(fake->OpenMixer(0, &m), plat::SoundResult::kOk);
  MixerVolumeDetails d;
  ASSERT_EQ(FindMixerVolumeControl(*m, kMixerSpeakers, &d), plat::SoundResult::kOk);
  EXPECT_EQ(d.control.channels, 8u);
  EXPECT_EQ(d.values.size(), 8u);
}

TEST_F(MixerTest, MissingOrDisabledControlsAreLeftAlone) {
  fake->RemoveLine(MixerComponent::kMicrophone);
  SetMicrophoneVolume(15);
  EXPECT_EQ(GetMicrophoneVolumeRaw(), 0u);
  EXPECT_EQ(GetMicrophoneVolume(), 0);
  // The speakers keep the fake's starting values, so the write to the missing microphone did not
  // land on another line.
  EXPECT_EQ(fake->LineValues(MixerComponent::kSpeakers), (std::vector<uint32_t>{0x8000, 0x8000}));

  fake->SetLine(MixerComponent::kWaveOut, {0x1000, 0x2000}, /*disabled=*/true);
  SetWaveVolume(15);
  EXPECT_EQ(fake->LineValues(MixerComponent::kWaveOut), (std::vector<uint32_t>{0x1000, 0x2000}));
  // 0 although the line holds 0x1000 and 0x2000: the lookup ends with kError before any value is
  // read.
  EXPECT_EQ(GetWaveVolumeRaw(), 0u);
  std::unique_ptr<plat::Mixer> m;
  ASSERT_EQ(fake->OpenMixer(0, &m), plat::SoundResult::kOk);
  MixerVolumeDetails d;
  EXPECT_EQ(FindMixerVolumeControl(*m, kMixerWaveOut, &d), plat::SoundResult::kError);
  // 0x1234 is none of the three component types, so it is refused before the mixer is asked.
  EXPECT_EQ(FindMixerVolumeControl(*m, 0x1234, &d), plat::SoundResult::kInvalidLine);
}

TEST_F(MixerTest, WithoutAMixerGetsAreZeroAndSetsDoNothing) {
  fake->SetMixerPresent(false);
  SetSpeakerVolume(15);
  SetWaveVolumeRaw(0xFFFFFFFF);
  SetMicrophoneVolume(15);
  EXPECT_EQ(GetSpeakerVolumeRaw(), 0u);
  EXPECT_EQ(GetWaveVolume(), 0);
  EXPECT_EQ(GetMicrophoneVolume(), 0);
  fake->SetMixerPresent(true);
  // With the mixer back, both channels still hold 0x8000, so the sets made without it left nothing
  // behind to be applied later.
  EXPECT_EQ(GetSpeakerVolumeRaw(), 0x80008000u);
}

}  // namespace
