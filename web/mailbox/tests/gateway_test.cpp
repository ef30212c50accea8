// The gateway: its thread map, the routing of the library's callbacks to the
// bound thread only and only while a logon or deletion runs, the event log
// of library errors, and the guards on what reaches the library.
#include "mailbox/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lvwmimap/mailbox.h"
#include "mailbox/imap/imap_changes.h"
#include "web_imap_fixture.h"

#include <c-client/c-client.h>

extern "C" {
// The argument type stays incomplete because the test passes only a null list, and the result is
// declared as a plain pointer because it is ignored. C linkage lets the name resolve to the
// library's function.
struct imap_argument;
void* imap_send(MAILSTREAM* stream, char* cmd, imap_argument* args[]);
}

namespace {

using lvwm_test::WebImapTest;
using vqtest::FakeImapServer;
using vqtest::FakeResult;

// Records what the library hands it and answers the logon.
class Recorder : public Callback {
 public:
  // A null text is stored as an empty string, since a std::string cannot be built from null. The
  // lock allows the library to log on one thread while another reads.
  void Callback_log(char* text, long level) override {
    std::lock_guard<std::mutex> lock(mutex_);
    logs.emplace_back(text ? text : "", level);
  }
  // These fixed answers must match the user and password given to ScriptLogin, or the scripted
  // logon does not go through.
  void Callback_login(char* user, char* password, long) override {
    snprintf(user, kLoginUserSize, "%s", "8001");
    snprintf(password, kLoginPasswordSize, "%s", "1234");
  }
  void Callback_locale(char* command) override { snprintf(command, kLocaleCommandSize, "X-BRISKO-LANGUAGE en"); }
  // Returns a copy made under the lock, so a caller can walk it while more lines arrive.
  std::vector<std::pair<std::string, long>> Logs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return logs;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, long>> logs;
};

// Enters through the library's own log callback, so routing can be tested without a server. The
// cast is needed because that callback takes a non-const pointer.
void Log(const char* text, long level) { mm_log(const_cast<char*>(text), level); }

// Walks the map through its whole life: no table, four threads in two shared buckets, a
// replacement, releases down to none, and a new start.
TEST(CallbackMapTest, KeepsOnePointerPerThreadAndItsTableOnlyWhileBound) {
  CallbackMap map;
  Recorder a, b;
  EXPECT_FALSE(map.HasTable());
  EXPECT_EQ(map.Find(7), nullptr);
  EXPECT_FALSE(map.Release(7));  // releasing an unbound thread changes nothing

  // IDs that differ only in their low 4 bits share a bucket.
  EXPECT_EQ(CallbackMap::BucketOf(0x1230), CallbackMap::BucketOf(0x123f));
  // Without their low 4 bits these IDs are 101 and 1. They lie 100 apart and must still meet in
  // one bucket, which gives the test a second kind of collision.
  EXPECT_EQ(CallbackMap::BucketOf(16 * 100 + 16), CallbackMap::BucketOf(16));
  map.Bind(0x1230, &a);
  map.Bind(0x123f, &b);
  map.Bind(16, &b);
  map.Bind(16 * 100 + 16, &a);
  EXPECT_TRUE(map.HasTable());
  EXPECT_EQ(map.Count(), 4u);
  EXPECT_EQ(map.Find(0x1230), &a);
  EXPECT_EQ(map.Find(0x123f), &b);
  EXPECT_EQ(map.Find(16), &b);
  EXPECT_EQ(map.Find(1616), &a);
  // This ID falls in the bucket of two bound threads but is not bound itself, so a lookup has to
  // compare the whole ID and not just the bucket.
  EXPECT_EQ(map.Find(0x1231), nullptr);

  // Binding a thread again must overwrite its entry. A second entry would raise the count to 5 and
  // could outlive the release.
  map.Bind(0x1230, &b);  // replaces
  EXPECT_EQ(map.Count(), 4u);
  EXPECT_EQ(map.Find(0x1230), &b);

  // Releasing an unbound ID from an occupied bucket must report false and leave its neighbours in
  // place.
  EXPECT_FALSE(map.Release(0x1231));
  // Three of the four go, among them 16, which shares a bucket with 1616. The one left must still
  // be found and must keep the table alive until its own release.
  for (uint32_t id : {0x1230u, 0x123fu, 16u}) EXPECT_TRUE(map.Release(id));
  EXPECT_TRUE(map.HasTable());
  EXPECT_EQ(map.Find(1616), &a);
  EXPECT_TRUE(map.Release(1616));
  EXPECT_FALSE(map.HasTable());
  // A bind after the table was dropped has to create it again.
  map.Bind(5, &a);
  EXPECT_TRUE(map.HasTable());
  EXPECT_EQ(map.Find(5), &a);
}

class GatewayTest : public WebImapTest {
 protected:
  ZYNimapMailGateway* gateway_ = CreateZYNimapMailGateway();
};

TEST_F(GatewayTest, TheProcessHasOneGatewayWhoeverAsksFirst) {
  std::vector<std::thread> threads;
  // The vector has its full size before any thread starts, and each thread writes just its own
  // slot, so no lock is needed. The slots are read after the joins.
  std::vector<ZYNimapMailGateway*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = CreateZYNimapMailGateway(); });
  for (auto& t : threads) t.join();
  for (auto* g : seen) EXPECT_EQ(g, gateway_);
}

