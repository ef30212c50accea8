// A Telset's transport commands against the scripted server through the
// real receiver: what each posts, the position it leaves, and how its wait
// for the registration ends.
#include <functional>
#include <string>
#include <vector>

#include "call_fixture.h"

namespace {

using telset_test::CallTest;
using telset_test::CountTraces;
using telset_test::IsSet;
using telset_test::LinesOf;
using telset_test::PostedRecords;
using telset_test::PostLine;
using telset_test::RecordsOf;
using telset_test::RegisterLine;
using telset_test::RegistrationAnswered;
using telset_test::Text;
using plat_test::WaitUntil;
using Records = std::vector<std::pair<int, int>>;
using Lines = std::vector<std::string>;

// The three bits a finished registration leaves in the flags. Tests mask with the whole set and
// compare with it, so one missing bit fails the check.
const uint32_t kRegistration = Telset::kFlagRegisterOk | Telset::kFlagRegisterOkTa | Telset::kFlagRegistered;

// --- the whole way: register, wait, open, play -----------------------------------

TEST_F(CallTest, PlayRegistersTheSetWaitsOpensTheMessageAndPlaysFromThePosition) {
  // The script is strictly in step: each Expect holds back the lines after it until its command
  // has come in, so the status 13 31 cannot arrive before the play has been posted. ExpectEof at
  // the end leaves no room for a further post.
  server_.Expect(RegisterLine());
  RegistrationAnswered(server_)
      .Expect(PostLine())
      .Line("${t} OK_TA X_BRISKO_STATUS 13 30")
      .Expect(PostLine())
      .Line("${t} OK_TA X_BRISKO_STATUS 13 31")
      .ExpectEof();
  Telset& t = Make();
  Connect(t);
  t.set_Message(812, 3);
  // The position must lie below the length here. From 4000 of 10000 the play keeps its place,
  // while at or past the end it would start again from 0.
  t.set_LengthField(10000);
  t.set_PositionMs(4000);
  EXPECT_EQ(t.Play(), 1);
  // The in-command flag must be down again once a command returns, whatever its result. The table
  // tests below check the same after successes, failures and aborted waits.
  EXPECT_FALSE(t.HasFlags(Telset::kFlagInCommand));
  EXPECT_EQ(t.get_Flags() & kRegistration, kRegistration);
  EXPECT_TRUE(IsSet(t.event(Telset::kRead)));
  EXPECT_EQ(t.IsPlayComplete(), 0);  // its play thread runs
  // Play returns with the play merely requested. The change to playing comes with the server's
  // status through the receiver, so the test has to poll for it before the second Play.
  ASSERT_TRUE(WaitUntil([&] { return t.get_TelsetState() == VQdc_enTelsetStatePlaying; }));
  // Playing already: nothing more to send.
  EXPECT_EQ(t.Play(), 1);

  const std::string id = t.get_ClientId();
  const vqtest::FakeResult r = Finished();
  EXPECT_EQ(LinesOf(r.received, id), Lines{"X_BRISKO_TELSET_REGISTER 5551234"});
  // An exact comparison, so it also proves that the second Play posted nothing. Open and play both
  // carry the absolute position 4000.
  EXPECT_EQ(RecordsOf(PostedRecords(r.received), id), (Records{{TELSET_CMD_OPEN, 4000}, {TELSET_CMD_PLAY, 4000}}));
}

// With no call up, Back has to register, wait and open before it can skip. The message is opened
// at 0, so the skip is counted from the start and carries the new position itself: 9000 - 2000 =
// 7000. With the message already open the same command posts the offset -2000.
TEST_F(CallTest, BackAfterTheCallEndedRegistersAgainAndSkipsFromTheStart) {
  server_.Expect(RegisterLine());
  RegistrationAnswered(server_).Expect(PostLine()).Line("${t} OK_TA X_BRISKO_STATUS 13 30").Expect(PostLine()).ExpectEof();
  Telset& t = Make();
  Connect(t);
  t.set_Message(812, 3);
  t.set_LengthField(10000);
  t.set_PositionMs(9000);
  EXPECT_EQ(t.Back(), 1);
  EXPECT_EQ(t.get_PositionMs(), 7000);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateSkippingBack);
  const std::string id = t.get_ClientId();
  EXPECT_EQ(RecordsOf(PostedRecords(Finished().received), id),
            (Records{{TELSET_CMD_OPEN, 0}, {TELSET_CMD_SKIP, 7000}}));
}

