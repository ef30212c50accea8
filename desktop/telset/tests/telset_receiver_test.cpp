// The receiver thread on a socket pair with the real wire layer: the
// server's lines as a Telset sees them, the dispatcher's table, receives
// that cut lines, the fetch hand-off, the reply mutex and the error boxes.
#include "telset/telset_receiver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/fixture.h"
#include "platform/test_clock.h"
#include "platform/wait_until.h"
#include "platform/winconst.h"
#include "telset/reply_status.h"
#include "telset/telset.h"
#include "telset/telset_wire.h"
#include "vqtrace.h"
#include "telset_support.h"

namespace {

using telset_test::CaptureTrace;
using telset_test::ClearTraces;
using telset_test::CountTraces;
using telset_test::Drain;
using telset_test::EndsWith;
using telset_test::IsSet;
using telset_test::SetTraceHook;
using telset_test::kProcessEvents;
using telset_test::Traces;
using telset_test::WriteAll;

using plat_test::WaitUntil;

// Every text the receiver and the dispatcher load, as "[number]".
const unsigned kTexts[] = {25,    26,    27,    28,    29,    30,    136,   155,   58148, 58149,
                           58150, 58151, 58152, 58186, 58234, 58235, 58236, 58237, 58238, 58239,
                           58240, 58241, 58246, 58247, 58248, 58249, 58263, 58292, 58293, 61523};

// The fixture loads each text in kTexts with this same string as its content, so an expected box
// text is built by joining calls. T(58234) + T(58152) gives "[58234][58152]", which checks both
// the choice of the texts and their order.
std::string T(unsigned id) { return "[" + std::to_string(id) + "]"; }

// Compares the masked flags with the whole mask, so a single missing bit makes the result false.
bool HasAll(const Telset& t, uint32_t bits) { return (t.get_Flags() & bits) == bits; }

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that itself contains the
  // placeholder is not expanded again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string HangUpLine() {
  // The expected line is built with the wire layer's own record and Base64 functions. The test
  // therefore compares the framing and the choice of command, without spelling out the record's
  // bytes.
  const TelsetCommand record = vqdc_MakeTelsetCommand(TELSET_CMD_HANGUP);
  unsigned char bytes[sizeof(TelsetCommand)];
  vqdc_TelsetCommandBytes(&record, 1, bytes);
  unsigned length = 0;
  char* text = vqdc_Base64Encode(bytes, sizeof bytes, &length);
  // 812 and 3 are the numbers Connect gives to vqdc_IMAP_Telset_SetMessage; change them in both
  // places together. The text is copied by its length here because the buffer goes back to the
  // layer on the next line.
  const std::string line = "X0 X_BRISKO_TELSET_POST_CMDS 812 3 1 " + std::string(text, length) + "\r\n";
  vqdc_Base64Free(text);
  return line;
}

// Lines of unknown replies (skipped) as padding, `total` bytes (at least 5).
std::string Padding(size_t total) {
  std::string s;
  while (total > 0) {
    // The frame "* F" plus CR LF takes 5 bytes, so the rest of a line may never be shorter than
    // that. Taking 100 bytes only from 105 upwards leaves at least 5 for the last line: 105
    // becomes 100 + 5, 104 stays one line, and 6595 becomes 65 lines of 100 and one of 95.
    const size_t n = total >= 105 ? 100 : total;
    s += "* F" + std::string(n - 5, 'x') + "\r\n";
    total -= n;
  }
  return s;
}

int CountLines(const std::string& s) {
  int n = 0;
  // Counts the LF alone, so text that ends in a bare CR has its last line left out. The test of
  // the cut between CR and LF relies on that.
  for (char c : s) n += c == '\n';
  return n;
}

// Runs the receiver thread against one end of a socket pair while the test plays the server on the
// other. Traces tell how far the receiver has come. The receiver also works on process-wide flags
// and events, so the fixture resets these and keeps the old trace sink and wait to put them back.
class ReceiverTest : public CoreTest {
 protected:
  ReceiverTest() {
    std::string texts;
    for (unsigned id : kTexts) texts += std::to_string(id) + " " + T(id) + "\n";
    // Loaded before any receiver runs, so a box or an error string shows the bracketed numbers the
    // tests compare with.
    LoadTexts(texts);
    oldSink_ = SetTraceSinkForTesting(&CaptureTrace);
    // Long enough that a receiver normally gets the reply mutex. The test of a mutex that is not
    // taken shortens it to 50 and sets it back itself.
    oldWait_ = SetTelsetReplyWaitForTesting(10000);
    ResetProcess();
  }
  ~ReceiverTest() override {
    // Comes first because the receiver thread writes traces and uses the Telsets. It must have
    // ended before the sink changes and the objects go.
    Disconnect();
    SetTraceSinkForTesting(oldSink_);
    SetTelsetReplyWaitForTesting(oldWait_);
    SetTraceHook(nullptr);
  }

  // The flags and events belong to the process and not to a Telset, so what one case leaves behind
  // would pass as the result of the next. The table test calls this before each row for that
  // reason.
  void ResetProcess() {
    g_TelsetLoaded = 0;
    g_TelsetRegistered = 0;
    g_TelsetTARegistered = 0;
    for (const plat::Event* e : kProcessEvents) e->Reset();
    boxes_->Clear();
    // Many checks expect an exact number of traces, so counting has to start from nothing.
    ClearTraces();
  }

  // The channel on a fresh socket pair, one Telset, its receiver running.
  Telset& Connect(const std::string& prefix = "rcv") {
    int fds[2] = {-1, -1};
    // An ASSERT would return without a value, which a function returning a reference cannot do, so
    // this is an EXPECT.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    channel_ = fds[0];
    peer_ = fds[1];
    // The same two numbers must appear in the line HangUpLine expects.
    vqdc_IMAP_Telset_SetMessage(812, 3);
    vqdc_IMAP_Telset_SetPart(nullptr);
    // The channel is attached before the receiver starts, so the thread finds something to read
    // from.
    vqdc_IMAP_Telset_Attach(channel_);
    Telset& t = Make(prefix);
    StartReceiver(&t);
    return t;
  }
  // A fresh message file for the Telset's fetches; its path.
  std::string GiveMessageFile(Telset& t) {
    static int files = 0;
    // The counter gives each call a new name, so a test or table row never reads back what an
    // earlier fetch wrote.
    const std::string path = machine_.TempDir() + "/message" + std::to_string(files++) + ".vbk";
    // Open for writing only: the fetch writes through the descriptor, and the test reads the
    // result back by the path.
    t.hMessageFile = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_NE(t.hMessageFile.load(), -1);
    return path;
  }
  // Each with event names of its own, so no event outlives its test.
  Telset& Make(const std::string& prefix) {
    static int made = 0;
    telsets_.push_back(std::make_unique<Telset>("5551234", "/tmp/none.vqm", prefix + std::to_string(made++)));
    // The reference stays good when the vector grows, because the vector holds pointers and the
    // Telsets themselves do not move.
    return *telsets_.back();
  }
  void StartReceiver(Telset* starter) {
    // The thread keeps the bare pointer, so the starter must live until the receiver is joined. A
    // null starter is allowed, and one test uses it.
    receiver_ = plat::Thread::Start([starter]() -> uint32_t { return TelsetClientInterface(starter); });
    ASSERT_TRUE(receiver_);
  }
  // Disconnects; the receiver must end.
  void StopReceiver() {
    // Tests that join and close the receiver themselves leave an empty handle, so the teardown
    // that follows does nothing here.
    if (!receiver_) return;
    vqdc_IMAP_Telset_Disconnect(0);
    // The bounded wait turns a receiver that does not end into a failed check instead of a test
    // run that hangs.
    EXPECT_EQ(receiver_.Join(20000), plat::WaitStatus::kSignaled);
    receiver_.Close();
  }
  void Disconnect() {
    // The order matters: first the thread ends, then the Telsets it points to are deleted, then
    // the descriptors it reads are closed.
    StopReceiver();
    telsets_.clear();
    if (channel_ >= 0) close(channel_);
    if (peer_ >= 0) close(peer_);
    // The -1 lets this run twice without closing a descriptor number that may by then belong to
    // something else. Table rows call it, and the destructor calls it again.
    channel_ = peer_ = -1;
  }

  // Client ids exist only once a Telset is made, so the tables write {T} for the first Telset and
  // {U} for the second. Without Telsets the text goes out as it stands.
  std::string WithIds(const std::string& text) {
    std::string s = text;
    if (!telsets_.empty()) s = ReplaceAll(s, "{T}", telsets_[0]->get_ClientId());
    if (telsets_.size() > 1) s = ReplaceAll(s, "{U}", telsets_[1]->get_ClientId());
    return s;
  }
  void Send(const std::string& text) { WriteAll(peer_, WithIds(text)); }

