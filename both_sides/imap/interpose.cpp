#include "imap/interpose.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>

namespace interpose {
namespace {

// An address inside this object: internal, so never resolved elsewhere.
const char kSelf = 0;

const link_map* MapOf(const void* address) {
  Dl_info info;
  link_map* map = nullptr;
  if (!dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP)) return nullptr;
  return map;
}

std::string NameOf(const link_map* map) {
  return map && map->l_name && *map->l_name ? map->l_name : "the program";
}

// Objects are chained in the order they were loaded.
bool LoadedBefore(const link_map* first, const link_map* second) {
  for (const link_map* m = first->l_next; m; m = m->l_next)
    if (m == second) return true;
  return false;
}

}  // namespace

void* NextDefinition(const char* name) { return dlsym(RTLD_NEXT, name); }

void* RequireNext(const char* name) {
  void* next = NextDefinition(name);
  if (!next) {
    fprintf(stderr, "IMAP library function %s not found\n", name);
    abort();
  }
  return next;
}

bool InEffect(const char* name, std::string* why) {
  std::string reason;
  bool ok = false;
  const link_map* self = MapOf(&kSelf);
  void* next = NextDefinition(name);
  const link_map* library = next ? MapOf(next) : nullptr;
  if (!self || !library || library == self) {
    reason = std::string("no definition of ") + name + " follows ours";
  } else {
    // The library's own lookups search the global scope first.
    void* program = dlopen(nullptr, RTLD_LAZY);
    void* global = program ? dlsym(program, name) : nullptr;
    if (program) dlclose(program);
    if (global) {
      ok = MapOf(global) == self;
      if (!ok) reason = "the global scope gives " + NameOf(MapOf(global)) + "'s " + name;
    } else {
      // Then its own load group, where it follows us only when it came in
      // as our dependency (an earlier copy was bound without us).
      ok = LoadedBefore(self, library);
      if (!ok) reason = NameOf(library) + " was loaded before " + NameOf(self);
    }
  }
  if (why) *why = reason;
  return ok;
}

}  // namespace interpose
