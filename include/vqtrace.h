// The trace log of the desktop side. Every line goes to a trace viewer (when
// one is listening) and, when switched on in the registry, to a trace file
// that every process appends to and that is kept near 1 MiB.
//
// Settings, read afresh for every line from HKEY_LOCAL_MACHINE
// "SOFTWARE\BRISKO\Lumivox\Orvalis":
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

namespace plat {
class ResourceModule;
}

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
// weight of the line; it is not written. Always 1.
int TraceLog(int level, const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// As TraceLog, then shows the same line in a message box with an OK button.
int TraceLogBox(int level, const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The text of that number in the process's language library, traced as "%s".
int TraceLogId(int level, const char* sourceFile, int line, unsigned textId);
int TraceLogBoxId(int level, const char* sourceFile, int line, unsigned textId);

// Start-up hook, called once with the language library; keeps nothing.
int TraceInit(const plat::ResourceModule& resources);

// Where a viewer binds its datagram socket; empty when the runtime folder
// cannot be used.
std::string TraceViewerSocketPath();
