// Qt ends the process with status 1 the moment its own event handling
// finds the display's connection broken, and the connection may break
// between the front end's last look and Qt's: the program would then end
// without keeping what the person has not saved. So once the front end is
// open, Qt (which asks through the exported name) is told the connection
// is sound; the front end asks the library itself, stops handing Qt events
// once it has seen the break, and ends the program its own way.
#include "display_connection.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <atomic>

namespace {

using HasError = int (*)(xcb_connection_t*);

std::atomic<bool> g_keep{false};

// Xlib's default answers print and call exit(); the front end tells the
// person itself once it has seen the break.
int IgnoreIoError(Display*) { return 0; }
void StayAfterIoError(Display*, void*) {}

HasError Library() {
  static const HasError real = reinterpret_cast<HasError>(dlsym(RTLD_NEXT, "xcb_connection_has_error"));
  return real;
}

}  // namespace

namespace plat {
namespace qtdisplay {

int ConnectionError(xcb_connection_t* c) {
  const HasError real = Library();
  return real ? real(c) : 0;
}

void KeepBreakFromToolkit(_XDisplay* display) {
  g_keep = true;
  if (!display) return;
  XSetIOErrorHandler(IgnoreIoError);
  XSetIOErrorExitHandler(display, StayAfterIoError, nullptr);
}

}  // namespace qtdisplay
}  // namespace plat

extern "C" int xcb_connection_has_error(xcb_connection_t* c) {
  if (g_keep.load()) return 0;
  return plat::qtdisplay::ConnectionError(c);
}
