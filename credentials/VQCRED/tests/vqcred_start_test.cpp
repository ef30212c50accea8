// Without its language library the credential library does not start: it
// refuses every operation and tells its caller why, showing nothing itself.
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

TEST(CredStartTest, MissingLanguageLibraryRefusesEveryOperationAndSaysWhy) {
  // This stands before the fork so that parent and child use the same folder: the child writes
  // stderr.txt and why.txt there, and the parent reads them once it has ended.
  plat_test::IsolatedMachine dir(plat_test::IsolatedMachine::Resources::kMissing);
  const std::string err = dir / "stderr.txt", why = dir / "why.txt";

  // The child's exit code tells the parent which step failed: 10 for the redirection, 1 to 3 for
  // the operation that was not refused, 0 when all three were.
  pid_t pid = fork();
  if (pid == 0) {
    // A box would reach the console, or wait on standard input: catch both.
    int out = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) _exit(10);
    dup2(out, STDERR_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(in, STDIN_FILENO);
    CCredentials c;
    char fqdn[CCredentials::kTextSize], pw[CCredentials::kTextSize];
    if (c.SetCredentials("f", "mail", "u", "pw", 1) != CCredentials::eCredError) _exit(1);
    if (c.GetCredentials(fqdn, "mail", "u", pw) != CCredentials::eCredError) _exit(2);
    if (CCredentials().UpdatePassword("mail", "u", "x") != CCredentials::eCredError) _exit(3);
    plat_test::WriteFile(why, CCredentials::StartupError());
    // Leaving through _exit runs no destructors, so the child does not tear down the folder that
    // the parent still has to read.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(plat_test::ReadFile(err), "") << "the library showed something";
  const std::string text = plat_test::ReadFile(why);
  // A find result of 0 means that the text begins with this phrase; a match further in would fail
  // too.
  EXPECT_EQ(text.find("resource library not found"), 0u) << text;
  EXPECT_LE(text.size(), size_t(CCredentials::kMaxText));
  EXPECT_FALSE(std::filesystem::exists(dir / "run/session.key"));
}

TEST(CredStartTest, AStartedLibraryHasNoStartupError) {
  plat_test::TempFolder dir;
  plat_test::ScopedEnv run("VQ_RUNTIME_DIR", dir / "run");
  plat_test::ScopedEnv res("VQ_RESOURCE_DIR", VQ_SOURCE_ROOT "/resources");
  pid_t pid = fork();
  // The child asks and passes the answer back as its exit code, with both environment settings
  // already made before the fork.
  if (pid == 0) _exit(CCredentials::StartupError().empty() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
