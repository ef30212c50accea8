// Fills texts of the language library that are printf formats. A text is
// data, not code: it is used as a format only when its conversions match the
// arguments the caller has, one by one (%d %i %u %x %X for numbers, %s for
// texts, with flags, width and precision; %% for a percent sign). Fewer
// conversions than arguments are fine; a text that does not match is shown
// as it is.
#pragma once

#include <string>
#include <vector>

struct FormatArg {
  FormatArg(int v) : isText(false), number(v) {}  // NOLINT: implicit by design
  FormatArg(unsigned v) : isText(false), number(static_cast<long long>(v)) {}
  FormatArg(const std::string& s) : isText(true), text(s) {}
  FormatArg(const char* s) : isText(true), text(s ? s : "") {}
  bool isText;
  long long number = 0;
  std::string text;
};

// The format filled; false (and `format` unchanged in *out) when it does not
// match the arguments.
bool FormatChecked(const std::string& format, const std::vector<FormatArg>& args, std::string* out);
std::string FormatText(const std::string& format, const std::vector<FormatArg>& args);
