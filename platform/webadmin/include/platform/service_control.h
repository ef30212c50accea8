// Service control of this machine's web server. The service "W3SVC" is the
// web host process: it writes its pid to RuntimeDir() + "/webhost-W3SVC.pid"
// once it listens and removes the file when it ends. It runs when that file
// names a live process whose program is the host's (the file named by HKLM
// kWebServiceKey "ImagePath", or, when that is not set, a program named
// "vqwebhost"); it is stopped otherwise. Starting runs ImagePath in a
// session of its own; stopping sends SIGTERM, and the host finishes what it
// serves and ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace plat {

constexpr const char kWebServiceName[] = "W3SVC";

enum class ServiceState { kStopped = 1, kStopPending = 3, kRunning = 4 };

class Service {
 public:
  // False when the state cannot be read (no runtime folder).
  bool QueryStatus(ServiceState* state) const;
  // Asks the running service to stop; false when it does not run or the
  // request cannot be delivered.
  bool ControlStop();
  // Runs the program ImagePath names (absolute) and waits up to `timeoutMs`
  // for it to run; false when it runs already, cannot be started, ends or
  // does not come up in time.
  bool Start(uint32_t timeoutMs = 10000);

  const std::string& name() const { return name_; }
  // The pid file the service is watched through.
  static std::string PidFile(const std::string& name);

 private:
  friend class ServiceManager;
  explicit Service(std::string name) : name_(std::move(name)) {}
  // The live host process, or 0.
  long RunningPid() const;
  std::string name_;
  bool stopSent_ = false;
};

class ServiceManager {
 public:
  // The manager of this machine; nothing when its runtime folder is unusable.
  static std::optional<ServiceManager> Open();
  // Nothing for a service this machine does not have (there is only
  // kWebServiceName, its name compared without regard to case).
  std::optional<Service> OpenService(const std::string& name) const;

 private:
  ServiceManager() = default;
};

}  // namespace plat
