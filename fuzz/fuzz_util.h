// What the fuzz targets share: a private folder on tmpfs (when there is one)
// that also takes the converter's intermediate files, emptied after each
// input so files left by failed conversions do not pile up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The folder, made on first use; TMP points at it.
const std::string& Folder();
std::string FileIn(const char* name);
bool WriteFile(const std::string& path, const uint8_t* data, size_t size);
// Size of the file, -1 when it is not there.
long long FileSize(const std::string& path);
void EmptyFolder();

// Stops the run with a message: libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const char* what, int rc, int expected);

}  // namespace fuzz
