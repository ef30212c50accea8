#include "computer/computer_player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/audio.h"
#include "platform/audio_fake.h"
#include "kzxcd.h"
#include "platform/process_resources.h"
#include "platform/wait_until.h"
#include "sample/tests/sample_fixture.h"

using namespace sample_test;

namespace {

class PlayerTest : public SampleTest {
 protected:
  static constexpr size_t kSamples = 3 * 8000 + 517;  // a few buffers and a ragged end
  std::string out_ = machine_ / "out.pcm";
  plat_test::ScopedEnv audio_{"VQ_AUDIO", "file"};
  plat_test::ScopedEnv audioOut_{"VQ_AUDIO_OUT", out_};
  plat_test::ScopedEnv audioIn_{"VQ_AUDIO_IN", machine_ / "in.pcm"};
  plat_test::ScopedEnv pace_{"VQ_AUDIO_PACE", "fast"};
  std::string prefix_ = "cp" + std::to_string(::getpid()) + "_" + std::to_string(counter_++);
  // The dialog's events, made before any player as the dialog does.
  plat::Event eof_ = plat::Event::CreateNamed(prefix_ + "EOF", plat::EventReset::kAuto);
  plat::Event size_ = plat::Event::CreateNamed(prefix_ + "SizeChange", plat::EventReset::kAuto);
  plat::Event location_ = plat::Event::CreateNamed(prefix_ + "LocationChange", plat::EventReset::kAuto);
  std::vector<short> speech_ = SpeechLike(kSamples);

  PlayerTest() {
    plat::SetAudioBackend(nullptr);
    const Bytes blocks = Converted(AsBytes(speech_), 3, 2);
    Write("msg.vbk", HeaderFor(blocks.size()) + blocks);
    Write("msg.iff", AsBytes(speech_));
  }
  ~PlayerTest() override { plat::SetAudioBackend(nullptr); }

  // The converter's own decoding of a file into PCM.
  Bytes Decoded(const std::string& name, int format) {
    AudioSample s;
    EXPECT_TRUE(s.set_AudioFileFormatS(Path(name), format, Path(name + ".expected"), 3, false));
    return Read(name + ".expected");
  }
  static bool Signalled(const plat::Event& e, unsigned ms = 0) {
    return plat::WaitOne(e, ms) == plat::WaitStatus::kSignaled;
  }
  // Waits (generously) until playing has ended.
  static bool WaitStopped(ComputerPlayer& p) {
    return plat_test::WaitUntil([&] { return p.get_State() == VQdc_enPlayerStopped; });
  }
  static inline int counter_ = 0;
};

TEST_F(PlayerTest, InitConvertsTheMessageIntoAFreshTemporaryFile) {
  const Bytes expected = Decoded("msg.vbk", 2);
  ASSERT_FALSE(expected.empty());
  ComputerPlayer p(Path("msg.vbk"), prefix_);
  ASSERT_EQ(p.IsValid(), 1);
  EXPECT_EQ(p.get_State(), VQdc_enPlayerReleased);
  EXPECT_EQ(p.get_AudioSize(), -1);  // not ready yet
  EXPECT_TRUE(Signalled(size_));

  ASSERT_EQ(p.Init(), 1);
  EXPECT_EQ(p.get_State(), VQdc_enPlayerStopped);
  const std::string first = p.TempFileName();
  EXPECT_EQ(std::filesystem::path(first).parent_path(), std::filesystem::path(tmp_));
  EXPECT_EQ(std::filesystem::path(first).filename().string().compare(0, 3, "ZYN"), 0);
  EXPECT_TRUE(plat_test::ReadFile(first) == expected);
  EXPECT_EQ(p.get_AudioSize(), long(expected.size()));
  EXPECT_TRUE(Signalled(size_, 10000));
  EXPECT_TRUE(Signalled(location_, 10000));

  // A second preparation converts again into a new file and drops the first.
  ASSERT_EQ(p.Init(), 1);
  EXPECT_NE(p.TempFileName(), first);
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_TRUE(plat_test::ReadFile(p.TempFileName()) == expected);

  const std::string second = p.TempFileName();
  EXPECT_EQ(p.Release(), 1);
  EXPECT_EQ(p.get_State(), VQdc_enPlayerReleased);
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_EQ(p.Release(), 1);  // nothing left to wait for
  EXPECT_EQ(boxes_->Count(), 0u);
}

TEST_F(PlayerTest, NewMessageHasAnEmptyFileAndSafePositions) {
  for (const std::string& name : {std::string(), plat::LoadText(17)}) {
    SCOPED_TRACE(name);
    ComputerPlayer p(name, prefix_);
    ASSERT_EQ(p.Init(), 1);
    EXPECT_EQ(p.get_State(), VQdc_enPlayerStopped);
    EXPECT_EQ(p.get_AudioSize(), 0);
    EXPECT_EQ(p.Play(), 1);  // nothing to play
    EXPECT_EQ(p.get_State(), VQdc_enPlayerStopped);
    // No underflow to a huge position on an empty file.
    EXPECT_EQ(p.Forward(4000), 1);
    EXPECT_EQ(p.get_Location(), 0);
    EXPECT_EQ(p.set_Location(5000), 1);
    EXPECT_EQ(p.get_Location(), 0);
    EXPECT_EQ(p.Back(100), 1);
    EXPECT_EQ(p.get_Location(), 0);
    EXPECT_EQ(p.End(), 1);
    EXPECT_EQ(p.get_Location(), 0);
  }
}

// Answers like the scripted boxes, but takes its time, as a user does.
class SlowBoxes : public plat::MessageBoxService {
 public:
  explicit SlowBoxes(std::shared_ptr<plat::MessageBoxService> inner) : inner_(std::move(inner)) {}
  int Show(const std::string& text, const std::string& caption, unsigned style,
           plat::WindowHandle owner) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return inner_->Show(text, caption, style, owner);
  }

