// The listener shares its page threads: a session's requests wait for it
// without a thread, one address or the requests without a session hold no
// more than their share, and another client is answered meanwhile.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_parts.h"
#include "http.h"
#include "http_client.h"
#include "platform/wait_until.h"
#include "test_servers.h"

namespace {

using namespace plat::web;

long Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  return -1;
}

// What the client has read of its answer within `ms`.
std::string Read(int fd, int ms) {
  std::string got;
  char buffer[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.find("\r\n\r\n") == std::string::npos) {
    const int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, size_t(n));
  }
  return got;
}

// A page that waits until the test lets it go, counting how many wait at once.
// It has no time limit of its own: on a starved machine the flood may take
// longer to arrive than any such limit, and its pages must still be waiting.
struct Gate {
  std::mutex lock;
  std::condition_variable open;
  bool opened = false;
  int inside = 0, most = 0;
  void Wait() {
    std::unique_lock<std::mutex> g(lock);
    most = std::max(most, ++inside);
    open.wait(g, [&] { return opened; });
    --inside;
  }
  void Open() {
    std::lock_guard<std::mutex> g(lock);
    opened = true;
    open.notify_all();
  }
  int Inside() {
    std::lock_guard<std::mutex> g(lock);
    return inside;
  }
};

TEST(PageSharing, FloodsOfOneSessionAddressOrNoSessionLeaveAnotherClientServed) {
  struct Flood {
    const char* what;
    int addresses;
    const char* query;  // lane=<name> and/or anonymous
    int running;        // how many of the flood's pages run at once
    int answered;       // at once and after the gate opens; the rest get 503
  };
  const Flood floods[] = {
      {"one session's pages", 5, "lane=held", 1, 9},
      {"pages without a session", 5, "anonymous", 64, 320},
      {"pages of one address", 1, "", 64, 320},
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.what);
    Gate gate;
    ListenerLimits limits;
    limits.maxConnectionsPerAddress = 400;
    HttpListener listener;
    // However the case ends, its pages go before the listener stops.
    struct Opener {
      Gate& gate;
      ~Opener() { gate.Open(); }
    } opener{gate};
    listener.SetRouter([](const HttpRequest& r) {
      Route route;
      route.lane = r.Field("lane");
      route.anonymous = r.HasField("anonymous");
      return route;
    });
    std::string error;
    ASSERT_TRUE(listener.Start(
        "127.0.0.1", 0, "", "", limits,
        [&](const HttpRequest& r, HttpResponse* out) {
          if (r.Field("lane") != "other") gate.Wait();
          out->body = "page";
        },
        nullptr, &error))
        << error;
    const long threadsBefore = Threads();
    std::vector<int> fds;
    const std::string request = std::string("GET /p?") + f.query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 320; ++i) {
      const int fd = vqtest::ConnectLoopback(listener.port(), 20, 0x7f000100 + uint32_t(i % f.addresses));
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    }
    ASSERT_TRUE(plat_test::WaitUntil([&] { return gate.Inside() == f.running; }));
    // Another client's page, of another session, while the flood waits.
    const webhost_test::Reply other = webhost_test::Exchange(
        listener.port(), "GET /p?lane=other HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", false,
        "127.0.0.2");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "page");
    // The flood's pages hold their share of threads and no more.
    EXPECT_LE(Threads() - threadsBefore, f.running + 8);
    // Those beyond the session's queue are answered at once.
    const auto readable = [&] {
      std::vector<pollfd> polls;
      for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
      return poll(polls.data(), polls.size(), 0);
    };
    EXPECT_TRUE(plat_test::WaitUntil([&] { return readable() == 320 - f.answered; }));
    int refused = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) continue;
      const std::string head = Read(fd, 1000);
      if (head.empty()) continue;
      EXPECT_EQ(head.rfind("HTTP/1.1 503", 0), 0u) << head;
      EXPECT_NE(head.find("Retry-After: "), std::string::npos) << head;
      ++refused;
    }
    EXPECT_EQ(refused, 320 - f.answered);
    gate.Open();
    int answered = 0;
    for (int fd : fds) {
      const std::string head = Read(fd, 20000);
      answered += head.rfind("HTTP/1.1 200", 0) == 0;
      close(fd);
    }
    EXPECT_EQ(answered, f.answered);
    EXPECT_EQ(gate.most, f.running);
    listener.Stop();
  }
}

