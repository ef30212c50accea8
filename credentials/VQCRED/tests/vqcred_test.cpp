/*
 * Checks the credential table through the statuses it returns, the lines it writes to a trace file
 * and the number of name lookups it asks for. The tests share one fixture, which sets up a machine
 * folder, empties the scripted lookup maps and installs Forward and Reverse before the test body
 * runs. Slots are filled by SetCredentials, which also takes a hold, and are freed by the last
 * release. Threads and forked children play the other callers, with a gate to stop a lookup midway
 * and exit codes to bring a child's verdict back.
 */
#include "vqcred.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc.h"
#include "platform/registry.h"
#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"
#include "platform/wait_until.h"

using plat_test::ReadFile;
using Status = CCredentials::eCredStatus;

namespace {

constexpr Status kError = CCredentials::eCredError;
constexpr Status kPoisoned = CCredentials::eCredPoisoned;
constexpr Status kEmpty = CCredentials::eCredEmpty;
constexpr Status kValid = CCredentials::eCredValid;

// Scripted name lookups: names map to addresses; every question is counted.
std::map<std::string, std::string> g_forwardMap, g_reverseMap;
// Reading a count with operator[] adds a zero entry for that name, so an empty() check on these
// maps holds only if no name has been read or asked since the last clear.
std::map<std::string, int> g_forwardAsked, g_reverseAsked;
bool g_exitInLookup = false;  // a child that dies in the middle of an operation

// A lookup of g_slowName waits until the gate opens.
std::string g_slowName;
// Guards g_gateOpen. The count of waiting callers is atomic instead, because a test polls it
// without taking this lock.
std::mutex g_gateLock;
std::condition_variable g_gateChanged;
bool g_gateOpen = true;
std::atomic<int> g_waitingAtGate{0};

// Waiting releases the lock, so SetGate can get in while a lookup is parked here. If the gate is
// already open, the predicate lets the caller through at once.
void PassGate() {
  std::unique_lock<std::mutex> lock(g_gateLock);
  ++g_waitingAtGate;
  // The deadline only ends a test that would otherwise hang.
  g_gateChanged.wait_for(lock, std::chrono::seconds(60), [] { return g_gateOpen; });
  --g_waitingAtGate;
}

// The flag changes under the lock, so a waiter cannot miss the notification between testing the
// flag and going to sleep.
void SetGate(bool open) {
  std::lock_guard<std::mutex> lock(g_gateLock);
  g_gateOpen = open;
  g_gateChanged.notify_all();
}

// The order matters: a dying child leaves before anything else happens, and a slow lookup is
// counted only after it has passed the gate. A name that is not in the map gives an empty string,
// which stands for a failed lookup.
std::string Forward(const std::string& name) {
  if (g_exitInLookup) _exit(7);
  if (name == g_slowName) PassGate();
  ++g_forwardAsked[name];
  auto it = g_forwardMap.find(name);
  return it == g_forwardMap.end() ? std::string() : it->second;
}

std::string Reverse(const std::string& name) {
  ++g_reverseAsked[name];
  auto it = g_reverseMap.find(name);
  return it == g_reverseMap.end() ? std::string() : it->second;
}

// Runs `body` in a child process; answers its exit code (-1 when it did not
// exit normally).
int InChild(const std::function<int()>& body) {
  // The child gets copies of the globals, so whatever `body` changes in them stays in the child.
  // Its result must lie within 0 to 255, since only the low eight bits reach the parent, and _exit
  // keeps the child from running the remaining tests or the fixture's destructor.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CredTest : public ::testing::Test {
 protected:
  plat_test::IsolatedMachine dir_;
  std::string traceFile_ = dir_ / "trace.log";

  CredTest() {
    // The tests that count trace lines depend on these two values. The check is an EXPECT followed
    // by an if because the ASSERT macros return from the function, which a constructor does not
    // allow.
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\BRISKO\\Lumivox\\Orvalis");
    EXPECT_TRUE(key);
    if (key) {
      key->SetDword("TRACE TO FILE", 1);
      key->SetString("TRACE FILE", traceFile_);
    }
    g_forwardMap.clear();
    g_reverseMap.clear();
    g_forwardAsked.clear();
    g_reverseAsked.clear();
    g_exitInLookup = false;
    g_slowName.clear();
    CCredentials::SetHostLookups(&Forward, &Reverse);
  }
  // The hooks are static and would outlive the fixture. Passing null for both brings back the
  // system resolver.
  ~CredTest() override { CCredentials::SetHostLookups(nullptr, nullptr); }

  std::string Trace() { return ReadFile(traceFile_); }
  // Counts text matches anywhere in the file, not whole lines. The file is not emptied during a
  // test, so expected counts are running totals: two releases of the same entry give 2 at the
  // second check.
  int TraceCount(const std::string& line) {
    std::string t = Trace();
    int n = 0;
    for (size_t at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++n;
    return n;
  }

  // Get with fresh output buffers of exactly the documented size.
  struct Got {
    Status status;
    std::string fqdn, password;
  };
  // Both buffers start with marker texts, so a test can tell a value that was filled in from a
  // buffer that was left alone, as happens with a poisoned entry.
  Got Get(CCredentials& c, const char* server, const char* user) {
    std::vector<char> fqdn(CCredentials::kTextSize), pw(CCredentials::kTextSize);
    std::strcpy(fqdn.data(), "caller fqdn");
    std::strcpy(pw.data(), "caller password");
    Status s = c.GetCredentials(fqdn.data(), server, user, pw.data());
    return Got{s, fqdn.data(), pw.data()};
  }

  // Every shared object of the runtime folder, as bytes.
  std::string SharedBytes() {
    std::string all;
    for (auto& e : std::filesystem::directory_iterator(dir_ / "run"))
      if (e.path().filename().string().rfind("shm-", 0) == 0) all += ReadFile(e.path().string());
    return all;
  }

  // Declared after dir_, so it is constructed once the isolated machine exists and destroyed
  // before that goes away.
  CCredentials creds_;
};

TEST_F(CredTest, EmptyTableFindsNothing) {
  EXPECT_EQ(Get(creds_, "mail", "123").status, kEmpty);
  // Releasing or poisoning an entry that does not exist is an error, while reading or updating one
  // merely reports that nothing was found.
  EXPECT_EQ(creds_.ReleaseCredentials("mail", "123"), kError);
  EXPECT_EQ(creds_.PoisonCredentials("mail", "123"), kError);
  EXPECT_EQ(creds_.UpdatePassword("mail", "123", "x"), kEmpty);
  EXPECT_EQ(TraceCount("vqcred: Empty slot <123, mail>"), 1);
}

TEST_F(CredTest, HoldsAreCountedAndTheLastReleaseFreesTheSlot) {
  EXPECT_EQ(creds_.SetCredentials("mail.example.org", "mail", "99123", "4711", 1), kValid);
  EXPECT_EQ(TraceCount("vqcred: Slot 0 <99123, mail> logon accepted"), 1);
  EXPECT_EQ(TraceCount("vqcred: <99123, mail> ref'd"), 1);

  // The server is given in capitals on purpose: the entry made for "mail" must still be found.
  Got g = Get(creds_, "MAIL", "99123");
  EXPECT_EQ(g.status, kValid);
  EXPECT_EQ(g.password, "4711");
  EXPECT_EQ(g.fqdn, "mail.example.org");

  // A second hold; a later accepted logon keeps the first FQDN.
  EXPECT_EQ(creds_.SetCredentials("other.fqdn", "mail", "99123", "4711", 1), kValid);
  EXPECT_EQ(Get(creds_, "mail", "99123").fqdn, "mail.example.org");
  EXPECT_EQ(creds_.UpdatePassword("mail", "99123", "8080"), kValid);
  EXPECT_EQ(TraceCount("vqcred: Slot 0 <99123, mail> password updated"), 1);
  EXPECT_EQ(Get(creds_, "mail", "99123").password, "8080");

  // Two holds were taken above, one by each SetCredentials; Get and UpdatePassword took none. The
  // first release therefore leaves one hold and answers with the entry's status, the second frees
  // the slot and answers kEmpty, and a third finds no entry and is an error.
  EXPECT_EQ(creds_.ReleaseCredentials("mail", "99123"), kValid);
  EXPECT_EQ(creds_.ReleaseCredentials("mail", "99123"), kEmpty);
  EXPECT_EQ(TraceCount("vqcred: <99123, mail> released"), 2);
  EXPECT_EQ(TraceCount("vqcred: <99123, mail> reset"), 1);
  EXPECT_EQ(Get(creds_, "mail", "99123").status, kEmpty);
  EXPECT_EQ(creds_.ReleaseCredentials("mail", "99123"), kError);
}

TEST_F(CredTest, PoisonedEntriesStayPoisonedWhileHeld) {
  ASSERT_EQ(creds_.SetCredentials("f", "mail", "u1", "good", 1), kValid);
  EXPECT_EQ(creds_.PoisonCredentials("MAIL", "u1"), kPoisoned);
  EXPECT_EQ(TraceCount("vqcred: Slot 0 <u1, MAIL> poisoned"), 1);

  Got g = Get(creds_, "mail", "u1");
  EXPECT_EQ(g.status, kPoisoned);
  // The marker texts from Get are still there, so a poisoned entry hands out neither the FQDN nor
  // the password.
  EXPECT_EQ(g.fqdn, "caller fqdn");
  EXPECT_EQ(g.password, "caller password");

  EXPECT_EQ(creds_.UpdatePassword("mail", "u1", "new"), kPoisoned);
  EXPECT_EQ(TraceCount("vqcred: Slot 0 <u1, mail> password cancelled"), 1);
  // A logon on a poisoned entry is rejected even with the right password, but still adds a hold.
  // That makes two, so the first release below answers kPoisoned and the second kEmpty.
  EXPECT_EQ(creds_.SetCredentials("f", "mail", "u1", "good", 1), kPoisoned);
  EXPECT_EQ(TraceCount("vqcred: Slot 0 <u1, mail> logon rejected"), 1);
  EXPECT_EQ(creds_.ReleaseCredentials("mail", "u1"), kPoisoned);
  EXPECT_EQ(creds_.ReleaseCredentials("mail", "u1"), kEmpty);

  // A refused logon makes a held, poisoned entry.
  EXPECT_EQ(creds_.SetCredentials("f", "mail", "u2", "bad", 0), kPoisoned);
  EXPECT_EQ(Get(creds_, "mail", "u2").status, kPoisoned);
  EXPECT_EQ(creds_.ReleaseCredentials("mail", "u2"), kEmpty);
}

TEST_F(CredTest, UserKeysAreCaseSensitiveAndServersAreNot) {
  ASSERT_EQ(creds_.SetCredentials("f", "Mail.Example.ORG", "abc", "p1", 1), kValid);
  struct Case {
    const char* server;
    const char* user;
    Status expect;
  } cases[] = {
      {"mail.example.org", "abc", kValid},
      {"MAIL.EXAMPLE.ORG", "abc", kValid},
      {"mail.example.org", "ABC", kEmpty},
      {"other", "abc", kEmpty},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(creds_, c.server, c.user).status, c.expect) << c.server << " " << c.user;
  // A different letter case of the user is an entry of its own.
  EXPECT_EQ(creds_.SetCredentials("f", "mail.example.org", "ABC", "p2", 1), kValid);
  EXPECT_EQ(Get(creds_, "mail.example.org", "abc").password, "p1");
  EXPECT_EQ(Get(creds_, "mail.example.org", "ABC").password, "p2");
}

TEST_F(CredTest, ASlotNamedByAddressTakesTheHostNameItWasFoundBy) {
  // The reverse lookup returns the address itself, so it yields no host name for the slot. The
  // match has to come from resolving the caller's "mailhost" to the same address.
  g_forwardMap = {{"mailhost", "10.1.2.3"}};
  g_reverseMap = {{"10.1.2.3", "10.1.2.3"}};
  ASSERT_EQ(creds_.SetCredentials("f", "10.1.2.3", "u", "pw", 1), kValid);

  EXPECT_EQ(Get(creds_, "mailhost", "u").status, kValid);
  EXPECT_EQ(TraceCount("vqcred: Resolve Server Slot"), 1);
  EXPECT_EQ(TraceCount("vqcred: Resolved <10.1.2.3> <10.1.2.3>"), 1);
  EXPECT_EQ(TraceCount("vqcred: Resolve Server to Match"), 1);
  EXPECT_EQ(TraceCount("vqcred: Resolved <mailhost> <10.1.2.3>"), 1);
  EXPECT_EQ(TraceCount("vqcred: Update Server Slot Name"), 1);

  // Now named "mailhost": found by name without asking, still by address.
  g_forwardAsked.clear();
  // The only hold is released here, hence kEmpty. The trace line shows the slot's new name in
  // lower case, not the caller's spelling, which proves that the slot was renamed.
  EXPECT_EQ(creds_.ReleaseCredentials("MAILHOST", "u"), kEmpty);
  EXPECT_EQ(TraceCount("vqcred: <u, mailhost> released"), 1);
  EXPECT_TRUE(g_forwardAsked.empty());
}

TEST_F(CredTest, ASlotNamedByHostIsResolvedOnceAndFoundByAddress) {
  g_forwardMap = {{"mailhost", "10.1.2.3"}};
  ASSERT_EQ(creds_.SetCredentials("f", "mailhost", "u", "pw", 1), kValid);
  EXPECT_EQ(Get(creds_, "10.1.2.3", "u").status, kValid);
  EXPECT_EQ(Get(creds_, "10.1.2.3", "u").status, kValid);
  // Two searches by address cost one lookup: the first resolves the slot's name and keeps the
  // address with the slot, and the second compares against that.
  EXPECT_EQ(g_forwardAsked["mailhost"], 1);
  EXPECT_EQ(g_forwardAsked["10.1.2.3"], 0);  // matched by the kept address
  EXPECT_EQ(TraceCount("vqcred: Update Server Slot Name"), 0);
  EXPECT_EQ(creds_.ReleaseCredentials("mailhost", "u"), kEmpty);
}

TEST_F(CredTest, ResolutionSkipsPoisonedSlotsAndRetriesAFailedCallerLookup) {
  // "alias-p" has the same address as "p", so only the rule about poisoned slots can keep the two
  // from matching.
  g_forwardMap = {{"a", "10.0.0.1"}, {"b", "10.0.0.2"}, {"p", "10.0.0.9"}, {"alias-p", "10.0.0.9"}};
  ASSERT_EQ(creds_.SetCredentials("f", "p", "u", "x", 0), kPoisoned);
  ASSERT_EQ(creds_.SetCredentials("f", "a", "u", "x", 1), kValid);
  ASSERT_EQ(creds_.SetCredentials("f", "b", "u", "x", 1), kValid);

  // "unknown" resolves to nothing: asked again at each slot that gets there.
  EXPECT_EQ(Get(creds_, "unknown", "u").status, kEmpty);
  // Three slots belong to user "u", but "p" is poisoned and skipped. The failed lookup is not
  // remembered, so "unknown" is asked once at "a" and once at "b", which gives 2.
  EXPECT_EQ(g_forwardAsked["unknown"], 2);
  EXPECT_EQ(g_forwardAsked["p"], 0);  // never resolved: it is poisoned
  // A poisoned slot is found by its own name only.
  EXPECT_EQ(Get(creds_, "alias-p", "u").status, kEmpty);
  EXPECT_EQ(Get(creds_, "P", "u").status, kPoisoned);
}

// Each round parks one caller inside the lookup of the slot's own name and lets a second caller
// work on the same slot. The second one names the slot directly and needs no lookup, so it can
// finish only if the first holds no lock while it waits. In the second round the slot disappears
// meanwhile, and the first caller must then report kEmpty although its lookup succeeded.
TEST_F(CredTest, ASlowLookupHoldsUpOnlyItsOwnCaller) {
  // What another caller does while the first one waits for the resolver, and
  // what the first one then finds.
  struct Case {
    const char* name;
    std::function<bool(CCredentials&)> meanwhile;
    Status first;
  } cases[] = {
      {"found by name", [this](CCredentials& c) { return Get(c, "mailhost", "u").status == kValid; }, kValid},
      {"slot freed",
       [](CCredentials& c) { return c.ReleaseCredentials("mailhost", "u") == kEmpty; }, kEmpty},
  };
  g_forwardMap = {{"mailhost", "10.1.2.3"}, {"alias", "10.1.2.3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(creds_.SetCredentials("f", "mailhost", "u", "pw", 1), kValid);
    g_forwardAsked.clear();
    g_slowName = "mailhost";  // the slot's own name, resolved at first need
    // The gate has to be closed before the thread starts, or the lookup could run straight through
    // and nothing would be waiting.
    SetGate(false);
    Status firstGot = kError;
    std::thread first([&] { firstGot = Get(creds_, "alias", "u").status; });
    ASSERT_TRUE(plat_test::WaitUntil([] { return g_waitingAtGate.load() == 1; }));

    std::atomic<bool> done{false};
    bool ok = false;
    std::thread other([&] {
      CCredentials table;
      ok = c.meanwhile(table);
      done = true;
    });
    // The outcome is kept and checked only after both joins. The gate must open first, because the
    // parked caller cannot end before that, and a thread that is destroyed while still joinable
    // would terminate the whole program.
    const bool gotThrough = plat_test::WaitUntil([&] { return done.load(); });
    SetGate(true);
    other.join();
    first.join();
    EXPECT_TRUE(gotThrough) << "the other caller waited for the lookup";
    EXPECT_TRUE(ok);
    EXPECT_EQ(firstGot, c.first);
    EXPECT_EQ(g_forwardAsked["mailhost"], 1);
    // Frees the slot for the next round. Where the other caller has already freed it, this finds
    // nothing, so the result is not checked.
    creds_.ReleaseCredentials("mailhost", "u");
  }
}

TEST_F(CredTest, TheSystemResolverMatchesLocalhostByAddress) {
  // Replaces the scripted lookups that the fixture installed, so this test alone depends on how
  // the machine itself resolves "localhost".
  CCredentials::SetHostLookups(nullptr, nullptr);
  ASSERT_EQ(creds_.SetCredentials("f", "127.0.0.1", "u", "pw", 1), kValid);
  EXPECT_EQ(Get(creds_, "localhost", "u").status, kValid);
  EXPECT_EQ(TraceCount("vqcred: Resolved <localhost> <127.0.0.1>"), 1);
}

TEST_F(CredTest, AFullTableRefusesAnEleventhUser) {
  for (int i = 0; i < CCredentials::kSlotCount; ++i)
    ASSERT_EQ(creds_.SetCredentials("f", "mail", ("user" + std::to_string(i)).c_str(), "pw", 1), kValid);
  // With every slot taken, a search that finds no match answers kError. Once user4's slot is free
  // again, the same search below answers kEmpty.
  EXPECT_EQ(Get(creds_, "mail", "eleventh").status, kError);
  EXPECT_EQ(creds_.SetCredentials("f", "mail", "eleventh", "pw", 1), kError);
  EXPECT_EQ(TraceCount("vqcred: Slot overflow"), 1);
  EXPECT_EQ(Get(creds_, "mail", "user9").status, kValid);  // the others untouched

  EXPECT_EQ(creds_.ReleaseCredentials("mail", "user4"), kEmpty);
  EXPECT_EQ(Get(creds_, "mail", "eleventh").status, kEmpty);
  EXPECT_EQ(creds_.SetCredentials("f", "mail", "eleventh", "pw", 1), kValid);
  // The freed slot is used again: user4 was the fifth entry and sat in slot 4, so the new user
  // lands there.
  EXPECT_EQ(TraceCount("vqcred: Slot 4 <eleventh, mail> logon accepted"), 1);
}

TEST_F(CredTest, OverLongOrMissingTextsAreRefusedAndLongestTextsKeptWhole) {
  const std::string longest(CCredentials::kMaxText, 'k');
  // One character more than the longest text that fits: kTextSize is 260 and counts the
  // terminating zero, so 260 characters would need 261 bytes.
  const std::string tooLong(CCredentials::kTextSize, 'k');
  struct Case {
    const char* fqdn;
    const char* server;
    const char* user;
    const char* password;
  } cases[] = {
      {"f", tooLong.c_str(), "u", "p"}, {"f", "s", tooLong.c_str(), "p"}, {"f", "s", "u", tooLong.c_str()},
      {tooLong.c_str(), "s", "u", "p"}, {nullptr, "s", "u", "p"},         {"f", nullptr, "u", "p"},
      {"f", "s", nullptr, "p"},         {"f", "s", "u", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(creds_.SetCredentials(c.fqdn, c.server, c.user, c.password, 1), kError);
  // None of the refused calls may leave a half-made entry behind, so "s" and "u" must still be
  // unknown.
  EXPECT_EQ(Get(creds_, "s", "u").status, kEmpty);
  EXPECT_EQ(Get(creds_, tooLong.c_str(), "u").status, kError);
  EXPECT_EQ(creds_.UpdatePassword("s", "u", tooLong.c_str()), kError);
  char buf[CCredentials::kTextSize];
  // Both output buffers are required; leaving out either one is an error and does not skip just
  // that value.
  EXPECT_EQ(creds_.GetCredentials(nullptr, "s", "u", buf), kError);
  EXPECT_EQ(creds_.GetCredentials(buf, "s", "u", nullptr), kError);

  // 259 characters in every field fit, and come back whole in 260 bytes.
  ASSERT_EQ(creds_.SetCredentials(longest.c_str(), longest.c_str(), longest.c_str(), longest.c_str(), 1), kValid);
  Got g = Get(creds_, longest.c_str(), longest.c_str());
  EXPECT_EQ(g.status, kValid);
  EXPECT_EQ(g.fqdn, longest);
  EXPECT_EQ(g.password, longest);
  EXPECT_EQ(creds_.ReleaseCredentials(longest.c_str(), longest.c_str()), kEmpty);
}

TEST_F(CredTest, PasswordsAreNeverInTheSharedMemoryInTheClear) {
  const std::string first = "Sup3r-s3cret-first";
  const std::string second = "An0ther-s3cret-second";
  ASSERT_EQ(creds_.SetCredentials("f", "mail", "scan-user", first.c_str(), 1), kValid);
  std::string bytes = SharedBytes();
  // Without this check the searches for the passwords would also succeed if SharedBytes had read
  // nothing or the wrong files.
  ASSERT_NE(bytes.find("scan-user"), std::string::npos);  // the scan sees the table
  EXPECT_EQ(bytes.find(first), std::string::npos);
  ASSERT_EQ(creds_.UpdatePassword("mail", "scan-user", second.c_str()), kValid);
  bytes = SharedBytes();
  // After the update neither password may be visible: the old one must not linger, and the new one
  // must be stored as unreadably as the first.
  EXPECT_EQ(bytes.find(first), std::string::npos);
  EXPECT_EQ(bytes.find(second), std::string::npos);
  EXPECT_EQ(Trace().find(second), std::string::npos);
  EXPECT_EQ(Get(creds_, "mail", "scan-user").password, second);

  // Another logon session (another key) cannot read it back.
  std::filesystem::remove(dir_ / "run/session.key");
  // The slot is still held and its user and server still match, so the failure comes from the
  // password alone. It is reported as an error and not as an empty slot.
  EXPECT_EQ(Get(creds_, "mail", "scan-user").status, kError);
  EXPECT_EQ(TraceCount("password cannot be read"), 1);
}

TEST_F(CredTest, TwoProcessesShareOneSlot) {
  ASSERT_EQ(creds_.SetCredentials("mail.example.org", "mail", "u", "first", 1), kValid);

  // The second process finds it, holds it too, changes the password and
  // lets go of its own hold.
  EXPECT_EQ(InChild([] {
              CCredentials c;
              char fqdn[CCredentials::kTextSize], pw[CCredentials::kTextSize];
              if (c.GetCredentials(fqdn, "MAIL", "u", pw) != kValid || std::string(pw) != "first" ||
                  std::string(fqdn) != "mail.example.org")
                return 1;
              if (c.SetCredentials("x", "mail", "u", "first", 1) != kValid) return 2;
              if (c.UpdatePassword("mail", "u", "second") != kValid) return 3;
              if (c.ReleaseCredentials("mail", "u") != kValid) return 4;
              return 0;
            }),
            0);
  Got g = Get(creds_, "mail", "u");
  EXPECT_EQ(g.status, kValid);
  EXPECT_EQ(g.password, "second");

  // It poisons the entry; the first process sees that.
  EXPECT_EQ(InChild([] { return CCredentials().PoisonCredentials("mail", "u") == kPoisoned ? 0 : 1; }), 0);
  EXPECT_EQ(Get(creds_, "mail", "u").status, kPoisoned);
  EXPECT_EQ(creds_.ReleaseCredentials("mail", "u"), kEmpty);
  EXPECT_EQ(InChild([] { return CCredentials().PoisonCredentials("mail", "u") == kError ? 0 : 1; }), 0);
}

TEST_F(CredTest, HoldsOfEndedProcessesDoNotKeepSlots) {
  ASSERT_EQ(creds_.SetCredentials("f", "mail", "shared", "pw", 1), kValid);
  // Ten processes take ten slots' worth of holds and end without releasing.
  for (int i = 0; i < CCredentials::kSlotCount; ++i) {
    // The first child adds a second hold to "shared", and the other nine take a slot each. With
    // the parent's entry that fills all ten slots, so "newcomer" can get in only if the holds of
    // ended processes are dropped.
    EXPECT_EQ(InChild([i] {
                CCredentials c;
                // The temporary string lives until the end of the full expression, so the pointer
                // from c_str() stays valid throughout the call.
                Status s = c.SetCredentials("f", "mail", i == 0 ? "shared" : ("gone" + std::to_string(i)).c_str(),
                                            "pw", 1);
                return s == kValid ? 0 : 1;
              }),
              0)
        << i;
  }
  // Their holds are gone; ours on "shared" stays.
  EXPECT_EQ(creds_.SetCredentials("f", "mail", "newcomer", "pw", 1), kValid);
  EXPECT_EQ(Get(creds_, "mail", "gone1").status, kEmpty);
  EXPECT_GE(TraceCount("holds of ended process"), 10);
  // The answer kEmpty shows that the parent's hold was the last one, so the first child's hold on
  // "shared" has been dropped as well.
  EXPECT_EQ(creds_.ReleaseCredentials("mail", "shared"), kEmpty);

  // A process that has ended but not been waited for yet counts as ended.
  pid_t pid = fork();
  if (pid == 0) _exit(CCredentials().SetCredentials("f", "mail", "zombie", "pw", 1) == kValid ? 0 : 1);
  siginfo_t info{};
  // WNOWAIT waits for the child to end but leaves it unreaped, so its process id still exists
  // while Get runs. The waitpid further down then collects it.
  ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(Get(creds_, "mail", "zombie").status, kEmpty);
  waitpid(pid, nullptr, 0);
  // Shows that the child really did make its entry. Had that failed, the kEmpty above would prove
  // nothing.
  EXPECT_EQ(info.si_status, 0);
}

TEST_F(CredTest, AnOwnerThatDiedHoldingTheMutexCostsOneOperation) {
  ASSERT_EQ(creds_.SetCredentials("f", "mail", "u", "pw", 1), kValid);
  EXPECT_EQ(InChild([] {
              plat::NamedMutex m = plat::NamedMutex::Open("IN_SHARED_MEMORY_OF_TUVLO");
              if (!m || m.Lock() != plat::WaitStatus::kSignaled) return 1;
              _exit(0);  // ends holding it, still mapped
            }),
            0);
  // The first operation after the death meets the abandoned mutex, gives up with an error and
  // traces it. The next one works normally and finds the entry intact.
  EXPECT_EQ(Get(creds_, "mail", "u").status, kError);
  EXPECT_EQ(TraceCount("vqcred: Mutex abandoned"), 1);
  EXPECT_EQ(Get(creds_, "mail", "u").status, kValid);

  // Dying in the middle of a search, inside a lookup, holds no mutex: the
  // next operation goes through.
  EXPECT_EQ(InChild([] {
              // The flag is set only in the child's copy, so the parent's lookups carry on as
              // usual. "elsewhere" matches no slot by name, which forces a lookup, and Forward
              // then ends the process with code 7. Code 1 would mean that no lookup took place.
              g_exitInLookup = true;
              char fqdn[CCredentials::kTextSize], pw[CCredentials::kTextSize];
              CCredentials().GetCredentials(fqdn, "elsewhere", "u", pw);
              return 1;
            }),
            7);
  Got g = Get(creds_, "mail", "u");
  EXPECT_EQ(g.status, kValid);
  EXPECT_EQ(g.password, "pw");
  EXPECT_EQ(creds_.ReleaseCredentials("mail", "u"), kEmpty);
}

}  // namespace
