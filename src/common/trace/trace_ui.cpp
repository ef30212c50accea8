/*
 * Shows or loads trace messages on top of the plain trace line. The id forms load a text and pass
 * it on to TraceLog or TraceLogBox, while the box form has WriteTraceLine build and write the
 * line, then shows that same text. An exception from loading or showing is swallowed and answered
 * with 1.
 */
#include "trace/trace_ui.h"

#include <errno.h>

#include <cstdarg>
#include <string>

#include "platform/msgbox.h"
#include "platform/process_resources.h"
#include "trace_line.h"

namespace {

std::string BoxCaption() {
  return program_invocation_short_name ? program_invocation_short_name : "";
}

}  // namespace

int TraceLogBox(int /*level*/, const char* sourceFile, int line, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text;
  const bool written = vqtrace_detail::WriteTraceLine(sourceFile, line, format, ap, &text);
  va_end(ap);
  if (written) {
    try {
      plat::ShowMessageBox(text, BoxCaption(), plat::MB_OK);
    } catch (...) {
      // The trace never fails its caller.
    }
  }
  return 1;
}

int TraceLogId(int level, const char* sourceFile, int line, unsigned textId) {
  try {
    std::string text = plat::LoadText(textId);
    // Passed as an argument, so a percent sign in the text is not read as a conversion.
    return TraceLog(level, sourceFile, line, "%s", text.c_str());
  } catch (...) {
    return 1;
  }
}

int TraceLogBoxId(int level, const char* sourceFile, int line, unsigned textId) {
  try {
    std::string text = plat::LoadText(textId);
    return TraceLogBox(level, sourceFile, line, "%s", text.c_str());
  } catch (...) {
    return 1;
  }
}

int TraceInit(const plat::ResourceModule& /*resources*/) { return 1; }
