// A Telset's registration and the opening and closing of its message on the
// call, against the scripted server through the real receiver.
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
using telset_test::Text;
using Records = std::vector<std::pair<int, int>>;
using Lines = std::vector<std::string>;

// The flags a registered set carries in the Unregister cases. Unregister is expected to drop all
// three and leave kFlagRegisterRefused in their place.
const uint32_t kRegistration = Telset::kFlagRegisterOk | Telset::kFlagRegisterOkTa | Telset::kFlagRegistered;

// --- registration ---------------------------------------------------------------

TEST_F(CallTest, RegisterSendsTheNumberUnlessTheSetCountsAsRegistered) {
  // An empty want also means that Register is expected to send nothing; the state, the events and
  // the globals are then checked for having stayed as they were.
  struct Case {
    const char* name;
    int state;
    uint32_t flags;
    int loaded;  // g_TelsetLoaded
    Lines want;  // the object's lines
    const char* trace;
  } cases[] = {
      {"registered", VQdc_enTelsetStateRegistered, Telset::kFlagRegistered, 1, {}, "in register state"},
      {"the agent confirmed it", VQdc_enTelsetStateUnregistered, Telset::kFlagRegisterOkTa, 1, {},
       "TA Registered"},
      {"fresh", VQdc_enTelsetStateUnregistered, Telset::kFlagRegisterRefused, 0,
       {"X_BRISKO_TELSET_REGISTER 5551234"}, "Register() exiting"},
      {"an earlier registration still loaded", VQdc_enTelsetStateFailed, Telset::kFlagRegisterOk, 1,
       {"X_BRISKO_TELSET_UNREGISTER", "X_BRISKO_TELSET_REGISTER 5551234"}, "Register() exiting"},
  };
  Telset& starter = Make();
  // The script expects no line before the end of the connection. What each object sent is compared
  // afterwards, by its tag, so the cases can share one connection.
  server_.ExpectEof();
  Connect(starter);
  std::vector<std::string> tags;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_TelsetLoaded = 0;  // the flags are the case's own
    Telset& t = Make();
    // Kept in case order, so that tags[i] belongs to cases[i] in the loop after Finished().
    tags.push_back(t.get_ClientId());
    t.set_TelsetState(c.state);
    t.SetFlags(c.flags);
    g_TelsetLoaded = c.loaded;
    // Both events start out set, because only then does a reset show: a Register that sends must
    // reset them, one that has nothing to send must leave them.
    TelsetRegistered.Set();
    TelsetRegisterFailed.Set();
    // Two cases end in the same "Register() exiting" trace, so each compares with the count before
    // its own call and not with 1.
    const int before = CountTraces(c.trace);
    EXPECT_EQ(t.Register(), 1);
    EXPECT_EQ(CountTraces(c.trace), before + 1);
    const bool sent = !c.want.empty();
    // The cast gives both arms of the conditional the same type; without it an enumerator would
    // meet an int.
    EXPECT_EQ(t.get_TelsetState(), sent ? int(VQdc_enTelsetStateRegistering) : c.state);
    // A registration that goes out starts afresh.
    EXPECT_EQ(IsSet(TelsetRegistered), !sent);
    EXPECT_EQ(IsSet(TelsetRegisterFailed), !sent);
    if (sent) {
      EXPECT_FALSE(t.HasFlags(Telset::kFlagRegisterRefused | Telset::kFlagRegisterOk));
      EXPECT_EQ(g_TelsetLoaded.load(), 0);
    }
  }
  const vqtest::FakeResult r = Finished();
  for (size_t i = 0; i < tags.size(); ++i) EXPECT_EQ(LinesOf(r.received, tags[i]), cases[i].want) << cases[i].name;
}

TEST_F(CallTest, ARegisterThatCannotBeSentLeavesTheSetUnregisteredAndRefused) {
  Telset& t = Make();  // no channel
  // Reset first, so that finding it set afterwards shows that the failing Register set it.
  TelsetRegisterFailed.Reset();
  EXPECT_EQ(t.Register(), 0);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateUnregistered);
  EXPECT_TRUE(t.HasFlags(Telset::kFlagRegisterRefused | Telset::kFlagErrorText));
  EXPECT_EQ(t.get_ErrorString(), Text(58155));
  EXPECT_TRUE(IsSet(TelsetRegisterFailed));
  EXPECT_EQ(CountTraces("telset register failure: 1"), 1);
}

