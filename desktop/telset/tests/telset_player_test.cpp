/*
 * Drives TelsetPlayer against a scripted Telset: the script sets what a command answers, which
 * error text it leaves and what happens while it runs, and a call log shows what reached the
 * Telset. A test makes a player, bare or already initialised, and compares results, player state,
 * error text and captured traces. The abort stamp is one global for all players: when it changes
 * during Play, Record or a fetching save, the player takes itself as replaced and keeps quiet
 * about a failure. Script, stamp and traces outlive a test, so the fixture resets them first.
 */
#include "telset/telset_player.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/fixture.h"
#include "platform/test_clock.h"
#include "player_telset_fake.h"
#include "telset_support.h"
#include "vqtrace.h"

namespace {

using telset_test::CaptureTrace;
using telset_test::ClearTraces;
using telset_test::CountTraces;

// Not zero, so a fresh stamp differs from a cleared one, and small enough that the cast to int32_t
// keeps its value.
constexpr uint32_t kStartTick = 0x2345bcde;

// The texts the player loads, each its own number in brackets.
const unsigned kTexts[] = {6,     7,     8,     9,     10,    11,    12,    58163, 58167, 58173,
                           58187, 58190, 58191, 58222, 58223, 58264, 58265, 58266, 58267};
// Used both to write the table and to state what is expected: T(58190) is "[58190]", so a wrong
// text in a failure names the id that was loaded.
std::string T(unsigned id) { return "[" + std::to_string(id) + "]"; }

// The player with what the tests look at or drive.
class TestPlayer : public TelsetPlayer {
 public:
  using TelsetPlayer::TelsetPlayer;
  // A Telset destroyed in "stop requested" waits for the server's stop.
  ~TestPlayer() override { telset().set_TelsetState(VQdc_enTelsetStateUnregistered); }
  using TelsetPlayer::telset;
  using AudioPlayer::SetState;
  bool HasError() const { return (Flags() & kFlagError) != 0; }
};

class TelsetPlayerTest : public CoreTest {
 protected:
  TelsetPlayerTest() {
    std::string texts;
    // One line for each id, such as "6 [6]".
    for (unsigned id : kTexts) texts += std::to_string(id) + " " + T(id) + "\n";
    LoadTexts(texts);
    player_fake::Reset();
    g_TelsetAbortStamp = 0;
    ClearTraces();
    oldSink_ = SetTraceSinkForTesting(&CaptureTrace);
    plat_test::WriteFile(message_, "stored message");
  }
  // Players are locals of the test bodies, so their destructors have run, and traced, before the
  // sink and the script are put back.
  ~TelsetPlayerTest() override {
    SetTraceSinkForTesting(oldSink_);
    player_fake::Reset();
  }

  std::unique_ptr<TestPlayer> Make() { return std::make_unique<TestPlayer>("5551234", message_, prefix_); }
  // A player that Init has prepared.
  std::unique_ptr<TestPlayer> Ready() {
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. After a
    // failed Init the test therefore goes on with an unprepared player.
    auto p = Make();
    EXPECT_EQ(p->Init(), 1);
    return p;
  }

