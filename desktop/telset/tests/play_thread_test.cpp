// The play thread of a Telset on its own: the position it keeps while the
// server plays or records, the registration results it passes on, its end,
// and the two tests the commands make around it.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/fixture.h"
#include "platform/test_clock.h"
#include "platform/uiqueue.h"
#include "platform/wait_until.h"
#include "pumped_wait.h"
#include "telset/telset.h"
#include "vqtrace.h"
#include "telset_support.h"

namespace {

using plat_test::WaitUntil;
using telset_test::CaptureTrace;
using telset_test::ClearTraces;
using telset_test::CountTraces;
using telset_test::IsSet;
using telset_test::kProcessEvents;

const uint32_t kRegistration = Telset::kFlagRegisterOk | Telset::kFlagRegisterOkTa | Telset::kFlagRegistered;

class PlayThreadTest : public CoreTest {
 protected:
  PlayThreadTest() {
    ClearTraces();
    oldSink_ = SetTraceSinkForTesting(&CaptureTrace);
    g_TelsetLoaded = g_TelsetRegistered = g_TelsetTARegistered = 0;
    for (const plat::Event* e : kProcessEvents) e->Reset();
  }
  ~PlayThreadTest() override {
    telsets_.clear();
    SetTraceSinkForTesting(oldSink_);
  }

  Telset& Make() {
    static int made = 0;
    telsets_.push_back(std::make_unique<Telset>("5551234", "/tmp/none.vqm", "play" + std::to_string(made++)));
    return *telsets_.back();
  }
  // Rounds of the thread of an object that plays: each traces its position.
  static void WaitRounds(int n) {
    const int before = CountTraces("TelsetPlayProc update location");
    ASSERT_TRUE(WaitUntil([&] { return CountTraces("TelsetPlayProc update location") >= before + n; }));
  }

  TraceSink oldSink_ = nullptr;
  std::vector<std::unique_ptr<Telset>> telsets_;
};

TEST_F(PlayThreadTest, ThePositionFollowsTheClockUpToTheLengthWhilePlayingAndWithoutLimitWhileRecording) {
  plat_test::TestClock clock(plat_test::TestClock::Sleeps::kPass, 50000);
  // 12 s of the clock pass.
  struct Case {
    int state;
    int length;
    int from, want;
  } cases[] = {
      {VQdc_enTelsetStatePlaying, 10000, 500, 10000},
      {VQdc_enTelsetStateRecording, 1, 0, 12000},
      {VQdc_enTelsetStatePlayRequested, 10000, 500, 500},  // waiting for the server: the position stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // One play thread at a time: with this clock a pulse is held for no time,
    // so another thread could take it down before this one has seen it.
    telsets_.clear();
    Telset& t = Make();
    t.set_LengthField(c.length);
    t.set_PositionMs(c.from);
    t.set_StartTick(clock.Now());
    t.set_TelsetState(c.state);
    ASSERT_EQ(t.StartPlayThread(), 1);
    clock.Advance(5000);
    clock.Advance(7000);
    if (c.state == VQdc_enTelsetStatePlayRequested) {
      // Two replies handled: the thread has been round at least once since.
      for (int i = 0; i < 2; ++i) {
        TelsetReplyPulse.Set();
        ASSERT_EQ(plat::WaitOne(t.ReadyEvent, 20000), plat::WaitStatus::kSignaled);
        ASSERT_TRUE(WaitUntil([] { return !IsSet(TelsetReplyPulse); }));
      }
      EXPECT_EQ(t.get_PositionMs(), c.want);
      EXPECT_FALSE(IsSet(t.event(Telset::kLocationChange)));
      continue;
    }
    ASSERT_TRUE(WaitUntil([&] { return t.get_PositionMs() == c.want; })) << t.get_PositionMs();
    EXPECT_EQ(t.get_StartTick(), clock.Now());
    // And it keeps telling the dialog, ten times a second.
    for (int i = 0; i < 2; ++i) {
      t.event(Telset::kLocationChange).Reset();
      EXPECT_EQ(plat::WaitOne(t.event(Telset::kLocationChange), 20000), plat::WaitStatus::kSignaled);
    }
    EXPECT_EQ(t.get_PositionMs(), c.want);
  }
  EXPECT_GE(CountTraces("TelsetPlayProc exceeded end: "), 1);
  telsets_.clear();  // before the clock goes
}

TEST_F(PlayThreadTest, RegistrationResultsMoveTheObjectOnceAndSwapTheWatchedEvent) {
  plat_test::TestClock clock(plat_test::TestClock::Sleeps::kPass, 50000);
  Telset& t = Make();
  t.set_TelsetState(VQdc_enTelsetStateRegistering);
  t.SetFlags(Telset::kFlagErrorText | Telset::kFlagRegisterRefused);
  t.AppendErrorText("an earlier failure");
  t.set_LengthField(1000000);
  ASSERT_EQ(t.StartPlayThread(), 1);

  // Registered: the flags and the state follow, the old failure goes.
  TelsetRegistered.Set();
  ASSERT_TRUE(WaitUntil([&] { return IsSet(t.event(Telset::kRead)); }));  // its last step
  EXPECT_EQ(CountTraces("Telset Registered"), 1);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateRegistered);
  EXPECT_EQ(t.get_Flags(), kRegistration);
  EXPECT_EQ(t.get_ErrorString(), "");
  // The event stays set, yet it is not reported again.
  t.ClearFlags(Telset::kFlagRegistered);
  t.set_StartTick(clock.Now());
  t.set_TelsetState(VQdc_enTelsetStatePlaying);
  WaitRounds(3);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStatePlaying);
  EXPECT_EQ(CountTraces("Telset Registered"), 1);

  // A failure while registered without completion: only the watch swaps.
  TelsetRegistered.Reset();
  t.set_TelsetState(VQdc_enTelsetStateRegistered);
  TelsetRegisterFailed.Set();
  ASSERT_TRUE(WaitUntil([] { return CountTraces("Telset Register failed") == 1; }));
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateRegistered);
  EXPECT_FALSE(t.HasFlags(Telset::kFlagRegisterRefused));

  // Registered again, then refused while registering.
  TelsetRegisterFailed.Reset();
  t.event(Telset::kRead).Reset();
  TelsetRegistered.Set();
  ASSERT_TRUE(WaitUntil([&] { return IsSet(t.event(Telset::kRead)); }));
  EXPECT_EQ(CountTraces("Telset Registered"), 2);
  TelsetRegistered.Reset();
  t.set_TelsetState(VQdc_enTelsetStateRegistering);
  t.event(Telset::kRead).Reset();
  TelsetRegisterFailed.Set();
  ASSERT_TRUE(WaitUntil([&] { return t.get_TelsetState() == VQdc_enTelsetStateUnregistered; }));
  EXPECT_TRUE(t.HasFlags(Telset::kFlagRegisterRefused));
  EXPECT_FALSE(t.HasFlags(Telset::kFlagRegistered | Telset::kFlagRegisterOkTa));
  EXPECT_TRUE(IsSet(t.event(Telset::kRead)));
  // Not reported again either.
  t.SetFlags(Telset::kFlagRegistered);
  t.set_StartTick(clock.Now());
  t.set_TelsetState(VQdc_enTelsetStatePlaying);
  WaitRounds(3);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStatePlaying);
  EXPECT_EQ(CountTraces("Telset Register failed"), 2);
  telsets_.clear();
}

