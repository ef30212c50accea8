/*
 * Pins down how events, mutexes and threads behave when waited on with WaitOne or WaitAny, which
 * answer a status and, for a set, the index of the handle that ended the wait. The tests separate
 * what a wait uses up or takes (an auto-reset signal, a mutex) from what it leaves alone (a
 * manual-reset event, an ended thread). Zero timeouts probe a state without blocking, and kLong
 * bounds waits that another thread should end. The last tests cover TickCount and Sleep, whose
 * clock is process-wide, so a test that swaps it has to put it back.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/test_clock.h"
#include "platform/wait_until.h"

namespace plat {
namespace {

using std::chrono::milliseconds;
constexpr std::uint32_t kLong = 10000;  // waits that should end long before

// The probe is itself a wait, so a true answer from an auto-reset event also resets it: asking
// twice gives true, then false.
bool Signaled(const Handle& h) { return WaitOne(h, 0) == WaitStatus::kSignaled; }

TEST(WaitAny, AnswersLowestSignalledAndConsumesOnlyIt) {
  Event a0 = Event::Create(EventReset::kAuto);
  Event a1 = Event::Create(EventReset::kAuto);
  Event m2 = Event::Create(EventReset::kManual);
  std::vector<Handle> set{a0, a1, m2};

  a1.Set();
  m2.Set();
  WaitResult r = WaitAny(set, 0);
  EXPECT_EQ(r.status, WaitStatus::kSignaled);
  EXPECT_EQ(r.index, 1u);
  // a1 was consumed, the manual one stays signalled and keeps winning.
  EXPECT_EQ(WaitAny(set, 0).index, 2u);
  EXPECT_EQ(WaitAny(set, 0).index, 2u);
  a0.Set();
  // a0 goes ahead of the still signalled m2 for exactly one wait, which spends it, so the next
  // answer is 2 again.
  EXPECT_EQ(WaitAny(set, 0).index, 0u);
  EXPECT_EQ(WaitAny(set, 0).index, 2u);
  m2.Reset();
  EXPECT_EQ(WaitAny(set, 0).status, WaitStatus::kTimeout);

  // Two auto-reset events signalled: the lower wins, the other is left set.
  a0.Set();
  a1.Set();
  EXPECT_EQ(WaitAny(set, 0).index, 0u);
  EXPECT_FALSE(Signaled(a0));
  EXPECT_TRUE(Signaled(a1));
}

TEST(WaitAny, BadSetsFail) {
  Event e = Event::Create(EventReset::kManual, true);
  EXPECT_EQ(WaitAny(std::vector<Handle>{}, 0).status, WaitStatus::kFailed);
  // The first handle is signalled and could answer at once, yet one empty handle makes the whole
  // set fail.
  EXPECT_EQ(WaitAny({e, Handle()}, kLong).status, WaitStatus::kFailed);
  EXPECT_EQ(WaitOne(Handle(), kLong), WaitStatus::kFailed);
  EXPECT_FALSE(Event().Set());
}

TEST(WaitAny, TimesOutAfterTheTimeGiven) {
  Event e = Event::Create(EventReset::kManual);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitOne(e, 0), WaitStatus::kTimeout);
  EXPECT_EQ(WaitAny({e, Event::Create(EventReset::kAuto)}, 60).status, WaitStatus::kTimeout);
  // Only a lower bound holds, since a busy machine may resume the thread at any later moment.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(60));
}

TEST(WaitAny, WakesWhenAnotherThreadSets) {
  Event late = Event::Create(EventReset::kAuto);
  Event never = Event::Create(EventReset::kManual);
  std::thread t([&] {
    // The pause gives the main thread time to block in WaitAny. Should the Set come first, the
    // signal stays pending and the result is the same.
    std::this_thread::sleep_for(milliseconds(30));
    late.Set();
  });
  WaitResult r = WaitAny({never, late}, kLong);
  t.join();
  EXPECT_EQ(r.status, WaitStatus::kSignaled);
  EXPECT_EQ(r.index, 1u);
  EXPECT_FALSE(Signaled(late));
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  Event e = Event::Create(EventReset::kAuto);
  std::atomic<int> woken{0};
  auto waiter = [&] {
    if (WaitOne(e, kLong) == WaitStatus::kSignaled) ++woken;
  };
  std::thread t1(waiter), t2(waiter);
  // Neither thread needs to be waiting yet: an early Set is kept until the first of them arrives.
  e.Set();
  ASSERT_TRUE(plat_test::WaitUntil([&] { return woken > 0; }));
  // The Set was spent on that waiter: nothing is left for the other one.
  EXPECT_FALSE(Signaled(e));
  EXPECT_EQ(woken, 1);
  // The second waiter has had no signal so far; this one lets it finish, so that both joins
  // return.
  e.Set();
  t1.join();
  t2.join();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(Signaled(e));
}

TEST(Event, InitialStateAndManualReset) {
  Event m = Event::Create(EventReset::kManual, true);
  EXPECT_TRUE(Signaled(m));
  EXPECT_TRUE(Signaled(m));
  m.Reset();
  EXPECT_FALSE(Signaled(m));
  Event a = Event::Create(EventReset::kAuto, true);
  EXPECT_TRUE(Signaled(a));
  EXPECT_FALSE(Signaled(a));
}

TEST(Event, NamedEventsKeepTheFirstCreatorsKind) {
  // Starts as true so that the check below proves that CreateNamed wrote the false.
  bool existed = true;
  Event first = Event::CreateNamed("sync_test.kind", EventReset::kManual, false, &existed);
  EXPECT_FALSE(existed);
  Event second = Event::CreateNamed("sync_test.kind", EventReset::kAuto, true, &existed);
  EXPECT_TRUE(existed);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(Signaled(second));  // the second creator's initial state is ignored
  second.Set();
  EXPECT_TRUE(Signaled(first));
  EXPECT_TRUE(Signaled(first));  // still manual

  // Unnamed events are always new; other names are other events.
  Event u1 = Event::CreateNamed("", EventReset::kAuto, false, &existed);
  EXPECT_FALSE(existed);
  EXPECT_NE(u1, Event::CreateNamed("", EventReset::kAuto));
  EXPECT_NE(first, Event::CreateNamed("sync_test.other", EventReset::kManual));

  // Once every handle is gone the name is free and a new kind holds.
  first.Close();
  second.Close();
  // Here the kind and the initial state asked for both count: the first probe finds it signalled
  // and uses that up.
  Event again = Event::CreateNamed("sync_test.kind", EventReset::kAuto, true, &existed);
  EXPECT_FALSE(existed);
  EXPECT_TRUE(Signaled(again));
  EXPECT_FALSE(Signaled(again));
}

TEST(Mutex, RecursiveAndOwnedByOneThread) {
  Mutex m = Mutex::Create();
  ASSERT_EQ(m.Lock(0), WaitStatus::kSignaled);
  // Locks by the same thread nest, so two unlocks must follow before another thread can have the
  // mutex.
  ASSERT_EQ(m.Lock(0), WaitStatus::kSignaled);
  WaitStatus other = WaitStatus::kFailed;
  bool other_unlock = true;
  // Each attempt runs on a fresh thread because ownership goes by thread; on the test's own thread
  // the lock would only nest deeper. The join orders the writes to both results before they are
  // read.
  auto try_other = [&] {
    std::thread t([&] {
      other = m.Lock(20);
      // Called whether or not the lock was taken. It is refused while the test's thread is the
      // owner, and in the last round it gives back the lock just taken, so that thread does not
      // end as owner.
      other_unlock = m.Unlock();
    });
    t.join();
  };
  try_other();
  EXPECT_EQ(other, WaitStatus::kTimeout);
  EXPECT_FALSE(other_unlock);  // not the owner
  EXPECT_TRUE(m.Unlock());
  try_other();
  EXPECT_EQ(other, WaitStatus::kTimeout);  // still held once
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.Unlock());
  try_other();
  EXPECT_EQ(other, WaitStatus::kSignaled);
  EXPECT_TRUE(other_unlock);

  Mutex owned = Mutex::Create(true);
  EXPECT_TRUE(owned.Unlock());
  EXPECT_FALSE(owned.Unlock());
}

TEST(Mutex, OwnerThreadEndingAbandonsIt) {
  for (bool our_thread : {true, false}) {
    SCOPED_TRACE(our_thread ? "Thread::Start" : "std::thread");
    Mutex m = Mutex::Create();
    // The thread ends with two locks outstanding. The new owner needs only one Unlock further
    // down, which shows that the dead owner's count is not inherited.
    auto body = [m] {
      m.Lock();
      m.Lock();
      return 0u;
    };
    if (our_thread) {
      Thread t = Thread::Start(body);
      ASSERT_TRUE(t);
      ASSERT_EQ(t.Join(kLong), WaitStatus::kSignaled);
    } else {
      std::thread(body).join();
    }
    Event e = Event::Create(EventReset::kManual);
    // Nothing sets e, so index 1 shows that an abandoned mutex is reported at its own place in the
    // set.
    WaitResult r = WaitAny({e, m}, kLong);
    EXPECT_EQ(r.status, WaitStatus::kAbandoned);
    EXPECT_EQ(r.index, 1u);
    // The new owner holds it once; after that it is an ordinary mutex.
    EXPECT_TRUE(m.Unlock());
    EXPECT_FALSE(m.Unlock());
    EXPECT_EQ(m.Lock(0), WaitStatus::kSignaled);
    EXPECT_TRUE(m.Unlock());
  }
}

TEST(Mutex, WaitAnyTakesAFreeMutexAndWakesOnRelease) {
  Mutex m = Mutex::Create();
  Event go = Event::Create(EventReset::kAuto);
  Thread holder = Thread::Start([&] {
    m.Lock();
    WaitOne(go, kLong);
    m.Unlock();
    return 0u;
  });
  ASSERT_TRUE(plat_test::WaitUntil([&] {  // until the thread has it
    // Getting the lock means the holder has not reached it yet, so it is given back before the
    // next look. Without this loop the zero wait below could take the free mutex itself.
    if (!m.try_lock()) return true;
    m.unlock();
    return false;
  }));
  EXPECT_EQ(WaitAny({m}, 0).status, WaitStatus::kTimeout);
  go.Set();
  // m can answer only after the holder's Unlock, and the answer makes this thread the owner, hence
  // the Unlock that follows.
  EXPECT_EQ(WaitAny({Event::Create(EventReset::kManual), m}, kLong).index, 1u);
  EXPECT_TRUE(m.Unlock());
  EXPECT_EQ(holder.Join(kLong), WaitStatus::kSignaled);
}

TEST(Thread, RunningUntilItReturnsAndStaysSignalled) {
  Event go = Event::Create(EventReset::kManual);
  // The thread returns 7 only when the event released it and 1 when its wait ended otherwise, so
  // the exit code also tells how it got out. It cannot end before go is set, which keeps the
  // checks of a running thread free of a race.
  Thread t = Thread::Start([go] { return WaitOne(go, kLong) == WaitStatus::kSignaled ? 7u : 1u; }, 16384);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t.IsRunning());
  EXPECT_FALSE(t.ExitCode().has_value());
  EXPECT_EQ(t.Join(0), WaitStatus::kTimeout);

  Event other = Event::Create(EventReset::kAuto);
  go.Set();
  EXPECT_EQ(WaitAny({other, t}, kLong).index, 1u);
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(t.ExitCode(), 7u);
  EXPECT_EQ(WaitOne(t, 0), WaitStatus::kSignaled);  // never consumed
  EXPECT_FALSE(Thread().IsRunning());
}

TEST(Thread, GetsAtLeastTheMinimumStack) {
  for (std::size_t asked : {std::size_t{0}, std::size_t{16384}, std::size_t{1} << 20}) {
    std::size_t got = 0;
    // The Join below keeps got alive for the thread and makes its write visible here. If the
    // attributes cannot be read it stays 0, which fails the check whenever a size was asked for.
    Thread t = Thread::Start([&got] {
      pthread_attr_t a;
      if (pthread_getattr_np(pthread_self(), &a) == 0) {
        pthread_attr_getstacksize(&a, &got);
        pthread_attr_destroy(&a);
      }
      return 0u;
    }, asked);
    ASSERT_EQ(t.Join(kLong), WaitStatus::kSignaled);
    EXPECT_GE(got, std::max(asked, Thread::kMinStackSize));
  }
}

TEST(Thread, HandleMayBeDroppedWhileItRuns) {
  Event go = Event::Create(EventReset::kAuto);
  Event done = Event::Create(EventReset::kManual);
  // The Thread answered here is a temporary that is gone at the end of the statement, while the
  // body still waits for go. The body has its own copies of both handles, so done is the sign that
  // it ran on.
  Thread::Start([go, done] {
    WaitOne(go, kLong);
    done.Set();
    return 0u;
  });
  go.Set();
  EXPECT_EQ(WaitOne(done, kLong), WaitStatus::kSignaled);
}

std::atomic<std::uint64_t> g_fake_ms{0};
std::uint64_t FakeClock() { return g_fake_ms.load(); }

TEST(TickCount, WrapsAt32BitsWithTheInjectedClock) {
  TickClock before = SetTickClockForTesting(&FakeClock);
  EXPECT_EQ(before, nullptr);
  g_fake_ms = 0xFFFFFFF0ull;
  std::uint32_t start = TickCount();
  EXPECT_EQ(start, 0xFFFFFFF0u);
  // This is 16 past 2^32, and the start was 16 before it. TickCount keeps the low 32 bits, 0x10,
  // and the unsigned difference is still the true 0x20.
  g_fake_ms = 0x100000010ull;
  std::uint32_t now = TickCount();
  EXPECT_EQ(now, 0x10u);
  EXPECT_EQ(static_cast<std::uint32_t>(now - start), 0x20u);
  // The real clock has to be back before the sleep below, as the fake one would stand still and
  // give a difference of 0.
  EXPECT_EQ(SetTickClockForTesting(nullptr), &FakeClock);

  std::uint32_t a = TickCount();
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GE(static_cast<std::uint32_t>(TickCount() - a), 20u);
}

TEST(Sleep, EndsWhenTheInjectedClockHasMovedOn) {
  g_fake_ms = 5000;
  SetTickClockForTesting(&FakeClock);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    Sleep(100);
    woke = true;
  });
  // Time moves a millisecond at each look; the sleeper wakes no earlier than
  // 100 ms after it started.
  EXPECT_TRUE(plat_test::WaitUntil([&] {
    if (woke) return true;
    ++g_fake_ms;
    return false;
  }));
  sleeper.join();
  // The sleeper starts at 5000 or later on the fake clock, so 5100 is a valid lower bound however
  // late its thread began.
  EXPECT_GE(g_fake_ms.load(), 5100u);
  // Done after the join, so that the sleeper does not measure one sleep across two clocks.
  SetTickClockForTesting(nullptr);
}

TEST(Sleep, TheTestClockWakesSleepersWhenMovedOrLetsSleepsPass) {
  {
    plat_test::TestClock clock;
    const std::uint32_t start = TickCount();
    EXPECT_EQ(start, clock.Now());
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
      Sleep(200);
      woke = true;
    });
    // The sleeper has to be counted before time moves. If it began after an Advance, its 200 ms
    // would run from a later start and the two steps would not reach the end.
    ASSERT_TRUE(plat_test::WaitUntil([&] { return clock.Sleepers() == 1; }));
    clock.Advance(199);
    EXPECT_FALSE(woke);
    clock.Advance(1);
    EXPECT_TRUE(plat_test::WaitUntil([&] { return woke.load(); }));
    sleeper.join();
    EXPECT_EQ(clock.Sleepers(), 0);
    EXPECT_EQ(static_cast<std::uint32_t>(TickCount() - start), 200u);
  }
  {
    plat_test::TestClock clock(plat_test::TestClock::Sleeps::kPass);
    const std::uint32_t start = TickCount();
    // In this mode nobody calls Advance: each Sleep returns by itself and moves the clock by its
    // own length, 30 + 20 = 50.
    Sleep(30);
    Sleep(20);
    EXPECT_EQ(static_cast<std::uint32_t>(TickCount() - start), 50u);
    EXPECT_EQ(clock.Slept(), 50u);
  }
  // A sleeper still waiting when the clock goes wakes.
  std::atomic<bool> woke{false};
  std::thread sleeper;
  {
    plat_test::TestClock clock;
    sleeper = std::thread([&] {
      Sleep(kLong);
      woke = true;
    });
    // Without this wait the clock could be gone before the thread called Sleep, which might then
    // last the full ten seconds of kLong.
    ASSERT_TRUE(plat_test::WaitUntil([&] { return clock.Sleepers() == 1; }));
  }
  sleeper.join();
  EXPECT_TRUE(woke);
}

}  // namespace
}  // namespace plat