// --- what a registered set with its message open posts -------------------------

TEST_F(CallTest, EachCommandPostsItsRecordAndMovesThePosition) {
  // One command on a set that is already registered with its message open. The position and state
  // wanted are those the command leaves by itself, since the server answers nothing in this test:
  // a play ends as requested, not as playing.
  struct Case {
    const char* name;
    int state;
    int position, length;
    std::function<int(Telset&)> command;
    // Pairs of command and argument, in posting order. Play and record carry an absolute position,
    // a skip carries a signed offset from the current position, and a stop carries 0.
    Records want;
    // The local position is held between 0 and the length even where the posted offset is not.
    // Back from 1000 posts -2000 and ends at 0; forward from 9500 posts 2000 and ends at 10000. A
    // location is cut first: 20000 in a length of 12000 becomes 12000, so from 2000 the skip is
    // 10000.
    int wantPosition;
    int wantState;
  } cases[] = {
      {"play", VQdc_enTelsetStateRegistered, 3000, 10000, [](Telset& t) { return t.Play(); },
       {{TELSET_CMD_PLAY, 3000}}, 3000, VQdc_enTelsetStatePlayRequested},
      {"play at the end", VQdc_enTelsetStateStopped, 10000, 10000, [](Telset& t) { return t.Play(); },
       {{TELSET_CMD_PLAY, 0}}, 0, VQdc_enTelsetStatePlayRequested},
      {"play past the end", VQdc_enTelsetStateStopped, 12000, 10000, [](Telset& t) { return t.Play(); },
       {{TELSET_CMD_PLAY, 0}}, 0, VQdc_enTelsetStatePlayRequested},
      {"record", VQdc_enTelsetStateRegistered, 2500, 0, [](Telset& t) { return t.Record(); },
       {{TELSET_CMD_RECORD, 2500}}, 2500, VQdc_enTelsetStateRecordRequested},
      {"back while playing", VQdc_enTelsetStatePlaying, 1000, 10000, [](Telset& t) { return t.Back(); },
       {{TELSET_CMD_SKIP_PLAYING, -2000}}, 0, VQdc_enTelsetStateSkippingBack},
      {"back while stopped", VQdc_enTelsetStateStopped, 1000, 10000, [](Telset& t) { return t.Back(); },
       {{TELSET_CMD_SKIP, -2000}}, 0, VQdc_enTelsetStateSkippingBack},
      {"forward near the end", VQdc_enTelsetStateStopped, 9500, 10000, [](Telset& t) { return t.Forward(); },
       {{TELSET_CMD_SKIP, 2000}}, 10000, VQdc_enTelsetStateSkippingForward},
      {"begin", VQdc_enTelsetStateRegistered, 7000, 10000, [](Telset& t) { return t.Begin(); },
       {{TELSET_CMD_SKIP, -7000}}, 0, VQdc_enTelsetStateSkippingBack},
      {"end while playing stops first", VQdc_enTelsetStatePlaying, 7000, 10000, [](Telset& t) { return t.End(); },
       {{TELSET_CMD_STOP, 0}, {TELSET_CMD_SKIP, 3000}}, 10000, VQdc_enTelsetStateSkippingForward},
      {"end while stopped", VQdc_enTelsetStateStopped, 7000, 10000, [](Telset& t) { return t.End(); },
       {{TELSET_CMD_SKIP, 3000}}, 10000, VQdc_enTelsetStateSkippingForward},
      // The skip opens the message first, which marks it opened.
      {"a location past the end", VQdc_enTelsetStateStopped, 2000, 12000,
       [](Telset& t) { return t.set_Location(20000); }, {{TELSET_CMD_SKIP, 10000}}, 12000, VQdc_enTelsetStateOpened},
      {"a location while playing", VQdc_enTelsetStatePlaying, 2000, 12000,
       [](Telset& t) { return t.set_Location(5000); }, {{TELSET_CMD_SKIP_PLAYING, 3000}}, 5000,
       VQdc_enTelsetStateOpened},
      {"stop while playing", VQdc_enTelsetStatePlaying, 4000, 10000, [](Telset& t) { return t.Stop(); },
       {{TELSET_CMD_STOP, 0}}, 4000, VQdc_enTelsetStateStopRequested},
      {"stop while recording", VQdc_enTelsetStateRecording, 4000, 0, [](Telset& t) { return t.Stop(); },
       {{TELSET_CMD_STOP, 0}}, 4000, VQdc_enTelsetStateStopRequested},
      {"pause while playing", VQdc_enTelsetStatePlaying, 4000, 10000, [](Telset& t) { return t.Pause(); },
       {{TELSET_CMD_STOP, 0}}, 4000, VQdc_enTelsetStateStopRequested},
      {"end of a pause", VQdc_enTelsetStateStopped, 4000, 10000, [](Telset& t) { return t.EndPause(); }, {}, 4000,
       VQdc_enTelsetStateStopped},
  };
  // This set brings up the one channel that the sets of all the cases then post through. Its own
  // records do not matter, as the checks pick records by client id.
  Telset& starter = Make();
  server_.ExpectEof();
  Connect(starter);
  // Client ids in the order of the cases, so that index i pairs a set with its case once the
  // server's log is read.
  std::vector<std::string> tags;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Telset& t = Make();
    tags.push_back(t.get_ClientId());
    RegisteredAndOpen(t);
    // The case's values go in after RegisteredAndOpen, so they are what the command finds.
    t.set_TelsetState(c.state);
    t.set_PositionMs(c.position);
    t.set_LengthField(c.length);
    // Cleared just before the command, so that finding it set afterwards can be put down to the
    // command.
    t.event(Telset::kLocationChange).Reset();
    EXPECT_EQ(c.command(t), 1);
    EXPECT_EQ(t.get_PositionMs(), c.wantPosition);
    EXPECT_EQ(t.get_TelsetState(), c.wantState);
    EXPECT_FALSE(t.HasFlags(Telset::kFlagInCommand));
    // True for the cases whose first record is a stop or a record, and for the one that posts
    // nothing. The end while playing counts too, because its stop comes before its skip. The test
    // for empty must stay first, as it guards want[0]. Plays and plain skips are left unchecked.
    const bool moved = c.want.empty() || c.want[0].first == TELSET_CMD_STOP || c.want[0].first == TELSET_CMD_RECORD;
    if (moved) {
      EXPECT_TRUE(IsSet(t.event(Telset::kLocationChange)));
    }
    // Matches the record case alone. Starting a recording also marks it as new and as present on
    // the server, which a play must not be expected to do.
    if (c.want == Records{{TELSET_CMD_RECORD, 2500}}) {
      EXPECT_EQ(t.NewRecording.load(), 1);
      EXPECT_EQ(t.RecordedOnServer.load(), 1);
      EXPECT_TRUE(t.HasFlags(Telset::kFlagRecordStarted | Telset::kFlagRecordStartedMark));
      t.RecordedOnServer = 0;  // nothing for the destructor to delete
    }
    // Nothing for a destructor to wait for.
    if (t.get_TelsetState() == VQdc_enTelsetStateStopRequested) t.set_TelsetState(VQdc_enTelsetStateStopped);
  }
  // The log is read once, after the last case, because all the sets share one connection. Each
  // set's list must match in full, so an extra or reordered post fails, and the empty list for the
  // end of a pause proves that it sent nothing.
  const auto posted = PostedRecords(Finished().received);
  for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(RecordsOf(posted, tags[i]), cases[i].want) << cases[i].name;
}