// A session keeps one large answer at a time: the next page of its lane
// runs once the answer nobody reads is cut off, not beside it.
TEST(PageSharing, ALargeAnswerNobodyReadsHoldsItsLaneUntilItsConnectionIsCut) {
  std::atomic<int> pages{0};
  HttpListener listener;
  listener.SetRouter([](const HttpRequest&) {
    Route route;
    route.lane = "one";
    return route;
  });
  std::string error;
  ASSERT_TRUE(listener.Start(
      "127.0.0.1", 0, "", "", ListenerLimits(),
      [&](const HttpRequest& r, HttpResponse* out) {
        ++pages;
        out->body = r.HasField("large") ? std::string(32 << 20, 'l') : "small";
      },
      nullptr, &error))
      << error;
  const int unread = vqtest::ConnectLoopback(listener.port(), 20, 0x7f000103);
  ASSERT_GE(unread, 0);
  const std::string large = "GET /list?large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(unread, large.data(), large.size(), MSG_NOSIGNAL), ssize_t(large.size()));
  // Its answer is on its way.
  ASSERT_TRUE(plat_test::WaitUntil([&] {
    pollfd p{unread, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }));
  const int next = vqtest::ConnectLoopback(listener.port(), 20, 0x7f000104);
  ASSERT_GE(next, 0);
  const std::string small = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(next, small.data(), small.size(), MSG_NOSIGNAL), ssize_t(small.size()));
  // Not answered while the large one is held.
  EXPECT_FALSE(plat_test::WaitUntil([&] { return pages == 2; }, std::chrono::milliseconds(500)));
  close(unread);
  EXPECT_EQ(Read(next, 20000).rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(pages.load(), 2);
  close(next);
  listener.Stop();
}

// A page sent as it is written holds its lane until it has been sent or
// cut off, not only until it is written: one session streams one list at a
// time, and a page cut off while it writes still keeps the lane to its end.
TEST(PageSharing, AStreamedAnswerHoldsItsLaneUntilSentOrCutOff) {
  std::atomic<int> pages{0}, inside{0}, most{0};
  std::atomic<bool> written{false};
  HttpListener listener;
  listener.SetRouter([](const HttpRequest&) {
    Route route;
    route.lane = "one";
    return route;
  });
  std::string error;
  ASSERT_TRUE(listener.Start(
      "127.0.0.1", 0, "", "", ListenerLimits(),
      [&](const HttpRequest& r, HttpResponse* out) {
        ++pages;
        most = std::max(most.load(), ++inside);
        if (r.HasField("pieces") && out->sendNow) {
          // Under the stream's queue (3.75 MB), or past it (16 MB: the page
          // waits for its reader).
          const int pieces = std::atoi(r.Field("pieces").c_str());
          auto stream = std::make_shared<BodyStream>();
          HttpResponse head;
          head.stream = stream;
          auto send = std::move(out->sendNow);
          out->sendNow = nullptr;
          send(std::move(head));
          for (int i = 0; i < pieces; ++i)
            if (!stream->Push(std::string(256 << 10, 's'))) break;
          stream->Close(true);
          written = true;
        } else {
          out->body = "small";
        }
        --inside;
      },
      nullptr, &error))
      << error;
  // A reader with a small window, so that what the page wrote waits in the
  // host rather than in the sockets.
  const auto slowReader = [&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(listener.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) close(fd);
    return fd;
  };
  for (const char* pieces : {"15", "64"}) {
    SCOPED_TRACE(std::string(pieces) + " pieces");
    pages = 0;
    written = false;
    const int unread = slowReader();
    ASSERT_GE(unread, 0);
    const std::string list = std::string("GET /list?pieces=") + pieces + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(send(unread, list.data(), list.size(), MSG_NOSIGNAL), ssize_t(list.size()));
    ASSERT_EQ(Read(unread, 20000).rfind("HTTP/1.1 200", 0), 0u);
    if (std::string(pieces) == "15") {
      ASSERT_TRUE(plat_test::WaitUntil([&] { return written.load(); }));
    }
    const int next = vqtest::ConnectLoopback(listener.port(), 20, 0x7f000106);
    ASSERT_GE(next, 0);
    const std::string again = "GET /list?pieces=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(send(next, again.data(), again.size(), MSG_NOSIGNAL), ssize_t(again.size()));
    // Written (or waiting for its reader), the first still holds the lane.
    EXPECT_FALSE(plat_test::WaitUntil([&] { return pages == 2; }, std::chrono::milliseconds(500)));
    close(unread);
    EXPECT_EQ(Read(next, 20000).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(pages.load(), 2);
    close(next);
  }
  EXPECT_EQ(most.load(), 1) << "two pages of one lane ran at once";
  listener.Stop();
}

// The jobs of one lane run one at a time and in order; a held lane lets its
// next job go when it is released, and not before the job that holds it has
// returned, even when the release comes first (its answer sent meanwhile).
TEST(PageSharing, ALanesJobsRunInTurnAndWaitForItsRelease) {
  for (const bool whileRunning : {false, true}) {
    SCOPED_TRACE(whileRunning ? "released while its job runs" : "released after its job");
    PagePool pool;
    PagePool::Shares shares;
    shares.laneQueue = 3;
    pool.Open(8, shares);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> order;
    bool released = false;
    std::atomic<int> inside{0}, most{0};
    const auto job = [&](int n, bool hold) {
      PagePool::Job j;
      j.lane = "a";
      j.run = [&, n, hold] {
        most = std::max(most.load(), ++inside);
        std::this_thread::yield();
        std::unique_lock<std::mutex> g(lock);
        order.push_back(n);
        changed.notify_all();
        if (hold && whileRunning) {
          changed.wait(g, [&] { return released; });
          // Time for a next job that was let go too soon to come in.
          changed.wait_for(g, std::chrono::milliseconds(300), [&] { return inside.load() > 1; });
        }
        --inside;
        return hold;
      };
      return j;
    };
    EXPECT_EQ(pool.Submit(job(0, true)), PagePool::Taken::kQueued);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(pool.Submit(job(n, false)), PagePool::Taken::kQueued);
    EXPECT_EQ(pool.Submit(job(4, false)), PagePool::Taken::kBusy) << "beyond the lane's queue";
    const auto ran = [&](size_t count) {
      std::lock_guard<std::mutex> g(lock);
      return order.size() >= count;
    };
    ASSERT_TRUE(plat_test::WaitUntil([&] { return ran(1); }));
    if (!whileRunning) {
      EXPECT_FALSE(plat_test::WaitUntil([&] { return ran(2); }, std::chrono::milliseconds(300)))
          << "the held lane runs nothing more";
    }
    pool.ReleaseLane("a");
    {
      std::lock_guard<std::mutex> g(lock);
      released = true;
      changed.notify_all();
    }
    ASSERT_TRUE(plat_test::WaitUntil([&] { return ran(4); }));
    {
      std::lock_guard<std::mutex> g(lock);
      EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    }
    EXPECT_EQ(most.load(), 1) << "two jobs of the lane ran at once";
    pool.Stop();
  }
}

// A few addresses whose bodies or heads come slowly cannot fill the host:
// bodies past an address's share are answered 429 at once, and a full host
// closes a connection whose head is still coming for another client's.
TEST(PageSharing, SlowBodiesAndHeadsOfAFewAddressesLeaveRoomForAnother) {
  const struct {
    const char* what;
    const char* sent;
    int answered;  // of each address's 24
  } floods[] = {
      {"slow bodies", "POST /p HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nsome", 20},
      {"slow heads", "GET /p HTTP/1.1\r\nHost: 127.0.0.1\r\n", 0},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.what);
    ListenerLimits limits;
    limits.maxConnections = 48;
    limits.maxConnectionsPerAddress = 24;
    limits.bodiesPerAddress = 4;
    limits.headSeconds = 60;
    limits.bodySeconds = 60;
    HttpListener listener;
    std::string error;
    ASSERT_TRUE(listener.Start(
        "127.0.0.1", 0, "", "", limits, [](const HttpRequest&, HttpResponse* out) { out->body = "page"; }, nullptr,
        &error))
        << error;
    std::vector<int> fds;
    for (int i = 0; i < 48; ++i) {
      const int fd = vqtest::ConnectLoopback(listener.port(), 20, 0x7f000110 + uint32_t(i % 2));
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_EQ(send(fd, f.sent, std::strlen(f.sent), MSG_NOSIGNAL), ssize_t(std::strlen(f.sent)));
    }
    const auto readable = [&] {
      std::vector<pollfd> polls;
      for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
      return poll(polls.data(), polls.size(), 0);
    };
    // Bodies past the share are answered at once; those within it wait.
    EXPECT_TRUE(plat_test::WaitUntil([&] { return readable() >= 2 * f.answered; }));
    int refused = 0;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) continue;
      const std::string head = Read(fd, 1000);
      if (head.empty()) continue;
      EXPECT_EQ(head.rfind("HTTP/1.1 429", 0), 0u) << head;
      EXPECT_NE(head.find("Retry-After: "), std::string::npos) << head;
      ++refused;
    }
    EXPECT_EQ(refused, 2 * f.answered);
    // Every head has begun, and those refused have ended: the rest are busy.
    ASSERT_TRUE(plat_test::WaitUntil([&] { return listener.InFlight() == 48 - 2 * f.answered; }));
    // Another address is served, at its first try.
    const webhost_test::Reply other = webhost_test::Exchange(
        listener.port(), "GET /p HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", false, "127.0.0.2");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "page");
    for (int fd : fds) close(fd);
    listener.Stop();
  }
}

