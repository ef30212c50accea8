// Interposing functions of a shared library (the IMAP library) without
// patching it. The library calls its exported functions through the PLT, so
// an object that defines a function of the same name, extern "C" and
// exported, receives the library's calls and hands on to the library's own
// definition, the next one in the dynamic linker's order.
//
// This code must be linked statically into the object that defines the
// functions (the program, or the shared library that the web host loads):
// "next" and "ours" mean that object. Everything here has hidden visibility
// so that each such object uses its own copy.
//
// The object only receives the calls when the library looks it up first:
//  - linked into the executable: always (the global scope starts there);
//  - a shared library loaded with dlopen: only when no object in the global
//    scope (the executable, its libraries, libraries loaded RTLD_GLOBAL)
//    defines the name, and the library came in as this object's dependency,
//    after it. A host that links the IMAP library itself, or loaded it
//    earlier through another library, defeats the interposition; so does a
//    host that defines the library's callbacks for them.
// InEffect checks exactly that for the configuration loaded now.
//
// A static library whose interposing file nothing calls by name must make
// its users keep that file: define an extern "C" anchor function in it and
// name that with vq_keep_linked (CMake) on the static library.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#pragma GCC visibility push(hidden)

namespace interpose {

// The definition of `name` that follows this object's in the dynamic
// linker's order (the library's own); null when there is none.
void* NextDefinition(const char* name);

// Same, for a definition that must exist: a missing one is reported on
// standard error, naming the function, and ends the process (it can only
// happen with a broken install, once InEffect has answered true).
void* RequireNext(const char* name);

// Whether the library's calls of `name` reach this object's definition in
// the configuration loaded now, and a definition of the library's follows
// it. When not, *why (if given) says what wins instead.
bool InEffect(const char* name, std::string* why = nullptr);

// InEffect for every one of `names`; the first that is not puts
// "name: reason" in *why.
template <size_t N>
bool AllInEffect(const char* const (&names)[N], std::string* why = nullptr) {
  for (const char* name : names) {
    std::string reason;
    if (!InEffect(name, &reason)) {
      if (why) *why = std::string(name) + ": " + reason;
      return false;
    }
  }
  return true;
}

// The library's own definition of one function, looked up on first use,
// once, from any thread. Constant-initialised, so it can be called before
// the program's own static initialisers have run.
template <typename Fn>
class Next {
 public:
  constexpr explicit Next(const char* name) noexcept : name_(name) {}
  Next(const Next&) = delete;
  Next& operator=(const Next&) = delete;

  Fn get() {
    std::call_once(once_, [this] { fn_ = reinterpret_cast<Fn>(RequireNext(name_)); });
    return fn_;
  }
  template <typename... Args>
  auto operator()(Args... args) {
    return get()(args...);
  }

 private:
  const char* name_;
  std::once_flag once_;
  Fn fn_ = nullptr;
};

}  // namespace interpose

#pragma GCC visibility pop
