// The play thread of a Telset and the two tests the commands make around it.
#include <cstdint>
#include <limits>

#include "platform/process_resources.h"
#include "pumped_wait.h"
#include "telset/telset.h"
#include "vqtrace.h"

#define TS_TRACE(level, ...) TraceLog(level, "Telset", __LINE__, __VA_ARGS__)

namespace {

constexpr unsigned kTextWaitFailed = 58178;

constexpr uint32_t kRoundMs = 100;
constexpr uint32_t kPulseHoldMs = 100;

// Slots of the wait set; a lower one wins when several are signalled.
enum Slot : size_t { kPulse, kStop, kShutdownSlot, kRegisteredSlot, kFailedSlot, kSlots };

int32_t Clamp32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

}  // namespace

uint32_t TelsetPlayProc(void* telset) {
  // Stand-ins that are never set: a registration event that stays set must
  // not be reported again and again.
  const plat::Event neverRegistered = plat::Event::Create(plat::EventReset::kAuto);
  const plat::Event neverFailed = plat::Event::Create(plat::EventReset::kAuto);
  Telset* t = static_cast<Telset*>(telset);
  if (!t) return 0;

  plat::Handle set[kSlots] = {TelsetReplyPulse, t->StopPlayEvent, t->event(Telset::kShutdown), TelsetRegistered,
                              TelsetRegisterFailed};
  TS_TRACE(3, "void  TelsetPlayProc(  void  *_pv)\n");

  for (;;) {
    const plat::WaitResult r = plat::WaitAny(set, kSlots, kRoundMs);
    const bool signalled = r.status == plat::WaitStatus::kSignaled || r.status == plat::WaitStatus::kAbandoned;
    if (r.status == plat::WaitStatus::kFailed) {
      // Never spin: keep the round's pace even when the set cannot be waited on.
      if (plat::WaitOne(t->StopPlayEvent, kRoundMs) == plat::WaitStatus::kSignaled) break;
    }
    if (signalled && r.index == kShutdownSlot) {
      t->SetFlags(Telset::kFlagStopRequested);
      t->event(Telset::kRead).Set();
      TS_TRACE(3, "Telset Shutdown\n");
      break;
    }
    if (signalled && r.index == kStop) break;
    if (signalled && r.index == kRegisteredSlot) {
      TS_TRACE(3, "Telset Registered\n");
      set[kRegisteredSlot] = neverRegistered;
      set[kFailedSlot] = TelsetRegisterFailed;
      if (!t->HasFlags(Telset::kFlagRegistered)) {
        t->set_TelsetState(VQdc_enTelsetStateRegistered);
        t->SetFlags(Telset::kFlagRegisterOk | Telset::kFlagRegisterOkTa | Telset::kFlagRegistered);
        t->ClearFlags(Telset::kFlagErrorText);
        t->Reset();
        t->ClearFlags(Telset::kFlagRegisterRefused);
        t->event(Telset::kRead).Set();
      }
    } else if (signalled && r.index == kFailedSlot) {
      TS_TRACE(3, "Telset Register failed\n");
      set[kRegisteredSlot] = TelsetRegistered;
      set[kFailedSlot] = neverFailed;
      if (t->HasFlags(Telset::kFlagRegistered) || t->get_TelsetState() == VQdc_enTelsetStateRegistering) {
        t->SetFlags(Telset::kFlagRegisterRefused);
        t->ClearFlags(Telset::kFlagRegistered | Telset::kFlagRegisterOkTa);
        t->set_TelsetState(VQdc_enTelsetStateUnregistered);
        t->event(Telset::kRead).Set();
      }
    } else if (signalled && r.index == kPulse) {
      t->ReadyEvent.Set();
      // Every play thread of the process gets its look at the pulse before
      // one of them takes it down.
      plat::Sleep(kPulseHoldMs);
      TelsetReplyPulse.Reset();
    }

    // The server does not report the position while it plays or records.
    const int state = t->get_TelsetState();
    if (state == VQdc_enTelsetStatePlaying || state == VQdc_enTelsetStateRecording) {
      const uint32_t now = plat::TickCount();
      const uint32_t since = t->get_StartTick();
      int32_t position = Clamp32(int64_t(t->get_PositionMs()) + int64_t(uint32_t(now - since)));
      t->set_PositionMs(position);
      TS_TRACE(3, "TelsetPlayProc update location: %d, %d, %d\n", position, int(now), int(since));
      t->set_StartTick(now);
      const int64_t length = t->get_MessageLength();
      if (state == VQdc_enTelsetStatePlaying && length <= int64_t(position)) {
        TS_TRACE(3, "TelsetPlayProc exceeded end: %d\n", position);
        position = Clamp32(length);
        t->set_PositionMs(position);
      }
      t->event(Telset::kLocationChange).Set();
    }
  }

  TS_TRACE(3, "TelsetPlayProc exiting\n");
  return 0;
}

int Telset::IsPlayComplete() {
  TS_TRACE(3, "void  Telset::IsPlayComplete()\n");
  return playThread_.Join(50) == plat::WaitStatus::kTimeout ? 0 : 1;
}

int Telset::IsReadyForCommand() {
  TS_TRACE(3, "void  Telset::IsReadyForCommand()\n");
  switch (PumpedWait(ReadyEvent, 50)) {
    case PUMPED_WAIT_SIGNALED:
      return 1;
    case PUMPED_WAIT_FAILED:
      SetFlags(kFlagErrorText);
      AppendErrorText(plat::LoadText(kTextWaitFailed));
      TS_TRACE(3, "Wait failed.\n");
      return 0;
    case PUMPED_WAIT_ABORTED:
      SetFlags(kFlagStopRequested);
      return 0;
    default:
      return 0;
  }
}