 private:
  std::shared_ptr<plat::MessageBoxService> inner_;
};

TEST_F(PlayerTest, FailedConversionBecomesAnEmptyNewMessage) {
  // However slowly the box is answered, Init answers once the thread has
  // shown it and the player is an empty new message, ready.
  plat::SetMessageBoxService(std::make_shared<SlowBoxes>(boxes_));
  Write("bad.vbk", Bytes(3000, 'x'));
  ComputerPlayer p(Path("bad.vbk"), prefix_);
  ASSERT_EQ(p.Init(), 1);
  EXPECT_EQ(p.get_State(), VQdc_enPlayerStopped);
  EXPECT_EQ(p.get_FileName(), plat::LoadText(17));
  // A file without the message header is read as bare voice blocks: the
  // converter tells what it found damaged, then the player what failed.
  ASSERT_EQ(boxes_->Count(), 2u);
  EXPECT_NE(boxes_->Boxes().front().text.find("The voice data is damaged"), std::string::npos)
      << boxes_->Boxes().front().text;
  const std::string text = boxes_->Boxes().back().text;
  EXPECT_NE(text.find(plat::LoadText(58121) + Path("bad.vbk")), std::string::npos) << text;
  EXPECT_EQ(boxes_->Boxes().back().caption, plat::LoadText(61536));
  EXPECT_EQ(p.get_AudioSize(), 0);
  EXPECT_EQ(p.Play(), 1);  // nothing to play
  EXPECT_EQ(p.get_State(), VQdc_enPlayerStopped);
  plat::SetMessageBoxService(boxes_);
}

