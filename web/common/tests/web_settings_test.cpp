/*
 * Writes values of several kinds under the web settings key and reads them back through
 * ReadRegistryString. Whatever cannot be delivered as a string must come back empty, so callers
 * see a missing key and a wrong type alike.
 */
#include "common/web_settings.h"

#include <gtest/gtest.h>

#include "platform/isolated_machine.h"
#include "platform/registry.h"

namespace {

class WebSettingsTest : public plat_test::IsolatedMachineTest {};

TEST_F(WebSettingsTest, ReadsStringValuesAndAnythingElseAsEmpty) {
  EXPECT_EQ(ReadRegistryString(kWebSettingsKey, "VRAlias"), "");  // no key yet
  auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, kWebSettingsKey);
  ASSERT_TRUE(key);
  key->SetString("VRAlias", "lvwm");
  key->SetString("SSLEnabled", "1 ");
  key->SetExpandString("dir", "/opt/web");
  key->SetDword("Number", 5);
  // With its terminating zero, 279 characters fill the 280 bytes exactly; one more makes the value
  // read as empty.
  key->SetString("Fits", std::string(279, 'x'));
  key->SetString("TooLong", std::string(280, 'x'));
  key->SetString("Zero", std::string("ab\0cd", 5));

  // Names ignore case, as the registry's do.
  EXPECT_EQ(ReadRegistryString("software\\brisko\\lumivox\\mirandel", "vralias"), "lvwm");
  // The trailing blank is kept: values are not trimmed.
  EXPECT_EQ(ReadRegistryString(kWebSettingsKey, "SSLEnabled"), "1 ");
  EXPECT_EQ(ReadRegistryString(kWebSettingsKey, "dir"), "/opt/web");
  EXPECT_EQ(ReadRegistryString(kWebSettingsKey, "Number"), "");
  EXPECT_EQ(ReadRegistryString(kWebSettingsKey, "Missing"), "");
  EXPECT_EQ(ReadRegistryString(kWebSettingsKey, "Fits").size(), 279u);
  EXPECT_EQ(ReadRegistryString(kWebSettingsKey, "TooLong"), "");
  // The value ends at its first zero, so "cd" is lost.
  EXPECT_EQ(ReadRegistryString(kWebSettingsKey, "Zero"), "ab");
}

}  // namespace