  plat_test::TestClock clock_{plat_test::TestClock::Sleeps::kPass, kStartTick};
  TraceSink oldSink_ = nullptr;
  // The process id keeps the prefixes of test processes running side by side apart.
  std::string prefix_ = "tp" + std::to_string(::getpid());
  std::string message_ = machine_ / "msg.vqm";
};

// --- life ------------------------------------------------------------------

TEST_F(TelsetPlayerTest, EachNewPlayerStampsTheAbortStampAndItsEndClearsIt) {
  auto p = Make();
  EXPECT_EQ(g_TelsetAbortStamp.load(), int32_t(kStartTick));
  EXPECT_EQ(p->get_State(), VQdc_enPlayerReleased);
  EXPECT_EQ(p->get_DialedNumber(), "5551234");
  EXPECT_EQ(p->get_FileName(), message_);
  EXPECT_EQ(CountTraces("TelsetPlayer::TelsetPlayer(  const  CString&  _dn,  const  PLQFILEINFO&  _MsgSharedFile)"),
            1);

  // The clock moves only when told to or when something sleeps, so without this step both players
  // could carry the same stamp and the next check would prove nothing.
  clock_.Advance(7);
  auto newer = Make();
  EXPECT_EQ(g_TelsetAbortStamp.load(), int32_t(kStartTick + 7));
  newer.reset();
  // The stamp goes to 0, not back to the older player's value, although `p` is still alive. The
  // destructor traces below count one for the same reason.
  EXPECT_EQ(g_TelsetAbortStamp.load(), 0);
  EXPECT_EQ(CountTraces("TelsetPlayer::~TelsetPlayer()"), 1);
  EXPECT_EQ(CountTraces("~TelsetPlayer exiting: 0"), 1);
}

TEST_F(TelsetPlayerTest, APlayerMadeDuringAWaitLeavesTheOldOneWithoutAnError) {
  auto p = Ready();
  std::unique_ptr<TestPlayer> newer;
  player_fake::script().play = 0;
  player_fake::script().errorText = "wait ended";
  player_fake::script().during = [&](Telset&) {
    // A second run would build another player and then destroy the first one, whose destructor
    // clears the stamp.
    if (newer) return;
    // Gives the newer player a different tick; with equal stamps the waiting player could not
    // notice it.
    clock_.Advance(1);
    newer = Make();
  };
  EXPECT_EQ(p->Play(), 0);
  // Without a newer player an answer of 0 would leave the state at stopped. Here the old player
  // keeps the state it had during the wait.
  EXPECT_EQ(p->get_State(), VQdc_enPlayerPlaying);
  EXPECT_EQ(p->get_ErrorText(), "");
  EXPECT_FALSE(p->HasError());
  EXPECT_EQ(p->telset().get_ErrorString(), "wait ended");  // not taken over
  EXPECT_EQ(CountTraces("Play returned false"), 0);
}

// --- set-up and transport ----------------------------------------------------

TEST_F(TelsetPlayerTest, TransportBeforeInitIsRefusedWith58190) {
  struct Case {
    const char* name;
    int (TelsetPlayer::*op)();
    const char* member;
    // Record and Stop empty the Telset's error text even when they are refused; Play leaves it.
    bool clearsTelsetText;
  };
  const Case cases[] = {
      {"Play", &TelsetPlayer::Play, "Play", false},
      {"Record", &TelsetPlayer::Record, "Record", true},
      {"Stop", &TelsetPlayer::Stop, "Stop", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    player_fake::Reset();
    auto p = Make();
    p->telset().AppendErrorText("earlier");
    // unique_ptr has no member-pointer operator, so the player is dereferenced first.
    EXPECT_EQ(((*p).*c.op)(), 0);
    EXPECT_EQ(p->get_ErrorText(), T(58190));
    EXPECT_TRUE(p->HasError());
    EXPECT_EQ(p->get_State(), VQdc_enPlayerReleased);
    EXPECT_EQ(player_fake::Calls(c.member), 0);
    EXPECT_EQ(p->telset().get_ErrorString(), c.clearsTelsetText ? "" : "earlier");
  }
}

TEST_F(TelsetPlayerTest, InitPreparesOrTakesTheTelsetsFailureOver) {
  auto p = Make();
  player_fake::script().init = 0;
  player_fake::script().errorText = "no channel";
  EXPECT_EQ(p->Init(), 0);
  EXPECT_EQ(p->get_State(), VQdc_enPlayerReleased);
  EXPECT_EQ(p->get_ErrorText(), "no channel");
  EXPECT_TRUE(p->HasError());
  // The text is moved, not copied: once the player has it, the Telset's own is empty.
  EXPECT_EQ(p->telset().get_ErrorString(), "");

  p->ClearError();
  EXPECT_FALSE(p->HasError());
  player_fake::script().init = 1;
  // The same player may try again after a failed Init. The script still holds "no channel", so the
  // empty text checked below shows that a success takes nothing over.
  EXPECT_EQ(p->Init(), 1);
  EXPECT_EQ(p->get_State(), VQdc_enPlayerPreparing);
  EXPECT_EQ(p->get_ErrorText(), "");
  EXPECT_EQ(player_fake::Calls("Init"), 2);
}

TEST_F(TelsetPlayerTest, CommandOutcomesSetThePlayerStateAndTheErrorText) {
  enum Op { kPlay, kRecord, kPlayAudio };
  struct Case {
    Op op;
    int answer;
    bool newerPlayer;  // the stamp changes during the command
    int result;
    AudioPlayerState state;
    bool error;  // "denied" taken over, with the flag
    const char* trace;
  };
  // Only 0 is a failure. An answer of -1 goes back to the caller as it is, and Play and Record set
  // the same state for it as for 1.
  const Case cases[] = {
      {kPlay, 1, false, 1, VQdc_enPlayerPlaying, false, nullptr},
      {kPlay, -1, false, -1, VQdc_enPlayerPlaying, false, nullptr},
      {kPlay, 0, false, 0, VQdc_enPlayerStopped, true, "Play returned false"},
      {kPlay, 0, true, 0, VQdc_enPlayerPlaying, false, nullptr},
      {kRecord, 1, false, 1, VQdc_enPlayerRecording, false, nullptr},
      {kRecord, -1, false, -1, VQdc_enPlayerRecording, false, nullptr},
      {kRecord, 0, false, 0, VQdc_enPlayerStopped, true, "Record returned false"},
      {kRecord, 0, true, 0, VQdc_enPlayerRecording, false, nullptr},
      // PlayAudio leaves the state alone unless the command fails, and knows
      // no newer player.
      {kPlayAudio, 1, false, 1, VQdc_enPlayerPreparing, false, nullptr},
      {kPlayAudio, -1, false, -1, VQdc_enPlayerPreparing, false, nullptr},
      {kPlayAudio, 0, false, 0, VQdc_enPlayerStopped, true, nullptr},
      {kPlayAudio, 0, true, 0, VQdc_enPlayerStopped, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << c.op << " answer " << c.answer << " newer " << c.newerPlayer);
    player_fake::Reset();
    ClearTraces();
    // Init runs before the script is changed, so the refusal and its text meet just the command
    // under test.
    auto p = Ready();
    player_fake::Script& s = player_fake::script();
    s.play = s.record = c.answer;
    s.errorText = "denied";
    // Raising the stamp is enough to imitate a newer player; none has to be built.
    if (c.newerPlayer) s.during = [](Telset&) { ++g_TelsetAbortStamp; };
    const int r = c.op == kPlay ? p->Play() : c.op == kRecord ? p->Record() : p->PlayAudio();
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(p->get_State(), c.state);
    // PlayAudio reaches the Telset through its Play, so it is counted under that name.
    EXPECT_EQ(player_fake::Calls(c.op == kRecord ? "Record" : "Play"), 1);
    EXPECT_EQ(p->HasError(), c.error);
    EXPECT_EQ(p->get_ErrorText(), c.error ? "denied" : "");
    // Taken over means cleared in the Telset; otherwise it is left there.
    EXPECT_EQ(p->telset().get_ErrorString(), c.error || c.answer != 0 ? "" : "denied");
    if (c.trace) {
      EXPECT_EQ(CountTraces(c.trace), 1);
    }
  }
}

TEST_F(TelsetPlayerTest, PlayFromStoppedStoresTheTextAndStillPlays) {
  auto p = Ready();
  EXPECT_EQ(p->Stop(), 1);
  EXPECT_EQ(p->get_State(), VQdc_enPlayerStopped);
  EXPECT_EQ(player_fake::Calls("Stop"), 1);
  EXPECT_FALSE(p->HasError());

  // The error flag and text 58191 are set although the command reaches the Telset and succeeds. A
  // caller must judge by the result, not by HasError alone.
  EXPECT_EQ(p->Play(), 1);
  EXPECT_EQ(p->get_State(), VQdc_enPlayerPlaying);
  EXPECT_EQ(player_fake::Calls("Play"), 1);
  EXPECT_TRUE(p->HasError());
  EXPECT_EQ(p->get_ErrorText(), T(58191));

  // Pause stops the set and says yes.
  EXPECT_EQ(p->Pause(), 1);
  // One call from the Stop above and one from Pause.
  EXPECT_EQ(player_fake::Calls("Stop"), 2);
}

TEST_F(TelsetPlayerTest, SkipsAnswerTheTelsetUnchangedWhateverTheUnit) {
  auto p = Ready();
  EXPECT_EQ(p->Back(5000), 1);
  EXPECT_EQ(p->Back(1), 1);
  EXPECT_EQ(player_fake::Calls("Back"), 2);
  EXPECT_EQ(p->Forward(0), 1);
  EXPECT_EQ(p->Begin(), 1);
  EXPECT_EQ(p->End(), 1);

  // A refused skip takes no text over.
  player_fake::script().skip = 0;
  player_fake::script().errorText = "no agent";
  EXPECT_EQ(p->Forward(2000), 0);
  EXPECT_EQ(p->set_Location(100), 0);
  EXPECT_EQ(p->get_ErrorText(), "");
  EXPECT_FALSE(p->HasError());
  // Forward and set_Location each added "no agent". Since neither text was taken over or cleared,
  // they stand one after the other.
  EXPECT_EQ(p->telset().get_ErrorString(), "no agentno agent");
  EXPECT_EQ(player_fake::Calls("Forward"), 2);
  // The script still refuses skips, yet these two answer 1: they do not depend on the skip's
  // answer.
  EXPECT_EQ(p->set_EndPos(5), 1);
  EXPECT_EQ(p->Release(), 1);
}

// --- positions -------------------------------------------------------------

TEST_F(TelsetPlayerTest, PositionsConvertAt2340BytesASecond) {
  auto p = Ready();
  EXPECT_EQ(p->get_BytesPerSecond(), 2340.0);
  EXPECT_EQ(p->get_ReadThroughPut(), 0.0);

  p->telset().set_PositionMs(10000);
  // 10000 ms are 10 s, and 10 * 2340 gives 23400 bytes.
  EXPECT_EQ(p->get_Location(), 10 * 2340);
  p->telset().set_PositionMs(1001);
  EXPECT_EQ(p->get_Location(), 2342);  // 2342.34 bytes, truncated

  struct Case {
    long bytes, ms;
  };
  // Bytes become milliseconds as bytes * 1000 / 2340, cut toward zero: 1000 gives 427.35 and so
  // 427, and 2339 gives 999.57 and so 999, not 1000. A negative position is passed on without
  // being clamped to 0.
  for (const Case c : {Case{23400, 10000}, Case{1000, 427}, Case{0, 0}, Case{2339, 999}, Case{-2340, -1000}}) {
    EXPECT_EQ(p->set_Location(c.bytes), 1);
    EXPECT_EQ(player_fake::script().lastLocationMs, c.ms) << c.bytes;
  }

  EXPECT_EQ(p->get_PositionSecs(4680), 2.0);
  EXPECT_EQ(p->get_LengthSecs(1170), 0.5);

  p->telset().set_LengthField(10000);
  // The length field is in milliseconds, while the audio size is in bytes: 10 s at 2340 bytes
  // each.
  EXPECT_EQ(p->get_AudioSize(), 23400);
  EXPECT_EQ(p->get_MSofVoice(), 10000);
  p->telset().set_LengthField(0);
  EXPECT_EQ(p->get_MSofVoice(), 0);
  // Counts the two direct reads near the top; setting a position or asking for the size adds no
  // such trace.
  EXPECT_EQ(CountTraces("long  TelsetPlayer::get_Location()"), 2);
}

// --- the buttons and the status line -----------------------------------------

TEST_F(TelsetPlayerTest, ButtonsFollowTheTelsetStateAndThePlayerState) {
  // Per TelsetState: Play, Record, Stop, Begin; P: by the player state.
  const char* const kRows[] = {
      "PPPP",  // 0 and any other value
      "0000", "11P1", "0000", "1101", "0011", "0000", "11P1", "PPPP", "1101", "0000",  // 1-10
      "PPP0", "PPP0", "PPP0", "PPP0", "0010", "0000", "11P1", "0000", "PPPP", "0000",  // 11-20
  };
  const int kRowCount = int(sizeof kRows / sizeof kRows[0]);
  auto p = Ready();
  for (int newRecording : {0, 1}) {
    p->telset().NewRecording = newRecording;
    // The table has 21 rows, 0 to 20. The values -1 and 21 to 24 lie outside it and must behave
    // like row 0.
    for (int ts = -1; ts <= 24; ++ts) {
      const char* row = kRows[ts > 0 && ts < kRowCount ? ts : 0];
      p->telset().set_TelsetState(ts);
      // Steps through the player states as plain numbers; the lists below name them by the same
      // numbers.
      for (int ps = VQdc_enPlayerReleased; ps <= VQdc_enPlayerPaused; ++ps) {
        SCOPED_TRACE(testing::Message() << "TelsetState " << ts << " player state " << ps << " new " << newRecording);
        p->SetState(AudioPlayerState(ps));
        // For example, TelsetState 11 has the row "PPP0". With player state 4, Play finds no 4 in
        // {3, 6} and gives 0, Stop finds it in {4, 5} and gives 1, and Begin is 0 from the digit
        // alone.
        auto want = [&](int column, std::initializer_list<int> playerStates) {
          if (row[column] != 'P') return row[column] - '0';
          for (int s : playerStates)
            if (s == ps) return 1;
          return 0;
        };
        EXPECT_EQ(p->CanPlay(), want(0, {3, 6}));
        // A stored message can't be recorded over: without NewRecording the answer is 0 in all the
        // states tried, whatever the row says.
        EXPECT_EQ(p->CanRecord(), newRecording ? want(1, {3, 6}) : 0);
        EXPECT_EQ(p->CanStop(), want(2, {4, 5}));
        // Begin, End, Forward and Back share one rule, so one column serves all four.
        const int begin = want(3, {3, 4, 6});
        EXPECT_EQ(p->CanBegin(), begin);
        EXPECT_EQ(p->CanEnd(), begin);
        EXPECT_EQ(p->CanForward(), begin);
        EXPECT_EQ(p->CanBack(), begin);
        EXPECT_EQ(p->IsPlaybackOnly(), newRecording ? 0 : 1);
      }
    }
  }
}

TEST_F(TelsetPlayerTest, StatusLineNamesTheTelsetState) {
  struct Case {
    int state;
    unsigned text;  // 0: empty line
  };
  const Case cases[] = {{1, 9},      {2, 10},     {3, 11},     {4, 12},     {5, 6},      {6, 58163},
                        {7, 0},      {8, 0},      {9, 7},      {10, 58167}, {11, 0},     {12, 0},
                        {13, 0},     {14, 0},     {15, 8},     {16, 58173}, {17, 58222}, {18, 58223},
                        {19, 58265}, {20, 58264}, {21, 58267}, {22, 58266}, {23, 0},     {0, 0}};
  // No Init here: the status line follows the Telset's state even while the player is still
  // released.
  auto p = Make();
  for (const Case& c : cases) {
    // Each line starts afresh: an empty one does not keep the text before.
    p->telset().set_TelsetState(VQdc_enTelsetStatePlaying);
    ASSERT_EQ(p->get_StatusText(), T(6));
    p->telset().set_TelsetState(c.state);
    EXPECT_EQ(p->get_StatusText(), c.text ? T(c.text) : "") << "state " << c.state;
  }
  // State 18 is asked for once, in its own row, so its trace is due once.
  EXPECT_EQ(CountTraces("TelsetPlayer::get_StatusText(): 18 "), 1);
}

TEST_F(TelsetPlayerTest, TheShippedTableHasAStatusForEveryNamedStateAndEachError) {
  // Replaces the bracketed table the fixture wrote. The file must be in place before LoadTexts
  // reads it.
  plat_test::WriteFile(machine_.TextTable(), plat_test::ReadFile(VQ_SOURCE_ROOT "/resources/vqlang/en.txt"));
  LoadTexts();
  auto p = Make();
  // The states that have a text in the test above; the others there give an empty line and would
  // fail here.
  for (int state : {1, 2, 3, 4, 5, 6, 9, 10, 15, 16, 17, 18, 19, 20, 21, 22}) {
    p->telset().set_TelsetState(state);
    EXPECT_NE(p->get_StatusText(), "") << "state " << state;
  }
  // The player's own errors: a save that failed, a command before Init, and Play from stopped.
  for (unsigned id : {58187u, 58190u, 58191u}) EXPECT_NE(plat::LoadText(id), "") << id;
}

TEST_F(TelsetPlayerTest, RegistrationFollowsTheTelsetState) {
  auto p = Make();
  struct Case {
    int state;
    int unregistered, registered, registerCalls;
  };
  // Only state 4 counts as unregistered and lets Register through to the Telset. State 2 is
  // registered; states 1 and 9 are neither, and Register answers 0 there without a call.
  for (const Case c : {Case{4, 1, 0, 1}, Case{2, 0, 1, 0}, Case{1, 0, 0, 0}, Case{9, 0, 0, 0}}) {
    SCOPED_TRACE(c.state);
    // The log is emptied so that the count below belongs to this row alone.
    player_fake::script().calls.clear();
    p->telset().set_TelsetState(c.state);
    EXPECT_EQ(p->IsUnregistered(), c.unregistered);
    EXPECT_EQ(p->IsRegistered(), c.registered);
    EXPECT_EQ(p->Register(), c.registerCalls);
    EXPECT_EQ(player_fake::Calls("Register"), c.registerCalls);
  }
  player_fake::script().reg = 0;
  // The last row left state 9, where Register answers 0 anyway. Back in 4, the 0 comes from the
  // Telset's refusal.
  p->telset().set_TelsetState(4);
  EXPECT_EQ(p->Register(), 0);
}

TEST_F(TelsetPlayerTest, ClearErrorClearsThePlayerAndTheTelset) {
  auto p = Make();
  // Refused for want of Init, which puts text 58190 and the flag into the player. The next line
  // fills the Telset's text, so both places have something to clear.
  p->Play();
  p->telset().AppendErrorText("asynchronous");
  ASSERT_TRUE(p->HasError());
  p->ClearError();
  EXPECT_FALSE(p->HasError());
  EXPECT_EQ(p->get_ErrorText(), "");
  EXPECT_EQ(p->telset().get_ErrorString(), "");
}

// --- saving ----------------------------------------------------------------

TEST_F(TelsetPlayerTest, SavingAStoredMessageReplacesTheTargetWhole) {
  const std::string folder = machine_ / "saved";
  std::filesystem::create_directory(folder);
  const std::string target = folder + "/copy.vqm";
  // Longer than the new content, so a copy that wrote over it without cutting it would leave a
  // tail behind.
  plat_test::WriteFile(target, "an older and much longer file that was there before");
  auto p = Make();
  // NewRecording is 0, which selects the plain copy of the message file; nothing is fetched from
  // the server.
  ASSERT_EQ(p->IsPlaybackOnly(), 1);
  ASSERT_EQ(p->CanRecord(), 0);

  EXPECT_EQ(p->SaveAudio(target), 1);
  EXPECT_EQ(plat_test::ReadFile(target), "stored message");
  // A successful save makes the target the player's file, so a later save would read from there.
  // The failing saves below leave the name alone.
  EXPECT_EQ(p->get_FileName(), target);
  EXPECT_EQ(player_fake::Calls("fetch_AudioData"), 0);
  EXPECT_FALSE(p->HasError());

  // The source is gone now: the copy fails and leaves the target alone.
  std::filesystem::remove(target);
  plat_test::WriteFile(target, "keep me");
  p->telset().set_MessageFile(machine_ / "gone.vqm");
  EXPECT_EQ(p->SaveAudio(target), 0);
  EXPECT_EQ(p->get_ErrorText(), T(58187));
  EXPECT_TRUE(p->HasError());
  EXPECT_EQ(plat_test::ReadFile(target), "keep me");
  EXPECT_EQ(p->get_FileName(), machine_ / "gone.vqm");

  // A folder that cannot be written.
  p->ClearError();
  // A readable source again, so this failure can come only from the target's folder.
  p->telset().set_MessageFile(message_);
  EXPECT_EQ(p->SaveAudio(machine_ / "no/such/folder/x.vqm"), 0);
  EXPECT_EQ(p->get_ErrorText(), T(58187));

  // Nothing but the target was left beside it.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"copy.vqm"});
}

TEST_F(TelsetPlayerTest, ANewRecordingIsSavedOnlyWhenTheWholeBodyReachedTheFile) {
  struct Case {
    const char* name;
    int fetch, verified;
    const char* telsetText;
    bool newerPlayer;
    int result;
    const char* error;  // null: no error flag and no text
  };
  // A save succeeds only if the fetch answers 1 and the body was verified; the first row alone has
  // both. On failure the Telset's text is used if there is one, otherwise 58187. A changed stamp
  // suppresses flag and text, but the result is still 0.
  const Case cases[] = {
      {"verified", 1, 1, "", false, 1, nullptr},
      {"wait given up", 1, 0, "", false, 0, "58187"},
      {"given up with a text", 1, 0, "cut short", false, 0, "cut short"},
      {"failed", 0, 0, "select failed", false, 0, "select failed"},
      {"failed without a text", 0, 0, "", false, 0, "58187"},
      {"newer player, failed", 0, 0, "", true, 0, nullptr},
      {"newer player, not verified", 1, 0, "", true, 0, nullptr},
      {"verified, but reported failed", 0, 1, "", false, 0, "58187"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    player_fake::Reset();
    ClearTraces();
    auto p = Ready();
    // Sends SaveAudio down the fetching path instead of the file copy.
    p->telset().NewRecording = 1;
    // Starting from 1 shows both outcomes: a verified save brings it to 0, and a failed one must
    // not clear it.
    p->telset().SaveFailed = 1;  // an earlier save that did not verify
    ASSERT_EQ(p->IsPlaybackOnly(), 0);
    player_fake::Script& s = player_fake::script();
    s.fetch = c.fetch;
    s.fetchVerified = c.verified;
    s.errorText = c.telsetText;
    if (c.newerPlayer) s.during = [](Telset&) { ++g_TelsetAbortStamp; };
    const std::string target = machine_ / "new.vbk";
    // A file already there is replaced only by a whole recording.
    plat_test::WriteFile(target, "earlier");

    EXPECT_EQ(p->SaveAudio(target), c.result);
    // Fetched beside the target, never into it.
    EXPECT_NE(s.lastFetchPath, target);
    // The fetch path begins with the target's whole path and differs from it, so it is the
    // target's name with something added, in the same folder.
    EXPECT_EQ(s.lastFetchPath.compare(0, target.size(), target), 0);
    EXPECT_FALSE(std::filesystem::exists(s.lastFetchPath)) << "the partial file stays behind";
    EXPECT_EQ(plat_test::ReadFile(target), c.result == 1 ? s.fetchBody : std::string("earlier"));
    EXPECT_EQ(p->telset().SaveFailed.load(), c.result == 1 ? 0 : 1);
    // As with a stored message, the player's file changes only on success.
    EXPECT_EQ(p->get_FileName(), c.result == 1 ? target : message_);
    EXPECT_EQ(p->HasError(), c.error != nullptr);
    // "58187" in the table stands for the player's own loaded text; another string is the Telset's
    // text, expected word for word.
    const std::string error = !c.error ? "" : c.error == std::string("58187") ? T(58187) : c.error;
    EXPECT_EQ(p->get_ErrorText(), error);
    if (c.error) {
      EXPECT_EQ(p->telset().get_ErrorString(), "");
    }
    // A newer player is noted in the trace only, once in each of the two rows that have one.
    EXPECT_EQ(CountTraces("TelsetPlayer::SaveAudio() hijacked"), c.newerPlayer ? 1 : 0);
  }
}

}  // namespace
