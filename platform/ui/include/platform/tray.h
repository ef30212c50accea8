// The taskbar notification area as a small list kept in the process: icons
// are added, changed and removed by (window, id), and a UI front end reads
// the list to draw them. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat {

struct TrayEntry {
  uint32_t window = 0;  // the window that receives the icon's mouse messages
  unsigned id = 0;
  unsigned callbackMessage = 0;
  uintptr_t icon = 0;
  std::string tip;
};

// False when an icon of that (window, id) is already there.
bool TrayAdd(const TrayEntry& entry);
// False when there is no such icon.
bool TrayModify(const TrayEntry& entry);
bool TrayDelete(uint32_t window, unsigned id);
// The icons in the order they were added.
std::vector<TrayEntry> TrayIcons();

// Called after every change of the list, on the thread that made it and
// without the list's lock held (a front end wakes its own thread to redraw).
// Null removes it; answers the one replaced.
using TrayObserver = std::function<void()>;
TrayObserver SetTrayObserver(TrayObserver observer);

}  // namespace plat
