/*
 * Drives CWaveDevice through playing, recording, pausing, stopping and releasing, and checks what
 * reaches the audio back end, the events, the error text and the trace. The fixture installs a
 * FakeAudio that a test steps by hand, finishing one output buffer or feeding some input bytes at
 * a time, so those results don't depend on timing. Settings and mixer lines have to be in place
 * before the device is built, because its constructor reads the volumes. The last two tests go
 * through the file back end, where buffers finish by themselves and the test has to wait for them.
 */
#include "wave/wave_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_fake.h"
#include "platform/ini.h"
#include "platform/process_resources.h"
#include "platform/isolated_machine.h"
#include "platform/test_clock.h"
#include "platform/wait_until.h"
#include "platform/test_dirs.h"
#include "vqtrace.h"

using plat::MixerComponent;
using plat::SoundResult;
using plat::WaitStatus;

namespace {

// Guards g_trace, since a trace line may come from an audio callback while the test body searches
// the list.
std::mutex g_trace_mu;
std::vector<std::string> g_trace;
void Capture(const char* text, int) {
  std::lock_guard<std::mutex> lk(g_trace_mu);
  g_trace.push_back(text);
}
// Whether a TraceLog line carried `message` (its line feeds become blanks).
bool Traced(std::string message) {
  // A captured line holds a prefix ending in "] " and then the message. The rest after the first
  // "] " must equal the whole message, so a partial match doesn't count. With the line feed
  // replaced, "Wave device open failed: rc=2\n" is looked for with a blank at its end.
  std::replace(message.begin(), message.end(), '\n', ' ');
  std::lock_guard<std::mutex> lk(g_trace_mu);
  return std::any_of(g_trace.begin(), g_trace.end(), [&](const std::string& line) {
    size_t at = line.find("] ");
    return at != std::string::npos && line.compare(at + 2, std::string::npos, message) == 0;
  });
}

// A wait of zero time polls. The device's events reset themselves, so a successful poll also
// clears the event, and asking twice gives true and then false.
bool IsSet(const plat::Event& e) { return plat::WaitOne(e, 0) == WaitStatus::kSignaled; }

// Gives bytes that tell buffers and positions apart: seed 1 starts 101, 114, 127, and seed 2 has
// each byte 101 higher modulo 256. A swapped, shifted or repeated buffer therefore shows up in a
// comparison.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 13 + seed * 101) & 0xFF);
  return s;
}

class WaveDeviceTest : public ::testing::Test {
 protected:
  // Test bodies build their CWaveDevice after this has run, so the device finds the fake and the
  // text resources in place.
  void SetUp() override {
    plat::SetAudioBackend(fake);
    plat::SetProcessResources(plat::ResourceModule::Load("vqlang"));
    {
      // Emptied before the sink goes in, so a test searches just the lines traced since its own
      // start.
      std::lock_guard<std::mutex> lk(g_trace_mu);
      g_trace.clear();
    }
    oldSink_ = SetTraceSinkForTesting(&Capture);
  }
  // Back end, resources and trace sink are global to the process; undoing them here keeps one
  // test's fake out of the next.
  void TearDown() override {
    SetTraceSinkForTesting(oldSink_);
    plat::SetProcessResources(plat::ResourceModule());
    plat::SetAudioBackend(nullptr);
  }
  // A failed ASSERT leaves this helper and not the calling test. Volumes must be set before the
  // device is built, while format, rate and pitch are read at each Init.
  void Set(const char* key, const char* value) {
    ASSERT_TRUE(plat::ProfileWriteValue("Audio", key, value, "vqdc.ini"));
  }
  // Every event of the device that is set now, consuming them.
  std::vector<std::string> Events(CWaveDevice& d) {
    // Names come out in the order of the table, not in the order the events were set. An event set
    // twice since the last call is listed once.
    std::vector<std::string> set;
    const std::pair<const char*, plat::Event*> all[] = {
        {"PlayStopped", &d.PlayStoppedEvent},     {"PlayPaused", &d.PlayPausedEvent},
        {"PlayRestarted", &d.PlayRestartedEvent}, {"PlayDone", &d.PlayDoneEvent},
        {"RecordStarted", &d.RecordStartedEvent}, {"RecordStopped", &d.RecordStoppedEvent},
        {"RecordDone", &d.RecordDoneEvent}};
    for (auto& [name, e] : all)
      if (IsSet(*e)) set.push_back(name);
    return set;
  }
  using Names = std::vector<std::string>;