TEST_F(CallTest, CommandsThatHaveNothingToDoSendNothing) {
  const std::string none;
  // A command that must leave state, position and server untouched. What differs between the cases
  // is the return value and the error text.
  struct Case {
    const char* name;
    int state;
    // Runs after the state, position and length are set, just before the command. Null where the
    // state alone is enough to stop it.
    std::function<void(Telset&)> before;
    std::function<int(Telset&)> command;
    // 1 where there was simply nothing to do, such as a play while playing; 0 where the command
    // was refused, such as a play after a stop request.
    int want;
    // Empty for a refusal that gives no reason: after a stop request both play and record return 0
    // without a text.
    std::string text;
  } cases[] = {
      {"play while playing", VQdc_enTelsetStatePlaying, nullptr, [](Telset& t) { return t.Play(); }, 1, none},
      {"play while skipping back", VQdc_enTelsetStateSkippingBack, nullptr, [](Telset& t) { return t.Play(); }, 1,
       none},
      {"play while skipping forward", VQdc_enTelsetStateSkippingForward, nullptr,
       [](Telset& t) { return t.Play(); }, 1, none},
      {"record while recording", VQdc_enTelsetStateRecording, nullptr, [](Telset& t) { return t.Record(); }, 1,
       none},
      {"play after a stop request", VQdc_enTelsetStateStopped,
       [](Telset& t) { t.SetFlags(Telset::kFlagStopRequested); }, [](Telset& t) { return t.Play(); }, 0, none},
      {"record after a stop request", VQdc_enTelsetStateStopped,
       [](Telset& t) { t.SetFlags(Telset::kFlagStopRequested); }, [](Telset& t) { return t.Record(); }, 0, none},
      {"record after a refused registration", VQdc_enTelsetStateStopped,
       [](Telset& t) { t.SetFlags(Telset::kFlagRegisterRefused); }, [](Telset& t) { return t.Record(); }, 0,
       Text(58156)},
      {"play without the channel", VQdc_enTelsetStateStopped, [](Telset&) { g_TelsetLoaded = 0; },
       [](Telset& t) { return t.Play(); }, 0, Text(58157)},
      {"stop when unregistered", VQdc_enTelsetStateUnregistered, nullptr, [](Telset& t) { return t.Stop(); }, 1,
       none},
      {"stop when stopped", VQdc_enTelsetStateStopped, nullptr, [](Telset& t) { return t.Stop(); }, 1, none},
      {"stop when the agent has gone", VQdc_enTelsetStatePlaying, [](Telset&) { TelsetAgentDisconnect.Set(); },
       [](Telset& t) { return t.Stop(); }, 1, none},
      {"back while a play is requested", VQdc_enTelsetStatePlayRequested, nullptr,
       [](Telset& t) { return t.Back(); }, 1, none},
      {"forward while recording", VQdc_enTelsetStateRecording, nullptr, [](Telset& t) { return t.Forward(); }, 1,
       none},
      {"a location while a play is requested", VQdc_enTelsetStatePlayRequested, nullptr,
       [](Telset& t) { return t.set_Location(3000); }, 1, none},
      {"a skip without registration", VQdc_enTelsetStateStopped,
       [](Telset& t) { t.ClearFlags(Telset::kFlagRegistered); }, [](Telset& t) { return t.Back(); }, 0,
       Text(58157)},
      {"pause when the agent has gone", VQdc_enTelsetStatePlaying, [](Telset&) { TelsetAgentDisconnect.Set(); },
       [](Telset& t) { return t.Pause(); }, 0, Text(58157)},
      {"end of a pause when the agent has gone", VQdc_enTelsetStatePlaying,
       [](Telset&) { TelsetAgentDisconnect.Set(); }, [](Telset& t) { return t.EndPause(); }, 0, Text(58157)},
      {"pause when unregistered", VQdc_enTelsetStateUnregistered, nullptr, [](Telset& t) { return t.Pause(); }, 1,
       none},
  };
  Telset& starter = Make();
  server_.ExpectEof();
  Connect(starter);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Telset& t = Make();
    RegisteredAndOpen(t);
    t.set_TelsetState(c.state);
    t.set_PositionMs(1000);
    t.set_LengthField(10000);
    // Calling an empty std::function throws, so cases without a preparation must be skipped here.
    if (c.before) c.before(t);
    EXPECT_EQ(c.command(t), c.want);
    EXPECT_EQ(t.get_ErrorString(), c.text);
    EXPECT_EQ(t.get_TelsetState(), c.state);
    EXPECT_EQ(t.get_PositionMs(), 1000);
    EXPECT_FALSE(t.HasFlags(Telset::kFlagInCommand));
    // A text alone does not raise the error flag. The refused registration (58156) has both, while
    // the cases with 58157 return their text with the flag down.
    EXPECT_EQ(t.HasFlags(Telset::kFlagErrorText), c.text == Text(58156));
  }
  // Looks at the posts of every set on the channel, not just one id, so a stray post from any case
  // fails the test.
  EXPECT_TRUE(PostedRecords(Finished().received).empty());
}

