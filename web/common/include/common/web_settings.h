// The web side's deployment settings: string values under one registry key
// of the local machine.
#pragma once

#include <string>

constexpr const char kWebSettingsKey[] = "SOFTWARE\\Brisko\\Lumivox\\Mirandel";

// The string value `valueName` of HKEY_LOCAL_MACHINE\key; "" when the key or
// the value is missing, is not a string, or does not fit 280 bytes with its
// terminating zero.
std::string ReadRegistryString(const std::string& key, const std::string& valueName);
