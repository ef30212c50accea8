/*
 * Presents the registry keys below the web service key as a tree of objects, each identified by
 * its list of names under the service. AdsGetObject splits a path, checks the computer and binds
 * to an existing key; from there GetObject, Create and Children lead further down. Calls by name
 * arrive through InvokeByName and InvokeMethod at the same C++ methods that direct callers use.
 * Put gathers values in pending_, Get looks there before the store, and SetInfo writes them out.
 * Objects hold no open key between calls, so each operation meets the store as it is at that
 * moment.
 */
#include "platform/webadmin.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "platform/text.h"

namespace plat {

namespace {

constexpr const char kKeyType[] = "KeyType";

enum : DispId { kGet = 1, kPut, kGetObject, kCreate, kDelete, kSetInfo, kAppCreate, kClass, kName, kADsPath, kParent };

// The last number in a row matches the arguments InvokeMethod reads for that id: Put reads args[0]
// and args[1]. A new row needs a case there too, or the call ends in DISP_E_MEMBERNOTFOUND.
const DispatchTable& Table() {
  static const DispatchTable table({{kGet, "Get", 1},
                                    {kPut, "Put", 2},
                                    {kGetObject, "GetObject", 2},
                                    {kCreate, "Create", 2},
                                    {kDelete, "Delete", 2},
                                    {kSetInfo, "SetInfo", 0},
                                    {kAppCreate, "AppCreate", 1},
                                    {kClass, "Class", 0},
                                    {kName, "Name", 0},
                                    {kADsPath, "ADsPath", 0},
                                    {kParent, "Parent", 0}});
  return table;
}

// A property as the store keeps it: the value it lives in, its type and,
// for a flag, its bit.
struct Property {
  const char* name;
  const char* value;
  uint32_t type;
  // Zero when the property is the whole value; otherwise Get and Put touch this bit alone and
  // leave its neighbours.
  uint32_t bit;
};

// Get and Put know just these names. KeyType is not among them, so an object's class cannot be
// changed with Put. Several rows may share a value: AccessFlags 513 reads as AccessRead and
// AccessScript true, AccessExecute false.
const Property kProperties[] = {
    {"Path", "Path", REG_SZ, 0},
    {"ServerComment", "ServerComment", REG_SZ, 0},
    {"ServerBindings", "ServerBindings", REG_SZ, 0},
    {"SecureBindings", "SecureBindings", REG_SZ, 0},
    {"AppRoot", "AppRoot", REG_SZ, 0},
    {"AccessFlags", "AccessFlags", REG_DWORD, 0},
    {"AccessSSLFlags", "AccessSSLFlags", REG_DWORD, 0},
    {"AppIsolated", "AppIsolated", REG_DWORD, 0},
    {"AccessRead", "AccessFlags", REG_DWORD, kAccessRead},
    {"AccessExecute", "AccessFlags", REG_DWORD, kAccessExecute},
    {"AccessScript", "AccessFlags", REG_DWORD, kAccessScript},
    {"AccessSSL", "AccessSSLFlags", REG_DWORD, kAccessSSL},
    {"AccessSSL128", "AccessSSLFlags", REG_DWORD, kAccessSSL128},
};

const Property* FindProperty(const std::string& name) {
  for (const Property& p : kProperties)
    if (EqualsNoCase(p.name, name)) return &p;
  return nullptr;
}

bool IsLocalComputer(const std::string& computer) {
  if (EqualsNoCase(computer, "localhost") || computer == "127.0.0.1") return true;
  // One byte more than gethostname may fill stays zero, so the name is terminated even if it was
  // cut off.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return false;
  const std::string full = host;
  // Both the full and the short name count: a host called "web1.example.com" also answers to
  // "web1". Without a dot, find gives npos and substr keeps the whole name.
  return EqualsNoCase(computer, full) || EqualsNoCase(computer, full.substr(0, full.find('.')));
}

// At most nine digits, so the std::stoul in Children cannot overflow.
bool IsNumber(const std::string& s) {
  return !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ClassOf(const RegKey& key) {
  auto type = key.QueryString(kKeyType);
  return type && !type->empty() ? *type : "IIsObject";
}

// Works from the leaves up, so a key is deleted only once its children are gone. The first failure
// ends the walk, and what was deleted before it stays deleted.
bool DeleteTree(const std::string& path) {
  auto key = RegKey::Open(Hive::kLocalMachine, path);
  if (!key) return false;
  for (const std::string& child : key->SubKeyNames())
    if (!DeleteTree(path + "\\" + child)) return false;
  return RegKey::DeleteKey(Hive::kLocalMachine, path);
}

}  // namespace

const std::string AdminObject::kServiceName = "W3SVC";

bool IsValidAdminName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the control
    // character test; the cast keeps UTF-8 names valid.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

AdminObject::AdminObject(std::string computer, std::vector<std::string> names, std::string cls, bool saved)
    : DispatchObject(Table()),
      computer_(std::move(computer)),
      names_(std::move(names)),
      class_(std::move(cls)),
      saved_(saved) {}

// Names are joined as they are, and a backslash inside one would add a level. Callers therefore
// pass only names that IsValidAdminName has accepted.
std::string AdminObject::KeyPathOf(const std::vector<std::string>& names) {
  std::string path = kWebServiceKey;
  for (const std::string& n : names) path += "\\" + n;
  return path;
}

std::string AdminObject::KeyPath() const { return KeyPathOf(names_); }

std::string AdminObject::ADsPath() const {
  std::string path = "IIS://" + computer_ + "/" + kServiceName;
  for (const std::string& n : names_) path += "/" + n;
  return path;
}

std::string AdminObject::Parent() const {
  const std::string path = ADsPath();
  return names_.empty() ? "IIS://" + computer_ : path.substr(0, path.rfind('/'));
}

HRESULT AdminObject::Bind(const std::string& computer, const std::vector<std::string>& names,
                          RefPtr<AdminObject>* out) {
  for (const std::string& n : names)
    if (!IsValidAdminName(n)) return E_ADS_BAD_PATHNAME;
  auto key = RegKey::Open(Hive::kLocalMachine, KeyPathOf(names));
  if (!key) return E_ADS_UNKNOWN_OBJECT;
  // The service's class is fixed, whatever its key holds; other objects take theirs from KeyType.
  const std::string cls = names.empty() ? "IIsWebService" : ClassOf(*key);
  *out = RefPtr<AdminObject>::Adopt(new AdminObject(computer, names, cls, true));
  return S_OK;
}

HRESULT AdminObject::QueryInterface(const std::string& iid, void** out) {
  // Both interfaces are served by the one dispatch pointer, and the caller owns the reference
  // added here.
  if (iid == kIID_IADs || iid == kIID_IADsContainer) {
    AddRef();
    *out = static_cast<IDispatch*>(this);
    return S_OK;
  }
  return DispatchObject::QueryInterface(iid, out);
}

HRESULT AdminObject::Get(const std::string& property, Variant* value) const {
  const Property* p = FindProperty(property);
  if (!p) return E_ADS_PROPERTY_NOT_FOUND;
  std::optional<RegValue> stored;
  for (const auto& [name, v] : pending_)
    if (EqualsNoCase(name, p->value)) stored = v;
  // An unsaved object never looks at the store, even if someone else has meanwhile created a key
  // of the same name.
  if (!stored && saved_) {
    if (auto key = RegKey::Open(Hive::kLocalMachine, KeyPath())) stored = key->Query(p->value);
  }
  // A missing value or one of another type counts as all bits clear, so asking for a flag succeeds
  // either way.
  if (p->bit) {
    *value = Variant(stored && stored->type == REG_DWORD && (stored->dword & p->bit) != 0);
    return S_OK;
  }
  // A stored value of the wrong type is treated as absent rather than converted.
  if (!stored || stored->type != p->type) return E_ADS_PROPERTY_NOT_FOUND;
  *value = p->type == REG_DWORD ? Variant(long(stored->dword)) : Variant(stored->text);
  return S_OK;
}

HRESULT AdminObject::Put(const std::string& property, const Variant& value) {
  const Property* p = FindProperty(property);
  if (!p) return E_ADS_PROPERTY_NOT_FOUND;
  RegValue v;
  v.type = p->type;
  if (p->bit) {
    bool on = false;
    if (Failed(ArgBool(value, &on))) return DISP_E_TYPEMISMATCH;
    Variant current;
    // Reading through Get makes earlier puts count. With AccessFlags at 1, putting AccessExecute
    // true queues 5, and then AccessRead false queues 4. The bits are combined now, not at
    // SetInfo.
    Get(p->value, &current);
    v.dword = uint32_t(current.AsLong());
    v.dword = on ? (v.dword | p->bit) : (v.dword & ~p->bit);
  } else if (p->type == REG_DWORD) {
    // A short passes through uint16_t so that its sign is not extended: -1 becomes 65535, not
    // 4294967295.
    if (value.type() == Variant::Type::kLong) v.dword = uint32_t(value.AsLong());
    else if (value.type() == Variant::Type::kShort) v.dword = uint32_t(uint16_t(value.AsShort()));
    else return DISP_E_TYPEMISMATCH;
  } else {
    if (value.type() != Variant::Type::kString) return DISP_E_TYPEMISMATCH;
    v.text = value.AsString();
    if (v.text.find('\0') != std::string::npos) return E_INVALIDARG;
    // A folder to serve is named in full.
    if (EqualsNoCase(p->value, "Path") && (v.text.empty() || v.text[0] != '/')) return E_INVALIDARG;
  }
  // Replacing in place keeps one entry per stored value, however many of its bits are put.
  for (auto& [name, old] : pending_) {
    if (EqualsNoCase(name, p->value)) {
      old = v;
      return S_OK;
    }
  }
  pending_.emplace_back(p->value, v);
  return S_OK;
}

HRESULT AdminObject::SetInfo() {
  std::optional<RegKey> key;
  // A saved object is opened and not created, so a save cannot bring back a deleted directory. An
  // unsaved one comes only from Create, which appends a name, so names_ has a last element to drop
  // for the parent.
  if (saved_) {
    key = RegKey::Open(Hive::kLocalMachine, KeyPath());
    if (!key) return E_ADS_UNKNOWN_OBJECT;  // deleted meanwhile
  } else {
    // The parent must still be there, and nobody has made the child since.
    std::vector<std::string> parent(names_.begin(), names_.end() - 1);
    // Creating a key also creates missing levels above it, so without this test a deleted parent
    // would reappear.
    if (!RegKey::Open(Hive::kLocalMachine, KeyPathOf(parent))) return E_ADS_UNKNOWN_OBJECT;
    if (RegKey::Open(Hive::kLocalMachine, KeyPath())) return E_ADS_OBJECT_EXISTS;
    key = RegKey::Create(Hive::kLocalMachine, KeyPath());
    if (!key) return E_ADS_CANT_WRITE;
  }
  for (const auto& [name, v] : pending_)
    if (!key->Set(name, v)) return E_ADS_CANT_WRITE;
  // The class goes last: a directory is whole before it is one.
  if (!saved_ && !key->SetString(kKeyType, class_)) return E_ADS_CANT_WRITE;
  // Reached only when every write succeeded; after a failure the puts remain pending and Get still
  // returns them.
  pending_.clear();
  saved_ = true;
  return S_OK;
}

// The application root repeats the object's place in the tree, such as "/LM/W3SVC/1/Root/LVWM". On
// a saved object the closing SetInfo also writes whatever else was pending.
HRESULT AdminObject::AppCreate(bool inProcess) {
  if (!EqualsNoCase(class_, "IIsWebVirtualDir")) return E_NOTIMPL;
  std::string root = "/LM/W3SVC";
  for (const std::string& n : names_) root += "/" + n;
  const HRESULT hr = Put("AppRoot", Variant(root));
  if (Failed(hr)) return hr;
  Put("AppIsolated", Variant(inProcess ? 0L : 1L));
  return saved_ ? SetInfo() : S_OK;
}

HRESULT AdminObject::GetObject(const std::string& cls, const std::string& name, RefPtr<AdminObject>* out) const {
  if (!saved_) return E_ADS_UNKNOWN_OBJECT;
  if (!IsValidAdminName(name)) return E_ADS_BAD_PATHNAME;
  std::vector<std::string> names = names_;
  names.push_back(name);
  RefPtr<AdminObject> child;
  const HRESULT hr = Bind(computer_, names, &child);
  if (Failed(hr)) return hr;
  // A child of another class is reported as if it did not exist, and *out is left as it was.
  if (!cls.empty() && !EqualsNoCase(cls, child->Class())) return E_ADS_UNKNOWN_OBJECT;
  *out = child;
  return S_OK;
}

HRESULT AdminObject::Create(const std::string& cls, const std::string& name, RefPtr<AdminObject>* out) const {
  if (!saved_) return E_ADS_UNKNOWN_OBJECT;
  // The class is held to the name rules as well, because SetInfo stores it as KeyType; it is not
  // compared with a list of known classes.
  if (!IsValidAdminName(name) || !IsValidAdminName(cls)) return E_INVALIDARG;
  std::vector<std::string> names = names_;
  names.push_back(name);
  // Gives the caller an early answer only. Nothing is reserved, so SetInfo tests again before it
  // creates the key.
  if (RegKey::Open(Hive::kLocalMachine, KeyPathOf(names))) return E_ADS_OBJECT_EXISTS;
  *out = RefPtr<AdminObject>::Adopt(new AdminObject(computer_, names, cls, false));
  // A new directory starts with its parent's access, as the server's
  // inheritance gives it (read when the parent names none), so the bits the
  // caller puts add to what the folder already allows.
  if (EqualsNoCase(cls, "IIsWebVirtualDir")) {
    RegValue access;
    access.type = REG_DWORD;
    auto parent = RegKey::Open(Hive::kLocalMachine, KeyPath());
    // Only the direct parent's stored value is read, not its pending puts. With a parent at 513,
    // putting AccessExecute on the child queues 517.
    access.dword = parent ? parent->QueryDword("AccessFlags").value_or(kAccessRead) : kAccessRead;
    (*out)->pending_.emplace_back("AccessFlags", access);
  }
  return S_OK;
}

HRESULT AdminObject::Delete(const std::string& cls, const std::string& name) const {
  RefPtr<AdminObject> child;
  // GetObject checks the name and class first, so the tree deleted below is always a direct child
  // of this object.
  const HRESULT hr = GetObject(cls, name, &child);
  if (Failed(hr)) return hr;
  return DeleteTree(child->KeyPath()) ? S_OK : E_ADS_CANT_WRITE;
}

std::vector<RefPtr<AdminObject>> AdminObject::Children() const {
  std::vector<RefPtr<AdminObject>> out;
  auto key = RegKey::Open(Hive::kLocalMachine, KeyPath());
  if (!saved_ || !key) return out;
  std::vector<std::string> names = key->SubKeyNames();
  // Numbers come first in ascending order. Other names compare as equal, and the stable sort
  // leaves them in store order: "Root", "10", "2" becomes "2", "10", "Root".
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    if (IsNumber(a) != IsNumber(b)) return IsNumber(a);
    return IsNumber(a) ? std::stoul(a) < std::stoul(b) : false;
  });
  for (const std::string& n : names) {
    std::vector<std::string> path = names_;
    path.push_back(n);
    RefPtr<AdminObject> child;
    // A key whose name is not valid, or which has gone since the listing, is left out without
    // failing the whole call.
    if (Succeeded(Bind(computer_, path, &child))) out.push_back(child);
  }
  return out;
}