// A time-out of zero separates the commands that go through the registration wait from those that
// do not. Play and Record enter it even on a registered set and fail; Back on an open message
// skips it.
TEST_F(CallTest, WithRegisterTimeOutZeroOnlyWaitingCommandsFail) {
  SetRto(0);
  Telset& starter = Make();
  server_.ExpectEof();
  Connect(starter);
  // Registered, yet the time is up before the test for it.
  Telset& playing = Make();
  RegisteredAndOpen(playing);
  EXPECT_EQ(playing.Play(), 0);
  EXPECT_EQ(playing.get_ErrorString(), Text(58157));
  Telset& recording = Make();
  RegisteredAndOpen(recording);
  EXPECT_EQ(recording.Record(), 0);
  EXPECT_EQ(recording.get_ErrorString(), Text(58157));
  // Back waits only when the call has ended.
  Telset& skipping = Make();
  RegisteredAndOpen(skipping);
  skipping.set_TelsetState(VQdc_enTelsetStateStopped);
  skipping.set_PositionMs(5000);
  skipping.set_LengthField(10000);
  // The message is open, so the skip goes straight out as -2000 and no time-out applies.
  EXPECT_EQ(skipping.Back(), 1);
  // These are shared by the whole process. Clearing them before the next set is made gives that
  // set no call to lean on, so its Back must register first.
  g_TelsetLoaded = g_TelsetRegistered = g_TelsetTARegistered = 0;
  Telset& reregistering = Make();  // the call has ended
  reregistering.set_Message(812, 3);
  // The registration line still goes out, as the server's log shows below, but the wait after it
  // has no time left and the skip is not posted.
  EXPECT_EQ(reregistering.Back(), 0);
  EXPECT_EQ(reregistering.get_ErrorString(), Text(58157));
  // Counts over all four commands: each failing wait ended before its first round, so the test
  // clock was not moved.
  EXPECT_EQ(ticker_->Rounds(), 0);

  const std::string skipId = skipping.get_ClientId(), againId = reregistering.get_ClientId();
  const vqtest::FakeResult r = Finished();
  const auto posted = PostedRecords(r.received);
  // One post in all, which must be the skip. Play and Record therefore failed before posting
  // anything.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(RecordsOf(posted, skipId), (Records{{TELSET_CMD_SKIP, -2000}}));
  EXPECT_EQ(LinesOf(r.received, againId), Lines{"X_BRISKO_TELSET_REGISTER 5551234"});
}

