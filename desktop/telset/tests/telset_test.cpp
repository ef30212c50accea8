/*
 * Exercises Telset objects against a process-wide object table, shared events and a fake server on
 * the far end of a socket pair. The fixture resets the shared state, drives time from a test clock
 * and captures trace lines. Tests then read results from getters, events, captured traces and the
 * lines the server thread collected. A test that needs the channel attaches it first, and the
 * fixture's destructor takes it down again. The table and the eviction counter outlive a single
 * test, so objects have to be gone when a test ends.
 */
#include "telset/telset.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "core/tests/fixture.h"
#include "platform/test_clock.h"
#include "platform/wait_until.h"
#include "platform/winconst.h"
#include "telset/telset_wire.h"
#include "vqtrace.h"
#include "telset_support.h"
#include "wait_ticker.h"

namespace {

using telset_test::CaptureTrace;
using telset_test::ClearTraces;
using telset_test::CountTraces;
using telset_test::EndsWith;
using telset_test::IsSet;
using telset_test::SetTraceHook;
using telset_test::Traces;
using telset_test::WaitTicker;
using telset_test::kProcessEvents;

using std::chrono::milliseconds;
using plat_test::WaitUntil;

// Objects built before the clock moves carry this tick in their ids: slot 0 gives "A1234abcd" and
// slot 1 gives "B1234abcd".
constexpr uint32_t kStartTick = 0x1234abcd;

// Pads to eight lower-case digits, so 5 becomes "00000005" and an id built from it keeps its
// length of nine characters.
std::string Hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08x", v);
  return buf;
}

// The server's end of the channel: a thread reads what the object sends,
// line by line, and runs a hook for each line.
class ServerEnd {
 public:
  explicit ServerEnd(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~ServerEnd() { Stop(); }
  ServerEnd(const ServerEnd&) = delete;
  ServerEnd& operator=(const ServerEnd&) = delete;

  // The hook runs on the reader thread, so whatever it captures by reference must outlive the last
  // line read. Setting a hook affects lines taken from the socket afterwards; an empty function
  // switches it off.
  void OnLine(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }
  // Hands out a copy made under the lock, so a caller can walk it while the reader goes on
  // appending.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The first word of every line that holds `word`.
  std::vector<std::string> TagsOf(const std::string& word) {
    std::vector<std::string> tags;
    // A line without a space is returned whole, because find then gives npos and substr takes
    // everything.
    for (const std::string& l : Lines())
      if (l.find(word) != std::string::npos) tags.push_back(l.substr(0, l.find(' ')));
    return tags;
  }
  // Every line sent so far: the reader stops once it has read them all.
  std::vector<std::string> Finish() {
    Stop();
    return Lines();
  }

 private:
  // May run twice, once from Finish and again from the destructor; the joinable check turns the
  // second call into a no-op.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Run() {
    std::string pending;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit bounds how long a quiet socket can keep the thread from noticing stop_.
      const int r = poll(&p, 1, 20);
      char chunk[2048];
      // A timeout and a failed poll both become -1 and take the same path as a read that finds
      // nothing.
      const ssize_t n = r > 0 ? recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT) : -1;
      // Zero means the sending side has closed, so the thread ends without waiting for stop_.
      if (n == 0) return;
      if (n < 0) {
        // Nothing waiting: the sends before the stop are all read.
        if (stop_) return;
        continue;
      }
      pending.append(chunk, size_t(n));
      // One read may hold several lines or end inside one. With "A1 X\r\nB2" pending, "A1 X" is
      // taken out and "B2" stays until the rest of it arrives.
      for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        std::function<void(const std::string&)> hook;
        {
          // The line is stored before its hook runs, so a hook that calls Lines() finds it there.
          // The hook is copied out and called after the lock is released; calling it inside would
          // deadlock on such a call.
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(line);
          hook = hook_;
        }
        if (hook) hook(line);
      }
    }
  }

  const int fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> hook_;
  // Declared last so that the mutex, the stop flag, the line list and the hook are constructed
  // before the thread that uses them starts.
  std::thread thread_;
};

class TelsetObjectTest : public CoreTest {
 protected:
  TelsetObjectTest() {
    LoadTexts(
        "58176 The delete could not be sent.\n"
        "58177 The wait failed.\n"
        "58272 The server has not answered. Wait on?\n"
        "58274 Deleting the recording\n");
    // These globals and the events below live as long as the process. A value left by an earlier
    // test would otherwise reach the next object, whose constructor takes its first flags and
    // state from them.
    g_TelsetAbortStamp = 0;
    g_TelsetLoaded = 0;
    g_TelsetRegistered = 0;
    g_TelsetTARegistered = 0;
    for (const plat::Event* e : kProcessEvents) e->Reset();
    {
      ClearTraces();
    }
    oldSink_ = SetTraceSinkForTesting(&CaptureTrace);
  }
  ~TelsetObjectTest() override {
    // The hook goes first: it may refer to locals of a finished test, and taking the channel down
    // could still trace a line that would call it.
    SetTraceHook(nullptr);
    Detach();
    SetTraceSinkForTesting(oldSink_);
  }

