#include "platform/ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>

#include "platform/paths.h"
#include "platform/sync_detail.h"
#include "platform/text.h"

namespace plat {

// Each segment file carries two one-byte OFD locks (they belong to the open
// file, so threads and handles of one process count separately, and the
// kernel drops them when a holder dies):
//   byte 0, exclusive: held while a segment is opened and, when new, made;
//   byte 1, shared:    held by every open handle for its whole life.
// An opener that can take byte 1 exclusively is alone, so whatever the file
// holds is left over from holders that are gone: it starts afresh.
struct SharedMemoryAccess {
  static std::shared_ptr<SharedMemory> Open(const char* prefix, const std::string& name, std::size_t size,
                                            const std::function<void(void*)>& init, std::string* error);
};

namespace {

constexpr off_t kOpenLockByte = 0;
constexpr off_t kHolderLockByte = 1;
constexpr std::size_t kMaxEncodedName = 200;

std::nullptr_t Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return nullptr;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool OfdLock(int fd, short type, off_t byte, bool wait) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<SharedMemory> SharedMemoryAccess::Open(const char* prefix, const std::string& name,
                                                       std::size_t size, const std::function<void(void*)>& init,
                                                       std::string* error) {
  if (name.empty()) return Fail(error, "empty name");
  if (size == 0) return Fail(error, "size 0");
  std::string encoded = EncodeName(name);
  if (encoded.size() > kMaxEncodedName) return Fail(error, "name too long");
  std::string why;
  std::string dir = RuntimeDir(&why);
  if (dir.empty()) return Fail(error, why);
  std::string path = dir + "/" + prefix + encoded;

  Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(error, Errno("open " + path));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Fail(error, Errno("stat " + path));
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) return Fail(error, path + " is not our file");
  if ((st.st_mode & 0077) != 0 && fchmod(fd.get(), 0600) != 0) return Fail(error, Errno("chmod " + path));

  if (!OfdLock(fd.get(), F_WRLCK, kOpenLockByte, true)) return Fail(error, Errno("lock " + path));
  // From here on closing the descriptor drops every lock it took.
  bool alone = OfdLock(fd.get(), F_WRLCK, kHolderLockByte, false);
  if (!alone && errno != EAGAIN && errno != EACCES) return Fail(error, Errno("lock " + path));
  if (alone) {
    if (ftruncate(fd.get(), 0) != 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
      return Fail(error, Errno("size " + path));
  } else {
    if (fstat(fd.get(), &st) != 0) return Fail(error, Errno("stat " + path));
    if (st.st_size < static_cast<off_t>(size)) return Fail(error, path + " exists with a smaller size");
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (data == MAP_FAILED) return Fail(error, Errno("map " + path));
  if (alone && init) init(data);
  // Turning our exclusive hold into a shared one is atomic; without it no
  // one else holds byte 1 exclusively while we hold byte 0.
  if (!OfdLock(fd.get(), F_RDLCK, kHolderLockByte, false)) {
    munmap(data, size);
    return Fail(error, Errno("lock " + path));
  }
  OfdLock(fd.get(), F_UNLCK, kOpenLockByte, false);

  std::shared_ptr<SharedMemory> mem(new SharedMemory);
  mem->fd_ = fd.release();
  mem->data_ = data;
  mem->size_ = size;
  mem->existed_ = !alone;
  return mem;
}

std::shared_ptr<SharedMemory> SharedMemory::Open(const std::string& name, std::size_t size,
                                                 const std::function<void(void*)>& init, std::string* error) {
  return SharedMemoryAccess::Open("shm-", name, size, init, error);
}

SharedMemory::~SharedMemory() {
  if (data_) munmap(data_, size_);
  if (fd_ >= 0) close(fd_);
}

// ---------------------------------------------------------------------------

bool RobustMutex::Init(pthread_mutex_t* m) {
  pthread_mutexattr_t a;
  if (pthread_mutexattr_init(&a) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
            pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE) == 0 && pthread_mutex_init(m, &a) == 0;
  pthread_mutexattr_destroy(&a);
  return ok;
}

WaitStatus RobustMutex::Lock(std::uint32_t timeout_ms) const {
  int rc;
  if (timeout_ms == kInfinite) {
    rc = pthread_mutex_lock(m_);
  } else {
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += timeout_ms / 1000;
    at.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
      at.tv_sec += 1;
      at.tv_nsec -= 1000000000L;
    }
    rc = pthread_mutex_clocklock(m_, CLOCK_MONOTONIC, &at);
  }
  switch (rc) {
    case 0:
      return WaitStatus::kSignaled;
    case EOWNERDEAD:
      return pthread_mutex_consistent(m_) == 0 ? WaitStatus::kAbandoned : WaitStatus::kFailed;
    case ETIMEDOUT:
      return WaitStatus::kTimeout;
    default:
      return WaitStatus::kFailed;
  }
}

bool RobustMutex::Unlock() const { return pthread_mutex_unlock(m_) == 0; }

namespace {

constexpr std::uint32_t kMutexMagic = 0x5651'4D31;  // "VQM1"
constexpr std::uint32_t kEventMagic = 0x5651'4531;  // "VQE1"

struct MutexBlock {
  std::uint32_t magic;
  pthread_mutex_t mutex;
};

MutexBlock* Block(const std::shared_ptr<SharedMemory>& mem) { return static_cast<MutexBlock*>(mem->data()); }

}  // namespace

NamedMutex NamedMutex::Open(const std::string& name, bool* existed, std::string* error) {
  if (existed) *existed = false;
  bool made = true;
  auto mem = SharedMemoryAccess::Open(
      "mtx-", name, sizeof(MutexBlock),
      [&made](void* p) {
        auto* b = static_cast<MutexBlock*>(p);
        made = RobustMutex::Init(&b->mutex);
        if (made) b->magic = kMutexMagic;
      },
      error);
  NamedMutex out;
  if (!mem) return out;
  if (!made || Block(mem)->magic != kMutexMagic) {
    Fail(error, "mutex " + name + " could not be set up");
    return out;
  }
  if (existed) *existed = mem->existed();
  out.mem_ = std::move(mem);
  return out;
}

WaitStatus NamedMutex::Lock(std::uint32_t timeout_ms) const {
  if (!mem_) return WaitStatus::kFailed;
  return RobustMutex(&Block(mem_)->mutex).Lock(timeout_ms);
}

bool NamedMutex::Unlock() const { return mem_ && RobustMutex(&Block(mem_)->mutex).Unlock(); }

// ---------------------------------------------------------------------------
// Events keep their state in one word changed with atomic operations and wake
// sleepers with a futex on a change counter. Nothing is ever locked, so a
// process that dies in the middle of a wait or a Set leaves nothing held
// behind (a process-shared condition variable cannot promise that).

namespace {

using U32 = std::atomic<std::uint32_t>;
static_assert(U32::is_always_lock_free && sizeof(U32) == sizeof(std::uint32_t),
              "events need plain lock-free 32-bit words in shared memory");

struct EventBlock {
  std::uint32_t magic;
  std::uint32_t manual;
  U32 state;    // 1 signalled
  U32 changes;  // bumped on every Set, for futex sleepers
};

void FutexWakeAll(U32* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while *word == seen, at most `rel` (nullptr: no limit).
void FutexWait(U32* word, std::uint32_t seen, const timespec* rel) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, seen, rel, nullptr, 0);
}

class SharedEventImpl : public detail::Object {
 public:
  explicit SharedEventImpl(std::shared_ptr<SharedMemory> mem)
      : mem_(std::move(mem)), b_(static_cast<EventBlock*>(mem_->data())) {}

