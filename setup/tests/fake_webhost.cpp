// Stands in for the web host's process as its service control sees it:
// writes its pid file once it "listens", ends on SIGTERM and removes the file.
// With "--ignore-stop" it keeps running through SIGTERM (a host that hangs).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/paths.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void OnTerm(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  const bool ignoreStop = argc > 1 && std::strcmp(argv[1], "--ignore-stop") == 0;
  signal(SIGTERM, ignoreStop ? SIG_IGN : OnTerm);
  // SIGTERM waits blocked until sigsuspend opens the mask, so none is lost.
  sigset_t term, waiting;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &waiting);
  sigdelset(&waiting, SIGTERM);
  const std::string pidFile = plat::RuntimeDir() + "/webhost-W3SVC.pid";
  const std::string temp = pidFile + ".new";
  FILE* f = std::fopen(temp.c_str(), "w");
  if (!f) return 2;
  std::fprintf(f, "%ld\n", long(getpid()));
  std::fclose(f);
  std::rename(temp.c_str(), pidFile.c_str());
  while (!g_stop) sigsuspend(&waiting);
  unlink(pidFile.c_str());
  return 0;
}
