/*
 * Provides events, mutexes and threads that can be waited for, all built on one process-wide mutex
 * and condition variable. Lock, Join and WaitOne lead to WaitAny, which tries each object under
 * that kernel lock and sleeps until a state change wakes all waiters to try again. Methods ending
 * in Locked expect the caller to hold the kernel lock, which is not recursive. Tick and sleep
 * functions at the end can be replaced for tests.
 */
#include "platform/sync.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <vector>

#include "platform/sync_detail.h"

namespace plat {
namespace detail {

Kernel& TheKernel() {
  // Never destroyed: threads and thread-local records may still use it while
  // the process runs its static destructors.
  static Kernel* kernel = new Kernel;
  return *kernel;
}

void NotifyWaiters() {
  Kernel& k = TheKernel();
  // Taking the lock first means a waiter is either asleep already or has yet to test its objects,
  // so the wake-up cannot fall between its test and its sleep.
  std::lock_guard<std::mutex> lk(k.mu);
  k.cv.notify_all();
}

}  // namespace detail

namespace {

using detail::Object;
using detail::TheKernel;
using Clock = std::chrono::steady_clock;

// Waits that include an object of another process look at it this often.
constexpr auto kPollSlice = std::chrono::milliseconds(10);

class MutexImpl;

// The mutexes a thread owns, so that they can be marked abandoned when it
// ends. Touched only under the kernel lock.
struct ThreadRecord {
  // These are plain pointers, so a mutex must take itself off the list when it is released or
  // destroyed.
  std::vector<MutexImpl*> owned;
  ~ThreadRecord() { AbandonAll(); }
  void AbandonAll();
};

ThreadRecord* CurrentThreadRecord() {
  // The record's address identifies the owning thread. Its destructor runs at the end of any
  // thread that used it, so mutexes held by threads not started through Thread are marked
  // abandoned as well.
  thread_local ThreadRecord record;
  return &record;
}

class MutexImpl : public Object {
 public:
  ~MutexImpl() override {
    std::lock_guard<std::mutex> lk(TheKernel().mu);
    if (owner_) Forget(owner_);
  }

  bool TryAcquireLocked(bool* abandoned) override {
    ThreadRecord* me = CurrentThreadRecord();
    if (owner_ == me) {
      // The owner may lock again, and needs as many unlocks before others get the mutex.
      ++count_;
      *abandoned = false;
      return true;
    }
    if (owner_) return false;
    owner_ = me;
    count_ = 1;
    *abandoned = abandoned_;
    // Abandonment is reported once, to the next thread that gets the mutex.
    abandoned_ = false;
    me->owned.push_back(this);
    return true;
  }

  bool UnlockLocked() {
    ThreadRecord* me = CurrentThreadRecord();
    if (owner_ != me || count_ == 0) return false;
    if (--count_ == 0) {
      Forget(me);
      owner_ = nullptr;
      // All objects share one condition variable, so waking a single waiter might pick one waiting
      // for something else.
      TheKernel().cv.notify_all();
    }
    return true;
  }

  // Leaves the owner's list alone, because AbandonAll is walking it at that moment and clears it
  // afterwards.
  void AbandonLocked() {
    owner_ = nullptr;
    count_ = 0;
    abandoned_ = true;
  }

 private:
  void Forget(ThreadRecord* rec) {
    auto it = std::find(rec->owned.begin(), rec->owned.end(), this);
    if (it != rec->owned.end()) rec->owned.erase(it);
  }

  ThreadRecord* owner_ = nullptr;
  unsigned count_ = 0;
  bool abandoned_ = false;
};

void ThreadRecord::AbandonAll() {
  detail::Kernel& k = TheKernel();
  std::lock_guard<std::mutex> lk(k.mu);
  // For threads started here this runs twice, from Main and from the record's destructor; the
  // second call normally finds nothing left.
  if (owned.empty()) return;
  for (MutexImpl* m : owned) m->AbandonLocked();
  owned.clear();
  k.cv.notify_all();
}

class EventImpl : public Object {
 public:
  EventImpl(EventReset kind, bool set) : manual_(kind == EventReset::kManual), set_(set) {}

  bool TryAcquireLocked(bool* abandoned) override {
    *abandoned = false;
    if (!set_) return false;
    // An automatic event is used up by the wait that sees it, so one Set releases one waiter. A
    // manual one stays set for all until Reset. Sets are not counted: two in a row without a wait
    // between them act as one.
    if (!manual_) set_ = false;
    return true;
  }

  void Change(bool set) {
    detail::Kernel& k = TheKernel();
    std::lock_guard<std::mutex> lk(k.mu);
    set_ = set;
    if (set) k.cv.notify_all();
  }

