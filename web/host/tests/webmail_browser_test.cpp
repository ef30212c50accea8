// The web mail in headless Chromium against the host and a real Dovecot
// with the sample mailbox, as a new user would use it: a wrong password, the
// list, a voice message and its WAV, the three-minute voice message as WAV
// and as voice blocks, a text message, an address list, a
// deletion the server sees, the logout, and no script error on any page.
// The screenshots of the list and of the open message stay in the build
// folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kzxcd.h"
#include "platform/registry.h"
#include "platform/run_command.h"
#include "platform/wait_until.h"
#include "site_fixture.h"

namespace {

TEST(WebMailInABrowser, ANewUserLogsInReadsListensDeletesAndLogsOut) {
#if !defined(VQ_CHROMIUM) || !defined(VQ_PYTHON3)
  GTEST_SKIP() << "chromium or python3 is not installed";
#else
  webhost_test::SiteFixture site;
  std::string error;
  ASSERT_TRUE(site.Start({{"1234", "1234", webdemo::SampleMessages(SAMPLE_MAIL_DIR)}}, {}, &error)) << error;
  const std::string folder = WEBMAIL_OUTPUT_DIR;
  std::filesystem::create_directories(folder);
  // timeout bounds the whole run should the browser hang; every step of the
  // script has a deadline of its own.
  const std::string command = std::string("timeout -k 5 240 '") + VQ_PYTHON3 + "' '" + CHECK_WEBMAIL_PY + "' '" +
                              VQ_CHROMIUM + "' 'http://127.0.0.1:" + std::to_string(site.host->port()) + "/lvwm' " +
                              std::to_string(site.dovecot->port()) + " '" + folder + "' 2>&1";
  std::string output;
  EXPECT_TRUE(plat_test::RunCommand(command, &output)) << output;
  EXPECT_TRUE(std::filesystem::exists(folder + "/message_list.png")) << output;
  EXPECT_TRUE(std::filesystem::exists(folder + "/open_message.png")) << output;
  // The three-minute voice as the browser received its voice blocks: the
  // converter reads all of it, 36 coded words for every 256 samples.
  std::ifstream in(folder + "/long-voice.vbk", std::ios::binary);
  const std::string vbk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned words = 0;
  ASSERT_EQ(KZxcdVoiceblkToSbc(vbk.data(), unsigned(vbk.size()), nullptr, &words, 1), KZXCD_OK) << vbk.size();
  EXPECT_NEAR(double(words) / 36 * 256 / 8000, 180.0, 1.0) << words;
  site.Stop();
#endif
}

// With the SSL login mode on, the password goes from the plain login page to
// the TLS listener, and the whole window goes on over TLS to the list.
TEST(WebMailInABrowser, TheSecureLoginGoesFromThePlainLoginPageToTheListOverTls) {
#if !defined(VQ_CHROMIUM) || !defined(VQ_PYTHON3)
  GTEST_SKIP() << "chromium or python3 is not installed";
#else
  webhost_test::SiteFixture site;
  std::string error;
  ASSERT_TRUE(site.Start({{"1234", "1234", webdemo::SampleMessages(SAMPLE_MAIL_DIR)}}, {}, &error)) << error;
  auto key = plat::RegKey::Open(plat::Hive::kLocalMachine, "SOFTWARE\\Brisko\\Lumivox\\Mirandel");
  ASSERT_TRUE(key && key->SetString("SSLEnabled", "1"));
  const std::string folder = WEBMAIL_OUTPUT_DIR;
  std::filesystem::create_directories(folder);
  const std::string command = std::string("timeout -k 5 180 '") + VQ_PYTHON3 + "' '" + CHECK_SECURE_LOGIN_PY + "' '" +
                              VQ_CHROMIUM + "' 'http://127.0.0.1:" + std::to_string(site.host->port()) + "/lvwm' '" +
                              folder + "' 2>&1";
  std::string output;
  EXPECT_TRUE(plat_test::RunCommand(command, &output)) << output;
  EXPECT_TRUE(std::filesystem::exists(folder + "/secure_message_list.png")) << output;
  site.Stop();
#endif
}

// What ends a mailbox's pages, as a person meets it: a message of one text
// part read from its one link, Back after the logout, and a re-login the
// server refuses after the password changed there.
TEST(WebMailInABrowser, SinglePartTextBackAfterLogoutAndARefusedReLogin) {
#if !defined(VQ_CHROMIUM) || !defined(VQ_PYTHON3)
  GTEST_SKIP() << "chromium or python3 is not installed";
#else
  webhost_test::SiteFixture site;
  std::string error;
  ASSERT_TRUE(site.Start(
      {{"1234", "1234", {webhost_test::TextMessage("1234", "Plain note", "Only this line of text.")}}}, {}, &error))
      << error;
  const std::string folder = WEBMAIL_OUTPUT_DIR;
  std::filesystem::create_directories(folder);
  // The marks the script and this test hand each other are this run's own:
  // copies of the test may run at once.
  const std::string marks = *site.machine / "marks";
  std::filesystem::create_directories(marks);
  const std::string command = std::string("timeout -k 5 180 '") + VQ_PYTHON3 + "' '" + CHECK_ENDINGS_PY + "' '" +
                              VQ_CHROMIUM + "' 'http://127.0.0.1:" + std::to_string(site.host->port()) + "/lvwm' '" +
                              folder + "' '" + marks + "' 2>&1";
  // The password changes on the server when the script asks; the server's
  // process of the logged-in session outlives a restart, so it ends too.
  const auto changePassword = [&] {
    std::ofstream(site.dovecot->root() + "/users") << "1234:{PLAIN}9999\n";
    EXPECT_TRUE(site.dovecot->Restart(&error)) << error;
    const std::string home = std::filesystem::weakly_canonical(site.dovecot->root() + "/mail/1234").string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::error_code ec;
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") == std::string::npos &&
          std::filesystem::read_symlink(entry.path() / "cwd", ec).string() == home)
        kill(std::stoi(name), SIGKILL);
    }
  };
  std::string output;
  const bool passed = webhost_test::RunCheckAnswering(
      command, marks, {{"change-password", "password-changed", changePassword}}, std::chrono::seconds(150), &output);
  EXPECT_TRUE(passed) << output;
  for (const char* shot : {"/single_part_message.png", "/back_after_logout_1.png", "/refused_relogin_login_page.png"})
    EXPECT_TRUE(std::filesystem::exists(folder + shot)) << shot << "\n" << output;
  site.Stop();
