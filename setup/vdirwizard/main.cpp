// vdirwizard "computer" -v "name" -d "folder": the installer's line, quotes
// and all; its arguments are joined again as the line the program reads.
#include <string>

#include "make_virtual.h"

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  return vdirwizard::RunWizard(line);
}
