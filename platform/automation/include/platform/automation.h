// A small object layer for in-process automation servers: reference-counted
// objects that answer for interfaces by name, dispatch of methods by number
// and by name with variant arguments, and the class factories that a server
// library hands out. The object registry (object_registry.h) finds a server
// library by its ProgID and loads it.
//
// Interfaces are named by text identifiers (kIID_...), classes by a class
// identifier in braces. Results are HRESULT values with the usual numbers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plat {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);

inline bool Succeeded(HRESULT hr) { return hr >= 0; }
inline bool Failed(HRESULT hr) { return hr < 0; }

using DispId = long;
constexpr DispId kDispIdUnknown = -1;

constexpr const char kIID_IUnknown[] = "IUnknown";
constexpr const char kIID_IDispatch[] = "IDispatch";
constexpr const char kIID_IClassFactory[] = "IClassFactory";

class IUnknown {
 public:
  // S_OK with one reference added to *out, or E_NOINTERFACE with *out null.
  virtual HRESULT QueryInterface(const std::string& iid, void** out) = 0;
  virtual unsigned long AddRef() = 0;
  virtual unsigned long Release() = 0;

 protected:
  // Objects go away through Release only.
  virtual ~IUnknown() = default;
};

class IDispatch;

// A value of a dispatch argument or result. An object value holds one
// reference of its own.
class Variant {
 public:
  enum class Type { kEmpty, kLong, kShort, kBool, kString, kBytes, kObject };

  Variant() = default;
  Variant(long value) : type_(Type::kLong), number_(value) {}          // NOLINT
  Variant(int value) : type_(Type::kLong), number_(value) {}           // NOLINT
  Variant(short value) : type_(Type::kShort), number_(value) {}        // NOLINT
  Variant(bool value) : type_(Type::kBool), number_(value ? 1 : 0) {}  // NOLINT
  Variant(const char* text) : type_(Type::kString), text_(text ? text : "") {}  // NOLINT
  Variant(std::string text) : type_(Type::kString), text_(std::move(text)) {}   // NOLINT
  // The object gets a reference of this variant's own.
  explicit Variant(IDispatch* object);
  static Variant Bytes(std::string bytes);

  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(Variant other) noexcept;
  ~Variant();

  Type type() const { return type_; }
  bool IsEmpty() const { return type_ == Type::kEmpty; }
  // The value as the type it holds; 0, false, "" or null for another type.
  long AsLong() const;
  short AsShort() const;
  bool AsBool() const;
  const std::string& AsString() const;  // a string or the bytes
  IDispatch* AsObject() const { return object_; }  // borrowed

  // Takes the object's reference out of the variant (the caller releases it).
  IDispatch* DetachObject();

 private:
  void Swap(Variant& other) noexcept;
  Type type_ = Type::kEmpty;
  long number_ = 0;
  std::string text_;
  IDispatch* object_ = nullptr;
};

class IDispatch : public IUnknown {
 public:
  // The dispatch ID of a method; names compare without regard to case.
  virtual HRESULT GetIDsOfNames(const std::string& name, DispId* id) = 0;
  // Arguments in the order of the method's parameters. A null result is
  // allowed; a method without a result leaves it empty.
  virtual HRESULT Invoke(DispId id, const std::vector<Variant>& args, Variant* result) = 0;
};

class IClassFactory : public IUnknown {
 public:
  // A new object with one reference, asked for `iid`. No aggregation.
  virtual HRESULT CreateInstance(IUnknown* outer, const std::string& iid, void** out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;
};

// Holds one reference to an interface.
template <class T>
class RefPtr {
 public:
  RefPtr() = default;
  RefPtr(std::nullptr_t) {}  // NOLINT
  // Adopts a reference the caller owns.
  static RefPtr Adopt(T* p) {
    RefPtr r;
    r.p_ = p;
    return r;
  }
  // Adds a reference of its own.
  static RefPtr Share(T* p) {
    if (p) p->AddRef();
    return Adopt(p);
  }
  RefPtr(const RefPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  RefPtr(RefPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  RefPtr& operator=(RefPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~RefPtr() { Reset(); }

  void Reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For calls that hand out a reference through void**.
  void** OutVoid() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }
  T* Detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// The reference count of an object; the object deletes itself at zero.
class RefCount {
 public:
  unsigned long Add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The count after the release; 0 means the caller deletes the object.
  unsigned long Drop() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }
  // Adds a reference unless the count has already reached zero (the object
  // is being destroyed): for registries that hold objects without one.
  bool AddUnlessZero() {
    unsigned long n = count_.load(std::memory_order_relaxed);
    while (n != 0) {
      if (count_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  unsigned long Value() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<unsigned long> count_{1};
};

// Lifetime of a server library: objects alive plus LockServer locks. Each
// server library has its own (this code is linked into each).
class ModuleLock {
 public:
  static void Lock();
  static void Unlock();
  static long Count();
};

// A table-driven IDispatch: methods by number and name, with the number of
// parameters each takes. Handlers get the arguments after the count check.
class DispatchTable {
 public:
  struct Method {
    DispId id;
    const char* name;
    size_t params;
  };
  explicit DispatchTable(std::vector<Method> methods) : methods_(std::move(methods)) {}

  HRESULT IdOfName(const std::string& name, DispId* id) const;
  // The method of `id`, or null.
  const Method* Find(DispId id) const;
  const std::vector<Method>& methods() const { return methods_; }

 private:
  std::vector<Method> methods_;
};

// Argument conversions for dispatch handlers: S_OK or DISP_E_TYPEMISMATCH.
// A text parameter takes a string; a short takes a short, or a long that
// fits; a boolean takes a boolean or a number (non-zero is true).
HRESULT ArgText(const Variant& v, std::string* out);
HRESULT ArgShort(const Variant& v, short* out);
HRESULT ArgBool(const Variant& v, bool* out);

}  // namespace plat
