// A slow or hostile server against the session's use of the IMAP library:
// drips, floods, partial lines, huge lines and literals, absurd counts and
// hang-ups. Each case must end within a loose bound of time and memory
// (bounds that catch a hang or a copy of what the server claims, not
// benchmarks), fail with a clear reason where it fails, and leave the
// stream closed or its reply read.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "imap/net_limits.h"
#include "mail/imap/imap_ext.h"
#include "mail/imap/mail_callbacks.h"
#include "mail/imap/mwi.h"
#include "mail/imap/password_commands.h"
#include "mail/imap/tests/cclient_shim.h"
#include "test_servers.h"

namespace {

using vqtest::FakeImapServer;
using Clock = std::chrono::steady_clock;

constexpr long kTimeout = 2;  // the session's time-out in these tests, seconds

const char kGreeting[] = "* OK host.example.com IMAP ready";

// The trace lines since the last clear. Traced searches the whole list, so a test clears it before
// the step whose trace it wants to see; otherwise an earlier line could satisfy it.
std::vector<std::string> g_lines;
void Capture(const char* text, int) { g_lines.emplace_back(text); }

bool Traced(const std::string& part) {
  for (const auto& l : g_lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

struct Provider : mailimap::LogonProvider {
  void GetLogon(std::string& u, std::string& p) override {
    u = "8005551234";
    p = "4321";
  }
};

// The second number in statm is the resident size in pages; with 4096-byte pages each counts as 4
// KB. If the file can't be opened or parsed the result is 0.
long RssKb() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The highest resident size above the start while it lives, sampled every
// few milliseconds until stopped.
class PeakRss {
 public:
  // The base is read before the sampler starts. The sampler holds the mutex except while wait_for
  // sleeps, and wakes after 5 ms or as soon as it is told to stop; the do loop takes at least one
  // sample even if Stop comes at once.
  PeakRss() : base_(RssKb()), peak_(base_), sampler_([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    do {
      const long now = RssKb();
      if (now > peak_) peak_ = now;
    } while (!stopped_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; }));
  }) {}
  ~PeakRss() { Stop(); }
  // Stops the sampling first, since peak_ may be read only once the thread has joined. The
  // division drops the remainder: 1023 KB of growth counts as 0 MB.
  long GrowthMb() {
    Stop();
    return (peak_ - base_) / 1024;
  }

 private:
  // Runs from GrowthMb and again from the destructor; joinable keeps the second call from joining
  // twice. stop_ is set under the mutex so that the sampler can't miss the notice between testing
  // the flag and going to sleep.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    if (sampler_.joinable()) sampler_.join();
  }
  long base_;
  long peak_;  // written by the sampler, read after it joined
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  // Declared last because members are built in this order: the thread uses the mutex, the
  // condition and stop_ from its first moment.
  std::thread sampler_;
};

// Greeting, capabilities, LOGIN.
FakeImapServer& LoggedIn(FakeImapServer& s) {
  // Each Expect captures the client's tag under a name, and ${name} puts it into the reply, so the
  // script needn't know the tag values. The capabilities are asked for again after the logon,
  // hence the second exchange.
  return s.Line(kGreeting)
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 IDLE")
      .Line("${c} OK done")
      .Expect("(?P<l>\\w+) LOGIN .*")
      .Line("${l} OK logged in")
      .Expect("(?P<c2>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 IDLE")
      .Line("${c2} OK done");
}

// SELECT INBOX answered with `exists` messages.
FakeImapServer& Selected(FakeImapServer& s, const std::string& exists = "1") {
  return s.Expect("(?P<s>\\w+) SELECT INBOX").Line("* " + exists + " EXISTS").Line("${s} OK [READ-WRITE] done");
}

std::string Mailbox(const FakeImapServer& s, bool select) {
  // Callers ask for the name after Start, as it contains the server's port. Without INBOX the name
  // ends at the brace, which goes with the half-open mode.
  return "{127.0.0.1:" + std::to_string(s.port()) + "/notls}" + (select ? "INBOX" : "");
}

class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mailimap::LinkLibrary(true));
    shim::SetTimeouts(kTimeout);
    // The former sink is kept so that TearDown can put it back and Capture doesn't stay installed
    // after the test.
    old_ = mailimap::SetTraceSinkForTesting(&Capture);
    mailimap::SetLogonProvider(&provider_);
  }
  void TearDown() override {
    mailimap::SetTraceSinkForTesting(old_);
    mailimap::SetLogonProvider(nullptr);
  }

  Provider provider_;
  mailimap::TraceSink old_ = nullptr;
};

