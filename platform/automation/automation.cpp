/*
 * Holds dispatch values, looks up methods in a table and converts arguments. A variant with an
 * object owns one reference: copying adds one, swapping moves it and destruction gives it back,
 * and moving and assigning build on these. The accessors never convert between types; handlers
 * that accept more than one type go through the Arg functions.
 */
#include "platform/automation.h"

#include <strings.h>

#include <climits>

namespace plat {

namespace {
std::atomic<long> g_moduleLocks{0};
// AsString returns a reference, so a type mismatch needs a string that outlives the call.
const std::string kNoText;
}  // namespace

Variant::Variant(IDispatch* object) : type_(Type::kObject), object_(object) {
  if (object_) object_->AddRef();
}

Variant Variant::Bytes(std::string bytes) {
  Variant v;
  v.type_ = Type::kBytes;
  v.text_ = std::move(bytes);
  return v;
}

Variant::Variant(const Variant& other)
    : type_(other.type_), number_(other.number_), text_(other.text_), object_(other.object_) {
  if (object_) object_->AddRef();
}

// Starts from the empty defaults, so the swap leaves the source empty with nothing to release.
Variant::Variant(Variant&& other) noexcept { Swap(other); }

// The old value leaves in the parameter and is released with it, which also covers
// self-assignment.
Variant& Variant::operator=(Variant other) noexcept {
  Swap(other);
  return *this;
}

Variant::~Variant() {
  if (object_) object_->Release();
}

void Variant::Swap(Variant& other) noexcept {
  std::swap(type_, other.type_);
  std::swap(number_, other.number_);
  text_.swap(other.text_);
  std::swap(object_, other.object_);
}

long Variant::AsLong() const { return type_ == Type::kLong ? number_ : 0; }
short Variant::AsShort() const { return type_ == Type::kShort ? static_cast<short>(number_) : 0; }
bool Variant::AsBool() const { return type_ == Type::kBool && number_ != 0; }
const std::string& Variant::AsString() const {
  return type_ == Type::kString || type_ == Type::kBytes ? text_ : kNoText;
}

IDispatch* Variant::DetachObject() {
  IDispatch* object = object_;
  // Without this null, the destructor would release the reference that the caller now owns.
  object_ = nullptr;
  if (type_ == Type::kObject) type_ = Type::kEmpty;
  return object;
}

void ModuleLock::Lock() { g_moduleLocks.fetch_add(1); }
void ModuleLock::Unlock() { g_moduleLocks.fetch_sub(1); }
long ModuleLock::Count() { return g_moduleLocks.load(); }

HRESULT DispatchTable::IdOfName(const std::string& name, DispId* id) const {
  if (!id) return E_POINTER;
  for (const Method& m : methods_) {
    if (strcasecmp(m.name, name.c_str()) == 0) {
      *id = m.id;
      return S_OK;
    }
  }
  *id = kDispIdUnknown;
  return DISP_E_UNKNOWNNAME;
}

const DispatchTable::Method* DispatchTable::Find(DispId id) const {
  for (const Method& m : methods_) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

HRESULT ArgText(const Variant& v, std::string* out) {
  // Bytes are refused here, although AsString would return them.
  if (v.type() != Variant::Type::kString) return DISP_E_TYPEMISMATCH;
  *out = v.AsString();
  return S_OK;
}

HRESULT ArgShort(const Variant& v, short* out) {
  if (v.type() == Variant::Type::kShort) {
    *out = v.AsShort();
    return S_OK;
  }
  // A long of 40000 is refused; a plain cast would turn it into -25536.
  if (v.type() == Variant::Type::kLong && v.AsLong() >= SHRT_MIN && v.AsLong() <= SHRT_MAX) {
    *out = static_cast<short>(v.AsLong());
    return S_OK;
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT ArgBool(const Variant& v, bool* out) {
  switch (v.type()) {
    case Variant::Type::kBool: *out = v.AsBool(); return S_OK;
    case Variant::Type::kLong: *out = v.AsLong() != 0; return S_OK;
    case Variant::Type::kShort: *out = v.AsShort() != 0; return S_OK;
    default: return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace plat