// Failed logins slow their address and their mailbox; the mailbox's owner
// at an address that has not failed keeps a turn of its own.
TEST(LoginThrottle, FailuresSlowTheirAddressAndMailboxButNotItsOwner) {
  LoginThrottle t;
  int64_t now = 1000000;
  const auto fail = [&](const char* box, const char* from) { t.Result(box, from, false, now); };
  // A few failures cost nothing; then each next attempt waits longer.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.Admit("m", "10.0.0.1", now).waitMs, 0) << i;
    fail("m", "10.0.0.1");
  }
  const struct {
    int64_t wait;
    bool refused;
  } next[] = {{1000, false}, {2000, false}, {4000, false}, {8000, false}, {0, true}};
  for (const auto& n : next) {
    const LoginThrottle::Verdict v = t.Admit("m", "10.0.0.1", now);
    EXPECT_EQ(v.refused, n.refused);
    if (v.refused) break;
    EXPECT_GE(v.waitMs, n.wait);
    now += v.waitMs;
    fail("m", "10.0.0.1");
  }
  // Other failing addresses share one turn a second at the mailbox.
  fail("m", "10.0.0.2");
  fail("m", "10.0.0.3");
  const int64_t a = t.Admit("m", "10.0.0.2", now).waitMs, b = t.Admit("m", "10.0.0.3", now).waitMs;
  EXPECT_GE(std::max(a, b) - std::min(a, b), 1000);
  // The owner, at an address that has not failed, waits little: such
  // addresses share a turn of their own, a quarter of a second apart.
  const int64_t owner = t.Admit("m", "10.0.0.9", now).waitMs;
  EXPECT_LE(owner, 250);
  const int64_t desk = t.Admit("m", "10.0.0.8", now).waitMs;
  EXPECT_GE(desk - owner, 200);
  EXPECT_LT(desk, 1000);
  // A login clears the mailbox's failures and frees the owner's turn: while
  // the guessing goes on, the owner's next login waits for nobody.
  t.Result("m", "10.0.0.9", true, now);
  EXPECT_EQ(t.Admit("m", "10.0.0.9", now).waitMs, 0);
  for (int i = 0; i < 3; ++i) fail("m", "10.0.0.2");
  EXPECT_EQ(t.Admit("m", "10.0.0.9", now).waitMs, 0);
  // Failures are forgotten after a while.
  EXPECT_EQ(t.Admit("m", "10.0.0.1", now + 16 * 60 * 1000).waitMs, 0);
}