  // The channel up on a socket pair, as the channel login leaves it; the
  // server's end reads what is sent.
  void Attach() {
    // Dropping an earlier channel first lets a test attach again without leaking the old
    // descriptors or leaving a reader on them.
    Detach();
    int fds[2] = {-1, -1};
    // A failed ASSERT leaves this function but not the test that called it.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    channel_ = fds[0];
    peer_ = fds[1];
    vqdc_IMAP_Telset_SetMessage(812, 3);
    vqdc_IMAP_Telset_Attach(channel_);
    server_ = std::make_unique<ServerEnd>(peer_);
  }
  // The channel down (no session to log off here).
  void Detach() {
    vqdc_IMAP_Telset_Disconnect(0);
    // The reader is joined before its descriptor is closed. In the other order the thread could
    // poll a closed number, or one already reused for another file.
    server_.reset();
    for (int* fd : {&channel_, &peer_}) {
      // With both members back at -1 a second call closes nothing, which matters because tests
      // call this themselves and the destructor calls it again.
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  // The prefix begins the names of the object's player events, so objects made with the same
  // prefix share those events.
  std::unique_ptr<Telset> Make(const std::string& prefix = "p") {
    return std::make_unique<Telset>("5551234", "/tmp/none.vqm", prefix);
  }


  void SetRto(int rto) { ASSERT_TRUE(WriteSettingInt(settings::kRegisterTimeOut, rto)); }

  // Time comes from this clock and starts at a known tick, which makes ids predictable and lets
  // timed waits be counted instead of sat through.
  plat_test::TestClock clock_{plat_test::TestClock::Sleeps::kPass, kStartTick};
  TraceSink oldSink_ = nullptr;
  int channel_ = -1, peer_ = -1;
  std::unique_ptr<ServerEnd> server_;
};

// --- the object table -------------------------------------------------------

TEST_F(TelsetObjectTest, EntriesGoToTheFirstFreeSlotWithIdsFromTheTick) {
  auto a = Make();
  auto b = Make();
  EXPECT_EQ(a->get_Slot(), 0);
  EXPECT_EQ(b->get_Slot(), 1);
  // Both objects are made on the same tick, so the slot letter is the one thing that keeps their
  // ids apart.
  EXPECT_STREQ(a->get_ClientId(), ("A" + Hex8(kStartTick)).c_str());
  EXPECT_STREQ(b->get_ClientId(), ("B" + Hex8(kStartTick)).c_str());
  EXPECT_STREQ(GetTelsetObjId(0), a->get_ClientId());
  EXPECT_EQ(GetTelsetObj(0), a.get());
  EXPECT_EQ(GetTelsetObj(1), b.get());
  EXPECT_EQ(CountTraces("Telset::Telset: prefix: A" + Hex8(kStartTick)), 1);

  a.reset();  // its entry is free, its id stays in the entry
  EXPECT_EQ(GetTelsetObj(0), nullptr);
  EXPECT_STREQ(GetTelsetObjId(0), ("A" + Hex8(kStartTick)).c_str());
  EXPECT_EQ(FindTelsetObj(("A" + Hex8(kStartTick)).c_str()), nullptr);

  // Moving the tick by 0x100 changes the digits from 1234abcd to 1234accd, so the reused slot 0
  // gets an id different from the one left behind in it.
  clock_.Advance(0x100);
  const uint32_t now = clock_.Now();
  auto c = Make();
  EXPECT_EQ(c->get_Slot(), 0);
  EXPECT_STREQ(c->get_ClientId(), ("A" + Hex8(now)).c_str());
  EXPECT_EQ(FindTelsetObj(c->get_ClientId()), c.get());

  // The ten slots are numbered 0 to 9, which makes 10 the first index out of range. The getters
  // answer null for it, and the delete leaves a trace.
  EXPECT_EQ(GetTelsetObj(10), nullptr);
  EXPECT_EQ(GetTelsetObjId(10), nullptr);
  DeleteTelsetObjInfo(10, c.get());
  EXPECT_EQ(CountTraces("nIndex = 10, MaxNum = 10 - Out of range"), 1);
}

TEST_F(TelsetObjectTest, FindTelsetObjNeedsTheWholeIdOfALiveEntry) {
  auto a = Make();
  auto b = Make();
  // The ids are the slot letter and eight hex digits. Both objects share a tick, so putting B
  // before the digits of idA yields exactly idB, while dropping the last digit or adding a
  // character must match nothing.
  const std::string idA = a->get_ClientId(), idB = b->get_ClientId();
  struct Case {
    std::string id;
    Telset* want;
  } cases[] = {
      {idA, a.get()},
      {idB, b.get()},
      {"", nullptr},
      {"K" + idA.substr(1), nullptr},              // a letter after 'J'
      {"a" + idA.substr(1), nullptr},              // lower case is no entry
      {"@" + idA.substr(1), nullptr},              // below 'A'
      {"A" + Hex8(kStartTick + 1), nullptr},       // other hex part
      {idA + "X", nullptr},                        // more before the NUL
      {idA.substr(0, 8), nullptr},                 // cut short
      {"B" + idA.substr(1, 8), b.get()},           // same digits, other entry
      {"C" + idA.substr(1), nullptr},              // an entry never made
  };
  for (const Case& c : cases) EXPECT_EQ(FindTelsetObj(c.id.c_str()), c.want) << "'" << c.id << "'";
  // A null id has to be answered with null instead of being read as a string.
  EXPECT_EQ(FindTelsetObj(nullptr), nullptr);
}

// Eviction moves on a counter that lives as long as the process.
int g_evictions = 0;

TEST_F(TelsetObjectTest, AFullTableHandsEntriesOnInTurnAndNeverFreesAnotherObjectsEntry) {
  std::vector<std::unique_ptr<Telset>> ten;
  for (int i = 0; i < 10; ++i) {
    ten.push_back(Make());
    ASSERT_EQ(ten.back()->get_Slot(), i);
  }
  std::vector<std::string> oldIds;
  for (auto& t : ten) oldIds.push_back(t->get_ClientId());

  clock_.Advance(5);
  // g_evictions mirrors the counter inside the table code, which tests cannot reset. In a fresh
  // process this gives slot 0 and then slot 1; a repeat of this test in the same process starts at
  // 2. A new test that overfills the table has to add its evictions here too.
  const int first = g_evictions % 10;
  auto eleventh = Make();
  ++g_evictions;
  clock_.Advance(5);
  auto twelfth = Make();
  ++g_evictions;
  EXPECT_EQ(eleventh->get_Slot(), first);  // 0 in a fresh process
  EXPECT_EQ(twelfth->get_Slot(), (first + 1) % 10);

  // The displaced objects are no longer found by their tags; their own tags
  // stay theirs.
  Telset* displaced1 = ten[first].get();
  // Works because the clock moved before the eleventh object was made. On an unchanged tick the
  // new holder would have the same letter and digits as the old one, and this lookup would find
  // it.
  EXPECT_EQ(FindTelsetObj(oldIds[first].c_str()), nullptr);
  EXPECT_EQ(FindTelsetObj(oldIds[(first + 1) % 10].c_str()), nullptr);
  EXPECT_EQ(displaced1->get_ClientId(), oldIds[first]);
  EXPECT_EQ(FindTelsetObj(eleventh->get_ClientId()), eleventh.get());
  EXPECT_EQ(FindTelsetObj(twelfth->get_ClientId()), twelfth.get());
  EXPECT_NE(std::string(eleventh->get_ClientId()), oldIds[first]);

  // Destroying a displaced object leaves the entry with its new holder.
  ten[first].reset();
  // The destructor of a displaced object still knows its old slot number, so it has to check who
  // holds the entry before clearing it.
  EXPECT_EQ(GetTelsetObj(first), eleventh.get());
  EXPECT_EQ(FindTelsetObj(eleventh->get_ClientId()), eleventh.get());
  EXPECT_EQ(CountTraces("left alone"), 1);
  ten[(first + 1) % 10].reset();
  EXPECT_EQ(GetTelsetObj((first + 1) % 10), twelfth.get());

  // A freed entry is taken again before any eviction.
  eleventh.reset();
  EXPECT_EQ(GetTelsetObj(first), nullptr);
  // The other nine entries are still held, so the freed one is the sole choice. No eviction takes
  // place, which is why g_evictions is not raised.
  auto again = Make();
  EXPECT_EQ(again->get_Slot(), first);

  again.reset();
  twelfth.reset();
  ten.clear();
  // The table is shared by the whole process, and later tests expect their first object in slot 0.
  for (unsigned i = 0; i < kTelsetObjCount; ++i) EXPECT_EQ(GetTelsetObj(i), nullptr) << i;
}

// --- construction -------------------------------------------------------------

TEST_F(TelsetObjectTest, ConstructionStartsFromTheProcessRegistration) {
  struct Case {
    int loaded, registered, taRegistered;
    uint32_t wantFlags;
    int wantState;
  } cases[] = {
      {0, 0, 0, 0, VQdc_enTelsetStateUnregistered},
      {1, 0, 0, Telset::kFlagRegisterOk, VQdc_enTelsetStateUnregistered},
      {1, 1, 0, Telset::kFlagRegisterOk | Telset::kFlagRegisterOkTa, VQdc_enTelsetStateUnregistered},
      {0, 0, 1, Telset::kFlagRegistered, VQdc_enTelsetStateRegistered},
      {1, 1, 1, Telset::kFlagRegisterOk | Telset::kFlagRegisterOkTa | Telset::kFlagRegistered,
       VQdc_enTelsetStateRegistered},
      {2, 2, 2, 0, VQdc_enTelsetStateUnregistered},  // only bit 0 counts
  };
  // The state follows the third global alone: 1, 1, 0 sets both RegisterOk flags yet stays
  // unregistered, while 0, 0, 1 is registered without either of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.loaded << c.registered << c.taRegistered);
    g_TelsetLoaded = c.loaded;
    g_TelsetRegistered = c.registered;
    g_TelsetTARegistered = c.taRegistered;
    // Both events start opposite to what a registered object leaves behind. A registered one must
    // set the first and reset the second; an unregistered one must leave both as they are.
    TelsetRegistered.Reset();
    TelsetAgentDisconnect.Set();
    auto t = Make();
    EXPECT_EQ(t->get_Flags(), c.wantFlags);
    EXPECT_EQ(t->get_TelsetState(), c.wantState);
    const bool completed = c.wantState == VQdc_enTelsetStateRegistered;
    EXPECT_EQ(IsSet(TelsetRegistered), completed);
    EXPECT_EQ(IsSet(TelsetAgentDisconnect), !completed);
  }
}

TEST_F(TelsetObjectTest, FreshObjectHoldsItsStartingValues) {
  auto t = Make();
  EXPECT_EQ(t->LiteralSize.load(), 0);
  EXPECT_EQ(t->FetchSpeed.load(), 0);
  EXPECT_EQ(t->hMessageFile.load(), -1);
  EXPECT_EQ(t->BytesReceived.load(), 0);
  EXPECT_EQ(t->RecordedOnServer.load(), 0);
  EXPECT_EQ(t->NewRecording.load(), 0);
  // The fetch starts out as done, unlike the other counters and switches here, which start at 0.
  EXPECT_EQ(t->FetchDone.load(), 1);
  EXPECT_EQ(t->get_PositionMs(), 0);
  EXPECT_EQ(t->get_LengthField(), 0);
  EXPECT_EQ(t->get_StartTick(), 0u);
  EXPECT_EQ(t->get_DialedNumber(), "5551234");
  EXPECT_EQ(t->get_MessageFile(), "/tmp/none.vqm");
  EXPECT_EQ(t->get_Mailbox(), "");
  EXPECT_EQ(t->get_ErrorString(), "");
  EXPECT_EQ(t->multimediaHeader().get_Type(), VQM_TYPE_VBK);
  EXPECT_EQ(t->multimediaHeader().get_OptionalHeaderLength(), 0u);
  for (const plat::Event* e : {&t->DataWrittenEvent, &t->FetchErrorEvent, &t->ReadyEvent, &t->StopPlayEvent,
                               &t->CommandDoneEvent})
    EXPECT_FALSE(IsSet(*e));
  EXPECT_EQ(CountTraces("Telset::Telset(  const  CString&  _DialedNumber)"), 1);

  // The unnamed events keep the kinds the fields need.
  t->DataWrittenEvent.Set();
  // IsSet is a wait of zero length, so a successful call consumes an auto-reset event. True
  // followed by false therefore proves auto-reset, and true twice proves manual reset.
  EXPECT_TRUE(IsSet(t->DataWrittenEvent));
  EXPECT_FALSE(IsSet(t->DataWrittenEvent));
  t->FetchErrorEvent.Set();
  EXPECT_TRUE(IsSet(t->FetchErrorEvent));
  EXPECT_TRUE(IsSet(t->FetchErrorEvent));
  t->CommandDoneEvent.Set();
  EXPECT_TRUE(IsSet(t->CommandDoneEvent));
  EXPECT_TRUE(IsSet(t->CommandDoneEvent));
}

TEST_F(TelsetObjectTest, ConstructionMarksTheChannelStoppedOnlyWhenItIsDown) {
  for (int connected : {0, 1}) {
    SCOPED_TRACE(connected);
    if (connected) Attach();
    else Detach();
    ASSERT_EQ(vqdc_IMAP_Telset_IsConnected(), connected);
    // Primed as if the channel were up. With the channel down the constructor has to turn both
    // events round; with it up they must stay as set here.
    TelsetRPCInterfaceLoaded.Set();
    TelsetRPCInterfaceStopped.Reset();
    auto t = Make();
    EXPECT_EQ(IsSet(TelsetRPCInterfaceLoaded), connected == 1);
    EXPECT_EQ(IsSet(TelsetRPCInterfaceStopped), connected == 0);
  }
}

TEST_F(TelsetObjectTest, PlayerEventsAreSharedByNameAndKeepTheFirstCreatorsKind) {
  // The dialog made two names first, with kinds other than the object asks.
  const plat::Event dialogRead = plat::Event::CreateNamed("evREAD", plat::EventReset::kAuto);
  // Creating a name that exists opens the existing event and ignores the kind asked for, so these
  // two keep the kinds given here after the object asks for its own.
  const plat::Event dialogLocation = plat::Event::CreateNamed("evLocationChange", plat::EventReset::kManual);
  auto t = Make("ev");

  t->event(Telset::kRead).Set();
  EXPECT_TRUE(IsSet(dialogRead));
  EXPECT_FALSE(IsSet(dialogRead));  // auto-reset, as its creator made it
  t->event(Telset::kLocationChange).Set();
  EXPECT_TRUE(IsSet(dialogLocation));
  EXPECT_TRUE(IsSet(dialogLocation));  // manual

  // Names the object made first get the kinds it asks for.
  struct Case {
    Telset::EventIndex index;
    bool manual;
  } cases[] = {{Telset::kShutdown, true}, {Telset::kAppShutdown, true}, {Telset::kSizeChange, false},
               {Telset::kEof, true},      {Telset::kReadEof, false},    {Telset::kCloseFile, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Telset::EventSuffix(c.index));
    bool existed = false;
    // Asks for manual reset in each case, yet gets the event the object already made. An
    // auto-reset result below can therefore come from nothing but the object's own request.
    const plat::Event other =
        plat::Event::CreateNamed(std::string("ev") + Telset::EventSuffix(c.index), plat::EventReset::kManual,
                                 false, &existed);
    EXPECT_TRUE(existed);
    other.Set();
    EXPECT_TRUE(IsSet(t->event(c.index)));
    // The check before this one has already consumed an auto-reset event, so what remains set here
    // tells the kind.
    EXPECT_EQ(IsSet(t->event(c.index)), c.manual);
  }

  // After destruction the object's event objects are gone; a name another
  // holder keeps stays open.
  t.reset();
  // dialogRead still holds evREAD, so the name survives the object. The handles opened in the loop
  // were dropped at the end of each round, so evCLOSEFILE had no holder but the object.
  bool existed = false;
  plat::Event::CreateNamed("evREAD", plat::EventReset::kManual, false, &existed);
  EXPECT_TRUE(existed);
  plat::Event::CreateNamed("evCLOSEFILE", plat::EventReset::kManual, false, &existed);
  EXPECT_FALSE(existed);
}

// --- the reply mutex ------------------------------------------------------------

// Holds the reply mutex on a thread of its own, as the receiver does.
class ReplyHolder {
 public:
  ReplyHolder() {
    thread_ = std::thread([this] {
      const plat::Mutex m = GetTelsetReplyMutex();
      // Gives up after 20 seconds, and any status but kSignaled counts as not held. held_ is set
      // either way so that the constructor cannot hang; callers have to check holding() before
      // relying on the lock.
      holding_ = Owned(m.Lock(20000));
      held_.Set();
      plat::WaitOne(release_, plat::kInfinite);
      // The unlock happens on the thread that took the lock, which is why the thread stays parked
      // on release_ instead of ending.
      if (holding_) m.Unlock();
    });
    // Returns once the lock attempt is over, so a test can read holding() straight away.
    plat::WaitOne(held_, plat::kInfinite);
  }
  ~ReplyHolder() {
    Release();
    thread_.join();
  }
  bool holding() const { return holding_; }
  // release_ is a manual-reset event, so the release by the test and the one from the destructor
  // can both happen.
  void Release() { release_.Set(); }

