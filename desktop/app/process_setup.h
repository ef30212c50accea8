// What the program sets up for its process before the application runs.
#pragma once

// Writes to a socket whose reader has gone answer EPIPE instead of ending
// the process.
void IgnoreBrokenPipes();

// SIGTERM, SIGINT and SIGHUP become a close request of the main window
// (a quit while there is none), taken on the calling thread's message queue
// whenever it waits or peeks. False when the signals cannot be routed.
bool CloseMainWindowOnSignals();

// Ends the program as an end signal does: every modal dialog over the main
// window goes as cancelled and the window is asked to close, so a recording
// not saved is asked about or, with nobody to ask, kept. On the UI thread.
void EndAsAsked();

// While the main window's close asks the person (an unsaved recording), an
// end signal is that same close: it neither cancels the question nor asks
// again. The close marks itself with this for as long as it asks.
class CloseUnderWay {
 public:
  CloseUnderWay();
  ~CloseUnderWay();
  CloseUnderWay(const CloseUnderWay&) = delete;
  CloseUnderWay& operator=(const CloseUnderWay&) = delete;
};
