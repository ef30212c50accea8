// vqdcva: the desktop voice-message player.
#include <cstdio>
#include <memory>
#include <string>

#include "command_line.h"
#include "process_setup.h"
#include "vonsal_app.h"
#include "platform/qt_front_end.h"

int main(int argc, char** argv) {
  std::string unknown;
  switch (CheckSwitches(argc, argv, &unknown)) {
    case CommandLineCheck::kHelp: std::fputs(UsageText().c_str(), stdout); return 0;
    case CommandLineCheck::kUnknownSwitch:
      std::fprintf(stderr, "vqdcva: unknown switch %s\n%s", unknown.c_str(), UsageText().c_str());
      return 2;
    case CommandLineCheck::kRun: break;
  }
  IgnoreBrokenPipes();
  // The windows go on the display when there is one; without one the
  // program still runs, its dialogs headless.
  std::string why;
  std::unique_ptr<plat::QtFrontEnd> screen = plat::QtFrontEnd::Open(&why);
  if (!screen) std::fprintf(stderr, "vqdcva: %s: running without windows\n", why.c_str());
  if (screen)
    screen->SetDisplayLostHandler([] {
      std::fprintf(stderr, "vqdcva: the display went away: the player ends\n");
      EndAsAsked();
    });
  CVonsalApp theApp;
  theApp.CloseOnTerminationSignals(true);
  return RunVonsalApp(theApp, argc, argv);
}
