/*
 * Stores server classes as registry keys under the class root of the local machine hive and turns
 * a ProgID or class identifier into a live object. CreateObject follows the chain the registration
 * wrote: ProgID to class identifier, identifier to library path, library to its DllGetClassObject,
 * and from that factory to the object. Library handles sit in one mutex-guarded map, which
 * LoadServer fills and FreeUnusedLibraries empties. A class has to be registered before the
 * lookups find it.
 */
#include "platform/object_registry.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "platform/registry.h"

namespace plat {

namespace {

// The key builders paste the name in unchanged, so callers run ValidName first.
std::string ClassKey(const std::string& clsid) { return std::string(kClassesRoot) + "\\CLSID\\" + clsid; }
std::string ServerKey(const std::string& clsid) { return ClassKey(clsid) + "\\InProcServer32"; }
std::string ProgIdKey(const std::string& progId) { return std::string(kClassesRoot) + "\\" + progId; }

bool IsClassId(const std::string& text) {
  // "{}" is refused too: two characters leave no identifier between the braces.
  return text.size() > 2 && text.front() == '{' && text.back() == '}';
}

// A class identifier or ProgID may not name another key of the store.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    // A backslash separates keys, so a name such as "a\b" would address a subkey. The cast keeps
    // bytes from 0x80 up from turning negative and passing for control characters.
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

// A missing key, a missing default value and an empty one all come back as "", which the lookups
// below treat as not registered.
std::string DefaultValue(const std::string& keyPath) {
  auto key = RegKey::Open(Hive::kLocalMachine, keyPath);
  if (!key) return "";
  auto text = key->QueryString("");
  return text ? *text : "";
}

// Libraries loaded for objects, by path; each stays loaded until it says
// it can go.
struct LoadedLibraries {
  std::mutex mutex;
  std::map<std::string, void*> handles;
};

LoadedLibraries& Libraries() {
  static LoadedLibraries* libraries = new LoadedLibraries;  // lives as long as the process
  return *libraries;
}

HRESULT LoadServer(const std::string& path, void** handle) {
  LoadedLibraries& libs = Libraries();
  // The lock is held across dlopen, so two threads asking for the same path share one handle and a
  // single dlclose matches it. Code that runs while the library loads must therefore not call
  // CreateObject.
  std::lock_guard<std::mutex> lock(libs.mutex);
  auto it = libs.handles.find(path);
  if (it != libs.handles.end()) {
    *handle = it->second;
    return S_OK;
  }
  // RTLD_NOW makes unresolved functions fail here instead of at a later call. RTLD_LOCAL keeps
  // each server's symbols to itself, since servers export the same entry point names.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return CO_E_DLLNOTFOUND;
  libs.handles[path] = h;
  *handle = h;
  return S_OK;
}

}  // namespace

bool RegisterServerClass(const std::string& clsid, const std::string& progId,
                         const std::string& libraryPath, const std::string& threadingModel) {
  if (!ValidName(clsid) || !ValidName(progId)) return false;
  // The link is stored in both directions: for "P.1" and "{a}", P.1\CLSID holds "{a}" and
  // CLSID\{a}\ProgID holds "P.1". No value is written until all three keys are open.
  auto progKey = RegKey::Create(Hive::kLocalMachine, ProgIdKey(progId) + "\\CLSID");
  auto classProg = RegKey::Create(Hive::kLocalMachine, ClassKey(clsid) + "\\ProgID");
  auto server = RegKey::Create(Hive::kLocalMachine, ServerKey(clsid));
  if (!progKey || !classProg || !server) return false;
  bool ok = progKey->SetString("", clsid) && classProg->SetString("", progId) &&
            server->SetString("", libraryPath);
  if (ok && !threadingModel.empty()) ok = server->SetString("ThreadingModel", threadingModel);
  return ok;
}

bool SetThreadingModel(const std::string& clsid, const std::string& model) {
  if (!ValidName(clsid)) return false;
  // Open, not Create: a class without a server key gives false.
  auto server = RegKey::Open(Hive::kLocalMachine, ServerKey(clsid));
  return server && server->SetString("ThreadingModel", model);
}

bool UnregisterServerClass(const std::string& clsid, const std::string& progId) {
  if (!ValidName(clsid) || !ValidName(progId)) return false;
  // Subkeys go before their parents. "&& ok" stands last on each line so that every deletion is
  // tried even after one has failed; the answer is true only if all five succeeded.
  bool ok = RegKey::DeleteKey(Hive::kLocalMachine, ProgIdKey(progId) + "\\CLSID");
  ok = RegKey::DeleteKey(Hive::kLocalMachine, ProgIdKey(progId)) && ok;
  ok = RegKey::DeleteKey(Hive::kLocalMachine, ServerKey(clsid)) && ok;
  ok = RegKey::DeleteKey(Hive::kLocalMachine, ClassKey(clsid) + "\\ProgID") && ok;
  ok = RegKey::DeleteKey(Hive::kLocalMachine, ClassKey(clsid)) && ok;
  return ok;
}

HRESULT ClassIdFromProgId(const std::string& progId, std::string* clsid) {
  if (!clsid) return E_POINTER;
  // Cleared before any check, so a failed lookup cannot leave an earlier identifier behind.
  clsid->clear();
  if (!ValidName(progId)) return CO_E_CLASSSTRING;
  *clsid = DefaultValue(ProgIdKey(progId) + "\\CLSID");
  return clsid->empty() ? CO_E_CLASSSTRING : S_OK;
}

HRESULT ProgIdFromClassId(const std::string& clsid, std::string* progId) {
  if (!progId) return E_POINTER;
  progId->clear();
  if (!ValidName(clsid)) return REGDB_E_CLASSNOTREG;
  *progId = DefaultValue(ClassKey(clsid) + "\\ProgID");
  return progId->empty() ? REGDB_E_CLASSNOTREG : S_OK;
}

std::string ServerPath(const std::string& clsid) {
  return ValidName(clsid) ? DefaultValue(ServerKey(clsid)) : "";
}

std::string ThreadingModelOf(const std::string& clsid) {
  if (!ValidName(clsid)) return "";
  auto server = RegKey::Open(Hive::kLocalMachine, ServerKey(clsid));
  if (!server) return "";
  auto text = server->QueryString("ThreadingModel");
  return text ? *text : "";
}

HRESULT CreateObject(const std::string& progIdOrClsid, const std::string& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // A separate copy is needed because ClassIdFromProgId clears its output before it reads the
  // ProgID.
  std::string clsid = progIdOrClsid;
  if (!IsClassId(clsid)) {
    const HRESULT hr = ClassIdFromProgId(progIdOrClsid, &clsid);
    if (Failed(hr)) return hr;
  }
  // ServerPath runs ValidName on the identifier, including one that was just read from the store.
  const std::string path = ServerPath(clsid);
  if (path.empty()) return REGDB_E_CLASSNOTREG;
  void* handle = nullptr;
  HRESULT hr = LoadServer(path, &handle);
  if (Failed(hr)) return hr;
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  if (!getClassObject) return CO_E_ERRORINDLL;
  RefPtr<IClassFactory> factory;
  hr = getClassObject(clsid.c_str(), kIID_IClassFactory, factory.OutVoid());
  if (Failed(hr)) return hr;
  // Guards against a server that reports success but hands back no factory.
  if (!factory) return E_UNEXPECTED;
  return factory->CreateInstance(nullptr, iid, out);
}

int FreeUnusedLibraries() {
  LoadedLibraries& libs = Libraries();
  std::lock_guard<std::mutex> lock(libs.mutex);
  int freed = 0;
  for (auto it = libs.handles.begin(); it != libs.handles.end();) {
    // A library without DllCanUnloadNow stays loaded. The call is made under the mutex, so a
    // server's DllCanUnloadNow must not call back into CreateObject or this function.
    auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(dlsym(it->second, "DllCanUnloadNow"));
    if (canUnload && canUnload() == S_OK) {
      dlclose(it->second);
      it = libs.handles.erase(it);
      ++freed;
    } else {
      ++it;
    }
  }
  return freed;
}

// Finds the loaded file that contains the address; a server passes one of its own functions to
// learn its own path.
std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) return "";
  return info.dli_fname;
}

}  // namespace plat
