// Trace lines of the sound modules (wave device, mixer helpers). They go to
// the trace log unless a hook replaces it (tests install one to see them);
// nullptr silences them.
#pragma once

// level: 0 failures, 1 warnings, 3 routine; text is the formatted line.
using WaveTraceHook = void (*)(int level, const char* sourceFile, int line, const char* text);

// Installs the hook for the whole process; nullptr removes it.
void SetWaveTraceHook(WaveTraceHook hook);

void WaveTrace(int level, const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define WAVE_TRACE(level, ...) WaveTrace((level), __FILE__, __LINE__, __VA_ARGS__)
