/*
 * Builds and tears down Telset objects and keeps what they share across the process: the channel's
 * events, its registration flags, the reply mutex and a fixed table of live objects. The
 * constructor copies the registration state, passes once through the reply mutex and enters the
 * object in the table, where a reply can find it by client id. The destructor ends playback, waits
 * out a pending stop, may have the server delete a recording, and only then removes the entry
 * under the reply mutex. The table's lock also guards the block times and the closing of the
 * message file, while the error text has a mutex of its own.
 */
#include "telset/telset.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/message_box.h"
#include "core/settings.h"
#include "platform/process_resources.h"
#include "platform/winconst.h"
#include "platform/winmath.h"
#include "pumped_wait.h"
#include "telset/telset_wire.h"
#include "vqtrace.h"

#define TS_TRACE(level, ...) TraceLog(level, "Telset", __LINE__, __VA_ARGS__)

// These are manual-reset, so a wait does not consume them and several waiters can see the same
// state. Loaded and Stopped work as a pair of opposites: when one is set, the other should be
// reset.
const plat::Event TelsetRPCInterfaceLoaded = plat::Event::Create(plat::EventReset::kManual);
const plat::Event TelsetRPCInterfaceStopped = plat::Event::Create(plat::EventReset::kManual);
const plat::Event TelsetAgentDisconnect = plat::Event::Create(plat::EventReset::kManual);
const plat::Event TelsetRegistered = plat::Event::Create(plat::EventReset::kManual);
const plat::Event TelsetRegisterFailed = plat::Event::Create(plat::EventReset::kManual);
const plat::Event TelsetReplyPulse = plat::Event::Create(plat::EventReset::kManual);

// Compared for change, not for its value: the destructor reads it once at its start and gives up
// its waits for a stop or a delete when the number has moved.
std::atomic<int32_t> g_TelsetAbortStamp{0};
// The constructor tests bit 0 of this and the next two, while start_TelsetInterface tests this one
// and g_TelsetRegistered for nonzero, so the two agree for 0 and 1 but not for a value such as 2.
std::atomic<int32_t> g_TelsetLoaded{0};
std::atomic<int32_t> g_TelsetRegistered{0};
std::atomic<int32_t> g_TelsetTARegistered{0};
std::atomic<int32_t> g_TelsetNotOffered{0};

namespace {

constexpr unsigned kTextDeleteNotSent = 58176;
constexpr unsigned kTextWaitFailed = 58177;
constexpr unsigned kTextWaitOn = 58272;
constexpr unsigned kTextDeleteCaption = 58274;

// The constructor waits this long once and then goes on without the mutex; the destructor repeats
// the wait for as long as it times out.
constexpr uint32_t kReplyMutexWaitMs = 10000;
// Reaching this limit only writes a trace line, because the destructor then waits without limit.
constexpr uint32_t kPlayThreadWaitMs = 5000;

// An abandoned mutex has passed to the waiter just as a signalled one has, so both results oblige
// the caller to unlock.
bool Owned(plat::WaitStatus s) {
  return s == plat::WaitStatus::kSignaled || s == plat::WaitStatus::kAbandoned;
}

// The guard protects the handle, not what the mutex protects. Code copies the handle under the
// guard and locks the copy after leaving it, so a long wait for a reply does not hold up others
// who just need the handle.
struct ReplyMutexSlot {
  std::mutex guard;  // the handle is made, copied and closed by several threads
  plat::Mutex mutex;
};
ReplyMutexSlot& ReplyMutex() {
  static ReplyMutexSlot* slot = new ReplyMutexSlot;
  return *slot;
}

struct ObjectTable {
  plat::CriticalSection lock;
  TelsetObjInfo entries[kTelsetObjCount] = {};
  // Names the next entry to overwrite, and moves on only when the table is full.
  unsigned roundRobin = 0;
};
ObjectTable& Table() {
  // Never destroyed: a receiver may look entries up while the process ends.
  static ObjectTable* table = new ObjectTable;
  return *table;
}

int RegisterTimeOut() { return ReadSettingInt(settings::kRegisterTimeOut); }

const Telset::EventIndex kAllEvents[Telset::kEventCount] = {
    Telset::kShutdown, Telset::kAppShutdown, Telset::kLocationChange, Telset::kSizeChange,
    Telset::kEof,      Telset::kRead,        Telset::kReadEof,        Telset::kCloseFile,
};

struct EventSpec {
  const char* suffix;
  plat::EventReset reset;
};
// Indexed by EventIndex, so the order must follow the enum's values. The manual events stay set
// until they are reset; the auto ones are used up by a single wait.
const EventSpec kEvents[Telset::kEventCount] = {
    {"Shutdown", plat::EventReset::kManual},     {"AppShutdown", plat::EventReset::kManual},
    {"LocationChange", plat::EventReset::kAuto}, {"SizeChange", plat::EventReset::kAuto},
    {"EOF", plat::EventReset::kManual},          {"READ", plat::EventReset::kManual},
    {"READEOF", plat::EventReset::kAuto},        {"CLOSEFILE", plat::EventReset::kAuto},
};

}  // namespace

