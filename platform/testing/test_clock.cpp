/*
 * Simulates time with one process-wide record, because the hooks given to plat are plain functions
 * without an object. Read and SleepOn run on any thread that asks for the time or sleeps, while
 * the test moves time through Advance; the mutex and condition variable in the record join the two
 * sides.
 */
#include "platform/test_clock.h"

#include <condition_variable>
#include <mutex>

#include "platform/sync.h"

namespace plat_test {
namespace {

struct Time {
  std::mutex mu;
  std::condition_variable cv;
  bool installed = false;
  TestClock::Sleeps sleeps = TestClock::Sleeps::kWaitForTime;
  std::uint64_t now = 0;
  std::uint64_t slept = 0;
  int sleepers = 0;
};

Time& TheTime() {
  // Never deleted, so threads still running at process exit find the mutex intact.
  static Time* t = new Time;
  return *t;
}

}  // namespace

TestClock::TestClock(Sleeps sleeps, std::uint64_t start) {
  Time& t = TheTime();
  {
    std::lock_guard<std::mutex> lk(t.mu);
    t.installed = true;
    t.sleeps = sleeps;
    t.now = start;
    t.slept = 0;
  }
  // The hooks go in after the record is set, so the first reading already gives the start time.
  previousClock_ = plat::SetTickClockForTesting(&TestClock::Read);
  previousSleep_ = plat::SetSleepForTesting(&TestClock::SleepOn);
}

TestClock::~TestClock() {
  // Unhooked before waiting, so later sleeps go to the previous function instead of adding to
  // those being drained.
  plat::SetSleepForTesting(previousSleep_);
  plat::SetTickClockForTesting(previousClock_);
  Time& t = TheTime();
  std::unique_lock<std::mutex> lk(t.mu);
  t.installed = false;
  t.cv.notify_all();
  // Sleepers leave before the clock they wait on is gone.
  t.cv.wait(lk, [&] { return t.sleepers == 0; });
}

std::uint64_t TestClock::Read() {
  Time& t = TheTime();
  std::lock_guard<std::mutex> lk(t.mu);
  return t.now;
}

void TestClock::SleepOn(std::uint32_t ms) {
  Time& t = TheTime();
  std::unique_lock<std::mutex> lk(t.mu);
  t.slept += ms;
  if (t.sleeps == Sleeps::kPass) {
    t.now += ms;
    return;
  }
  // With now at 1000000, a sleep of 50 ends at 1000050: Advance(49) leaves it waiting and one more
  // millisecond wakes it.
  const std::uint64_t end = t.now + ms;
  ++t.sleepers;
  t.cv.notify_all();
  t.cv.wait(lk, [&] { return !t.installed || t.now >= end; });
  --t.sleepers;
  // The destructor waits for this count to reach zero.
  t.cv.notify_all();
}

std::uint32_t TestClock::Now() const { return static_cast<std::uint32_t>(Read()); }

void TestClock::Advance(std::uint32_t ms) {
  Time& t = TheTime();
  std::lock_guard<std::mutex> lk(t.mu);
  t.now += ms;
  t.cv.notify_all();
}

int TestClock::Sleepers() const {
  Time& t = TheTime();
  std::lock_guard<std::mutex> lk(t.mu);
  return t.sleepers;
}

std::uint64_t TestClock::Slept() const {
  Time& t = TheTime();
  std::lock_guard<std::mutex> lk(t.mu);
  return t.slept;
}

}  // namespace plat_test
