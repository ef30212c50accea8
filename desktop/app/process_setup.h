// What the program sets up for its process before the application runs.
#pragma once

// Writes to a socket whose reader has gone answer EPIPE instead of ending
// the process.
void IgnoreBrokenPipes();

// SIGTERM, SIGINT and SIGHUP become a close request of the main window
// (a quit while there is none), taken on the calling thread's message queue
// whenever it waits or peeks. False when the signals cannot be routed.
bool CloseMainWindowOnSignals();
