// The desktop program's language table: where texts come from when code
// names only a number. A server process passes its ResourceModule instead.
#pragma once

#include <string>

#include "platform/resources.h"

namespace plat {

// Empty until the application sets it.
void SetProcessResources(const ResourceModule& module);
ResourceModule ProcessResources();
// ProcessResources().String(id).
std::string LoadText(unsigned id);

}  // namespace plat
