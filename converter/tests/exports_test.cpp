// Both library names carry the eight functions with C linkage.
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

TEST(Exports, BothLibraryNamesResolveTheEightFunctions) {
  for (const char* path : {LVWTRANS_PATH, KZXCD_PATH}) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name : {"KZxcdIffToSbc", "KZxcdSbcToIff", "KZxcdSbcToVoiceblk", "KZxcdVoiceblkToSbc",
                             "KZxcdWavToIff", "KZxcdIffToWav", "KZxcdWavToVoiceblk", "KZxcdVoiceblkToWav"})
      EXPECT_NE(dlsym(lib, name), nullptr) << path << ": " << name;
    // Internals stay private.
    EXPECT_EQ(dlsym(lib, "_ZN5kzxcd10ScaleIndexEi"), nullptr) << path;
    dlclose(lib);
  }
}

}  // namespace