TEST_F(CallTest, UnregisterReleasesWhatTheServerConfirmedAndAlwaysEndsUnregistered) {
  // wantFlags is compared with the whole flag word, so a flag left over or added by mistake fails
  // the case too. The open message's flag has to survive an Unregister.
  struct Case {
    const char* name;
    int state;
    uint32_t flags;
    bool sent;
    uint32_t wantFlags;
  } cases[] = {
      {"unregistered already", VQdc_enTelsetStateUnregistered, Telset::kFlagRegisterOk, false,
       Telset::kFlagRegisterOk},
      {"registered", VQdc_enTelsetStateRegistered, kRegistration | Telset::kFlagMessageOpen, true,
       Telset::kFlagRegisterRefused | Telset::kFlagMessageOpen},
      {"only the agent's confirmation", VQdc_enTelsetStateRegistering, Telset::kFlagRegisterOkTa, true,
       Telset::kFlagRegisterRefused},
      {"registering, nothing confirmed", VQdc_enTelsetStateRegistering, 0, false, Telset::kFlagRegisterRefused},
  };
  Telset& starter = Make();
  server_.ExpectEof();
  Connect(starter);
  std::vector<std::string> tags;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_TelsetLoaded = g_TelsetRegistered = g_TelsetTARegistered = 0;  // the flags are the case's own
    Telset& t = Make();
    tags.push_back(t.get_ClientId());
    t.set_TelsetState(c.state);
    t.SetFlags(c.flags);
    // All three globals go to 1 only after the object is set up. Their sum is then 0 if Unregister
    // cleared every one and 3 if it touched none; clearing just one or two gives 2 or 1 and fails
    // both kinds of case.
    g_TelsetLoaded = g_TelsetRegistered = g_TelsetTARegistered = 1;
    EXPECT_EQ(t.Unregister(), 1);
    EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateUnregistered);
    // Sending nothing does not mean the same in both such cases: a set that was unregistered
    // already keeps its flags, while one still registering ends with kFlagRegisterRefused.
    EXPECT_EQ(t.get_Flags(), c.wantFlags);
    EXPECT_EQ(g_TelsetLoaded.load() + g_TelsetRegistered.load() + g_TelsetTARegistered.load(), c.sent ? 0 : 3);
  }
  const vqtest::FakeResult r = Finished();
  for (size_t i = 0; i < tags.size(); ++i)
    EXPECT_EQ(LinesOf(r.received, tags[i]), cases[i].sent ? Lines{"X_BRISKO_TELSET_UNREGISTER"} : Lines{})
        << cases[i].name;
}

// --- open -------------------------------------------------------------------------

TEST_F(CallTest, OpenPostsTheOpenAndGoesOnOnceTheServerAcknowledgesIt) {
  // The server holds the acknowledgement back until the test lets it go:
  // the wait has then gone on for eight rounds, eight seconds.
  server_.Expect(PostLine()).Expect("LATE").Line("${t} OK_TA X_BRISKO_STATUS 13 30").ExpectEof();
  // The time-out has to outlast the eight rounds for which the acknowledgement is held back, or
  // the wait would end before it comes.
  SetRto(2);
  Telset& t = Make();
  Connect(t);
  RegisteredAndOpen(t, false);
  t.set_PositionMs(1500);
  // In round 8 the nudge meets the script's second Expect, and only then does the server send its
  // status 13 30. At one second a round the clock has moved at least 8000 ms by the time Open
  // returns.
  ticker_->OnRound([&](int round) {
    if (round == 8) Nudge("LATE");
  });
  const uint32_t started = clock_.Now();
  // Neither answer Open gives here is -1, so a 0 afterwards shows that Open wrote it.
  int aborted = -1;
  EXPECT_EQ(t.Open(&aborted), 1);
  EXPECT_EQ(aborted, 0);
  EXPECT_GE(clock_.Now() - started, 8000u);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateOpened);
  EXPECT_TRUE(t.HasFlags(Telset::kFlagMessageOpen));
  EXPECT_FALSE(t.HasFlags(Telset::kFlagInCommand));
  EXPECT_TRUE(IsSet(t.event(Telset::kRead)));
  EXPECT_EQ(t.get_ErrorString(), "");
  const std::string id = t.get_ClientId();
  const vqtest::FakeResult r = Finished();
  const auto posted = PostedRecords(r.received);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].tag, id);
  EXPECT_EQ(posted[0].uid, 812);
  EXPECT_EQ(posted[0].part, 3);
  // The value sent with the open is the position set above, 1500 ms.
  EXPECT_EQ(RecordsOf(posted, id), (Records{{TELSET_CMD_OPEN, 1500}}));
}