TEST_F(CallTest, APostThatCannotGoOutFailsPlayAndRecordOnly) {
  // Connect is left out on purpose. The set's own flags say registered and open, so the commands
  // get as far as the post and fail there.
  Telset& t = Make();  // no channel: every post fails
  RegisteredAndOpen(t);
  t.set_LengthField(10000);
  t.set_PositionMs(1000);
  EXPECT_EQ(t.Play(), 0);
  // Both commands return 0, but they report it differently: Play leaves no text, while Record sets
  // 58158 and raises the error flag.
  EXPECT_EQ(t.get_ErrorString(), "");
  EXPECT_EQ(t.Record(), 0);
  EXPECT_EQ(t.get_ErrorString(), Text(58158));
  EXPECT_TRUE(t.HasFlags(Telset::kFlagErrorText));
  // The recording must not be marked as present on the server when its post failed; in the table
  // above a successful one sets this to 1.
  EXPECT_EQ(t.RecordedOnServer.load(), 0);
  t.Reset();
  // The stop and the skips go on as if they had been sent. (Play has
  // started the play thread: playing counts from now.)
  t.set_StartTick(clock_.Now());
  t.set_TelsetState(VQdc_enTelsetStatePlaying);
  EXPECT_EQ(t.Stop(), 1);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateStopRequested);
  t.set_TelsetState(VQdc_enTelsetStateStopped);
  EXPECT_EQ(t.Forward(), 1);
  // 1000 + 2000. The failed play and record and the stop have left the position where it was set.
  EXPECT_EQ(t.get_PositionMs(), 3000);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateSkippingForward);
}