// Splits the milliseconds since the epoch: 1700000000123 gives time 1700000000 and millitm 123.
TelsetTimeb TelsetTimeNow() {
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  TelsetTimeb t;
  t.time = ms / 1000;
  t.millitm = uint16_t(ms % 1000);
  return t;
}

const char* Telset::EventSuffix(EventIndex i) { return kEvents[i].suffix; }

// Returns a copy of the handle, which is empty when no mutex has been made yet, so callers must
// test it before locking.
plat::Mutex GetTelsetReplyMutex() {
  ReplyMutexSlot& s = ReplyMutex();
  std::lock_guard<std::mutex> lock(s.guard);
  return s.mutex;
}

// Creates the mutex unowned, unlike the constructor, which creates it owned. A later call returns
// the existing one.
plat::Mutex EnsureTelsetReplyMutex() {
  ReplyMutexSlot& s = ReplyMutex();
  std::lock_guard<std::mutex> lock(s.guard);
  if (!s.mutex) s.mutex = plat::Mutex::Create(false);
  return s.mutex;
}

void CloseTelsetReplyMutex() {
  ReplyMutexSlot& s = ReplyMutex();
  std::lock_guard<std::mutex> lock(s.guard);
  s.mutex.Close();
}

Telset::Telset(const std::string& dialedNumber, const std::string& messageFile, std::string eventPrefix)
    : DataWrittenEvent(plat::Event::Create(plat::EventReset::kAuto)),
      FetchErrorEvent(plat::Event::Create(plat::EventReset::kManual)),
      ReadyEvent(plat::Event::Create(plat::EventReset::kAuto)),
      StopPlayEvent(plat::Event::Create(plat::EventReset::kAuto)),
      CommandDoneEvent(plat::Event::Create(plat::EventReset::kManual)),
      dialedNumber_(dialedNumber),
      messageFile_(messageFile) {
  // The names do not line up one to one: kFlagRegistered comes from g_TelsetTARegistered, while
  // g_TelsetRegistered gives kFlagRegisterOkTa. start_TelsetInterface clears them in the same
  // pairing.
  uint32_t registration = 0;
  if (g_TelsetLoaded.load() & 1) registration |= kFlagRegisterOk;
  if (g_TelsetRegistered.load() & 1) registration |= kFlagRegisterOkTa;
  if (g_TelsetTARegistered.load() & 1) registration |= kFlagRegistered;
  flags_.store(registration);

  TS_TRACE(3, "Telset::Telset(  const  CString&  _DialedNumber)\n");

  // Without a connection, a Loaded event left from an earlier channel must not make the interface
  // look alive.
  if (vqdc_IMAP_Telset_IsConnected() == 0) {
    TelsetRPCInterfaceLoaded.Reset();
    TelsetRPCInterfaceStopped.Set();
  }

  // A registration completed before this object existed.
  if (HasFlags(kFlagRegistered)) {
    set_TelsetState(VQdc_enTelsetStateRegistered);
    TelsetRegistered.Set();
    TelsetAgentDisconnect.Reset();
  }

  // Made owned, or taken briefly: either way no reply is being dispatched
  // past this point while the object is still half made.
  plat::Mutex replyMutex;
  bool created = false;
  {
    // Test and creation happen under one hold of the guard, so two constructors cannot each make a
    // mutex.
    ReplyMutexSlot& s = ReplyMutex();
    std::lock_guard<std::mutex> lock(s.guard);
    if (!s.mutex) {
      s.mutex = plat::Mutex::Create(true);
      created = true;
      if (!s.mutex) TS_TRACE(0, "Telset:CreateMutex = %d\n", -1);
    }
    replyMutex = s.mutex;
  }
  if (replyMutex) {
    bool owned = created;
    if (!created) {
      const plat::WaitStatus w = replyMutex.Lock(kReplyMutexWaitMs);
      if (w != plat::WaitStatus::kSignaled) TS_TRACE(0, "Telset:Wait = %d\n", plat::WaitStatusNumber(w));
      owned = Owned(w);
    }
    // Unlocks only what was really obtained: after a timeout or a failed wait the mutex belongs to
    // someone else or to nobody.
    if (owned) replyMutex.Unlock();
  }

  for (EventIndex i : kAllEvents)
    playerEvents_[i] = plat::Event::CreateNamed(eventPrefix + kEvents[i].suffix, kEvents[i].reset);

  // Comes after the events are made, because from here on a lookup by id can find this object. The
  // call also fills clientId_, which the next trace prints.
  slot_ = AddTelsetObjInfo(this);
  TS_TRACE(3, "Telset::Telset: prefix: %s\n", clientId_);
  RecordedOnServer = 0;
}

