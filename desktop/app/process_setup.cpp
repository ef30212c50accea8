#include "process_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/dialog.h"
#include "platform/uiqueue.h"
#include "vqtrace.h"

namespace {

int g_signalPipe[2] = {-1, -1};
// Closes under way that ask the person; the UI thread's alone.
int g_closesAsking = 0;

void OnSignal(int) {
  const int saved = errno;
  const char b = 1;
  (void)!write(g_signalPipe[1], &b, 1);
  errno = saved;
}

void OnSignalReadable() {
  char buf[64];
  while (read(g_signalPipe[0], buf, sizeof buf) > 0) {
  }
  if (g_closesAsking > 0) {
    TraceLog(3, __FILE__, __LINE__, "vqdcva: asked to end while the close asks: nothing more\n");
    return;
  }
  EndAsAsked();
}

}  // namespace

void EndAsAsked() {
  const plat::WindowHandle main = plat::MainWindow();
  TraceLog(3, __FILE__, __LINE__, "vqdcva: asked to end\n");
  // A dialog over the player (the logon of a download, the options) goes as
  // if cancelled and none opens after it, so the player closes as its close
  // box closes it: a recording not saved is still asked about.
  plat::CancelModalDialogsAbove(main);
  if (main)
    plat::PostMessage(main, plat::WM_CLOSE, 0, 0);
  else
    plat::PostQuitMessage(0);
}

void IgnoreBrokenPipes() { signal(SIGPIPE, SIG_IGN); }

bool CloseMainWindowOnSignals() {
  if (g_signalPipe[0] < 0 && pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  if (!plat::WatchThreadFd(g_signalPipe[0], OnSignalReadable)) return false;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP})
    if (sigaction(s, &sa, nullptr) != 0) return false;
  return true;
}

CloseUnderWay::CloseUnderWay() { ++g_closesAsking; }

CloseUnderWay::~CloseUnderWay() { --g_closesAsking; }
