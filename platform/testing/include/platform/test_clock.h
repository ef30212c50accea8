// A test's own time: plat::TickCount reads it and plat::Sleep waits on it,
// so a test moves time instead of waiting for it.
#pragma once

#include <cstdint>

#include "platform/sync.h"

namespace plat_test {

class TestClock {
 public:
  enum class Sleeps {
    kWaitForTime,  // a sleeper wakes when Advance has moved time past its end
    kPass,         // a sleep moves time on by itself and returns at once
  };
  // One at a time; the previous clock and sleep are put back on destruction,
  // and threads still asleep then wake.
  explicit TestClock(Sleeps sleeps = Sleeps::kWaitForTime, std::uint64_t start = 1000000);
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  std::uint32_t Now() const;
  // Moves time on, waking every sleeper whose time has come.
  void Advance(std::uint32_t ms);
  // Threads in plat::Sleep now, and the milliseconds every sleep asked for.
  int Sleepers() const;
  std::uint64_t Slept() const;

 private:
  static std::uint64_t Read();
  static void SleepOn(std::uint32_t ms);

  plat::TickClock previousClock_ = nullptr;
  plat::SleepFunction previousSleep_ = nullptr;
};

}  // namespace plat_test
