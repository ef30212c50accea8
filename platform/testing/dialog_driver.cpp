#include "platform/dialog_driver.h"

#include <atomic>
#include <sstream>

#include "platform/sync.h"

namespace plat {
namespace {
std::atomic<uint64_t> g_clock{DialogDriver::kStartTick};
std::atomic<DialogDriver*> g_driver{nullptr};
}  // namespace

uint64_t DialogDriver::Clock() { return g_clock.load(); }

void DialogDriver::SleepOnClock(uint32_t ms) {
  if (DialogDriver* d = g_driver.load()) {
    if (d->sleepObserver_) d->sleepObserver_(ms);
    d->slept_ += ms;
  }
  g_clock += ms;
}

DialogDriver::DialogDriver() {
  g_clock = kStartTick;
  g_driver = this;
  previousHook_ = SetModalIdleHook(this);
  previousClock_ = SetTickClockForTesting(&DialogDriver::Clock);
  previousSleep_ = SetSleepForTesting(&DialogDriver::SleepOnClock);
}

DialogDriver::~DialogDriver() {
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
  Step step = std::move(steps_.front());
  steps_.pop_front();
  step(modal);
  return true;
}

bool DialogDriver::Type(Dialog& d, int id, const std::string& text) {
  Control* c = d.Item(id);
  if (!c || c->kind() != ControlKind::kEdit || !c->Focusable()) return false;
  d.SetFocus(id);
  for (unsigned char ch : text) d.Send(WM_CHAR, ch, 0);
  return true;
}

bool DialogDriver::Click(Dialog& d, int id) { return d.ClickItem(id); }

void DialogDriver::PressEnter(Dialog& d) { d.Send(WM_KEYDOWN, VK_RETURN, 0); }
void DialogDriver::PressEscape(Dialog& d) { d.Send(WM_KEYDOWN, VK_ESCAPE, 0); }
void DialogDriver::CloseBox(Dialog& d) { d.Send(WM_CLOSE, 0, 0); }

void DialogDriver::DoubleClick(Dialog& d, Point p, unsigned keys) {
  d.Send(WM_LBUTTONDBLCLK, keys, MakePointParam(p.x, p.y));
}

uint32_t DialogDriver::Now() { return uint32_t(g_clock.load()); }

void DialogDriver::AdvanceTime(uint32_t ms) { g_clock += ms; }

void DialogDriver::Pump() {
  for (;;) {
    Message m;
    if (PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(int(intptr_t(m.wParam)));
        return;
      }
      DispatchMessage(m);
      continue;
    }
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
        << (c->enabled() ? "" : " disabled") << " check " << c->check() << " pos " << c->pos()
        << "\n";
  }
  return out.str();
}

}  // namespace plat