  // Lines the receiver has dispatched or skipped.
  static int Handled() {
    // A dispatched line leaves the first trace, a skipped one the second, so the sum shows
    // progress without a look into the receiver. The ")" that ends a fetch reply leaves a trace
    // too, so the sum can be higher than the number of replies a test has in mind.
    return CountTraces("server: VQcl_TelsetInfo2 called: ") + CountTraces("convert_IMAP_message_to_status: rc=");
  }
  // The codes dispatched, in order.
  static std::vector<int> Dispatched() {
    std::vector<int> codes;
    const std::string key = "server: VQcl_TelsetInfo2 called: ";
    for (const std::string& t : Traces()) {
      const size_t at = t.find(key);
      // atoi stops at the first character that is no digit, so whatever follows the code in the
      // trace does not matter.
      if (at != std::string::npos) codes.push_back(std::atoi(t.c_str() + at + key.size()));
    }
    return codes;
  }
  // The receiver has let go of the reply mutex since the last line.
  static void Settle() {
    const plat::Mutex m = GetTelsetReplyMutex();
    // No mutex exists once the receiver has ended, so there is nothing to wait for.
    if (!m) return;
    // The receiver holds the mutex while it works through a receive, so getting it here means that
    // work is over. It is released at once, or the next receive would have to wait for the test.
    ASSERT_EQ(m.Lock(20000), plat::WaitStatus::kSignaled);
    m.Unlock();
  }
  // Sends and waits until `lines` more lines are handled and their receive
  // is over.
  void Exchange(const std::string& text, int lines) {
    // Read before sending, since a quick receiver could otherwise handle lines before the count is
    // taken and the wait would never be satisfied.
    const int before = Handled();
    Send(text);
    // Waits for "at least" because a receive can leave more traces than the test asks for.
    ASSERT_TRUE(WaitUntil([&] { return Handled() >= before + lines; })) << WithIds(text);
    // The trace of a dispatch can appear while the dispatcher is still changing the Telset, so the
    // count alone is not enough to start checking.
    Settle();
  }
  // One more receive: whatever the earlier ones were to show is shown.
  void Flush() { Exchange("* FLUSH\r\n", 1); }

  // The receiver's pauses are read from Slept() as amounts, such as 50 or 500, so the checks do
  // not depend on real time.
  plat_test::TestClock clock_{plat_test::TestClock::Sleeps::kPass, 0x5000};
  TraceSink oldSink_ = nullptr;
  uint32_t oldWait_ = 0;
  // channel_ is the end the wire layer reads and writes; peer_ is the server's end, where tests
  // send lines and drain what was written.
  int channel_ = -1;
  int peer_ = -1;
  // The position counts: index 0 answers to {T} and index 1 to {U}.
  std::vector<std::unique_ptr<Telset>> telsets_;
  plat::Thread receiver_;
};

// The three marks of a finished registration. A server's failure takes all of them away, while an
// unregistration or a hang-up leaves kFlagRegisterOk.
const uint32_t kRegistration = Telset::kFlagRegisterOk | Telset::kFlagRegisterOkTa | Telset::kFlagRegistered;

// Puts the Telset and the process into the state that the three lines of the first table row bring
// about, without sending them. Telset flags, process flags and the event must agree, because later
// checks look at all of them.
void Registered(Telset& t) {
  t.set_TelsetState(VQdc_enTelsetStateRegistered);
  t.SetFlags(kRegistration);
  g_TelsetLoaded = 1;
  g_TelsetRegistered = 1;
  g_TelsetTARegistered = 1;
  TelsetRegistered.Set();
}

// --- the server's lines, one Telset ------------------------------------------

