/*
 * Runs per-thread queues of posted messages, cross-thread sends, timers and watched descriptors. A
 * shared table maps window ids to the owner's queue and handler; posting and sending look the
 * queue up there, and the owning thread takes work out through Peek and Wait. Sent calls run on
 * the owner's thread when it peeks, waits or is itself blocked in SendMessage, and the result
 * returns through a shared SentCall. Handlers and descriptor callbacks run with no lock held,
 * because they may re-enter these functions.
 */
#include "platform/uiqueue.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/sync.h"

namespace plat {

struct SentCall {
  Message message;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  intptr_t result = 0;

  // The first answer wins: a handler's result and a dropped window may race to finish the same
  // call, and later answers change nothing. A 0 from SendMessage's give-up path can't overwrite a
  // 7 already stored.
  void Finish(intptr_t r) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (done) return;
      done = true;
      result = r;
    }
    cv.notify_all();
  }
};

namespace {

// Queues are held weakly, so a window entry doesn't keep an ended thread's queue alive; an expired
// entry counts as no window. Handlers are shared so that one can be replaced or erased while it
// runs.
struct WindowTable {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::weak_ptr<MessageQueue>> windows;
  std::unordered_map<uint32_t, std::shared_ptr<MessageHandler>> procs;
  uint32_t next = 1;
  WindowHandle main;
};

WindowTable& Table() {
  static WindowTable* t = new WindowTable;  // outlives every thread's queue
  return *t;
}

bool Matches(const Message& m, WindowHandle window, unsigned first, unsigned last) {
  if (window && m.window != window) return false;
  if (first == 0 && last == 0) return true;
  return m.message >= first && m.message <= last;
}

// The signed difference survives a wrap of the tick counter, for gaps under 2^31 ms: due
// 0xFFFFFFF0 and now 5 give 21, so due; swapped they give -21, so not yet.
bool TimerDue(uint32_t due, uint32_t now) { return int32_t(now - due) >= 0; }

}  // namespace

MessageQueue::~MessageQueue() {
  for (auto& call : sent_) call->Finish(0);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void MessageQueue::Notify() {
  cv_.notify_all();
  const int fd = wakeFd_.load();
  if (fd >= 0) {
    const uint64_t one = 1;
    // A full counter already wakes the poll; nothing to do on failure.
    if (write(fd, &one, sizeof one) < 0) return;
  }
}

void MessageQueue::DrainWake() {
  const int fd = wakeFd_.load();
  uint64_t count;
  if (fd >= 0 && read(fd, &count, sizeof count) < 0) return;
}

// Watching a descriptor again replaces its callback. The watch list isn't guarded by mutex_, so
// this and UnwatchFd must run on the queue's own thread.
bool MessageQueue::WatchFd(int fd, std::function<void()> onReadable) {
  if (fd < 0 || !onReadable) return false;
  if (wakeFd_ < 0) {
    const int w = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w < 0) return false;
    wakeFd_ = w;
  }
  auto cb = std::make_shared<std::function<void()>>(std::move(onReadable));
  for (FdWatch& w : watches_)
    if (w.fd == fd) {
      w.onReadable = cb;
      return true;
    }
  watches_.push_back(FdWatch{fd, cb});
  return true;
}

bool MessageQueue::UnwatchFd(int fd) {
  auto it = std::find_if(watches_.begin(), watches_.end(), [fd](const FdWatch& w) { return w.fd == fd; });
  if (it == watches_.end()) return false;
  watches_.erase(it);
  return true;
}

// Returns true only if a callback ran; a wake through the eventfd, a time-out or a failed poll
// gives false, and Wait then looks again. Calls from inside a callback return at once, so
// callbacks don't nest.
bool MessageQueue::PollWatches(int timeoutMs) {
  if (inWatch_ || watches_.empty()) return false;
  std::vector<pollfd> fds;
  fds.push_back(pollfd{wakeFd_.load(), POLLIN, 0});
  for (const FdWatch& w : watches_) fds.push_back(pollfd{w.fd, POLLIN, 0});
  if (poll(fds.data(), fds.size(), timeoutMs) <= 0) return false;
  // Callbacks may watch or unwatch: run from a copy, each only while still watched.
  const std::vector<FdWatch> watches = watches_;
  bool ran = false;
  for (size_t i = 1; i < fds.size(); ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const FdWatch& w = watches[i - 1];
    // Comparing the callback pointer as well as the number skips a descriptor that an earlier
    // callback dropped and watched anew.
    if (std::none_of(watches_.begin(), watches_.end(),
                     [&](const FdWatch& x) { return x.fd == w.fd && x.onReadable == w.onReadable; }))
      continue;
    inWatch_ = true;
    (*w.onReadable)();
    inWatch_ = false;
    ran = true;
  }
  return ran;
}