 private:
  const bool manual_;
  bool set_;  // under the kernel lock
};

class ThreadImpl : public Object {
 public:
  explicit ThreadImpl(std::function<std::uint32_t()> fn) : fn_(std::move(fn)) {}

  ~ThreadImpl() override {
    // Nothing to join if Launch failed. Otherwise Main holds a reference of its own, so this point
    // is reached only after the thread's function has returned.
    if (!started_) return;
    // The last handle may be the thread's own, dropped as it ends.
    if (pthread_equal(pthread_self(), tid_))
      pthread_detach(tid_);
    else
      pthread_join(tid_, nullptr);
  }

  bool TryAcquireLocked(bool* abandoned) override {
    *abandoned = false;
    // Never goes back to false and is not used up, so any number of waiters can see the thread's
    // end.
    return finished_;
  }

  bool Launch(const std::shared_ptr<ThreadImpl>& self, std::size_t stack_size) {
    std::size_t size = std::max(stack_size, Thread::kMinStackSize);
    long page = sysconf(_SC_PAGESIZE);
    // Rounds up to whole pages, since some systems refuse other stack sizes. With pages of 4096
    // bytes, 70000 becomes 73728.
    if (page > 0) size = (size + page - 1) / page * page;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, size) == 0;
    // Carries a reference into the new thread, keeping the object alive even if the caller drops
    // its handle at once. Main takes ownership of it; it is deleted here only when no thread was
    // created.
    auto* keep = new std::shared_ptr<ThreadImpl>(self);
    ok = ok && pthread_create(&tid_, &attr, &ThreadImpl::Main, keep) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) {
      delete keep;
      return false;
    }
    started_ = true;
    return true;
  }

  bool IsRunning() {
    std::lock_guard<std::mutex> lk(TheKernel().mu);
    return !finished_;
  }

  std::optional<std::uint32_t> ExitCode() {
    std::lock_guard<std::mutex> lk(TheKernel().mu);
    if (!finished_) return std::nullopt;
    return exit_code_;
  }

 private:
  static void* Main(void* arg) {
    std::unique_ptr<std::shared_ptr<ThreadImpl>> keep(static_cast<std::shared_ptr<ThreadImpl>*>(arg));
    ThreadImpl& self = **keep;
    std::uint32_t code = self.fn_();
    // Releases whatever the function captured before the end is announced, so a thread that has
    // joined can rely on those objects having been let go.
    self.fn_ = nullptr;
    // Mutexes still held are abandoned before anyone can see the thread end.
    CurrentThreadRecord()->AbandonAll();
    {
      detail::Kernel& k = TheKernel();
      std::lock_guard<std::mutex> lk(k.mu);
      // Set under the same lock as the flag, so whoever sees the thread finished also sees its
      // code.
      self.exit_code_ = code;
      self.finished_ = true;
      k.cv.notify_all();
    }
    return nullptr;
  }

  std::function<std::uint32_t()> fn_;
  pthread_t tid_{};
  bool started_ = false;
  bool finished_ = false;  // under the kernel lock
  std::uint32_t exit_code_ = 0;
};

struct NameRegistry {
  std::mutex mu;
  // Weak pointers, so that the table does not keep an event alive once its handles are gone.
  std::map<std::string, std::weak_ptr<EventImpl>> events;
};

NameRegistry& Names() {
  static NameRegistry* names = new NameRegistry;
  return *names;
}

std::atomic<TickClock> g_tick_clock{nullptr};

}  // namespace

Event Event::Create(EventReset kind, bool initially_set) {
  return Event(std::make_shared<EventImpl>(kind, initially_set));
}

// If the name is in use, that event is returned as it stands, and `kind` and `initially_set` have
// no effect. An empty name gives an unnamed event that is never shared.
Event Event::CreateNamed(const std::string& name, EventReset kind, bool initially_set, bool* existed) {
  if (existed) *existed = false;
  if (name.empty()) return Create(kind, initially_set);
  NameRegistry& reg = Names();
  std::lock_guard<std::mutex> lk(reg.mu);
  // Names whose last handle has gone are free again.
  for (auto it = reg.events.begin(); it != reg.events.end();)
    it = it->second.expired() ? reg.events.erase(it) : std::next(it);
  auto it = reg.events.find(name);
  if (it != reg.events.end()) {
    // Can still fail although expired names were just removed, because the last handle may be
    // dropped in between; a new event then takes over the name.
    if (auto ev = it->second.lock()) {
      if (existed) *existed = true;
      return Event(ev);
    }
  }
  auto ev = std::make_shared<EventImpl>(kind, initially_set);
  reg.events[name] = ev;
  return Event(ev);
}

bool Event::Set() const {
  if (!obj_) return false;
  static_cast<EventImpl&>(*obj_).Change(true);
  return true;
}