// The two flags force an order: both threads are bound before this one logs, and the other logs
// only after that. Each recorder therefore had the chance to receive the wrong thread's lines.
TEST_F(GatewayTest, LogsReachOnlyTheBoundThreadAndErrorsAlwaysTheEventLog) {
  Recorder mine, theirs;
  std::atomic<bool> bound{false}, logged{false};
  std::thread other([&] {
    BindCurrentThread(&theirs);
    bound = true;
    while (!logged) std::this_thread::yield();
    Log("theirs", WARN);
    BindCurrentThread(nullptr);
  });
  while (!bound) std::this_thread::yield();
  BindCurrentThread(&mine);
  EXPECT_EQ(BoundCallback(), &mine);
  Log("mine", WARN);
  // An error takes both ways, to the bound callback and to the event log, while the warnings
  // before and after it reach the callback alone.
  Log("an error", ERROR);
  logged = true;
  other.join();
  BindCurrentThread(nullptr);
  EXPECT_EQ(BoundCallback(), nullptr);
  Log("nobody's", ERROR);  // unbound: the event log only

  EXPECT_EQ(mine.Logs(), (std::vector<std::pair<std::string, long>>{{"mine", WARN}, {"an error", ERROR}}));
  EXPECT_EQ(theirs.Logs(), (std::vector<std::pair<std::string, long>>{{"theirs", WARN}}));
  auto entries = events_.Entries();
  // Two errors were logged and two warnings, so exactly two entries show that warnings stay out of
  // the event log and that an error does not need a bound thread to get in.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "Lumivox Mirandel");
  EXPECT_EQ(entries[0].type, plat::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entries[0].category, 0);
  EXPECT_EQ(entries[0].eventId, 0xE0000001u);
  EXPECT_EQ(entries[0].strings, std::vector<std::string>{"CClient:  an error"});
  EXPECT_EQ(entries[1].strings, std::vector<std::string>{"CClient:  nobody's"});

  // Notifications go the same way; a failing event log changes nothing else.
  events_.FailWith(5);
  BindCurrentThread(&mine);
  mm_notify(nullptr, const_cast<char*>("notified"), ERROR);
  BindCurrentThread(nullptr);
  EXPECT_EQ(mine.Logs().back(), (std::pair<std::string, long>{"notified", ERROR}));
}

// The name is matched in whatever case it is written. The empty recorder and event log show that
// the logon gave up before the library had anything to report.
TEST_F(GatewayTest, WithNoServerConfiguredALogonFailsAtOnceAndBindsNothing) {
  for (const char* none : {"Void", "VOID", "void"}) {
    UseServer(none);
    ZYNprmUserLoginData data;
    Recorder r;
    EXPECT_EQ(gateway_->login(data, nullptr, &r), nullptr);
    EXPECT_EQ(BoundCallback(), nullptr);
    EXPECT_TRUE(r.Logs().empty());
  }
  EXPECT_TRUE(events_.Entries().empty());
}

// The failing path must unbind too. A thread left bound would send later library messages to a
// mailbox object that may be gone.
TEST_F(GatewayTest, AFailedOpenReleasesTheThreadAndItsErrorsReachTheMailbox) {
  const int port = vqtest::FreePort();  // nothing listens there
  UseServer("127.0.0.1:" + std::to_string(port));
  ZYNprmUserLoginData data;
  Recorder r;
  EXPECT_EQ(gateway_->login(data, nullptr, &r), nullptr);
  EXPECT_EQ(BoundCallback(), nullptr);
  // This counts bindings over all threads, so it also catches one left under another thread's ID.
  EXPECT_EQ(BoundThreadCount(), 0u);
  bool error = false;
  // The library may log other lines as well, so one of error level is enough.
  for (auto& l : r.Logs()) error |= l.second == ERROR;
  EXPECT_TRUE(error);
  EXPECT_FALSE(events_.Entries().empty());
}