void MessageQueue::Post(const Message& m) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(m);
  }
  Notify();
}

void MessageQueue::PostQuit(int exitCode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    quitCode_ = exitCode;
  }
  Notify();
}

// Looks for posted messages first, then a pending quit, then due timers, so a quit hides timers
// until it is removed. Timer messages aren't stored; they are made here.
bool MessageQueue::Peek(Message* out, WindowHandle window, unsigned first, unsigned last,
                        unsigned flags) {
  // Only the owner may run handlers and callbacks, and they run before the lock is taken because
  // they may post to this queue.
  if (ThreadQueue().get() == this) {
    RunSent();
    PollWatches(0);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = messages_.begin(); it != messages_.end(); ++it) {
    if (!Matches(*it, window, first, last)) continue;
    if (out) *out = *it;
    if (flags & PM_REMOVE) messages_.erase(it);
    return true;
  }
  if (quit_) {
    if (out) {
      *out = Message();
      out->message = WM_QUIT;
      out->wParam = uintptr_t(intptr_t(quitCode_));
    }
    if (flags & PM_REMOVE) quit_ = false;
    return true;
  }
  if (timers_.empty() || (!(first == 0 && last == 0) && (WM_TIMER < first || WM_TIMER > last)))
    return false;
  const uint32_t now = TickCount();
  for (Timer& t : timers_) {
    if ((window && t.window != window) || !TimerDue(t.due, now)) continue;
    if (out) {
      *out = Message();
      out->window = t.window;
      out->message = WM_TIMER;
      out->wParam = t.id;
    }
    // The next due time counts from now, so missed periods collapse into one: period 100, due
    // 1000, taken at 1350 gives one message and a new due time of 1450.
    if (flags & PM_REMOVE) t.due = now + t.period;
    return true;
  }
  return false;
}

uint32_t MessageQueue::NextTimerDueLocked(uint32_t now) const {
  uint32_t best = INFINITE;
  for (const Timer& t : timers_) {
    if (TimerDue(t.due, now)) return 0;
    best = std::min(best, t.due - now);
  }
  return best;
}

uint32_t MessageQueue::NextTimerDue() {
  std::lock_guard<std::mutex> lock(mutex_);
  return NextTimerDueLocked(TickCount());
}

// Returns true when a message, quit or due timer is waiting, or when a descriptor callback ran,
// which may leave nothing to peek; false only at the time-out. Each pass works out the shortest
// sleep, sleeps, and looks again from the start.
bool MessageQueue::Wait(uint32_t timeoutMs) {
  const bool own = ThreadQueue().get() == this;
  // The time-out is real time; timers go by the tick clock, which tests move.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const bool polling = own && !inWatch_ && !watches_.empty();
    if (polling) DrainWake();  // before looking, so a later post wakes the poll
    if (own) RunSent();
    if (polling && PollWatches(0)) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    if (quit_ || !messages_.empty()) return true;
    uint32_t waitMs = NextTimerDueLocked(TickCount());
    if (waitMs == 0) return true;
    // A call that arrived after RunSent but before the lock must be run first, or its sender would
    // wait through the whole sleep.
    if (own && !sent_.empty()) continue;
    if (timeoutMs != INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      waitMs = std::min<uint32_t>(waitMs, uint32_t(std::min<long long>(left, 0x7FFFFFFF)));
    }
    if (polling) {
      // poll can't release the mutex as the condition variable does, so it is dropped first; a
      // post in the gap leaves the eventfd readable and the poll returns at once.
      lock.unlock();
      // Timer waits are short slices of the tick clock, which tests move.
      if (PollWatches(waitMs == INFINITE ? -1 : int(std::min<uint32_t>(waitMs, 0x7FFFFFFF))))
        return true;
      continue;
    }
    auto ready = [this, own] { return quit_ || !messages_.empty() || (own && !sent_.empty()); };
    if (waitMs == INFINITE)
      cv_.wait(lock, ready);
    else
      cv_.wait_for(lock, std::chrono::milliseconds(waitMs), ready);
  }
}

