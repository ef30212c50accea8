// The library's exports over the uninstall work.
#include "webremove.h"

#include <unistd.h>

#include "platform/object_registry.h"
#include "webremove/uninstall.h"

namespace {

// The registration tool: beside this library when installed, else the one
// of the build.
std::string RegsvrPath() {
  // The address of a function in this library leads to the library's own path, not to that of the
  // program that loaded it.
  std::string self = plat::ModulePathOf(reinterpret_cast<const void*>(&UninstInitialize));
  const size_t slash = self.rfind('/');
  if (slash != std::string::npos) {
    const std::string beside = self.substr(0, slash) + "/regsvr";
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  return VQ_REGSVR_PATH;
}

// The callback keeps the host pointer, not a copy, so the caller's struct must outlive the
// returned Host; the exports below use it only within their call. A null host or callback leaves
// messageBox empty.
webremove::Host MakeHost(const VqUninstallHost* host) {
  webremove::Host h;
  if (host && host->messageBox) {
    h.messageBox = [host](const std::string& text, const std::string& caption, unsigned style) {
      return host->messageBox(host->context, text.c_str(), caption.c_str(), style);
    };
  }
  h.regsvr = RegsvrPath();
  return h;
}

}  // namespace

extern "C" {

long UninstInitialize(const VqUninstallHost* host) { return webremove::UninstInitialize(MakeHost(host)); }

long UninstUnInitialize(const VqUninstallHost*) { return 0; }

long UninstallVirtualIISDir(const VqUninstallHost* host) {
  return webremove::UninstallVirtualIISDir(MakeHost(host));
}

}