TEST_F(ReceiverTest, ServerLinesMoveTheTelset) {
  // One case: `before` prepares the Telset after the receiver has started but before a line is
  // sent, `handled` is the least number of traces to wait for, and `check` runs after one more
  // receive.
  struct Row {
    const char* name;
    std::function<void(Telset&)> before;
    std::string lines;
    int handled;
    std::function<void(Telset&)> check;
  };
  const uint64_t noSleep = ~0ull;
  uint64_t sleptBefore = noSleep;
  // Only the time slept since the lines of this row were sent, because the loop takes a new
  // starting value for each row.
  auto slept = [&] { return clock_.Slept() - sleptBefore; };
  auto boxTexts = [&] {
    std::vector<std::string> texts;
    for (const auto& b : boxes_->Boxes()) texts.push_back(b.text);
    return texts;
  };
  // A failure the server reports: the registration dropped (released on
  // the channel when the server had confirmed it), the texts in one box,
  // the process told.
  auto failed = [&](Telset& t, const std::string& box, bool confirmed = true) {
    // Exactly one: a second call would mean that the same failure dropped the registration twice.
    EXPECT_EQ(CountTraces("BOOL  Telset::Unregister()"), 1);
    // With `confirmed` false the row began in the registering state, so there is no registration
    // to release and nothing may be written to the channel.
    EXPECT_EQ(Drain(peer_), confirmed ? WithIds("{T} X_BRISKO_TELSET_UNREGISTER\r\n") : "");
    EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateUnregistered);
    EXPECT_TRUE(t.HasFlags(Telset::kFlagRegisterRefused));
    EXPECT_FALSE(t.HasFlags(kRegistration));
    EXPECT_EQ(g_TelsetLoaded.load() + g_TelsetTARegistered.load(), 0);
    EXPECT_EQ(boxTexts(), std::vector<std::string>{box});
    // The box has shown the text, so it must not stay on the Telset, where a later command could
    // report it again.
    EXPECT_EQ(t.get_ErrorString(), "");
    EXPECT_FALSE(t.HasFlags(Telset::kFlagErrorText | Telset::kFlagRegisterOkTa));
    EXPECT_TRUE(IsSet(TelsetAgentDisconnect));
    EXPECT_FALSE(IsSet(TelsetRegistered));
    EXPECT_TRUE(IsSet(TelsetRegisterFailed));
    EXPECT_EQ(g_TelsetRegistered.load(), 0);
    // A failure reported by the server costs one pause of 500 in all.
    EXPECT_EQ(slept(), 500u);
  };
  // For lines that are no failure, or that keep their text on the Telset instead of showing it.
  auto noBoxNoUnregister = [&] {
    EXPECT_EQ(boxes_->Count(), 0u);
    EXPECT_EQ(CountTraces("BOOL  Telset::Unregister()"), 0);
  };

  const Row rows[] = {
      {"register OK, OK_TA and completed",
       [](Telset& t) { t.set_TelsetState(VQdc_enTelsetStateRegistering); },
       "{T} OK X_BRISKO_TELSET_REGISTER\r\n{T} OK_TA X_BRISKO_TELSET_REGISTER\r\n"
       "{T} OK X_BRISKO_TELSET_POST_CMDS\r\n",
       3,
       [&](Telset& t) {
         // The three lines in their order: OK to the register is 26, OK_TA is 27, and the
         // completed post is 0.
         EXPECT_EQ(Dispatched(), (std::vector<int>{26, 27, 0}));
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateRegistered);
         EXPECT_EQ(t.get_Flags() & kRegistration, kRegistration);
         EXPECT_EQ(g_TelsetLoaded.load(), 1);
         EXPECT_EQ(g_TelsetRegistered.load(), 1);
         EXPECT_EQ(g_TelsetTARegistered.load(), 1);
         EXPECT_TRUE(IsSet(TelsetRegistered));
         EXPECT_TRUE(IsSet(TelsetReplyPulse));
         EXPECT_TRUE(IsSet(t.event(Telset::kRead)));
         noBoxNoUnregister();
       }},
      {"registration completed after a failure",
       [](Telset& t) { t.set_TelsetState(VQdc_enTelsetStateFailed); },
       "{T} OK X_BRISKO_TELSET_POST_CMDS 900 2\r\n", 1,
       [&](Telset& t) {
         // A completion that arrives after a failure must not revive the registration: the state
         // goes from failed to unregistered.
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateUnregistered);
         EXPECT_FALSE(IsSet(TelsetRegistered));
         // The two numbers behind the completed post, 900 and 2, are kept for the process even so.
         EXPECT_EQ(g_TelsetUid.load(), 900);
         EXPECT_EQ(g_TelsetPart.load(), 2);
         EXPECT_EQ(t.RecordedUid.load(), 0) << "no recording was made on this object";
       }},
      {"the server names the recording made here",
       [](Telset& t) {
         Registered(t);
         // This flag is what differs from the row before: with it the numbers 901 and 3 also go to
         // the Telset as its own recording.
         t.SetFlags(Telset::kFlagRecordStarted);
       },
       "{T} OK X_BRISKO_TELSET_POST_CMDS 901 3\r\n", 1,
       [&](Telset& t) {
         EXPECT_EQ(t.RecordedUid.load(), 901);
         EXPECT_EQ(t.RecordedPart.load(), 3);
       }},
      {"busy, status 5", Registered, "* OK_TA X_BRISKO_STATUS 1 5\r\n", 1,
       [&](Telset& t) {
         // The second number, 5, picks the first text; 58152, the text that the registration is
         // dropped, follows it in the same box.
         failed(t, T(58234) + T(58152));
         // The last error code is the status number, 1, and not the detail 5 behind it.
         EXPECT_EQ(t.get_LastErrorCode(), 1);
         const auto b = boxes_->Boxes();
         ASSERT_EQ(b.size(), 1u);
         EXPECT_EQ(b[0].style, unsigned(plat::MB_SETFOREGROUND | plat::MB_SYSTEMMODAL));
         EXPECT_EQ(b[0].caption, plat::LoadText(125));
         EXPECT_FALSE(b[0].owner);
       }},
      {"busy, status 4 has no text of its own", Registered, "* OK_TA X_BRISKO_STATUS 1 4\r\n", 1,
       [&](Telset& t) {
         // An unknown detail adds no text, so the box holds the common one alone, and the number 4
         // is left to the trace.
         failed(t, T(58152));
         EXPECT_EQ(CountTraces("GAM return status: 4"), 1);
       }},
      {"busy while a command runs keeps the text for it",
       [](Telset& t) {
         Registered(t);
         t.SetFlags(Telset::kFlagInCommand);
       },
       "{T} OK_TA X_BRISKO_STATUS 1 9\r\n", 1,
       [&](Telset& t) {
         // With kFlagInCommand set the command itself reports the failure, so the text stays on
         // the Telset and no box appears. The registration is dropped all the same.
         EXPECT_EQ(boxes_->Count(), 0u);
         EXPECT_EQ(t.get_ErrorString(), T(58236) + T(58152));
         EXPECT_TRUE(t.HasFlags(Telset::kFlagErrorText));
         EXPECT_EQ(CountTraces("BOOL  Telset::Unregister()"), 1);
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateUnregistered);
       }},
      {"no answer", Registered, "* OK_TA X_BRISKO_STATUS 2 \r\n", 1,
       [&](Telset& t) { failed(t, T(25) + T(58152)); }},
      {"SLEE error", Registered, "* OK_TA X_BRISKO_STATUS 12 \r\n", 1,
       [&](Telset& t) {
         failed(t, T(29) + T(58152));
         EXPECT_TRUE(t.HasFlags(Telset::kFlagServerStopped));
       }},
      {"register refused: bad number", [](Telset& t) { t.set_TelsetState(VQdc_enTelsetStateRegistering); },
       "{T} NO X_BRISKO_TELSET_REGISTER DN\r\n", 1, [&](Telset& t) { failed(t, T(58149) + T(58152), false); }},
      {"register refused: bad parameter", [](Telset& t) { t.set_TelsetState(VQdc_enTelsetStateRegistering); },
       "{T} BAD X_BRISKO_TELSET_REGISTER\r\n", 1, [&](Telset& t) { failed(t, T(58148) + T(58152), false); }},
      {"register refused: bad BCR", [](Telset& t) { t.set_TelsetState(VQdc_enTelsetStateRegistering); },
       "{T} NO X_BRISKO_TELSET_REGISTER REGISTER\r\n", 1, [&](Telset& t) { failed(t, T(29) + T(58152), false); }},
      {"a status number no one knows", Registered, "* OK_TA X_BRISKO_STATUS 40 1\r\n", 1,
       [&](Telset& t) {
         failed(t, T(30) + T(58152));
         // An unknown status gets the general text 30, but its own number is kept.
         EXPECT_EQ(t.get_LastErrorCode(), 40);
       }},
      {"open acknowledged", Registered, "{T} OK_TA X_BRISKO_STATUS 13 30\r\n", 1,
       [&](Telset& t) {
         // Status 13 acknowledges a command and its argument says which: 30 opens, 31 plays, 32
         // records, 33 skips, 35 stops and 36 closes, as this and the following rows show.
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateOpened);
         EXPECT_TRUE(t.HasFlags(Telset::kFlagMessageOpen));
         noBoxNoUnregister();
       }},
      {"play acknowledged", Registered, "{T} OK_TA X_BRISKO_STATUS 13 31\r\n", 1,
       [&](Telset& t) {
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStatePlaying);
         // Equality holds as long as the test clock has not moved between the acknowledgement and
         // this check.
         EXPECT_EQ(t.get_StartTick(), clock_.Now());
         EXPECT_TRUE(IsSet(t.event(Telset::kRead)));
       }},
      {"record acknowledged", Registered, "{T} OK_TA X_BRISKO_STATUS 13 32\r\n", 1,
       [&](Telset& t) {
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateRecording);
         EXPECT_TRUE(t.HasFlags(Telset::kFlagRecording));
         // A recording starts with length 1; the real length comes with the line that reports its
         // end.
         EXPECT_EQ(t.get_LengthField(), 1);
         EXPECT_TRUE(IsSet(t.event(Telset::kSizeChange)));
       }},
      {"skip while playing acknowledged",
       [](Telset& t) {
         Registered(t);
         t.set_TelsetState(VQdc_enTelsetStateSkippingForward);
       },
       "{T} OK_TA X_BRISKO_STATUS 13 33\r\n", 1,
       [&](Telset& t) {
         // A skip is a step within playing, so its acknowledgement leads back to the playing
         // state.
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStatePlaying);
         EXPECT_TRUE(IsSet(t.event(Telset::kLocationChange)));
       }},
      {"close acknowledged",
       [](Telset& t) {
         Registered(t);
         t.SetFlags(Telset::kFlagMessageOpen);
       },
       "{T} OK_TA X_BRISKO_STATUS 13 36\r\n", 1,
       [&](Telset& t) {
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateClosed);
         EXPECT_FALSE(t.HasFlags(Telset::kFlagMessageOpen));
       }},
      {"stop acknowledged changes nothing",
       [](Telset& t) {
         Registered(t);
         t.set_TelsetState(VQdc_enTelsetStateStopRequested);
       },
       "{T} OK_TA X_BRISKO_STATUS 13 35\r\n", 1,
       [&](Telset& t) {
         // The acknowledgement alone does not stop the Telset. The stopped state comes with the
         // lines that carry a position, such as status 5 or 6 below.
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateStopRequested);
         EXPECT_EQ(t.get_Flags(), kRegistration);
       }},
      {"stopped by a key while playing: the position only",
       [](Telset& t) {
         Registered(t);
         t.set_TelsetState(VQdc_enTelsetStatePlaying);
         t.set_LengthField(60000);
       },
       "* OK_TA X_BRISKO_STATUS 5 12345\r\n", 1,
       [&](Telset& t) {
         EXPECT_EQ(t.get_PositionMs(), 12345);
         // Playing does not change how long the message is, so 12345 becomes the position while
         // the length stays 60000. Without a size change there is no pause either.
         EXPECT_EQ(t.get_LengthField(), 60000);
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateStopped);
         EXPECT_TRUE(t.HasFlags(Telset::kFlagServerStopped));
         EXPECT_TRUE(IsSet(t.event(Telset::kLocationChange)));
         EXPECT_FALSE(IsSet(t.event(Telset::kSizeChange)));
         EXPECT_EQ(slept(), 0u);
       }},
      {"stopped by a key while recording: position and length",
       [](Telset& t) {
         Registered(t);
         t.set_TelsetState(VQdc_enTelsetStateRecording);
         t.SetFlags(Telset::kFlagRecording);
         t.set_LengthField(1);
       },
       "* OK_TA X_BRISKO_STATUS 5 12345\r\n", 1,
       [&](Telset& t) {
         EXPECT_EQ(t.get_PositionMs(), 12345);
         // While recording, the place where it stopped is the end of the message, so the one
         // number sets both fields, and the size change comes with a pause of 50.
         EXPECT_EQ(t.get_LengthField(), 12345);
         EXPECT_FALSE(t.HasFlags(Telset::kFlagRecording));
         EXPECT_TRUE(IsSet(t.event(Telset::kSizeChange)));
         EXPECT_EQ(slept(), 50u);
       }},
      {"stop acknowledged by the server while recording",
       [](Telset& t) {
         Registered(t);
         t.SetFlags(Telset::kFlagRecording);
       },
       "* OK_TA X_BRISKO_STATUS 6 7000\r\n", 1,
       [&](Telset& t) {
         // The argument of status 6 is read as that of status 5: the position, and for a recording
         // the length as well.
         EXPECT_EQ(t.get_PositionMs(), 7000);
         EXPECT_EQ(t.get_LengthField(), 7000);
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateStopped);
       }},
      {"stopped at the limit",
       [](Telset& t) {
         Registered(t);
         t.SetFlags(Telset::kFlagRecording);
       },
       "* OK_TA X_BRISKO_STATUS 3 30000\r\n", 1,
       [&](Telset& t) {
         EXPECT_EQ(t.get_PositionMs(), 30000);
         EXPECT_EQ(t.get_LengthField(), 30000);
         EXPECT_FALSE(t.HasFlags(Telset::kFlagRecording));
         // Reaching the limit is not a failure of the registration: the text waits on the Telset,
         // and no box is shown.
         EXPECT_EQ(t.get_ErrorString(), T(58186));
         EXPECT_TRUE(IsSet(t.event(Telset::kEof)));
         EXPECT_TRUE(IsSet(t.event(Telset::kLocationChange)));
         noBoxNoUnregister();
       }},
      {"end of file at the known length",
       [](Telset& t) {
         Registered(t);
         t.set_TelsetState(VQdc_enTelsetStatePlaying);
         t.set_LengthField(51230);
       },
       "* OK_TA X_BRISKO_STATUS 4 51230\r\n", 1,
       [&](Telset& t) {
         EXPECT_EQ(t.get_PositionMs(), 51230);
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateStopped);
         EXPECT_TRUE(IsSet(t.event(Telset::kEof)));
         EXPECT_TRUE(IsSet(t.event(Telset::kLocationChange)));
         // The reported end equals the length already known, 51230, so no size change is signalled
         // and no pause is made. The next row starts from 50000 and gets both.
         EXPECT_FALSE(IsSet(t.event(Telset::kSizeChange)));
         EXPECT_EQ(slept(), 0u);
       }},
      {"end of file with a new length",
       [](Telset& t) {
         Registered(t);
         t.set_TelsetState(VQdc_enTelsetStatePlaying);
         t.set_LengthField(50000);
       },
       "* OK_TA X_BRISKO_STATUS 4 51230\r\n", 1,
       [&](Telset& t) {
         EXPECT_EQ(t.get_LengthField(), 51230);
         EXPECT_TRUE(IsSet(t.event(Telset::kSizeChange)));
         EXPECT_EQ(slept(), 50u);
       }},
      {"hang-up",
       [](Telset& t) {
         Registered(t);
         t.set_TelsetState(VQdc_enTelsetStatePlaying);
         t.SetFlags(Telset::kFlagMessageOpen);
       },
       "* OK_TA X_BRISKO_STATUS 7 0\r\n", 1,
       [&](Telset& t) {
         // A hang-up is answered with a hang-up command on the channel, not with the unregister
         // line that other failures send.
         EXPECT_EQ(Drain(peer_), HangUpLine());
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateUnregistered);
         EXPECT_TRUE(t.HasFlags(Telset::kFlagServerStopped));
         EXPECT_FALSE(t.HasFlags(Telset::kFlagMessageOpen | Telset::kFlagRegisterOkTa | Telset::kFlagRegistered));
         EXPECT_EQ(t.get_ErrorString(), T(155));
         EXPECT_EQ(t.get_LastErrorCode(), 7);
         EXPECT_TRUE(IsSet(TelsetAgentDisconnect));
         EXPECT_FALSE(IsSet(TelsetRegistered));
         EXPECT_TRUE(IsSet(TelsetRegisterFailed));
         EXPECT_EQ(g_TelsetRegistered.load(), 0);
         EXPECT_EQ(g_TelsetTARegistered.load(), 0);
         // The loaded flag stays 1 here, whereas a failure checked by `failed` clears it.
         EXPECT_EQ(g_TelsetLoaded.load(), 1);
         EXPECT_EQ(t.get_PositionMs(), 0);
         noBoxNoUnregister();
       }},
      {"hang-up while recording",
       [](Telset& t) {
         Registered(t);
         t.set_TelsetState(VQdc_enTelsetStateRecording);
         t.SetFlags(Telset::kFlagRecording);
       },
       "{T} OK_TA X_BRISKO_STATUS 7 8000\r\n", 1,
       [&](Telset& t) {
         EXPECT_EQ(Drain(peer_), HangUpLine());
         EXPECT_EQ(t.get_PositionMs(), 8000);
         // A hang-up ends a recording as a stop does, so 8000 is both position and length.
         EXPECT_EQ(t.get_LengthField(), 8000);
         EXPECT_FALSE(t.HasFlags(Telset::kFlagRecording));
         EXPECT_TRUE(IsSet(t.event(Telset::kSizeChange)));
       }},
      {"file error 10: the message is open", Registered, "* OK_TA X_BRISKO_STATUS 9 10\r\n", 1,
       [&](Telset& t) {
         // Error 10 shows its text and still marks the message as open; the registration and the
         // state are left alone.
         EXPECT_TRUE(t.HasFlags(Telset::kFlagMessageOpen));
         EXPECT_EQ(boxTexts(), std::vector<std::string>{T(58246)});
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateRegistered);
         EXPECT_EQ(CountTraces("BOOL  Telset::Unregister()"), 0);
       }},
      {"file error 17", Registered, "* OK_TA X_BRISKO_STATUS 9 17\r\n", 1,
       [&](Telset&) { EXPECT_EQ(boxTexts(), std::vector<std::string>{T(30)}); }},
      {"post refused while opening",
       [](Telset& t) {
         Registered(t);
         t.set_TelsetState(VQdc_enTelsetStateOpenRequested);
       },
       "{T} NO X_BRISKO_TELSET_POST_CMDS\r\n", 1,
       [&](Telset& t) {
         // A refused command takes the Telset back from the requested state to registered, so it
         // can take the next command. NO gives text 61523, and BAD in the next row gives 58151.
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateRegistered);
         EXPECT_EQ(boxTexts(), std::vector<std::string>{T(61523)});
         EXPECT_EQ(CountTraces("BOOL  Telset::Unregister()"), 0);
       }},
      {"post refused as bad",
       [](Telset& t) {
         Registered(t);
         t.set_TelsetState(VQdc_enTelsetStatePlayRequested);
       },
       "{T} BAD X_BRISKO_TELSET_POST_CMDS\r\n", 1,
       [&](Telset& t) {
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateRegistered);
         EXPECT_EQ(boxTexts(), std::vector<std::string>{T(58151)});
       }},
      {"unregistered by the telephony agent",
       [](Telset& t) {
         Registered(t);
         // Set beforehand so that the check can see the line reset it. The server's own OK in the
         // next row leaves it set.
         TelsetRegisterFailed.Set();
       },
       "{T} OK_TA X_BRISKO_TELSET_UNREGISTER\r\n", 1,
       [&](Telset& t) {
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateUnregistered);
         EXPECT_TRUE(HasAll(t, Telset::kFlagServerStopped | Telset::kFlagRegisterOk));
         EXPECT_FALSE(t.HasFlags(Telset::kFlagRegisterOkTa | Telset::kFlagRegistered));
         EXPECT_TRUE(IsSet(t.event(Telset::kLocationChange)));
         EXPECT_TRUE(IsSet(TelsetAgentDisconnect));
         EXPECT_FALSE(IsSet(TelsetRegistered));
         EXPECT_FALSE(IsSet(TelsetRegisterFailed));
         EXPECT_EQ(g_TelsetRegistered.load() + g_TelsetTARegistered.load(), 0);
       }},
      {"unregistered by the server",
       [](Telset& t) {
         Registered(t);
         TelsetRegisterFailed.Set();
       },
       "{T} OK X_BRISKO_TELSET_UNREGISTER\r\n", 1,
       [&](Telset& t) {
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateUnregistered);
         EXPECT_TRUE(IsSet(TelsetRegisterFailed));
       }},
      {"select, store and fetch completed",
       [](Telset& t) { Registered(t); },
       "* 3 EXISTS\r\n* FLAGS (\\Seen \\Deleted)\r\n{T} OK [READ-WRITE] SELECT completed\r\n", 3,
       [&](Telset& t) {
         // Three lines are handled but one is dispatched: EXISTS and FLAGS are skipped.
         EXPECT_EQ(Dispatched(), std::vector<int>{29});
         EXPECT_TRUE(IsSet(t.CommandDoneEvent));
         // Cleared so that the next check proves the STORE reply set it, not the SELECT before it.
         t.CommandDoneEvent.Reset();
         Exchange("X4 OK UID STORE completed\r\n", 1);
         EXPECT_TRUE(IsSet(t.CommandDoneEvent));
         t.CommandDoneEvent.Reset();
         const std::string file = GiveMessageFile(t);
         // The literal is 10 bytes long: 8 of Base64 and the CR LF. They decode to the six bytes
         // "ABCDEF".
         Exchange("* 3 FETCH (UID 812 BODY[2] {10}\r\nQUJDREVG\r\n)\r\n{T} OK UID FETCH completed\r\n", 2);
         EXPECT_EQ(Dispatched(), (std::vector<int>{29, 30, 24, 25}));
         // The reader had the literal of this Telset: its bytes are in its file.
         EXPECT_EQ(plat_test::ReadFile(file), "ABCDEF");
         EXPECT_EQ(t.FetchVerified.load(), 1);
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateStopped);
         EXPECT_EQ(t.FetchDone.load(), 1);
         // A successful fetch sets this event too, so it marks the end of the wait and not an
         // error by itself.
         EXPECT_TRUE(IsSet(t.FetchErrorEvent));
         EXPECT_TRUE(IsSet(t.CommandDoneEvent));
       }},
      {"BAD while fetching ends the fetch",
       [](Telset& t) {
         Registered(t);
         t.set_TelsetState(VQdc_enTelsetStateFetching);
       },
       "{T} BAD command unknown\r\n", 1,
       [&](Telset& t) {
         // Both events are set, so whoever waits for the command or for the fetch goes on although
         // no data came.
         EXPECT_TRUE(IsSet(t.CommandDoneEvent));
         EXPECT_TRUE(IsSet(t.FetchErrorEvent));
       }},
      {"BAD in any other state is traced", Registered, "{T} BAD command unknown\r\n", 1,
       [&](Telset& t) {
         // Nobody is fetching, so the event stays unset and the reply shows only in the trace.
         EXPECT_FALSE(IsSet(t.CommandDoneEvent));
         EXPECT_EQ(CountTraces("state: 2"), 1);
       }},
      {"the layer's own tag goes to the current Telset", Registered, "X7 OK UID STORE completed\r\n", 1,
       [&](Telset& t) { EXPECT_TRUE(IsSet(t.CommandDoneEvent)); }},
      {"a client id that names no Telset reaches none", Registered,
       "B0000dead OK_TA X_BRISKO_STATUS 13 31\r\nC0000beef OK UID STORE completed\r\n", 2,
       [&](Telset& t) {
         // Both lines reach the dispatcher and the pulse is set, but an id that matches no Telset
         // must not fall back to the current one.
         EXPECT_EQ(Dispatched(), (std::vector<int>{13, 30}));
         EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateRegistered);
         EXPECT_FALSE(IsSet(t.CommandDoneEvent));
         EXPECT_TRUE(IsSet(TelsetReplyPulse));
       }},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Comes before Connect, so the traces and flags of the row start with its own Telset.
    ResetProcess();
    Telset& t = Connect();
    row.before(t);
    // Taken after `before`, so only pauses caused by the lines themselves count.
    sleptBefore = clock_.Slept();
    Exchange(row.lines, row.handled);
    // Boxes are shown after the reply mutex is released, so Exchange can return before one is up.
    // A line handled in a further receive proves that the earlier box is done.
    Flush();
    row.check(t);
    // The next row needs a new Telset at index 0, since {T} is taken from there.
    Disconnect();
  }
}