TEST_F(PlayerTest, WhatAConversionReportsIsShownInItsOrder) {
  const std::string caption = plat::LoadText(125);
  // Saving from a damaged WAV file: the converter's text, then the route's.
  Write("bad.wav", "RIFF\x04\0\0\0JUNKjunk");
  {
    ComputerPlayer p(Path("msg.vbk"), prefix_);
    EXPECT_EQ(p.SaveAudio(Path("bad.wav"), 4, Path("bad.vbk"), 2), 0);
  }
  std::vector<plat::ScriptedMessageBox::Shown> boxes = boxes_->Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, ConverterErrorText(KZXCD_ERR_WAV_CHUNK));
  EXPECT_EQ(boxes[1].text, "Unable to convert audio from format 4 to format 2.");
  for (const auto& b : boxes) {
    EXPECT_EQ(b.caption, caption);
    EXPECT_EQ(b.style, plat::MB_OK | plat::MB_TASKMODAL);
  }

  // A message whose second block is damaged: playing has started when the
  // conversion fails; its box comes before the player's own.
  boxes_->Clear();
  Bytes blocks = Converted(AsBytes(SpeechLike(30 * 8000)), 3, 2);
  blocks[8192 + 7] = 3;  // a bad record length
  Write("damaged.vbk", HeaderFor(blocks.size()) + blocks);
  ComputerPlayer p(Path("damaged.vbk"), prefix_);
  EXPECT_EQ(p.Init(), 1);
  ASSERT_TRUE(plat_test::WaitUntil([&] { return boxes_->Count() >= 2; }));
  boxes = boxes_->Boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, ConverterErrorText(KZXCD_ERR_VBK_RECORD_LENGTH));
  EXPECT_EQ(boxes[0].caption, caption);
  EXPECT_EQ(boxes[0].style, plat::MB_OK | plat::MB_TASKMODAL);
  EXPECT_NE(boxes[1].text.find(plat::LoadText(58121) + Path("damaged.vbk")), std::string::npos) << boxes[1].text;
  EXPECT_EQ(boxes[1].caption, plat::LoadText(61536));
}

TEST_F(PlayerTest, SecondInitWaitsForItsOwnConversion) {
  // A streamed message: its conversion starts only once the download says
  // there is something to read.
  const Bytes expected = Decoded("msg.vbk", 2);
  plat::Event written = plat::Event::Create(plat::EventReset::kAuto);
  plat::Event ended = plat::Event::Create(plat::EventReset::kManual);
  plat::Handle handles[2] = {written, ended};
  ComputerPlayer p(Path("msg.vbk"), prefix_);
  p.set_WaitHandles(handles, 2);
  ended.Set();
  ASSERT_EQ(p.Init(), 1);
  // The first conversion signalled its start more than Init took; the
  // second must not take that for its own.
  ended.Reset();
  std::atomic<bool> released{false};
  plat::Thread download = plat::Thread::Start([&] {
    usleep(500000);
    released = true;
    ended.Set();
    return 0u;
  });
  EXPECT_EQ(p.Init(), 1);
  EXPECT_TRUE(released.load()) << "Init answered before its conversion could start";
  download.Join();
  EXPECT_TRUE(plat_test::WaitUntil([&] { return !p.IsConverting(); }));
  EXPECT_TRUE(plat_test::ReadFile(p.TempFileName()) == expected);
}

TEST_F(PlayerTest, InitFailsWhenNoTemporaryFileCanBeMade) {
  // A folder in which nobody, not even root, can create a file.
  plat_test::ScopedEnv temp("TEMP", "/proc");
  ComputerPlayer p(Path("msg.vbk"), prefix_);
  EXPECT_EQ(p.Init(), 0);
  EXPECT_EQ(p.get_State(), VQdc_enPlayerReleased);
  EXPECT_EQ(p.get_ErrorText().compare(0, plat::LoadText(802).size(), plat::LoadText(802)), 0);
  EXPECT_EQ(p.Play(), 0);
  p.ClearError();
  EXPECT_EQ(p.get_ErrorText(), "");
}

