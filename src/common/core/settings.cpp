/*
 * Reads and writes settings through the platform's profile calls, taking section, key and default
 * from the caller's record. A volume level is encoded as an int and stored as decimal text, and
 * reading undoes those steps in reverse. Whole sections are read as lines and replaced by clearing
 * first, then adding entries.
 */
#include "core/settings.h"

#include <cstdint>

#include "platform/ini.h"

namespace settings {

int EncodeVolume(int level) {
  if (level < 0) level = 0;
  if (level > 15) level = 15;
  // The product is formed unsigned because levels from 8 up do not fit an int: 15 gives
  // 0xFFFFFFFF, which is stored as -1.
  return static_cast<int>(static_cast<uint32_t>(level) * 0x11111111u);
}

int VolumeLevel(int storedValue) {
  // Dividing unsigned makes -1 count as 0xFFFFFFFF and give 15, the highest possible result.
  // Values between two levels round down: 0x20000000 gives 1.
  return static_cast<int>(static_cast<uint32_t>(storedValue) / 0x11111111u);
}

}  // namespace settings

int ReadSettingInt(const SettingKey& record) {
  int def = static_cast<int>(plat::ProfileParseInt(record.def ? record.def : ""));
  return static_cast<int>(plat::ProfileGetInt(record.section, record.key, def, kSettingsFile));
}

std::string ReadSettingString(const SettingKey& record, unsigned size) {
  return plat::ProfileString(record.section, record.key, record.def ? record.def : "",
                             kSettingsFile, size);
}

bool WriteSettingInt(const SettingKey& record, int value) {
  return plat::ProfileWriteValue(record.section, record.key, std::to_string(value), kSettingsFile);
}

bool WriteSettingString(const SettingKey& record, const std::string& value) {
  return plat::ProfileWriteValue(record.section, record.key, value, kSettingsFile);
}

std::optional<int> ReadVolumeLevel(const SettingKey& record) {
  int stored = ReadSettingInt(record);
  // This test has to come before decoding, as 1 / 0x11111111 is 0 and "not set" would read as
  // level 0.
  if (stored == settings::kVolumeNotSet) return std::nullopt;
  return settings::VolumeLevel(stored);
}

bool WriteVolumeLevel(const SettingKey& record, std::optional<int> level) {
  return WriteSettingInt(record, level ? settings::EncodeVolume(*level) : settings::kVolumeNotSet);
}

std::vector<std::string> ReadSettingSection(const SettingKey& record, unsigned size) {
  std::vector<std::string> lines;
  if (size < 2) return lines;
  std::string buffer(size, '\0');
  unsigned n = plat::ProfileGetSection(record.section, &buffer[0], size, kSettingsFile);
  size_t at = 0;
  while (at < n) {
    size_t end = buffer.find('\0', at);
    // Lines are separated by NULs and n bounds the filled part. With "a=1", NUL, "b=2", NUL and n
    // = 8, the lines start at 0 and 4, and the loop ends at 8.
    if (end == std::string::npos || end > n) end = n;
    if (end > at) lines.push_back(buffer.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

bool ClearSettingSection(const SettingKey& record) {
  // A null key, unlike an empty value, asks for the whole section to be removed.
  return plat::ProfileWriteString(record.section, nullptr, nullptr, kSettingsFile);
}

bool WriteSettingEntry(const SettingKey& record, const std::string& key, const std::string& value) {
  return plat::ProfileWriteValue(record.section, key, value, kSettingsFile);
}

bool RewriteSettingSection(const SettingKey& record,
                           const std::vector<std::pair<std::string, std::string>>& entries) {
  bool ok = ClearSettingSection(record);
  // The write stands left of && so that it is still made after an earlier failure.
  for (const auto& entry : entries) ok = WriteSettingEntry(record, entry.first, entry.second) && ok;
  return ok;
}

int ReadStreamingCheckThread() {
  int value = static_cast<int>(
      plat::ProfileGetInt(settings::kStreaming, "CheckThread", 0, kSettingsFile));
  // A missing key and a stored 0 look alike here, so both cause a write; its failure does not
  // change the answer.
  if (value == 0) plat::ProfileWriteValue(settings::kStreaming, "CheckThread", "0", kSettingsFile);
  return value;
}
