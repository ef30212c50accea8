// Where the application runs the player dialog (template 118): constructed
// without a parent, made the main window and run modally until it closes.
//
// The player dialog itself is a step of its own. Until it fills
// RunPlayerDialog in, a placeholder stands in for it: a headless dialog that
// takes the command line as the player dialog will (at start when it names a
// file, and on message 1225 after each hand-over), notes what it took, sets
// the hand-over event and opens nothing. It closes like any dialog (the
// close box, WM_CLOSE).
#pragma once

#include <thread>
#include <vector>

#include "app/command_line.h"

class CVonsalApp;

void RunPlayerDialog(CVonsalApp& app);

// What the placeholder took, in order, with the thread it ran on.
struct TakenCommandLine {
  VonsalCommandLineInfo commandLine;
  std::thread::id thread;
};
std::vector<TakenCommandLine> PlaceholderTakenCommandLines();
void ClearPlaceholderTakenCommandLines();
