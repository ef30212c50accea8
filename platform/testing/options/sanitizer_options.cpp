// Every test program's leak checker reads the repository's suppressions:
// what the display libraries keep until the process ends. A test that
// starts a program passes the same file on in LSAN_OPTIONS.
extern "C" const char* __lsan_default_options() {
  return "suppressions=" VQ_LSAN_SUPPRESSIONS;
}