Telset::~Telset() {
  TS_TRACE(3, "Telset::~Telset()\n");
  // Taken before the first wait, so an abort raised during the play thread's end is noticed as
  // well.
  const int stamp = g_TelsetAbortStamp.load();
  const int rto = RegisterTimeOut();

  if (IsPlayComplete() == 0) {
    StopPlayEvent.Set();
    TS_TRACE(3, "~Telset waiting for play thread\n");
    // The thread reads this object's fields and events: it must be gone
    // before they are.
    if (playThread_.Join(kPlayThreadWaitMs) == plat::WaitStatus::kTimeout) {
      TS_TRACE(0, "~Telset play thread still running\n");
      playThread_.Join(plat::kInfinite);
    }
    playThread_.Close();
  }

  if (get_TelsetState() == VQdc_enTelsetStateStopRequested) {
    const uint32_t t0 = plat::TickCount();
    // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
    // is 32 ms. A setting of 30 makes the limit 60000 ms. The loop has no sleep of its own, so any
    // pacing comes from IsReadyForCommand.
    while (uint32_t(plat::TickCount() - t0) < uint32_t(rto) * 2000u &&
           get_TelsetState() != VQdc_enTelsetStateStopped) {
      IsReadyForCommand();
      if (g_TelsetAbortStamp.load() != stamp || HasFlags(kFlagErrorText | kFlagRegisterRefused)) {
        TS_TRACE(3, "telset::~Telset() aborted: %d %d %d %d\n", stamp, int(g_TelsetAbortStamp.load()),
                 HasFlags(kFlagStopRequested) ? -1 : 0, HasFlags(kFlagErrorText) ? -1 : 0);
        break;
      }
    }
  }

  Close();

  // The server's copy of a recording made here goes only when the server
  // named it and no save of it failed: after a failed save it is the only
  // copy there is.
  const int recordedUid = RecordedUid.load();
  if (NewRecording.load() == 1 && RecordedOnServer.load() == 1 && SaveFailed.load() != 0)
    TS_TRACE(3, "~Telset keeps the recording %d: it was not saved\n", recordedUid);
  if (NewRecording.load() == 1 && RecordedOnServer.load() == 1 && SaveFailed.load() == 0 && recordedUid > 0) {
    // The channel's current message may have become another object's since.
    int currentUid = 0, currentPart = 0;
    // The delete acts on the channel's current message, so that is switched to the recording for
    // this one command and put back before the wait, whether or not the command went out.
    vqdc_IMAP_Telset_GetMessage(&currentUid, &currentPart);
    vqdc_IMAP_Telset_SetMessage(recordedUid, RecordedPart.load());
    const int sent = vqdc_IMAP_Telset_MarkDeleted(clientId_);
    vqdc_IMAP_Telset_SetMessage(currentUid, currentPart);
    if (sent != 0) {
      // Nothing will acknowledge a delete that did not go out.
      TS_TRACE(3, "vqdc_IMAP_Telset_MarkDeleted failed\n");
      SetFlags(kFlagErrorText);
      AppendErrorText(plat::LoadText(kTextDeleteNotSent));
      ClearFlags(kFlagInCommand);
    } else {
      WaitForDeleteAcknowledged(rto, stamp);
    }
  }

  // No reply may be dispatched to the object once its entry is gone.
  const plat::Mutex replyMutex = GetTelsetReplyMutex();
  bool owned = false;
  if (replyMutex) {
    // A timeout means a reply may still be in dispatch, so the wait starts again. A failed wait
    // ends the loop unowned, and the entry is then removed without the mutex.
    for (;;) {
      const plat::WaitStatus w = replyMutex.Lock(kReplyMutexWaitMs);
      if (w != plat::WaitStatus::kSignaled) TS_TRACE(0, "~Telset:Wait = %d\n", plat::WaitStatusNumber(w));
      if (w != plat::WaitStatus::kTimeout) {
        owned = Owned(w);
        break;
      }
    }
  }
  DeleteTelsetObjInfo(slot_, this);
  if (owned) replyMutex.Unlock();

  CloseMessageFile();

  for (plat::Event& e : playerEvents_) e.Close();

  plat::Sleep(100);
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    errorText_.clear();
  }
  TS_TRACE(3, "~Telset exiting\n");
}

