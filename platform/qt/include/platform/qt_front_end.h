// The on-screen front end: Qt Widgets showing the dialog model of one UI
// thread. Every window of that thread becomes a real top-level window (a
// property page sits inside its sheet), every control a widget placed from
// its layout; what the user does comes back as messages posted to the
// windows (keys, mouse, the close box, menu commands), or as the user input
// of a control (a trackbar's drag and page steps, a combo box's pick, a list's
// click) run from the thread's queue, so a dialog opened by a handler gets
// its own modal loop with a live display.
//
// While it is open it is the thread's window host (window_host.h), shows
// message boxes and the toolkit's file dialogs raised on its thread (other
// threads keep the services it replaced),
// measures and draws text with real fonts, and puts the tray's icons in the
// system tray where one exists. Qt's own events are served from the
// thread's message waits: the host's descriptor is readable whenever Qt has
// something to do.
//
// One display per process, on the thread that first opens it; the display
// connection then lives as long as the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/uiqueue.h"

namespace plat {

class QtFrontEnd {
 public:
  // Opens the display on the calling thread and installs the front end;
  // null with the reason in *why (one line) when there is no display, or the
  // display is already serving another thread or front end.
  static std::unique_ptr<QtFrontEnd> Open(std::string* why);
  // Puts back the window host, message boxes and fonts it replaced.
  ~QtFrontEnd();
  QtFrontEnd(const QtFrontEnd&) = delete;
  QtFrontEnd& operator=(const QtFrontEnd&) = delete;

  // Called once, on the display's thread, when the display goes away (the
  // X server ends, a remote connection drops). From then on nothing is
  // shown: boxes go to the console with their default answer, file dialogs
  // are cancelled and the windows are headless, so the program can end in
  // its own way instead of being ended by the toolkit.
  void SetDisplayLostHandler(std::function<void()> handler);
  bool DisplayLost() const;

  // The display's window of a top-level window of the model (an X11 window
  // id); 0 when it has none or is not shown.
  uint64_t NativeWindow(WindowHandle window) const;
  // The texts of the window's controls (its pages' too, for a sheet) that
  // do not fit their controls at the font in use, one line each: the
  // control's id, its text, the size it needs and the size it has.
  std::vector<std::string> CutTexts(WindowHandle window) const;
  // Whether the display has a system tray.
  bool HasSystemTray() const;
  // How many tray icons are shown on the display.
  int TrayIconsShown() const;

  struct Impl;

 private:
  QtFrontEnd();
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat
