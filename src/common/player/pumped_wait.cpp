/*
 * Waits for one handle while the main window's messages keep flowing. Each round checks the time,
 * waits up to 50 ms on the handle and then dispatches what is queued. A signal, a failed wait, an
 * abort message, a quit or the time limit ends it.
 */
#include "pumped_wait.h"

#include "platform/uiqueue.h"
#include "platform/winconst.h"

int PumpedWait(const plat::Handle& handle, uint32_t timeoutMs) {
  const uint32_t start = plat::TickCount();
  for (;;) {
    // The unsigned difference stays right when the tick count wraps: a start of 0xFFFFFFF0 and a
    // present count of 0x10 give 32 ms.
    if (timeoutMs != plat::INFINITE && uint32_t(plat::TickCount() - start) >= timeoutMs)
      return PUMPED_WAIT_TIMEOUT;
    switch (plat::WaitOne(handle, 50)) {
      case plat::WaitStatus::kFailed:
        return PUMPED_WAIT_FAILED;
      case plat::WaitStatus::kSignaled:
      case plat::WaitStatus::kAbandoned:
        return PUMPED_WAIT_SIGNALED;
      case plat::WaitStatus::kTimeout:
        break;
    }
    const plat::WindowHandle main = plat::MainWindow();
    plat::Message m;
    while (plat::PeekMessage(&m, main, 0, 0, plat::PM_REMOVE)) {
      if (m.message == WM_ABORTWAIT) return PUMPED_WAIT_ABORTED;
      if (m.message == plat::WM_QUIT) {
        // Put it back so that the application's own loop still ends.
        plat::PostQuitMessage(int(intptr_t(m.wParam)));
        return PUMPED_WAIT_ABORTED;
      }
      plat::DispatchMessage(m);
    }
  }
}
