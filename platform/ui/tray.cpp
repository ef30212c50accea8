/*
 * Keeps the process-wide list of tray entries, one per window and id pair, and reports each
 * successful change to a single observer. Adding, modifying and deleting edit the list under one
 * mutex, release it, then run the observer, so the observer can read TrayIcons() back without
 * deadlock.
 */
#include "platform/tray.h"

#include <algorithm>
#include <mutex>

namespace plat {
namespace {

std::mutex g_mutex;
std::vector<TrayEntry> g_icons;
std::mutex g_observerMutex;
TrayObserver g_observer;

// The observer is copied out and run with neither mutex held, so it may itself call
// SetTrayObserver; a copy taken just before a swap can still run after it.
void Changed() {
  TrayObserver observer;
  {
    std::lock_guard<std::mutex> lock(g_observerMutex);
    observer = g_observer;
  }
  if (observer) observer();
}

std::vector<TrayEntry>::iterator FindLocked(uint32_t window, unsigned id) {
  return std::find_if(g_icons.begin(), g_icons.end(),
                      [&](const TrayEntry& e) { return e.window == window && e.id == id; });
}

}  // namespace

bool TrayAdd(const TrayEntry& entry) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (FindLocked(entry.window, entry.id) != g_icons.end()) return false;
    g_icons.push_back(entry);
  }
  Changed();
  return true;
}

bool TrayModify(const TrayEntry& entry) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = FindLocked(entry.window, entry.id);
    if (it == g_icons.end()) return false;
    *it = entry;
  }
  Changed();
  return true;
}

bool TrayDelete(uint32_t window, unsigned id) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = FindLocked(window, id);
    if (it == g_icons.end()) return false;
    g_icons.erase(it);
  }
  Changed();
  return true;
}

std::vector<TrayEntry> TrayIcons() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_icons;
}

TrayObserver SetTrayObserver(TrayObserver observer) {
  std::lock_guard<std::mutex> lock(g_observerMutex);
  std::swap(observer, g_observer);
  return observer;
}

}  // namespace plat
