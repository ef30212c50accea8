/*
 * Runs the platform host under a real MessageIndicator and reads the outcome back from the
 * process's tray list, then tests that list on its own. The indicator drives the host, the host
 * fills the tray, and messages sent to the window come back through the handler. The tray is
 * shared by the whole process, so each test has to leave it empty.
 */
#include "mail/session/indicator_host.h"

#include <gtest/gtest.h>

#include <vector>

#include "mail/imap/mail_callbacks.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"
#include "platform/tray.h"
#include "platform/uiqueue.h"

namespace {

class IndicatorHostTest : public plat_test::IsolatedMachineTest {
 protected:
  static void Quiet(const char*, int) {}
  // Swaps the trace sink as the fixture is built and keeps the old one, which the destructor puts
  // back.
  mailimap::TraceSink old_ = mailimap::SetTraceSinkForTesting(&Quiet);
  ~IndicatorHostTest() override { mailimap::SetTraceSinkForTesting(old_); }
};

TEST_F(IndicatorHostTest, TheIndicatorLivesInTheProcessTrayAndGetsItsWindowsMessages) {
  auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\BRISKO\\Lumivox\\Orvalis");
  ASSERT_TRUE(key);
  key->SetDword("MWI", 1);
  std::vector<unsigned> seen;
  PlatformIndicatorHost host([&](unsigned message, uintptr_t, intptr_t) {
    seen.push_back(message);
    // False means not handled, which the window reports as 0 to SendMessage below.
    return false;
  });
  plat::ResourceModule lang = plat::ResourceModule::Load("vqlang", "en");
  ASSERT_TRUE(lang);
  {
    mailimap::MessageIndicator indicator(host);
    indicator.CreateIndicator();
    const plat::WindowHandle window = plat::WindowHandle::FromValue(indicator.window());
    ASSERT_TRUE(plat::IsWindowHandle(window));

    indicator.UpdateIndicator(1, "4711", mailimap::MailboxCounts{3, 1, 0});
    std::vector<plat::TrayEntry> icons = plat::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].window, indicator.window());
    EXPECT_EQ(icons[0].icon, uintptr_t(mailimap::kIconUnread));
    // The first two counts appear in the tip, and the second, 1, also selects the unread icon.
    EXPECT_EQ(icons[0].tip, "4711: 3 " + lang.String(1014) + ", 1 " + lang.String(1015));

    // With the second count at 0 the same tray entry changes its icon, so the list still has one
    // entry.
    indicator.UpdateIndicator(1, "4711", mailimap::MailboxCounts{3, 0, 0});
    icons = plat::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].icon, uintptr_t(mailimap::kIconNoUnread));

    EXPECT_EQ(plat::SendMessage(window, mailimap::kMwiCallbackMessage, 1, 512), 0);
    EXPECT_EQ(seen, std::vector<unsigned>{mailimap::kMwiCallbackMessage});

    indicator.RemoveIndicatorIcon();
    EXPECT_TRUE(plat::TrayIcons().empty());
    // Removing the icon leaves the indicator usable: the next update adds it again, and only
    // DestroyIndicator ends the window too.
    indicator.UpdateIndicator(0, "4711", mailimap::MailboxCounts{});
    EXPECT_EQ(plat::TrayIcons().size(), 1u);
    indicator.DestroyIndicator();
    EXPECT_TRUE(plat::TrayIcons().empty());
    EXPECT_FALSE(plat::IsWindowHandle(window));
  }
}

TEST(Tray, IconsAreKeyedByWindowAndId) {
  plat::TrayEntry a{5, 1, 1025, 7, "a"};
  EXPECT_TRUE(plat::TrayAdd(a));
  // The pair of window 5 and id 1 is already taken, so a second add is refused rather than
  // replacing the entry.
  EXPECT_FALSE(plat::TrayAdd(a));
  plat::TrayEntry b = a;
  b.id = 2;
  // Modify does not create: 5 and 2 must be added first.
  EXPECT_FALSE(plat::TrayModify(b));
  EXPECT_TRUE(plat::TrayAdd(b));
  a.tip = "changed";
  EXPECT_TRUE(plat::TrayModify(a));
  std::vector<plat::TrayEntry> icons = plat::TrayIcons();
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[0].tip, "changed");
  EXPECT_EQ(icons[1].id, 2u);
  EXPECT_TRUE(plat::TrayDelete(5, 1));
  EXPECT_FALSE(plat::TrayDelete(5, 1));
  EXPECT_TRUE(plat::TrayDelete(5, 2));
  EXPECT_TRUE(plat::TrayIcons().empty());
}

}  // namespace
