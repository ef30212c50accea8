// Pieces for writing a server library: a base for dispatch objects and a
// class factory. Both keep the library's ModuleLock, so that its
// DllCanUnloadNow can answer from ModuleLock::Count().
#pragma once

#include <string>

#include "platform/automation.h"

namespace plat {

// An IDispatch object with its reference count and a method table. The
// object deletes itself when the last reference goes; `OnFinalRelease`
// runs first, while the object is still whole.
class DispatchObject : public IDispatch {
 public:
  explicit DispatchObject(const DispatchTable& table);

  HRESULT QueryInterface(const std::string& iid, void** out) override;
  unsigned long AddRef() override { return refs_.Add(); }
  unsigned long Release() override;
  HRESULT GetIDsOfNames(const std::string& name, DispId* id) override;
  // Checks the method and its argument count, then calls InvokeMethod.
  HRESULT Invoke(DispId id, const std::vector<Variant>& args, Variant* result) override;

  // For registries that hold the object without a reference.
  bool AddRefUnlessZero() { return refs_.AddUnlessZero(); }

 protected:
  ~DispatchObject() override;
  virtual void OnFinalRelease() {}
  virtual HRESULT InvokeMethod(DispId id, const std::vector<Variant>& args, Variant* result) = 0;

 private:
  const DispatchTable& table_;
  RefCount refs_;
};

// A class factory that lives as long as the library (a static object):
// CreateInstance calls `make`, which answers a new object with one
// reference, or null when memory runs out.
class ClassFactory final : public IClassFactory {
 public:
  using MakeFn = IUnknown* (*)();
  explicit ClassFactory(MakeFn make) : make_(make) {}

  HRESULT QueryInterface(const std::string& iid, void** out) override;
  unsigned long AddRef() override { return 2; }
  unsigned long Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, const std::string& iid, void** out) override;
  HRESULT LockServer(bool lock) override;

 private:
  MakeFn make_;
};

}  // namespace plat