TEST_F(PlayerTest, AbandonedStreamingConversionLeavesNothingBehind) {
  // A streamed message whose download never writes more: the conversion
  // waits until the dialog gives up on it, and the player is then deleted.
  const Bytes blocks = Converted(AsBytes(speech_), 3, 2);
  Write("part.vbk", HeaderFor(blocks.size()) + blocks.substr(0, kVoiceBlockBytes));
  plat::Event written = plat::Event::Create(plat::EventReset::kAuto);
  plat::Event ended = plat::Event::Create(plat::EventReset::kManual);
  plat::Handle handles[2] = {written, ended};
  auto p = std::make_unique<ComputerPlayer>(Path("part.vbk"), prefix_);
  p->set_WaitHandles(handles, 2);
  EXPECT_EQ(p->IsStreaming(), 1);
  plat::Event abort = p->MakeTempFileAbortEvent;
  plat::Thread closer = plat::Thread::Start([abort] {
    usleep(300000);
    abort.Set();
    return 0u;
  });
  EXPECT_EQ(p->Init(), 1);
  closer.Join();
  p.reset();
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(PlayerTest, PlaysTheMessageIntoTheDevice) {
  const Bytes expected = Decoded("msg.vbk", 2);
  ComputerPlayer p(Path("msg.vbk"), prefix_);
  ASSERT_EQ(p.Init(), 1);
  ASSERT_EQ(p.Play(), 1) << p.get_ErrorText();
  ASSERT_TRUE(Signalled(eof_, 30000));
  ASSERT_TRUE(WaitStopped(p));
  EXPECT_TRUE(plat_test::ReadFile(out_) == expected);
  EXPECT_EQ(p.get_Location(), long(expected.size()));

  // At the end, Play starts again from the start.
  std::filesystem::remove(out_);
  ASSERT_EQ(p.Play(), 1) << p.get_ErrorText();
  ASSERT_TRUE(Signalled(eof_, 30000));
  ASSERT_TRUE(WaitStopped(p));
  EXPECT_TRUE(plat_test::ReadFile(out_) == expected);
}

TEST_F(PlayerTest, RaisesEofForRawPcmMessages) {
  ComputerPlayer p(Path("msg.iff"), prefix_);
  ASSERT_EQ(p.Init(), 1);
  ASSERT_EQ(p.Play(), 1);
  EXPECT_TRUE(Signalled(eof_, 30000));
  ASSERT_TRUE(WaitStopped(p));
  EXPECT_TRUE(plat_test::ReadFile(out_) == AsBytes(speech_));
}

TEST_F(PlayerTest, DoubleSpeedPlaysHalfTheSamples) {
  ComputerPlayer p(Path("msg.iff"), prefix_);
  p.set_AudioSpeed(5);
  ASSERT_EQ(p.Init(), 1);
  ASSERT_EQ(p.Play(), 1);
  ASSERT_TRUE(Signalled(eof_, 30000));
  ASSERT_TRUE(WaitStopped(p));
  const long played = long(plat_test::ReadFile(out_).size()) / 2;
  // Each buffer keeps half its frames; the ragged end keeps up to a group.
  EXPECT_NEAR(played, long(kSamples) / 2, 1024);
  EXPECT_LT(played, long(kSamples) * 6 / 10);
}

TEST_F(PlayerTest, FakeDeviceGetsBothBuffersAndTheRefills) {
  auto fake = std::make_shared<plat::FakeAudio>();
  plat::SetAudioBackend(fake);
  ComputerPlayer p(Path("msg.iff"), prefix_);
  ASSERT_EQ(p.Init(), 1);
  ASSERT_EQ(p.Play(), 1);
  EXPECT_TRUE(plat_test::WaitUntil([&] { return p.get_State() == VQdc_enPlayerPlaying; }));
  EXPECT_EQ(p.CanStop(), 1);
  EXPECT_EQ(p.CanPlay(), 0);
  // Just under 48 KiB of audio: three buffers of 16 KiB until the file is done.
  int completed = 0;
  EXPECT_TRUE(plat_test::WaitUntil([&] {
    if (fake->CompleteOutput()) ++completed;
    return p.get_State() != VQdc_enPlayerPlaying;
  }));
  EXPECT_EQ(completed, 3);
  EXPECT_TRUE(Signalled(eof_, 10000));
  EXPECT_TRUE(WaitStopped(p));
  EXPECT_EQ(p.get_Location(), long(kSamples * 2));
}

// The player catches up with a download; the rest then comes, either
// while the device still has its last buffer or once it has handed back
// everything and run dry. Either way what came is played, to the end of the
// message, and only then is that the end.
TEST_F(PlayerTest, ADownloadThePlayerCaughtUpWithIsPlayedToItsEnd) {
  const Bytes blocks = Converted(AsBytes(SpeechLike(16 * 8000)), 3, 2);
  ASSERT_GT(blocks.size(), 2 * kVoiceBlockBytes);
  Write("whole.vbk", HeaderFor(blocks.size()) + blocks);
  const Bytes expected = Decoded("whole.vbk", 2);
  for (const bool dry : {false, true}) {
    SCOPED_TRACE(dry ? "the device ran dry" : "the device still plays its last buffer");
    auto fake = std::make_shared<plat::FakeAudio>();
    plat::SetAudioBackend(fake);
    Write("part.vbk", HeaderFor(blocks.size()) + blocks.substr(0, 2 * kVoiceBlockBytes));
    plat::Event written = plat::Event::Create(plat::EventReset::kAuto);
    plat::Event ended = plat::Event::Create(plat::EventReset::kManual);
    plat::Handle handles[2] = {written, ended};
    ComputerPlayer p(Path("part.vbk"), prefix_);
    // However the test ends, the download ends before the player goes.
    struct EndDownload {
      plat::Event ended;
      ~EndDownload() { ended.Set(); }
    } endDownload{ended};
    p.set_WaitHandles(handles, 2);
    written.Set();  // the download's first write
    ASSERT_EQ(p.Init(), 1);
    // What the two blocks make, all converted before playing starts (the
    // conversion then waits for the download): their frames, less the
    // decoder's tail, which only the end of the message brings.
    const size_t frames = Converted(blocks.substr(0, 2 * kVoiceBlockBytes), 2, 1).size() / (2 * KZXCD_SBC_FRAME_WORDS);
    const size_t available = (frames * KZXCD_SBC_FRAME_SAMPLES - KZXCD_SBC_FLUSH_SAMPLES) * 2;
    const std::string temp = p.TempFileName();
    ASSERT_TRUE(plat_test::WaitUntil([&] { return plat_test::ReadFile(temp).size() == available; }));
    ASSERT_TRUE(p.IsConverting());
    ASSERT_LT(available, expected.size());
    const size_t kBuffer = 16384, buffers = (available + kBuffer - 1) / kBuffer;
    ASSERT_GE(buffers, 2u);
    eof_.Reset();
    ASSERT_EQ(p.Play(), 1) << p.get_ErrorText();
    ASSERT_TRUE(plat_test::WaitUntil([&] { return fake->Queued(true) == 2; }));
    // The device plays all but the last buffer of what there is (or, dry,
    // all of it); the refill after that finds nothing more.
    const size_t played = dry ? buffers : buffers - 1;
    for (size_t n = 1; n <= played; ++n) {
      (void)Signalled(location_);
      ASSERT_TRUE(fake->CompleteOutput());
      ASSERT_TRUE(Signalled(location_, 20000));
      const size_t left = std::min<size_t>(2, buffers - n);
      ASSERT_TRUE(plat_test::WaitUntil([&] { return fake->Queued(true) == left; })) << n;
    }
    // The player waits for the rest: still playing, no end.
    EXPECT_EQ(p.get_State(), VQdc_enPlayerPlaying);
    EXPECT_FALSE(Signalled(eof_));
    if (dry) {
      EXPECT_EQ(fake->Played().size(), available);
    }
    // The rest arrives and is converted; the device gets it as it comes.
    plat_test::WriteFile(Path("part.vbk"), HeaderFor(blocks.size()) + blocks);
    written.Set();
    ended.Set();
    ASSERT_TRUE(plat_test::WaitUntil([&] { return !p.IsConverting(); }));
    EXPECT_TRUE(plat_test::WaitUntil([&] {
      fake->CompleteOutput();
      return Signalled(eof_);
    }));
    EXPECT_TRUE(WaitStopped(p));
    EXPECT_EQ(fake->Played().size(), expected.size());
    EXPECT_TRUE(fake->Played() == expected);
    EXPECT_EQ(p.get_Location(), long(expected.size()));
  }
}

TEST_F(PlayerTest, TransportInEachState) {
  ComputerPlayer p(Path("msg.iff"), prefix_);
  EXPECT_EQ(p.Stop(), 1);
  const struct {
    int (ComputerPlayer::*op)();
    unsigned text;
  } released[] = {{&ComputerPlayer::Begin, 58136}, {&ComputerPlayer::End, 58138},
                  {&ComputerPlayer::Pause, 58140}, {&ComputerPlayer::Record, 58127}};
  for (const auto& c : released) {
    EXPECT_EQ((p.*c.op)(), 0);
    EXPECT_EQ(p.get_ErrorText(), plat::LoadText(c.text));
  }
  EXPECT_EQ(p.Back(10), 0);
  EXPECT_EQ(p.Forward(10), 0);
  EXPECT_EQ(p.set_Location(10), 0);
  EXPECT_EQ(p.get_StatusText(), plat::LoadText(7));

  ASSERT_EQ(p.Init(), 1);
  const long size = long(kSamples * 2);
  EXPECT_EQ(p.Back(0), 0);
  EXPECT_EQ(p.get_ErrorText(), plat::LoadText(58133));
  EXPECT_EQ(p.Forward(0), 0);
  EXPECT_EQ(p.get_ErrorText(), plat::LoadText(58135));
  EXPECT_EQ(p.Pause(), 0);
  EXPECT_EQ(p.Forward(3000), 1);
  EXPECT_EQ(p.get_Location(), 3000);
  EXPECT_EQ(p.Back(5000), 1);
  EXPECT_EQ(p.get_Location(), 0);
  EXPECT_EQ(p.Forward(int(size) + 10), 1);
  EXPECT_EQ(p.get_Location(), size - 1);
  EXPECT_EQ(p.set_Location(size + 100), 1);
  EXPECT_EQ(p.get_Location(), size);
  EXPECT_EQ(p.Begin(), 1);
  EXPECT_EQ(p.get_Location(), 0);
  EXPECT_EQ(p.End(), 1);
  EXPECT_EQ(p.get_Location(), size);
  EXPECT_TRUE(Signalled(eof_));
  EXPECT_NEAR(p.get_LengthSecs(size), double(kSamples) / 8000.0, 1e-9);
  EXPECT_EQ(p.get_BytesPerSecond(), 16000.0);

  EXPECT_EQ(p.get_StatusText(), plat::LoadText(7));
  EXPECT_EQ(p.CanPlay(), 1);
  EXPECT_EQ(p.CanStop(), 0);
  EXPECT_EQ(p.CanBegin() + p.CanEnd() + p.CanForward() + p.CanBack(), 4);
  EXPECT_EQ(p.IsPlaybackOnly(), 1);
  EXPECT_EQ(p.CanRecord(), 0);
  EXPECT_EQ(p.Stop(), 1);
}

TEST_F(PlayerTest, RecordsIntoTheTemporaryFileAndSavesEveryFormat) {
  const std::vector<short> voice = SpeechLike(2 * 8192 + 300, 7);
  plat_test::WriteFile(machine_ / "in.pcm", AsBytes(voice));
  ComputerPlayer p(plat::LoadText(17), prefix_);
  ASSERT_EQ(p.Init(), 1);
  ASSERT_EQ(p.Record(), 1) << p.get_ErrorText();
  EXPECT_EQ(p.IsPlaybackOnly(), 0);
  // The input ends after its data: wait until its whole buffers (two) have come in.
  const long whole = long(voice.size() * 2) / ComputerPlayer::kBufferBytes * ComputerPlayer::kBufferBytes;
  ASSERT_TRUE(plat_test::WaitUntil([&] { return p.get_Location() >= whole; }));
  ASSERT_EQ(p.Stop(), 1);
  // The monitor writes the last pieces, up to where the device stopped.
  ASSERT_TRUE(plat_test::WaitUntil([&] { return p.get_AudioSize() >= p.get_Location(); }));
  const Bytes recorded = plat_test::ReadFile(p.TempFileName());
  ASSERT_GT(recorded.size(), 16384u);  // more than the first buffer
  ASSERT_LE(recorded.size(), voice.size() * 2);
  EXPECT_TRUE(recorded == AsBytes(voice).substr(0, recorded.size()));
  EXPECT_EQ(p.get_AudioSize(), long(recorded.size()));
  EXPECT_EQ(p.CanRecord(), 1);

  EXPECT_EQ(p.SaveAudio(Path("saved.xyz")), 0);
  EXPECT_EQ(p.get_ErrorText(), plat::LoadText(58145));
  p.ClearError();
  for (const char* name : {"saved.iff", "saved.wav", "saved.vbk", "saved.sbc"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(p.SaveAudio(Path(name)), 1) << p.get_ErrorText();
    EXPECT_EQ(p.get_FileName(), Path(name));
    EXPECT_GT(Read(name).size(), 0u);
  }
  EXPECT_TRUE(Read("saved.iff") == recorded);
  // The temporary file is still in use after saving.
  EXPECT_EQ(p.get_AudioSize(), long(recorded.size()));
}

// Recording through the scripted device, which fills the queued buffers only
// when told to.
class RecordTest : public PlayerTest {
 protected:
  std::shared_ptr<plat::FakeAudio> fake_ = std::make_shared<plat::FakeAudio>();
  Bytes voice_ = AsBytes(SpeechLike(3 * 8192, 5));
  bool installed_ = (plat::SetAudioBackend(fake_), true);  // before the player's device exists
  ComputerPlayer p_{plat::LoadText(17), prefix_};

  void SetUp() override {
    ASSERT_EQ(p_.Init(), 1);
    ASSERT_EQ(p_.Record(), 1) << p_.get_ErrorText();
    ASSERT_TRUE(plat_test::WaitUntil([&] { return p_.get_State() == VQdc_enPlayerRecording; }));
  }
  // Fills the oldest queued input buffer with the next n bytes of the voice.
  void Feed(size_t n) {
    size_t taken = 0;
    ASSERT_TRUE(fake_->FeedInput(voice_.data() + fed_, n, false, &taken));
    ASSERT_EQ(taken, n);
    fed_ += n;
  }
  Bytes WaitForFile(size_t size) {
    Bytes got;
    plat_test::WaitUntil([&] { return (got = plat_test::ReadFile(p_.TempFileName())).size() >= size; });
    return got;
  }
  size_t fed_ = 0;
};

TEST_F(RecordTest, StopKeepsWhatTheDeviceFilledPastTheCurrentBuffer) {
  // One buffer comes back full and the next is partly filled when the user
  // stops, before or after the monitor has taken the full one: either way
  // the file gets every byte, and nothing is read past a buffer's memory.
  Feed(ComputerPlayer::kBufferBytes);
  Feed(5000);
  ASSERT_EQ(p_.Stop(), 1);
  const Bytes got = WaitForFile(fed_);
  EXPECT_EQ(got.size(), fed_);
  EXPECT_TRUE(got == voice_.substr(0, fed_));
  EXPECT_TRUE(plat_test::WaitUntil([&] { return p_.get_Location() == long(fed_); }));
  EXPECT_EQ(p_.get_Location(), long(fed_));
  EXPECT_EQ(p_.get_State(), VQdc_enPlayerStopped);
}

TEST_F(RecordTest, TheFirstBufferOfEveryPreparationReportsTheSize) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round) {
      // A new preparation runs a new monitor.
      ASSERT_EQ(p_.Stop(), 1);
      ASSERT_EQ(p_.Release(), 1);
      ASSERT_EQ(p_.Init(), 1);
      ASSERT_EQ(p_.Record(), 1) << p_.get_ErrorText();
      ASSERT_TRUE(plat_test::WaitUntil([&] { return p_.get_State() == VQdc_enPlayerRecording; }));
    }
    size_.Reset();  // what the preparation said
    Feed(ComputerPlayer::kBufferBytes);
    EXPECT_TRUE(Signalled(size_, 10000));
  }
}

