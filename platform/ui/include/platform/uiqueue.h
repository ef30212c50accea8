// Message queues for the UI: every thread that asks has one queue; windows
// belong to the queue of the thread that made them, and a window handle is
// a small number that stays safe to hold after the window is gone (posting
// to it then fails). Anything may be posted from any thread; peeking and
// waiting happen on the queue's own thread. This is the base a dialog host
// (windows with controls, sent messages, timers, modal loops) builds on.
//
// Quit works as the system's: PostQuitMessage marks the calling thread's
// queue, and once no posted message matches, a peek answers WM_QUIT (window
// null, wParam the exit code) whatever window or message range it filters.
//
// Sent messages: SendMessage to a window of the calling thread calls its
// handler at once; to a window of another thread it queues the call there
// and waits for the answer. A queue runs the calls sent to it whenever its
// own thread peeks or waits (they are never returned by a peek), and a
// thread waiting for an answer runs the calls sent to it meanwhile, so two
// threads sending to each other do not lock up.
//
// Timers: a due timer of a window is answered by a peek as WM_TIMER (wParam
// the timer id) once no posted message and no quit matches; it is then due
// again a period later, counted on TickCount (platform/sync.h), so tests that
// move the tick clock move the timers. Missed periods are not queued up.
//
// Front ends: a queue can watch file descriptors (a display connection, a
// pipe). Whenever its own thread peeks or waits and a watched descriptor is
// readable, the queue calls that watch's callback on its thread (never from
// inside another callback), and a wait returns after it, so the front end
// turns its events into posted messages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/winconst.h"

namespace plat {

class WindowHandle {
 public:
  constexpr WindowHandle() = default;
  static constexpr WindowHandle FromValue(uint32_t v) { return WindowHandle(v); }
  constexpr uint32_t value() const { return id_; }
  constexpr explicit operator bool() const { return id_ != 0; }
  constexpr bool operator==(WindowHandle o) const { return id_ == o.id_; }
  constexpr bool operator!=(WindowHandle o) const { return id_ != o.id_; }

 private:
  constexpr explicit WindowHandle(uint32_t v) : id_(v) {}
  uint32_t id_ = 0;
};

struct Message {
  WindowHandle window;  // null for a message to the thread (WM_QUIT among them)
  unsigned message = WM_NULL;
  uintptr_t wParam = 0;
  intptr_t lParam = 0;
};

// A message sent across threads, waiting for its answer.
struct SentCall;

class MessageQueue {
 public:
  MessageQueue() = default;
  ~MessageQueue();  // calls never run are answered with 0
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  void Post(const Message& m);
  void PostQuit(int exitCode);
  // The first waiting message for `window` (any when null) whose number lies
  // in [first, last] (every number when both are 0); WM_QUIT when none and a
  // quit is pending, then a due timer's WM_TIMER. PM_REMOVE in `flags` takes
  // it out of the queue (a timer: due again a period later). Runs the calls sent to this queue first (on the queue's own thread only).
  bool Peek(Message* out, WindowHandle window, unsigned first, unsigned last, unsigned flags);
  // Blocks until a message, a quit or a due timer is waiting, at most
  // `timeoutMs` (INFINITE: no limit), running sent calls as they come. True
  // when one is waiting, or when a watched descriptor's callback ran.
  bool Wait(uint32_t timeoutMs);
  // Watches `fd` for reading (on the queue's own thread only); a second
  // watch of the same descriptor replaces the first. False for a negative
  // descriptor or when no wake-up channel can be made.
  bool WatchFd(int fd, std::function<void()> onReadable);
  bool UnwatchFd(int fd);
  // Drops the waiting messages and timers of a window that is going away;
  // calls sent to it are answered with 0.
  void Forget(WindowHandle window);