  bool TryAcquireLocked(bool* abandoned) override {
    *abandoned = false;
    return TryConsume();
  }
  bool Polled() const override { return true; }

  WaitStatus WaitAlone(std::uint32_t timeout_ms) override {
    using Clock = std::chrono::steady_clock;
    const bool infinite = timeout_ms == kInfinite;
    const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout_ms);
    for (;;) {
      // Read the counter first: a Set after this read changes it and so
      // cuts the sleep below short.
      std::uint32_t seen = b_->changes.load();
      if (TryConsume()) return WaitStatus::kSignaled;
      if (infinite) {
        FutexWait(&b_->changes, seen, nullptr);
        continue;
      }
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) return WaitStatus::kTimeout;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      timespec rel{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      FutexWait(&b_->changes, seen, &rel);
    }
  }

  void Set() {
    b_->state.store(1);
    b_->changes.fetch_add(1);
    FutexWakeAll(&b_->changes);
    detail::NotifyWaiters();
  }
  void Reset() { b_->state.store(0); }

 private:
  bool TryConsume() {
    if (b_->manual) return b_->state.load() != 0;
    std::uint32_t one = 1;
    return b_->state.compare_exchange_strong(one, 0);
  }

  std::shared_ptr<SharedMemory> mem_;
  EventBlock* b_;
};

}  // namespace

SharedEvent SharedEvent::Open(const std::string& name, EventReset kind, bool initially_set, bool* existed,
                              std::string* error) {
  if (existed) *existed = false;
  auto mem = SharedMemoryAccess::Open(
      "evt-", name, sizeof(EventBlock),
      [&](void* p) {
        auto* b = new (p) EventBlock;
        b->manual = kind == EventReset::kManual ? 1 : 0;
        b->state.store(initially_set ? 1 : 0);
        b->changes.store(0);
        b->magic = kEventMagic;
      },
      error);
  if (!mem) return SharedEvent();
  if (static_cast<EventBlock*>(mem->data())->magic != kEventMagic) {
    Fail(error, "event " + name + " has a foreign layout");
    return SharedEvent();
  }
  if (existed) *existed = mem->existed();
  return SharedEvent(std::make_shared<SharedEventImpl>(std::move(mem)));
}

bool SharedEvent::Set() const {
  if (!obj_) return false;
  static_cast<SharedEventImpl&>(*obj_).Set();
  return true;
}

bool SharedEvent::Reset() const {
  if (!obj_) return false;
  static_cast<SharedEventImpl&>(*obj_).Reset();
  return true;
}

}  // namespace plat
