// The uninstall extension's work, for the library's exports and for tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace webremove {

constexpr const char kMirandelKey[] = "SOFTWARE\\Brisko\\Lumivox\\Mirandel";
constexpr const char kSecureAlias[] = "LVWSecure";
// The automation object's file beneath the installation folder.
constexpr const char kControlFile[] = "/bin/libLVWMCtrl.so";

struct Host {
  // Shows a box and answers the button; empty: no box can be shown.
  std::function<int(const std::string& text, const std::string& caption, unsigned style)> messageBox;
  std::FILE* out = stdout;  // the lines the uninstaller's console shows
  std::string regsvr;       // the registration tool, by its full path
  // The wait for the web server to stop: polls and the pause between them.
  unsigned stopPolls = 60;
  uint32_t stopPollMs = 500;
};

long UninstInitialize(const Host& host);
long UninstallVirtualIISDir(const Host& host);

// The `dir` value; empty when the key or value is missing or too long.
std::string ReadMirandelDir();
// Writes `VRAlias` to dir + "/VDAlias.txt" (no line end); false when the
// value cannot be read or the file written.
bool WriteAliasFile();
// The web server is set up: its service names the program it runs.
bool IsIISInstalled();
void RemoveVirtualDirs();
// Runs the registration tool on the automation object's file and waits for
// it; a tool that cannot be started or that fails is reported on host.out.
void UnregisterWebControl(const Host& host);

}  // namespace webremove
