// A server library for the object layer's tests: one class, a counter with
// three methods, registered under the ProgID "Test.Counter.1".
#include <new>
#include <string>

#include "platform/automation_server.h"
#include "platform/object_registry.h"

namespace {

constexpr char kClassId[] = "{0D2E7C51-3A94-4B0F-8E16-5F2A9C7B3D40}";
constexpr char kProgId[] = "Test.Counter.1";

// The argument counts matter to Counter: InvokeMethod reads args[0] for Add and Echo without
// checking the size and relies on Invoke having compared the count.
const plat::DispatchTable& Methods() {
  static const plat::DispatchTable table({{1, "Add", 1}, {2, "Total", 0}, {3, "Echo", 1}});
  return table;
}

class Counter final : public plat::DispatchObject {
 public:
  Counter() : DispatchObject(Methods()) {}

 protected:
  plat::HRESULT InvokeMethod(plat::DispId id, const std::vector<plat::Variant>& args,
                             plat::Variant* result) override {
    switch (id) {
      case 1:
        // Only a long is accepted, and the check comes before the addition, so a refused call
        // leaves the total as it was.
        if (args[0].type() != plat::Variant::Type::kLong) return plat::DISP_E_TYPEMISMATCH;
        total_ += args[0].AsLong();
        return plat::S_OK;
      case 2: *result = plat::Variant(total_); return plat::S_OK;
      case 3: {
        std::string text;
        if (plat::Failed(plat::ArgText(args[0], &text))) return plat::DISP_E_TYPEMISMATCH;
        *result = plat::Variant(text);
        return plat::S_OK;
      }
    }
    return plat::DISP_E_MEMBERNOTFOUND;
  }

 private:
  long total_ = 0;
};

// With nothrow, a failed allocation gives null instead of an exception that would pass through the
// C entry points.
plat::IUnknown* MakeCounter() { return new (std::nothrow) Counter(); }
plat::ClassFactory g_factory(MakeCounter);

}  // namespace

extern "C" {

plat::HRESULT DllGetClassObject(const char* clsid, const char* iid, void** out) {
  if (!out) return plat::E_POINTER;
  *out = nullptr;
  // Null is tested first because a std::string cannot be built from it. The comparison is exact,
  // including the case of the letters.
  if (!clsid || std::string(clsid) != kClassId) return plat::CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid ? iid : "", out);
}

// Unloading is allowed once the module's lock count is back to 0.
plat::HRESULT DllCanUnloadNow() { return plat::ModuleLock::Count() == 0 ? plat::S_OK : plat::S_FALSE; }

plat::HRESULT DllRegisterServer() {
  // The function's own address leads to the file it was loaded from, so no path is built in.
  const std::string path = plat::ModulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
  return plat::RegisterServerClass(kClassId, kProgId, path, "Both") ? plat::S_OK : plat::E_FAIL;
}

plat::HRESULT DllUnregisterServer() {
  // One missing key is enough for E_FAIL, so a second removal in a row fails.
  return plat::UnregisterServerClass(kClassId, kProgId) ? plat::S_OK : plat::E_FAIL;
}

}  // extern "C"
