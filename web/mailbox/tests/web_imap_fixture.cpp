/*
 * Points the mail gateway at a fake server and scripts the logon that server plays. UseServer
 * stores the name in the web settings first and then has the gateway read them, since the reverse
 * order would leave the old name in use. ScriptLogin builds on ScriptCredentials and continues up
 * to the selected inbox.
 */
#include "web_imap_fixture.h"

#include <fstream>

#include "common/web_settings.h"
#include "mailbox/gateway.h"
#include "platform/registry.h"

namespace lvwm_test {

WebImapTest::WebImapTest() {}

// A failed ASSERT returns from this method, not from the test that called it.
void WebImapTest::UseServer(const std::string& name) {
  auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, kWebSettingsKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->SetString("IMAPServer", name));
  CreateZYNimapMailGateway()->ReadServerName();
  ASSERT_EQ(GatewayServerName(), name);
}

void WebImapTest::UseServer(const vqtest::FakeImapServer& server) {
  UseServer("127.0.0.1:" + std::to_string(server.port()));
}

void WebImapTest::WriteTable(const std::string& content) {
  std::ofstream(machine_.TextTable("LVWMRSRC", "default")) << content;
}

void WebImapTest::ScriptLogin(vqtest::FakeImapServer& server, const std::string& user,
                              const std::string& password, const std::string& capabilities, int exists) {
  ScriptCredentials(server, user, password, capabilities);
  // The client picks its own tags: each is captured from its command, as in (?P<s>...), and put
  // back into the tagged answer as ${s}.
  server.Line("${a} OK [CAPABILITY " + capabilities + "] logged in")
      .Expect("(?P<s>\\w+) SELECT INBOX")
      .Line("* " + std::to_string(exists) + " EXISTS")
      .Line("* 0 RECENT")
      .Line("* OK [UIDVALIDITY 1] ok")
      .Line("${s} OK [READ-WRITE] selected");
}

void WebImapTest::ScriptCredentials(vqtest::FakeImapServer& server, const std::string& user,
                                    const std::string& password, const std::string& capabilities) {
  server.Line("* OK test server ready")
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY " + capabilities)
      .Line("${c} OK done")
      .Expect("(?P<l>\\w+) X-BRISKO-LANGUAGE en")
      .Line("${l} OK language set")
      .Expect("(?P<a>\\w+) AUTHENTICATE LOGIN")
      .Line("+ VXNlcm5hbWU6")
      .Expect(vqtest::Base64(user))
      .Line("+ UGFzc3dvcmQ6")
      .Expect(vqtest::Base64(password));
}

// A line break after each string keeps neighbouring texts from running together.
std::string EventTexts(const plat_test::CapturedEventLog& log) {
  std::string all;
  for (const auto& e : log.Entries())
    for (const auto& s : e.strings) all += s + "\n";
  return all;
}

}  // namespace lvwm_test