TEST_F(GatewayTest, ADeletionMarksAndExpungesBoundAndLeavesTheThreadUnbound) {
  FakeImapServer server;
  // The mailbox is given nine messages so that 3, 5 and 9 all exist.
  ScriptLogin(server, "8001", "1234", "IMAP4rev1 AUTH=LOGIN", 9);
  // The list is passed as "3,5,9," and must go out without its last comma. The pattern takes
  // "flags" in upper or lower case but the rest as written. The refusal gives the library
  // something to log, and the expunge is still expected after it.
  server.Expect("(?P<s>\\w+) STORE 3,5,9 \\+(?i:flags) \\(\\\\DELETED\\)")
      .Line("${s} NO [CANNOT] store refused")
      .Expect("(?P<e>\\w+) EXPUNGE")
      .Line("${e} OK expunged")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  UseServer(server);
  ZYNprmUserLoginData data;
  Recorder session, other;
  MAILSTREAM* stream = gateway_->login(data, nullptr, &session);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(BoundCallback(), nullptr);
  // The logon's recorder is counted before the deletion, to show that the refusal goes to the
  // callback given for the deletion and not to the one the session was opened with.
  const size_t before = session.Logs().size();
  gateway_->permDeleteMsg(stream, "3,5,9,", &other);
  EXPECT_EQ(BoundCallback(), nullptr);
  auto logs = other.Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs[0].first.find("store refused"), std::string::npos) << logs[0].first;
  EXPECT_EQ(session.Logs().size(), before);

  // Later errors on this thread, for anyone, reach no callback.
  Log("later", ERROR);
  EXPECT_EQ(other.Logs().size(), logs.size());

  // Nothing to delete sends nothing.
  gateway_->permDeleteMsg(stream, ",", &other);
  gateway_->permDeleteMsg(stream, "", &other);
  gateway_->permDeleteMsg(stream, nullptr, &other);
  gateway_->logoff(stream);
  FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
  size_t stores = 0;
  // The server answers further commands freely, so the script alone would not notice a second
  // STORE. Counting the received lines does, and covers the three empty lists.
  for (auto& line : r.received) stores += line.find("STORE") != std::string::npos;
  EXPECT_EQ(stores, 1u);
}

// Each call is tried with a live stream and with none, and with numbers at the edges of a mailbox
// of two: 0, one past the end, and the largest value the type holds.
TEST_F(GatewayTest, MessageNumbersOutsideTheMailboxAreNotAskedFor) {
  FakeImapServer server;
  ScriptLogin(server, "8001", "1234", "IMAP4rev1 AUTH=LOGIN", 2);
  server.ServeRest();
  ASSERT_TRUE(server.Start());
  UseServer(server);
  ZYNprmUserLoginData data;
  Recorder r;
  MAILSTREAM* stream = gateway_->login(data, nullptr, &r);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(ZYNimapMailGateway::MessageCount(stream), 2u);
  for (MAILSTREAM* s : {stream, static_cast<MAILSTREAM*>(nullptr)}) {
    for (unsigned long msgno : {0ul, 3ul, ~0ul}) {
      // The pointer and the length start with false values, so the checks below prove that a
      // refused call clears its outputs. The pointer is only compared and not followed.
      BODY* body = reinterpret_cast<BODY*>(1);
      unsigned long length = 9;
      EXPECT_EQ(gateway_->getMsgEnvelopeStruct(s, msgno), nullptr);
      EXPECT_EQ(gateway_->getMsgBodyStruct(s, msgno, &body), nullptr);
      EXPECT_EQ(body, nullptr);
      EXPECT_EQ(gateway_->getBodyPartByIndex(s, msgno, "1", &length), nullptr);
      EXPECT_EQ(length, 0u);
      EXPECT_EQ(gateway_->getBodyStructOfBodyPart(s, msgno, "1"), nullptr);
      EXPECT_EQ(gateway_->getMessageCache(s, msgno), nullptr);
    }
  }
  // The last number is still inside the mailbox, so the upper bound is inclusive: 2 is answered
  // and 3 is not.
  EXPECT_NE(gateway_->getMessageCache(stream, 2), nullptr);
  // Without a stream the two calls answer differently: idling reports true and the check for
  // messages false.
  EXPECT_TRUE(gateway_->ProcessIdle(nullptr, nullptr));
  EXPECT_FALSE(gateway_->checkMessages(nullptr, nullptr));
  gateway_->logoff(stream);
  gateway_->logoff(nullptr);
  FakeResult res = server.Finish();
  EXPECT_TRUE(res.ok) << res.error;
  // The null results could also come from a server's refusal, so the received lines are searched
  // to show that nothing was asked.
  for (auto& line : res.received) EXPECT_EQ(line.find("FETCH"), std::string::npos) << line;
}

