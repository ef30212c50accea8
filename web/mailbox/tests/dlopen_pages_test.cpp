// The web host's configuration as in dlopen_test.cpp, with real-size
// messages from Dovecot. Its own program: the mailbox library reads the
// server's name once per process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pages/include/ui_factory.h"
#include "platform/isolated_machine.h"
#include "test_servers.h"
#include "voice_fixture.h"

namespace {

// Literals far above one read of the connection (a subject of 70,000
// characters, three minutes of voice) reach the loaded library whole.
TEST(MailBoxDlopenTest, ALoadedMailboxLibraryListsAndDeliversRealSizeMessagesWhole) {
  ASSERT_EQ(dlsym(RTLD_DEFAULT, "mail_open"), nullptr) << "the host must not link the IMAP library";
  plat_test::IsolatedMachine machine;
  void* pages = dlopen(LVWM_PAGE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(pages, nullptr) << dlerror();
  auto factoryOf = reinterpret_cast<GetUIFactoryFn>(dlsym(pages, "GetUIFactory"));
  ASSERT_NE(factoryOf, nullptr);
  std::unique_ptr<CUIFactory> factory(factoryOf());
  void* probe = dlopen(LVWM_HOST_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(probe, nullptr) << dlerror();
  using PagesFn = void (*)(const char*, const char*, const char*, CUIFactory*, const char*, char*, size_t);
  auto pagesOf = reinterpret_cast<PagesFn>(dlsym(probe, "lvwm_probe_pages"));
  ASSERT_NE(pagesOf, nullptr);

  vqtest::DovecotServer server;
  server.AddUser("8001", "4321");
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  // A folded subject of 70,000 characters.
  std::string subject;
  for (int i = 0; subject.size() < 70000; ++i) subject += (i % 12 == 11 ? "word\r\n " : "word ");
  const std::vector<uint8_t> vbk = voice_test::LongVoiceBlocks(180);
  ASSERT_FALSE(vbk.empty());
  const std::string message =
      "From: caller@example.com\r\nSubject: " + subject + "\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"=B=\"\r\n\r\n--=B=\r\nContent-Type: text/plain\r\n\r\nvoice\r\n"
      "--=B=\r\nContent-Type: audio/X-BRISKO-VBK; X-BRISKO-MSG-PART=vm_3_1\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" + voice_test::Base64Lines(vbk) + "--=B=--\r\n";
  ASSERT_TRUE(server.Append("8001", "4321", message, "", "INBOX", &error)) << error;

  char out[512] = "";
  pagesOf(("127.0.0.1:" + std::to_string(server.port())).c_str(), "8001", "4321", factory.get(), "2", out,
          sizeof out);
  std::string unfolded;
  for (char c : subject)
    if (c != '\r' && c != '\n') unfolded += c;
  unfolded.erase(unfolded.find_last_not_of(' ') + 1);
  EXPECT_EQ(std::string(out), "list=1 subject=" + std::to_string(unfolded.size()) +
                                  " part=1 size=" + std::to_string(vbk.size()) + " error=");
}

}  // namespace