// Waits in rounds of the register timeout taken as minutes, so a setting of 2 gives 120000 ms a
// round. The object must still be in the table here, since the acknowledgement has to reach it.
void Telset::WaitForDeleteAcknowledged(int rto, int stamp) {
  TS_TRACE(3, "waiting for delete to return\n");
  for (;;) {
    const int r = PumpedWait(CommandDoneEvent, uint32_t(rto) * 60000u);
    if (r == PUMPED_WAIT_SIGNALED) return;
    if (r == PUMPED_WAIT_FAILED) {
      SetFlags(kFlagErrorText);
      AppendErrorText(plat::LoadText(kTextWaitFailed));
      TS_TRACE(3, "Wait failed.\n");
      return;
    }
    if (r == PUMPED_WAIT_TIMEOUT) {
      TS_TRACE(3, "Wait timed out - 1.\n");
      // Yes does not go straight back to waiting: the abort check below still runs first, so an
      // abort raised while the box was open wins over the answer.
      const int answer = AppMessageBox(kTextWaitOn, kTextDeleteCaption,
                                       plat::MB_YESNO | plat::MB_ICONQUESTION | plat::MB_TASKMODAL |
                                           plat::MB_SETFOREGROUND);
      if (answer != plat::IDYES) {
        ClearFlags(kFlagInCommand);
        return;
      }
    }
    // Also reached by a wait result that is neither signalled, failed nor timed out. A stop
    // request or an error text ends the wait, since the acknowledgement may then not come.
    const bool stampChanged = g_TelsetAbortStamp.load() != stamp;
    if (stampChanged || HasFlags(kFlagStopRequested | kFlagErrorText)) {
      TS_TRACE(3, "~Telset aborted: %d %d %d\n", stampChanged ? 1 : 0, HasFlags(kFlagStopRequested) ? -1 : 0,
               HasFlags(kFlagErrorText) ? -1 : 0);
      ClearFlags(kFlagInCommand);
      return;
    }
  }
}

// Copies the text and leaves both it and kFlagErrorText in place; TakeErrorString is the variant
// that empties them.
std::string Telset::get_ErrorString() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    text = errorText_;
  }
  TS_TRACE(3, "CString  Telset::get_ErrorString(): %s\n", text.c_str());
  return text;
}