TEST_F(CallTest, AnOpenNeverAcknowledgedFailsAfterItsTimeOut) {
  // The server takes the post and answers nothing, which leaves the time-out as the only end of
  // the wait.
  server_.Expect(PostLine()).ExpectEof();
  SetRto(1);  // 30 s without a server reply
  Telset& t = Make();
  Connect(t);
  RegisteredAndOpen(t, false);
  int aborted = -1;
  EXPECT_EQ(t.Open(&aborted), 0);
  EXPECT_EQ(aborted, 0);
  EXPECT_EQ(ticker_->Rounds(), 30);
  EXPECT_EQ(t.get_ErrorString(), Text(58268) + "\n" + Text(58269) + "\n");
  // A time-out does not take the state back to registered; the open stays requested.
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateOpenRequested);
  EXPECT_FALSE(t.HasFlags(Telset::kFlagInCommand));
  Finished();
}

TEST_F(CallTest, RepliesWithoutTheAcknowledgementHoldAnOpenOnlyUpToTenTimeOuts) {
  server_.Expect(PostLine()).ExpectEof();
  SetRto(1);
  Telset& t = Make();
  Connect(t);
  RegisteredAndOpen(t, false);
  // A reply handled in every round: each restarts the 30 s.
  ticker_->set_Step(10000);
  // The event stands for a handled reply but brings no acknowledgement. With ten seconds a round
  // the 30 s never run out, so only the overall limit of 10 x 30 s can end the wait, after about
  // 30 rounds.
  ticker_->OnRound([&](int) { t.ReadyEvent.Set(); });
  const uint32_t started = clock_.Now();
  int aborted = -1;
  EXPECT_EQ(t.Open(&aborted), 0);
  const uint32_t waited = clock_.Now() - started;
  EXPECT_GE(waited, 300000u);
  // The limit may be noticed late, but by less than one further time-out: the wait must end
  // between 300000 and 330000 ms.
  EXPECT_LT(waited, 300000u + 30000u);
  // The error text is the same as after a plain time-out; this trace tells the two endings apart.
  EXPECT_EQ(CountTraces("telset::open() replies but no acknowledgement"), 1);
  EXPECT_EQ(t.get_ErrorString(), Text(58268) + "\n" + Text(58269) + "\n");
  Finished();
}

TEST_F(CallTest, OpenWithoutAWaitAnswersAtOnce) {
  struct Case {
    const char* name;
    std::function<void(Telset&)> before;
    int want;
    std::string text;
    int state;  // after; 0: untouched
  } cases[] = {
      {"open already", [](Telset& t) { RegisteredAndOpen(t); }, 1, "", VQdc_enTelsetStateOpened},
      {"stop requested",
       [](Telset& t) {
         RegisteredAndOpen(t);
         t.SetFlags(Telset::kFlagStopRequested);
       },
       0, "", VQdc_enTelsetStateRegistered},
      {"no message on the channel",
       [](Telset& t) {
         RegisteredAndOpen(t, false);
         // Part 0 leaves the channel without a message, and Open must then fail with its own text
         // before the state moves to open requested.
         vqdc_IMAP_Telset_SetMessage(812, 0);
       },
       0, Text(61546), VQdc_enTelsetStateRegistered},
      {"agent not active",
       [](Telset& t) {
         RegisteredAndOpen(t, false);
         t.ClearFlags(Telset::kFlagRegistered);
       },
       0, Text(58157), VQdc_enTelsetStateOpenRequested},
  };
  Telset& starter = Make();
  server_.ExpectEof();
  Connect(starter);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Telset& t = Make();
    // The channel starts each case on another message, so finding 812 part 3 at the end is a
    // change made during the case.
    vqdc_IMAP_Telset_SetMessage(900, 2);
    c.before(t);
    // Set after the case's own preparation, so that the successful open is what has to clear it.
    t.SetFlags(Telset::kFlagServerStopped);
    int aborted = -1;
    EXPECT_EQ(t.Open(&aborted), c.want);
    EXPECT_EQ(aborted, 0);
    EXPECT_EQ(t.get_ErrorString(), c.text);
    EXPECT_EQ(t.get_TelsetState(), c.state);
    EXPECT_FALSE(t.HasFlags(Telset::kFlagInCommand));
    if (c.state == VQdc_enTelsetStateOpened) {
      // The channel now handles this object's message.
      int uid = 0, part = 0;
      vqdc_IMAP_Telset_GetMessage(&uid, &part);
      EXPECT_EQ(uid, 812);
      EXPECT_EQ(part, 3);
      EXPECT_FALSE(t.HasFlags(Telset::kFlagServerStopped));
    }
  }
  // Even the case that answers 1 posts no record: a message that is open already needs no second
  // open.
  EXPECT_TRUE(PostedRecords(Finished().received).empty());
}