// A list asks for flags once and for the missing envelopes once; an envelope
// it holds is answered without another command (the library's own path would
// first ask each message's date and size).
TEST_F(GatewayTest, AListTakesTwoFetchesAndNoneForEnvelopesItHolds) {
  FakeImapServer server;
  ScriptLogin(server, "8001", "1234", "IMAP4rev1 AUTH=LOGIN", 3);
  server.Expect("(?P<f>\\w+) UID FETCH 1:\\* \\(UID FLAGS\\)")
      .Line("* 1 FETCH (UID 11 FLAGS (\\Seen))")
      .Line("* 2 FETCH (UID 12 FLAGS ())")
      .Line("* 3 FETCH (UID 13 FLAGS ())")
      .Line("${f} OK done")
      .Expect("(?P<e>\\w+) FETCH 2:3 \\(UID FLAGS ENVELOPE\\)");
  // Only messages 2 and 3 get an envelope. Their UIDs, 12 and 13, repeat those of the flags fetch.
  // An address is name, route, mailbox and host, and the seven NILs fill the fields after the
  // sender's.
  for (int i = 2; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    server.Line("* " + n + " FETCH (UID 1" + n + " FLAGS () ENVELOPE (\"Mon, 14 Dec 2026 10:00:00 +0000\" \"Note " + n +
                "\" ((\"Caller " + n + "\" NIL \"c\" \"example.com\")) NIL NIL NIL NIL NIL NIL NIL))");
  }
  server.Line("${e} OK done").ServeRest();
  ASSERT_TRUE(server.Start());
  UseServer(server);
  ZYNprmUserLoginData data;
  Recorder r;
  MAILSTREAM* stream = gateway_->login(data, nullptr, &r);
  ASSERT_NE(stream, nullptr);
  gateway_->fetchFast(stream);
  EXPECT_TRUE(gateway_->getMessageCache(stream, 1)->seen);
  EXPECT_FALSE(gateway_->getMessageCache(stream, 2)->seen);
  EXPECT_EQ(gateway_->getUid(stream, 3), 13u);
  gateway_->fetchEnvelopes(stream, "2:3");
  for (unsigned long v = 2; v <= 3; ++v) {
    // Passing null for the body asks for the envelope alone. It must come from what the stream
    // already holds, as a further fetch would break the count of two at the end.
    ENVELOPE* envelope = gateway_->getMsgBodyStruct(stream, v, nullptr);
    ASSERT_NE(envelope, nullptr);
    EXPECT_EQ(std::string(envelope->subject), "Note " + std::to_string(v));
    ASSERT_NE(envelope->from, nullptr);
    EXPECT_EQ(std::string(envelope->from->personal), "Caller " + std::to_string(v));
  }
  gateway_->logoff(stream);
  FakeResult res = server.Finish();
  EXPECT_TRUE(res.ok) << res.error;
  size_t fetches = 0;
  for (auto& line : res.received) fetches += line.find("FETCH") != std::string::npos;
  EXPECT_EQ(fetches, 2u);
}