#endif
}

// One of Python's email test messages as a server takes it: without the
// mailbox file's "From " line, lines ending in CRLF.
std::string PythonMessage(const std::string& name) {
  std::ifstream in(std::string(VQ_PYTHON_EMAIL_DATA) + "/" + name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.compare(0, 5, "From ") == 0) text.erase(0, text.find('\n') + 1);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// Bounces from Python's test messages: the list names their senders as the
// messages do, and a bounce's delivery status opens as text.
TEST(WebMailInABrowser, ABouncesDeliveryStatusReadsAsText) {
#if !defined(VQ_CHROMIUM) || !defined(VQ_PYTHON3)
  GTEST_SKIP() << "chromium or python3 is not installed";
#else
  if (!std::filesystem::exists(std::string(VQ_PYTHON_EMAIL_DATA) + "/msg_16.txt"))
    GTEST_SKIP() << "Python's test messages are not installed (Debian libpython3.11-testsuite)";
  webhost_test::SiteFixture site;
  std::string error;
  ASSERT_TRUE(site.Start(
      {{"1234", "1234", {PythonMessage("msg_16.txt"), PythonMessage("msg_43.txt"), PythonMessage("msg_05.txt")}}}, {},
      &error))
      << error;
  const std::string folder = WEBMAIL_OUTPUT_DIR;
  std::filesystem::create_directories(folder);
  const std::string command = std::string("timeout -k 5 180 '") + VQ_PYTHON3 + "' '" + CHECK_BOUNCE_PY + "' '" +
                              VQ_CHROMIUM + "' 'http://127.0.0.1:" + std::to_string(site.host->port()) + "/lvwm' '" +
                              folder + "' 2>&1";
  std::string output;
  EXPECT_TRUE(plat_test::RunCommand(command, &output)) << output;
  EXPECT_TRUE(std::filesystem::exists(folder + "/bounce_delivery_status.png")) << output;
  site.Stop();
#endif
}

// A login form left open past its time comes again with the mailbox typed
// and the reason, and then logs in. The script asks for the time to pass:
// the host's clock of the signed forms moves on by their lifetime.
TEST(WebMailInABrowser, AnExpiredLoginFormComesAgainWithTheMailboxKept) {
#if !defined(VQ_CHROMIUM) || !defined(VQ_PYTHON3)
  GTEST_SKIP() << "chromium or python3 is not installed";
#else
  webhost_test::SiteFixture site;
  plat::web::HostOptions options;
  std::atomic<int64_t> moved{0};
  options.preLoginClock = [&moved] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           moved.load();
  };
  std::string error;
  ASSERT_TRUE(
      site.Start({{"1234", "1234", {webhost_test::TextMessage("1234", "Plain note", "Only this line of text.")}}},
                 options, &error))
      << error;
  const std::string folder = WEBMAIL_OUTPUT_DIR;
  std::filesystem::create_directories(folder);
  // By the plain login, and by the secure login's form posted to the TLS listener.
  for (const std::string mode : {"plain", "secure"}) {
    SCOPED_TRACE(mode);
    auto key = plat::RegKey::Open(plat::Hive::kLocalMachine, "SOFTWARE\\Brisko\\Lumivox\\Mirandel");
    ASSERT_TRUE(key && key->SetString("SSLEnabled", mode == "secure" ? "1" : "0"));
    const std::string marks = *site.machine / ("marks-" + mode);
    std::filesystem::create_directories(marks);
    const std::string command = std::string("timeout -k 5 120 '") + VQ_PYTHON3 + "' '" + CHECK_EXPIRED_LOGIN_PY +
                                "' '" + VQ_CHROMIUM + "' 'http://127.0.0.1:" + std::to_string(site.host->port()) +
                                "/lvwm' '" + folder + "' '" + marks + "' " + mode + " 2>&1";
    std::string output;
    const bool passed = webhost_test::RunCheckAnswering(
        command, marks, {{"expire-forms", "forms-expired", [&] { moved += options.preLoginSeconds + 1; }}},
        std::chrono::seconds(100), &output);
    EXPECT_TRUE(passed) << output;
    const std::string shot =
        mode == "secure" ? "/expired_login_form_again_secure.png" : "/expired_login_form_again.png";
    EXPECT_TRUE(std::filesystem::exists(folder + shot)) << output;
  }
  site.Stop();
#endif
}

