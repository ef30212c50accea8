/*
 * Seals secrets and opens them again, as bytes in place and as text, under a session key and a
 * user key that live in separate files. The isolated machine gives each test its own key files.
 * The tests change the sealed bytes, the key or the key file's mode between sealing and opening,
 * and let several processes seal at the same time.
 */
#include "platform/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"

namespace plat {
namespace {

class ProtectTest : public ::testing::Test {
 protected:
  plat_test::IsolatedMachine dir_;

  // A missing file gives 0, so a comparison with 0600 also proves that the file exists.
  static unsigned Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
};

TEST_F(ProtectTest, SealedBytesOpenOnlyUnchangedAndWithTheSameKey) {
  for (SecretScope scope : {SecretScope::kSession, SecretScope::kUser}) {
    const std::string secret = "1234-secret-5678";
    std::vector<unsigned char> a(secret.begin(), secret.end()), b = a;
    unsigned char sealA[kSealSize], sealB[kSealSize];
    ASSERT_TRUE(SealInPlace(scope, a.data(), a.size(), sealA));
    ASSERT_TRUE(SealInPlace(scope, b.data(), b.size(), sealB));
    EXPECT_NE(a, std::vector<unsigned char>(secret.begin(), secret.end()));
    EXPECT_NE(a, b);  // a fresh nonce each time

    // Opening overwrites the buffer, so it works on a copy; the sealed bytes are needed again for
    // the damage below.
    std::vector<unsigned char> opened = a;
    ASSERT_TRUE(OpenInPlace(scope, opened.data(), opened.size(), sealA));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), secret);

    std::vector<unsigned char> damaged = a;
    // One bit changes at index 3, ahead of the word secret at index 5. The word could be read in
    // the buffer if a failed open left decrypted bytes there.
    damaged[3] ^= 1;
    std::string error;
    EXPECT_FALSE(OpenInPlace(scope, damaged.data(), damaged.size(), sealA, &error));
    EXPECT_EQ(std::string(damaged.begin(), damaged.end()).find("secret"), std::string::npos);
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(Mode(dir_ / "run/session.key"), 0600u);
  EXPECT_EQ(Mode(dir_ / "keys/user.key"), 0600u);
  EXPECT_EQ(Mode(dir_ / "keys"), 0700u);

  // A new key (another session) does not open the old seal.
  std::vector<unsigned char> data = {'p', 'w'};
  unsigned char seal[kSealSize];
  ASSERT_TRUE(SealInPlace(SecretScope::kSession, data.data(), data.size(), seal));
  std::filesystem::remove(dir_ / "run/session.key");
  EXPECT_FALSE(OpenInPlace(SecretScope::kSession, data.data(), data.size(), seal));
}

TEST_F(ProtectTest, KeyFilesOthersCanReadAreRefused) {
  std::string text;
  ASSERT_TRUE(ProtectText(SecretScope::kUser, "pw", &text));
  chmod((dir_ / "keys/user.key").c_str(), 0644);
  std::string plain, error;
  EXPECT_FALSE(UnprotectText(SecretScope::kUser, text, &plain, &error));
  EXPECT_NE(error.find("not a private key file"), std::string::npos) << error;
  // Sealing is refused too, so an exposed key is not used for new secrets either.
  EXPECT_FALSE(ProtectText(SecretScope::kUser, "pw", &text));
}

TEST_F(ProtectTest, TextFormRoundTripsAndRefusesOtherTexts) {
  for (const std::string& secret : {std::string(), std::string("a"), std::string("line\nbreak=and;more"),
                                   std::string(300, 'x')}) {
    std::string text, back;
    ASSERT_TRUE(ProtectText(SecretScope::kUser, secret, &text));
    EXPECT_TRUE(IsProtectedText(text));
    EXPECT_EQ(text.find_first_of(" \r\n\t"), std::string::npos);
    ASSERT_TRUE(UnprotectText(SecretScope::kUser, text, &back));
    EXPECT_EQ(back, secret);
  }
  std::string plain = "kept";
  // A failed call must leave its output alone, so the text set before the loop has to survive all
  // five inputs.
  for (const char* bad : {"", "plain", "vq1:", "vq1:AAAA", "vq1:!!!"})
    EXPECT_FALSE(UnprotectText(SecretScope::kUser, bad, &plain)) << bad;
  EXPECT_EQ(plain, "kept");
}

TEST_F(ProtectTest, ProcessesStartingTogetherAgreeOnOneKey) {
  std::vector<pid_t> kids;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string text;
      // Children leave through _exit, so they do not return into the test runner or tear down the
      // folder the parent still needs.
      if (!ProtectText(SecretScope::kSession, "s" + std::to_string(i), &text)) _exit(1);
      plat_test::WriteFile(dir_ / ("out" + std::to_string(i)), text);
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < 4; ++i) {
    std::string plain;
    // If two children had settled on different keys, the parent could open only the texts sealed
    // under the one left in the file.
    EXPECT_TRUE(UnprotectText(SecretScope::kSession, plat_test::ReadFile(dir_ / ("out" + std::to_string(i))), &plain));
    EXPECT_EQ(plain, "s" + std::to_string(i));
  }
}

}  // namespace
}  // namespace plat