// Senders waiting on the window get 0. Their calls are gathered under the lock and finished after
// it, so no call's mutex is taken while mutex_ is held.
void MessageQueue::Forget(WindowHandle window) {
  std::vector<std::shared_ptr<SentCall>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = messages_.begin(); it != messages_.end();)
      it = it->window == window ? messages_.erase(it) : it + 1;
    timers_.erase(std::remove_if(timers_.begin(), timers_.end(),
                                 [&](const Timer& t) { return t.window == window; }),
                  timers_.end());
    for (auto it = sent_.begin(); it != sent_.end();) {
      if ((*it)->message.window == window) {
        dropped.push_back(*it);
        it = sent_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& call : dropped) call->Finish(0);
}

// Setting an existing window and id pair restarts that timer with the new period instead of adding
// another; periods under USER_TIMER_MINIMUM are raised to it.
void MessageQueue::SetTimer(WindowHandle window, uintptr_t id, uint32_t periodMs) {
  periodMs = std::max(periodMs, USER_TIMER_MINIMUM);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t due = TickCount() + periodMs;
    auto it = std::find_if(timers_.begin(), timers_.end(),
                           [&](const Timer& t) { return t.window == window && t.id == id; });
    if (it != timers_.end()) {
      it->period = periodMs;
      it->due = due;
    } else {
      timers_.push_back(Timer{window, id, periodMs, due});
    }
  }
  Notify();
}

bool MessageQueue::KillTimer(WindowHandle window, uintptr_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(timers_.begin(), timers_.end(),
                         [&](const Timer& t) { return t.window == window && t.id == id; });
  if (it == timers_.end()) return false;
  timers_.erase(it);
  return true;
}

void MessageQueue::Send(const std::shared_ptr<SentCall>& call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(call);
  }
  Notify();
}

// Takes one call at a time and runs it unlocked, since the handler may send in turn and re-enter
// here; popping first keeps a nested pass from running the same call twice. A window without a
// handler answers 0.
bool MessageQueue::RunSent() {
  bool ran = false;
  for (;;) {
    std::shared_ptr<SentCall> call;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (sent_.empty()) return ran;
      call = sent_.front();
      sent_.pop_front();
    }
    intptr_t result = 0;
    CallWindowHandler(call->message, &result);
    call->Finish(result);
    ran = true;
  }
}

std::shared_ptr<MessageQueue> ThreadQueue() {
  thread_local std::shared_ptr<MessageQueue> queue = std::make_shared<MessageQueue>();
  return queue;
}

WindowHandle CreateWindowHandle() {
  std::shared_ptr<MessageQueue> q = ThreadQueue();
  WindowTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  // Handles are not reused while the counter has not wrapped, so a stale one
  // does not reach a new window.
  while (t.next == 0 || t.windows.count(t.next)) ++t.next;
  uint32_t id = t.next++;
  t.windows[id] = q;
  return WindowHandle::FromValue(id);
}

bool DestroyWindowHandle(WindowHandle window) {
  std::shared_ptr<MessageQueue> q;
  {
    WindowTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.windows.find(window.value());
    if (!window || it == t.windows.end()) return false;
    q = it->second.lock();
    t.windows.erase(it);
    t.procs.erase(window.value());
    if (t.main == window) t.main = WindowHandle();
  }
  if (q) q->Forget(window);
  return true;
}

std::shared_ptr<MessageQueue> WindowQueue(WindowHandle window) {
  WindowTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.windows.find(window.value());
  return it == t.windows.end() ? nullptr : it->second.lock();
}

bool IsWindowHandle(WindowHandle window) { return WindowQueue(window) != nullptr; }

bool SetWindowHandler(WindowHandle window, MessageHandler handler) {
  WindowTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!t.windows.count(window.value())) return false;
  if (handler)
    t.procs[window.value()] = std::make_shared<MessageHandler>(std::move(handler));
  else
    t.procs.erase(window.value());
  return true;
}

