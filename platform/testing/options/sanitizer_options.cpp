// Every test program's leak checker reads the repository's suppressions
// (what the display libraries keep until the process ends) and its other
// options; the programs a test starts inherit them.
#include <cstdlib>

extern "C" const char* __lsan_default_options() { return VQ_LSAN_OPTIONS; }

namespace {
[[maybe_unused]] const bool g_passedOn = setenv("LSAN_OPTIONS", VQ_LSAN_OPTIONS, 0) == 0;
}  // namespace