 private:
  static bool Owned(plat::WaitStatus s) { return s == plat::WaitStatus::kSignaled; }
  const plat::Event held_ = plat::Event::Create(plat::EventReset::kManual);
  const plat::Event release_ = plat::Event::Create(plat::EventReset::kManual);
  std::atomic<bool> holding_{false};
  std::thread thread_;
};

TEST_F(TelsetObjectTest, TheFirstConstructorMakesTheReplyMutexAndLeavesItFree) {
  CloseTelsetReplyMutex();  // as the receiver does when it ends
  EXPECT_FALSE(GetTelsetReplyMutex());
  auto t = Make();
  const plat::Mutex m = GetTelsetReplyMutex();
  ASSERT_TRUE(m);
  // Tried from a second thread, since the constructor ran on this one: a lock the constructor had
  // kept would make the zero-length attempt fail there.
  std::thread other([&] {
    EXPECT_EQ(m.Lock(0), plat::WaitStatus::kSignaled);
    m.Unlock();
  });
  other.join();
  auto u = Make();
  EXPECT_EQ(GetTelsetReplyMutex(), m);  // the next one takes the same
}

TEST_F(TelsetObjectTest, ObjectsAreNeitherEnteredNorRemovedWhileAReplyIsDispatched) {
  auto keeper = Make();  // the mutex exists
  {
    ReplyHolder receiver;
    ASSERT_TRUE(receiver.holding());
    std::unique_ptr<Telset> made;
    std::thread maker([&] { made = Make(); });
    // Success here means the full 300 ms pass without the object showing up. The keeper has slot
    // 0, so the new object would appear in slot 1.
    EXPECT_FALSE(WaitUntil([] { return GetTelsetObj(1) != nullptr; }, milliseconds(300)));
    receiver.Release();
    maker.join();
    EXPECT_EQ(GetTelsetObj(1), made.get());

    // The first holder is still in scope but has let go: the maker could not have finished without
    // the mutex, so this one can take it.
    ReplyHolder receiver2;
    ASSERT_TRUE(receiver2.holding());
    std::thread destroyer([&] { made.reset(); });
    // Close runs before the destructor needs the reply mutex. Its trace shows that the destructor
    // is under way, so the entry staying put afterwards is due to the lock and not to a slow
    // thread start.
    ASSERT_TRUE(WaitUntil([] { return CountTraces("BOOL  Telset::Close()") == 1; }));
    EXPECT_FALSE(WaitUntil([] { return GetTelsetObj(1) == nullptr; }, milliseconds(300)));
    receiver2.Release();
    destroyer.join();
    EXPECT_EQ(GetTelsetObj(1), nullptr);
  }
  EXPECT_EQ(GetTelsetObj(0), keeper.get());
}

// --- destruction ----------------------------------------------------------------

TEST_F(TelsetObjectTest, DestructionStopsThePlayThreadClosesThenFreesTheEntryAndTheFile) {
  Attach();
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  auto t = Make();
  // The object takes over the write end of the pipe; the read end stays here to observe when it is
  // closed.
  t->hMessageFile = pipeFds[1];
  ASSERT_EQ(t->StartPlayThread(), 1);
  // Waits until the play thread has really begun, so that the destructor has a running thread to
  // stop.
  ASSERT_TRUE(WaitUntil([] { return CountTraces("void  TelsetPlayProc(  void  *_pv)") == 1; }));
  EXPECT_EQ(t->IsPlayComplete(), 0);

  Telset* raw = t.get();
  const int slot = t->get_Slot();
  const std::string id = t->get_ClientId();
  std::atomic<int> closes{0};
  std::atomic<bool> entryAtClose{false}, threadGoneAtClose{false};
  // The hook runs on the destroying thread in the middle of Close, which freezes the order at that
  // moment: the play thread has already exited and the table entry still points at the object.
  SetTraceHook([&](const std::string& line) {
    if (!EndsWith(line, "BOOL  Telset::Close() ")) return;
    ++closes;
    entryAtClose = GetTelsetObj(slot) == raw;
    threadGoneAtClose = CountTraces("TelsetPlayProc exiting") == 1;
  });
  t.reset();
  // Cleared before the atomics captured by reference go out of scope.
  SetTraceHook(nullptr);
  EXPECT_EQ(closes.load(), 1);
  EXPECT_TRUE(entryAtClose);
  EXPECT_TRUE(threadGoneAtClose);
  EXPECT_EQ(GetTelsetObj(slot), nullptr);
  EXPECT_EQ(GetTelsetObjId(slot), id);
  EXPECT_EQ(CountTraces("~Telset waiting for play thread"), 1);
  EXPECT_EQ(CountTraces("~Telset exiting"), 1);
  // The write end went with the object: the reader sees the end.
  char c;
  // A pipe reports the end, with 0, once no write end is left open. If the object had kept its
  // descriptor, this read would block.
  EXPECT_EQ(read(pipeFds[0], &c, 1), 0);
  close(pipeFds[0]);
  EXPECT_EQ(server_->Finish().size(), 0u);  // nothing recorded here: nothing to delete
}

TEST_F(TelsetObjectTest, DestructionWithoutPlayThreadDoesNotWaitForOne) {
  auto t = Make();
  t.reset();
  EXPECT_EQ(CountTraces("~Telset waiting for play thread"), 0);
  EXPECT_EQ(CountTraces("BOOL  Telset::Close()"), 1);
}

// The limit is 2 x RTO seconds and the ticker makes a round last 500 ms, so a wait that runs out
// takes 4 x RTO rounds: 4 for RTO 1, none for RTO 0, and 8 for the default, which is therefore 2.
// The error and refusal rows want one round, not none, because these conditions are looked at
// after a round has passed. The numbers in the abort text are the stamp before, the stamp now,
// then the refused and error conditions, with -1 for true.
TEST_F(TelsetObjectTest, DestroyingAStoppingObjectWaitsForTheStopAtMostTwiceRtoSeconds) {
  struct Case {
    const char* name;
    int rto;              // -1: the default
    int state;
    int stopAfter;        // rounds after which the server reports the stop; 0 never
    int stampAfter;       // rounds after which a new player appears; 0 never
    uint32_t flags;       // set before destruction
    int wantRounds;
    const char* wantAbort;
  } cases[] = {
      {"default RTO", -1, VQdc_enTelsetStateStopRequested, 0, 0, 0, 8, nullptr},
      {"RTO 1", 1, VQdc_enTelsetStateStopRequested, 0, 0, 0, 4, nullptr},
      {"RTO 0", 0, VQdc_enTelsetStateStopRequested, 0, 0, 0, 0, nullptr},
      {"stopped in time", 2, VQdc_enTelsetStateStopRequested, 3, 0, 0, 3, nullptr},
      {"not stopping", 2, VQdc_enTelsetStatePlaying, 0, 0, 0, 0, nullptr},
      {"new player", 2, VQdc_enTelsetStateStopRequested, 0, 2, 0, 2, "aborted: 7 8 0 0"},
      {"error text", 2, VQdc_enTelsetStateStopRequested, 0, 0, Telset::kFlagErrorText, 1,
       "aborted: 7 7 0 -1"},
      {"refused", 2, VQdc_enTelsetStateStopRequested, 0, 0,
       Telset::kFlagRegisterRefused | Telset::kFlagStopRequested, 1, "aborted: 7 7 -1 0"},
  };
  // Each round of the real wait takes 50 ms or more; here it takes 500.
  WaitTicker ticker(clock_, 500);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A written setting stays for the rows that follow, so the row that relies on the default has
    // to come first.
    if (c.rto >= 0) SetRto(c.rto);
    // Set again for each row because the new-player row leaves it at 8.
    g_TelsetAbortStamp = 7;
    auto t = Make();
    Telset* raw = t.get();
    ticker.ResetRounds();
    ticker.OnRound([&](int round) {
      // The object is alive here although its destruction has begun: its destructor is the code
      // doing the waiting. A value of 0 in the row matches no round.
      if (round == c.stopAfter) raw->set_TelsetState(VQdc_enTelsetStateStopped);
      if (round == c.stampAfter) g_TelsetAbortStamp = 8;
    });
    // Captured traces pile up over the rows, so the counts are compared as differences.
    const int abortsBefore = CountTraces("telset::~Telset() aborted");
    const int closesBefore = CountTraces("BOOL  Telset::Close()");
    t->set_TelsetState(c.state);
    t->SetFlags(c.flags);
    t.reset();
    EXPECT_EQ(ticker.Rounds(), c.wantRounds);
    EXPECT_EQ(CountTraces("telset::~Telset() aborted") - abortsBefore, c.wantAbort ? 1 : 0);
    if (c.wantAbort) {
      // Each abort text belongs to one row, so the total over all rows is 1 as well.
      EXPECT_EQ(CountTraces(std::string("telset::~Telset() ") + c.wantAbort), 1);
    }
    EXPECT_EQ(CountTraces("BOOL  Telset::Close()") - closesBefore, 1);
  }
}

