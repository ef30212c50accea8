// A mailbox of 10,000 messages in headless Chromium: from the login the
// whole list and the top bar's count come, and the oldest listed message
// opens from its row. The screenshots stay in the build folder.
#include <filesystem>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/run_command.h"
#include "site_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(WebMailLongList, TenThousandMessagesListWithTheirCountsAndTheOldestOpens) {
#if !defined(VQ_CHROMIUM) || !defined(VQ_PYTHON3)
  GTEST_SKIP() << "chromium or python3 is not installed";
#else
  constexpr int kMessages = 10000;
  webhost_test::SiteFixture site;
  std::string error;
  ASSERT_TRUE(site.Start({{"1234", "1234", {}}}, {}, &error)) << error;
  ASSERT_TRUE(webhost_test::WriteMaildir(site.dovecot->root(), "1234", kMessages, "Long list message"));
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
