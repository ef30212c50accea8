// The trace log of the desktop side and of the credential library. Every
// line goes to a trace viewer (when one is listening) and, when switched on
// in the registry, to a trace file that every process appends to and that is
// kept near 1 MiB. Needs the platform core only: nothing here shows a box.
//
// Settings from HKEY_LOCAL_MACHINE "SOFTWARE\BRISKO\Lumivox\Orvalis", read
// again whenever the key's values file has changed since the last line (a
// change applies from the next line on):
//   "TRACE COMPONENTS" DWORD  mask of colour classes that pass (default all)
//   "TRACE TO FILE"    DWORD  non-zero: also append to the trace file
//   "TRACE FILE"       string path of the trace file (empty: no file)
//
// Viewer: a datagram socket named TraceViewerSocketPath() (in the per-user
// runtime folder). Each line is one datagram: the colour as a 32-bit
// little-endian word, then the text with its terminating NUL. Lines are sent
// without waiting: a missing, slow or stuck viewer loses lines, it never
// holds up the caller.
//
// The trace never fails its caller and throws nothing.
#pragma once

#include <string>

// Colours (0x00BBGGRR) and the classes "TRACE COMPONENTS" filters.
constexpr int kTraceBlack = 0x000000;   // bit 0: routine lines
constexpr int kTraceBlue1 = 0x800000;   // bit 1
constexpr int kTraceBlue2 = 0xC00000;   // bit 1
constexpr int kTraceBlue3 = 0xFF0000;   // bit 1
constexpr int kTraceBrown = 0x004080;   // bit 2: lines built by TraceLog
constexpr int kTraceRed = 0x0000FF;     // failures, always pass
constexpr int kTraceGreen = 0x007F00;   // always pass
constexpr int kTraceOrange = 0x007FFF;  // aborts and warnings, always pass

constexpr unsigned kTraceFileLimit = 0x100000;  // a larger file is trimmed
constexpr unsigned kTraceTrimBytes = 104857;    // bytes cut from its front

// The sink: one line of text in a colour.
void TraceWrite(const char* text, int colour);

// "[<pid:tid>:<source base name>:<line>] " plus the formatted message, line
// feeds turned into blanks, written in kTraceBrown. The level is the caller's
// weight of the line; it is not written. Always 1. The forms that also show
// a box or take a text number are the desktop's: "trace/trace_ui.h".
int TraceLog(int level, const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Where a viewer binds its datagram socket; empty when the runtime folder
// cannot be used.
std::string TraceViewerSocketPath();

// For tests: while a sink is installed, every line goes to it (unfiltered)
// instead of to the viewer and the file; a shared library that links its own
// copy of the trace keeps writing for real. Null puts the real sink back.
// Answers the sink it replaces.
using TraceSink = void (*)(const char* text, int colour);
TraceSink SetTraceSinkForTesting(TraceSink sink);
