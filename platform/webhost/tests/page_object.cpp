// The session object of the host's test site, a server library: between
// OnStartPage and OnEndPage it writes what its methods are given to the
// page's response. Registered by the test under "WebHostTest.Page.1".
#include <new>
#include <string>

#include "platform/automation_server.h"
#include "platform/object_registry.h"
#include "platform/script_context.h"

namespace {

// Has to equal the class id the test registers, as DllGetClassObject compares it character by
// character.
constexpr char kClassId[] = "{6B1F0E2A-94C3-4D7B-A2E5-3C8D1F0B7A62}";

// The ids are the case labels in InvokeMethod, so the two change together. The entries ending in 1
// are those whose case reads args[0].
const plat::DispatchTable& Methods() {
  static const plat::DispatchTable table({{1, "OnStartPage", 1},
                                          {2, "OnEndPage", 0},
                                          {3, "Write", 1},
                                          {4, "ContentType", 1},
                                          {5, "LoggedIn", 0},
                                          {6, "WritePieces", 1},
                                          {7, "Flush", 0}});
  return table;
}

// Holds one reference to the response from a successful OnStartPage until Drop, which runs on
// OnEndPage, on the next OnStartPage and on the final release.
class PageObject final : public plat::DispatchObject {
 public:
  PageObject() : DispatchObject(Methods()) {}

 protected:
  void OnFinalRelease() override { Drop(); }
  plat::HRESULT InvokeMethod(plat::DispId id, const std::vector<plat::Variant>& args, plat::Variant* result) override {
    std::string text;
    switch (id) {
      case 1: {
        // A second OnStartPage without an OnEndPage would otherwise lose the reference to the
        // earlier response.
        Drop();
        plat::IDispatch* host = args[0].AsObject();
        IScriptingContext* context = nullptr;
        if (!host || plat::Failed(host->QueryInterface(kIID_IScriptingContext, reinterpret_cast<void**>(&context))) ||
            !context)
          return plat::E_FAIL;
        // The context is needed only to get the response, so it is released whether or not that
        // succeeded.
        const plat::HRESULT hr = context->get_Response(&response_);
        context->Release();
        return hr;
      }
      case 2: Drop(); return plat::S_OK;
      case 3:
      case 4:
      case 6:
        // Outside a page there is no response to write to, so the call fails.
        if (!response_) return plat::E_FAIL;
        if (plat::Failed(plat::ArgText(args[0], &text))) return plat::DISP_E_TYPEMISMATCH;
        if (id == 3)
          response_->Write(text);
        else if (id == 6)
          response_->WritePieces(std::move(text), 1000);
        else
          response_->put_ContentType(text);
        return plat::S_OK;
      // The answer is false whatever the session's state.
      case 5: *result = plat::Variant(false); return plat::S_OK;
      case 7:
        if (!response_) return plat::E_FAIL;
        response_->Flush();
        return plat::S_OK;
    }
    return plat::DISP_E_MEMBERNOTFOUND;
  }

 private:
  // Clearing the pointer lets this run twice in a row without releasing twice, as when OnEndPage
  // is followed by the final release.
  void Drop() {
    if (response_) response_->Release();
    response_ = nullptr;
  }
  IResponseObject* response_ = nullptr;
};

// Running out of memory gives null here instead of an exception.
plat::IUnknown* MakePageObject() { return new (std::nothrow) PageObject(); }
plat::ClassFactory g_factory(MakePageObject);

}  // namespace

extern "C" {

// Clears *out before the class check, so a refused class leaves null with the caller. A null iid
// is passed on as an empty string.
__attribute__((visibility("default"))) plat::HRESULT DllGetClassObject(const char* clsid, const char* iid, void** out) {
  if (!out) return plat::E_POINTER;
  *out = nullptr;
  if (!clsid || std::string(clsid) != kClassId) return plat::CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid ? iid : "", out);
}

// The library may be unloaded only once the module's lock count is back to 0.
__attribute__((visibility("default"))) plat::HRESULT DllCanUnloadNow() {
  return plat::ModuleLock::Count() == 0 ? plat::S_OK : plat::S_FALSE;
}

}  // extern "C"