// --- lines that share or split receives -------------------------------------

TEST_F(ReceiverTest, RepliesBeforeAFetchInTheSameReceiveAreHandled) {
  Telset& t = Connect();
  Registered(t);
  const std::string file = GiveMessageFile(t);
  Exchange(
      "{T} OK X_BRISKO_TELSET_UNREGISTER\r\n* 2 RECENT\r\n"
      "* 3 FETCH (UID 812 BODY[2] {10}\r\nQUJDREVG\r\n)\r\n{T} OK UID FETCH completed\r\n",
      4);
  // The OK to the unregister comes first in the receive and must not get lost when the fetch
  // reader takes over the data behind it.
  EXPECT_EQ(Dispatched(), (std::vector<int>{28, 24, 25}));
  // "* 2 RECENT" and the ")" that ends the fetch reply.
  EXPECT_EQ(CountTraces("convert_IMAP_message_to_status: rc=1"), 2);
  EXPECT_TRUE(IsSet(TelsetAgentDisconnect));
  EXPECT_EQ(plat_test::ReadFile(file), "ABCDEF");
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateStopped);
}

TEST_F(ReceiverTest, AStatusLineTakesNoArgumentFromTheNextLine) {
  Telset& t = Connect();
  Registered(t);
  // The classifier finds the argument "31" on the next line; a play that
  // was never acknowledged must not start.
  Exchange("{T} OK_TA X_BRISKO_STATUS 13\r\n* 31 EXISTS\r\n", 2);
  EXPECT_EQ(Dispatched(), std::vector<int>{13});
  // The missing argument reads as 0, not as the 31 that stands on the line below.
  EXPECT_EQ(CountTraces("received ack 0"), 1);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateRegistered);

  // At the end of the data it is not dispatched at all.
  Exchange("{T} OK_TA X_BRISKO_STATUS 4\r\n", 1);
  // With no further line to look at, the classifier finds no argument and returns 2, so the list
  // of dispatched codes does not grow.
  EXPECT_EQ(CountTraces("convert_IMAP_message_to_status: rc=2"), 1);
  EXPECT_EQ(Dispatched(), std::vector<int>{13});
}

