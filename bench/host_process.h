// The program vqwebhost run as a process of its own for a bench, and what
// /proc says of a process's memory and threads.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/web_settings.h"
#include "platform/isolated_machine.h"
#include "platform/registry.h"
#include "site_fixture.h"

namespace bench_host {

// A field of /proc/<pid>/status, as its number (kB for sizes).
inline double Status(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field));
  return 0;
}
inline double ResidentMb(pid_t pid) { return Status(pid, "VmRSS:") / 1024.0; }
inline double PeakMb(pid_t pid) { return Status(pid, "VmHWM:") / 1024.0; }
inline void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// vqwebhost on a port of its own, reading its mail from `imapServer`; its
// output goes to `name`.out in the machine's folder. VQ_BENCH_WEBHOST names
// another build of the program, to set its figures beside these.
struct HostProcess {
  pid_t pid = -1;
  int port = 0;
  bool Start(const plat_test::IsolatedMachine& machine, const std::string& imapServer, const std::string& name,
             std::vector<std::string> options = {}) {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, kWebSettingsKey);
    if (!key || !key->SetString("IMAPServer", imapServer)) return false;
    const std::string out = machine / (name + ".out");
    options.insert(options.begin(), {"--port", "0"});
    const char* other = std::getenv("VQ_BENCH_WEBHOST");
    pid = webhost_test::SpawnWebHost(other && *other ? other : VQWEBHOST_PATH, options, out);
    port = pid > 0 ? webhost_test::ListeningPort(out) : 0;
    return port > 0;
  }
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

}  // namespace bench_host
