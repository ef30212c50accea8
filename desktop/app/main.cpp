// vqdcva: the desktop voice-message player.
#include "app/process_setup.h"
#include "app/vonsal_app.h"

int main(int argc, char** argv) {
  IgnoreBrokenPipes();
  CVonsalApp theApp;
  theApp.CloseOnTerminationSignals(true);
  return RunVonsalApp(theApp, argc, argv);
}
