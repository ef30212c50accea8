// Administration objects of the web server: its configuration store (kept in
// the registry store, hive HKEY_LOCAL_MACHINE, under kWebServiceKey) seen as
// a tree of objects named by paths "IIS://<computer>/W3SVC/<site>/Root/<dir>".
// The web host serves exactly what the store holds.
//
//   W3SVC\<N>              KeyType "IIsWebServer", ServerComment,
//                          ServerBindings, SecureBindings (sz)
//   W3SVC\<N>\Root[\<dir>] KeyType "IIsWebVirtualDir", Path (sz),
//                          AccessFlags, AccessSSLFlags, AppIsolated (dword),
//                          AppRoot (sz)
//
// Objects are late-bound dispatch objects (call them by name through
// InvokeByName) with a C++ face for code that knows them. As with the
// administration objects they stand in for, a created object and the
// properties put on one reach the store only with SetInfo.
#pragma once

#include <string>
#include <vector>

#include "platform/automation.h"
#include "platform/automation_server.h"
#include "platform/registry.h"

namespace plat {

constexpr const char kWebServiceKey[] = "SOFTWARE\\WebHost\\W3SVC";

constexpr const char kIID_IADs[] = "IADs";
constexpr const char kIID_IADsContainer[] = "IADsContainer";

constexpr HRESULT E_ADS_BAD_PATHNAME = static_cast<HRESULT>(0x80005008u);
constexpr HRESULT E_ADS_UNKNOWN_OBJECT = static_cast<HRESULT>(0x80005004u);
constexpr HRESULT E_ADS_PROPERTY_NOT_FOUND = static_cast<HRESULT>(0x8000500Du);
constexpr HRESULT E_ADS_OBJECT_EXISTS = static_cast<HRESULT>(0x80071392u);
constexpr HRESULT E_ADS_CANT_WRITE = static_cast<HRESULT>(0x8007001Fu);

// AccessFlags and AccessSSLFlags bits.
constexpr uint32_t kAccessRead = 1, kAccessExecute = 4, kAccessScript = 512;
constexpr uint32_t kAccessSSL = 8, kAccessSSL128 = 256;

// One object of the configuration tree. Dispatch methods (by name, case
// ignored): Get(property), Put(property, value), GetObject(class, name),
// Create(class, name), Delete(class, name), SetInfo(), AppCreate(inProcess),
// and the read-only properties Class, Name, ADsPath, Parent.
//
// Properties: the stored values by their names, and the bits AccessRead,
// AccessExecute, AccessScript (of AccessFlags), AccessSSL, AccessSSL128 (of
// AccessSSLFlags) as booleans.
class AdminObject final : public DispatchObject {
 public:
  const std::string& Class() const { return class_; }
  const std::string& Name() const { return names_.empty() ? kServiceName : names_.back(); }
  std::string ADsPath() const;
  std::string Parent() const;

  HRESULT Get(const std::string& property, Variant* value) const;
  HRESULT Put(const std::string& property, const Variant& value);
  HRESULT SetInfo();
  // Makes the directory an application (AppRoot, AppIsolated 0 in process,
  // else 1); written with SetInfo when the object is not yet saved.
  HRESULT AppCreate(bool inProcess);

  // Children: `cls` empty takes any class.
  HRESULT GetObject(const std::string& cls, const std::string& name, RefPtr<AdminObject>* out) const;
  HRESULT Create(const std::string& cls, const std::string& name, RefPtr<AdminObject>* out) const;
  // Deletes the child with everything beneath it.
  HRESULT Delete(const std::string& cls, const std::string& name) const;
  // The children in the store, numbered ones (sites) by number first.
  std::vector<RefPtr<AdminObject>> Children() const;

  HRESULT QueryInterface(const std::string& iid, void** out) override;

  // For the binder: the object at `names` below the service, when it exists.
  static HRESULT Bind(const std::string& computer, const std::vector<std::string>& names,
                      RefPtr<AdminObject>* out);

 protected:
  HRESULT InvokeMethod(DispId id, const std::vector<Variant>& args, Variant* result) override;

 private:
  static const std::string kServiceName;
  AdminObject(std::string computer, std::vector<std::string> names, std::string cls, bool saved);
  std::string KeyPath() const;
  static std::string KeyPathOf(const std::vector<std::string>& names);

  std::string computer_;
  std::vector<std::string> names_;  // below the service
  std::string class_;
  bool saved_;                      // the object is in the store
  std::vector<std::pair<std::string, RegValue>> pending_;  // put, not yet saved
};

// A name the store takes for an object: not empty, at most 255 bytes, no
// '/', '\\' or control character, not "." or "..".
bool IsValidAdminName(const std::string& name);

// Binds to the object of an "IIS://<computer>/W3SVC[/<name>...]" path and
// asks it for `iid`: S_OK with one reference in *out. Only this computer's
// web server can be reached: <computer> is "localhost", "127.0.0.1" or this
// machine's host name (case ignored). E_ADS_BAD_PATHNAME for a path of
// another form, E_ADS_UNKNOWN_OBJECT when the object does not exist.
HRESULT AdsGetObject(const std::string& path, const std::string& iid, void** out);

// Calls a dispatch method by name.
HRESULT InvokeByName(IDispatch* object, const std::string& name, const std::vector<Variant>& args,
                     Variant* result = nullptr);

}  // namespace plat
