/*
 * Takes the web-server side of an installation apart during an uninstall and answers 0 to go on or
 * -1 to stop. UninstInitialize picks between two paths by whether the service key holds an
 * ImagePath: with it, the virtual directories are deleted and the control is unregistered; without
 * it, the user is asked and the service is stopped. The two removal steps share nothing in memory:
 * each reads the installation folder from the registry again, and text files in that folder carry
 * the site path and the alias. A failed removal does not change the answer of 0.
 */
#include "webremove/uninstall.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/filestore.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/sync.h"
#include "platform/webadmin.h"
#include "platform/winconst.h"

extern char** environ;

namespace webremove {

namespace {

// A value of 279 bytes is the longest accepted; a longer one is treated as missing, not cut.
constexpr size_t kValueBuffer = 280;  // bytes, the terminating zero among them
constexpr size_t kLineLimit = 4095;

std::string ReadMirandel(const char* name) {
  auto key = plat::RegKey::Open(plat::Hive::kLocalMachine, kMirandelKey);
  auto value = key ? key->QueryString(name) : std::nullopt;
  if (!value || value->size() >= kValueBuffer) return std::string();
  return *value;
}

// An empty folder gives an empty path rather than one at the file system's root, so callers can
// tell that the folder is unknown.
std::string File(const std::string& dir, const char* name) {
  return dir.empty() ? std::string() : dir + "/" + name;
}

// The first line of a file without its line end (LF or CR LF), at most
// kLineLimit characters; false when the file cannot be read.
bool ReadFirstLine(const std::string& path, std::string* line) {
  std::string data;
  // With no LF, find gives npos and the whole text is the line; an empty file succeeds with an
  // empty line.
  if (path.empty() || plat::ReadWholeFile(path, &data) != plat::ReadResult::kOk) return false;
  *line = data.substr(0, data.find('\n'));
  if (line->size() > kLineLimit) line->resize(kLineLimit);
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

// The mask strips the icon bits, so MB_YESNO | MB_ICONQUESTION still counts as a question.
int Box(const Host& host, const std::string& text, const std::string& caption, unsigned style) {
  // No box to ask with: the careful answer.
  if (!host.messageBox) return (style & plat::MB_TYPEMASK) == plat::MB_YESNO ? plat::IDNO : plat::IDOK;
  return host.messageBox(text, caption, style);
}

void Print(const Host& host, const char* text) {
  if (!host.out) return;
  std::fputs(text, host.out);
  std::fflush(host.out);
}

// Binding to the object is the test, so one that fails to bind for any reason counts as absent.
bool Exists(const std::string& adsPath) {
  plat::RefPtr<plat::IDispatch> object;
  return plat::Succeeded(plat::AdsGetObject(adsPath, plat::kIID_IADs, object.OutVoid()));
}

// Answers 0 only once the service has been seen stopped. A manager, service or first status that
// cannot be had gives -1 without a printed line.
long StopWebService(const Host& host) {
  auto manager = plat::ServiceManager::Open();
  if (!manager) return -1;
  auto service = manager->OpenService(plat::kWebServiceName);
  if (!service) return -1;
  plat::ServiceState state;
  if (!service->QueryStatus(&state)) return -1;
  if (state == plat::ServiceState::kStopped) {
    Print(host, "    WWW Service not running. Dont need to stop it.\n");
    return 0;
  }
  if (!service->ControlStop()) {
    Print(host, "Failed to stop WWW. Please do this manually before proceeding.\n");
    return -1;
  }
  // There is one more query than there are pauses, so the last pause is still followed by a look.
  // With the defaults, poll runs from 0 to 60: 61 queries around 60 pauses of 500 ms, 30 seconds
  // in all.
  for (unsigned poll = 0; poll <= host.stopPolls; ++poll) {
    if (!service->QueryStatus(&state)) {
      Print(host, "Failed to retrieve status.\n");
      return -1;
    }
    if (state == plat::ServiceState::kStopped) return 0;
    if (poll < host.stopPolls) plat::Sleep(host.stopPollMs);
  }
  Print(host, "Timed out (30 secs) while stopping WWW\n");
  return -1;
}

}  // namespace

std::string ReadMirandelDir() { return ReadMirandel("dir"); }

// Reads the key itself because ReadMirandel answers an empty string for a missing value and an
// empty one alike; here only the missing one fails.
bool WriteAliasFile() {
  auto key = plat::RegKey::Open(plat::Hive::kLocalMachine, kMirandelKey);
  auto alias = key ? key->QueryString("VRAlias") : std::nullopt;
  if (!alias || alias->size() >= kValueBuffer) return false;
  const std::string file = File(ReadMirandelDir(), "VDAlias.txt");
  return !file.empty() && plat::ReplaceFile(file, *alias, 0644);
}

bool IsIISInstalled() {
  auto key = plat::RegKey::Open(plat::Hive::kLocalMachine, plat::kWebServiceKey);
  return key && key->QueryString("ImagePath");
}

// Nothing is deleted before the site path, its Root container and the alias are all at hand. Each
// early return leaves the text files that exist in place.
void RemoveVirtualDirs() {
  const std::string dir = ReadMirandelDir();
  std::string site;
  if (!ReadFirstLine(File(dir, "virtual.txt"), &site)) return;
  const std::string rootPath = site + "/Root";
  plat::RefPtr<plat::AdminObject> root;
  if (plat::Failed(plat::AdsGetObject(rootPath, plat::kIID_IADsContainer, root.OutVoid()))) return;
  // The result is not needed: if the registry cannot supply the alias, whatever VDAlias.txt
  // already holds is used.
  WriteAliasFile();
  std::string alias;
  if (!ReadFirstLine(File(dir, "VDAlias.txt"), &alias)) return;
  // A directory that is not there, or cannot go, is passed over.
  if (Exists(rootPath + "/" + alias)) root->Delete("IIsWebVirtualDir", alias);
  if (Exists(rootPath + "/" + kSecureAlias)) root->Delete("IIsWebVirtualDir", kSecureAlias);
  // Reached even when a delete failed. The folder cannot be empty here, since reading virtual.txt
  // would have failed first.
  for (const char* name : {"VDAlias.txt", "virtual.txt", "errorlog.txt"}) unlink(File(dir, name).c_str());
}

void UnregisterWebControl(const Host& host) {
  const std::string dir = ReadMirandelDir();
  if (dir.empty()) return;  // no folder, no file to unregister
  const std::string library = dir + kControlFile;
  // The file's path is one argument, whatever it holds; no shell reads it.
  std::vector<std::string> args = {host.regsvr, "/u", "/s", library};
  // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // closing null marks the end of the list.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  // posix_spawn returns its error instead of setting errno, so an empty tool path can join the
  // same report as ENOENT.
  const int rc = host.regsvr.empty() ? ENOENT
                                     : posix_spawn(&pid, host.regsvr.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    const std::string line = "Unable to run " + host.regsvr + " to unregister " + library + ".\n";
    Print(host, line.c_str());
    return;
  }
  // A signal handled here interrupts waitpid while the tool may still be running, so the wait is
  // taken up again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit status has meaning only after a normal exit, hence the order of the tests.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string line = "Failed to unregister " + library + " (" +
                             (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                : std::string("ended by a signal")) +
                             ").\n";
    Print(host, line.c_str());
  }
}

long UninstallVirtualIISDir(const Host&) {
  // The object layer needs no per-thread set-up here.
  RemoveVirtualDirs();
  return 0;
}

long UninstInitialize(const Host& host) {
  if (IsIISInstalled()) {
    UninstallVirtualIISDir(host);
    UnregisterWebControl(host);
    return 0;
  }
  // Only Yes goes on. When no box can be shown, Box answers No, so the service is left alone and
  // the result is -1.
  if (Box(host, "unInstallShield must stop the WWW Publishing service before proceeding.Do you wish to continue?",
          "Stop Service?", plat::MB_YESNO | plat::MB_ICONQUESTION) != plat::IDYES) {
    Box(host, "unInstallShield will now abort.", "Abort", plat::MB_OK);
    return -1;
  }
  return StopWebService(host);
}

}  // namespace webremove
