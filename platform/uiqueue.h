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
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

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

class MessageQueue {
 public:
  void Post(const Message& m);
  void PostQuit(int exitCode);
  // The first waiting message for `window` (any when null) whose number lies
  // in [first, last] (every number when both are 0); WM_QUIT when none and a
  // quit is pending. PM_REMOVE in `flags` takes it out of the queue.
  bool Peek(Message* out, WindowHandle window, unsigned first, unsigned last, unsigned flags);
  // Blocks until a message or a quit is waiting, at most `timeoutMs`
  // (INFINITE: no limit). True when one is waiting.
  bool Wait(uint32_t timeoutMs);
  // Drops the waiting messages of a window that is going away.
  void Forget(WindowHandle window);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> messages_;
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

// Window procedures: DispatchMessage hands a message to the procedure of its
// window. A dialog host installs them; a window without one drops messages.
using WindowProc = std::function<void(const Message&)>;
bool SetWindowProc(WindowHandle window, WindowProc proc);
// False when the message has no window or its window has no procedure.
bool DispatchMessage(const Message& m);

// The application's main window; a null handle clears it. MainWindow() is
// null when none is set or it has been destroyed.
void SetMainWindow(WindowHandle window);
WindowHandle MainWindow();
std::shared_ptr<MessageQueue> MainWindowQueue();

}  // namespace plat
