/*
 * Walks a format once, copying plain characters and handing one conversion at a time to snprintf
 * after checking it against the next argument. The first mismatch drops what was built and returns
 * the format itself, so snprintf never sees a conversion without a fitting argument.
 */
#include "text_format.h"

#include <cstdio>

bool FormatChecked(const std::string& format, const std::vector<FormatArg>& args, std::string* out) {
  std::string result;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      if (format[i] == '\0') return *out = format, false;
      result += format[i];
      continue;
    }
    size_t start = i++;
    if (i < format.size() && format[i] == '%') {
      result += '%';
      continue;
    }
    while (i < format.size() && std::string("-+ #0").find(format[i]) != std::string::npos) ++i;
    // At most three digits are taken. In "%99999d" the fourth 9 is then read as the conversion
    // letter and refused. A '*' is refused the same way, so no width is read from a missing
    // argument.
    size_t digits = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9' && digits < 3) ++i, ++digits;
    if (i < format.size() && format[i] == '.') {
      ++i;
      digits = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9' && digits < 3) ++i, ++digits;
    }
    if (i >= format.size() || next >= args.size()) return *out = format, false;
    const char conv = format[i];
    const FormatArg& a = args[next++];
    std::string spec = format.substr(start, i - start);
    char buf[512];
    if (conv == 's' && a.isText) {
      // Precision and width come from the text; the text itself is copied
      // whole when no precision cuts it.
      if (spec == "%") {
        result += a.text;
        continue;
      }
      spec += 's';
      snprintf(buf, sizeof buf, spec.c_str(), a.text.c_str());
    } else if (!a.isText && std::string("diuxX").find(conv) != std::string::npos) {
      // The number is a long long, so the length modifier must be added to match what snprintf
      // reads.
      spec += "ll";
      spec += conv;
      snprintf(buf, sizeof buf, spec.c_str(), a.number);
    } else {
      return *out = format, false;
    }
    result += buf;
  }
  *out = result;
  return true;
}

std::string FormatText(const std::string& format, const std::vector<FormatArg>& args) {
  std::string out;
  FormatChecked(format, args, &out);
  return out;
}
