// Time for the UI thread's waits in tests: a wait round of a Telset (one
// IsReadyForCommand, one pass of a registration wait) begins with a trace
// line; the ticker then posts a message to a window of that thread, the
// wait's own message pump hands it to the window, and the window moves the
// test clock on by one step and runs the test's hook. So every round of a
// wait that is not ended otherwise takes exactly one step, however fast the
// machine is, and the time-outs of minutes pass in a few hundred rounds.
//
// Uses the trace hook of telset_support.h (the capture sink must be
// installed). Make and destroy it on the UI thread.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/test_clock.h"
#include "platform/uiqueue.h"
#include "platform/winconst.h"
#include "telset_support.h"

namespace telset_test {

class WaitTicker {
 public:
  static constexpr unsigned kTick = plat::WM_USER + 0x77;

  WaitTicker(plat_test::TestClock& clock, uint32_t stepMs)
      : clock_(clock), step_(stepMs), thread_(std::this_thread::get_id()), window_(plat::CreateWindowHandle()) {
    plat::SetWindowProc(window_, [this](const plat::Message& m) {
      if (m.message != kTick) return;
      clock_.Advance(step_.load());
      const int round = ++rounds_;
      std::function<void(int)> hook;
      {
        std::lock_guard<std::mutex> lock(mu_);
        hook = hook_;
      }
      if (hook) hook(round);
    });
    previous_ = SetTraceHook([this](const std::string& line) {
      if (std::this_thread::get_id() == thread_ &&
          (EndsWith(line, "void  Telset::IsReadyForCommand() ") || EndsWith(line, "checking if registered ")))
        plat::PostMessage(window_, kTick, 0, 0);
    });
  }
  ~WaitTicker() {
    SetTraceHook(previous_);
    plat::DestroyWindowHandle(window_);
  }
  WaitTicker(const WaitTicker&) = delete;
  WaitTicker& operator=(const WaitTicker&) = delete;

  void set_Step(uint32_t ms) { step_ = ms; }
  // Runs on the UI thread after the round's step, with the round's number
  // (from 1).
  void OnRound(std::function<void(int round)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }
  int Rounds() const { return rounds_.load(); }
  void ResetRounds() { rounds_ = 0; }
  plat::WindowHandle window() const { return window_; }

 private:
  plat_test::TestClock& clock_;
  std::atomic<uint32_t> step_;
  const std::thread::id thread_;
  const plat::WindowHandle window_;
  std::atomic<int> rounds_{0};
  std::mutex mu_;
  std::function<void(int)> hook_;
  TraceHook previous_;
};

}  // namespace telset_test