  TraceSink oldSink_ = nullptr;

  plat_test::IsolatedMachine dir;
  // Shared with the back end, so a test can still ask it for its log and levels after the device
  // has let go of its stream.
  std::shared_ptr<plat::FakeAudio> fake = std::make_shared<plat::FakeAudio>();
};

TEST_F(WaveDeviceTest, PlaysTwoBuffersAtATimeInOrder) {
  CWaveDevice d;
  ASSERT_TRUE(d.InitPlay());
  EXPECT_EQ(d.get_State(), WaveDeviceOpen);
  // The defaults give 8000 samples of 2 bytes, hence 16000 bytes a second.
  plat::PcmFormat f = fake->LastFormat(true);
  EXPECT_EQ(f.samples_per_sec, 8000u);
  EXPECT_EQ(f.channels, 1);
  EXPECT_EQ(f.bits_per_sample, 16);
  EXPECT_EQ(f.avg_bytes_per_sec, 16000u);

  std::string a = Pattern(1000, 1), b = Pattern(600, 2), c = Pattern(400, 3);
  ASSERT_TRUE(d.Play(&a[0], 1000));
  EXPECT_EQ(d.get_State(), WaveDevicePlaying);
  ASSERT_TRUE(d.Play(&b[0], 600));
  // Two buffers are the limit, so the third is turned away with a text, and the two before it stay
  // queued.
  EXPECT_FALSE(d.Play(&c[0], 400));
  EXPECT_EQ(d.get_ErrorText(), plat::LoadText(CWaveDevice::kTextQueueFull));
  EXPECT_FALSE(d.get_ErrorText().empty());
  EXPECT_EQ(fake->Queued(true), 2u);  // both still queued
  EXPECT_EQ(Events(d), Names{});

  ASSERT_TRUE(fake->CompleteOutput());
  EXPECT_EQ(Events(d), Names{"PlayDone"});
  EXPECT_EQ(d.Position(), 1000u);
  // The first completion swapped the two slots, so with one buffer still queued the free header is
  // the one that held a. That keeps the order a, b, c.
  ASSERT_TRUE(d.Play(&c[0], 400));  // the header that came back
  ASSERT_TRUE(fake->CompleteOutput());
  ASSERT_TRUE(fake->CompleteOutput());
  EXPECT_EQ(fake->Played(), a + b + c);
  // Bytes are counted over the whole run and not for each buffer: 1000 + 600 + 400.
  EXPECT_EQ(d.Position(), 2000u);
  // Two buffers finished since the last look, but an event holds one signal, so a caller can't
  // count buffers by PlayDone.
  EXPECT_EQ(Events(d), Names{"PlayDone"});

  // Stopped, the position is the last one known, also after release.
  ASSERT_TRUE(d.Stop());
  EXPECT_EQ(d.get_State(), WaveDeviceOpen);
  EXPECT_EQ(Events(d), Names{"PlayStopped"});
  EXPECT_EQ(d.Position(), 2000u);
  ASSERT_TRUE(d.Release());
  EXPECT_EQ(d.get_State(), WaveDeviceClosed);
  EXPECT_EQ(d.Position(), 2000u);
  EXPECT_FALSE(fake->IsOpen(true));
}

