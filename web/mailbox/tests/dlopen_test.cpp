// The web host's configuration: a program that does not link the IMAP
// library loads a library that links the mailbox library with dlopen; the
// IMAP library comes in after them, and still calls the mailbox library's
// callbacks and changed functions.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/isolated_machine.h"
#include "test_servers.h"

namespace {

using ProbeFn = void (*)(const char*, const char*, const char*, int, char*, size_t);

TEST(MailBoxDlopenTest, ALoadedMailboxLibraryLogsInWithItsLanguageAndIdles) {
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "mail_open"), nullptr) << "the host must not link the IMAP library";
  plat_test::IsolatedMachine machine;
  void* probe = dlopen(LVWM_HOST_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(probe, nullptr) << dlerror();
  auto session = reinterpret_cast<ProbeFn>(dlsym(probe, "lvwm_probe_session"));
  ASSERT_NE(session, nullptr);

  vqtest::FakeImapServer server;
  server.Line("* OK test server ready")
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 AUTH=LOGIN IDLE")
      .Line("${c} OK done")
      .Expect("(?P<l>\\w+) X-BRISKO-LANGUAGE en")
      .Line("${l} OK")
      .Expect("(?P<a>\\w+) AUTHENTICATE LOGIN")
      .Line("+ VXNlcm5hbWU6")
      .Expect(vqtest::Base64("8001"))
      .Line("+ UGFzc3dvcmQ6")
      .Expect(vqtest::Base64("4321"))
      .Line("${a} OK [CAPABILITY IMAP4rev1 IDLE] logged in")
      .Expect("(?P<s>\\w+) SELECT INBOX")
      .Line("* 2 EXISTS")
      .Line("${s} OK [READ-WRITE] selected")
      .Expect("(?P<i>\\w+) IDLE")
      .Line("+ idling")
      .Expect("DONE")
      .Line("${i} OK idle done")
      .Expect("(?P<o>\\w+) LOGOUT")
      .Line("* BYE bye")
      .Line("${o} OK done");
  ASSERT_TRUE(server.Start());
  char out[512] = "";
  session(("127.0.0.1:" + std::to_string(server.port())).c_str(), "8001", "4321", 2, out, sizeof out);
  EXPECT_STREQ(out, "login=1 counts=2 2 logout=1 error=");
  vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

}  // namespace
