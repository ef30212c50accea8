// vdirwizard "computer" -v "name" -d "folder": the installer's line, quotes
// and all; its arguments are joined again as the line the program reads.
#include <cstdio>
#include <memory>
#include <string>

#include "vdirwizard/make_virtual.h"
#include "platform/qt_front_end.h"

int main(int argc, char** argv) {
  // The form asks a person to choose: without a display nobody can, so the
  // installer hears of it at once instead of waiting on a form nobody sees.
  std::string why;
  std::unique_ptr<plat::QtFrontEnd> screen = plat::QtFrontEnd::Open(&why);
  if (!screen) {
    std::fprintf(stderr, "vdirwizard: %s: the wizard needs a display to show its form\n", why.c_str());
    return 2;
  }
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  return vdirwizard::RunWizard(line);
}
