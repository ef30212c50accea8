/*
 * Keeps one process-wide atomic flag that is raised and never lowered.
 */
#include "player/play_outcome.h"

#include <atomic>

namespace {
std::atomic<bool> g_notWhole{false};
}

void NoteFileNotPlayedWhole() { g_notWhole = true; }
bool AFileWasNotPlayedWhole() { return g_notWhole.load(); }