struct DeleteCase {
  const char* name;
  int rto;
  std::vector<int> answers;  // of the question box, in turn
  uint32_t flags;
  bool acknowledge;
  size_t wantBoxes;
};

TEST_F(TelsetObjectTest, DestroyingANewRecordingDeletesItOnTheServerAndWaitsForTheAnswer) {
  const DeleteCase cases[] = {
      {"acknowledged", 2, {}, 0, true, 0},
      {"no answer, user stops waiting", 0, {plat::IDNO}, 0, false, 1},
      {"user waits once more", 0, {plat::IDYES, plat::IDNO}, 0, false, 2},
      {"user waits, but an error is in", 0, {plat::IDYES}, Telset::kFlagErrorText, false, 1},
  };
  Attach();
  // Atomic because the test thread writes both and the server's reader thread reads them inside
  // the hook.
  std::atomic<Telset*> current{nullptr};
  std::atomic<bool> acknowledge{false};
  // The server acknowledges the flag store when the case says so.
  server_->OnLine([&](const std::string& line) {
    // The acknowledgement comes from the reader thread while the destructor is waiting for it, so
    // the object still exists. When a row does not acknowledge, the pointer is left unread.
    if (acknowledge && line.find("UID STORE 812 +FLAGS (\\Deleted)") != std::string::npos)
      current.load()->CommandDoneEvent.Set();
  });
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // With RTO 0 the wait runs out at once, so the question box appears without any real delay.
    SetRto(c.rto);
    boxes_->Clear();
    for (int a : c.answers) boxes_->Answer(a);
    acknowledge = c.acknowledge;
    // Each row sends one store, so this is also the number of rows already run: 0, 1, 2, 3.
    const size_t before = server_->TagsOf("UID STORE").size();
    auto t = Make();
    current = t.get();
    const std::string id = t->get_ClientId();
    // A recording is deleted when it is new, on the server and has a message number other than 0;
    // the next test takes these conditions away one by one.
    t->NewRecording = 1;
    t->RecordedOnServer = 1;
    t->RecordedUid = 812;
    t->RecordedPart = 2;
    t->SetFlags(c.flags);
    // Another message is the channel's current one by now: the delete still
    // names the recording, and the current message stays as it was.
    vqdc_IMAP_Telset_SetMessage(900, 1);
    t.reset();
    int uid = 0, part = 0;
    vqdc_IMAP_Telset_GetMessage(&uid, &part);
    EXPECT_EQ(uid, 900);
    EXPECT_EQ(part, 1);

    // The store under the object's tag, then the deletion record under an
    // X-tag of the channel's own.
    ASSERT_TRUE(WaitUntil([&] { return server_->TagsOf("X_BRISKO_TELSET_POST_CMDS").size() == before + 1; }));
    const std::vector<std::string> tags = server_->TagsOf("UID STORE");
    ASSERT_EQ(tags.size(), before + 1);
    EXPECT_EQ(tags.back(), id);
    // One such record per row on the same channel makes the tags run X0, X1, X2, X3.
    EXPECT_EQ(server_->TagsOf("X_BRISKO_TELSET_POST_CMDS").back(), "X" + std::to_string(before));
    const std::vector<plat::ScriptedMessageBox::Shown> shown = boxes_->Boxes();
    ASSERT_EQ(shown.size(), c.wantBoxes);
    for (const auto& box : shown) {
      EXPECT_EQ(box.text, plat::LoadText(58272));
      EXPECT_EQ(box.caption, plat::LoadText(58274));
      EXPECT_EQ(box.style, plat::MB_YESNO | plat::MB_ICONQUESTION | plat::MB_TASKMODAL | plat::MB_SETFOREGROUND);
      EXPECT_FALSE(box.owner);
    }
  }
  EXPECT_EQ(CountTraces("waiting for delete to return"), 4);
  // One time-out for each question shown: 0 + 1 + 2 + 1 = 4 over the rows.
  EXPECT_EQ(CountTraces("Wait timed out - 1."), 4);
  EXPECT_EQ(CountTraces("~Telset aborted: 0 0 -1"), 1);
}

