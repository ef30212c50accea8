// Without its language library the credential library does not start: it
// says why in a box and refuses every operation.
#include "vqcred.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"

namespace {

TEST(CredStartTest, MissingLanguageLibraryRefusesEveryOperation) {
  plat_test::IsolatedMachine dir(plat_test::IsolatedMachine::Resources::kMissing);
  const std::string err = dir / "stderr.txt";

  pid_t pid = fork();
  if (pid == 0) {
    // The library's box goes to the console service: capture it.
    int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(10);
    dup2(out, STDERR_FILENO);
    dup2(in, STDIN_FILENO);
    CCredentials c;
    char fqdn[CCredentials::kTextSize], pw[CCredentials::kTextSize];
    if (c.SetCredentials("f", "mail", "u", "pw", 1) != CCredentials::eCredError) _exit(1);
    if (c.GetCredentials(fqdn, "mail", "u", pw) != CCredentials::eCredError) _exit(2);
    if (CCredentials().UpdatePassword("mail", "u", "x") != CCredentials::eCredError) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string shown = plat_test::ReadFile(err);
  EXPECT_NE(shown.find("== VQCRED =="), std::string::npos) << shown;
  EXPECT_NE(shown.find("resource library not found"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("== VQCRED ==", shown.find("== VQCRED ==") + 1), std::string::npos) << "shown once";
  EXPECT_FALSE(std::filesystem::exists(dir / "run/session.key"));
}

}  // namespace
