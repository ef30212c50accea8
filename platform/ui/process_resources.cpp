/*
 * Holds one resource module for the whole process, copied in and out under a lock, so readers work
 * on their own copy while another is installed.
 */
#include "platform/process_resources.h"

#include <mutex>

namespace plat {
namespace {

std::mutex g_mutex;
ResourceModule& Current() {
  static ResourceModule module;
  return module;
}

}  // namespace

void SetProcessResources(const ResourceModule& module) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Current() = module;
}

ResourceModule ProcessResources() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return Current();
}

std::string LoadText(unsigned id) { return ProcessResources().String(id); }

}  // namespace plat