TEST_F(TelsetObjectTest, OnlyARecordingMadeHereIsDeletedAndAnUnsentDeleteIsNotAwaited) {
  Attach();
  struct Kept {
    int newRecording, recorded, uid, saveFailed;
  };
  // Not made here, not on the server, never named by the server, or a save
  // of it failed (the server's copy is then the only one).
  for (const Kept& k : {Kept{1, 0, 812, 0}, Kept{0, 1, 812, 0}, Kept{0, 0, 812, 0}, Kept{1, 1, 0, 0},
                        Kept{1, 1, 812, 1}}) {
    // The object dies at the end of each round, so the decision to delete or keep is taken there,
    // with the values set below.
    auto t = Make();
    t->NewRecording = k.newRecording;
    t->RecordedOnServer = k.recorded;
    t->RecordedUid = k.uid;
    t->SaveFailed = k.saveFailed;
  }
  // Stops the reader for good. The rest of the test works with the channel down and needs no
  // server.
  EXPECT_EQ(server_->Finish().size(), 0u);
  EXPECT_EQ(CountTraces("~Telset keeps the recording 812: it was not saved"), 1);

  Detach();  // the channel is down: the delete cannot go out
  auto t = Make();
  t->NewRecording = 1;
  t->RecordedOnServer = 1;
  t->RecordedUid = 812;
  t.reset();
  EXPECT_EQ(CountTraces("vqdc_IMAP_Telset_MarkDeleted failed"), 1);
  // When the delete cannot be sent there is no answer to wait for, so neither the wait nor the
  // question box may come up.
  EXPECT_EQ(CountTraces("waiting for delete to return"), 0);
  EXPECT_EQ(boxes_->Count(), 0u);
}

