// The desktop side's machine-wide settings: the values of HKEY_LOCAL_MACHINE
// "SOFTWARE\BRISKO\Lumivox\Orvalis". Read afresh on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/registry.h"

constexpr char kMachineSettingsKey[] = "SOFTWARE\\BRISKO\\Lumivox\\Orvalis";

// A DWORD value; fallback when the key or the value is missing or the value
// is not a DWORD.
inline uint32_t ReadMachineDword(const char* name, uint32_t fallback) {
  std::optional<plat::RegKey> key = plat::RegKey::Open(plat::Hive::kLocalMachine, kMachineSettingsKey);
  return key ? key->QueryDword(name).value_or(fallback) : fallback;
}

// A string value (not expanded); nothing when the key or the value is
// missing or the value is not a string.
inline std::optional<std::string> ReadMachineString(const char* name) {
  std::optional<plat::RegKey> key = plat::RegKey::Open(plat::Hive::kLocalMachine, kMachineSettingsKey);
  return key ? key->QueryString(name) : std::nullopt;
}
