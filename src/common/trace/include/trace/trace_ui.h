// The desktop program's forms of the trace: a line that is also shown in a
// message box, and lines taken from the process's language table. They use
// the desktop's box and language services, so only the desktop links them.
#pragma once

#include "vqtrace.h"

namespace plat {
class ResourceModule;
}

// As TraceLog, then shows the same line in a message box with an OK button.
int TraceLogBox(int level, const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The text of that number in the process's language library, traced as "%s".
int TraceLogId(int level, const char* sourceFile, int line, unsigned textId);
int TraceLogBoxId(int level, const char* sourceFile, int line, unsigned textId);

// Start-up hook, called once with the language library; keeps nothing.
int TraceInit(const plat::ResourceModule& resources);
