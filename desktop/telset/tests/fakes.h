// What the tests put in place of the Telset members that the call control
// and the play thread define.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class Telset;

namespace telset_fake {

struct Members {
  // Close answers 1 after calling this.
  std::function<void(Telset*)> onClose;
  // IsReadyForCommand answers what this does (0 without it).
  std::function<int(Telset*)> onReady;
  std::atomic<int> closeCalls{0};
  std::atomic<int> readyCalls{0};

  // The stand-in play thread: it polls its object every 10 ms until the
  // object's StopPlayEvent comes.
  std::atomic<int> playThreadsRunning{0};
  std::atomic<int> playThreadRounds{0};
};
Members& members();

// Every hook and counter back to its start.
void ResetAll();

}  // namespace telset_fake
