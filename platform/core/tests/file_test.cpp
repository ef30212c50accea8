/*
 * Exercises the descriptor-owning file class on real files and a pipe: opening with flags,
 * sequential and positioned transfers, ownership moves, and transfers disturbed by signals. Each
 * fixture test works in its own temporary folder. Contents are checked through independent helpers
 * or by reading back, and descriptor state by asking the kernel with fcntl, so the class is not
 * trusted to report on itself alone. The last test runs a writer and a reader thread against each
 * other while the main thread keeps signalling both.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/test_dirs.h"

using plat::File;
using plat_test::ReadFile;
using plat_test::WriteFile;

namespace {

class FileTest : public ::testing::Test {
 protected:
  plat_test::TempFolder dir_;
  std::string Path(const std::string& name) const { return dir_ / name; }
};

TEST_F(FileTest, OpenHonoursAccessAndFlags) {
  WriteFile(Path("old"), "old contents");
  const struct {
    const char* name;
    File::Access access;
    unsigned flags;
    bool opens;
    int error;
  } cases[] = {
      {"missing", File::Access::kRead, 0, false, ENOENT},
      {"missing", File::Access::kWrite, 0, false, ENOENT},
      {"old", File::Access::kWrite, File::kCreate | File::kExclusive, false, EEXIST},
      {"old", File::Access::kRead, 0, true, 0},
      {"new", File::Access::kWrite, File::kCreate | File::kExclusive, true, 0},
      {".", File::Access::kRead, 0, true, 0},  // a folder, unless refused
      {".", File::Access::kRead, File::kNoDirectory, false, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.flags));
    File f;
    // Cleared first, so an error code left by an earlier case cannot satisfy this one.
    errno = 0;
    EXPECT_EQ(f.Open(Path(c.name), c.access, c.flags), c.opens);
    EXPECT_EQ(f.IsOpen(), c.opens);
    if (c.opens) {
      // Descriptors must not leak into programs started later, whichever access was asked for.
      EXPECT_NE(fcntl(f.fd(), F_GETFD) & FD_CLOEXEC, 0);
    } else {
      EXPECT_EQ(errno, c.error);
    }
  }
  EXPECT_EQ(ReadFile(Path("old")), "old contents");

  // Truncating empties the file, creating keeps an existing file's mode.
  chmod(Path("old").c_str(), 0640);
  File w;
  // The mode 0600 counts only when the file is created, so the 0640 set above must survive.
  ASSERT_TRUE(w.Open(Path("old"), File::Access::kReadWrite, File::kCreate | File::kTruncate, 0600));
  EXPECT_TRUE(w.WriteAll("new", 3));
  EXPECT_TRUE(w.Close());
  EXPECT_EQ(ReadFile(Path("old")), "new");
  struct stat st;
  ASSERT_EQ(stat(Path("old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A read-only file cannot be written through.
  File r;
  ASSERT_TRUE(r.Open(Path("old"), File::Access::kRead));
  EXPECT_FALSE(r.WriteAll("x", 1));
}

TEST_F(FileTest, WholeAndPositionedTransfers) {
  File f;
  ASSERT_TRUE(f.Open(Path("data"), File::Access::kReadWrite, File::kCreate));
  ASSERT_TRUE(f.WriteAll("0123456789", 10));
  EXPECT_EQ(f.Position(), 10);
  // Positioned writes and reads leave the file position alone.
  ASSERT_TRUE(f.WriteAt("AB", 2, 3));
  // Offset 14 makes the size 15; bytes 10 to 13 were never written and read as zeros.
  ASSERT_TRUE(f.WriteAt("Z", 1, 14));  // past the end: a hole of zeros
  EXPECT_EQ(f.Position(), 10);
  uint64_t size = 0;
  ASSERT_TRUE(f.Size(&size));
  EXPECT_EQ(size, 15u);
  char buf[32] = {};
  EXPECT_EQ(f.ReadAt(buf, 4, 2), 4);
  EXPECT_EQ(std::string(buf, 4), "2AB5");
  // Only bytes 12, 13 and 14 remain, so a request for 32 returns 3 rather than an error.
  EXPECT_EQ(f.ReadAt(buf, sizeof buf, 12), 3);  // up to the end
  EXPECT_EQ(std::string(buf, 3), std::string("\0\0Z", 3));
  EXPECT_EQ(f.ReadAt(buf, sizeof buf, 100), 0);
  EXPECT_EQ(f.Position(), 10);

  ASSERT_TRUE(f.Seek(0));
  EXPECT_EQ(f.ReadAll(buf, sizeof buf), 15);
  EXPECT_EQ(std::string(buf, 10), "012AB56789");
  // At the end of the file a read returns 0, which differs from the -1 of a closed file.
  EXPECT_EQ(f.ReadAll(buf, sizeof buf), 0);
  ASSERT_TRUE(f.Truncate(4));
  ASSERT_TRUE(f.Size(&size));
  EXPECT_EQ(size, 4u);
  EXPECT_TRUE(f.Sync());

  // A closed file answers errors, not success.
  EXPECT_TRUE(f.Close());
  // Closing twice counts as success, so cleanup code need not check first.
  EXPECT_TRUE(f.Close());
  EXPECT_EQ(f.ReadAll(buf, 1), -1);
  EXPECT_FALSE(f.WriteAll("x", 1));
  EXPECT_EQ(f.ReadAt(buf, 1, 0), -1);
  EXPECT_FALSE(f.WriteAt("x", 1, 0));
  EXPECT_FALSE(f.Size(&size));
}

TEST_F(FileTest, OneOwnerClosesOnce) {
  File a;
  ASSERT_TRUE(a.Open(Path("a"), File::Access::kWrite, File::kCreate));
  const int fd = a.fd();
  File b(std::move(a));
  EXPECT_FALSE(a.IsOpen());
  EXPECT_EQ(b.fd(), fd);
  File c;
  ASSERT_TRUE(c.Open(Path("c"), File::Access::kWrite, File::kCreate));
  const int old = c.fd();
  c = std::move(b);  // the descriptor held before is closed
  EXPECT_EQ(c.fd(), fd);
  // fcntl fails on a closed number. Nothing is opened in between, so the number cannot have been
  // reused and hide a leak.
  EXPECT_EQ(fcntl(old, F_GETFD), -1);
  const int released = c.Release();
  EXPECT_FALSE(c.IsOpen());
  EXPECT_NE(fcntl(released, F_GETFD), -1);  // still open: it is the caller's now
  { File again(released); }
  // The temporary object took the released descriptor over and closed it at the end of its scope.
  EXPECT_EQ(fcntl(released, F_GETFD), -1);
}

void OnSignal(int) {}

// Pipes make reads and writes come back short, and signals without
// SA_RESTART interrupt them: the whole transfer still arrives.
TEST_F(FileTest, TransfersSurviveShortAndInterruptedCalls) {
  // The zeroed flags leave SA_RESTART out, so a blocked read or write returns EINTR instead of
  // being resumed by the kernel.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  File in(fds[0]), out(fds[1]);
  // One MiB is far more than a pipe holds by default, so the writer has to block and continue many
  // times.
  std::string data(1 << 20, '\0');
  // The i / 4096 term shifts the pattern from one 4096-byte block to the next, so a lost, repeated
  // or swapped block shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 4096);

  std::atomic<bool> done{false};
  bool wrote = false;
  std::thread writer([&] {
    wrote = out.WriteAll(data.data(), data.size());
    // The reader asks for ten bytes more than are sent, so ReadAll returns only when this close
    // signals the end of the stream.
    out.Close();
  });
  std::string got(data.size() + 10, '\0');
  long long read = -2;
  std::thread reader([&] {
    read = in.ReadAll(&got[0], got.size());
    done = true;
  });
  const pthread_t threads[] = {writer.native_handle(), reader.native_handle()};
  // Neither thread is joined before the loop ends, so both handles stay valid even when the writer
  // has already finished.
  while (!done) {
    for (pthread_t t : threads) pthread_kill(t, SIGUSR1);
    std::this_thread::yield();
  }
  writer.join();
  reader.join();
  // Restored only after both joins: under the default action a late SIGUSR1 would end the process.
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(wrote);
  ASSERT_EQ(read, (long long)data.size());  // then the end: the writer closed
  EXPECT_TRUE(got.compare(0, data.size(), data) == 0);
}

}  // namespace