// Only failures are kept, and a full table lets go of the one that failed
// longest ago: a flood of made-up mailbox names from ever new addresses
// neither grows the tables past their bound nor lifts the slowing of the
// mailbox it keeps guessing at, or of the guesser's address.
TEST(LoginThrottle, AFloodOfMadeUpNamesLeavesTheMailboxGuessedAtSlowed) {
  constexpr size_t kMost = 2000;
  LoginThrottle t(kMost);
  int64_t now = 1000000;
  const auto address = [](size_t i) {
    return "10." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
  };
  for (size_t i = 0; i < 1000; ++i) EXPECT_EQ(t.Admit("try" + std::to_string(i), address(i), now).waitMs, 0);
  EXPECT_EQ(t.Kept(), 0u) << "trying alone is kept nowhere";
  for (size_t i = 0; i < 3 * kMost; ++i, ++now) {
    if (i % 100 == 0) t.Result("victim", "10.0.0.1", false, now);
    t.Result("made-up-" + std::to_string(i) + std::string(200, 'x'), address(i), false, now);
  }
  EXPECT_EQ(t.Kept(), 3 * kMost) << "addresses, mailboxes and the pairs of them";
  EXPECT_TRUE(t.Admit("victim", "10.0.0.1", now).refused) << "the guesser's address";
  // The owner, at an address that has not failed, still waits its turn at the mailbox.
  EXPECT_EQ(t.Admit("victim", "10.200.0.1", now).waitMs, 0);
  EXPECT_GE(t.Admit("victim", "10.200.0.2", now).waitMs, 200);
  // Once forgotten, they go with the next failure.
  now += 16 * 60 * 1000;
  t.Result("another", "10.0.0.9", false, now);
  EXPECT_EQ(t.Kept(), 3u);
}

