/*
 * Both clean-ups edit the caller's string in place: kept characters close up in order, then the
 * leftover tail is erased.
 */
#include "string_helpers.h"

#include <algorithm>

void RemoveChar(std::string& text, char c) { text.erase(std::remove(text.begin(), text.end(), c), text.end()); }

void RemoveWhiteSpace(std::string& text) {
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }),
             text.end());
}