// --- the registration wait --------------------------------------------------------

TEST_F(CallTest, TheRegistrationWaitEndsOnTheServersAnswerTheClockOrFromOutside) {
  // Makes a round hook that posts the given message with a null window, as a message to the UI
  // thread itself. The hook runs long after this call has returned, so it must hold the message
  // and its parameter by value.
  auto post = [](unsigned message, uintptr_t w) {
    return [=](Telset&) { plat::PostMessage(plat::WindowHandle(), message, w, 0); };
  };
  // A wait on a server that does not answer. The ticker moves the clock by one step in each round,
  // so the number of rounds is exact and does not depend on the machine.
  struct Case {
    const char* name;
    std::function<int(Telset&)> command;
    // In minutes. With 1 and a step of 10000 ms the wait ends after 6 rounds, 6 * 10000 = 60000
    // ms. With 10 and a step of 1000 ms it would take 600, so an end at round 2 must come from the
    // hook.
    int rto;
    uint32_t step;
    std::function<void(Telset&)> atRound2;
    // -1 when a close or quit message ended the wait, 1 when a new player or a shutdown made the
    // command pointless, 0 when time ran out, the server refused or an error was set.
    int want;
    int wantRounds;
    // Null where the case has no abort trace to look for. The texts differ from case to case, so a
    // count of 1 holds even if earlier traces are still in the log.
    const char* trace;
    std::string text;
  } cases[] = {
      {"not registered in time", [](Telset& t) { return t.Play(); }, 1, 10000, nullptr, 0, 6, nullptr,
       Text(58157)},
      {"refused", [](Telset& t) { return t.Play(); }, 10, 1000, [](Telset&) { TelsetRegisterFailed.Set(); }, 0, 2,
       nullptr, ""},
      {"the dialog closes during a play", [](Telset& t) { return t.Play(); }, 10, 1000, post(WM_ABORTWAIT, 0), -1,
       2, "telset::play() aborted by the dialog", ""},
      {"the application quits during a record", [](Telset& t) { return t.Record(); }, 10, 1000,
       post(plat::WM_QUIT, 7), -1, 2, "telset::record() aborted by the dialog", ""},
      {"the dialog closes during a forward", [](Telset& t) { return t.Forward(); }, 10, 1000,
       post(WM_ABORTWAIT, 0), -1, 2, "telset::forward() aborted by the dialog", ""},
      {"a new player during a back", [](Telset& t) { return t.Back(); }, 10, 1000,
       [](Telset&) { g_TelsetAbortStamp = 6; }, 1, 2, "telset::back() aborted: 1 0 0", ""},
      {"a new player during a play", [](Telset& t) { return t.Play(); }, 10, 1000,
       [](Telset&) { g_TelsetAbortStamp = 6; }, 1, 2, "telset::play() aborted: 5 6 0 0", ""},
      {"the player shuts down during a begin", [](Telset& t) { return t.Begin(); }, 10, 1000,
       [](Telset& t) { t.event(Telset::kShutdown).Set(); }, 1, 2, "telset::begin() aborted: 0 0 0", ""},
      {"an error during an end", [](Telset& t) { return t.End(); }, 10, 1000,
       [](Telset& t) { t.SetFlags(Telset::kFlagErrorText); }, 0, 2, "telset::end() aborted: 0 0 -1", ""},
  };
  Telset& starter = Make();
  server_.ExpectEof();  // registers, never answers
  Connect(starter);
  std::vector<std::string> tags;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRto(c.rto);
    // Put back before the set is made, since two cases change it to 6 during their wait. The
    // play's trace shows both values, 5 and 6.
    g_TelsetAbortStamp = 5;
    Telset& t = Make();
    tags.push_back(t.get_ClientId());
    t.set_Message(812, 3);
    t.set_PositionMs(3000);
    t.set_LengthField(10000);
    ticker_->set_Step(c.step);
    // A message left over from an earlier case could end this wait too soon.
    DropMessages();
    // The count runs on from case to case otherwise, and the hook below would miss its round 2.
    ticker_->ResetRounds();
    // Replaces the previous case's hook before the command runs. It refers to this case's own set
    // and entry, so it has to be installed anew each time.
    ticker_->OnRound([&](int round) {
      if (round == 2 && c.atRound2) c.atRound2(t);
    });
    EXPECT_EQ(c.command(t), c.want);
    // The hook runs inside round 2, and the wait must notice the change before it begins a third.
    EXPECT_EQ(ticker_->Rounds(), c.wantRounds);
    if (c.trace) {
      EXPECT_EQ(CountTraces(c.trace), 1);
    }
    EXPECT_EQ(t.get_ErrorString(), c.text);
    // An abort by message also marks the set as stopped, and as the table above shows, a later
    // play or record on it then returns 0. The other endings leave that flag down.
    EXPECT_EQ(t.HasFlags(Telset::kFlagStopRequested), c.want == -1);
    EXPECT_FALSE(t.HasFlags(Telset::kFlagInCommand));
    // The position moves with the skip, not with the request for it, so a wait that fails or is
    // aborted leaves it at 3000.
    EXPECT_EQ(t.get_PositionMs(), 3000);
    // A quit is back in the queue for the application's own loop.
    plat::Message m;
    // Found by a word in the case's name, so a change to that name must keep "quits" or be made
    // here as well.
    const bool quit = std::string(c.name).find("quits") != std::string::npos;
    // The filter lets through WM_QUIT alone, and the other cases must find none. PM_REMOVE takes
    // it out so that the next case's wait does not meet it.
    ASSERT_EQ(plat::PeekMessage(&m, plat::WindowHandle(), plat::WM_QUIT, plat::WM_QUIT, plat::PM_REMOVE), quit);
    if (quit) {
      EXPECT_EQ(m.message, plat::WM_QUIT);
      // The exit code must survive being taken out and put back; 7 is what the case posted.
      EXPECT_EQ(m.wParam, 7u);
    }
  }

  const vqtest::FakeResult r = Finished();
  // Each set sent its registration and nothing more: neither the open nor the command itself may
  // go out before the registration is answered.
  EXPECT_TRUE(PostedRecords(r.received).empty());
  for (size_t i = 0; i < tags.size(); ++i)
    EXPECT_EQ(LinesOf(r.received, tags[i]), Lines{"X_BRISKO_TELSET_REGISTER 5551234"}) << cases[i].name;
}