TEST_F(WaveDeviceTest, PauseRestartAndStop) {
  CWaveDevice d;
  ASSERT_TRUE(d.InitPlay());
  EXPECT_TRUE(d.Stop());  // open and idle: nothing to do, no event
  EXPECT_EQ(Events(d), Names{});
  // Pause and Restart need a running or a paused stream; a device that is just open refuses both.
  EXPECT_FALSE(d.Pause());
  EXPECT_FALSE(d.Restart());

  std::string a = Pattern(100, 1), b = Pattern(100, 2), x = Pattern(100, 3);
  ASSERT_TRUE(d.Play(&a[0], 100));
  ASSERT_TRUE(d.Play(&b[0], 100));
  ASSERT_TRUE(d.Pause());
  EXPECT_EQ(d.get_State(), WaveDevicePlayPaused);
  // Pausing again succeeds without reaching the device.
  EXPECT_TRUE(d.Pause());
  EXPECT_EQ(Events(d), Names{"PlayPaused"});
  EXPECT_FALSE(fake->CompleteOutput());

  // Play on a paused device resumes it and leaves the new buffer alone.
  ASSERT_TRUE(d.Play(&x[0], 100));
  EXPECT_EQ(d.get_State(), WaveDevicePlaying);
  EXPECT_EQ(Events(d), Names{"PlayRestarted"});
  // Still a and b: the buffer x was not taken, and the caller has to offer it again.
  EXPECT_EQ(fake->Queued(true), 2u);

  ASSERT_TRUE(d.Pause());
  ASSERT_TRUE(d.Restart());
  EXPECT_EQ(Events(d), (Names{"PlayPaused", "PlayRestarted"}));

  // Buffers handed back by the stop are no PlayDone.
  ASSERT_TRUE(d.Stop());
  // Stop leaves the playing state before it resets the output, and the callback signals PlayDone
  // in that state alone.
  EXPECT_EQ(Events(d), Names{"PlayStopped"});
  EXPECT_EQ(fake->Queued(true), 0u);
  EXPECT_EQ(fake->Played(), "");

  // Playing again after a stop starts over from the first header.
  ASSERT_TRUE(d.Play(&a[0], 100));
  ASSERT_TRUE(d.Play(&b[0], 100));
  ASSERT_TRUE(fake->CompleteOutput());
  // The buffers dropped by the stop add nothing to what was played, and b is still waiting.
  EXPECT_EQ(fake->Played(), a);
}

// An output busy for 3 tries opens at the fourth, after 150 ms of sleep. One busy for 100 is given
// up at the twentieth.
TEST_F(WaveDeviceTest, ADeviceInUseIsTriedTwentyTimes) {
  struct Case {
    bool play;
    int busy;
    bool ok;
    // Id of the text expected on failure: 58196 for a busy output, 58197 for a busy input, 0 where
    // the open succeeds.
    unsigned text;
  } cases[] = {{true, 3, true, 0}, {true, 100, false, 58196}, {false, 100, false, 58197}};
  for (const Case& c : cases) {
    // A new fake for each case starts its count of open attempts at zero.
    auto fresh = std::make_shared<plat::FakeAudio>();
    plat::SetAudioBackend(fresh);
    fresh->FailOpens(SoundResult::kAllocated, c.busy);
    CWaveDevice d;
    plat_test::TestClock clock(plat_test::TestClock::Sleeps::kPass);
    EXPECT_EQ(d.Init(c.play), c.ok);
    const int attempts = c.ok ? c.busy + 1 : 20;
    EXPECT_EQ(fresh->OpenAttempts(c.play), attempts);
    EXPECT_EQ(clock.Slept(), 50u * unsigned(attempts - 1));  // 50 ms between tries
    if (!c.ok) {
      EXPECT_EQ(d.get_ErrorText(), plat::LoadText(c.text));
      EXPECT_FALSE(d.get_ErrorText().empty());
      EXPECT_EQ(d.get_State(), WaveDeviceClosed);
      EXPECT_TRUE(Traced("CWaveDevice device is in use."));
    }
  }
}

