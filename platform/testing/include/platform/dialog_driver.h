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
#include "platform/property_sheet.h"
#include "platform/sync.h"
#include "platform/window_host.h"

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
  // Types at the caret of the edit, or of the combo box's edit field
  // (focusing it first).
  static bool Type(Dialog& d, int id, const std::string& text);
  static bool Click(Dialog& d, int id);
  static void PressEnter(Dialog& d);
  static void PressEscape(Dialog& d);
  static void CloseBox(Dialog& d);
  // A double-click at a client point with MK_* keys held.
  static void DoubleClick(Dialog& d, Point p, unsigned keys);
  // Focuses the control and presses and releases a key on it (a trackbar's
  // arrows, Page Up/Down, Home, End).
  static bool PressKey(Dialog& d, int id, unsigned vk);
  // Trackbars: drags the thumb through the positions and lets go; clicks
  // the channel beside the thumb.
  static bool DragTrackbar(Dialog& d, int id, const std::vector<int>& positions);
  static bool ClickTrackbarChannel(Dialog& d, int id, bool towardsMax);
  // Opens the combo box's list and picks item `index`.
  static bool PickComboItem(Dialog& d, int id, int index);
  // Clicks (double-clicks) row `item` of a list control with MK_* keys.
  static bool ClickListItem(Dialog& d, int id, int item, unsigned keys = 0);
  static bool DoubleClickListItem(Dialog& d, int id, int item);
  // Property sheets (false when `sheet` is none): a tab's click, a button
  // (IDOK, IDCANCEL, ID_APPLY_NOW).
  static bool SwitchPage(Dialog& sheet, int index);
  static bool PressSheetButton(Dialog& sheet, int id);
  // Opens popup `index` of the menu bar (the system menu) as a user would:
  // the dialog hears WM_INITMENUPOPUP and may update it. Null when none.
  static Menu* OpenMenu(Dialog& d, unsigned index);
  static Menu* OpenSystemMenu(Dialog& d);
  // Chooses a menu item: WM_COMMAND (WM_SYSCOMMAND for the system menu)
  // when the item exists and is enabled.
  static bool ChooseMenuItem(Dialog& d, unsigned id);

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

// A window host that notes what it is told, one line an event, and is the
// calling thread's host while it lives:
//   created <w>, destroyed <w>, shown <w>, hidden <w>, moved <w>,
//   invalidated <w>, enabled <w>, disabled <w>, caption <w>,
//   text <w>:<id>, state <w>:<id>, selection <w>:<id>,
//   focus <w>:<lost id>-><gained id> (0 for none)
// where <w> is a dialog's layout number (the handle's value for other
// windows).
class RecordingWindowHost : public WindowHost {
 public:
  RecordingWindowHost();
  ~RecordingWindowHost() override;
  RecordingWindowHost(const RecordingWindowHost&) = delete;
  RecordingWindowHost& operator=(const RecordingWindowHost&) = delete;

  const std::vector<std::string>& events() const { return events_; }
  void Clear() { events_.clear(); }
  // The events that begin with `prefix`.
  std::vector<std::string> Matching(const std::string& prefix) const;

  void WindowCreated(Window& w) override { Note("created", w); }
  void WindowDestroyed(Window& w) override { Note("destroyed", w); }
  void WindowShown(Window& w, bool visible) override { Note(visible ? "shown" : "hidden", w); }
  void WindowMoved(Window& w, const Rect&) override { Note("moved", w); }
  void WindowInvalidated(Window& w, const Rect&) override { Note("invalidated", w); }
  void WindowEnabled(Window& w, bool on) override { Note(on ? "enabled" : "disabled", w); }
  void WindowCaptionChanged(Window& w) override { Note("caption", w); }
  void ControlTextChanged(Window& w, Control& c) override { Note("text", w, &c); }
  void ControlStateChanged(Window& w, Control& c) override { Note("state", w, &c); }
  void ControlSelectionChanged(Window& w, Control& c) override { Note("selection", w, &c); }
  void FocusChanged(Window& w, Control* lost, Control* gained) override;

 private:
  void Note(const char* what, Window& w, const Control* c = nullptr);

  std::vector<std::string> events_;
  WindowHost* previous_ = nullptr;
};

}  // namespace plat
