// The one way the desktop player's UI thread waits on work done elsewhere:
// it keeps the main window's messages flowing while it waits, and the player
// dialog can cut every such wait short when it closes.
#pragma once

#include <cstdint>

#include "platform/sync.h"

// Posted by the player dialog to its own window when it closes.
constexpr unsigned WM_ABORTWAIT = 1154;

enum PumpedWaitResult {
  PUMPED_WAIT_SIGNALED = 1,  // also an abandoned mutex
  PUMPED_WAIT_TIMEOUT = 2,
  PUMPED_WAIT_FAILED = 3,
  PUMPED_WAIT_ABORTED = 4,
};

// Polls `handle` every 50 ms and drains the main window's queue in between
// (the whole thread's when there is no main window). plat::INFINITE never
// times out.
int PumpedWait(const plat::Handle& handle, uint32_t timeoutMs);