// --- accessors and helpers --------------------------------------------------------

TEST_F(TelsetObjectTest, ErrorTextsGatherUntilReset) {
  auto t = Make();
  t->AppendErrorText("first\n");
  t->AppendErrorText("second\n");
  t->SetFlags(Telset::kFlagErrorText | Telset::kFlagMessageOpen);
  EXPECT_EQ(t->get_ErrorString(), "first\nsecond\n");
  // The trace turns line breaks into spaces, which keeps the two error texts on one trace line.
  EXPECT_EQ(CountTraces("CString  Telset::get_ErrorString(): first second"), 1);
  t->Reset();
  EXPECT_EQ(t->get_ErrorString(), "");
  // Reset takes away the error flag along with the text and leaves the other flags alone.
  EXPECT_EQ(t->get_Flags(), Telset::kFlagMessageOpen);
  EXPECT_EQ(CountTraces("void  Telset::Reset()"), 1);
}

// Without a length field the result is bytes x 1000 / 2340, rounded down: 2339 bytes give 999 ms
// and 2341 give 1000. The largest exact row, 4294967 seconds, gives 4294967000 ms and still fits
// 32 bits; beyond that the result is capped at UINT32_MAX. A length field other than 0 wins over
// the data size, as in the 7000 row.
TEST_F(TelsetObjectTest, MessageLengthIsTheFieldOrTheStoredVoiceAt2340BytesASecond) {
  struct Case {
    int lengthField;
    uint64_t dataSize;
    unsigned want;
  } cases[] = {
      {0, 10 * 2340, 10000},
      {0, 0, 0},
      {0, 2339, 999},
      {0, 2341, 1000},
      {7000, 10 * 2340, 7000},
      {0, uint64_t(2340) * 4294967, 4294967000u},
      {0, UINT64_MAX, UINT32_MAX},  // a damaged header does not wrap
  };
  auto t = Make();
  for (const Case& c : cases) {
    t->set_LengthField(c.lengthField);
    t->multimediaHeader().set_DataSize(c.dataSize);
    EXPECT_EQ(t->get_MessageLength(), c.want) << c.lengthField << " " << c.dataSize;
    // The computed length is not written back, so a field of 0 stays 0 and later calls follow the
    // data size again.
    EXPECT_EQ(t->get_LengthField(), c.lengthField);
  }
}