TEST_F(ReceiverTest, AReplyCutIntoThreeReceivesIsHandledLineByLineOnce) {
  Telset& t = Connect();
  // Made after Connect, so the receiver starts with the first Telset and has to move to this one
  // by the tag.
  Telset& u = Make("second");
  const std::string second = u.get_ClientId();
  const std::string openAck = second + " OK_TA X_BRISKO_STATUS 13 30\r\n";
  const std::string eof = "* OK_TA X_BRISKO_STATUS 4 51230\r\n";
  // The first receive ends inside the second Telset's tag, the second
  // inside the end-of-file position.
  std::string reply = Padding(6600 - 5) + openAck;
  // The part up to "512" is 29 bytes long, so the line starts at 13171 and its position field at
  // 13197. The second receive ends at 13200, after "512"; a receiver that took the cut line as it
  // stood would report 512 instead of 51230.
  const size_t eofAt = 13200 - std::strlen("* OK_TA X_BRISKO_STATUS 4 512");
  reply += Padding(eofAt - reply.size()) + eof;
  reply += Padding(13400 - reply.size());
  // These three checks pin the cuts to the bytes they are meant to split. If the client id or a
  // line changes its length, they fail before the test can pass without testing anything.
  ASSERT_EQ(reply.size(), 13400u);
  ASSERT_EQ(reply.substr(6595, 5), second.substr(0, 5));
  ASSERT_EQ(reply.substr(13197, 5), "51230");
  const int lines = CountLines(reply);

  Exchange(reply, lines);
  // The 13400 bytes arrive as 6600, 6600 and 200. The first trace says 6598 because the two bytes
  // of the leading tag are taken off.
  EXPECT_EQ(CountTraces("len=6598, msg_id=* "), 1);  // the tag "* " is cut
  EXPECT_EQ(CountTraces("len=6600, msg_id="), 1);
  EXPECT_EQ(CountTraces("len=200, msg_id="), 1);
  EXPECT_EQ(Dispatched(), (std::vector<int>{13, 4}));
  // All lines but the two dispatched ones are skipped, each once. A line handled again after a cut
  // would raise this number.
  EXPECT_EQ(CountTraces("convert_IMAP_message_to_status: rc=1"), lines - 2);
  // The cut tag moved the replies to the second Telset.
  EXPECT_TRUE(u.HasFlags(Telset::kFlagMessageOpen));
  EXPECT_EQ(u.get_PositionMs(), 51230);
  EXPECT_EQ(u.get_TelsetState(), VQdc_enTelsetStateStopped);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateUnregistered);
  EXPECT_EQ(t.get_PositionMs(), 0);
}

TEST_F(ReceiverTest, ALineCutBetweenCrAndLfIsOneLine) {
  Telset& t = Connect();
  Registered(t);
  // A full receive that ends in the CR of the acknowledgement.
  const std::string ack = WithIds("{T} OK_TA X_BRISKO_STATUS 13 31\r");
  const std::string first = Padding(6600 - ack.size()) + ack;
  ASSERT_EQ(first.size(), 6600u);
  // The acknowledgement has no LF yet and is not counted, so the Exchange below waits for the
  // padding lines alone.
  const int padding = CountLines(first);
  Exchange(first, padding);
  // A line that ends in CR is not complete, so it is held back until the LF arrives.
  EXPECT_TRUE(Dispatched().empty());
  // Its LF alone would leave the next receive waiting for a CR LF.
  Exchange("\n* FLUSH\r\n", 2);
  EXPECT_EQ(Dispatched(), std::vector<int>{13});
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStatePlaying);
}

