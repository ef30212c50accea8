// CLVWMRegUpdate: records whether the secure web directory requires SSL.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/qt_front_end.h"
#include "CLVWMRegUpdate/ssl_update.h"

int main() {
  // Its window waits for a person's Run: without a display it says so and
  // ends instead of waiting for a click that cannot come.
  std::string why;
  std::unique_ptr<plat::QtFrontEnd> screen = plat::QtFrontEnd::Open(&why);
  if (!screen) {
    std::fprintf(stderr, "CLVWMRegUpdate: %s: the program needs a display to show its window\n", why.c_str());
    return 2;
  }
  sslupdate::CSslUpdateApp theApp;
  theApp.InitInstance();
  return 0;
}
