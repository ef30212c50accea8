/*
 * Gives each thread a message queue and routes posts to it by window handle. A process-wide table
 * maps window ids to queues and procedures; PostMessage finds the queue there, the owning thread
 * takes messages with PeekMessage and WaitMessage, and DispatchMessage runs the window's
 * procedure. The table's mutex and a queue's mutex are taken one after the other, not nested.
 */
#include "platform/uiqueue.h"

#include <chrono>
#include <unordered_map>

namespace plat {
namespace {

// Weak queue pointers let a thread's queue die with the thread, after which its windows count as
// gone although their entries remain until destroyed.
struct WindowTable {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::weak_ptr<MessageQueue>> windows;
  std::unordered_map<uint32_t, std::shared_ptr<WindowProc>> procs;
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

}  // namespace

void MessageQueue::Post(const Message& m) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(m);
  }
  cv_.notify_all();
}

// Sets a flag instead of queueing, so messages already posted are still found first, and a second
// quit before the first is taken replaces its exit code.
void MessageQueue::PostQuit(int exitCode) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    quitCode_ = exitCode;
  }
  cv_.notify_all();
}

// Scans from the oldest message and skips those the filter rejects, leaving their order alone.
// Without PM_REMOVE the message or the quit stays and the next peek can find it again.
bool MessageQueue::Peek(Message* out, WindowHandle window, unsigned first, unsigned last,
                        unsigned flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = messages_.begin(); it != messages_.end(); ++it) {
    if (!Matches(*it, window, first, last)) continue;
    if (out) *out = *it;
    if (flags & PM_REMOVE) messages_.erase(it);
    return true;
  }
  if (!quit_) return false;
  if (out) {
    *out = Message();
    out->message = WM_QUIT;
    out->wParam = uintptr_t(intptr_t(quitCode_));
  }
  if (flags & PM_REMOVE) quit_ = false;
  return true;
}

// The predicate ignores filters, so true doesn't promise that a filtered peek will find something.
// It also covers a post made before the wait began and spurious wake-ups.
bool MessageQueue::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [this] { return quit_ || !messages_.empty(); };
  if (timeoutMs == INFINITE) {
    cv_.wait(lock, ready);
    return true;
  }
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

void MessageQueue::Forget(WindowHandle window) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = messages_.begin(); it != messages_.end();)
    it = it->window == window ? messages_.erase(it) : it + 1;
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
  // After 0xFFFFFFFF the counter wraps to 0, the null handle, which the loop above skips on the
  // next call.
  uint32_t id = t.next++;
  t.windows[id] = q;
  return WindowHandle::FromValue(id);
}

// The entry is erased first, so later lookups fail, then Forget drops what was waiting; the queue
// is locked only after the table is released.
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

bool SetWindowProc(WindowHandle window, WindowProc proc) {
  WindowTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (!t.windows.count(window.value())) return false;
  if (proc)
    t.procs[window.value()] = std::make_shared<WindowProc>(std::move(proc));
  else
    t.procs.erase(window.value());
  return true;
}

// Holding a shared copy keeps the procedure alive if it replaces itself or destroys its own window
// while running.
bool DispatchMessage(const Message& m) {
  std::shared_ptr<WindowProc> proc;
  {
    WindowTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.procs.find(m.window.value());
    if (!m.window || it == t.procs.end()) return false;
    proc = it->second;
  }
  // Outside the lock: a procedure may post, make or destroy windows.
  (*proc)(m);
  return true;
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

void SetMainWindow(WindowHandle window) {
  WindowTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.main = window;
}

// SetMainWindow stores its handle unchecked, so the test is made here: an unknown id or an ended
// owner thread gives a null handle.
WindowHandle MainWindow() {
  WindowTable& t = Table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.windows.find(t.main.value());
  if (!t.main || it == t.windows.end() || it->second.expired()) return WindowHandle();
  return t.main;
}

std::shared_ptr<MessageQueue> MainWindowQueue() { return WindowQueue(MainWindow()); }

}  // namespace plat
