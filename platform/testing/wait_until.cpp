/*
 * Polls with growing pauses, so quick conditions return quickly and slow ones cost little
 * processor time.
 */
#include "platform/wait_until.h"

#include <thread>

namespace plat_test {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::microseconds(100);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(pause);
    // Doubles from 100 microseconds and settles at 6400.
    if (pause < std::chrono::milliseconds(5)) pause *= 2;
  }
  return true;
}

}  // namespace plat_test
