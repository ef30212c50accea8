// Its own program: the gateway reads the server name once, when the
// process's first MailBox is made.
#include <gtest/gtest.h>

#include "common/web_settings.h"
#include "lvwmimap/mailbox.h"
#include "mailbox/gateway.h"
#include "platform/event_capture.h"
#include "platform/isolated_machine.h"
#include "platform/registry.h"

namespace {

TEST(MailBoxStartTest, WithoutAServerInTheSettingsEveryLogonFailsWithoutTraffic) {
  plat_test::IsolatedMachine machine;
  plat_test::CapturedEventLog events;
  auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, kWebSettingsKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->SetString("VRAlias", "lvwm"));  // the key, without IMAPServer
  MailBox box(nullptr, nullptr, "");
  EXPECT_EQ(GatewayServerName(), "Void");
  for (const char* mailbox : {"8001", "1234", ""}) {
    EXPECT_FALSE(box.Login(mailbox, "1234")) << mailbox;
    EXPECT_EQ(box.CheckErrorCode(), "");
  }
  // Set later, the value waits for the next process.
  ASSERT_TRUE(key->SetString("IMAPServer", "127.0.0.1"));
  MailBox later(nullptr, nullptr, "");
  EXPECT_EQ(GatewayServerName(), "Void");
  EXPECT_FALSE(later.Login("8001", "1234"));
  EXPECT_TRUE(events.Entries().empty());
}

}  // namespace