// One exchange: the script plays the server and the action plays the session. A null reason means
// that no trace is looked for.
struct Case {
  const char* name;
  bool select;                                      // open INBOX, else half open
  std::function<void(FakeImapServer&)> script;      // after the logon (or instead)
  std::function<void(struct mail_stream*)> action;  // checks what it must
  double seconds;                                   // at most, from the open
  long megabytes;                                   // resident growth at most
  const char* reason;                               // traced, when it fails
  bool logon = true;                                // the script starts with the logon
};

void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  g_lines.clear();
  FakeImapServer server;
  if (c.logon) LoggedIn(server);
  c.script(server);
  ASSERT_TRUE(server.Start(5));
  // Built after the server has started, so that the start itself isn't counted as growth.
  PeakRss rss;
  const auto start = Clock::now();
  struct mail_stream* stream = shim::Open(Mailbox(server, c.select), c.select ? 0 : shim::kHalfOpen);
  // An ASSERT in the action leaves only the action, so the stream is still closed and the bounds
  // are still checked. The clock runs on through Close, which brings the logout into the time
  // allowed.
  c.action(stream);
  shim::Close(stream);
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(took, c.seconds);
  EXPECT_LE(rss.GrowthMb(), c.megabytes);
  if (c.reason) {
    EXPECT_TRUE(Traced(c.reason)) << "no trace of: " << c.reason;
  }
  // The result isn't looked at: a script may not reach its end once the client has given up on it.
  server.Finish(10);
}

void OpensNot(struct mail_stream* s) { EXPECT_EQ(s, nullptr); }