TEST_F(CallTest, OpenClosesAnotherObjectsMessageUnderThatObjectsTagFirst) {
  // The script fixes the order: the close under the other object's tag is acknowledged with 13 36
  // before the open under this object's tag is awaited.
  server_.Expect(PostLine("o"))
      .Line("${o} OK_TA X_BRISKO_STATUS 13 36")
      .Expect(PostLine())
      .Line("${t} OK_TA X_BRISKO_STATUS 13 30")
      .ExpectEof();
  Telset& other = Make();
  Telset& t = Make();
  Connect(t);
  RegisteredAndOpen(t, false);
  // The other object needs only its message and the open flag to be found; it is never registered
  // here.
  other.set_Message(900, 2);
  other.SetFlags(Telset::kFlagMessageOpen);
  vqdc_IMAP_Telset_SetMessage(900, 2);  // the channel handles the other's message
  int aborted = -1;
  EXPECT_EQ(t.Open(&aborted), 1);
  EXPECT_EQ(aborted, 0);
  EXPECT_FALSE(other.HasFlags(Telset::kFlagMessageOpen));
  EXPECT_EQ(other.get_TelsetState(), VQdc_enTelsetStateClosed);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateOpened);
  EXPECT_EQ(CountTraces("Telset::CloseOther() close sent"), 1);
  const std::string otherId = other.get_ClientId(), id = t.get_ClientId();
  const auto posted = PostedRecords(Finished().received);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].tag, otherId);
  EXPECT_EQ(posted[0].code, TELSET_CMD_CLOSE);
  EXPECT_EQ(posted[0].uid, 900);
  EXPECT_EQ(posted[0].part, 2);
  EXPECT_EQ(posted[1].tag, id);
  EXPECT_EQ(posted[1].code, TELSET_CMD_OPEN);
  EXPECT_EQ(posted[1].uid, 812);
  EXPECT_EQ(posted[1].part, 3);
}

TEST_F(CallTest, AnOpenWaitEndsWhenTheDialogClosesOrANewPlayerComes) {
  // Each case sets aborted to 1, but only the error makes Open answer 0; the other two endings
  // answer 1 although nothing was opened.
  struct Case {
    const char* name;
    std::function<void(Telset&)> atRound2;
    int want;
    // The trace's numbers are the abort stamp when the wait began, the stamp now, then -1 for a
    // closed dialog and -1 for an error. A new player gives 5 6 0 0.
    const char* trace;
  } cases[] = {
      {"dialog closed", [](Telset&) { plat::PostMessage(plat::WindowHandle(), WM_ABORTWAIT, 0, 0); }, 1,
       "telset::open() aborted: 5 5 -1 0"},
      {"new player", [](Telset&) { g_TelsetAbortStamp = 6; }, 1, "telset::open() aborted: 5 6 0 0"},
      {"an error came in", [](Telset& t) { t.SetFlags(Telset::kFlagErrorText); }, 0,
       "telset::open() aborted: 5 5 0 -1"},
  };
  Telset& starter = Make();
  // One post for each case and no acknowledgement, so the wait cannot end by succeeding.
  server_.Expect(PostLine()).Expect(PostLine()).Expect(PostLine()).ExpectEof();
  Connect(starter);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back for each case, since the new player case leaves it at 6.
    g_TelsetAbortStamp = 5;
    Telset& t = Make();
    RegisteredAndOpen(t, false);
    DropMessages();
    ticker_->ResetRounds();
    ticker_->OnRound([&](int round) {
      if (round == 2) c.atRound2(t);
    });
    int aborted = -1;
    EXPECT_EQ(t.Open(&aborted), c.want);
    EXPECT_EQ(aborted, 1);
    // What happens in round 2 must end the wait before a third round begins.
    EXPECT_EQ(ticker_->Rounds(), 2);
    EXPECT_EQ(CountTraces(c.trace), 1);
  }
  Finished();
}

