// The standard line of TraceLog, shared with the desktop's box forms.
#pragma once

#include <cstdarg>
#include <string>

namespace vqtrace_detail {

// "[<pid:tid>:<source base name>:<line>] " and the formatted message, line
// feeds turned into blanks.
std::string BuildTraceLine(const char* sourceFile, int line, const char* format, va_list ap);
// Builds the line into *text and writes it in kTraceBrown; false (nothing
// written) when it cannot be built. Throws nothing.
bool WriteTraceLine(const char* sourceFile, int line, const char* format, va_list ap, std::string* text);

}  // namespace vqtrace_detail