TEST_F(ReceiverTest, ALineWithoutEndIsDroppedOnceItGrowsTooLong) {
  Telset& t = Connect();
  Registered(t);
  const std::string endless(70 * 1024, 'y');
  Send("{T} OK_TA X_BRISKO_STATUS 13 31 " + endless);
  // The overlong line produces no handled line to wait for, so the test waits for the trace that
  // it was given up.
  ASSERT_TRUE(WaitUntil([&] { return CountTraces("line of more than") == 1; }));
  // "zzz" is the tail of the dropped line and is thrown away up to its CR LF. The line behind it
  // is handled as usual.
  Exchange("zzz\r\n{T} OK_TA X_BRISKO_STATUS 13 30\r\n", 1);
  EXPECT_EQ(Dispatched(), std::vector<int>{13});
  // Opened and not playing: the 31 at the head of the dropped line was never carried out.
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateOpened);
}

TEST_F(ReceiverTest, ALiteralThatGoesOnIsReadByTheFetchReaderUnclassified) {
  Telset& t = Connect();
  Registered(t);
  const std::string file = GiveMessageFile(t);
  // "OK UID FETCH" inside the literal is literal data, not a reply.
  const std::string literal = "QUJDREVG\r\nOK UID FETCH\r\n";  // 24 bytes
  // The first ten bytes are the Base64 line with its CR LF. The announced 24 leave 14 to come, and
  // the words that look like a reply are among them.
  Exchange("* 3 FETCH (UID 812 BODY[2] {24}\r\n" + literal.substr(0, 10), 1);
  Send(literal.substr(10) + ")\r\n{T} OK UID FETCH completed\r\n");
  // Waits for the two codes, because the number of skipped lines is not what matters here.
  ASSERT_TRUE(WaitUntil([&] { return Dispatched().size() == 2; }));
  Settle();
  // The reader took the rest of the literal from the socket itself.
  EXPECT_EQ(CountTraces("TelsetFetchMsg get_IMAP_message: rc=0, len="), 2);
  EXPECT_EQ(Dispatched(), (std::vector<int>{24, 25}));
  // Only the bytes of the first literal line are checked; the second line is there to mislead the
  // classifier.
  EXPECT_EQ(plat_test::ReadFile(file).substr(0, 6), "ABCDEF");
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateStopped);
}

// Another server's replies to the download's commands: a select completed
// in its words, a fetch completed in its words, a refused select, and a
// telephone-set command it does not have.
TEST_F(ReceiverTest, AnotherServersRepliesEndTheWaitsOfTheirCommands) {
  Telset& t = Connect();
  const std::string id = t.get_ClientId();
  // The reply below does not contain the word SELECT, so the command sent under this id has to
  // tell what was completed.
  ASSERT_EQ(vqdc_IMAP_Telset_Select(id.c_str()), 0);
  Exchange("* OK [CLOSED] Ok\r\n* 3 EXISTS\r\n{T} OK [READ-WRITE] Completed\r\n", 3);
  EXPECT_EQ(Dispatched(), std::vector<int>{VQdc_enOKSelect});
  EXPECT_TRUE(IsSet(t.CommandDoneEvent));
  t.CommandDoneEvent.Reset();

  ASSERT_EQ(vqdc_IMAP_Telset_Fetch(id.c_str(), 0), 0);
  const std::string file = GiveMessageFile(t);
  Exchange("* 3 FETCH (UID 812 BODY[2] {10}\r\nQUJDREVG\r\n)\r\n{T} OK Fetch completed (0.001 + 0.000 secs).\r\n", 2);
  EXPECT_EQ(Dispatched(), (std::vector<int>{VQdc_enOKSelect, VQdc_enFetchStarted, VQdc_enFetchCompleted}));
  EXPECT_EQ(plat_test::ReadFile(file), "ABCDEF");
  EXPECT_EQ(t.FetchVerified.load(), 1);
  EXPECT_TRUE(IsSet(t.CommandDoneEvent));
  t.CommandDoneEvent.Reset();
  // The fetch that succeeded has set this event, so without the reset the check after the refused
  // select would prove nothing.
  t.FetchErrorEvent.Reset();

  // A running command tells its own failure: the text waits on the Telset.
  t.SetFlags(Telset::kFlagInCommand);
  ASSERT_EQ(vqdc_IMAP_Telset_Select(id.c_str()), 0);
  Exchange("{T} NO [NONEXISTENT] Mailbox doesn't exist: INBOX\r\n", 1);
  EXPECT_TRUE(IsSet(t.CommandDoneEvent));
  EXPECT_TRUE(IsSet(t.FetchErrorEvent));
  // The refusal gives text 27 and sets both events, so the running command stops waiting and finds
  // the reason on the Telset.
  EXPECT_EQ(t.get_ErrorString(), T(27));
  EXPECT_EQ(boxes_->Count(), 0u);
  // The last step expects a box, so the Telset must no longer count as being in a command or still
  // hold a text.
  t.ClearFlags(Telset::kFlagInCommand | Telset::kFlagErrorText);
  t.Reset();

  Registered(t);
  ASSERT_EQ(vqdc_IMAP_Telset_Register("5551234", id.c_str()), 0);
  Exchange("{T} BAD Unrecognized command\r\n", 1);
  Settle();
  // The reply names no command; the register sent just before makes it "not offered" and not a
  // failed fetch or select.
  EXPECT_EQ(Dispatched().back(), int(VQdc_enNotOffered));
  ASSERT_EQ(boxes_->Count(), 1u);
  EXPECT_EQ(boxes_->Boxes()[0].text, T(58293) + T(58152));
}

TEST_F(ReceiverTest, AConnectionLostInsideALiteralEndsTheFetchAndTheReceiverOnce) {
  Telset& t = Connect();
  Registered(t);
  const std::string file = GiveMessageFile(t);
  // 100 bytes are announced and 10 arrive, so the reader is waiting for the other 90 when the
  // connection goes.
  Exchange("* 3 FETCH (UID 812 BODY[2] {100}\r\nQUJDREVG\r\n", 1);
  close(peer_);
  peer_ = -1;
  // Joined without a disconnect from this side: the receiver has to end by itself when the peer
  // closes.
  ASSERT_EQ(receiver_.Join(20000), plat::WaitStatus::kSignaled);
  receiver_.Close();
  EXPECT_EQ(Dispatched(), std::vector<int>{24});
  // What arrived before the loss is decoded and written; FetchVerified staying 0 tells that the
  // file is not complete.
  EXPECT_EQ(plat_test::ReadFile(file), "ABCDEF");
  // The download is the mail server's, telephone or not.
  EXPECT_EQ(t.get_ErrorString(), T(58292));
  EXPECT_TRUE(IsSet(t.FetchErrorEvent));
  EXPECT_EQ(t.FetchVerified.load(), 0);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateUnregistered);
  EXPECT_FALSE(t.HasFlags(Telset::kFlagRegisterOkTa | Telset::kFlagRegistered));
  EXPECT_TRUE(IsSet(TelsetRegisterFailed));
  EXPECT_EQ(CountTraces("TelsetClientInterface exiting"), 1);
}

TEST_F(ReceiverTest, ATaggedReplyMovesTheCurrentTelset) {
  Telset& t = Connect();
  Telset& u = Make("second");
  Registered(t);
  // The tag of the first line makes the second Telset current, and the untagged line behind it
  // follows.
  Exchange("{U} OK_TA X_BRISKO_STATUS 13 30\r\n* OK_TA X_BRISKO_STATUS 13 31\r\n", 2);
  EXPECT_TRUE(u.HasFlags(Telset::kFlagMessageOpen));
  EXPECT_EQ(u.get_TelsetState(), VQdc_enTelsetStatePlaying);
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateRegistered);
  // Untagged lines of later receives stay with it too.
  Exchange("* OK_TA X_BRISKO_STATUS 5 900\r\n", 1);
  EXPECT_EQ(u.get_PositionMs(), 900);
  EXPECT_EQ(t.get_PositionMs(), 0);
}

// --- the end of the connection -----------------------------------------------

