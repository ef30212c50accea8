// A mailbox of 10,000 messages in headless Chromium: from the login the
// whole list and the top bar's count come, and the oldest listed message
// opens from its row. The screenshots stay in the build folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/run_command.h"
#include "site_fixture.h"

namespace {

namespace fs = std::filesystem;

// Writes the messages straight into the user's maildir (as the server's own
// user): appending 10,000 over IMAP would cost the test most of its time.
bool WriteMaildir(const std::string& root, const std::string& user, int count) {
  struct stat owner {};
  if (stat((root + "/mail").c_str(), &owner) != 0) return false;
  const fs::path box = fs::path(root) / "mail" / user;
  for (const char* sub : {"", "cur", "new", "tmp"}) {
    std::error_code ec;
    fs::create_directories(box / sub, ec);
    if (ec || chown((box / sub).c_str(), owner.st_uid, owner.st_gid) != 0) return false;
  }
  for (int i = 1; i <= count; ++i) {
    const std::string n = std::to_string(i);
    const fs::path file = box / "cur" / (std::to_string(1700000000 + i) + ".M" + n + "P1.test:2,");
    std::ofstream(file, std::ios::binary)
        << "From: Caller " << n << " <c" << n << "@example.com>\r\nTo: " << user
        << "@example.com\r\nSubject: Long list message " << n << "\r\nDate: Mon, 14 Dec 2026 " << 10 + i / 3600 % 10
        << ":" << i / 60 % 60 / 10 << i / 60 % 10 << ":" << i % 60 / 10 << i % 10
        << " +0000\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nMessage body " << n << ".\r\n";
    if (chown(file.c_str(), owner.st_uid, owner.st_gid) != 0) return false;
  }
  return true;
}

TEST(WebMailLongList, TenThousandMessagesListWithTheirCountsAndTheOldestOpens) {
#if !defined(VQ_CHROMIUM) || !defined(VQ_PYTHON3)
  GTEST_SKIP() << "chromium or python3 is not installed";
#else
  constexpr int kMessages = 10000;
  webhost_test::SiteFixture site;
  std::string error;
  ASSERT_TRUE(site.Start({{"1234", "1234", {}}}, {}, &error)) << error;
  ASSERT_TRUE(WriteMaildir(site.dovecot->root(), "1234", kMessages));
  const std::string folder = WEBMAIL_OUTPUT_DIR;
  fs::create_directories(folder);
  // timeout bounds the whole run should the browser hang; every step of the
  // script has a deadline of its own.
  const std::string command = std::string("timeout -k 5 600 '") + VQ_PYTHON3 + "' '" + CHECK_LONG_LIST_PY + "' '" +
                              VQ_CHROMIUM + "' 'http://127.0.0.1:" + std::to_string(site.host->port()) +
                              "/lvwm' 1234 1234 " + std::to_string(kMessages) + " '" + folder + "' 180 2>&1";
  std::string output;
  EXPECT_TRUE(plat_test::RunCommand(command, &output)) << output;
  std::cout << output;
  EXPECT_TRUE(fs::exists(folder + "/long_list.png")) << output;
  EXPECT_TRUE(fs::exists(folder + "/long_list_oldest.png")) << output;
  site.Stop();
#endif
}

}  // namespace
