/*
 * Finds, stops and starts the web host through the pid file it writes and the /proc entry of the
 * process named there. Status, stop and start each go through RunningPid, which reads the file
 * afresh, so no pid is kept between calls. A Service remembers only its name and whether it has
 * sent a stop since its last successful spawn. The registry's ImagePath decides both what is
 * launched and which running program is accepted as the host.
 */
#include "platform/service_control.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/webadmin.h"

extern char** environ;

namespace plat {

namespace {

std::string ImagePath() {
  auto key = RegKey::Open(Hive::kLocalMachine, kWebServiceKey);
  auto image = key ? key->QueryString("ImagePath") : std::nullopt;
  return image ? *image : std::string();
}

// Resolves symbolic links, since /proc/<pid>/exe names the real file and a configured link would
// never equal it.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The program of a live process; "" when it has none to show (ended, a
// zombie, or not ours to look at).
std::string ProgramOf(long pid) {
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

bool IsHostProgram(const std::string& program) {
  if (program.empty()) return false;
  const std::string image = ImagePath();
  if (!image.empty()) {
    // A configured path that does not resolve matches nothing; the name test below is not a
    // fallback for it.
    const std::string real = RealPath(image);
    return !real.empty() && program == real;
  }
  return program.substr(program.rfind('/') + 1) == "vqwebhost";
}

}  // namespace

std::string Service::PidFile(const std::string& name) {
  const std::string dir = RuntimeDir();
  return dir.empty() ? std::string() : dir + "/webhost-" + name + ".pid";
}

long Service::RunningPid() const {
  const std::string file = PidFile(kWebServiceName);
  if (file.empty()) return 0;
  std::ifstream in(file);
  std::string text;
  // INT_MAX has ten digits, so a longer line cannot be a pid.
  if (!in || !std::getline(in, text) || text.empty() || text.size() > 10) return 0;
  for (char c : text)
    if (c < '0' || c > '9') return 0;
  const long pid = std::strtol(text.c_str(), nullptr, 10);
  // Never the whole process group nor init.
  if (pid <= 1 || pid > INT_MAX) return 0;
  // Signal 0 delivers nothing and only tests that the process exists; EPERM means it does, under
  // another user.
  if (kill(pid_t(pid), 0) != 0 && errno != EPERM) return 0;
  return IsHostProgram(ProgramOf(pid)) ? pid : 0;
}

bool Service::QueryStatus(ServiceState* state) const {
  if (RuntimeDir().empty()) return false;
  // Only the Service that sent the stop reports kStopPending; another instance still sees kRunning
  // until the process ends.
  if (RunningPid() == 0) *state = ServiceState::kStopped;
  else *state = stopSent_ ? ServiceState::kStopPending : ServiceState::kRunning;
  return true;
}

bool Service::ControlStop() {
  const long pid = RunningPid();
  if (pid == 0 || kill(pid_t(pid), SIGTERM) != 0) return false;
  stopSent_ = true;
  return true;
}

bool Service::Start(uint32_t timeoutMs) {
  if (RunningPid() != 0) return false;
  std::string image = ImagePath();
  if (image.empty() || image[0] != '/') return false;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  char* argv[] = {&image[0], nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, image.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  stopSent_ = false;
  const uint32_t start = TickCount();
  for (;;) {
    // The file must name the process spawned here; another host's pid does not count as success.
    if (RunningPid() == pid) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;  // it ended
    if (TickCount() - start >= timeoutMs) return false;
    Sleep(20);
  }
}

std::optional<ServiceManager> ServiceManager::Open() {
  if (RuntimeDir().empty()) return std::nullopt;
  return ServiceManager();
}

std::optional<Service> ServiceManager::OpenService(const std::string& name) const {
  if (!EqualsNoCase(name, kWebServiceName)) return std::nullopt;
  return Service(kWebServiceName);
}

}  // namespace plat
