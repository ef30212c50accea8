// Texts for the result codes of the audio format converter (kzxcd.h).
#pragma once

#include <string>

constexpr unsigned kConverterErrorFormatText = 150;  // takes the code twice
constexpr unsigned kConverterErrorNoMemoryText = 149;

// The text number for a converter result code; every code without a text of
// its own maps to kConverterErrorFormatText.
unsigned ConverterErrorStringId(int code);

// The text for a converter result code. Text 150 is filled with the code
// given twice as an int; a text 150 that is empty or is not a format of at
// most two integer conversions (%d %i %u %x %X with flags, width and
// precision; %% for a percent sign) is not used, a fixed format is.
std::string ConverterErrorText(int code);

// Whether `format` is safe to fill with two ints as described above.
bool IsTwoIntFormat(const std::string& format);
