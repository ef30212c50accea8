// Drives dialogs of the host as a user would, for tests. A driver installs
// itself as the calling thread's modal idle hook and puts in a test tick
// clock (and sleep) that only moves when told, so timers fire exactly when a
// test says.
//
// A modal dialog blocks its caller, so what the user does is given first as
// steps; each time a modal loop has nothing left to do it runs the next step
// with the innermost modal dialog. When a loop goes idle with no step left,
// the driver ends that dialog with kGaveUp (so a test never hangs) and notes
// it. Modeless dialogs are driven directly and Pump() runs their messages.
//
// The actions are synchronous: the dialog has handled them when they return.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/dialog.h"
#include "platform/sync.h"

namespace plat {

class DialogDriver : public ModalIdleHook {
 public:
  static constexpr int kGaveUp = -2;
  static constexpr uint32_t kStartTick = 100000;

  DialogDriver();
  ~DialogDriver() override;
  DialogDriver(const DialogDriver&) = delete;
  DialogDriver& operator=(const DialogDriver&) = delete;

  using Step = std::function<void(Dialog&)>;
  void Then(Step step);
  bool StepsDone() const { return steps_.empty(); }
  // How many modal loops were ended for want of a step.
  int GaveUp() const { return gaveUp_; }

  // User input, answered false when the control cannot take it.
  // Types at the caret of the edit (focusing it first).
  static bool Type(Dialog& d, int id, const std::string& text);
  static bool Click(Dialog& d, int id);
  static void PressEnter(Dialog& d);
  static void PressEscape(Dialog& d);
  static void CloseBox(Dialog& d);
  // A double-click at a client point with MK_* keys held.
  static void DoubleClick(Dialog& d, Point p, unsigned keys);

  // The test clock.
  static uint32_t Now();
  // Moves the clock; due timers fire when the thread's queue is next read
  // (a modal loop, or Pump()).
  static void AdvanceTime(uint32_t ms);
  // Runs every waiting message (timers among them) and paint of this thread.
  static void Pump();

  // plat::Sleep moves the test clock; `observer` (when given) runs first on
  // the sleeping thread with the time asked.
  void OnSleep(std::function<void(uint32_t)> observer) { sleepObserver_ = std::move(observer); }
  uint32_t Slept() const { return slept_; }

  // Every control's state, one line each, for failure messages.
  static std::string Describe(const Dialog& d);

  bool OnModalIdle(Dialog& modal) override;

 private:
  static void SleepOnClock(uint32_t ms);
  static uint64_t Clock();

  std::deque<Step> steps_;
  int gaveUp_ = 0;
  ModalIdleHook* previousHook_ = nullptr;
  TickClock previousClock_ = nullptr;
  SleepFunction previousSleep_ = nullptr;
  std::function<void(uint32_t)> sleepObserver_;
  uint32_t slept_ = 0;
};

}  // namespace plat
