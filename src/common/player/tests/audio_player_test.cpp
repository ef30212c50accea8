/*
 * Tests the base player through a minimal derived class whose operations return constants. The
 * tests cover the default answers, the error text with its flag, and the sharing of named events
 * between players and with handles made beforehand. Events are found by name, so each test takes
 * fresh prefixes to keep its signals away from the others.
 */
#include <gtest/gtest.h>

#include <thread>

#include "player/audio_player.h"
#include "platform/sync.h"

namespace {

// The least a player must supply; everything here is the base's own.
class BarePlayer : public AudioPlayer {
 public:
  explicit BarePlayer(const std::string& prefix) : AudioPlayer(prefix) {}
  int Init() override { return 1; }
  int Play() override { return 1; }
  int Record() override { return 1; }
  int Release() override { return 1; }
  int Stop() override { return 1; }
  int Back(int) override { return 1; }
  int Forward(int) override { return 1; }
  int Pause() override { return 1; }
  int Begin() override { return 1; }
  int End() override { return 1; }
  long get_Location() override { return 0; }
  long get_AudioSize() override { return -1; }
  double get_PositionSecs(long) override { return 0; }
  double get_LengthSecs(long) override { return 0; }
  int set_Location(long) override { return 1; }
  double get_ReadThroughPut() override { return 0.0; }
  double get_BytesPerSecond() override { return 16000.0; }
  std::string get_FileName() override { return "msg.vbk"; }
  int SaveAudio(const std::string&) override { return 0; }
  int IsPlaybackOnly() override { return 1; }
  // Sets the text and the flag together, since the base keeps these as two steps.
  void Fail(const std::string& t) {
    SetError(t);
    SetFlags(kFlagError);
  }
  using AudioPlayer::Flags;
};

// The counter separates two calls within one tick, and the tick count separates runs, whose
// counters all begin at 1.
std::string Prefix() {
  static int n = 0;
  return "test" + std::to_string(plat::TickCount()) + "_" + std::to_string(++n);
}

// Checks the answers of a player on which no operation has been called, then that the speed and
// volume setters store what they are given.
TEST(AudioPlayer, BaseDefaults) {
  BarePlayer p(Prefix());
  EXPECT_TRUE(p.EventsMade());
  EXPECT_EQ(p.get_State(), VQdc_enPlayerReleased);
  EXPECT_EQ(p.IsValid(), 0);
  EXPECT_EQ(p.IsUnregistered(), 0);
  EXPECT_EQ(p.Register(), 1);
  EXPECT_EQ(p.get_Progress(), 0);
  EXPECT_EQ(p.IsConverting(), 0);
  EXPECT_EQ(p.IsStreaming(), 0);
  EXPECT_EQ(p.get_AudioSpeed(), 2);
  // A call through a base member pointer is still virtual, but BarePlayer overrides none of these
  // seven, so the zeros come from the base.
  for (int (AudioPlayer::*test)() : {&AudioPlayer::CanPlay, &AudioPlayer::CanRecord, &AudioPlayer::CanStop,
                                     &AudioPlayer::CanBegin, &AudioPlayer::CanEnd, &AudioPlayer::CanForward,
                                     &AudioPlayer::CanBack})
    EXPECT_EQ((p.*test)(), 0);
  // Any index is stored; the players' own tables decide what is valid.
  p.set_AudioSpeed(9);
  EXPECT_EQ(p.get_AudioSpeed(), 9);
  p.set_AudioVolume(7);
  EXPECT_EQ(p.get_AudioVolume(), 7);
}

TEST(AudioPlayer, ErrorTextAndFlag) {
  BarePlayer p(Prefix());
  // Clearing when there is no error must leave an empty text and a lowered flag.
  p.ClearError();
  EXPECT_EQ(p.get_ErrorText(), "");
  EXPECT_EQ(p.Flags() & AudioPlayer::kFlagError, 0u);
  p.Fail("The file could not be opened.");
  EXPECT_EQ(p.get_ErrorText(), "The file could not be opened.");
  EXPECT_NE(p.Flags() & AudioPlayer::kFlagError, 0u);
  // One call has to undo both halves of Fail, the text and the flag.
  p.ClearError();
  EXPECT_EQ(p.get_ErrorText(), "");
  EXPECT_EQ(p.Flags() & AudioPlayer::kFlagError, 0u);
}

// Two players of one prefix open the same names, so a signal set through one must wake a wait made
// through the other.
TEST(AudioPlayer, PlayersOfOnePrefixShareTheirEvents) {
  const std::string prefix = Prefix();
  BarePlayer a(prefix), b(prefix);
  for (int i = 0; i < AudioPlayer::kEventCount; ++i) {
    auto e = AudioPlayer::EventIndex(i);
    EXPECT_TRUE(a.event(e) == b.event(e)) << AudioPlayer::EventSuffix(e);
  }
  std::thread waiter;
  // Starts as kFailed, so the final check cannot pass unless the waiter stored its result.
  plat::WaitStatus got = plat::WaitStatus::kFailed;
  waiter = std::thread([&] { got = plat::WaitOne(b.event(AudioPlayer::kLocationChange), 10000); });
  // It does not matter whether this runs before the wait begins: an auto-reset event stays set
  // until one wait takes it.
  a.event(AudioPlayer::kLocationChange).Set();
  // The join must come before got is read, because the waiter writes it without a lock.
  waiter.join();
  EXPECT_EQ(got, plat::WaitStatus::kSignaled);
}

TEST(AudioPlayer, NamesMadeFirstByTheDialogKeepTheirKind) {
  const std::string prefix = Prefix();
  // The dialog makes "EOF" and "READ" auto-reset before any player exists.
  auto eof = plat::Event::CreateNamed(prefix + "EOF", plat::EventReset::kAuto);
  auto read = plat::Event::CreateNamed(prefix + "READ", plat::EventReset::kAuto);
  BarePlayer p(prefix);
  for (auto idx : {AudioPlayer::kEof, AudioPlayer::kRead}) {
    // One signal is followed by two waits with a zero timeout. The first takes the signal and the
    // second times out, which shows auto-reset although the player's table asks for manual reset
    // for both names.
    p.event(idx).Set();
    EXPECT_EQ(plat::WaitOne(idx == AudioPlayer::kEof ? eof : read, 0), plat::WaitStatus::kSignaled);
    EXPECT_EQ(plat::WaitOne(idx == AudioPlayer::kEof ? eof : read, 0), plat::WaitStatus::kTimeout)
        << "one wait consumes one signal";
  }
  // A player that makes the name first gets the kind it asks for.
  BarePlayer fresh(Prefix());
  fresh.event(AudioPlayer::kEof).Set();
  EXPECT_EQ(plat::WaitOne(fresh.event(AudioPlayer::kEof), 0), plat::WaitStatus::kSignaled);
  // The second wait succeeds too, because a manual-reset event is not consumed by the first.
  EXPECT_EQ(plat::WaitOne(fresh.event(AudioPlayer::kEof), 0), plat::WaitStatus::kSignaled);
}

}  // namespace