TEST_F(HostileServerTest, EveryExchangeEndsWithinItsBounds) {
  // Announces 2^32 - 1 bytes but sends three, so a client that filled or awaited the claimed size
  // would break the bounds.
  const std::string claim4g = "* 1 FETCH (RFC822.HEADER {4294967295}\r\nabc";
  const Case cases[] = {
      {"greeting dripped for ever", false,
       [](FakeImapServer& s) { s.Drip("* OK still coming, one byte at a time, for a long while\r\n", 0.2); },
       OpensNot, 3 * kTimeout + 3, 50, "IMAP server reply not complete within", false},
      {"password query held by blank lines", false,
       [](FakeImapServer& s) { s.Expect("(?P<t>\\w+) X_BRISKO_FETCH.*").Repeat("\r\n", 0.2, 30); },
       [](struct mail_stream* s) {
         unsigned n = 0;
         // The blank lines come 0.2 s apart, well inside the 2 s time-out, so a limit on each
         // single read would not fire. The reply as a whole has to be limited.
         EXPECT_FALSE(mailimap::GetMinPasswordLength(s, &n));
       },
       kTimeout + 4, 50, "IMAP server reply not complete within"},
      {"password query answer dripped", false,
       [](FakeImapServer& s) {
         // The answer is correct but slow: 36 bytes, counting an 8-digit tag, at 0.3 s each take
         // about 11 s, while the case allows 6.
         s.Expect("(?P<t>\\w+) X_BRISKO_FETCH.*").Drip("* MIN_PSSWDLEN 6\r\n${t} OK done\r\n", 0.3);
       },
       [](struct mail_stream* s) {
         unsigned n = 0;
         EXPECT_FALSE(mailimap::GetMinPasswordLength(s, &n));
       },
       kTimeout + 4, 50, "IMAP server reply not complete within"},
      {"logout kept busy by news", false,
       [](FakeImapServer& s) { s.Expect("(?P<t>\\w+) LOGOUT").Repeat("* OK still here\r\n", 0.2, 30); },
       [](struct mail_stream* s) { EXPECT_NE(s, nullptr); }, kTimeout + 4, 50, nullptr},
      {"literal of 4 GB, hang-up after 1 s", true,
       [&](FakeImapServer& s) { Selected(s).Expect("(?P<f>\\w+) FETCH .*").Send(claim4g).Delay(1).Drop(); },
       [](struct mail_stream* s) {
         ASSERT_NE(s, nullptr);
         // The three bytes that did arrive must not be handed out as a header.
         EXPECT_EQ(shim::FetchHeader(s, 1), "");
       },
       kTimeout + 4, 50, "IMAP server literal of 4294967295 bytes is larger than"},
      {"literal of 10^14 bytes", true,
       [](FakeImapServer& s) {
         // This size doesn't fit in 32 bits; the trace must show all its digits, not a wrapped
         // value.
         Selected(s).Expect("(?P<f>\\w+) FETCH .*").Send("* 1 FETCH (RFC822.HEADER {99999999999999}\r\nabc").Delay(3);
       },
       [](struct mail_stream* s) {
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(shim::FetchHeader(s, 1), "");
       },
       kTimeout + 4, 50, "IMAP server literal of 99999999999999 bytes"},
      {"literal within the limit, hang-up after a few bytes", true,
       [](FakeImapServer& s) {
         // This size is accepted, yet only 10 bytes follow. 60000000 bytes are about 57 MB, so the
         // 30 MB bound catches a buffer that is filled before its data arrives.
         Selected(s).Expect("(?P<f>\\w+) FETCH .*").Send("* 1 FETCH (RFC822.HEADER {60000000}\r\nSubject: x").Drop();
       },
       [](struct mail_stream* s) {
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(shim::FetchHeader(s, 1), "");
       },
       kTimeout + 2, 30, "IMAP server ended the connection inside a literal of 60000000 bytes"},
      {"large literal that really comes", true,
       [](FakeImapServer& s) {
         Selected(s)
             .Expect("(?P<f>\\w+) FETCH .*")
             .SendLarge("* 1 FETCH (RFC822.HEADER {204800}\r\n", 204800, 'h', ")\r\n${f} OK done\r\n")
             .ServeRest();
       },
       [](struct mail_stream* s) {
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(shim::FetchHeader(s, 1), std::string(204800, 'h'));
         // A successful ping shows that the literal, its closing bracket and the tagged line were
         // all read, with nothing left over to upset the next reply.
         EXPECT_TRUE(shim::Ping(s));
       },
       kTimeout + 2, 30, nullptr},
      {"line of 256 MB", false,
       [](FakeImapServer& s) {
         // 268435456 bytes before the line ends, against 40 MB of growth: the client must give up
         // on the line instead of collecting it.
         s.Line(kGreeting).Expect("(?P<c>\\w+) CAPABILITY").SendLarge("* CAPABILITY IMAP4rev1 ", 256ull << 20, 'X',
                                                                      "\r\n${c} OK done\r\n");
       },
       OpensNot, kTimeout + 6, 40, "IMAP server line longer than", false},
      {"capability list of 20 KB", false,
       [](FakeImapServer& s) {
         // The current length goes into each word, which makes them all different: X-WORD0,
         // X-WORD8, X-WORD16 and so on.
         std::string words;
         while (words.size() < 20000) words += " X-WORD" + std::to_string(words.size());
         s.Line(kGreeting).Expect("(?P<c>\\w+) CAPABILITY").Line("* CAPABILITY IMAP4rev1" + words).Line("${c} OK done");
       },
       OpensNot, kTimeout + 4, 40, "IMAP server capability list longer than", false},
      {"a million messages", true, [](FakeImapServer& s) { Selected(s, "1000000").ServeRest(); },
       [](struct mail_stream* s) {
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(shim::MessageCount(s), 1000000u);
         // The library holds the million, but CountMessages must give a total of 0, and three
         // calls in a row must still fit the 6 s of the case.
         for (int i = 0; i < 3; ++i) EXPECT_EQ(mailimap::CountMessages(s).total, 0);
       },
       kTimeout + 4, 60, nullptr},
      {"more messages than a mailbox may hold", true, [](FakeImapServer& s) { Selected(s, "4294967295"); },
       OpensNot, kTimeout + 4, 40, "IMAP server claims 4294967295 messages"},
      {"a reset connection", false, [](FakeImapServer& s) { s.Expect("(?P<n>\\w+) NOOP").Reset(); },
       [](struct mail_stream* s) {
         ASSERT_NE(s, nullptr);
         // The first ping runs into the reset; the later ones must fail as well, without hanging
         // on a connection that is gone.
         for (int i = 0; i < 3; ++i) EXPECT_FALSE(shim::Ping(s));
       },
       kTimeout + 2, 30, nullptr},
      {"writes to a connection closed for writing", false, [](FakeImapServer& s) { s.Delay(3); },
       [](struct mail_stream* s) {
         ASSERT_NE(s, nullptr);
         // A write there raises SIGPIPE, which would end the program.
         ASSERT_EQ(shutdown(mailimap::StreamSocket(s), SHUT_WR), 0);
         // Getting past this line at all shows that the signal didn't end the process.
         EXPECT_FALSE(shim::Ping(s));
       },
       kTimeout + 4, 30, nullptr},
      {"a reply line of 2 MB, endless", false,
       [](FakeImapServer& s) { s.Expect("(?P<n>\\w+) NOOP").SendLarge("* OK ", 2u << 20, 'y', ""); },
       [](struct mail_stream* s) { EXPECT_FALSE(shim::Ping(s)); }, kTimeout + 4, 40,
       "IMAP server line longer than"},
  };
  for (const Case& c : cases) RunCase(c);
}