TEST_F(WaveDeviceTest, OtherOpenFailuresGiveTheDevicesText) {
  fake->FailOpens(SoundResult::kBadDevice, 1);
  CWaveDevice d;
  EXPECT_FALSE(d.InitPlay());
  // Being in use is the one result that is tried again; a bad device ends the loop at the first
  // try.
  EXPECT_EQ(fake->OpenAttempts(true), 1);
  EXPECT_EQ(d.get_ErrorText(), plat::SoundErrorText(SoundResult::kBadDevice, true));
  EXPECT_TRUE(Traced("Wave device open failed: rc=2\n"));
  // A format the settings make unplayable is refused by the device.
  Set("Channels", "2");
  // The same object can be opened again after a failure, and Init reads the settings anew, so the
  // changed channel count takes effect here.
  EXPECT_FALSE(d.InitPlay());
  EXPECT_EQ(d.get_ErrorText(), plat::SoundErrorText(SoundResult::kBadFormat, true));
}

TEST_F(WaveDeviceTest, ARefusedBufferIsNotCountedAsQueued) {
  struct Case {
    plat::FakeAudio::Op op;
    const char* trace;
  } cases[] = {{plat::FakeAudio::Op::kQueue, "waveOutWrite failed: rc=7\n"},
               {plat::FakeAudio::Op::kPrepare, "waveOutPrepareHeader failed: rc=7\n"}};
  for (const Case& c : cases) {
    CWaveDevice d;
    ASSERT_TRUE(d.InitPlay());
    std::string a = Pattern(100, 1), b = Pattern(100, 2), x = Pattern(100, 3);
    // Two failures are lined up, one for each of the two refused calls below.
    fake->FailNext(true, c.op, SoundResult::kNoMemory, 2);
    EXPECT_FALSE(d.Play(&x[0], 100));
    EXPECT_EQ(d.get_ErrorText(), plat::SoundErrorText(SoundResult::kNoMemory, true));
    EXPECT_TRUE(Traced(c.trace));
    EXPECT_FALSE(d.Play(&x[0], 100));
    // Play enters the playing state before it hands over the buffer, and a refusal doesn't take
    // that back.
    EXPECT_EQ(d.get_State(), WaveDevicePlaying);
    // Both headers are still free for real buffers.
    ASSERT_TRUE(d.Play(&a[0], 100));
    // Had the two refusals been counted, the queue would look full and a would already be turned
    // away.
    ASSERT_TRUE(d.Play(&b[0], 100));
    EXPECT_FALSE(d.Play(&x[0], 100));
    EXPECT_EQ(d.get_ErrorText(), plat::LoadText(CWaveDevice::kTextQueueFull));
    ASSERT_TRUE(fake->CompleteOutput());
    ASSERT_TRUE(fake->CompleteOutput());
    EXPECT_EQ(fake->Played(), a + b);
    // Released while its own fake is still the back end; the next case then starts with an empty
    // record of played bytes.
    ASSERT_TRUE(d.Release());
    fake = std::make_shared<plat::FakeAudio>();
    plat::SetAudioBackend(fake);
  }
}

