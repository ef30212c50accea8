/*
 * Exercises a registry kept in files: a hive is a folder under the store and a key's values stand
 * in a text file called @values. The tests work through RegKey handles, and some then go to the
 * disk to read, damage, restamp or move what the handles wrote. Handles to one key see each
 * other's changes through the store. Forked children act as the other processes that share it. The
 * read cache is switched by a static call, so the test that turns it on also turns it off.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"
#include "platform/wait_until.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

const char* kKey = "SOFTWARE\\BRISKO\\Lumivox\\Orvalis";

class RegistryTest : public plat_test::IsolatedMachineTest {
 protected:
  std::string root_ = machine_.RegistryDir();
};

TEST_F(RegistryTest, TypedValuesRoundTripWithCaseInsensitiveNames) {
  auto key = RegKey::Create(Hive::kLocalMachine, kKey);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->SetDword("TCP TIMEOUT", 45));
  EXPECT_TRUE(key->SetDword("TRACE COMPONENTS", 0xFFFFFFFFu));
  // The file holds one value per line with quoted names, so the quotes, the backslash and the line
  // break in this text must be escaped on the way in and restored on the way out.
  EXPECT_TRUE(key->SetString("TRACE FILE", "/tmp/trace \"x\"\\y\n\t\xE9"));
  EXPECT_TRUE(key->SetExpandString("SSLEnabled", "1"));
  EXPECT_TRUE(key->SetString("", "default value"));

  // Another case and a trailing backslash still name the same key.
  auto again = RegKey::Open(Hive::kLocalMachine, "software\\brisko\\LUMIVOX\\orvalis\\");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->QueryDword("tcp timeout"), 45u);
  EXPECT_EQ(again->QueryDword("Trace Components"), 0xFFFFFFFFu);
  EXPECT_EQ(again->QueryString("trace file"), std::string("/tmp/trace \"x\"\\y\n\t\xE9"));
  EXPECT_EQ(again->QueryString(""), std::string("default value"));
  auto ssl = again->Query("sslenabled");
  ASSERT_TRUE(ssl);
  EXPECT_EQ(ssl->type, REG_EXPAND_SZ);
  EXPECT_EQ(ssl->text, "1");
  // Wrong type or missing: nothing, so the caller's default applies.
  EXPECT_FALSE(again->QueryDword("TRACE FILE"));
  EXPECT_FALSE(again->QueryString("TCP TIMEOUT"));
  EXPECT_FALSE(again->QueryDword("MWI"));
  // Re-setting keeps one value under its first spelling, with the new type.
  EXPECT_TRUE(again->SetString("tcp timeout", "45"));
  // The change went in through one handle and is read through the other, so a handle must not hold
  // on to values of its own.
  EXPECT_EQ(key->QueryString("TCP TIMEOUT"), std::string("45"));
  // Names come back in the order they were first set, not sorted; the retyped TCP TIMEOUT keeps
  // its first place.
  EXPECT_EQ(key->ValueNames(),
            (std::vector<std::string>{"TCP TIMEOUT", "TRACE COMPONENTS", "TRACE FILE", "SSLEnabled", ""}));
  // Hives are separate.
  EXPECT_FALSE(RegKey::Open(Hive::kCurrentUser, kKey));
}

TEST_F(RegistryTest, OpenNeedsAnExistingKeyCreateMakesTheWholePath) {
  EXPECT_FALSE(RegKey::Open(Hive::kLocalMachine, kKey));
  ASSERT_TRUE(RegKey::Create(Hive::kCurrentUser, kKey));
  EXPECT_TRUE(RegKey::Open(Hive::kCurrentUser, "SOFTWARE\\BRISKO"));
  EXPECT_TRUE(RegKey::Open(Hive::kCurrentUser, ""));  // the hive's root
}

TEST_F(RegistryTest, SubKeyNamesComeBackFoldedAndUnescapedWithoutTheValuesFile) {
  ASSERT_TRUE(RegKey::Create(Hive::kLocalMachine, "W\\Root\\LVWSecure"));
  ASSERT_TRUE(RegKey::Create(Hive::kLocalMachine, "W\\Root\\my app.v2"));
  ASSERT_TRUE(RegKey::Create(Hive::kLocalMachine, "W\\Root\\LVWSecure\\deeper"));
  auto root = RegKey::Open(Hive::kLocalMachine, "W\\Root");
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->SetString("Path", "/srv"));
  // Only direct children are listed: deeper is left out, as is the @values file that SetString has
  // just written.
  EXPECT_EQ(root->SubKeyNames(), (std::vector<std::string>{"lvwsecure", "my app.v2"}));
  EXPECT_TRUE(RegKey::Open(Hive::kLocalMachine, "W\\Root\\LVWSecure\\deeper")->SubKeyNames().empty());
}

TEST_F(RegistryTest, DeletingValuesAndKeys) {
  auto key = RegKey::Create(Hive::kLocalMachine, kKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->SetDword("MWI", 1));
  EXPECT_TRUE(key->DeleteValue("mwi"));
  EXPECT_FALSE(key->DeleteValue("mwi"));
  EXPECT_FALSE(key->QueryDword("MWI"));

  EXPECT_FALSE(RegKey::DeleteKey(Hive::kLocalMachine, "SOFTWARE\\BRISKO"));  // has subkeys
  EXPECT_FALSE(RegKey::DeleteKey(Hive::kLocalMachine, ""));                  // the root
  EXPECT_TRUE(RegKey::DeleteKey(Hive::kLocalMachine, kKey));
  EXPECT_FALSE(RegKey::DeleteKey(Hive::kLocalMachine, kKey));
  EXPECT_FALSE(RegKey::Open(Hive::kLocalMachine, kKey));
  EXPECT_TRUE(RegKey::Open(Hive::kLocalMachine, "SOFTWARE\\BRISKO"));
  // A handle to a deleted key can no longer write.
  EXPECT_FALSE(key->SetDword("MWI", 1));
  EXPECT_FALSE(key->QueryDword("MWI"));
}

TEST_F(RegistryTest, KeyNamesNeverLeaveTheStore) {
  // These try parent steps, slashes, an absolute path, dots written as percent escapes, and the
  // store's own file names. Each has to become an ordinary key inside the hive.
  const char* names[] = {"..\\..\\escaped", "..", ".", "a/../../escaped", "/etc/escaped",
                         "%2E%2E\\escaped", "@values", "x\\@lock"};
  for (const char* n : names) {
    auto key = RegKey::Create(Hive::kLocalMachine, n);
    ASSERT_TRUE(key) << n;
    EXPECT_TRUE(key->SetDword("v", 7)) << n;
    EXPECT_EQ(RegKey::Open(Hive::kLocalMachine, n)->QueryDword("v"), 7u) << n;
  }
  // Nothing beside the store (but the machine's other folders), and
  // everything inside its hive folder.
  const std::set<std::string> folders = {root_, machine_.WindowsDir(), machine_.TempDir()};
  for (const auto& e : fs::directory_iterator(machine_.path()))
    EXPECT_TRUE(folders.count(e.path().string())) << e.path();
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_TRUE(e.path().filename() == "HKEY_LOCAL_MACHINE" || e.path().filename() == "@lock")
        << e.path();
  // Different names stay different keys.
  EXPECT_FALSE(RegKey::Open(Hive::kLocalMachine, "..")->QueryDword("w"));
  // A value written under one dot must not show under two, or both names would have ended up as
  // the same folder.
  ASSERT_TRUE(RegKey::Open(Hive::kLocalMachine, ".")->SetDword("w", 1));
  EXPECT_FALSE(RegKey::Open(Hive::kLocalMachine, "..")->QueryDword("w"));
}

TEST_F(RegistryTest, InvalidKeyNamesAreRefusedWithAReason) {
  std::string error;
  // Refused are an empty part in the middle or at the front, 256 letters where 255 pass, and a
  // zero byte, which needs the explicit length 3 to get into the string. A hundred percent signs
  // fail although they are fewer than 255, so length is not counted on the name as typed; written
  // as three characters each, they would take 300.
  for (const std::string& n : {std::string("a\\\\b"), std::string("\\a"), std::string(256, 'k'),
                               std::string(100, '%'), std::string("a\0b", 3)}) {
    error.clear();
    EXPECT_FALSE(RegKey::Create(Hive::kLocalMachine, n, &error)) << n;
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(RegKey::Create(Hive::kLocalMachine, std::string(255, 'k')));
}

TEST_F(RegistryTest, DamagedLinesAreKeptAndDoNotHideOtherValues) {
  auto key = RegKey::Create(Hive::kLocalMachine, kKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->SetDword("CRAM-MD5", 1));
  std::string file;
  for (const auto& e : fs::recursive_directory_iterator(root_))
    if (e.path().filename() == "@values") file = e.path();
  ASSERT_FALSE(file.empty());
  // The added lines hold a number too large for 32 bits, a quote left open and a line of type
  // binary.
  plat_test::WriteFile(file, plat_test::ReadFile(file) +
                                 "dword \"big\" 99999999999\nsz \"open\nbinary \"x\" 00\n");
  EXPECT_EQ(key->QueryDword("CRAM-MD5"), 1u);
  EXPECT_FALSE(key->Query("big"));
  ASSERT_TRUE(key->SetDword("MWI", 0));
  std::string after = plat_test::ReadFile(file);
  EXPECT_NE(after.find("dword \"big\" 99999999999\n"), std::string::npos);
  EXPECT_NE(after.find("binary \"x\" 00\n"), std::string::npos);
  EXPECT_EQ(key->QueryDword("MWI"), 0u);
}

TEST_F(RegistryTest, ValuesFileIsNamedAndEveryChangeStampsItLater) {
  // The path is worked out from the name alone, with case and a trailing backslash ignored; a bad
  // name gives an empty path.
  const std::string file = RegKey::ValuesFile(Hive::kLocalMachine, kKey);
  EXPECT_EQ(RegKey::ValuesFile(Hive::kLocalMachine, "software\\BRISKO\\lumivox\\ORVALIS\\"), file);
  EXPECT_NE(RegKey::ValuesFile(Hive::kCurrentUser, kKey), file);
  EXPECT_EQ(RegKey::ValuesFile(Hive::kLocalMachine, "a\\\\b"), "");
  EXPECT_FALSE(fs::exists(file));  // named before the key exists

  auto key = RegKey::Create(Hive::kLocalMachine, kKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->SetDword("MWI", 0));
  ASSERT_TRUE(fs::exists(file));
  // Back-to-back changes of the same size may fall within one clock tick;
  // each must still leave a later modification time than the one before.
  // A stamp ahead of the clock stands for a tick that never ends.
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  // UTIME_OMIT leaves the access time alone, and the modification time moves an hour ahead. The
  // clock then lies behind the file, so a plain stamp of the present time would count as earlier.
  timespec ahead[2] = {{0, UTIME_OMIT}, before.st_mtim};
  ahead[1].tv_sec += 3600;
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), ahead, 0), 0);
  // Read back, because the file system may store the time more coarsely than it was given.
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  for (int i = 1; i <= 200; ++i) {
    // The values run through single digits, so the file keeps its size while each one differs from
    // the last; the 200th change is a deletion, which must move the stamp too.
    ASSERT_TRUE(i < 200 ? key->SetDword("MWI", uint32_t(i % 10)) : key->DeleteValue("MWI"));
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    // Nanoseconds count only when the seconds are equal: 5 s 900 ns is earlier than 6 s 100 ns.
    const bool later = after.st_mtim.tv_sec != before.st_mtim.tv_sec
                           ? after.st_mtim.tv_sec > before.st_mtim.tv_sec
                           : after.st_mtim.tv_nsec > before.st_mtim.tv_nsec;
    ASSERT_TRUE(later) << "change " << i;
    before = after;
  }
  EXPECT_FALSE(key->QueryDword("MWI"));
}

// A host reads the same keys on every request: with the cache on, reads come
// from memory, own changes show at once and other processes' within the
// interval.
TEST_F(RegistryTest, CachedReadsTouchNoFileAndSeeChanges) {
  // A destructor resets the interval even when a failed ASSERT returns early; otherwise later
  // tests would go on with the cache.
  struct Off {
    ~Off() { RegKey::CacheReadsFor(std::chrono::milliseconds(0)); }
  } off;
  auto key = RegKey::Create(Hive::kLocalMachine, kKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->SetString("IMAPServer", "one"));
  RegKey::CacheReadsFor(std::chrono::hours(1));
  ASSERT_EQ(RegKey::Open(Hive::kLocalMachine, kKey)->QueryString("IMAPServer"), "one");
  const std::string stamp = RegKey::ValuesStamp(Hive::kLocalMachine, kKey);
  EXPECT_NE(stamp, "-");

  // The store out of reach: what was read is still served, from memory.
  const unsigned long reads = RegKey::ValuesReadsForTesting();
  const std::string away = root_ + ".away";
  // With the whole folder renamed, a read that went to the disk would not find the key.
  ASSERT_EQ(rename(root_.c_str(), away.c_str()), 0);
  for (int i = 0; i < 100; ++i) {
    auto k = RegKey::Open(Hive::kLocalMachine, kKey);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->QueryString("IMAPServer"), "one");
    EXPECT_EQ(RegKey::ValuesStamp(Hive::kLocalMachine, kKey), stamp);
  }
  EXPECT_EQ(RegKey::ValuesReadsForTesting(), reads);
  ASSERT_EQ(rename(away.c_str(), root_.c_str()), 0);

  // This process's own change shows at once.
  ASSERT_TRUE(key->SetString("IMAPServer", "two"));
  EXPECT_EQ(key->QueryString("IMAPServer"), "two");
  EXPECT_NE(RegKey::ValuesStamp(Hive::kLocalMachine, kKey), stamp);
  ASSERT_TRUE(RegKey::Create(Hive::kLocalMachine, std::string(kKey) + "\\Sub"));
  EXPECT_TRUE(RegKey::Open(Hive::kLocalMachine, std::string(kKey) + "\\Sub"));
  EXPECT_EQ(key->QueryString("IMAPServer"), "two");

  // Another process's change and a key it makes show within the interval.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child inherits the cache by fork and turns it off for itself alone; the parent's memory
    // is separate.
    RegKey::CacheReadsFor(std::chrono::milliseconds(0));
    auto k = RegKey::Create(Hive::kLocalMachine, kKey);
    bool ok =
        k && k->SetString("IMAPServer", "three") && RegKey::Create(Hive::kLocalMachine, std::string(kKey) + "\\Other");
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(key->QueryString("IMAPServer"), "two");  // within the hour
  // A shorter interval makes the held entry too old without waiting out the hour.
  RegKey::CacheReadsFor(std::chrono::milliseconds(20));
  EXPECT_TRUE(plat_test::WaitUntil(
      [&] {
        return key->QueryString("IMAPServer") == std::optional<std::string>("three") &&
               RegKey::Open(Hive::kLocalMachine, std::string(kKey) + "\\Other");
      },
      std::chrono::seconds(10)));
}

TEST_F(RegistryTest, ProcessesWritingTheSameKeyLoseNoUpdate) {
  ASSERT_TRUE(RegKey::Create(Hive::kLocalMachine, kKey));
  // Three writers with 40 names each must leave 120 values. A writer that stored a list read
  // before another's change would drop that change, and the count would come out lower.
  constexpr int kProcs = 3, kValues = 40;
  pid_t pids[kProcs];
  for (int p = 0; p < kProcs; ++p) {
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      auto key = RegKey::Create(Hive::kLocalMachine, kKey);
      bool ok = bool(key);
      for (int i = 0; ok && i < kValues; ++i)
        ok = key->SetDword("p" + std::to_string(p) + "_" + std::to_string(i), uint32_t(i));
      _exit(ok ? 0 : 1);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto key = RegKey::Open(Hive::kLocalMachine, kKey);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->ValueNames().size(), size_t(kProcs * kValues));
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kValues; ++i)
      EXPECT_EQ(key->QueryDword("p" + std::to_string(p) + "_" + std::to_string(i)), uint32_t(i));
}

}  // namespace
