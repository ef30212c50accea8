// Events, mutexes, threads and waits in the style the system was written
// for: every waitable object is reached through a Handle that can be kept in
// arrays and passed to WaitAny, whatever its kind (events, mutexes, threads
// and the cross-process events of ipc.h).
//
// Copies of a handle share one object; the object lives while any handle to
// it does (a running thread keeps its own object alive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plat {

namespace detail {
class Object;
}

// A wait without a time limit.
constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitStatus {
  kSignaled,   // the object was signalled (and, for a mutex, is now owned)
  kAbandoned,  // a mutex whose owner ended without releasing it; now owned
  kTimeout,
  kFailed,     // empty handle, empty set, or the object could not be waited on
};

// The number the system's wait calls answer for a status (0 signalled,
// 0x80 abandoned, 0x102 timed out, -1 failed), as trace lines give it.
inline int WaitStatusNumber(WaitStatus s) {
  switch (s) {
    case WaitStatus::kSignaled:
      return 0;
    case WaitStatus::kAbandoned:
      return 0x80;
    case WaitStatus::kTimeout:
      return 0x102;
    case WaitStatus::kFailed:
      break;
  }
  return -1;
}

struct WaitResult {
  WaitStatus status;
  std::size_t index;  // which handle, for kSignaled and kAbandoned
};

class Handle {
 public:
  Handle() = default;
  explicit operator bool() const { return obj_ != nullptr; }
  // Two handles are equal when they refer to the same object.
  bool operator==(const Handle& o) const { return obj_ == o.obj_; }
  bool operator!=(const Handle& o) const { return obj_ != o.obj_; }
  void Close() { obj_.reset(); }

  // For the waits of the platform layer.
  const std::shared_ptr<detail::Object>& object() const { return obj_; }

 protected:
  explicit Handle(std::shared_ptr<detail::Object> obj) : obj_(std::move(obj)) {}
  std::shared_ptr<detail::Object> obj_;
};

enum class EventReset { kManual, kAuto };

class Event : public Handle {
 public:
  Event() = default;
  static Event Create(EventReset kind, bool initially_set = false);
  // Process-wide by name: when an event of that name exists, the existing one
  // is returned (its reset kind and state are kept, `initially_set` is
  // ignored) and *existed is set. An empty name makes an unnamed event.
  static Event CreateNamed(const std::string& name, EventReset kind, bool initially_set = false,
                           bool* existed = nullptr);

  // False on an empty handle.
  bool Set() const;
  bool Reset() const;

 private:
  using Handle::Handle;
};

// Recursive like the system's mutexes: the owner may lock again and must
// unlock as often. When the owner thread ends holding it, the next wait gets
// kAbandoned and becomes the owner.
class Mutex : public Handle {
 public:
  Mutex() = default;
  static Mutex Create(bool initially_owned = false);

  WaitStatus Lock(std::uint32_t timeout_ms = kInfinite) const;
  // False when the calling thread does not own it.
  bool Unlock() const;

  // For std::lock_guard and friends.
  void lock() const { Lock(kInfinite); }
  bool try_lock() const { WaitStatus s = Lock(0); return s == WaitStatus::kSignaled || s == WaitStatus::kAbandoned; }
  void unlock() const { Unlock(); }

 private:
  using Handle::Handle;
};

// A joinable thread. Its handle becomes signalled when the thread function
// has returned and stays so.
class Thread : public Handle {
 public:
  Thread() = default;
  // Every thread gets at least kMinStackSize of stack, whatever is asked:
  // the sizes the callers give were tuned for another platform. Empty
  // handle when the thread cannot be made.
  static Thread Start(std::function<std::uint32_t()> fn, std::size_t stack_size = 0);

  static constexpr std::size_t kMinStackSize = 256 * 1024;

  // True until the thread function has returned (false on an empty handle).
  bool IsRunning() const;
  // The function's result once it has returned.
  std::optional<std::uint32_t> ExitCode() const;
  WaitStatus Join(std::uint32_t timeout_ms = kInfinite) const;

 private:
  using Handle::Handle;
};

// Waits until one of `handles` is signalled and answers the lowest signalled
// index. Only that object is consumed (an auto-reset event reset, a mutex
// taken); the others are left alone. A timeout of 0 only tests.
WaitResult WaitAny(const Handle* handles, std::size_t count, std::uint32_t timeout_ms);
inline WaitResult WaitAny(const std::vector<Handle>& handles, std::uint32_t timeout_ms) {
  return WaitAny(handles.data(), handles.size(), timeout_ms);
}
inline WaitResult WaitAny(std::initializer_list<Handle> handles, std::uint32_t timeout_ms) {
  return WaitAny(handles.begin(), handles.size(), timeout_ms);
}
WaitStatus WaitOne(const Handle& handle, std::uint32_t timeout_ms);

// A lock that the owning thread may take again.
using CriticalSection = std::recursive_mutex;

// Milliseconds from the steady clock, wrapping at 2^32 like the system's
// tick; compare ticks by unsigned difference.
std::uint32_t TickCount();

// Tests move time by installing their own millisecond clock; nullptr puts
// the steady clock back. Answers the clock that was installed.
using TickClock = std::uint64_t (*)();
TickClock SetTickClockForTesting(TickClock clock);

// Blocks the calling thread for `ms` milliseconds of the tick clock: code
// sleeps through here so that a test's clock, once moved on, wakes it. A
// test may install its own sleep; nullptr puts the real one back. Answers
// the one replaced.
void Sleep(std::uint32_t ms);
using SleepFunction = void (*)(std::uint32_t ms);
SleepFunction SetSleepForTesting(SleepFunction fn);

}  // namespace plat