TEST_F(RecordTest, AShortWriteIsReported) {
  // The file may not grow past the first buffer and a bit.
  struct FileSizeLimit {
    rlimit old{};
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    explicit FileSizeLimit(rlim_t bytes) {
      getrlimit(RLIMIT_FSIZE, &old);
      rlimit l = old;
      l.rlim_cur = bytes;
      setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FileSizeLimit() {
      setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, oldHandler);
    }
  } limit(ComputerPlayer::kBufferBytes + 3000);
  Feed(ComputerPlayer::kBufferBytes);
  ASSERT_TRUE(plat_test::WaitUntil([&] { return fake_->Queued(false) >= 2; }));
  Feed(ComputerPlayer::kBufferBytes);
  EXPECT_TRUE(plat_test::WaitUntil([&] { return !p_.get_ErrorText().empty(); }));
  EXPECT_EQ(p_.get_ErrorText(), plat::LoadText(58144));
  EXPECT_EQ(p_.Stop(), 1);
}

TEST_F(PlayerTest, SavingAnUnchangedMessageConvertsTheMessageFile) {
  ComputerPlayer p(Path("msg.vbk"), prefix_);
  ASSERT_EQ(p.Init(), 1);
  ASSERT_EQ(p.SaveAudio(Path("copy.vbk")), 1) << p.get_ErrorText();
  EXPECT_TRUE(Read("copy.vbk") == Read("msg.vbk"));
  EXPECT_EQ(p.SaveAudio(Path("copy.vbk")), 0);  // onto itself
  EXPECT_EQ(p.get_ErrorText(), plat::LoadText(58146));
}

}  // namespace
