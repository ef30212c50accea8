/*
 * Checks named shared memory, events and mutexes both within one process and between a parent and
 * forked children. Each test gets its own runtime folder, where the shared memory objects appear
 * as files, and objects are found again by opening the same name. Children report through their
 * exit status, which the parent collects and checks, because a failed expectation inside a child
 * would not reach the test runner. Where order matters, pipes, short sleeps or joins make one side
 * act after the other.
 */
#include "platform/ipc.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/isolated_machine.h"
#include "platform/paths.h"

namespace plat {
namespace {

// Meant for waits that should succeed: reaching it means that a wake-up was lost.
constexpr std::uint32_t kLong = 10000;

// A folder that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

class IpcTest : public ::testing::Test {
 protected:
  // Confirms that the library uses the isolated folder before a test creates objects in it.
  void SetUp() override { ASSERT_EQ(RuntimeDir(), runtime_); }

  // Runs `child` in a forked process that ends with its result as exit status.
  static pid_t Fork(const std::function<int()>& child) {
    // The child leaves by _exit, so it does not run the fixture's destructors or continue with the
    // remaining tests.
    pid_t pid = fork();
    if (pid == 0) _exit(child());
    return pid;
  }
  static int Reap(pid_t pid) {
    int status = 0;
    // A child killed by a signal gives -1, which no exit status can equal.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // Must be declared before runtime_, whose initializer calls it.
  plat_test::IsolatedMachine machine_;
  std::string runtime_ = machine_.RuntimeDir();
};

TEST_F(IpcTest, SharedMemoryIsSharedWithinAndAcrossProcesses) {
  std::string err;
  int inits = 0;
  // Only the opener that creates the memory runs this; the counter stays at 1 after the second
  // open. A later run would wipe data already in use.
  auto init = [&inits](void* p) {
    ++inits;
    static_cast<char*>(p)[0] = 'I';
  };
  auto a = SharedMemory::Open("table", 4096, init, &err);
  ASSERT_TRUE(a) << err;
  EXPECT_FALSE(a->existed());
  EXPECT_EQ(inits, 1);
  const char* pa = static_cast<const char*>(a->data());
  EXPECT_EQ(pa[0], 'I');
  // Bytes that the initializer does not touch start as zero.
  EXPECT_EQ(pa[4095], 0);

  auto b = SharedMemory::Open("table", 4096, init);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->existed());
  EXPECT_EQ(inits, 1);
  static_cast<char*>(b->data())[1] = 'b';
  EXPECT_EQ(pa[1], 'b');

  pid_t pid = Fork([] {
    // Opens by name rather than using the mapping inherited from the parent, so the lookup across
    // processes is tested.
    auto c = SharedMemory::Open("table", 4096);
    if (!c || !c->existed()) return 1;
    static_cast<char*>(c->data())[2] = 'c';
    return 0;
  });
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(pa[2], 'c');

