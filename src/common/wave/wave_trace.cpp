/*
 * Formats trace text into a fixed buffer and hands it to one process-wide hook, which starts as
 * the trace log.
 */
#include "wave/wave_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "vqtrace.h"

namespace {
void ToTraceLog(int level, const char* sourceFile, int line, const char* text) {
  // The text may contain percent signs, so it is passed as an argument and not as the format.
  TraceLog(level, sourceFile, line, "%s", text);
}
std::atomic<WaveTraceHook> g_hook{&ToTraceLog};
}

void SetWaveTraceHook(WaveTraceHook hook) { g_hook.store(hook); }

void WaveTrace(int level, const char* sourceFile, int line, const char* format, ...) {
  // Loaded once, so that a concurrent removal cannot fall between the test and the call.
  WaveTraceHook hook = g_hook.load();
  if (!hook) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  hook(level, sourceFile, line, text);
}