TEST_F(WaveDeviceTest, RecordsAfterTheBeepInTwoBuffers) {
  CWaveDevice d;
  ASSERT_TRUE(d.InitRecord());
  // The beep is played through the output before the input opens.
  std::vector<std::string> log = fake->Log();
  auto sound = std::find(log.begin(), log.end(), "sound");
  auto open = std::find(log.begin(), log.end(), "in.open");
  ASSERT_NE(sound, log.end());
  EXPECT_LT(sound - log.begin(), open - log.begin());
  ASSERT_EQ(fake->Sounds().size(), 1u);
  // 8000 samples a second for 0.15 s are 1200 samples, or 2400 bytes.
  EXPECT_EQ(fake->Sounds()[0].size(), 2400u);  // 150 ms at 8 kHz, 16-bit

  std::string a(64, '.'), b(64, '.'), c(64, '.');
  // No data or no length is refused before the state changes, so the device is still just open for
  // the first real buffer.
  EXPECT_FALSE(d.Record(nullptr, 64));
  EXPECT_FALSE(d.Record(&a[0], 0));
  ASSERT_TRUE(d.Record(&a[0], 64));
  EXPECT_EQ(d.get_State(), WaveDeviceRecording);
  ASSERT_TRUE(d.Record(&b[0], 64));
  // Both calls set RecordStarted, which shows as one signal.
  EXPECT_EQ(Events(d), Names{"RecordStarted"});
  EXPECT_FALSE(d.Record(&c[0], 64));  // full: refused without a text
  EXPECT_EQ(d.get_ErrorText(), "");

  std::string in = Pattern(100, 4);
  ASSERT_TRUE(fake->FeedInput(in.data(), 64));
  EXPECT_EQ(Events(d), Names{"RecordDone"});
  EXPECT_EQ(a, in.substr(0, 64));
  ASSERT_TRUE(fake->FeedInput(in.data() + 64, 36));
  // 64 bytes in a and 36 in b: the position also counts a buffer that is not full yet.
  EXPECT_EQ(d.Position(), 100u);

  // Pausing keeps the part-filled buffer; resuming goes on filling it.
  ASSERT_TRUE(d.Pause());
  EXPECT_EQ(d.get_State(), WaveDeviceRecordPaused);
  EXPECT_EQ(Events(d), Names{"RecordStopped"});
  ASSERT_TRUE(d.Record(&c[0], 64));  // resumes instead
  EXPECT_EQ(d.get_State(), WaveDeviceRecording);
  EXPECT_EQ(Events(d), Names{"RecordStarted"});
  // These 28 bytes fill b, which already held 36 of its 64. The buffer c got none of them, since
  // the call that passed it just resumed.
  ASSERT_TRUE(fake->FeedInput("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", 28));
  EXPECT_EQ(b, in.substr(64, 36) + std::string("0123456789ABCDEFGHIJKLMNOPQR"));
  EXPECT_EQ(Events(d), Names{"RecordDone"});

  ASSERT_TRUE(d.Record(&c[0], 64));
  ASSERT_TRUE(d.Stop());
  EXPECT_EQ(d.get_State(), WaveDeviceOpen);
  // c comes back unfilled at the stop, and that is no RecordDone.
  EXPECT_EQ(Events(d), (Names{"RecordStarted", "RecordStopped"}));
  EXPECT_EQ(fake->Queued(false), 0u);
}

TEST_F(WaveDeviceTest, SpeakerLevelIsAppliedWhileOpenAndPutBackAtRelease) {
  // Read as unsigned, -1 is 0xFFFFFFFF, the top level 15, which the mixer shows as 0xFFFF. These
  // lines and the mixer's starting levels must come before the constructor, which reads the
  // settings and saves the levels.
  Set("Speaker Volume", "-1");
  Set("Microphone Volume", "0");
  fake->SetLine(MixerComponent::kSpeakers, {0x1234, 0x4321});
  fake->SetLine(MixerComponent::kWaveOut, {0x1111, 0x2222});
  fake->SetLine(MixerComponent::kMicrophone, {0x5555});
  CWaveDevice d;
  ASSERT_TRUE(d.InitPlay());
  EXPECT_EQ(fake->LineValues(MixerComponent::kSpeakers), (std::vector<uint32_t>{0xFFFF, 0xFFFF}));
  EXPECT_EQ(fake->LineValues(MixerComponent::kWaveOut), (std::vector<uint32_t>{0xFFFF, 0xFFFF}));
  // Opening for playing leaves the microphone as it was; its level is applied when the input
  // opens.
  EXPECT_EQ(fake->LineValues(MixerComponent::kMicrophone), std::vector<uint32_t>{0x5555});
  ASSERT_TRUE(d.Release());
  // Each channel gets its own old value back, so an uneven balance survives.
  EXPECT_EQ(fake->LineValues(MixerComponent::kSpeakers), (std::vector<uint32_t>{0x1234, 0x4321}));
  EXPECT_EQ(fake->LineValues(MixerComponent::kWaveOut), (std::vector<uint32_t>{0x1111, 0x2222}));

  ASSERT_TRUE(d.InitRecord());
  EXPECT_EQ(fake->LineValues(MixerComponent::kMicrophone), std::vector<uint32_t>{0});
  ASSERT_TRUE(d.Release());
  EXPECT_EQ(fake->LineValues(MixerComponent::kMicrophone), std::vector<uint32_t>{0x5555});

  // Used from the next Init on: level 3 becomes 0x3333 on both channels.
  d.set_SpeakerVolume(3);
  ASSERT_TRUE(d.InitPlay());
  EXPECT_EQ(fake->LineValues(MixerComponent::kSpeakers), (std::vector<uint32_t>{0x3333, 0x3333}));
}

