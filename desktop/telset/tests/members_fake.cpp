#include "fakes.h"
#include "telset/telset.h"

namespace telset_fake {

Members& members() {
  static Members* m = new Members;
  return *m;
}

void ResetAll() {
  Members& m = members();
  m.onClose = nullptr;
  m.onReady = nullptr;
  m.closeCalls = 0;
  m.readyCalls = 0;
  m.playThreadRounds = 0;
}

}  // namespace telset_fake

int Telset::Close() {
  telset_fake::Members& m = telset_fake::members();
  ++m.closeCalls;
  if (m.onClose) m.onClose(this);
  return 1;
}

int Telset::IsPlayComplete() {
  return playThread_.Join(50) == plat::WaitStatus::kTimeout ? 0 : 1;
}

int Telset::IsReadyForCommand() {
  telset_fake::Members& m = telset_fake::members();
  ++m.readyCalls;
  return m.onReady ? m.onReady(this) : 0;
}

int Telset::StartPlayThread() {
  playThread_ = plat::Thread::Start([this]() -> uint32_t {
    telset_fake::Members& m = telset_fake::members();
    ++m.playThreadsRunning;
    // Touches the object every round, as the real thread does: a destructor
    // that went on without it would show up as a use after free.
    while (plat::WaitOne(StopPlayEvent, 10) == plat::WaitStatus::kTimeout) {
      set_PositionMs(get_PositionMs());
      ++m.playThreadRounds;
    }
    set_PositionMs(get_PositionMs());
    --m.playThreadsRunning;
    return 0;
  });
  return playThread_ ? 1 : 0;
}
