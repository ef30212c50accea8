/*
 * Plays the user for dialogs under test and records what a window host is told. Steps queued with
 * Then are run one at a time by OnModalIdle, which ends the dialog with kGaveUp once the queue is
 * empty. The input helpers look up a control, refuse it if it is missing, of the wrong kind or not
 * focusable, then focus it and act through messages or the control's own methods. Time is a
 * process-wide counter that moves only through SleepOnClock and AdvanceTime. RecordingWindowHost
 * turns each notification into a line of text that tests can search by prefix.
 */
#include "platform/dialog_driver.h"

#include <atomic>
#include <sstream>

#include "platform/sync.h"

namespace plat {
namespace {
// File-level because the clock and sleep hooks are plain static functions with no driver argument;
// SleepOnClock reaches the current driver through g_driver.
std::atomic<uint64_t> g_clock{DialogDriver::kStartTick};
std::atomic<DialogDriver*> g_driver{nullptr};
}  // namespace

uint64_t DialogDriver::Clock() { return g_clock.load(); }

void DialogDriver::SleepOnClock(uint32_t ms) {
  if (DialogDriver* d = g_driver.load()) {
    // The observer runs before the clock moves, so Now() inside it still gives the time at which
    // the sleep began.
    if (d->sleepObserver_) d->sleepObserver_(ms);
    d->slept_ += ms;
  }
  g_clock += ms;
}

DialogDriver::DialogDriver() {
  // Set before the hooks go in, so the first tick read through them is already kStartTick,
  // whatever an earlier driver left behind.
  g_clock = kStartTick;
  g_driver = this;
  previousHook_ = SetModalIdleHook(this);
  previousClock_ = SetTickClockForTesting(&DialogDriver::Clock);
  previousSleep_ = SetSleepForTesting(&DialogDriver::SleepOnClock);
}

DialogDriver::~DialogDriver() {
  // The saved hooks go back in the reverse of the order in which the constructor replaced them.
  SetSleepForTesting(previousSleep_);
  SetTickClockForTesting(previousClock_);
  SetModalIdleHook(previousHook_);
  g_driver = nullptr;
}

void DialogDriver::Then(Step step) { steps_.push_back(std::move(step)); }

bool DialogDriver::OnModalIdle(Dialog& modal) {
  if (steps_.empty()) {
    ++gaveUp_;
    modal.EndDialog(kGaveUp);
    return true;
  }
  // The step leaves the queue before it runs. It may open another modal dialog, whose idle call
  // re-enters here and must find the following step, or it may call Then itself.
  Step step = std::move(steps_.front());
  steps_.pop_front();
  step(modal);
  return true;
}

bool DialogDriver::Type(Dialog& d, int id, const std::string& text) {
  Control* c = d.Item(id);
  const auto* combo = dynamic_cast<const ComboBox*>(c);
  // A combo box counts only if it has an edit field; one that is a pure list is refused.
  if (!c || !(dynamic_cast<Edit*>(c) || (combo && combo->hasEdit())) || !c->Focusable()) return false;
  d.SetFocus(id);
  // Unsigned, so a byte such as 0xE9 is sent as 233 and not sign-extended to a negative value.
  for (unsigned char ch : text) d.Send(WM_CHAR, ch, 0);
  return true;
}

bool DialogDriver::PressKey(Dialog& d, int id, unsigned vk) {
  Control* c = d.Item(id);
  if (!c || !c->Focusable()) return false;
  d.SetFocus(id);
  d.Send(WM_KEYDOWN, vk, 0);
  d.Send(WM_KEYUP, vk, 0);
  return true;
}

bool DialogDriver::DragTrackbar(Dialog& d, int id, const std::vector<int>& positions) {
  Trackbar* t = d.ItemAs<Trackbar>(id);
  if (!t || !t->Focusable()) return false;
  d.SetFocus(id);
  t->DragThumb(positions);
  return true;
}

bool DialogDriver::ClickTrackbarChannel(Dialog& d, int id, bool towardsMax) {
  Trackbar* t = d.ItemAs<Trackbar>(id);
  if (!t || !t->Focusable()) return false;
  d.SetFocus(id);
  t->ClickChannel(towardsMax);
  return true;
}

bool DialogDriver::PickComboItem(Dialog& d, int id, int index) {
  ComboBox* c = d.ItemAs<ComboBox>(id);
  if (!c || !c->Focusable()) return false;
  d.SetFocus(id);
  // Focus has already moved even if Pick refuses the index.
  return c->Pick(index);
}

bool DialogDriver::ClickListItem(Dialog& d, int id, int item, unsigned keys) {
  ListControl* l = d.ItemAs<ListControl>(id);
  if (!l || !l->Focusable()) return false;
  d.SetFocus(id);
  l->ClickItem(item, keys);
  return true;
}

bool DialogDriver::DoubleClickListItem(Dialog& d, int id, int item) {
  ListControl* l = d.ItemAs<ListControl>(id);
  if (!l || !l->Focusable()) return false;
  d.SetFocus(id);
  l->DoubleClickItem(item);
  return true;
}

bool DialogDriver::SwitchPage(Dialog& sheet, int index) {
  auto* s = dynamic_cast<PropertySheet*>(&sheet);
  return s && s->SetActivePage(index);
}

bool DialogDriver::PressSheetButton(Dialog& sheet, int id) {
  auto* s = dynamic_cast<PropertySheet*>(&sheet);
  return s && s->PressButton(id);
}

Menu* DialogDriver::OpenMenu(Dialog& d, unsigned index) {
  Menu* bar = d.GetMenu();
  Menu* popup = bar ? bar->GetSubMenu(index) : nullptr;
  if (!popup) return nullptr;
  // The low word of the last parameter is the popup's position and the high word is 0, which marks
  // it as not the system menu.
  d.Send(WM_INITMENUPOPUP, reinterpret_cast<uintptr_t>(popup), intptr_t(index & 0xFFFF));
  return popup;
}

Menu* DialogDriver::OpenSystemMenu(Dialog& d) {
  Menu& sys = d.GetSystemMenu();
  // A high word of 1 (the value 65536) tells the dialog that this is the system menu.
  d.Send(WM_INITMENUPOPUP, reinterpret_cast<uintptr_t>(&sys), intptr_t(1) << 16);
  return &sys;
}

bool DialogDriver::ChooseMenuItem(Dialog& d, unsigned id) {
  // The menu bar wins: an id found there but disabled is refused without trying the system menu.
  if (Menu* bar = d.GetMenu(); bar && bar->GetItemState(id, MF_BYCOMMAND) != Menu::kNoItem) {
    if (!bar->IsEnabled(id, MF_BYCOMMAND)) return false;
    d.Send(WM_COMMAND, MakeCommandParam(int(id), 0), 0);
    return true;
  }
  Menu& sys = d.GetSystemMenu();
  if (!sys.IsEnabled(id, MF_BYCOMMAND)) return false;
  d.Send(WM_SYSCOMMAND, id, 0);
  return true;
}

bool DialogDriver::Click(Dialog& d, int id) { return d.ClickItem(id); }

void DialogDriver::PressEnter(Dialog& d) { d.Send(WM_KEYDOWN, VK_RETURN, 0); }
void DialogDriver::PressEscape(Dialog& d) { d.Send(WM_KEYDOWN, VK_ESCAPE, 0); }
void DialogDriver::CloseBox(Dialog& d) { d.Send(WM_CLOSE, 0, 0); }

void DialogDriver::DoubleClick(Dialog& d, Point p, unsigned keys) {
  d.Send(WM_LBUTTONDBLCLK, keys, MakePointParam(p.x, p.y));
}

// Keeps the low 32 bits, so the result wraps to 0 after 4294967295 ms; compare times by unsigned
// difference.
uint32_t DialogDriver::Now() { return uint32_t(g_clock.load()); }

void DialogDriver::AdvanceTime(uint32_t ms) { g_clock += ms; }

void DialogDriver::Pump() {
  for (;;) {
    Message m;
    if (PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        // Posted again because PeekMessage has removed it, and the loop that should end on it has
        // yet to see it.
        PostQuitMessage(int(intptr_t(m.wParam)));
        return;
      }
      DispatchMessage(m);
      continue;
    }
    // Paints only when no message waits, then loops, since painting may have queued more messages.
    if (!Window::PaintPending()) return;
  }
}