// Attempts that come at once, before any has failed, count as failures
// while they are on their way: a burst at a mailbox gets its few free
// attempts and then one a second, and no more.
TEST(LoginThrottle, ABurstAtAMailboxThatHasNotFailedComesASecondApart) {
  LoginThrottle t;
  const int64_t now = 1000000;
  std::vector<LoginThrottle::Verdict> held;
  std::vector<int64_t> waits;
  for (int i = 0; i < 64; ++i) {
    held.push_back(t.Admit("m", "10.0.0." + std::to_string(1 + i % 4), now));
    if (!held.back().refused) waits.push_back(held.back().waitMs);
  }
  std::sort(waits.begin(), waits.end());
  ASSERT_GE(waits.size(), 5u);
  EXPECT_LE(waits.size(), 3u + 2u * 11u) << "three free, then one a second on each of the two turns";
  for (size_t i = 3; i + 2 < waits.size(); ++i) EXPECT_GE(waits[i + 2] - waits[i], 1000) << i;
  // Ended without a failure, they count no more.
  held.clear();
  EXPECT_EQ(t.Admit("m", "10.0.0.1", now + 20000).waitMs, 0);
}

// Guessers on the guard's own clock: each connection tries again as soon as
// its last try has ended or been refused (a tenth of a second later). A try
// let go waits its wait, then its address's turn (the logins of an address
// run one at a time, as the host runs them) and what Due says then; it
// reaches the server and ends `serverMs` later, a login only at a mailbox
// `right` says. The times the failed tries reached the server; `each` is
// called every step.
struct Guessers {
  int connections = 1;
  std::function<std::string(int connection)> address;
  std::function<std::string(int connection, int n)> mailbox;
  std::function<bool(const std::string& mailbox)> right = [](const std::string&) { return false; };
  int64_t serverMs = 2000;
};
std::vector<int64_t> Guess(LoginThrottle& t, const Guessers& g, int64_t from, int64_t until,
                           const std::function<void(int64_t now)>& each = {}) {
  struct Connection {
    int n = 0;
    int64_t next = 0, readyAt = -1, endsAt = -1;
    std::string mailbox;
    std::shared_ptr<void> held;
  };
  std::vector<Connection> connections(size_t(g.connections));
  std::map<std::string, std::deque<int>> turns;  // each address's tries let go, in order
  std::set<std::string> running;
  std::vector<int64_t> reached;
  for (int64_t now = from; now < until; now += 50) {
    for (int i = 0; i < g.connections; ++i) {
      Connection& c = connections[size_t(i)];
      if (c.endsAt >= 0 && now >= c.endsAt) {
        t.Result(c.mailbox, g.address(i), g.right(c.mailbox), now);
        running.erase(g.address(i));
        c.held.reset();
        c.endsAt = -1;
        c.next = now;
      }
      if (c.endsAt >= 0 || c.readyAt >= 0 || now < c.next) continue;
      c.mailbox = g.mailbox(i, c.n++);
      const LoginThrottle::Verdict v = t.Admit(c.mailbox, g.address(i), now);
      if (v.refused) {
        c.next = now + 100;
        continue;
      }
      c.held = v.attempt;
      c.readyAt = now + v.waitMs;
      turns[g.address(i)].push_back(i);
    }
    for (auto& [address, queue] : turns) {
      while (!queue.empty() && !running.count(address) && connections[size_t(queue.front())].readyAt <= now) {
        Connection& c = connections[size_t(queue.front())];
        queue.pop_front();
        c.readyAt = -1;
        if (!t.Due(address, now)) {
          c.held.reset();
          c.next = now + 100;
          continue;
        }
        running.insert(address);
        c.endsAt = now + g.serverMs;
        if (!g.right(c.mailbox)) reached.push_back(now);
      }
    }
    if (each) each(now);
  }
  return reached;
}

