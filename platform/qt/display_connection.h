// Who learns that the display's connection has broken, and when.
#pragma once

#include <xcb/xcb.h>

struct _XDisplay;

namespace plat {
namespace qtdisplay {

// The library's own answer: non-zero once the connection has broken.
int ConnectionError(xcb_connection_t* c);

// From now on the toolkit is told the connection is sound, so that only
// the front end acts on its loss; a failed write or read of the toolkit's
// Xlib display (when it has one) no longer ends the process either.
void KeepBreakFromToolkit(_XDisplay* display);

}  // namespace qtdisplay
}  // namespace plat