// The wrapper answers 0 to its caller. A null proc is passed on as a null handler, since wrapping
// it would install a handler that throws when called.
bool SetWindowProc(WindowHandle window, WindowProc proc) {
  if (!proc) return SetWindowHandler(window, nullptr);
  return SetWindowHandler(window, [proc = std::move(proc)](const Message& m) -> intptr_t {
    proc(m);
    return 0;
  });
}

// False, with the result set to 0, when there is no window or handler. The shared pointer copy
// keeps the handler alive if it replaces itself.
bool CallWindowHandler(const Message& m, intptr_t* result) {
  if (result) *result = 0;
  std::shared_ptr<MessageHandler> proc;
  {
    WindowTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.procs.find(m.window.value());
    if (!m.window || it == t.procs.end()) return false;
    proc = it->second;
  }
  // Outside the lock: a procedure may post, make or destroy windows.
  intptr_t r = (*proc)(m);
  if (result) *result = r;
  return true;
}

bool DispatchMessage(const Message& m) { return CallWindowHandler(m, nullptr); }

// Runs the handler directly when the window belongs to this thread, ahead of anything posted.
// Otherwise it queues the call and blocks until answered; a missing window gives 0.
intptr_t SendMessage(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<MessageQueue> q = WindowQueue(window);
  if (!q) return 0;
  Message m;
  m.window = window;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  std::shared_ptr<MessageQueue> own = ThreadQueue();
  if (q == own) {
    intptr_t result = 0;
    CallWindowHandler(m, &result);
    return result;
  }
  auto call = std::make_shared<SentCall>();
  call->message = m;
  q->Send(call);
  q.reset();  // the target's thread may end meanwhile; its queue then answers 0
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(call->mutex);
      // The wait is sliced to 10 ms so that this thread keeps serving calls sent to it; two
      // threads sending to each other would otherwise deadlock.
      if (call->cv.wait_for(lock, std::chrono::milliseconds(10), [&] { return call->done; }))
        return call->result;
    }
    own->RunSent();
    if (!IsWindowHandle(window)) {
      // The window is gone, so an answer may not come; if a result arrived just before, Finish
      // leaves it and that one is returned.
      call->Finish(0);
      std::lock_guard<std::mutex> lock(call->mutex);
      return call->result;
    }
  }
}

bool SetTimer(WindowHandle window, uintptr_t id, uint32_t periodMs) {
  std::shared_ptr<MessageQueue> q = WindowQueue(window);
  if (!q) return false;
  q->SetTimer(window, id, periodMs);
  return true;
}

bool KillTimer(WindowHandle window, uintptr_t id) {
  std::shared_ptr<MessageQueue> q = WindowQueue(window);
  return q && q->KillTimer(window, id);
}

bool PostMessage(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<MessageQueue> q = window ? WindowQueue(window) : ThreadQueue();
  if (!q) return false;
  Message m;
  m.window = window;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  q->Post(m);
  return true;
}

bool PeekMessage(Message* out, WindowHandle window, unsigned first, unsigned last, unsigned flags) {
  return ThreadQueue()->Peek(out, window, first, last, flags);
}

bool WaitMessage(uint32_t timeoutMs) { return ThreadQueue()->Wait(timeoutMs); }

void PostQuitMessage(int exitCode) { ThreadQueue()->PostQuit(exitCode); }

bool WatchThreadFd(int fd, std::function<void()> onReadable) {
  return ThreadQueue()->WatchFd(fd, std::move(onReadable));
}

bool UnwatchThreadFd(int fd) { return ThreadQueue()->UnwatchFd(fd); }

void SetMainWindow(WindowHandle window) {
  WindowTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.main = window;
}

// Checked on reading, not on setting: a main window whose thread has ended reads as null though
// its entry is still in the table.
WindowHandle MainWindow() {
  WindowTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.windows.find(t.main.value());
  if (!t.main || it == t.windows.end() || it->second.expired()) return WindowHandle();
  return t.main;
}

std::shared_ptr<MessageQueue> MainWindowQueue() { return WindowQueue(MainWindow()); }

}  // namespace plat
