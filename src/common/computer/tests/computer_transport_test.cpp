// Transport calls made while the player plays through the file sound back
// end at the pace of real time: whatever the call, what reaches the output
// is the message as the player's buffers make it, with no audio skipped and
// none repeated at the point where the call cut in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "computer/computer_player.h"
#include "platform/audio.h"
#include "platform/process_resources.h"
#include "platform/wait_until.h"
#include "sample/tests/sample_fixture.h"
#include "wave/speed_change.h"

using namespace sample_test;

namespace {

constexpr AudioPlayerState kOn = VQdc_enPlayerPlaying;
constexpr AudioPlayerState kPaused = VQdc_enPlayerPaused;
constexpr AudioPlayerState kStopped = VQdc_enPlayerStopped;

constexpr int kSlow = 0;  // 0.6667
constexpr int kNormal = kNormalSpeed;
constexpr int kDouble = 5;  // 2.0

// Four seconds: the call comes in the second buffer, and more than one
// buffer follows it.
constexpr size_t kSamples = 4 * 8000;
constexpr unsigned kBuffer = ComputerPlayer::kBufferBytes;

// Each sample tells its own place (and none is 0), so a skip or a repeat
// shows where it happened.
Bytes Numbered() {
  std::vector<short> pcm(kSamples);
  for (size_t i = 0; i < kSamples; ++i) pcm[i] = short(i + 1);
  return AsBytes(pcm);
}

// What the device is given when the player plays `pcm` at a speed from an
// input position on: buffer after buffer, each read where the last one's
// input ended and changed on its own.
Bytes PlayedFrom(const Bytes& pcm, int speed, size_t from) {
  Bytes out;
  const size_t want = speed < kNormal ? size_t(SlowFillInputSize(kBuffer, speed)) : kBuffer;
  for (size_t at = from; at < pcm.size();) {
    const size_t got = std::min(want, pcm.size() - at);
    std::vector<short> in = AsWords(pcm.substr(at, got));
    int count = int(in.size());
    if (speed < kNormal) {
      std::vector<short> slowed(kBuffer / 2, 0);
      RepeatFrames(kSpeedGroup[speed][0], kSpeedGroup[speed][1], ReadSlowFillAlgorithm(), ReadBasicFrameLength(),
                   &count, in.data(), slowed.data(), int(slowed.size()));
      in = slowed;
    } else if (speed > kNormal) {
      DropFrames(kSpeedGroup[speed][0], kSpeedGroup[speed][1], ReadBasicFrameLength(), &count, in.data());
    }
    out += AsBytes(in.data(), size_t(count) * 2);
    at += got;
    if (got < want) break;  // the last, short buffer ends the run
  }
  return out;
}

// The input position playing goes on from after `played` output bytes at a
// speed, as the player reckons it: the device's bytes times the speed's
// factor, made even.
size_t Reached(size_t played, int speed) { return size_t(double(played) * SpeedFactor(speed)) & ~size_t(1); }

struct Case {
  const char* name;
  int speed;             // playing starts at this speed
  size_t trigger;        // output bytes before the call
  int resumeSpeed;       // the speed after the call
  std::function<int(ComputerPlayer&)> call;
  // The state the call leaves: playing on by itself, or stopped or paused
  // until the test plays again.
  AudioPlayerState leaves;
  // Where playing goes on, from the output bytes played before the call.
  std::function<size_t(size_t)> resumeAt;
};

const Case kCases[] = {
    {"SpeedUp", kNormal, 20000, kDouble, [](ComputerPlayer& p) { return p.set_AudioSpeed(kDouble); }, kOn,
     [](size_t b) { return Reached(b, kNormal); }},
    {"SlowDown", kDouble, 10000, kNormal, [](ComputerPlayer& p) { return p.set_AudioSpeed(kNormal); }, kOn,
     [](size_t b) { return Reached(b, kDouble); }},
    {"SlowFromNormal", kNormal, 20000, kSlow, [](ComputerPlayer& p) { return p.set_AudioSpeed(kSlow); }, kOn,
     [](size_t b) { return Reached(b, kNormal); }},
    {"DragBack", kNormal, 20000, kNormal, [](ComputerPlayer& p) { return p.set_Location(7000); }, kOn,
     [](size_t) { return size_t(7000); }},
    {"DragForward", kNormal, 20000, kNormal, [](ComputerPlayer& p) { return p.set_Location(45000); }, kOn,
     [](size_t) { return size_t(45000); }},
    {"PauseAndResume", kNormal, 20000, kNormal, [](ComputerPlayer& p) { return p.Pause(); }, kPaused,
     [](size_t b) { return b; }},
    {"StopAndPlay", kNormal, 20000, kNormal, [](ComputerPlayer& p) { return p.Stop(); }, kStopped,
     [](size_t b) { return b; }},
    {"Back", kNormal, 20000, kNormal, [](ComputerPlayer& p) { return p.Back(5000); }, kStopped,
     [](size_t b) { return b - 5000; }},
    {"Forward", kNormal, 20000, kNormal, [](ComputerPlayer& p) { return p.Forward(9000); }, kStopped,
     [](size_t b) { return b + 9000; }},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PlayerTransport : public SampleTest, public ::testing::WithParamInterface<Case> {
 protected:
  std::string out_ = machine_ / "out.pcm";
  plat_test::ScopedEnv audio_{"VQ_AUDIO", "file"};
  plat_test::ScopedEnv audioOut_{"VQ_AUDIO_OUT", out_};
  plat_test::ScopedEnv pace_{"VQ_AUDIO_PACE", "realtime"};
  std::string prefix_ = "ct" + std::to_string(::getpid()) + "_" + std::to_string(counter_++);
  plat::Event eof_ = plat::Event::CreateNamed(prefix_ + "EOF", plat::EventReset::kAuto);
  Bytes pcm_ = Numbered();

  PlayerTransport() {
    plat::SetAudioBackend(nullptr);
    Write("msg.iff", pcm_);
  }
  ~PlayerTransport() override { plat::SetAudioBackend(nullptr); }

  size_t OutBytes() const { return plat_test::ReadFile(out_).size(); }
  static inline int counter_ = 0;
};

TEST_P(PlayerTransport, GoesOnFromWhereTheCallCutIn) {
  const Case& c = GetParam();
  ComputerPlayer p(Path("msg.iff"), prefix_);
  p.set_AudioSpeed(c.speed);
  ASSERT_EQ(p.Init(), 1) << p.get_ErrorText();
  ASSERT_EQ(plat_test::ReadFile(p.TempFileName()), pcm_);
  ASSERT_EQ(p.Play(), 1) << p.get_ErrorText();
  ASSERT_TRUE(plat_test::WaitUntil([&] { return OutBytes() >= c.trigger; }));
  ASSERT_EQ(p.get_State(), VQdc_enPlayerPlaying) << "the message played too quickly to be cut into";

  ASSERT_EQ(c.call(p), 1) << p.get_ErrorText();
  const bool stopped = c.leaves != kOn;
  size_t cut = 0;
  if (stopped) {
    // The device has stopped: what it played is all there, and the player
    // stands where playing goes on.
    ASSERT_TRUE(plat_test::WaitUntil([&] { return p.get_State() == c.leaves; }));
    EXPECT_EQ(p.CanPlay(), 1);
    cut = OutBytes();
    ASSERT_TRUE(plat_test::WaitUntil([&] { return size_t(p.get_Location()) == c.resumeAt(cut); }))
        << "cut at " << cut << ", location " << p.get_Location();
    ASSERT_EQ(p.Play(), 1) << p.get_ErrorText();
  }
  ASSERT_TRUE(plat_test::WaitUntil([&] { return plat::WaitOne(eof_, 0) == plat::WaitStatus::kSignaled; },
                                   std::chrono::seconds(30)))
      << "playing did not go on to the end";
  ASSERT_TRUE(plat_test::WaitUntil([&] { return p.get_State() == VQdc_enPlayerStopped; }));

  // The output is the start of the first run and then the second run from
  // where the first one had got to. Find the cut: the output agrees with
  // the first run up to it, then follows the second run from where the
  // first one reached.
  const Bytes out = plat_test::ReadFile(out_);
  const Bytes first = PlayedFrom(pcm_, c.speed, 0);
  size_t agree = 0;
  while (agree < out.size() && agree < first.size() && out[agree] == first[agree]) ++agree;
  agree &= ~size_t(1);
  if (stopped) {
    ASSERT_GE(agree, cut);
  }
  // (The second run may begin as the first one goes on, for up to a group
  // of frames when slowed.)
  bool found = false;
  for (size_t b = stopped ? cut : agree;; b -= 2) {
    const Bytes second = PlayedFrom(pcm_, c.resumeSpeed, c.resumeAt(b));
    if (out.size() == b + second.size() && out.compare(b, second.size(), second) == 0) {
      found = true;
      cut = b;
      break;
    }
    if (stopped || b < 2 || agree - b >= 2048) break;
  }
  ASSERT_TRUE(found) << "the output is no cut of the first run followed by the second from where it reached; "
                     << out.size() << " bytes, agreeing with the first run for " << agree;
  EXPECT_GE(cut, c.trigger);
  EXPECT_LT(cut, first.size());
}

INSTANTIATE_TEST_SUITE_P(WhilePlaying, PlayerTransport, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
