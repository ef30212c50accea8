// Small string clean-ups of the mail model.
#pragma once

#include <string>

// Removes every occurrence of the character.
void RemoveChar(std::string& text, char c);
// Removes every blank, tab, line feed, vertical tab, form feed and carriage
// return.
void RemoveWhiteSpace(std::string& text);