std::string DialogDriver::Describe(const Dialog& d) {
  std::ostringstream out;
  const Rect w = d.WindowRect();
  out << "dialog " << d.layoutId() << " \"" << d.caption() << "\" at (" << w.left << "," << w.top
      << ")-(" << w.right << "," << w.bottom << ")" << (d.IsVisible() ? "" : " hidden")
      << " focus " << d.FocusId() << "\n";
  for (const auto& c : d.Controls()) {
    const Rect& r = c->rect();
    out << "  " << c->id() << " \"" << c->text() << "\" (" << r.left << "," << r.top << ")-("
        << r.right << "," << r.bottom << ")" << (c->visible() ? "" : " hidden")
        << (c->enabled() ? "" : " disabled") << c->DescribeState() << "\n";
  }
  return out.str();
}

// ---- recording host -------------------------------------------------------

RecordingWindowHost::RecordingWindowHost() { previous_ = SetThreadWindowHost(this); }

RecordingWindowHost::~RecordingWindowHost() { SetThreadWindowHost(previous_); }

std::vector<std::string> RecordingWindowHost::Matching(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& e : events_)
    if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
  return out;
}

namespace {
std::string WindowName(Window& w) {
  if (auto* d = dynamic_cast<Dialog*>(&w)) return std::to_string(d->layoutId());
  return "#" + std::to_string(w.handle().value());
}
}  // namespace

void RecordingWindowHost::Note(const char* what, Window& w, const Control* c) {
  std::string e = std::string(what) + " " + WindowName(w);
  if (c) e += ":" + std::to_string(c->id());
  // Gives lines such as "text 120:5" for control 5 of layout 120, or "moved 120" when no control
  // is involved.
  events_.push_back(e);
}

void RecordingWindowHost::FocusChanged(Window& w, Control* lost, Control* gained) {
  events_.push_back("focus " + WindowName(w) + ":" + std::to_string(lost ? lost->id() : 0) + "->" +
                    std::to_string(gained ? gained->id() : 0));
}

}  // namespace plat