TEST_F(WaveDeviceTest, NotSetVolumesLeaveTheMixerAlone) {
  // 1 is the value that stands for no volume chosen.
  Set("Speaker Volume", "1");
  fake->SetLine(MixerComponent::kSpeakers, {0x1234, 0x4321});
  {
    CWaveDevice d;
    ASSERT_TRUE(d.InitPlay());
    // Opens the input with the output still open; Init releases the earlier stream itself.
    ASSERT_TRUE(d.InitRecord());
    ASSERT_TRUE(d.Release());
  }
  // The device is already destroyed here, so the log also covers what its destructor did.
  for (const std::string& line : fake->Log()) EXPECT_EQ(line.find("mixer.set"), std::string::npos) << line;
  EXPECT_EQ(fake->LineValues(MixerComponent::kSpeakers), (std::vector<uint32_t>{0x1234, 0x4321}));
}

// Factors have the whole part in the upper 16 bits and the fraction in the lower 16. So 1.5 is
// 0x00018000, and -2, meaning half speed, is 0x00008000.
TEST_F(WaveDeviceTest, RateAndPitchFactorsFromTheSettings) {
  struct Case {
    const char* text;
    uint32_t factor;
  } cases[] = {{"2", 0x00020000},   {"-2", 0x00008000}, {"0.5", 0x00010000}, {"25", 0x00140000},
               {"-25", 0x00140000}, {"0", 0x00010000},  {"1.5", 0x00018000}, {"-4", 0x00004000},
               {"-0.5", 0x00010000}, {"x", 0x00010000}, {"nan", 0x00010000}, {"20", 0x00140000}};
  EXPECT_EQ(CWaveDevice::ReadPlaybackRate(), 0x00010000u);  // not set
  for (const Case& c : cases) {
    Set("Playback Rate", c.text);
    Set("Pitch", c.text);
    EXPECT_EQ(CWaveDevice::ReadPlaybackRate(), c.factor) << c.text;
    EXPECT_EQ(CWaveDevice::ReadPitch(), c.factor) << c.text;
  }
}

TEST_F(WaveDeviceTest, RateAndPitchAreSetOnlyWhereTheDeviceCan) {
  Set("Playback Rate", "2");
  Set("Pitch", "-2");
  {
    CWaveDevice d;
    ASSERT_TRUE(d.InitPlay());
    // Still the fake's starting value: without the capability the setting is not passed on.
    EXPECT_EQ(fake->PlaybackRate(), 0u);
    EXPECT_EQ(fake->Pitch(), 0u);
  }
  // Capabilities are asked for at each open, so the next device sees the change.
  fake->SetOutputCapabilities(plat::kWaveCapsPitch | plat::kWaveCapsPlaybackRate);
  CWaveDevice d;
  ASSERT_TRUE(d.InitPlay());
  EXPECT_EQ(fake->PlaybackRate(), 0x00020000u);
  EXPECT_EQ(fake->Pitch(), 0x00008000u);
}

// The whole path through the file back end: what is played lands in the
// output file, what is recorded comes from the input file.
class WaveDeviceFileTest : public WaveDeviceTest {
 protected:
  // The base installs the fake first; clearing it afterwards lets the environment variables below
  // choose the back end.
  void SetUp() override {
    WaveDeviceTest::SetUp();
    plat::SetAudioBackend(nullptr);
  }
  // Members are built before SetUp runs, so the variables are in place in time. They use dir,
  // which the base class has already built.
  plat_test::ScopedEnv kind{"VQ_AUDIO", "file"};
  plat_test::ScopedEnv out{"VQ_AUDIO_OUT", dir / "out.pcm"};
  plat_test::ScopedEnv in{"VQ_AUDIO_IN", dir / "in.pcm"};
  plat_test::ScopedEnv pace{"VQ_AUDIO_PACE", "fast"};
};