  // Timers of windows on this queue. A period below USER_TIMER_MINIMUM is
  // raised to it. Setting a running timer again restarts it.
  void SetTimer(WindowHandle window, uintptr_t id, uint32_t periodMs);
  bool KillTimer(WindowHandle window, uintptr_t id);
  // Milliseconds until the next timer is due (0: one is due now); INFINITE
  // when no timer runs.
  uint32_t NextTimerDue();

  void Send(const std::shared_ptr<SentCall>& call);
  // Runs the calls sent to this queue; true when one ran.
  bool RunSent();

 private:
  struct Timer {
    WindowHandle window;
    uintptr_t id;
    uint32_t period;
    uint32_t due;
  };
  struct FdWatch {
    int fd;
    std::shared_ptr<std::function<void()>> onReadable;
  };
  uint32_t NextTimerDueLocked(uint32_t now) const;
  // Wakes a waiting thread, in a condition wait or a poll.
  void Notify();
  void DrainWake();
  // Polls the watched descriptors up to `timeoutMs` (-1: no limit), and the
  // wake-up channel with them; runs the callbacks of the readable ones.
  // True when a callback ran.
  bool PollWatches(int timeoutMs);

  std::vector<FdWatch> watches_;  // the queue's own thread only
  bool inWatch_ = false;
  std::atomic<int> wakeFd_{-1};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> messages_;
  std::deque<std::shared_ptr<SentCall>> sent_;
  std::vector<Timer> timers_;
  bool quit_ = false;
  int quitCode_ = 0;
};

// The calling thread's queue, made on first use.
std::shared_ptr<MessageQueue> ThreadQueue();

// A new window on the calling thread's queue.
WindowHandle CreateWindowHandle();
// False when there is no such window. Its waiting messages are dropped.
bool DestroyWindowHandle(WindowHandle window);
bool IsWindowHandle(WindowHandle window);
// The queue a window belongs to; null when the window (or its thread) is gone.
std::shared_ptr<MessageQueue> WindowQueue(WindowHandle window);

// To a window's queue, or with a null window to the calling thread's queue.
// False when the window is gone.
bool PostMessage(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam);
// MessageQueue::Peek on the calling thread's queue.
bool PeekMessage(Message* out, WindowHandle window, unsigned first, unsigned last, unsigned flags);
// MessageQueue::Wait on the calling thread's queue.
bool WaitMessage(uint32_t timeoutMs);
void PostQuitMessage(int exitCode);
// MessageQueue::WatchFd / UnwatchFd on the calling thread's queue.
bool WatchThreadFd(int fd, std::function<void()> onReadable);
bool UnwatchThreadFd(int fd);

// Window procedures: DispatchMessage hands a message to the procedure of its
// window. A dialog host installs them; a window without one drops messages.
// A handler is a procedure with an answer (what SendMessage returns).
using WindowProc = std::function<void(const Message&)>;
using MessageHandler = std::function<intptr_t(const Message&)>;
bool SetWindowProc(WindowHandle window, WindowProc proc);
bool SetWindowHandler(WindowHandle window, MessageHandler handler);
// False when the message has no window or its window has no procedure.
bool DispatchMessage(const Message& m);
// As DispatchMessage, with the handler's answer in *result (0 for a plain
// procedure).
bool CallWindowHandler(const Message& m, intptr_t* result);

// The window's answer; 0 when the window is gone or has no procedure (also
// when it goes away before its thread took the call).
intptr_t SendMessage(WindowHandle window, unsigned message, uintptr_t wParam, intptr_t lParam);

// Timers on the queue of the window's thread; false when the window is gone
// (or, for KillTimer, no such timer runs).
bool SetTimer(WindowHandle window, uintptr_t id, uint32_t periodMs);
bool KillTimer(WindowHandle window, uintptr_t id);

// The application's main window; a null handle clears it. MainWindow() is
// null when none is set or it has been destroyed.
void SetMainWindow(WindowHandle window);
WindowHandle MainWindow();
std::shared_ptr<MessageQueue> MainWindowQueue();

}  // namespace plat
