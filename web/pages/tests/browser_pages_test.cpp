// The pages in a real browser: headless Chromium loads the web mail window,
// the open message and the pages that stand alone, once with plain texts and
// once with a hostile text in every outside field, and finds no script error,
// no markup made from the text and every text read back as it was. The
// screenshot of the message list stays in the build folder.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/run_command.h"
#include "platform/test_dirs.h"
#include "sample_pages.h"

namespace {

TEST(BrowserPages, RenderWithoutScriptErrorsAndKeepHostileTextsInert) {
#if !defined(VQ_CHROMIUM) || !defined(VQ_PYTHON3)
  GTEST_SKIP() << "chromium or python3 is not installed";
#else
  if (!std::filesystem::exists(VQ_CHROMIUM)) GTEST_SKIP() << VQ_CHROMIUM " is gone";
  const std::string folder = PAGES_OUTPUT_DIR;
  std::error_code ec;
  std::filesystem::remove_all(folder + "/plain", ec);
  std::filesystem::remove_all(folder + "/hostile", ec);
  const auto write = [&](const std::string& run, const std::map<std::string, std::string>& pages) {
    for (const auto& [name, page] : pages) {
      const std::string path = folder + "/" + run + "/" + name;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      plat_test::WriteFile(path, page);
    }
  };
  write("plain", sample_pages::Pages("Plain text", "Mon, 14 Dec 1998 10:00:00 -0500",
                                     "open.asp?f_MsgNum=5/f_BodyNum=2"));
  write("hostile", sample_pages::Pages(sample_pages::kHostile, sample_pages::kHostile,
                                       "javascript:alert(1)//open.asp?f_MsgNum=5/f_BodyNum=2"));
  plat_test::WriteFile(folder + "/hostile.txt", sample_pages::kHostile);

  // timeout bounds the whole run should the browser hang; the script has a
  // deadline on every step of its own.
  const std::string command = std::string("timeout -k 5 240 '") + VQ_PYTHON3 + "' '" +
                              CHECK_PAGES_PY + "' '" + VQ_CHROMIUM + "' '" + folder + "' '" +
                              folder + "/message_list.png' '" + folder + "/hostile.txt' 2>&1";
  std::string output;
  EXPECT_TRUE(plat_test::RunCommand(command, &output)) << output;
  EXPECT_TRUE(std::filesystem::exists(folder + "/message_list.png")) << output;
#endif
}

}  // namespace