  struct stat st;
  ASSERT_EQ(stat((runtime_ + "/" + ListDir(runtime_).at(0)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Bigger than it is cannot be had; smaller can.
  EXPECT_FALSE(SharedMemory::Open("table", 8192, {}, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_TRUE(SharedMemory::Open("table", 100));

  // With the last holder gone the next opener starts afresh.
  a.reset();
  // Both holders must go; while one remains, the next opener would join the old contents.
  b.reset();
  auto d = SharedMemory::Open("table", 4096);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->existed());
  EXPECT_EQ(static_cast<const char*>(d->data())[1], 0);
}

TEST_F(IpcTest, NamesStayInsideTheRuntimeFolder) {
  // Some of these try to leave the folder; others, such as "a b", "a_b" and "a%20b", would meet if
  // special characters were simply replaced or escaped without care.
  const char* names[] = {"../../escape", "a/b", "..", ".", "/abs/path", "a b", "a_b", "a%20b", "Global\\x"};
  for (const char* n : names) {
    auto m = SharedMemory::Open(n, 16);
    ASSERT_TRUE(m) << n;
    EXPECT_FALSE(m->existed()) << n;  // no two of these names meet
  }
  // The files outlast the mappings dropped in the loop, so two names that shared a file would
  // lower this count.
  EXPECT_EQ(ListDir(runtime_).size(), std::size(names));
  for (const std::string& n : ListDir(machine_.path()))  // the machine's own folders only
    EXPECT_TRUE(n == "run" || n == "win" || n == "reg" || n == "tmp") << n;
  std::string err;
  EXPECT_FALSE(SharedMemory::Open("", 16, {}, &err));
  EXPECT_FALSE(SharedMemory::Open(std::string(300, 'x'), 16, {}, &err));
  EXPECT_FALSE(SharedMemory::Open("zero", 0, {}, &err));
}

TEST_F(IpcTest, NoPrivateRuntimeFolderFails) {
  // Group and others may now enter the folder, which is enough for all three kinds of object to
  // refuse it.
  chmod(runtime_.c_str(), 0755);
  std::string err;
  EXPECT_FALSE(SharedMemory::Open("x", 16, {}, &err));
  EXPECT_FALSE(SharedEvent::Open("x", EventReset::kAuto));
  EXPECT_FALSE(NamedMutex::Open("x"));
  chmod(runtime_.c_str(), 0700);
}

TEST_F(IpcTest, SharedEventKindsAndFirstCreator) {
  bool existed = true;
  SharedEvent first = SharedEvent::Open("vqdcva_player_evt", EventReset::kManual, false, &existed);
  ASSERT_TRUE(first);
  EXPECT_FALSE(existed);
  // Asks for another kind and for a set state, but the first creator's choice holds: the event
  // stays manual and unset, as the waits below show.
  SharedEvent second = SharedEvent::Open("vqdcva_player_evt", EventReset::kAuto, true, &existed);
  ASSERT_TRUE(second);
  EXPECT_TRUE(existed);
  EXPECT_EQ(WaitOne(second, 0), WaitStatus::kTimeout);
  first.Set();
  EXPECT_EQ(WaitOne(second, 0), WaitStatus::kSignaled);
  EXPECT_EQ(WaitOne(first, 0), WaitStatus::kSignaled);  // manual: still set
  second.Reset();
  EXPECT_EQ(WaitOne(first, 50), WaitStatus::kTimeout);

  SharedEvent a = SharedEvent::Open("vonsal_init_file", EventReset::kAuto, true);
  ASSERT_TRUE(a);
  EXPECT_EQ(WaitOne(a, 0), WaitStatus::kSignaled);
  // An auto-reset event that starts set lets exactly one wait through.
  EXPECT_EQ(WaitOne(a, 0), WaitStatus::kTimeout);
}

TEST_F(IpcTest, EventSetByAChildWakesTheParent) {
  SharedEvent ev = SharedEvent::Open("Stop All Instances", EventReset::kAuto);
  ASSERT_TRUE(ev);
  pid_t pid = Fork([] {
    usleep(50 * 1000);
    // Asking for manual changes nothing, since the event already exists as auto-reset; the
    // parent's last wait relies on that.
    SharedEvent e = SharedEvent::Open("Stop All Instances", EventReset::kManual);
    return e && e.Set() ? 0 : 1;
  });
  EXPECT_EQ(WaitOne(ev, kLong), WaitStatus::kSignaled);
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(WaitOne(ev, 0), WaitStatus::kTimeout);  // auto-reset: consumed
}

TEST_F(IpcTest, WaitAnyMixesSharedAndLocalEvents) {
  Event local = Event::Create(EventReset::kAuto);
  SharedEvent shared = SharedEvent::Open("handover", EventReset::kAuto);
  ASSERT_TRUE(shared);
  std::vector<Handle> set{local, shared};

  pid_t pid = Fork([] {
    usleep(50 * 1000);
    return SharedEvent::Open("handover", EventReset::kAuto).Set() ? 0 : 1;
  });
  WaitResult r = WaitAny(set, kLong);
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(r.status, WaitStatus::kSignaled);
  // The index is the position in the set, so 1 is the shared event.
  EXPECT_EQ(r.index, 1u);

  // Both set: the lower wins and the shared one is left for the next wait.
  local.Set();
  shared.Set();
  // Only the event that is reported gets consumed. The second wait therefore still finds the
  // shared one, and the third finds nothing.
  EXPECT_EQ(WaitAny(set, 0).index, 0u);
  EXPECT_EQ(WaitAny(set, 0).index, 1u);
  EXPECT_EQ(WaitAny(set, 30).status, WaitStatus::kTimeout);

  // A local Set wakes a wait that also polls shared events.
  std::thread t([local] {
    usleep(30 * 1000);
    local.Set();
  });
  EXPECT_EQ(WaitAny(set, kLong).index, 0u);
  t.join();
}

TEST_F(IpcTest, MutexOfADeadProcessIsAbandoned) {
  bool existed = true;
  NamedMutex m = NamedMutex::Open("IN_SHARED_MEMORY_OF_TUVLO", &existed);
  ASSERT_TRUE(m);
  EXPECT_FALSE(existed);
  auto shm = SharedMemory::Open("creds", 64);
  ASSERT_TRUE(shm);
  // volatile keeps the compiler from dropping the child's store or reusing an older value in the
  // parent.
  volatile char* table = static_cast<char*>(shm->data());

  // The first pipe tells the child when to die; the second tells the parent that the mutex is
  // held.
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = Fork([&] {
    // Without this the child would hold a write end of its own, and its read below would never see
    // the end of the stream.
    close(to_child[1]);
    bool e = false;
    NamedMutex cm = NamedMutex::Open("IN_SHARED_MEMORY_OF_TUVLO", &e);
    if (!cm || !e || cm.Lock(kLong) != WaitStatus::kSignaled) return 1;
    table[0] = 'x';  // half-written when it dies
    char c = 1;
    if (write(to_parent[1], &c, 1) != 1) return 2;
    if (read(to_child[0], &c, 1) < 0) return 3;
    _exit(0);  // dies holding the mutex, its mapping still in place
  });
  char c;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  // While the owner lives, its lock is merely busy, not abandoned.
  EXPECT_EQ(m.Lock(50), WaitStatus::kTimeout);
  // Closing the last write end makes the child's read return 0, and it then exits without
  // unlocking.
  close(to_child[1]);
  // An abandoned result still grants ownership; it warns that the protected data may be
  // incomplete.
  EXPECT_EQ(m.Lock(kLong), WaitStatus::kAbandoned);
  // The half-finished write is left in place, so repairing the data is up to the new owner.
  EXPECT_EQ(table[0], 'x');
  EXPECT_EQ(Reap(pid), 0);
  // Recursive, and usable again after the abandoned lock.
  EXPECT_EQ(m.Lock(0), WaitStatus::kSignaled);
  // Two locks need two unlocks; the third fails because the mutex is no longer held.
  EXPECT_TRUE(m.Unlock());
  EXPECT_TRUE(m.Unlock());
  EXPECT_FALSE(m.Unlock());
  EXPECT_EQ(m.Lock(0), WaitStatus::kSignaled);
  EXPECT_TRUE(m.Unlock());
  for (int fd : {to_child[0], to_parent[0], to_parent[1]}) close(fd);
}

TEST_F(IpcTest, RobustMutexInCallersSharedMemory) {
  struct Table {
    pthread_mutex_t lock;
    int slots[10];
  };
  bool ok = false;
  auto shm = SharedMemory::Open(
      "table10", sizeof(Table), [&ok](void* p) { ok = RobustMutex::Init(&static_cast<Table*>(p)->lock); });
  ASSERT_TRUE(shm);
  ASSERT_TRUE(ok);
  auto* t = static_cast<Table*>(shm->data());
  RobustMutex m(&t->lock);
  // A thread that ends holding it abandons it too.
  std::thread([&] { m.Lock(); }).join();
  EXPECT_EQ(m.Lock(kLong), WaitStatus::kAbandoned);
  // Unlocking after the abandoned lock makes the mutex normal again, which is why the child below
  // gets kSignaled.
  EXPECT_TRUE(m.Unlock());

  pid_t pid = Fork([] {
    auto s = SharedMemory::Open("table10", sizeof(Table));
    if (!s) return 1;
    auto* ct = static_cast<Table*>(s->data());
    // The wrapper is local to the child, but the lock state lies in the mapping, so both processes
    // contend for one mutex.
    RobustMutex cm(&ct->lock);
    if (cm.Lock(kLong) != WaitStatus::kSignaled) return 2;
    ct->slots[9] = 42;
    return cm.Unlock() ? 0 : 3;
  });
  EXPECT_EQ(Reap(pid), 0);
  EXPECT_EQ(m.Lock(kLong), WaitStatus::kSignaled);
  EXPECT_EQ(t->slots[9], 42);
  EXPECT_TRUE(m.Unlock());
}

}  // namespace
}  // namespace plat
