// vqdcva: the desktop voice-message player.
#include <cstdio>
#include <memory>
#include <string>

#include "process_setup.h"
#include "vonsal_app.h"
#include "platform/qt_front_end.h"

int main(int argc, char** argv) {
  IgnoreBrokenPipes();
  // The windows go on the display when there is one; without one the
  // program still runs, its dialogs headless.
  std::string why;
  std::unique_ptr<plat::QtFrontEnd> screen = plat::QtFrontEnd::Open(&why);
  if (!screen) std::fprintf(stderr, "vqdcva: %s: running without windows\n", why.c_str());
  CVonsalApp theApp;
  theApp.CloseOnTerminationSignals(true);
  return RunVonsalApp(theApp, argc, argv);
}
