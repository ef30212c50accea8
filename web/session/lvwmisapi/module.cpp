// The library's two entry points and its one extension object, made when
// the library loads.
#include "lvwmisapi.h"

namespace {
CLVWMIsapiExtension g_extension;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool GetExtensionVersion(plat::HSE_VERSION_INFO* info) {
  try {
    return g_extension.GetExtensionVersion(info);
  } catch (...) {
    return false;
  }
}

__attribute__((visibility("default"))) uint32_t HttpExtensionProc(plat::EXTENSION_CONTROL_BLOCK* ecb) {
  try {
    return g_extension.HttpExtensionProc(ecb);
  } catch (...) {
    return plat::HSE_STATUS_ERROR;
  }
}

}  // extern "C"