// An envelope whose subject is a literal far above one read of the
// connection: sent whole it is listed whole, at once; a server that stops
// inside it fails the list within the session's time-out, and says why.
TEST_F(GatewayTest, AHugeSubjectIsListedWholeAndAStallInsideItFailsWithinTheTimeOut) {
  // The read time-out belongs to the library and not to one stream, so the old value is kept and
  // put back at the end. The library passes such numbers as pointer values, hence the casts. Two
  // seconds keep the stalled round short.
  const long saved = long(mail_parameters(nullptr, GET_READTIMEOUT, nullptr));
  mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void*>(2L));
  constexpr unsigned long kSubject = 70000;
  for (const bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole" : "stalled");
    FakeImapServer server;
    ScriptLogin(server, "8001", "1234", "IMAP4rev1 AUTH=LOGIN", 1);
    server.Expect("(?P<e>\\w+) FETCH 1 \\(UID FLAGS ENVELOPE\\)");
    // The number in braces announces how many bytes follow the line break. Both rounds promise
    // 70,000, but the stalled one sends 35,000 and then falls silent with the connection open.
    const std::string head = "* 1 FETCH (UID 11 FLAGS () ENVELOPE (\"Mon, 14 Dec 2026 10:00:00 +0000\" {" +
                             std::to_string(kSubject) + "}\r\n";
    if (whole)
      server.SendLarge(head, kSubject, 's', " ((\"Caller\" NIL \"c\" \"example.com\")) NIL NIL NIL NIL NIL NIL NIL))\r\n")
          .Line("${e} OK done")
          .ServeRest();
    else
      server.SendLarge(head, kSubject / 2, 's', "").ExpectEof(20);
    ASSERT_TRUE(server.Start());
    UseServer(server);
    ZYNprmUserLoginData data;
    Recorder r;
    MAILSTREAM* stream = gateway_->login(data, nullptr, &r);
    ASSERT_NE(stream, nullptr);
    gateway_->fetchEnvelopes(stream, "1");
    ENVELOPE* envelope = gateway_->getMsgBodyStruct(stream, 1, nullptr);
    if (whole) {
      ASSERT_NE(envelope, nullptr);
      ASSERT_NE(envelope->subject, nullptr);
      EXPECT_EQ(std::string(envelope->subject), std::string(kSubject, 's'));
    } else {
      // No envelope, no subject or a shorter subject are all accepted after the stall. Only a
      // subject of full length is wrong, since half of it was never sent.
      EXPECT_TRUE(!envelope || !envelope->subject || strlen(envelope->subject) < kSubject);
      EXPECT_NE(lvwm_test::EventTexts(events_).find("IMAP server reply not complete within 2 seconds"),
                std::string::npos)
          << lvwm_test::EventTexts(events_);
    }
    gateway_->logoff(stream);
    FakeResult res = server.Finish();
    EXPECT_TRUE(res.ok) << res.error;
  }
  mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void*>(saved));
}

// A sequence too long for one command line goes in several, split between
// numbers, and every number is asked for once.
TEST_F(GatewayTest, ALongEnvelopeSequenceIsSplitBetweenNumbers) {
  FakeImapServer server;
  ScriptLogin(server, "8001", "1234", "IMAP4rev1 AUTH=LOGIN", 600);
  server.ServeRest();
  ASSERT_TRUE(server.Start());
  UseServer(server);
  ZYNprmUserLoginData data;
  Recorder r;
  MAILSTREAM* stream = gateway_->login(data, nullptr, &r);
  ASSERT_NE(stream, nullptr);
  std::string sequence;
  // Every other number from 1 to 599 gives 300 numbers with no neighbours to join into ranges.
  // Their 845 digits and 299 commas make 1,144 characters, more than the 1,000 allowed for a line
  // below.
  for (int v = 1; v <= 600; v += 2) sequence += (sequence.empty() ? "" : ",") + std::to_string(v);
  ASSERT_GT(sequence.size(), 1000u);
  gateway_->fetchEnvelopes(stream, sequence);
  gateway_->logoff(stream);
  FakeResult res = server.Finish();
  EXPECT_TRUE(res.ok) << res.error;
  std::string asked;
  size_t commands = 0;
  for (auto& line : res.received) {
    const size_t at = line.find(" FETCH ");
    if (at == std::string::npos) continue;
    ++commands;
    EXPECT_LE(line.size(), 1000u);
    const size_t end = line.rfind(" (UID FLAGS ENVELOPE)");
    ASSERT_NE(end, std::string::npos) << line;
    // The sequence starts 7 characters after the match, the length of " FETCH ", and ends where
    // the item list begins. Joining the pieces with commas must give back the original text, which
    // rules out a number lost, repeated, reordered or cut in two.
    asked += (asked.empty() ? "" : ",") + line.substr(at + 7, end - at - 7);
  }
  EXPECT_GE(commands, 2u);
  EXPECT_EQ(asked, sequence);
}

