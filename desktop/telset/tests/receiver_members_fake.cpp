/*
 * Gives several Telset members simple answers; Unregister also records the state it finds and then
 * runs the test's hook.
 */
#include "receiver_fakes.h"
#include "telset/telset.h"

namespace receiver_fake {

Members& members() {
  static Members* m = new Members;
  return *m;
}

std::vector<int> Members::UnregisterStates() {
  std::lock_guard<std::mutex> lock(mu_);
  return unregisterStates_;
}

void Members::RecordUnregister(int state) {
  std::lock_guard<std::mutex> lock(mu_);
  unregisterStates_.push_back(state);
}

void Members::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  unregisterStates_.clear();
  onUnregister = nullptr;
}

}  // namespace receiver_fake

int Telset::Close() { return 1; }

// Waits up to 50 ms for the play thread; just a timeout counts as not complete.
int Telset::IsPlayComplete() { return playThread_.Join(50) == plat::WaitStatus::kTimeout ? 0 : 1; }

int Telset::IsReadyForCommand() { return 0; }

int Telset::StartPlayThread() { return 0; }

int Telset::Unregister() {
  receiver_fake::Members& m = receiver_fake::members();
  m.RecordUnregister(get_TelsetState());
  // The lock is free again here, so the hook may call UnregisterStates.
  if (m.onUnregister) m.onUnregister(this);
  return 1;
}