// --- state and position -------------------------------------------------------------

TEST_F(CallTest, TheStateTextsAndThePosition) {
  // No channel is needed, as the text depends on the state alone.
  Telset& t = Make();
  // States 1 and 2 share a text. Values without one, here 0, 17, 18, 22 and -1, give an empty
  // string and not an error.
  const std::pair<int, std::string> cases[] = {
      {1, Text(58159)},  {2, Text(58159)},  {3, Text(58161)},  {4, Text(12)},     {5, Text(58162)},
      {6, Text(58163)},  {9, Text(58166)},  {10, Text(58167)}, {12, Text(58169)}, {16, Text(58173)},
      {0, ""},           {17, ""},          {18, ""},          {22, ""},          {-1, ""},
  };
  for (const auto& c : cases) {
    t.set_TelsetState(c.first);
    EXPECT_EQ(t.print_AsyncState(), c.second) << c.first;
  }
  t.set_PositionMs(4321);
  EXPECT_EQ(t.get_Location(), 4321);
  // Reading the location also writes one trace line with the value.
  EXPECT_EQ(CountTraces("long Telset::get_Location():4321"), 1);
}

}  // namespace

namespace {

// --- a whole call under the server's statuses ----------------------------------

TEST_F(CallTest, AWholeCallPlaysSkipsPausesRecordsStopsAndEndsWithTheHangUp) {
  // Each status is released by the post before it, so the order of commands below must match this
  // script. A command that posts nothing would leave the server waiting and the test short of the
  // next state.
  server_.Expect(RegisterLine());
  RegistrationAnswered(server_)
      .Expect(PostLine())
      .Line("${t} OK_TA X_BRISKO_STATUS 13 30")  // open
      .Expect(PostLine())
      .Line("${t} OK_TA X_BRISKO_STATUS 13 31")  // play
      .Expect(PostLine())
      .Line("${t} OK_TA X_BRISKO_STATUS 13 33")  // skip while playing
      .Expect(PostLine())
      .Line("${t} OK_TA X_BRISKO_STATUS 6 3500")  // stopped at
      .Expect(PostLine())
      .Line("${t} OK_TA X_BRISKO_STATUS 13 32")  // recording
      .Expect(PostLine())
      .Line("${t} OK_TA X_BRISKO_STATUS 6 4200")
      .Line("* OK_TA X_BRISKO_STATUS 7 0")  // the user hangs up
      .ExpectEof();
  Telset& t = Make();
  Connect(t);
  t.set_Message(812, 3);
  t.set_LengthField(10000);
  t.set_PositionMs(4000);
  // The state changes when the receiver handles a status, not when a command returns, so each step
  // polls for it.
  auto inState = [&](int s) { return WaitUntil([&] { return t.get_TelsetState() == s; }); };

  ASSERT_EQ(t.Play(), 1) << t.get_ErrorString();
  // Needed before Back: while the play is merely requested, Back returns 1 without posting, and
  // the script would stand still.
  ASSERT_TRUE(inState(VQdc_enTelsetStatePlaying));
  ASSERT_EQ(t.Back(), 1) << t.get_ErrorString();
  // Back itself leaves the state at skipping back; playing again shows that the server's answer
  // has been handled.
  ASSERT_TRUE(inState(VQdc_enTelsetStatePlaying));  // the skip's acknowledgement
  ASSERT_EQ(t.Pause(), 1);
  ASSERT_TRUE(inState(VQdc_enTelsetStateStopped));
  // The server's figure replaces the one kept locally, and the recording that follows starts from
  // it, as its record below shows.
  EXPECT_EQ(t.get_PositionMs(), 3500);  // where the server stopped
  ASSERT_EQ(t.Record(), 1) << t.get_ErrorString();
  ASSERT_TRUE(inState(VQdc_enTelsetStateRecording));
  EXPECT_EQ(t.NewRecording.load(), 1);
  // The hang-up follows the stopped status at once, so the stopped state may be gone before a poll
  // sees it. The test waits for the final state instead.
  ASSERT_EQ(t.Stop(), 1);
  // The hang-up ends the call: the set must be registered again.
  ASSERT_TRUE(inState(VQdc_enTelsetStateUnregistered));
  // The channel's end, after the hang-up, marks the registration failed.
  EXPECT_TRUE(WaitUntil([] { return IsSet(TelsetRegisterFailed); }));
  EXPECT_EQ(t.print_AsyncState(), Text(12));
  EXPECT_FALSE(t.HasFlags(Telset::kFlagInCommand));

  const std::string id = t.get_ClientId();
  const Records records = RecordsOf(PostedRecords(Finished().received), id);
  // Must be an ASSERT: the lines below index up to 5 and would read past the end of a shorter
  // list.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0], (std::pair<int, int>{TELSET_CMD_OPEN, 4000}));
  EXPECT_EQ(records[1], (std::pair<int, int>{TELSET_CMD_PLAY, 4000}));
  // An offset, unlike the positions around it: the skip is relative to the place the server is
  // playing.
  EXPECT_EQ(records[2], (std::pair<int, int>{TELSET_CMD_SKIP_PLAYING, -2000}));
  EXPECT_EQ(records[3], (std::pair<int, int>{TELSET_CMD_STOP, 0}));
  // 3500 is the place the server reported for the pause, not the 4000 set at the start.
  EXPECT_EQ(records[4], (std::pair<int, int>{TELSET_CMD_RECORD, 3500}));
  EXPECT_EQ(records[5], (std::pair<int, int>{TELSET_CMD_STOP, 0}));
}

}  // namespace