// The speed is bytes x 1000 / (ms x 1.35), with the stretched time in whole milliseconds. From
// 100.950 to 101.050 is 100 ms, stretched to 135, and 1350 x 1000 / 135 = 10000. No elapsed time,
// or a start of zero, gives 0 instead of a division by zero or a meaningless span.
TEST_F(TelsetObjectTest, CalcSpeedStretchesTheTimeBy135Percent) {
  const TelsetTimeb now = TelsetTimeNow();
  struct Case {
    long bytes;
    TelsetTimeb end, start;
    long want;
  } cases[] = {
      {5000, {100, 500}, {100, 500}, 0},      // no time passed
      {13500, {101, 0}, {100, 0}, 10000},     // 1.35 x 10000 bytes in a second
      {1350, {101, 50}, {100, 950}, 10000},   // across a second's edge
      {1, {101, 0}, {100, 0}, 1},             // 0.74 rounds up
      {2000, {100, 1}, {100, 0}, 2000000},    // 1 ms stretches to 1
      {6600, now, {0, 0}, 0},                 // a start never stamped
  };
  for (const Case& c : cases) EXPECT_EQ(CalcSpeed(c.bytes, c.end, c.start, 7), c.want) << c.bytes;
  // Two rows come out at 10000: 13500 bytes in one second and 1350 bytes in 100 ms.
  EXPECT_EQ(CountTraces("STREAM TEST - CalcSpeed(7): speed = 10000 bytes/sec"), 2);
}