// imap_idle_wait(s, 0, 500) answers within about half a millisecond
// whatever comes: a partial reply is kept for the next wait, never read to
// its end on the caller's time.
TEST_F(HostileServerTest, IdleWaitsTakeTheirTimeWhateverTheServerSends) {
  FakeImapServer server;
  // Three replies are broken in different places: inside the word EXISTS, which is then dripped;
  // and inside a 3-byte literal, whose last byte comes a second after the first two. The reply "*
  // 2 EXISTS" between them comes whole.
  LoggedIn(server)
      .Expect("(?P<i>\\w+) IDLE")
      .Line("+ idling")
      .Send("* 1 EXI")
      .Drip("STS\r\n", 0.2)
      .Send("* 2 EXISTS\r\n* 1 FETCH (FLAGS (\\Seen) RFC822.HEADER {3}\r\nab")
      .Delay(1)
      .Send("c)\r\n")
      .Expect("DONE")
      .Line("${i} OK done")
      .ServeRest();
  ASSERT_TRUE(server.Start(10));
  struct mail_stream* s = shim::Open(Mailbox(server, false), shim::kHalfOpen);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(imap_idle(s), 1);
  // Waits of 0.5 ms and 50 ms by turns; none may overrun its time by much.
  auto overrun = Clock::duration::zero();
  int nothing = 0;
  // Waits until the condition holds or 15 s have passed, then checks it once more so that running
  // out of time counts as a failure. The ASSERT inside leaves only this lambda, not the test.
  auto waitFor = [&](const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::seconds(15);
    for (int turn = 0; !done() && Clock::now() < end; ++turn) {
      const long us = turn % 2 ? 50000 : 500;
      const auto start = Clock::now();
      const int r = imap_idle_wait(s, 0, us);
      overrun = std::max(overrun, Clock::now() - start - std::chrono::microseconds(us));
      ASSERT_GE(r, 0);
      nothing += r == 0;
    }
    EXPECT_TRUE(done());
  };
  waitFor([&] { return shim::MessageCount(s) == 1; });
  waitFor([&] { return shim::MessageCount(s) == 2; });
  // Cleared so that only an mm_flags line from here on ends the next wait, the one for the FETCH
  // with the split literal.
  g_lines.clear();
  waitFor([&] { return Traced("mm_flags"); });
  EXPECT_GT(nothing, 3);  // the partial replies were answered "nothing yet"
  // Staying for the rest of the literal would overrun by up to a second, far above this limit;
  // ordinary scheduling delays stay below it.
  EXPECT_LT(overrun, std::chrono::milliseconds(250));
  shim::Close(s);
  vqtest::FakeResult r = server.Finish(10);
  EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(HostileServerTest, AHangUpInsideAReplyEndsTheIdleWait) {
  FakeImapServer server;
  LoggedIn(server).Expect("(?P<i>\\w+) IDLE").Line("+ idling").Send("* 3 EXIS").Drop();
  ASSERT_TRUE(server.Start(10));
  struct mail_stream* s = shim::Open(Mailbox(server, false), shim::kHalfOpen);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(imap_idle(s), 1);
  int r = 0;
  // The loop ends at the first answer other than 0, or after 10 s, in which case r is still 0 and
  // the check below fails.
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (r == 0 && Clock::now() < end) r = imap_idle_wait(s, 0, 100000);
  EXPECT_EQ(r, -1);
  // The unfinished "* 3 EXIS" must not be taken for a count.
  EXPECT_EQ(shim::MessageCount(s), 0u);
  shim::Close(s);
  server.Finish(10);
}

}  // namespace
