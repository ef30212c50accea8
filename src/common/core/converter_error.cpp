/*
 * Turns a converter result code into a message in two steps: the code is mapped to a text number,
 * then that text is loaded. A text other than 150 is returned as it stands. Text 150 acts as a
 * printf format, so it is checked before the code goes into it, and a fixed format takes its place
 * when the check fails.
 */
#include "core/converter_error.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "kzxcd.h"
#include "platform/process_resources.h"
#include "vqtrace.h"

namespace {

constexpr size_t kTextBuffer = 1024;
// Used when the language library's text 150 cannot be trusted as a format.
constexpr char kFallbackFormat[] = "Audio conversion failed with error %d (0x%X).";

}  // namespace

unsigned ConverterErrorStringId(int code) {
  // This run maps by offset: 43810 lies ten past the first code and gets 41 + 10 = 51. The codes
  // after 43848 follow no such pattern and need the switch.
  if (code >= KZXCD_ERR_NO_INPUT && code <= 43848) return 41u + unsigned(code - KZXCD_ERR_NO_INPUT);
  switch (code) {
    case KZXCD_ERR_VBK_RECORD_LENGTH:
      return 119;
    case KZXCD_ERR_VBK_SILENCE_RECORD:
      return 162;
    case KZXCD_ERR_VBK_OVERRUN:
      return 163;
    case 43877:
      return 164;
    case 43878:
      return 166;
    case 43881:
      return 165;
    default:
      return kConverterErrorFormatText;
  }
}

bool IsTwoIntFormat(const std::string& format) {
  // A NUL inside the string would end the scan below early and leave the rest unchecked.
  if (format.find('\0') != std::string::npos) return false;
  int conversions = 0;
  const char* p = format.c_str();
  while (*p) {
    if (*p++ != '%') continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    while (*p && strchr("-+ #0", *p)) ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    // No '*' (it takes an argument of its own), no '$', no length modifier.
    if (!*p || !strchr("diuxX", *p)) return false;
    ++p;
    // Fewer than two conversions pass, since printf ignores surplus arguments; a third would read
    // an argument that was not given.
    if (++conversions > 2) return false;
  }
  return true;
}

std::string ConverterErrorText(int code) {
  unsigned id = ConverterErrorStringId(code);
  if (id != kConverterErrorFormatText) return plat::LoadText(id);
  try {
    std::string format = plat::LoadText(kConverterErrorFormatText);
    if (format.empty() || !IsTwoIntFormat(format)) {
      TraceLog(0, "zynerror", __LINE__, "text %u is not a usable error format\n",
               kConverterErrorFormatText);
      format = kFallbackFormat;
    }
    std::string text(kTextBuffer, '\0');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = snprintf(&text[0], text.size(), format.c_str(), code, code);
#pragma GCC diagnostic pop
    if (n < 0) n = 0;
    // snprintf returns the length the whole text would have had, which can exceed the buffer, so
    // it is capped at 1023. The resize also drops the unused NULs.
    text.resize(std::min(static_cast<size_t>(n), kTextBuffer - 1));
    return text;
  } catch (const std::bad_alloc&) {
    // Loading this text may run out of memory as well; an empty string is then the last resort.
    try {
      std::string fallback = plat::LoadText(kConverterErrorNoMemoryText);
      TraceLog(0, "zynerror", __LINE__, "%s", fallback.c_str());
      return fallback;
    } catch (...) {
      return std::string();
    }
  }
}