// With outsideCommand set and a command in progress it returns an empty string and leaves the
// stored text for later. Otherwise text and flag are taken under one hold of the mutex, and text
// appended afterwards waits for the next call.
std::string Telset::TakeErrorString(bool outsideCommand) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (outsideCommand && HasFlags(kFlagInCommand)) return text;
    text.swap(errorText_);
    ClearFlags(kFlagErrorText);
  }
  TS_TRACE(3, "CString  Telset::get_ErrorString(): %s\n", text.c_str());
  TS_TRACE(3, "void  Telset::Reset()\n");
  return text;
}

std::string Telset::TakeNotOfferedForBox() {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    if (HasFlags(kFlagInCommand)) return text;
    text.swap(errorText_);
    ClearFlags(kFlagErrorText);
    // Records whether there was text to hand out. The early return above leaves the earlier value
    // alone.
    notOfferedTold_ = !text.empty();
  }
  TS_TRACE(3, "Telset::TakeNotOfferedForBox(): %s\n", text.c_str());
  return text;
}

// Discards the text even while a command runs, unlike TakeErrorString(true).
void Telset::Reset() {
  TS_TRACE(3, "void  Telset::Reset()\n");
  {
    std::lock_guard<std::mutex> lock(errorMutex_);
    errorText_.clear();
  }
  ClearFlags(kFlagErrorText);
}

// Adds to what is there, so several messages pile up until they are taken. It does not set
// kFlagErrorText; callers do that themselves.
void Telset::AppendErrorText(const std::string& text) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  errorText_ += text;
}

unsigned Telset::get_MessageLength() const {
  const int length = length_.load();
  if (length != 0) return unsigned(length);
  // Split so that a huge size from a damaged header cannot overflow.
  const uint64_t size = header_.get_DataSize();
  // Used only when no length is known; 2340 bytes count as one second. For 5000 bytes, two whole
  // seconds give 2000 and the remaining 320 bytes give 136, so 2136 ms. A result beyond 32 bits is
  // capped.
  const uint64_t ms = size / 2340 * 1000 + size % 2340 * 1000 / 2340;
  return ms > UINT32_MAX ? UINT32_MAX : unsigned(ms);
}

// The time is two fields, so reading and writing go through the table's lock; otherwise a reader
// could pair new seconds with old milliseconds.
TelsetTimeb Telset::get_FetchStartTime() const {
  std::lock_guard<plat::CriticalSection> lock(Table().lock);
  return fetchStartTime_;
}

void Telset::set_FetchStartTime(TelsetTimeb t) {
  std::lock_guard<plat::CriticalSection> lock(Table().lock);
  fetchStartTime_ = t;
}

TelsetTimeb Telset::get_LastBlockTime() const {
  std::lock_guard<plat::CriticalSection> lock(Table().lock);
  return lastBlockTime_;
}

void Telset::set_LastBlockTime(TelsetTimeb t) {
  std::lock_guard<plat::CriticalSection> lock(Table().lock);
  lastBlockTime_ = t;
}

void Telset::CloseMessageFile() {
  std::lock_guard<plat::CriticalSection> lock(Table().lock);
  // The exchange leaves -1 behind, so a second call closes nothing and cannot hit a descriptor
  // number that has since been given to another file.
  const int fd = hMessageFile.exchange(-1);
  if (fd != -1) ::close(fd);
}

int AddTelsetObjInfo(Telset* t) {
  ObjectTable& table = Table();
  std::lock_guard<plat::CriticalSection> lock(table.lock);
  unsigned index = kTelsetObjCount;
  for (unsigned i = 0; i < kTelsetObjCount; ++i) {
    if (!table.entries[i].telset) {
      index = i;
      break;
    }
  }
  // With no free entry an occupied one is overwritten. Its object lives on but can no longer be
  // found by its id.
  if (index == kTelsetObjCount) {
    index = table.roundRobin;
    table.roundRobin = (table.roundRobin + 1) % kTelsetObjCount;
  }
  TelsetObjInfo& e = table.entries[index];
  e.telset = t;
  // The letter gives the slot and the tick count tells successive users of it apart: slot 2 at
  // tick 0x0012ab34 becomes "C0012ab34".
  std::snprintf(e.clientId, sizeof e.clientId, "%c%08x", 'A' + int(index), unsigned(plat::TickCount()));
  e.reserved = 0;
  if (t) std::memcpy(t->clientId_, e.clientId, sizeof e.clientId);
  return int(index);
}