// Three near misses, one with an argument and two in other case, must leave the tag empty. The tag
// is read after each, so a failure names the command that set it.
TEST_F(GatewayTest, OnlyACommandOfExactlyIDLESetsTheIdleTag) {
  FakeImapServer server;
  ScriptLogin(server, "8001", "1234", "IMAP4rev1 AUTH=LOGIN IDLE", 1);
  server.ServeRest();
  ASSERT_TRUE(server.Start());
  UseServer(server);
  ZYNprmUserLoginData data;
  Recorder r;
  MAILSTREAM* stream = gateway_->login(data, nullptr, &r);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(imapchanges::IdleTag(stream), "");
  for (const char* cmd : {"IDLE FOO", "idle", "Idle"}) {
    imap_send(stream, const_cast<char*>(cmd), nullptr);
    EXPECT_EQ(imapchanges::IdleTag(stream), "") << cmd;
  }
  // The server answers IDLE with OK here: not started, but the tag is kept.
  EXPECT_EQ(imap_idle(stream), 0);
  const std::string tag = imapchanges::IdleTag(stream);
  gateway_->logoff(stream);
  FakeResult res = server.Finish();
  EXPECT_TRUE(res.ok) << res.error;
  bool found = false;
  // The kept tag must be the one that went over the wire, so that the reply ending the idle can be
  // matched to it.
  for (auto& line : res.received) found |= line == tag + " IDLE";
  EXPECT_TRUE(found) << tag;
}

// With no stream, the capability, state and start calls answer 0, ending an idle counts as done,
// and both waits report -1 at once.
TEST_F(GatewayTest, TheIdleCallsRefuseWhatIsNoIdlingConnection) {
  EXPECT_EQ(imap_idle_capable(nullptr), 0);
  EXPECT_EQ(imap_is_idling(nullptr), 0);
  EXPECT_EQ(imap_idle(nullptr), 0);
  EXPECT_EQ(imap_idle_done(nullptr), 1);
  EXPECT_EQ(imap_idle_wait(nullptr, 0, 500), -1);
  EXPECT_EQ(tcp_wait_input(nullptr, 0, 500), -1);
  EXPECT_TRUE(imapchanges::ChangesInEffect());
}

// Many sessions log in at once, each on its own thread and server; each
// thread's logon answers come from its own mailbox.
TEST_F(GatewayTest, ConcurrentLogonsEachGetTheirOwnCredentials) {
  // Each server's script accepts one account only: 8000 with 1230, 8001 with 1231 and so on. An
  // answer taken from another thread's mailbox would fail that server's script.
  constexpr int kSessions = 4;
  std::vector<std::unique_ptr<FakeImapServer>> servers;
  for (int i = 0; i < kSessions; ++i) {
    servers.push_back(std::make_unique<FakeImapServer>());
    ScriptLogin(*servers.back(), "800" + std::to_string(i), "123" + std::to_string(i));
    servers.back()->ServeRest();
    ASSERT_TRUE(servers.back()->Start());
  }
  // One server name for the process: each thread opens its own port by
  // name through the library, as the gateway would for one server.
  std::vector<std::thread> threads;
  // Integers and not bools: threads may write different elements of this vector at once, but a
  // vector of bool packs its elements into shared words and would race.
  std::vector<int> opened(kSessions, 0);
  // The index is captured by value because the loop changes it while the threads run.
  for (int i = 0; i < kSessions; ++i)
    threads.emplace_back([&, i] {
      struct Session : Callback {
        std::string user, password;
        void Callback_login(char* u, char* p, long) override {
          snprintf(u, kLoginUserSize, "%s", user.c_str());
          snprintf(p, kLoginPasswordSize, "%s", password.c_str());
        }
        void Callback_locale(char* c) override { snprintf(c, kLocaleCommandSize, "X-BRISKO-LANGUAGE en"); }
      } session;
      session.user = "800" + std::to_string(i);
      session.password = "123" + std::to_string(i);
      // The library is opened directly here, so the thread must bind its own callback first. The
      // session lives on this thread's stack and has to outlast the open that uses it.
      BindCurrentThread(&session);
      // The library takes the server and port in braces, in a writable buffer, so the name is a
      // local string passed by its first character.
      std::string name = "{127.0.0.1:" + std::to_string(servers[i]->port()) + "}";
      MAILSTREAM* stream = mail_open(nullptr, &name[0], 0);
      opened[i] = stream != nullptr;
      if (stream) mail_close(stream);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_TRUE(opened[i]) << i;
    FakeResult r = servers[i]->Finish();
    EXPECT_TRUE(r.ok) << i << ": " << r.error;
  }
  EXPECT_EQ(BoundThreadCount(), 0u);  // every open released its thread
}

}  // namespace