TEST_F(WaveDeviceFileTest, PlayAndRecordWithoutHardware) {
  CWaveDevice d;
  ASSERT_TRUE(d.InitPlay());
  std::string a = Pattern(16384, 1), b = Pattern(7000, 2);
  ASSERT_TRUE(d.Play(&a[0], unsigned(a.size())));
  ASSERT_TRUE(d.Play(&b[0], unsigned(b.size())));
  ASSERT_EQ(plat::WaitOne(d.PlayDoneEvent, 30000), WaitStatus::kSignaled);
  // PlayDone tells that one buffer is finished, perhaps not both, so the file's size is what shows
  // the end.
  EXPECT_TRUE(plat_test::WaitUntil([&] { return plat_test::ReadFile(dir / "out.pcm").size() >= a.size() + b.size(); }));
  EXPECT_EQ(plat_test::ReadFile(dir / "out.pcm"), a + b);
  ASSERT_TRUE(d.Release());

  std::string file = Pattern(20000, 3);
  plat_test::WriteFile(dir / "in.pcm", file);
  ASSERT_TRUE(d.InitRecord());
  // Skips the 44 bytes of WAV header, as the output file holds bare samples. The beep follows what
  // was played before, because InitRecord plays it through the same output.
  std::string beep = plat_test::ReadFile(std::string(VQ_SOURCE_ROOT) + "/resources/RecordBeep.wav").substr(44);
  EXPECT_EQ(plat_test::ReadFile(dir / "out.pcm"), a + b + beep);
  std::string r1(16384, '\0'), r2(16384, '\0');
  ASSERT_TRUE(d.Record(&r1[0], 16384));
  ASSERT_TRUE(d.Record(&r2[0], 16384));
  ASSERT_EQ(plat::WaitOne(d.RecordDoneEvent, 30000), WaitStatus::kSignaled);
  EXPECT_EQ(r1, file.substr(0, 16384));
  // The second buffer never fills: 20000 - 16384 leaves 3616 bytes for it, so no RecordDone
  // follows and the position is watched instead.
  EXPECT_TRUE(plat_test::WaitUntil([&] { return d.Position() >= file.size(); }));
  EXPECT_EQ(d.Position(), file.size());
  ASSERT_TRUE(d.Stop());
  EXPECT_EQ(r2.substr(0, file.size() - 16384), file.substr(16384));
  ASSERT_TRUE(d.Release());
}

// Stopped at the pace of real time, in the middle of a buffer: the position
// the stop leaves counts exactly the bytes that reached the output, so
// playing on from it repeats none of them.
TEST_F(WaveDeviceFileTest, StopCountsEveryByteThatReachedTheOutput) {
  // Replaces the fast pace of the fixture for this test.
  plat_test::ScopedEnv realTime{"VQ_AUDIO_PACE", "realtime"};
  CWaveDevice d;
  ASSERT_TRUE(d.InitPlay());
  std::string a = Pattern(64000, 4);  // four seconds: stopped long before its end
  // At 16000 bytes a second these stops fall about 62 ms and 375 ms into the buffer. The second
  // round also shows that counting starts from zero again after a stop.
  for (size_t stop : {1000u, 6000u}) {
    SCOPED_TRACE(stop);
    // The output file keeps growing over the rounds, so each one compares just what was added
    // after this size.
    const size_t before = plat_test::ReadFile(dir / "out.pcm").size();
    ASSERT_TRUE(d.Play(&a[0], unsigned(a.size())));
    ASSERT_TRUE(plat_test::WaitUntil([&] { return plat_test::ReadFile(dir / "out.pcm").size() >= before + stop; }));
    ASSERT_TRUE(d.Stop());
    const std::string out = plat_test::ReadFile(dir / "out.pcm").substr(before);
    // Makes sure the stop really fell inside the buffer; otherwise the comparison below would
    // prove little.
    ASSERT_LT(out.size(), a.size());
    EXPECT_EQ(d.Position(), out.size());
    EXPECT_EQ(out, a.substr(0, out.size()));
  }
  ASSERT_TRUE(d.Release());
}

}  // namespace