TEST_F(TelsetObjectTest, FetchTimesAndMessageFileAreSafeToUseFromTwoThreads) {
  auto t = Make();
  const TelsetTimeb a{1000, 1}, b{2000, 999};
  t->set_FetchStartTime(a);
  std::thread receiver([&] { t->set_LastBlockTime(b); });
  // The join comes before the reads, so the value written by the other thread is in place.
  receiver.join();
  EXPECT_EQ(t->get_FetchStartTime().time, 1000);
  EXPECT_EQ(t->get_LastBlockTime().millitm, 999);

  t->hMessageFile = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_NE(t->hMessageFile.load(), -1);
  // The member goes back to -1 so that a later close does nothing. A stale number could by then
  // belong to another open file.
  t->CloseMessageFile();
  EXPECT_EQ(t->hMessageFile.load(), -1);
  t->CloseMessageFile();  // nothing left to close
}

// The UI thread, the receiver and the play thread all change the flag word
// and the state; none of their changes may be lost.
TEST_F(TelsetObjectTest, ConcurrentFlagAndStateUpdatesAreNotLost) {
  // Gives the object a flag from construction that none of the threads touches; it has to survive
  // all their updates.
  g_TelsetLoaded = 1;
  auto t = Make();
  constexpr int kRounds = 20000;
  std::thread ui([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Each thread flips a bit of its own in the shared word. If an update were a separate load
      // and store, it could write back an old copy and undo a bit another thread had just changed.
      t->SetFlags(Telset::kFlagInCommand);
      t->ClearFlags(Telset::kFlagInCommand);
    }
    // Set once after the loop, possibly while the other threads are still flipping theirs, so a
    // lost update would show as a missing bit at the end.
    t->SetFlags(Telset::kFlagInitialised);
  });
  std::thread receiver([&] {
    for (int i = 0; i < kRounds; ++i) {
      t->SetFlags(Telset::kFlagMessageOpen);
      t->ClearFlags(Telset::kFlagMessageOpen);
      t->set_TelsetState(VQdc_enTelsetStatePlaying);
      t->AppendErrorText("r");
    }
    t->SetFlags(Telset::kFlagServerStopped);
  });
  std::thread play([&] {
    for (int i = 0; i < kRounds; ++i) {
      t->SetFlags(Telset::kFlagRecording);
      t->ClearFlags(Telset::kFlagRecording);
      // A read followed by a write, not one atomic step. The count is exact because no other
      // thread writes the position.
      t->set_PositionMs(t->get_PositionMs() + 1);
      (void)t->get_TelsetState();
      t->AppendErrorText("p");
    }
  });
  ui.join();
  receiver.join();
  play.join();
  EXPECT_EQ(t->get_Flags(), Telset::kFlagRegisterOk | Telset::kFlagInitialised | Telset::kFlagServerStopped);
  EXPECT_EQ(t->get_PositionMs(), kRounds);  // one writer
  EXPECT_EQ(t->get_TelsetState(), VQdc_enTelsetStatePlaying);
  // Two threads append one character per round, so 20000 + 20000 = 40000 characters must be there,
  // in whatever order they came.
  EXPECT_EQ(t->get_ErrorString().size(), size_t(2 * kRounds));
}

}  // namespace