// Back and Forward after the logout, in a fresh profile and in a used one,
// by the plain and by the secure login, show nothing of the mailbox.
TEST(WebMailInABrowser, BackAndForwardAfterTheLogoutShowNothingOfTheMailbox) {
#if !defined(VQ_CHROMIUM) || !defined(VQ_PYTHON3)
  GTEST_SKIP() << "chromium or python3 is not installed";
#else
  webhost_test::SiteFixture site;
  std::string error;
  ASSERT_TRUE(site.Start(
      {{"1234", "1234", {webhost_test::TextMessage("1234", "Plain note", "Only this line of text.")}}}, {}, &error))
      << error;
  const std::string folder = std::string(WEBMAIL_OUTPUT_DIR) + "/back-after-logout";
  std::filesystem::create_directories(folder);
  for (const std::string mode : {"plain", "secure"}) {
    if (mode == "secure") {
      auto key = plat::RegKey::Open(plat::Hive::kLocalMachine, "SOFTWARE\\Brisko\\Lumivox\\Mirandel");
      ASSERT_TRUE(key && key->SetString("SSLEnabled", "1"));
    }
    const std::string command = std::string("timeout -k 5 240 '") + VQ_PYTHON3 + "' '" + CHECK_BACK_PY + "' '" +
                                VQ_CHROMIUM + "' 'http://127.0.0.1:" + std::to_string(site.host->port()) + "/lvwm' '" +
                                folder + "' " + mode + " 2>&1";
    std::string output;
    EXPECT_TRUE(plat_test::RunCommand(command, &output)) << output;
    EXPECT_TRUE(std::filesystem::exists(folder + "/back_after_logout_" + mode + "_fresh_1.png")) << output;
  }
  site.Stop();
#endif
}

// Two tabs of one browser, the second's start page ending the first's
// session: in either order of what the tabs do next, the first tab says so
// with its mailbox kept, and each login succeeds at the first try.
TEST(WebMailInABrowser, TwoTabsInEitherOrderSayWhyAndLogInAtTheFirstTry) {
#if !defined(VQ_CHROMIUM) || !defined(VQ_PYTHON3)
  GTEST_SKIP() << "chromium or python3 is not installed";
#else
  webhost_test::SiteFixture site;
  std::string error;
  ASSERT_TRUE(site.Start({{"1234", "1234", webdemo::SampleMessages(SAMPLE_MAIL_DIR)}}, {}, &error)) << error;
  const std::string folder = std::string(WEBMAIL_OUTPUT_DIR) + "/two-tabs";
  std::filesystem::create_directories(folder);
  for (const char* order : {"first-clicks", "second-logs-in"}) {
    SCOPED_TRACE(order);
    const std::string command = std::string("timeout -k 5 180 '") + VQ_PYTHON3 + "' '" + CHECK_TWO_TABS_PY + "' '" +
                                VQ_CHROMIUM + "' 'http://127.0.0.1:" + std::to_string(site.host->port()) + "/lvwm' '" +
                                folder + "' " + order + " 2>&1";
    std::string output;
    EXPECT_TRUE(plat_test::RunCommand(command, &output)) << output;
  }
  site.Stop();
#endif
}

}  // namespace