TEST_F(PlayThreadTest, TheThreadEndsOnShutdownMarkingTheObjectOrOnItsStopEvent) {
  for (bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown);
    Telset& t = Make();
    EXPECT_EQ(t.IsPlayComplete(), 1);  // none yet
    ASSERT_EQ(t.StartPlayThread(), 1);
    EXPECT_EQ(t.IsPlayComplete(), 0);
    const int ended = CountTraces("TelsetPlayProc exiting");
    if (shutdown) t.event(Telset::kShutdown).Set();
    else t.StopPlayEvent.Set();
    ASSERT_TRUE(WaitUntil([&] { return t.IsPlayComplete() == 1; }));
    EXPECT_EQ(CountTraces("TelsetPlayProc exiting"), ended + 1);
    EXPECT_EQ(t.HasFlags(Telset::kFlagStopRequested), shutdown);
    EXPECT_EQ(IsSet(t.event(Telset::kRead)), shutdown);
    EXPECT_EQ(t.IsShuttingDown(), shutdown ? 1 : 0);
  }
  EXPECT_EQ(CountTraces("Telset Shutdown"), 1);
}

TEST_F(PlayThreadTest, IsReadyForCommandAnswersWhetherAReplyCameAndEndsOnTheDialogsClose) {
  Telset& t = Make();
  ASSERT_EQ(t.StartPlayThread(), 1);
  // A reply handled: its pulse becomes this object's ready event, once.
  TelsetReplyPulse.Set();
  ASSERT_TRUE(WaitUntil([] { return !IsSet(TelsetReplyPulse); }));
  EXPECT_EQ(t.IsReadyForCommand(), 1);
  EXPECT_EQ(t.IsReadyForCommand(), 0);  // after its 50 ms
  EXPECT_EQ(CountTraces("void  Telset::IsReadyForCommand()"), 2);

  struct Case {
    unsigned message;
    bool putBack;
  } cases[] = {{WM_ABORTWAIT, false}, {plat::WM_QUIT, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    t.ClearFlags(Telset::kFlagStopRequested);
    ASSERT_TRUE(plat::PostMessage(plat::WindowHandle(), c.message, 3, 0));
    EXPECT_EQ(t.IsReadyForCommand(), 0);
    EXPECT_TRUE(t.HasFlags(Telset::kFlagStopRequested));
    plat::Message m;
    EXPECT_EQ(plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE), c.putBack);
    if (c.putBack) {
      EXPECT_EQ(m.message, plat::WM_QUIT);
      EXPECT_EQ(m.wParam, 3u);
    }
  }
  EXPECT_FALSE(t.HasFlags(Telset::kFlagErrorText));
}

}  // namespace
