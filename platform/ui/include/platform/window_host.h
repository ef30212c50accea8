// The seam between the dialog model and whatever shows it. Each UI thread
// has one window host; the model tells it what changed, as it changes, and
// the host shows it (an on-screen front end) or ignores it (the headless
// host, the default and the one unit tests use). A host feeds the user's
// input back by posting or sending messages to the windows, as a user's
// keyboard and mouse would.
//
// A host with its own event source (a display connection) answers its
// descriptor from EventFd(); while it is the thread's host, the thread's
// message waits also return when that descriptor is readable, after calling
// ProcessEvents() on the thread.
#pragma once

#include "platform/graphics.h"

namespace plat {

class Window;
class Control;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Windows. Created comes once the window and its controls exist; destroyed
  // while its handle is still valid.
  virtual void WindowCreated(Window&) {}
  virtual void WindowDestroyed(Window&) {}
  virtual void WindowShown(Window&, bool /*visible*/) {}
  // Moved or resized: the new window rectangle, in screen coordinates.
  virtual void WindowMoved(Window&, const Rect&) {}
  // A part of the client area waits to be painted.
  virtual void WindowInvalidated(Window&, const Rect&) {}
  virtual void WindowEnabled(Window&, bool /*enabled*/) {}
  virtual void WindowCaptionChanged(Window&) {}

  // Controls of a window. State: enabled, visible, checked, position, range,
  // rectangle, items (the control's own accessors give the values).
  virtual void ControlTextChanged(Window&, Control&) {}
  virtual void ControlStateChanged(Window&, Control&) {}
  // An edit's text selection, a combo box's or list's selected items, a
  // trackbar's selection range.
  virtual void ControlSelectionChanged(Window&, Control&) {}
  // The window's focused control moved; either side may be null.
  virtual void FocusChanged(Window&, Control* /*lost*/, Control* /*gained*/) {}

  // A descriptor to wait on, -1 for none; read when the host is installed.
  virtual int EventFd() { return -1; }
  virtual void ProcessEvents() {}
};

// The host that shows nothing.
WindowHost& HeadlessWindowHost();
// The calling thread's host: the headless one unless one was installed.
WindowHost& ThreadWindowHost();
// Installs `host` (null: back to the headless one) for the calling thread
// and watches its EventFd(); answers the one replaced (null for headless).
// The caller keeps the host alive while it is installed.
WindowHost* SetThreadWindowHost(WindowHost* host);

}  // namespace plat
