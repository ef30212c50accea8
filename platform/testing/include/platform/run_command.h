// Runs a command line of the test's own making through the shell and
// collects what it writes to standard output (and whatever the line sends
// there, such as "2>&1").
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace plat_test {

// True when the command ran and exited with status 0.
inline bool RunCommand(const std::string& command, std::string* output) {
  output->clear();
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
  const int status = pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace plat_test