// --- close ------------------------------------------------------------------------

TEST_F(CallTest, CloseSendsTheCloseAndWaitsUntilTheMessageIsClosed) {
  struct Case {
    const char* name;
    int rto;
    bool acknowledged;
    int wantRounds;  // -1: any
  } cases[] = {
      {"acknowledged", 10, true, -1},
      {"never acknowledged: the time-out ends it", 1, false, 30},
  };
  Telset& starter = Make();
  // Only the first close is acknowledged; the second one runs into its time-out of 30 rounds.
  server_.Expect(PostLine()).Line("${t} OK_TA X_BRISKO_STATUS 13 36").Expect(PostLine()).ExpectEof();
  Connect(starter);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRto(c.rto);
    Telset& t = Make();
    RegisteredAndOpen(t);
    DropMessages();
    ticker_->ResetRounds();
    // Close answers 1 with or without an acknowledgement. The open flag and the state tell which
    // it was: without one the flag stays and the state remains close requested.
    EXPECT_EQ(t.Close(), 1);
    EXPECT_EQ(t.HasFlags(Telset::kFlagMessageOpen), !c.acknowledged);
    EXPECT_EQ(t.get_TelsetState(),
              c.acknowledged ? int(VQdc_enTelsetStateClosed) : int(VQdc_enTelsetStateCloseRequested));
    if (c.wantRounds >= 0) {
      EXPECT_EQ(ticker_->Rounds(), c.wantRounds);
    }
    EXPECT_FALSE(t.HasFlags(Telset::kFlagInCommand));
    t.ClearFlags(Telset::kFlagMessageOpen);  // nothing left for its destructor
  }
  const auto posted = PostedRecords(Finished().received);
  ASSERT_EQ(posted.size(), 2u);
  for (const auto& p : posted) EXPECT_EQ(std::make_pair(p.code, p.value), std::make_pair(int(TELSET_CMD_CLOSE), 0));
}

TEST_F(CallTest, CloseAndCloseOtherSendNothingWhenNothingIsToClose) {
  Telset& starter = Make();
  server_.ExpectEof();
  Connect(starter);
  Telset& t = Make();
  RegisteredAndOpen(t, false);
  EXPECT_EQ(t.Close(), 1);  // nothing open
  t.SetFlags(Telset::kFlagMessageOpen);
  // With the agent gone, an open message is no reason to send a close, and CloseOther must return
  // before it looks for an object: its "message not found" trace is still counted as 1 further
  // down.
  TelsetAgentDisconnect.Set();
  EXPECT_EQ(t.Close(), 1);  // the agent has gone
  EXPECT_EQ(t.CloseOther(900, 2), 1);
  TelsetAgentDisconnect.Reset();

  Telset& other = Make();
  other.set_Message(900, 2);
  // No object has message 777 part 1. The next call does find the other object by 900 part 2, but
  // that one lacks the open flag.
  EXPECT_EQ(t.CloseOther(777, 1), 1);
  EXPECT_EQ(CountTraces("CloseOther: message not found"), 1);
  EXPECT_EQ(t.CloseOther(900, 2), 1);
  EXPECT_EQ(CountTraces("CloseOther: file not open"), 1);
  EXPECT_FALSE(t.HasFlags(Telset::kFlagInCommand));
  t.ClearFlags(Telset::kFlagMessageOpen);
  EXPECT_TRUE(PostedRecords(Finished().received).empty());
}

}  // namespace
