// The library's entry points: its one class factory, self-registration in
// the object registry, and whether it may be unloaded.
#include <new>

#include "lvwmctrl.h"
#include "platform/object_registry.h"

namespace {

plat::IUnknown* MakeLVWMCtrl() { return new (std::nothrow) CLVWMCtrl(); }
plat::ClassFactory g_factory(MakeLVWMCtrl);

}  // namespace

extern "C" {

__attribute__((visibility("default"))) plat::HRESULT DllGetClassObject(const char* clsid, const char* iid,
                                                                       void** out) {
  if (!out) return plat::E_POINTER;
  *out = nullptr;
  // The comparison is exact, so the same ID with lower-case letters is refused. By now *out is
  // null, as a failed answer needs.
  if (!clsid || std::string(clsid) != kLVWMCtrlClassId) return plat::CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid ? iid : "", out);
}

__attribute__((visibility("default"))) plat::HRESULT DllCanUnloadNow() {
  // S_FALSE counts as a success code, so a caller must compare with S_OK rather than test for
  // failure.
  return plat::ModuleLock::Count() == 0 ? plat::S_OK : plat::S_FALSE;
}

__attribute__((visibility("default"))) plat::HRESULT DllRegisterServer() {
  // The function's own address identifies the module that holds it, which gives the path to
  // register.
  const std::string path = plat::ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
  // The tests stop at the first failure, so nothing is registered under an empty path.
  if (path.empty() || !plat::RegisterServerClass(kLVWMCtrlClassId, kLVWMCtrlProgId, path, "") ||
      !plat::SetThreadingModel(kLVWMCtrlClassId, "Both"))
    return plat::E_FAIL;
  return plat::S_OK;
}

__attribute__((visibility("default"))) plat::HRESULT DllUnregisterServer() {
  std::string progId;
  // The ProgID is read back from the registry; if that fails, nothing is unregistered.
  const plat::HRESULT hr = plat::ProgIdFromClassId(kLVWMCtrlClassId, &progId);
  if (plat::Failed(hr)) return hr;
  return plat::UnregisterServerClass(kLVWMCtrlClassId, progId) ? plat::S_OK : plat::E_FAIL;
}

}  // extern "C"
