/*
 * Gives server objects their lifetime and their route from a call to a handler. A factory makes an
 * object, which holds the module count up from constructor to destructor, and Invoke checks a call
 * against the method table before the handler sees it.
 */
#include "platform/automation_server.h"

#include <new>

namespace plat {

// Only a reference to the table is kept, so the table must outlive the object.
DispatchObject::DispatchObject(const DispatchTable& table) : table_(table) { ModuleLock::Lock(); }

DispatchObject::~DispatchObject() { ModuleLock::Unlock(); }

HRESULT DispatchObject::QueryInterface(const std::string& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == kIID_IUnknown || iid == kIID_IDispatch) {
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

unsigned long DispatchObject::Release() {
  // Kept in a local because no member can be read after the delete.
  const unsigned long left = refs_.Drop();
  if (left == 0) {
    OnFinalRelease();
    delete this;
  }
  return left;
}

HRESULT DispatchObject::GetIDsOfNames(const std::string& name, DispId* id) {
  return table_.IdOfName(name, id);
}

HRESULT DispatchObject::Invoke(DispId id, const std::vector<Variant>& args, Variant* result) {
  const DispatchTable::Method* method = table_.Find(id);
  if (!method) return DISP_E_MEMBERNOTFOUND;
  if (args.size() != method->params) return DISP_E_BADPARAMCOUNT;
  Variant ignored;
  return InvokeMethod(id, args, result ? result : &ignored);
}

HRESULT ClassFactory::QueryInterface(const std::string& iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == kIID_IUnknown || iid == kIID_IClassFactory) {
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, const std::string& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  IUnknown* object = make_();
  if (!object) return E_OUTOFMEMORY;
  // The object starts with one reference and a successful query adds the caller's. The Release
  // below drops the first, which destroys the object if the query failed.
  const HRESULT hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

HRESULT ClassFactory::LockServer(bool lock) {
  if (lock) ModuleLock::Lock();
  else ModuleLock::Unlock();
  return S_OK;
}

}  // namespace plat