bool Event::Reset() const {
  if (!obj_) return false;
  static_cast<EventImpl&>(*obj_).Change(false);
  return true;
}

Mutex Mutex::Create(bool initially_owned) {
  auto m = std::make_shared<MutexImpl>();
  if (initially_owned) {
    std::lock_guard<std::mutex> lk(TheKernel().mu);
    bool abandoned;
    // Cannot fail: the mutex is new and no other thread knows it yet.
    m->TryAcquireLocked(&abandoned);
  }
  return Mutex(m);
}

WaitStatus Mutex::Lock(std::uint32_t timeout_ms) const { return WaitOne(*this, timeout_ms); }

bool Mutex::Unlock() const {
  if (!obj_) return false;
  std::lock_guard<std::mutex> lk(TheKernel().mu);
  return static_cast<MutexImpl&>(*obj_).UnlockLocked();
}

Thread Thread::Start(std::function<std::uint32_t()> fn, std::size_t stack_size) {
  if (!fn) return Thread();
  auto t = std::make_shared<ThreadImpl>(std::move(fn));
  if (!t->Launch(t, stack_size)) return Thread();
  return Thread(t);
}

bool Thread::IsRunning() const { return obj_ && static_cast<ThreadImpl&>(*obj_).IsRunning(); }

std::optional<std::uint32_t> Thread::ExitCode() const {
  if (!obj_) return std::nullopt;
  return static_cast<ThreadImpl&>(*obj_).ExitCode();
}

WaitStatus Thread::Join(std::uint32_t timeout_ms) const { return WaitOne(*this, timeout_ms); }

// Takes exactly one object, the lowest index that is ready, and leaves the others untouched. An
// empty handle fails the whole call before any waiting, with its index in the result.
WaitResult WaitAny(const Handle* handles, std::size_t count, std::uint32_t timeout_ms) {
  if (!handles || count == 0) return {WaitStatus::kFailed, 0};
  bool polled = false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!handles[i]) return {WaitStatus::kFailed, i};
    polled = polled || handles[i].object()->Polled();
  }
  // A single polled object gets the whole timeout and waits by itself, outside the kernel lock.
  if (count == 1 && polled) return {handles[0].object()->WaitAlone(timeout_ms), 0};

  const bool infinite = timeout_ms == kInfinite;
  const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout_ms);
  detail::Kernel& k = TheKernel();
  std::unique_lock<std::mutex> lk(k.mu);
  for (;;) {
    for (std::size_t i = 0; i < count; ++i) {
      bool abandoned = false;
      if (handles[i].object()->TryAcquireLocked(&abandoned))
        return {abandoned ? WaitStatus::kAbandoned : WaitStatus::kSignaled, i};
    }
    const auto now = Clock::now();
    // Tested only after the objects were tried, so a timeout of zero still makes one attempt.
    if (!infinite && now >= deadline) return {WaitStatus::kTimeout, 0};
    if (polled) {
      auto wake = now + kPollSlice;
      // The last slice is cut to fit: a timeout of 25 ms looks again after about 10, 20 and 25 ms.
      if (!infinite && deadline < wake) wake = deadline;
      k.cv.wait_until(lk, wake);
    } else if (infinite) {
      k.cv.wait(lk);
    } else {
      k.cv.wait_until(lk, deadline);
    }
  }
}

WaitStatus WaitOne(const Handle& handle, std::uint32_t timeout_ms) {
  return WaitAny(&handle, 1, timeout_ms).status;
}

std::uint32_t TickCount() {
  TickClock clock = g_tick_clock.load();
  std::uint64_t ms = clock ? clock()
                           : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            Clock::now().time_since_epoch())
                                                            .count());
  // Keeps the low 32 bits, which wrap after about 49.7 days. Unsigned differences remain right
  // across the wrap: from 4294967290 to 5 is 11.
  return static_cast<std::uint32_t>(ms);
}

// Returns the previous clock, so that a test can put it back.
TickClock SetTickClockForTesting(TickClock clock) { return g_tick_clock.exchange(clock); }

namespace {
std::atomic<SleepFunction> g_sleep{nullptr};
}

// A replaced sleep function comes first, then a replaced clock, and only without either does the
// thread really sleep for the full time.
void Sleep(std::uint32_t ms) {
  if (SleepFunction fn = g_sleep.load()) return fn(ms);
  if (g_tick_clock.load()) {
    // A test's clock without a sleep of its own: wake once it has moved on.
    const std::uint32_t start = TickCount();
    while (g_tick_clock.load() && TickCount() - start < ms) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

SleepFunction SetSleepForTesting(SleepFunction fn) { return g_sleep.exchange(fn); }

}  // namespace plat