// The first letter leads straight to the slot, and comparing the whole id rejects one from an
// earlier user of that slot. The table lock is released on return, so the caller needs something
// else that keeps the object alive, such as the reply mutex its destructor takes.
Telset* FindTelsetObj(const char* id) {
  if (!id) return nullptr;
  const int index = id[0] - 'A';
  if (index < 0 || index >= int(kTelsetObjCount)) return nullptr;
  ObjectTable& table = Table();
  std::lock_guard<plat::CriticalSection> lock(table.lock);
  const TelsetObjInfo& e = table.entries[index];
  if (std::strncmp(e.clientId, id, kTelsetClientIdSize) != 0) return nullptr;
  return e.telset;
}

Telset* GetTelsetObj(unsigned slot) {
  if (slot >= kTelsetObjCount) return nullptr;
  ObjectTable& table = Table();
  std::lock_guard<plat::CriticalSection> lock(table.lock);
  return table.entries[slot].telset;
}

// Points into the table itself, so the text changes when the slot is given out again. Until then
// the id stays readable even after its object is gone.
const char* GetTelsetObjId(unsigned slot) {
  if (slot >= kTelsetObjCount) return nullptr;
  return Table().entries[slot].clientId;
}

void DeleteTelsetObjInfo(int slot, const Telset* owner) {
  ObjectTable& table = Table();
  std::lock_guard<plat::CriticalSection> lock(table.lock);
  if (slot < 0 || slot >= int(kTelsetObjCount)) {
    TraceLog(3, "Telset", __LINE__,
             "DeleteTelsetObjInfo(): nIndex = %ld, MaxNum = %ld - Out of range. Can not delete object\n",
             long(slot), long(kTelsetObjCount));
    return;
  }
  TelsetObjInfo& e = table.entries[slot];
  // The slot may have been overwritten by a newer object when the table was full; the older owner
  // must not remove that entry. A second delete by the same owner also ends here.
  if (e.telset != owner) {
    TraceLog(3, "Telset", __LINE__,
             "DeleteTelsetObjInfo(): nIndex = %ld, MaxNum = %ld, Object = %p. Held by %p, left alone\n",
             long(slot), long(kTelsetObjCount), static_cast<const void*>(owner), static_cast<void*>(e.telset));
    return;
  }
  TraceLog(3, "Telset", __LINE__, "DeleteTelsetObjInfo(): nIndex = %ld, MaxNum = %ld, Object = %p. Setting to NULL\n",
           long(slot), long(kTelsetObjCount), static_cast<void*>(e.telset));
  e.telset = nullptr;
  e.reserved = 0;
}

// Lets a caller keep the table and the fields under its lock unchanged over several steps. Each
// lock needs its unlock on the same thread.
void LockTelsetObjTable() { Table().lock.lock(); }
void UnlockTelsetObjTable() { Table().lock.unlock(); }

long CalcSpeed(long bytes, TelsetTimeb end, TelsetTimeb start, int id) {
  // In floating point: a start that was never stamped makes a huge span,
  // which must neither overflow nor leave the divisor's range.
  const double elapsed =
      (double(end.time) - double(start.time)) * 1000.0 + double(end.millitm) - double(start.millitm);
  if (elapsed == 0) return 0;
  // The span is stretched by 35 percent, so the result is lower than the raw rate: 27000 bytes in
  // 2000 ms give a divisor of 2700 and a speed of 10000 rather than 13500. An end before the start
  // gives a negative speed.
  double stretched = elapsed * 1.35;
  if (stretched > double(INT_MAX)) stretched = double(INT_MAX);
  if (stretched < double(INT_MIN)) stretched = double(INT_MIN);
  const int divisor = int(stretched);
  const int count = bytes > INT_MAX ? INT_MAX : bytes < INT_MIN ? INT_MIN : int(bytes);
  const long speed = divisor == 0 ? 0 : plat::MulDiv(1000, count, divisor);
  TS_TRACE(3, "STREAM TEST - CalcSpeed(%d): speed = %ld bytes/sec\n", id, speed);
  return speed;
}