TEST_F(ReceiverTest, APeerThatClosesMidReplyEndsTheReceiver) {
  Telset& t = Connect();
  Registered(t);
  // No CR LF ends this line, so it must not be dispatched when the peer closes.
  Send("{T} OK_TA X_BRISKO_STAT");
  close(peer_);
  peer_ = -1;
  ASSERT_EQ(receiver_.Join(20000), plat::WaitStatus::kSignaled);
  receiver_.Close();
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
  EXPECT_EQ(CountTraces("get_IMAP_message: rc=3"), 1);
  EXPECT_TRUE(Dispatched().empty());
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateUnregistered);
  EXPECT_EQ(t.get_ErrorString(), T(58263));
  // The server's first OK is kept while the agent's confirmation and the completed registration
  // go, as with an unregistration by the agent.
  EXPECT_TRUE(HasAll(t, Telset::kFlagErrorText | Telset::kFlagRegisterOk));
  EXPECT_FALSE(t.HasFlags(Telset::kFlagRegisterOkTa | Telset::kFlagRegistered));
  EXPECT_TRUE(IsSet(t.event(Telset::kRead)));
  EXPECT_TRUE(IsSet(TelsetRPCInterfaceStopped));
  EXPECT_TRUE(IsSet(TelsetAgentDisconnect));
  EXPECT_TRUE(IsSet(TelsetRegisterFailed));
  EXPECT_FALSE(IsSet(TelsetRegistered));
  EXPECT_EQ(g_TelsetLoaded.load() + g_TelsetRegistered.load() + g_TelsetTARegistered.load(), 0);
  // The reply mutex lives no longer than the receiver.
  EXPECT_FALSE(GetTelsetReplyMutex());
  EXPECT_EQ(CountTraces("TelsetClientInterface exiting"), 1);
}

TEST_F(ReceiverTest, AReceiverWithoutATelsetStillClearsTheRegistration) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Connect is not used, since it would make a Telset and hand it to the receiver.
  channel_ = fds[0];
  peer_ = fds[1];
  vqdc_IMAP_Telset_Attach(channel_);
  // Pretends that a registration is in place, so the checks at the end can see the receiver clear
  // it.
  g_TelsetLoaded = g_TelsetRegistered = g_TelsetTARegistered = 1;
  TelsetRegistered.Set();
  StartReceiver(nullptr);
  Send("* OK_TA X_BRISKO_STATUS 13 31\r\n");
  ASSERT_TRUE(WaitUntil([&] { return Dispatched().size() == 1; }));
  StopReceiver();
  EXPECT_EQ(CountTraces("TelsetClientInterface exiting"), 1);
  EXPECT_TRUE(IsSet(TelsetRegisterFailed));
  EXPECT_TRUE(IsSet(TelsetRPCInterfaceStopped));
  EXPECT_FALSE(IsSet(TelsetRegistered));
  EXPECT_EQ(g_TelsetLoaded.load() + g_TelsetRegistered.load() + g_TelsetTARegistered.load(), 0);
}

// --- the reply mutex and the boxes -------------------------------------------

// Shows nothing; notes whether the reply mutex was free while it "showed".
class MutexProbeBox : public plat::MessageBoxService {
 public:
  int Show(const std::string& text, const std::string&, unsigned, plat::WindowHandle) override {
    bool free = false;
    // Asks from a thread of its own. Show runs on the thread under test, and if that thread still
    // held the mutex, its own attempt would not tell whether others could get it.
    std::thread probe([&] {
      const plat::Mutex m = GetTelsetReplyMutex();
      // Waits for no time at all, so a held mutex gives false at once instead of delaying the box.
      if (m && m.Lock(0) == plat::WaitStatus::kSignaled) {
        free = true;
        m.Unlock();
      }
    });
    probe.join();
    // Show is called by the receiver thread while the test polls Shown, so the list needs a lock
    // of its own.
    std::lock_guard<std::mutex> lock(mu_);
    shown_.push_back({text, free});
    return plat::IDOK;
  }
  std::vector<std::pair<std::string, bool>> Shown() {
    // Returns a copy, so the test can read it while the receiver adds to the list.
    std::lock_guard<std::mutex> lock(mu_);
    return shown_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, bool>> shown_;
};

TEST_F(ReceiverTest, ErrorBoxesComeAfterTheReplyMutexIsFree) {
  auto probe = std::make_shared<MutexProbeBox>();
  // Set before the receiver starts, so no box can go to the fixture's service.
  plat::SetMessageBoxService(probe);
  Telset& t = Connect();
  Registered(t);
  // No Settle here: its own hold on the mutex would disturb the probe.
  Send("* OK_TA X_BRISKO_STATUS 9 30\r\n* OK_TA X_BRISKO_STATUS 9 31\r\n");
  ASSERT_TRUE(WaitUntil([&] { return probe->Shown().size() == 2; }));
  const auto shown = probe->Shown();
  // The boxes come in the order of the lines, and the mutex was free during both, although the two
  // lines went out in one write.
  EXPECT_EQ(shown[0], std::make_pair(T(58248), true));
  EXPECT_EQ(shown[1], std::make_pair(T(58249), true));
  EXPECT_EQ(t.get_ErrorString(), "");
  // Gives the fixture's own box service back for whatever is shown during teardown.
  plat::SetMessageBoxService(boxes_);
}

TEST_F(ReceiverTest, AReplyMutexNotTakenIsNotReleased) {
  Telset& t = Connect();
  Registered(t);
  const plat::Mutex m = GetTelsetReplyMutex();
  ASSERT_TRUE(m);
  // The test itself holds the mutex now, so the receiver's wait must run out. The short wait is
  // set before the line is sent.
  ASSERT_EQ(m.Lock(0), plat::WaitStatus::kSignaled);
  SetTelsetReplyWaitForTesting(50);
  Send("{T} OK_TA X_BRISKO_STATUS 13 30\r\n");
  ASSERT_TRUE(WaitUntil([&] { return Dispatched().size() == 1; }));
  // Settle cannot be used while this thread owns the mutex, so the test waits for the change of
  // state itself.
  ASSERT_TRUE(WaitUntil([&] { return t.get_TelsetState() == VQdc_enTelsetStateOpened; }));
  EXPECT_EQ(CountTraces("TelsetClientInterface:Wait1 = 258"), 1);
  // Still this thread's, once: the receiver let go of nothing.
  EXPECT_TRUE(m.Unlock());
  // The second release fails because the mutex was taken once. Had the receiver released it too,
  // the first one could not have succeeded.
  EXPECT_FALSE(m.Unlock());
  SetTelsetReplyWaitForTesting(10000);
  Exchange("{T} OK_TA X_BRISKO_STATUS 13 31\r\n", 1);
  // Still one: this receive got the mutex, so it reported no wait.
  EXPECT_EQ(CountTraces("TelsetClientInterface:Wait1"), 1);
  // Free for others between receives.
  std::thread other([&] {
    EXPECT_EQ(m.Lock(0), plat::WaitStatus::kSignaled);
    m.Unlock();
  });
  other.join();
}

TEST_F(ReceiverTest, ATelsetWaitingForTheMutexGetsItAsTheReceiverEnds) {
  Telset& t = Connect();
  Registered(t);
  // The receiver stays inside a receive until the test lets it go on.
  const plat::Event goOn = plat::Event::Create(plat::EventReset::kManual);
  std::atomic<bool> inside{false};
  // The hook runs inside the trace call, on the thread that writes the trace. Blocking it at the
  // start of Unregister holds the receiver in the middle of a receive, with the mutex in its
  // hands.
  SetTraceHook([&](const std::string& line) {
    if (!EndsWith(line, "BOOL  Telset::Unregister() ")) return;
    inside = true;
    plat::WaitOne(goOn, 20000);
  });
  // Status 2 is a failure that drops the registration, which leads the receiver into the hooked
  // trace.
  Send("* OK_TA X_BRISKO_STATUS 2 \r\n");
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));

  std::atomic<bool> made{false};
  std::unique_ptr<Telset> waiting;
  // On a thread of its own, because the constructor blocks until the mutex is free.
  std::thread maker([&] {
    waiting = std::make_unique<Telset>("5551234", "/tmp/none.vqm", "waiting");
    made = true;
  });
  // The constructor waits for the mutex the receiver holds.
  ASSERT_TRUE(WaitUntil([&] { return CountTraces("Telset::Telset(  const  CString&") == 2; }));
  // Disconnected while the receiver is still held, so that once released it finds the channel gone
  // and ends instead of reading on.
  vqdc_IMAP_Telset_Disconnect(0);
  goOn.Set();
  ASSERT_EQ(receiver_.Join(20000), plat::WaitStatus::kSignaled);
  receiver_.Close();
  // Joined after the receiver has ended: only then is the mutex sure to be given up.
  maker.join();
  EXPECT_TRUE(made.load());
  EXPECT_EQ(CountTraces("Telset:Wait = "), 0);
  EXPECT_EQ(CountTraces("TelsetClientInterface shutting down"), 1);
  waiting.reset();
}

