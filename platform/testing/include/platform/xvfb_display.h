// A virtual X display for tests of the on-screen front end: an Xvfb of the
// test's own on a free display number, stopped when the object goes, and
// the X tools a person's actions are made with (xdotool, ImageMagick).
//
//   const plat_test::XvfbDisplay& x = plat_test::XvfbDisplay::Shared();
//   if (!x.ok()) GTEST_SKIP() << x.why();
//
// While it lives, DISPLAY names it and QT_QPA_PLATFORM is "xcb". Xvfb ends
// with the test process, however that ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/test_dirs.h"

namespace plat_test {

class XvfbDisplay {
 public:
  XvfbDisplay();
  ~XvfbDisplay();
  // One display for the whole test process, made on first use: a display
  // connection, once opened, lasts as long as the process.
  static const XvfbDisplay& Shared();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return pid_ > 0; }
  // Why there is no display (Xvfb missing, or it did not start).
  const std::string& why() const { return why_; }
  // ":<number>"
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string why_, name_;
  std::unique_ptr<ScopedEnv> display_, platform_;
};

// Whether a program of that name is on the PATH.
bool HaveTool(const std::string& name);
// Runs a program (found on the PATH) and waits for it, at most `timeoutMs`
// (it is killed then); its standard output in *out. True when it exited 0.
bool RunTool(const std::vector<std::string>& argv, std::string* out = nullptr, int timeoutMs = 20000);
// The X window whose name is exactly `name` (xdotool search), waiting for it
// to be shown; 0 when none appears within the deadline.
uint64_t WaitForWindow(const std::string& name);
// Whether the window is still mapped (viewable).
bool WindowMapped(uint64_t window);
// The window's position and size on the screen.
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};
bool GetWindowGeometry(uint64_t window, WindowGeometry* g);
// Clicks the left button at a point of the window (its client area).
bool ClickAt(uint64_t window, int x, int y, const std::vector<std::string>& modifiers = {});
// Asks the window to close, as a window manager's close box does
// (WM_DELETE_WINDOW).
bool RequestClose(uint64_t window);
// Gives the window the keyboard and acts, again until the window has gone:
// a window just shown may not take the first keys yet. False when it stays.
bool ActUntilGone(uint64_t window, const std::function<void()>& act);
// Asks every window shown on the display to close: a test that gives up
// ends a message box or file dialog left up, which no dialog's modal loop
// runs.
void RequestCloseAll();

}  // namespace plat_test
