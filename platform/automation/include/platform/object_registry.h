// The object registry: which server library makes the class of a ProgID,
// kept in the registry store as the classes root (HKEY_LOCAL_MACHINE
// "SOFTWARE\Classes"):
//   <ProgID>\CLSID                      (default) = class identifier
//   CLSID\<class identifier>\ProgID      (default) = ProgID
//   CLSID\<class identifier>\InProcServer32 (default) = library path,
//                                         ThreadingModel = threading model
// Objects are made by loading the library with dlopen and asking its
// DllGetClassObject for the class's factory. Loaded libraries stay loaded
// until FreeUnusedLibraries finds that their DllCanUnloadNow allows it.
#pragma once

#include <string>

#include "platform/automation.h"

namespace plat {

constexpr const char kClassesRoot[] = "SOFTWARE\\Classes";

// The exports a server library has, by these names.
extern "C" {
using DllGetClassObjectFn = HRESULT (*)(const char* clsid, const char* iid, void** out);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();
}

// Writes the three keys of a class; false when the store cannot be written.
bool RegisterServerClass(const std::string& clsid, const std::string& progId,
                         const std::string& libraryPath, const std::string& threadingModel);
// Sets the ThreadingModel value of a registered class.
bool SetThreadingModel(const std::string& clsid, const std::string& model);
// Removes the ProgID's key and the class's keys. False when either was
// missing or could not be removed.
bool UnregisterServerClass(const std::string& clsid, const std::string& progId);

// Lookups: S_OK, or REGDB_E_CLASSNOTREG / CO_E_CLASSSTRING when not there.
HRESULT ClassIdFromProgId(const std::string& progId, std::string* clsid);
HRESULT ProgIdFromClassId(const std::string& clsid, std::string* progId);
std::string ServerPath(const std::string& clsid);       // "" when not registered
std::string ThreadingModelOf(const std::string& clsid);  // "" when not set

// Makes an object of the class named by ProgID or by class identifier and
// asks it for `iid`; S_OK with one reference in *out.
HRESULT CreateObject(const std::string& progIdOrClsid, const std::string& iid, void** out);

// Unloads the libraries whose DllCanUnloadNow answers S_OK; their count.
int FreeUnusedLibraries();

// The path of the loaded module (executable or library) that holds `address`.
std::string ModulePathOf(const void* address);

}  // namespace plat
