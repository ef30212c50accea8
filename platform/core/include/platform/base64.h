// Base64 text coding with the standard alphabet ("A"-"Z", "a"-"z", "0"-"9",
// "+", "/") and "=" padding. The decoder is lenient the way mail and
// telephone-set texts need: it skips line breaks and anything else outside
// the alphabet, and keeps decoding after padding.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plat {

// The base64 text of `length` bytes. With `lineLength` > 0 the text is cut
// into lines of that many characters, each line (the last one too) ended by
// CR LF; with 0 there are no line breaks. No input gives an empty text.
std::string Base64Encode(const void* data, size_t length, size_t lineLength = 0);

// Decodes `length` characters of `text` into `out` (replaced). Characters
// outside the alphabet are skipped. "=" is accepted only as the fourth
// character of a group, or as the third when the next character apart from
// line breaks (CR, LF) is a second "="; anything else is a misplaced "=":
// false and `out` empty. So every text Base64Encode makes, at any line
// length, decodes.
// Bits of an unfinished last group that do not make a whole byte are dropped.
bool Base64Decode(const char* text, size_t length, std::vector<unsigned char>* out);

}  // namespace plat
