// regsvr [/u] [/s] <library>: loads a server library and calls its
// DllRegisterServer (or, with /u, DllUnregisterServer). /s prints nothing.
// Options may also be written -u and -s; any other argument starting with
// '/' is the library's path. Ends with 0 when the call
// succeeded, 3 when the library cannot be loaded, 4 when it lacks the entry
// point, 5 when the entry point failed and 1 for a bad command line.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "platform/object_registry.h"

namespace {

bool IsOption(const std::string& arg, char letter) {
  return arg.size() == 2 && (arg[0] == '/' || arg[0] == '-') && (arg[1] == letter || arg[1] == letter - 32);
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  bool silent = false;
  std::string library;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (IsOption(arg, 'u')) {
      unregister = true;
    } else if (IsOption(arg, 's')) {
      silent = true;
    } else if (library.empty() && !arg.empty() && arg[0] != '-') {
      library = arg;
    } else {
      library.clear();
      break;
    }
  }
  if (library.empty()) {
    if (!silent) fprintf(stderr, "usage: regsvr [/u] [/s] <library>\n");
    return 1;
  }
  // A bare name would be searched for on the library path: name the file.
  if (library.find('/') == std::string::npos) library = "./" + library;

  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    if (!silent) fprintf(stderr, "regsvr: cannot load %s: %s\n", library.c_str(), dlerror());
    return 3;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto call = reinterpret_cast<plat::DllRegisterServerFn>(dlsym(handle, entry));
  if (!call) {
    if (!silent) fprintf(stderr, "regsvr: %s has no %s\n", library.c_str(), entry);
    dlclose(handle);
    return 4;
  }
  const plat::HRESULT hr = call();
  dlclose(handle);
  if (plat::Failed(hr)) {
    if (!silent) fprintf(stderr, "regsvr: %s in %s failed: 0x%08X\n", entry, library.c_str(), unsigned(hr));
    return 5;
  }
  if (!silent) printf("%s in %s succeeded.\n", entry, library.c_str());
  return 0;
}
