// What the mailbox library's tests share: a machine of their own with the
// web settings naming a scripted server, the event log captured, and the
// logon exchange a scripted server plays.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/event_capture.h"
#include "platform/isolated_machine.h"
#include "test_servers.h"

namespace lvwm_test {

class WebImapTest : public ::testing::Test {
 protected:
  WebImapTest();
  // Names the server in the settings and has the gateway read them again.
  void UseServer(const std::string& name);
  void UseServer(const vqtest::FakeImapServer& server);
  // Replaces the neutral resource table.
  void WriteTable(const std::string& content);

  // The logon of a scripted server up to the select: greeting, CAPABILITY
  // (with `capabilities`), the language command, AUTHENTICATE LOGIN of
  // user and password, SELECT INBOX with `exists` messages.
  static void ScriptLogin(vqtest::FakeImapServer& server, const std::string& user,
                          const std::string& password, const std::string& capabilities = "IMAP4rev1 AUTH=LOGIN",
                          int exists = 3);
  // The same up to the password, whose answer (tag "${a}") is the caller's.
  static void ScriptCredentials(vqtest::FakeImapServer& server, const std::string& user, const std::string& password,
                                const std::string& capabilities = "IMAP4rev1 AUTH=LOGIN");

  plat_test::IsolatedMachine machine_{plat_test::IsolatedMachine::Resources::kPrivateCopy};
  plat_test::CapturedEventLog events_;
};

// The texts of the captured entries.
std::string EventTexts(const plat_test::CapturedEventLog& log);

}  // namespace lvwm_test
