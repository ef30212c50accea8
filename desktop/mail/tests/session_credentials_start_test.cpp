// Without its language library the credential table does not start: the
// first session that uses it tells the user in a box, once per process.
#include "mail/session_credentials.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/isolated_machine.h"
#include "platform/scripted_message_box.h"

namespace {

TEST(SessionCredentialsStartTest, AFailedTableStartIsShownOnceWhenTheTableIsFirstUsed) {
  plat_test::IsolatedMachine machine(plat_test::IsolatedMachine::Resources::kMissing);
  auto boxes = std::make_shared<plat::ScriptedMessageBox>();
  auto old = plat::SetMessageBoxService(boxes);

  {
    CSessionCredentials first;
    ASSERT_EQ(boxes->Count(), 1u) << "shown as the table is first used";
    plat::ScriptedMessageBox::Shown shown = boxes->Boxes()[0];
    EXPECT_EQ(shown.text, CCredentials::StartupError());
    EXPECT_NE(shown.text.find("resource library not found"), std::string::npos) << shown.text;
    EXPECT_EQ(shown.caption, "VQCRED");
    EXPECT_EQ(shown.style, plat::MB_OK | plat::MB_ICONERROR | plat::MB_TASKMODAL);
    EXPECT_FALSE(shown.owner);
    EXPECT_EQ(first.Set("f", "mail", "", "123", "pw", 1), CCredentials::eCredError);
  }
  CSessionCredentials second;
  std::string fqdn, pw;
  EXPECT_EQ(second.Get(fqdn, "mail", "", "123", pw), CCredentials::eCredError);
  EXPECT_EQ(boxes->Count(), 1u) << "once per process";

  plat::SetMessageBoxService(old);
}

}  // namespace
