// Inside the platform layer only: what a waitable object must offer to the
// waits of sync.cpp.
//
// Every in-process object changes state under the one kernel lock and then
// calls NotifyWaiters(), so a wait on any mix of objects needs only one
// condition variable and can never miss a change. Objects whose state lives
// in another process cannot announce themselves there: waits that include
// one look at it again in short slices.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/sync.h"

namespace plat {
namespace detail {

struct Kernel {
  std::mutex mu;
  std::condition_variable cv;
};

Kernel& TheKernel();
// Wakes every wait so it looks at its objects again. Takes the kernel lock.
void NotifyWaiters();

class Object {
 public:
  virtual ~Object() = default;
  // Called with the kernel lock held. True when the object is signalled; the
  // wait is then satisfied and the object consumed as that kind of object is
  // (auto-reset event reset, mutex taken). *abandoned tells an abandoned mutex.
  virtual bool TryAcquireLocked(bool* abandoned) = 0;
  // True for objects shared with other processes (see above).
  virtual bool Polled() const { return false; }
  // A wait on this object alone, for polled objects, which can block better
  // on their own than in slices. Called without the kernel lock.
  virtual WaitStatus WaitAlone(std::uint32_t /*timeout_ms*/) { return WaitStatus::kFailed; }
};

}  // namespace detail
}  // namespace plat
