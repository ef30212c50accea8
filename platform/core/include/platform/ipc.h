// Named objects shared by the processes of one user: shared memory, robust
// mutexes and events. They live as files in RuntimeDir() (mode 0600), one per
// name; any name is accepted and encoded so that it stays a single file name
// inside that folder.
//
// Like the named objects the system was written against, an object lasts as
// long as some process holds it: the first opener after the last holder has
// gone (or died) gets a fresh one and learns that it did not exist.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/sync.h"

namespace plat {

class SharedMemory {
 public:
  // Opens the segment `name` of `size` bytes, creating it when no process
  // holds it. A new segment is all zeros; `init` then runs on it before any
  // other opener can see it. Null on failure, with the reason in *error (also
  // when the segment exists with a smaller size).
  static std::shared_ptr<SharedMemory> Open(const std::string& name, std::size_t size,
                                            const std::function<void(void*)>& init = {},
                                            std::string* error = nullptr);
  ~SharedMemory();
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  // True when another holder had it already.
  bool existed() const { return existed_; }

 private:
  friend struct SharedMemoryAccess;
  SharedMemory() = default;
  int fd_ = -1;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool existed_ = false;
};

// A process-shared, robust, recursive mutex living in shared memory. When
// its owner (thread or process) ended holding it, the next Lock answers
// kAbandoned, owns it and has made it usable again; whatever it guards may
// be half-written and is the caller's to check. Keep the memory mapped while
// the mutex is held.
class RobustMutex {
 public:
  // Prepares a mutex in memory that no one else uses yet.
  static bool Init(pthread_mutex_t* m);
  explicit RobustMutex(pthread_mutex_t* m) : m_(m) {}

  WaitStatus Lock(std::uint32_t timeout_ms = kInfinite) const;
  bool Unlock() const;

 private:
  pthread_mutex_t* m_;
};

// A RobustMutex of its own, found by name. Unlock before the last copy goes:
// the system tracks a held robust mutex by its mapped address.
class NamedMutex {
 public:
  NamedMutex() = default;
  static NamedMutex Open(const std::string& name, bool* existed = nullptr, std::string* error = nullptr);

  explicit operator bool() const { return mem_ != nullptr; }
  // kFailed on an empty one.
  WaitStatus Lock(std::uint32_t timeout_ms = kInfinite) const;
  bool Unlock() const;

 private:
  std::shared_ptr<SharedMemory> mem_;
};

// An event seen by every process that opens its name; waitable with WaitOne
// and, together with in-process objects, with WaitAny (which then looks at
// it every few milliseconds). Its names are apart from Event::CreateNamed's.
class SharedEvent : public Handle {
 public:
  SharedEvent() = default;
  // When the event exists, its reset kind and state are kept and
  // `initially_set` is ignored. Empty handle on failure.
  static SharedEvent Open(const std::string& name, EventReset kind, bool initially_set = false,
                          bool* existed = nullptr, std::string* error = nullptr);

  bool Set() const;
  bool Reset() const;

 private:
  using Handle::Handle;
};

}  // namespace plat