size_t After(const std::vector<int64_t>& times, int64_t from) {
  return size_t(std::count_if(times.begin(), times.end(), [&](int64_t at) { return at >= from; }));
}

std::string Fresh(int i) { return "10.7." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

// Guesses made at once, from any number of connections of an address and at
// any number of mailboxes, wait as if made one after the other: after the
// first few, about one a second or fewer reaches the server.
TEST(LoginThrottle, ParallelGuessesOfAnAddressWaitAsIfMadeOneByOne) {
  const struct {
    const char* what;
    int connections, addresses, mailboxes;
  } floods[] = {
      {"300 connections spraying 500 mailboxes", 300, 1, 500},
      {"100 connections at 100 mailboxes", 100, 1, 100},
      {"300 connections of 4 addresses at 300 mailboxes", 300, 4, 300},
  };
  for (const auto& f : floods) {
    LoginThrottle t;
    Guessers g;
    g.connections = f.connections;
    g.address = [&](int i) { return "10.0.0." + std::to_string(1 + i % f.addresses); };
    g.mailbox = [&](int i, int n) { return "box" + std::to_string((i * 7 + n * 131) % f.mailboxes); };
    const int64_t start = 1000000, seconds = 60;
    const std::vector<int64_t> reached = Guess(t, g, start, start + seconds * 1000);
    const size_t later = After(reached, start + 5000);
    std::printf("%s: %zu tries reached the server, %zu after the first 5 s\n", f.what, reached.size(), later);
    EXPECT_LE(reached.size() - later, size_t(8 * f.addresses)) << f.what;
    EXPECT_LE(later, size_t((seconds - 5) * f.addresses)) << f.what;
  }
}

// Many new addresses guessing at one mailbox: each gets one try on the
// turn of those that have not failed, few reach the server, and its owner
// at yet another address waits no more than a second whenever it logs in.
TEST(LoginThrottle, ASpreadGuessAtAMailboxLeavesItsOwnerATurn) {
  LoginThrottle t;
  Guessers g;
  g.connections = 200;
  g.address = Fresh;
  g.mailbox = [](int, int) { return std::string("m"); };
  const int64_t start = 1000000, seconds = 60;
  std::vector<int64_t> ownerWaits;
  const std::vector<int64_t> reached = Guess(t, g, start, start + seconds * 1000, [&](int64_t now) {
    if ((now - start) % 5000 != 2500) return;
    const LoginThrottle::Verdict v = t.Admit("m", "10.9.0." + std::to_string(ownerWaits.size()), now);
    ownerWaits.push_back(v.refused ? -1 : v.waitMs);
    if (!v.refused) t.Result("m", "10.9.0." + std::to_string(ownerWaits.size() - 1), true, now + v.waitMs);
  });
  const size_t later = After(reached, start + 5000);
  std::printf("200 new addresses at one mailbox: %zu tries reached the server, %zu after the first 5 s\n",
              reached.size(), later);
  EXPECT_LE(later, size_t(3 * (seconds - 5)));
  ASSERT_EQ(ownerWaits.size(), size_t(seconds / 5));
  for (size_t i = 0; i < ownerWaits.size(); ++i) {
    EXPECT_GE(ownerWaits[i], 0) << "the owner's login " << i << " was refused";
    EXPECT_LE(ownerWaits[i], 1000) << "the owner's login " << i;
  }
}

// 200 new addresses start guessing at a mailbox at one instant, each trying
// again at once when refused. Its owner at an address that logged in to it
// before gets in at the first try; at an address new to it, refused in the
// burst's first second, it gets in when it comes back after the wait it
// was told. Those guessers that come back sooner stay refused.
TEST(LoginThrottle, ABurstOfNewAddressesLocksTheOwnerOutForNoMoreThanOneWait) {
  const struct {
    const char* what;
    bool loggedInBefore;
  } owners[] = {{"an address that logged in before", true}, {"a new address", false}};
  for (const auto& o : owners) {
    SCOPED_TRACE(o.what);
    LoginThrottle t;
    Guessers g;
    g.connections = 200;
    g.address = Fresh;
    g.mailbox = [](int, int) { return std::string("m"); };
    const int64_t start = 1000000, retry = LoginThrottle::kRetryAfterSeconds * 1000;
    const std::string owner = "10.9.1.1";
    if (o.loggedInBefore) t.Result("m", owner, true, start - 1000);
    std::vector<int64_t> tries;  // when the owner tried, and was refused
    bool in = false;
    int64_t next = start + 100;
    Guess(t, g, start, start + 3 * retry, [&](int64_t now) {
      if (in || now < next) return;
      const LoginThrottle::Verdict v = t.Admit("m", owner, now);
      tries.push_back(now);
      if (v.refused) {
        next = now + retry;
        return;
      }
      EXPECT_LE(v.waitMs, 1000);
      t.Result("m", owner, true, now + v.waitMs);
      in = true;
    });
    EXPECT_TRUE(in);
    EXPECT_EQ(tries.size(), o.loggedInBefore ? 1u : 2u);
  }
}

// An address that guesses at another's mailbox and logs in to its own in
// between keeps its failures: only those at its own mailbox are forgiven.
TEST(LoginThrottle, ALoginForgivesOnlyTheFailuresAtItsOwnMailbox) {
  LoginThrottle t;
  Guessers g;
  g.connections = 4;
  g.address = [](int) { return std::string("10.0.0.1"); };
  g.mailbox = [](int, int n) { return std::string(n % 2 ? "own" : "victim"); };
  g.right = [](const std::string& mailbox) { return mailbox == "own"; };
  g.serverMs = 100;
  const int64_t start = 1000000;
  const std::vector<int64_t> reached = Guess(t, g, start, start + 20000);
  std::printf("guessing between logins of its own: %zu tries at the victim in 20 s\n", reached.size());
  EXPECT_LE(reached.size(), 8u);
  // The owner's own mistyping is forgiven by the owner's login.
  for (int i = 0; i < 3; ++i) t.Result("mine", "10.0.0.2", false, start);
  t.Result("mine", "10.0.0.2", true, start);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.Admit("other", "10.0.0.2", start).waitMs, 0) << i;
}

}  // namespace
