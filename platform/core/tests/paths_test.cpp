/*
 * Checks which folder plat::RuntimeDir picks, what it does to that folder and when it refuses. The
 * fixture clears both runtime variables, so the choice falls first to a per-user slot in a shared
 * temporary folder and then to one under HOME. A test puts something at a slot, resolves through
 * the fixture's Runtime and inspects the slots without following links. The last test does without
 * that fixture and covers folders named in the environment.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/ipc.h"
#include "platform/isolated_machine.h"
#include "platform/protect.h"
#include "platform/test_dirs.h"

namespace {

namespace fs = std::filesystem;

struct Entry {
  bool exists = false;
  bool link = false;
  bool dir = false;
  uid_t owner = 0;
  unsigned mode = 0;
};

// Uses lstat, so a link is described itself and not the folder it leads to. When the call fails
// the defaults come back, with exists false. The mask 07777 keeps the sticky and set-id bits, so
// 01777 would not pass for 0777.
Entry Look(const std::string& path) {
  Entry e;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return e;
  e.exists = true;
  e.link = S_ISLNK(st.st_mode);
  e.dir = S_ISDIR(st.st_mode);
  e.owner = st.st_uid;
  e.mode = st.st_mode & 07777;
  return e;
}

// The runtime folder without XDG_RUNTIME_DIR: the shared temporary folder
// is a world-writable sticky folder of the test, the home a private one.
class RuntimeFallbackTest : public plat_test::IsolatedMachineTest {
 protected:
  void SetUp() override {
    fs::create_directories(shared_);
    // A separate chmod is needed because the umask cuts the mode a new folder gets, but not the
    // one set here.
    chmod(shared_.c_str(), 01777);
    plat::SetSharedTempBaseForTests(shared_);
  }
  void TearDown() override { plat::SetSharedTempBaseForTests(""); }

  // The marker proves that success clears the text: if RuntimeDir returned a folder and left the
  // string alone, the comparison with the empty string would fail.
  std::string Runtime(std::string* error = nullptr) {
    std::string why = "untouched";
    std::string dir = plat::RuntimeDir(&why);
    if (error) *error = why;
    if (!dir.empty()) {
      EXPECT_EQ(why, "");
    }
    return dir;
  }

  // Members are initialised in the order they stand, so shared_ must precede tmpSlot_, and home_
  // must precede homeSlot_ and home_env_. For user id 1000 the first slot ends in
  // shared/vqdc-1000.
  const std::string shared_ = machine_ / "shared";
  const std::string tmpSlot_ = shared_ + "/vqdc-" + std::to_string(getuid());
  const std::string home_ = machine_ / "home";
  const std::string homeSlot_ = home_ + "/.cache/vqdc-run";
  plat_test::ScopedEnv noRuntime_{"VQ_RUNTIME_DIR", ""};
  plat_test::ScopedEnv noXdg_{"XDG_RUNTIME_DIR", ""};
  plat_test::ScopedEnv home_env_{"HOME", home_};
};

void ExpectPrivateFolder(const std::string& path) {
  Entry e = Look(path);
  EXPECT_TRUE(e.exists && e.dir && !e.link) << path;
  EXPECT_EQ(e.owner, geteuid()) << path;
  EXPECT_EQ(e.mode, 0700u) << path;
}

TEST_F(RuntimeFallbackTest, MadeInTheSharedTemporaryFolderWhenFree) {
  EXPECT_EQ(Runtime(), tmpSlot_);
  ExpectPrivateFolder(tmpSlot_);
  EXPECT_FALSE(Look(homeSlot_).exists);
  EXPECT_EQ(Runtime(), tmpSlot_);  // found again as made
}

TEST_F(RuntimeFallbackTest, AFolderOfOursOpenToOthersIsClosed) {
  for (const std::string* slot : {&tmpSlot_, &homeSlot_}) {
    fs::create_directories(*slot);
    chmod(slot->c_str(), 0777);
  }
  EXPECT_EQ(Runtime(), tmpSlot_);
  ExpectPrivateFolder(tmpSlot_);

  // With a file in the first slot the search moves on to the home slot, still at 0777 from the
  // loop above, which must be tightened as well.
  fs::remove(tmpSlot_);
  plat_test::WriteFile(tmpSlot_, "");
  EXPECT_EQ(Runtime(), homeSlot_);
  ExpectPrivateFolder(homeSlot_);
}

// Whatever stands in the shared folder's place, the user's own folder under
// home is taken and the thing in the way is left as it was.
TEST_F(RuntimeFallbackTest, ATakenSharedPlaceFallsBackToHome) {
  const std::string bait = machine_ / "bait";  // a private folder of ours, reached by a link
  fs::create_directories(bait);
  chmod(bait.c_str(), 0700);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"symbolic link to a private folder", [&] { fs::create_symlink(bait, tmpSlot_); }},
      {"dangling symbolic link", [&] { fs::create_symlink(machine_ / "nowhere", tmpSlot_); }},
      {"regular file", [&] { plat_test::WriteFile(tmpSlot_, "x"); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(home_);
    c.make();
    const Entry before = Look(tmpSlot_);
    EXPECT_EQ(Runtime(), homeSlot_) << c.what;
    ExpectPrivateFolder(homeSlot_);
    const Entry after = Look(tmpSlot_);
    EXPECT_TRUE(after.link == before.link && after.dir == before.dir && after.owner == before.owner &&
                after.mode == before.mode)
        << c.what;
    // Had the link been followed, the bait would have been taken into use; it must stay empty and
    // keep its mode.
    EXPECT_EQ(Look(bait).mode, 0700u);
    EXPECT_TRUE(fs::is_empty(bait)) << c.what;
    fs::remove(tmpSlot_);
  }
}

TEST_F(RuntimeFallbackTest, AFolderOfAnotherUserIsNeitherTakenNorChanged) {
  if (geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  fs::create_directories(tmpSlot_);
  // Root could change this folder, so the kept mode and owner below show restraint and not a lack
  // of rights.
  chmod(tmpSlot_.c_str(), 0777);
  ASSERT_EQ(chown(tmpSlot_.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Runtime(), homeSlot_);
  ExpectPrivateFolder(homeSlot_);
  EXPECT_EQ(Look(tmpSlot_).mode, 0777u);
  EXPECT_EQ(Look(tmpSlot_).owner, 65534u);
}

TEST_F(RuntimeFallbackTest, NeitherPlaceUsableIsAnErrorThatSaysWhatToDo) {
  // Each place is blocked in its own way, so the message must give a reason for each.
  plat_test::WriteFile(tmpSlot_, "x");
  fs::create_directories(home_ + "/.cache");
  fs::create_symlink(machine_ / "elsewhere", homeSlot_);

  std::string error;
  EXPECT_EQ(Runtime(&error), "");
  EXPECT_NE(error.find(tmpSlot_ + " is not a folder"), std::string::npos) << error;
  EXPECT_NE(error.find(homeSlot_ + " is a symbolic link"), std::string::npos) << error;
  EXPECT_NE(error.find("XDG_RUNTIME_DIR"), std::string::npos) << error;
  EXPECT_EQ(plat::RuntimeDir(), "");

  // The callers hand the text on the way their other errors go.
  std::string ipcError;
  EXPECT_FALSE(plat::SharedMemory::Open("x", 16, {}, &ipcError));
  EXPECT_EQ(ipcError, error);
  std::string sealed, protectError;
  EXPECT_FALSE(plat::ProtectText(plat::SecretScope::kSession, "secret", &sealed, &protectError));
  EXPECT_EQ(protectError, error);

  // Without a home there is no second place either.
  plat_test::ScopedEnv noHome("HOME", "");
  EXPECT_EQ(Runtime(&error), "");
  EXPECT_NE(error.find("HOME is not set"), std::string::npos) << error;
}

TEST(RuntimeDir, ANamedFolderIsMadeButNeverLoosened) {
  plat_test::IsolatedMachine machine;
  std::string error = "untouched";
  EXPECT_EQ(plat::RuntimeDir(&error), machine.RuntimeDir());
  EXPECT_EQ(error, "");
  ExpectPrivateFolder(machine.RuntimeDir());

  // A folder named in the environment is the user's choice: refused, not changed.
  chmod(machine.RuntimeDir().c_str(), 0755);
  // The fallback slots are tightened from 0777, but here even 0755 is refused and stays 0755.
  EXPECT_EQ(plat::RuntimeDir(&error), "");
  EXPECT_NE(error.find(machine.RuntimeDir()), std::string::npos) << error;
  EXPECT_NE(error.find("VQ_RUNTIME_DIR"), std::string::npos) << error;
  EXPECT_EQ(Look(machine.RuntimeDir()).mode, 0755u);

  plat_test::ScopedEnv noRuntime("VQ_RUNTIME_DIR", "");
  plat_test::ScopedEnv xdg("XDG_RUNTIME_DIR", machine / "xdg");
  fs::create_directories(machine / "xdg");
  // VQ_RUNTIME_DIR names the folder itself, while XDG_RUNTIME_DIR names a parent in which vqdc is
  // made.
  EXPECT_EQ(plat::RuntimeDir(&error), machine / "xdg/vqdc");
  ExpectPrivateFolder(machine / "xdg/vqdc");
}

}  // namespace