HRESULT AdminObject::InvokeMethod(DispId id, const std::vector<Variant>& args, Variant* result) {
  Variant ignored;
  // Gives the cases below somewhere to write when the caller wants no result.
  if (!result) result = &ignored;
  std::string a, b;
  switch (id) {
    case kGet:
      if (Failed(ArgText(args[0], &a))) return DISP_E_TYPEMISMATCH;
      return Get(a, result);
    case kPut:
      if (Failed(ArgText(args[0], &a))) return DISP_E_TYPEMISMATCH;
      return Put(a, args[1]);
    case kGetObject:
    case kCreate: {
      if (Failed(ArgText(args[0], &a)) || Failed(ArgText(args[1], &b))) return DISP_E_TYPEMISMATCH;
      RefPtr<AdminObject> child;
      // Get and Create report through child, and *result is set only on success.
      const HRESULT hr = id == kCreate ? Create(a, b, &child) : GetObject(a, b, &child);
      if (Succeeded(hr)) *result = Variant(static_cast<IDispatch*>(child.get()));
      return hr;
    }
    case kDelete:
      if (Failed(ArgText(args[0], &a)) || Failed(ArgText(args[1], &b))) return DISP_E_TYPEMISMATCH;
      return Delete(a, b);
    case kSetInfo:
      return SetInfo();
    case kAppCreate: {
      bool inProcess = false;
      if (Failed(ArgBool(args[0], &inProcess))) return DISP_E_TYPEMISMATCH;
      return AppCreate(inProcess);
    }
    case kClass:
      *result = Variant(Class());
      return S_OK;
    case kName:
      *result = Variant(Name());
      return S_OK;
    case kADsPath:
      *result = Variant(ADsPath());
      return S_OK;
    case kParent:
      *result = Variant(Parent());
      return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT AdsGetObject(const std::string& path, const std::string& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const std::string scheme = "IIS://";
  if (path.compare(0, scheme.size(), scheme) != 0) return E_ADS_BAD_PATHNAME;
  std::vector<std::string> parts;
  size_t start = scheme.size();
  for (;;) {
    const size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2 || parts[0].empty() || !EqualsNoCase(parts[1], "W3SVC")) return E_ADS_BAD_PATHNAME;
  // Comes after the form check, so a well-formed path to another machine is an unknown object and
  // not a bad path.
  if (!IsLocalComputer(parts[0])) return E_ADS_UNKNOWN_OBJECT;
  RefPtr<AdminObject> object;
  const HRESULT hr = AdminObject::Bind(parts[0], std::vector<std::string>(parts.begin() + 2, parts.end()), &object);
  if (Failed(hr)) return hr;
  // QueryInterface adds the caller's reference and the local one is dropped on return, which
  // leaves exactly one. For an interface the object lacks, none is left and it is freed.
  return object->QueryInterface(iid, out);
}

HRESULT InvokeByName(IDispatch* object, const std::string& name, const std::vector<Variant>& args,
                     Variant* result) {
  if (!object) return E_POINTER;
  DispId id = kDispIdUnknown;
  const HRESULT hr = object->GetIDsOfNames(name, &id);
  if (Failed(hr)) return hr;
  return object->Invoke(id, args, result);
}

}  // namespace plat