TEST_F(ReceiverTest, AChannelStartedAgainHasAReplyMutexToHold) {
  Telset& t = Connect();
  Registered(t);
  StopReceiver();
  EXPECT_FALSE(GetTelsetReplyMutex());
  // The pair of the first run is closed here because channel_ and peer_ are about to be
  // overwritten.
  close(channel_);
  close(peer_);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  channel_ = fds[0];
  peer_ = fds[1];
  vqdc_IMAP_Telset_Attach(channel_);
  StartReceiver(&t);
  Exchange("{T} OK_TA X_BRISKO_STATUS 13 30\r\n", 1);
  // The first receiver took its mutex with it, so the second has to make a new one; without it,
  // Settle would return at once and wait for nothing.
  EXPECT_TRUE(GetTelsetReplyMutex());
  EXPECT_EQ(t.get_TelsetState(), VQdc_enTelsetStateOpened);
}

// --- the dispatcher on its own -------------------------------------------------

TEST_F(ReceiverTest, CodesWithoutAServerLineOfTheirOwn) {
  // No channel and no receiver: the dispatcher is called on the test's own thread, so all its
  // effects are there when it returns.
  auto t = std::make_unique<Telset>("5551234", "/tmp/none.vqm", "direct");
  struct Case {
    int code;
    const char* text;
    int state;  // after, from state 1 (a failure's, before the release)
    bool failure;
  } cases[] = {
      {VQdc_enPostSuccess, "", VQdc_enTelsetStateRegistered, false},
      {8, "", VQdc_enTelsetStateFailed, true},
      {10, "", VQdc_enTelsetStateFailed, true},
      {11, "", VQdc_enTelsetStateFailed, true},
      {-1, "", VQdc_enTelsetStateFailed, true},
      {40, "", VQdc_enTelsetStateFailed, true},
      {VQcl_enStatusInfo, "1", VQdc_enTelsetStateRegistering, false},
      {VQcl_enFileClose, "1", VQdc_enTelsetStateRegistering, false},
      {VQdc_enUnRegisterFail, "", VQdc_enTelsetStateRegistering, false},
      {VQdc_enFetchStarted, "", VQdc_enTelsetStateFetching, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ResetProcess();
    t->Reset();
    // Each case starts from the registering state, so a code that should leave the state alone can
    // be told from one that moves it to registered.
    t->set_TelsetState(VQdc_enTelsetStateRegistering);
    EXPECT_EQ(VQcl_TelsetInfo2(t.get(), c.code, c.text, 0), 0);
    EXPECT_EQ(g_TelsetLastReplyCode.load(), c.code);
    EXPECT_EQ(CountTraces("BOOL  Telset::Unregister()"), c.failure ? 1 : 0);
    if (c.failure) {
      // Released on its way from the failed state.
      EXPECT_EQ(t->get_TelsetState(), VQdc_enTelsetStateUnregistered);
      ASSERT_EQ(boxes_->Count(), 1u);
      // Codes without a meaning of their own, -1 and 40 among them, share one pair of texts.
      EXPECT_EQ(boxes_->Boxes()[0].text, T(30) + T(58152));
    } else {
      EXPECT_EQ(t->get_TelsetState(), c.state);
      EXPECT_EQ(boxes_->Count(), 0u);
    }
    EXPECT_TRUE(IsSet(TelsetReplyPulse));
    EXPECT_TRUE(IsSet(t->event(Telset::kRead)));
    // ResetProcess covers the process events only. This one belongs to the Telset and would
    // otherwise still be set from the case before.
    t->event(Telset::kRead).Reset();
  }
  // The fetch was started in the last case but not completed, so it does not count as done.
  EXPECT_EQ(t->FetchDone.load(), 0);
}

TEST_F(ReceiverTest, RepliesForNoTelset) {
  // A registration that the agent confirmed, without its completion.
  g_TelsetRegistered = 1;
  // The first half of the registration is already there, so this code completes it even without a
  // Telset and sets the event.
  EXPECT_EQ(VQcl_TelsetInfo2(nullptr, VQdc_enConnectSuccess, "", 0), 0);
  EXPECT_EQ(g_TelsetTARegistered.load(), 1);
  EXPECT_TRUE(IsSet(TelsetRegistered));
  EXPECT_EQ(CountTraces("invalid telset:switching TelsetState to unregistered"), 1);

  // A failure: only the text that the registration is dropped.
  EXPECT_EQ(VQcl_TelsetInfo2(nullptr, VQcl_enConnectBusy, "5", 0), 0);
  EXPECT_EQ(boxes_->Boxes().size(), 1u);
  EXPECT_EQ(boxes_->Boxes()[0].text, T(58152));
  EXPECT_TRUE(IsSet(TelsetRegisterFailed));
  EXPECT_FALSE(IsSet(TelsetRegistered));

  // An error without failure has no text to show.
  EXPECT_EQ(VQcl_TelsetInfo2(nullptr, VQdc_enPostFail, "", 0), 0);
  // The count is still the one box from the failure before.
  EXPECT_EQ(boxes_->Count(), 1u);
  // Runs through the whole range of codes and beyond both ends: without a Telset each must return
  // 0 and none may touch the null pointer.
  for (int code = -1; code <= 32; ++code) EXPECT_EQ(VQcl_TelsetInfo2(nullptr, code, "7", 0), 0);
  EXPECT_TRUE(IsSet(TelsetReplyPulse));
}

TEST_F(ReceiverTest, BusyAndFileErrorNumbersPickTheirTexts) {
  auto t = std::make_unique<Telset>("5551234", "/tmp/none.vqm", "texts");
  // The detail is read as a number, so " 5" with its blank counts as 5. An empty text, a number
  // without a text and one too large for a 32-bit integer add nothing, and the box holds 58152
  // alone.
  const std::pair<const char*, std::string> busy[] = {
      {"2", T(30)},     {"3", T(136)},    {" 5", T(58234)}, {"6", T(58235)}, {"8", T(58241)},
      {"9", T(58236)},  {"11", T(58237)}, {"12", T(58238)}, {"14", T(58239)}, {"15", T(58240)},
      {"7", ""},        {"13", ""},       {"", ""},         {"99999999999", ""},
  };
  for (const auto& c : busy) {
    SCOPED_TRACE(c.first);
    boxes_->Clear();
    VQcl_TelsetInfo2(t.get(), VQcl_enConnectBusy, c.first, 0);
    ASSERT_EQ(boxes_->Count(), 1u);
    EXPECT_EQ(boxes_->Boxes()[0].text, c.second + T(58152));
  }
  // The sign counts: "-10" is not taken for 10 and gets the general text, as the unknown 17 does.
  const std::pair<const char*, std::string> fileErrors[] = {
      {"10", T(58246)}, {"11", T(27)}, {"12", T(26)}, {"13", T(28)}, {"20", T(58247)},
      {"30", T(58248)}, {"31", T(58249)}, {"17", T(30)}, {"-10", T(30)},
  };
  for (const auto& c : fileErrors) {
    SCOPED_TRACE(c.first);
    boxes_->Clear();
    VQcl_TelsetInfo2(t.get(), VQdc_enFileError, c.first, 0);
    ASSERT_EQ(boxes_->Count(), 1u);
    // No 58152 behind the text, since a file error does not drop the registration.
    EXPECT_EQ(boxes_->Boxes()[0].text, c.second);
  }
  // 20 closes what 10 opened.
  VQcl_TelsetInfo2(t.get(), VQdc_enFileError, "10", 0);
  EXPECT_TRUE(t->HasFlags(Telset::kFlagMessageOpen));
  VQcl_TelsetInfo2(t.get(), VQdc_enFileError, "20", 0);
  EXPECT_FALSE(t->HasFlags(Telset::kFlagMessageOpen));
}

TEST_F(ReceiverTest, LiteralSizeAndLastLineEnd) {
  auto t = std::make_unique<Telset>("5551234", "/tmp/none.vqm", "helpers");
  t->LiteralSize = 4567;
  // The size is looked up by client id, which is how the caller gets at a Telset it has no pointer
  // to. A null or unknown id gives 0.
  EXPECT_EQ(GetTelsetLiteralSize(t->get_ClientId()), 4567);
  EXPECT_EQ(GetTelsetLiteralSize(nullptr), 0);
  EXPECT_EQ(GetTelsetLiteralSize("J00000000"), 0);

  EXPECT_EQ(FindLastLineEnd("abcdefgh\r\n", 10), 8);
  // The result is the position of the CR in the last CR LF within the given length: 2 here, and 6
  // in the next case, where the pair at 2 is passed over.
  EXPECT_EQ(FindLastLineEnd("ab\r\ncdefgh", 10), 2);
  EXPECT_EQ(FindLastLineEnd("ab\r\ncd\r\nef", 10), 6);
  EXPECT_EQ(FindLastLineEnd("abcdefghij", 10), 0);
  // The length cuts off the LF, so the CR alone is no line end and the result is 0, as for text
  // without any.
  EXPECT_EQ(FindLastLineEnd("a\r\n", 2), 0);
  EXPECT_EQ(FindLastLineEnd(nullptr, 10), 0);
}

}  // namespace
