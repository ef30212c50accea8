/*
 * Follows a temporary file from making to removal: Create, CreateIn and Adopt give an object that
 * owns a path, and its destructor, Discard or an assignment over it removes the file unless Keep
 * was called. A move hands on the path together with the kept state. The fixture gives each test a
 * folder of its own, so the results can be checked on disk.
 */
#include "platform/tempfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>

#include "platform/test_dirs.h"

using plat::TempFile;
namespace fs = std::filesystem;

namespace {

class TempFileTest : public ::testing::Test {
 protected:
  plat_test::TempFolder dir_;
};

TEST_F(TempFileTest, MadePrivateWithItsPrefixAndOpen) {
  // The mask belongs to the whole process, so it is put back right after the two creations. At 0
  // it takes no bits away, and the 0600 found below must come from Create.
  const mode_t mask = umask(0);  // even so, nobody else may read it
  TempFile a = TempFile::Create(dir_.path(), "_pre");
  TempFile b = TempFile::Create(dir_.path() + "/", "_pre");
  umask(mask);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a.path(), b.path());
  const fs::path p(a.path());
  EXPECT_EQ(p.parent_path(), fs::path(dir_.path()));
  const std::string name = p.filename().string();
  // Four characters of prefix, six that vary and four of ending make 14, so the ending starts at
  // offset 10.
  EXPECT_EQ(name.size(), 4u + 6u + 4u);
  EXPECT_EQ(name.compare(0, 4, "_pre"), 0);
  EXPECT_EQ(name.substr(10), ".tmp");
  // Or with an ending of the caller's.
  TempFile w = TempFile::Create(dir_.path(), "ZYN", ".wav");
  ASSERT_TRUE(w.ok());
  const std::string wname = fs::path(w.path()).filename().string();
  EXPECT_EQ(wname.size(), 3u + 6u + 4u);
  EXPECT_EQ(wname.compare(0, 3, "ZYN"), 0);
  EXPECT_EQ(wname.substr(9), ".wav");
  struct stat st;
  ASSERT_EQ(stat(a.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // Open read-write on the very file that was made.
  ASSERT_TRUE(a.file().IsOpen());
  ASSERT_TRUE(a.file().WriteAll("abc", 3));
  char buf[3];
  EXPECT_EQ(a.file().ReadAt(buf, 3, 0), 3);
  EXPECT_EQ(plat_test::ReadFile(a.path()), "abc");

  // Cleared so that an older error cannot pass for the one Create has to leave.
  errno = 0;
  TempFile none = TempFile::Create(dir_ / "missing", "x");
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(none.path().empty());
}

TEST_F(TempFileTest, RemovedUnlessKept) {
  std::string gone, kept;
  {
    TempFile t = TempFile::Create(dir_.path(), "t");
    TempFile k = TempFile::Create(dir_.path(), "k");
    gone = t.path();
    kept = k.path();
    k.Keep();
    EXPECT_EQ(k.path(), kept);
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(kept));

  // Discarded at once; a second time, or a file already gone, says so.
  TempFile d = TempFile::Create(dir_.path(), "d");
  const std::string name = d.path();
  EXPECT_TRUE(d.Discard());
  EXPECT_FALSE(fs::exists(name));
  EXPECT_FALSE(d.ok());
  EXPECT_FALSE(d.file().IsOpen());
  // Nothing is held any more, so nothing can fail and the answer is true. The false below is for a
  // file still owned that somebody else removed.
  EXPECT_TRUE(d.Discard());
  TempFile e = TempFile::Create(dir_.path(), "e");
  fs::remove(e.path());
  EXPECT_FALSE(e.Discard());

  // A kept file is not deleted by Discard either.
  TempFile f = TempFile::Create(dir_.path(), "f");
  f.Keep();
  // True does not mean deleted here, and the path stays readable afterwards.
  EXPECT_TRUE(f.Discard());
  EXPECT_TRUE(fs::exists(f.path()));
}

TEST_F(TempFileTest, MovedOwnershipRemovesOnce) {
  TempFile a = TempFile::Create(dir_.path(), "a");
  const std::string first = a.path();
  TempFile b(std::move(a));
  EXPECT_FALSE(a.ok());
  EXPECT_EQ(b.path(), first);
  a = TempFile();  // nothing of its own left to remove
  EXPECT_TRUE(fs::exists(first));

  TempFile c = TempFile::Create(dir_.path(), "c");
  const std::string second = c.path();
  b = std::move(c);  // the one held before goes
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(b.path(), second);
  b.Keep();
  TempFile d(std::move(b));  // keeping moves along
  d = TempFile();
  EXPECT_TRUE(fs::exists(second));
}

TEST_F(TempFileTest, AdoptedFilesGoTheSameWay) {
  plat_test::WriteFile(dir_ / "made", "x");
  plat_test::WriteFile(dir_ / "saved", "x");
  {
    TempFile made = TempFile::Adopt(dir_ / "made");
    TempFile saved = TempFile::Adopt(dir_ / "saved");
    // Adopt takes over the path alone and opens nothing.
    EXPECT_FALSE(made.file().IsOpen());
    saved.Keep();
  }
  EXPECT_FALSE(fs::exists(dir_ / "made"));
  EXPECT_TRUE(fs::exists(dir_ / "saved"));
}

TEST_F(TempFileTest, FolderFromTheVariableElseTheSystems) {
  plat_test::TempFolder other;
  // Stands for the system's folder in both blocks: TMP has to win over it in the first, and it is
  // the fallback in the second, where TMP names a missing folder.
  plat_test::ScopedEnv tmpdir("TMPDIR", other.path());
  {
    plat_test::ScopedEnv var("TMP", dir_.path());
    TempFile t = TempFile::CreateIn("TMP", "v");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(fs::path(t.path()).parent_path(), fs::path(dir_.path()));
  }
  {
    plat_test::ScopedEnv var("TMP", dir_ / "missing");
    TempFile t = TempFile::CreateIn("TMP", "v");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(fs::path(t.path()).parent_path(), fs::path(other.path()));
  }
}

}  // namespace
