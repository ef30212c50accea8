// MailBox on its own and against a scripted server: the logon with the
// translated password and the language command, the error texts the
// library logs, the message cache, the resource library and the new-mail
// check with and without IDLE.
#include "lvwmimap/mailbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "common/resource_library.h"
#include "mailbox/gateway.h"
#include "mailbox/imap/imap_changes.h"
#include "mailbox_peer.h"
#include "platform/wait_until.h"
#include "web_imap_fixture.h"

namespace {

using lvwm_test::WebImapTest;
using vqtest::FakeImapServer;
using vqtest::FakeResult;

// A port that accepts connections without answering: tells whether anyone
// connected.
class Listener {
 public:
  // The zeroed address leaves the port at 0, which makes the kernel pick a free one; getsockname
  // then reads back which it was. The address is the loopback one, so only this machine can reach
  // the port.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // A connection completes in the kernel before connect returns.
  bool Connected() const {
    // A listening socket turns readable once a connection waits to be accepted. Nobody accepts
    // here, so one that came at any earlier time still shows, and a timeout of 0 is enough.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Gives these tests their own suite name; events_, machine_, UseServer, ScriptLogin and WriteTable
// come from the base fixture.
class MailBoxTest : public WebImapTest {};

TEST_F(MailBoxTest, WarningsLeaveTheirBracketedCodeAndErrorsTheirText) {
  // Level 1 is a warning and level 2 an error; 0, 3 and 4 must leave both strings empty. A code is
  // taken wherever it stands in the text, and of nested brackets the inner pair counts: "[PARSE
  // [BADCHARSET] x]" gives BADCHARSET, while "[A [B unclosed" gives nothing.
  struct Case {
    long level;
    const char* text;
    const char* errorString;
    const char* errorMessage;
  } cases[] = {
      {1, "[ALERT] Mailbox full", "ALERT", ""},
      {1, "[PARSE [BADCHARSET] x]", "BADCHARSET", ""},
      {1, "Login failed [AUTHENTICATIONFAILED] bad", "AUTHENTICATIONFAILED", ""},
      {1, "no bracket at all", "", ""},
      {1, "[unclosed code", "", ""},
      {1, "[A [B unclosed", "", ""},
      {2, "[ALERT] an error", "", "[ALERT] an error"},
      {0, "[ALERT] plain", "", ""},
      {3, "[ALERT] parse", "", ""},
      {4, "[ALERT] closed", "", ""},
  };
  for (const Case& c : cases) {
    MailBox box;
    // Callback_log takes a writable char*, so each literal is copied into a string before it is
    // handed over.
    std::string text = c.text;
    box.Callback_log(&text[0], c.level);
    EXPECT_EQ(box.GetErrorString(), c.errorString) << c.text;
    EXPECT_EQ(box.CheckErrorCode(), c.errorMessage) << c.text;
    EXPECT_EQ(box.GetErrorMessage(), c.errorMessage) << c.text;
  }

  // A later warning without a complete code keeps the earlier one.
  MailBox box;
  // The code and the error text are kept apart: the level 2 message fills only the text, so ALERT
  // from the first warning and "failed" can be read side by side until ClearErrorString empties
  // the code.
  std::string first = "[ALERT] x", second = "[open", error = "failed";
  box.Callback_log(&first[0], 1);
  box.Callback_log(&second[0], 1);
  box.Callback_log(&error[0], 2);
  EXPECT_EQ(box.GetErrorString(), "ALERT");
  EXPECT_EQ(box.CheckErrorCode(), "failed");
  box.ClearErrorString();
  EXPECT_EQ(box.GetErrorString(), "");
}

TEST_F(MailBoxTest, MessageDataFillsTheCacheByKey) {
  MailBox box;
  // "&@" separates the items and "=" the key from its value. The semicolons belong to the value
  // and come back with it, so this text makes two entries, 12 and 13.
  box.ParseMessageData("12=a;b;c&@13=d;e;f");
  EXPECT_EQ(MailBoxTestPeer::CacheSize(box), 2u);
  EXPECT_EQ(MailBoxTestPeer::Preference(box, "12"), "a;b;c");
  EXPECT_EQ(MailBoxTestPeer::Preference(box, "13"), "d;e;f");
  EXPECT_EQ(MailBoxTestPeer::Preference(box, "14"), "");

  // Only the first "=" splits; an item without one goes under the empty key;
  // a later item of the same key wins; a trailing separator adds nothing.
  box.ParseMessageData("7=x=y&@loose&@7=z&@");
  // Each call replaces what the one before it stored. Keys 12 and 13 are gone, and the three items
  // here leave two entries, 7 and the empty key; adding to the old ones would have given four.
  EXPECT_EQ(MailBoxTestPeer::CacheSize(box), 2u);
  EXPECT_EQ(MailBoxTestPeer::Preference(box, "7"), "z");
  EXPECT_EQ(MailBoxTestPeer::Preference(box, ""), "loose");

  box.ParseMessageData("");
  EXPECT_EQ(MailBoxTestPeer::CacheSize(box), 0u);
  box.ParseMessageData("1=a");
  // A null pointer clears the cache just as an empty text does. The entry put in on the line
  // before is there so that the 0 that follows proves something.
  box.ParseMessageData(nullptr);
  EXPECT_EQ(MailBoxTestPeer::CacheSize(box), 0u);
}

TEST_F(MailBoxTest, TheLibraryGetsMailboxAndPasswordOnlyWhenTheyFitItsBuffers) {
  MailBox box;
  box.SetPassword("pass");  // kept as given, untranslated
  EXPECT_EQ(MailBoxTestPeer::LoginData(box).getPassword(), "pass");

  // The rows sit on both sides of each limit: 64 characters of mailbox and 1023 of password are
  // handed out, 65 and 1024 are not. When either is too long, both buffers come back empty, never
  // one of the two nor a shortened value.
  struct Case {
    std::string mailbox, password;
    bool handedOut;
  } cases[] = {
      {"1234", "PASS", true},
      {std::string(64, '1'), std::string(1023, 'P'), true},
      {std::string(65, '1'), "PASS", false},
      {"1234", std::string(1024, 'P'), false},
  };
  for (const Case& c : cases) {
    MailBox b;
    // Login keeps the mailbox even when the password cannot be translated
    // (and then goes no further).
    EXPECT_FALSE(b.Login(c.mailbox.c_str(), "\x01"));
    b.SetPassword(c.password.c_str());
    char user[Callback::kLoginUserSize];
    char password[Callback::kLoginPasswordSize];
    // Both buffers start full of letters without a terminating zero. The strings built from them
    // below are therefore right only if Callback_login writes a terminator in each, also when it
    // hands nothing out.
    memset(user, 'u', sizeof user);
    memset(password, 'p', sizeof password);
    // The answer must be the same on every trial; a repeated request gets neither another value
    // nor an empty one.
    for (long trial : {0L, 1L, 2L}) {
      b.Callback_login(user, password, trial);
      EXPECT_EQ(std::string(user), c.handedOut ? c.mailbox : "") << c.mailbox.size();
      EXPECT_EQ(std::string(password), c.handedOut ? c.password : "") << c.password.size();
    }
  }
}

TEST_F(MailBoxTest, ThePasswordGoesOutThroughTheAlphabetsAndOneOutsideThemStaysHome) {
  // Entries 73 and 74 are the two alphabets, matched by position and without regard to case. In
  // "bca" the b is second in ABC and becomes 2, c becomes 3 and a becomes 1, so the server has to
  // see 231.
  WriteTable("62 en\n119 en\n73 ABC\n74 123\n82 messages\n83 unread\n");
  {
    FakeImapServer server;
    ScriptLogin(server, "8001", "231");
    server.ServeRest();
    ASSERT_TRUE(server.Start());
    UseServer(server);
    MailBox box(nullptr, nullptr, "");
    EXPECT_TRUE(box.Login("8001", "bca"));
    EXPECT_EQ(MailBoxTestPeer::LoginData(box).getPassword(), "231");
    EXPECT_TRUE(box.Logout());
    FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << r.error;
  }
  Listener listener;
  UseServer("127.0.0.1:" + std::to_string(listener.port()));
  // Each of these has a character that ABC lacks: the d, the space, and the digits, which occur
  // only in the second alphabet. Login must fail before it opens a connection, which the null
  // stream and the untouched listener show together.
  for (const char* password : {"abd", "ab c", "12"}) {
    MailBox box(nullptr, nullptr, "");
    EXPECT_FALSE(box.Login("8001", password)) << password;
    EXPECT_EQ(MailBoxTestPeer::Stream(box), nullptr);
  }
  EXPECT_FALSE(listener.Connected());
}

// The library logs the server's rejection of LOGIN as a warning and then
// gives up with an error; a rejected AUTHENTICATE it reports as one error
// that quotes the server.
TEST_F(MailBoxTest, ARejectedLogonLeavesTheServersCodeAndTheLibrarysError) {
  for (bool authenticate : {false, true}) {
    // Both rounds share one event log. Without clearing it, the search at the end of the second
    // round could be satisfied by an entry from the first.
    events_.Clear();
    FakeImapServer server;
    // The language command is answered with BAD, and the script still expects the logon next: a
    // server that does not know the command must not stop the logon.
    server.Line("* OK test server ready")
        .Expect("(?P<c>\\w+) CAPABILITY")
        .Line(authenticate ? "* CAPABILITY IMAP4rev1 AUTH=LOGIN" : "* CAPABILITY IMAP4rev1")
        .Line("${c} OK done")
        .Expect("(?P<l>\\w+) X-BRISKO-LANGUAGE en")
        .Line("${l} BAD unknown command");
    if (authenticate)
      server.Expect("(?P<a>\\w+) AUTHENTICATE LOGIN")
          .Line("+ VXNlcm5hbWU6")
          .Expect(vqtest::Base64("8001"))
          .Line("+ UGFzc3dvcmQ6")
          .Expect(vqtest::Base64("1111"));
    else
      server.Expect("(?P<a>\\w+) LOGIN 8001 1111");
    // Both branches above capture the tag of their command under the name a, so this one reply
    // fits LOGIN as well as AUTHENTICATE.
    server.Line("${a} NO [AUTHENTICATIONFAILED] Invalid credentials").ServeRest();
    ASSERT_TRUE(server.Start());
    UseServer(server);
    MailBox box(nullptr, nullptr, "");
    EXPECT_FALSE(box.Login("8001", "1111"));
    EXPECT_EQ(MailBoxTestPeer::Stream(box), nullptr);
    const std::string error = box.CheckErrorCode();
    if (authenticate) {
      EXPECT_NE(error.find("[AUTHENTICATIONFAILED] Invalid credentials"), std::string::npos) << error;
    } else {
      // With LOGIN the code arrives through the warning, so it is checked exactly. The wording of
      // the error that follows is the library's own, and the test only asks that there is one.
      EXPECT_EQ(box.GetErrorString(), "AUTHENTICATIONFAILED");
      EXPECT_FALSE(error.empty());
    }
    // Every error the library logs is in the event log too.
    EXPECT_NE(lvwm_test::EventTexts(events_).find("CClient:  " + error), std::string::npos)
        << lvwm_test::EventTexts(events_);
    FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << r.error;

  }
}

// The server's response code decides what a refused logon tells, whether
// the library took LOGIN or AUTHENTICATE: a refusal for now (or of any
// other kind) is no wrong password.
TEST_F(MailBoxTest, TheRefusalsCodeReachesTheLogonsOutcomeOnBothPaths) {
  using Failure = MailBox::LoginFailure;
  // Of these six replies only UNAVAILABLE and LIMIT count as a refusal by the server. EXPIRED, the
  // numeric code 4 and a reply without any code are all reported as kCredentials, like
  // AUTHENTICATIONFAILED.
  const struct {
    const char* reply;
    Failure failure;
  } cases[] = {
      {"NO [UNAVAILABLE] Maximum number of connections exceeded", Failure::kServerRefused},
      {"NO [LIMIT] Too many sessions", Failure::kServerRefused},
      {"NO [AUTHENTICATIONFAILED] Invalid credentials", Failure::kCredentials},
      {"NO [EXPIRED] Password expired", Failure::kCredentials},
      {"NO [4] The mailbox is locked", Failure::kCredentials},
      {"NO Login failed", Failure::kCredentials},
  };
  for (bool authenticate : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(authenticate ? "AUTHENTICATE: " : "LOGIN: ") + c.reply);
      FakeImapServer server;
      server.Line("* OK test server ready")
          .Expect("(?P<c>\\w+) CAPABILITY")
          .Line(authenticate ? "* CAPABILITY IMAP4rev1 AUTH=LOGIN" : "* CAPABILITY IMAP4rev1")
          .Line("${c} OK done")
          .Expect("(?P<l>\\w+) X-BRISKO-LANGUAGE en")
          .Line("${l} OK");
      if (authenticate)
        server.Expect("(?P<a>\\w+) AUTHENTICATE LOGIN")
            .Line("+ VXNlcm5hbWU6")
            .Expect(vqtest::Base64("8001"))
            .Line("+ UGFzc3dvcmQ6")
            .Expect(vqtest::Base64("1111"));
      else
        server.Expect("(?P<a>\\w+) LOGIN 8001 1111");
      server.Line(std::string("${a} ") + c.reply).ServeRest();
      ASSERT_TRUE(server.Start());
      UseServer(server);
      MailBox box(nullptr, nullptr, "");
      EXPECT_FALSE(box.Login("8001", "1111"));
      EXPECT_EQ(box.GetLoginFailure(), c.failure);
      FakeResult r = server.Finish();
      EXPECT_TRUE(r.ok) << r.error;
    }
  }
}

TEST_F(MailBoxTest, APreauthGreetingStillGetsCapabilityAndLanguageButNoLogon) {
  FakeImapServer server;
  // PREAUTH means that the connection is already authenticated. The script goes from the language
  // command straight to SELECT, so a LOGIN sent in between would not match and the script would
  // fail.
  server.Line("* PREAUTH welcome back")
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 IDLE")
      .Line("${c} OK done")
      .Expect("(?P<l>\\w+) X-BRISKO-LANGUAGE en")
      .Line("${l} OK")
      .Expect("(?P<s>\\w+) SELECT INBOX")
      .Line("* 2 EXISTS")
      .Line("${s} OK [READ-WRITE] selected")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  UseServer(server);
  MailBox box(nullptr, nullptr, "");
  EXPECT_TRUE(box.Login("8001", "1234"));
  EXPECT_TRUE(box.Logout());
  FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(MailBoxTest, TheResourceLibraryFollowsTheLanguageAndStaysForTheSameOne) {
  // Entry 62 is the library's language code and 119 the word sent in the language command. They
  // differ here on purpose: "de_AT" must lead to the table for "de", Language must then say de,
  // and the command must say deu.
  std::ofstream(machine_.TextTable("LVWMRSRC", "de")) << "62 de\n119 deu\n";
  MailBox box(nullptr, nullptr, "");
  EXPECT_EQ(MailBoxTestPeer::Language(box), "");
  box.UpdateResources("de_AT");
  EXPECT_EQ(MailBoxTestPeer::Language(box), "de");
  char command[Callback::kLocaleCommandSize];
  box.Callback_locale(command);
  EXPECT_STREQ(command, "X-BRISKO-LANGUAGE deu");

  // The same language in other letters keeps the library loaded.
  const ResourceLibrary* loaded = MailBoxTestPeer::Resources(box);
  // Changing the table on disk makes a reload visible. If "DE" were taken for a new language, the
  // command would end in "changed" instead of deu; the equal pointer alone could also come from a
  // new library at the same address.
  std::ofstream(machine_.TextTable("LVWMRSRC", "de")) << "62 de\n119 changed\n";
  box.UpdateResources("DE");
  EXPECT_EQ(MailBoxTestPeer::Resources(box), loaded);
  box.Callback_locale(command);
  EXPECT_STREQ(command, "X-BRISKO-LANGUAGE deu");

  // Another one loads, and the language becomes the library's own code.
  box.UpdateResources("it_IT");
  EXPECT_EQ(MailBoxTestPeer::Language(box), "en");
  box.Callback_locale(command);
  EXPECT_STREQ(command, "X-BRISKO-LANGUAGE en");
}

TEST_F(MailBoxTest, WithoutAStreamTheCountsAreMinusOneAndZero) {
  MailBox box(nullptr, nullptr, "");
  // Without a stream the check gives the same "-1" as a check that fails on an open one, so
  // callers cannot tell the two apart by the text. Logout and ConfigureMailView count having
  // nothing to do as success.
  EXPECT_EQ(box.CheckForNewMessages(), "-1");
  EXPECT_EQ(box.GetNumMessagesText(), "0 messages, 0 unread");
  EXPECT_TRUE(box.Logout());
  EXPECT_TRUE(box.ConfigureMailView());
}

TEST_F(MailBoxTest, TheUnreadCountComesFromTheFlagsLastFetched) {
  FakeImapServer server;
  ScriptLogin(server, "8001", "1234", "IMAP4rev1 AUTH=LOGIN", 3);
  // Only message 2 lacks \\Seen, so one of the three is unread; \\Answered on message 3 makes no
  // difference.
  server.Expect("(?P<f>\\w+) UID FETCH 1:\\* .*FLAGS.*")
      .Line("* 1 FETCH (UID 11 FLAGS (\\Seen) RFC822.SIZE 10 INTERNALDATE \"01-Jan-2024 10:00:00 +0000\")")
      .Line("* 2 FETCH (UID 12 FLAGS () RFC822.SIZE 10 INTERNALDATE \"01-Jan-2024 10:00:00 +0000\")")
      .Line("* 3 FETCH (UID 13 FLAGS (\\Seen \\Answered) RFC822.SIZE 10 INTERNALDATE \"01-Jan-2024 10:00:00 +0000\")")
      .Line("${f} OK done")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  UseServer(server);
  MailBox box(nullptr, nullptr, "");
  ASSERT_TRUE(box.Login("8001", "1234"));
  // The logon script contains no FETCH, so the flags have to be fetched explicitly before the
  // count can mean anything.
  CreateZYNimapMailGateway()->fetchFast(MailBoxTestPeer::Stream(box));
  EXPECT_EQ(box.GetNumMessagesText(), "3 messages, 1 unread");
  EXPECT_TRUE(box.Logout());
  FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

// The new-mail check on a server with IDLE, whatever the letters of the
// capability and whatever the continuation's text (the usual servers' own).
TEST_F(MailBoxTest, NewMailThatArrivesWhileIdlingIsCountedAfterDoneAndANoop) {
  struct Case {
    const char* capability;
    const char* continuation;
  } cases[] = {{"IDLE", "+ idling"}, {"idle", "+ IDLING"}, {"IDLE", "+ entering idle mode"}, {"IDLE", "+"}};
  for (const Case& c : cases) {
    FakeImapServer server;
    ScriptLogin(server, "8001", "1234", std::string("IMAP4rev1 AUTH=LOGIN ") + c.capability, 3);
    // The order is fixed by the protocol: while IDLE runs, the client may send nothing but DONE,
    // and the NOOP has to wait for the tagged reply. The second IDLE belongs to the next check and
    // is ended by the logout.
    server.Expect("(?P<i>\\w+) IDLE")
        .Line(c.continuation)
        .Line("* 12 EXISTS")
        .Expect("DONE")
        .Line("${i} OK idle done")
        .Expect("(?P<n>\\w+) NOOP")
        .Line("${n} OK")
        .Expect("(?P<j>\\w+) IDLE")
        .Line(c.continuation)
        .Expect("DONE")
        .Line("${j} OK idle done")
        .ServeRest();
    ASSERT_TRUE(server.Start());
    UseServer(server);
    MailBox box(nullptr, nullptr, "");
    ASSERT_TRUE(box.Login("8001", "1234"));
    EXPECT_TRUE(imap_idle_capable(MailBoxTestPeer::Stream(box))) << c.capability;
    std::string count;
    // The first checks may run before the EXISTS line has arrived and then still give 3, the count
    // from the logon. The check is therefore repeated until it says 12, and the last count is kept
    // for the failure message.
    EXPECT_TRUE(plat_test::WaitUntil([&] { return (count = box.CheckForNewMessages()) == "12"; }))
        << count;
    // The next check starts IDLE again, and logging out ends it first.
    EXPECT_EQ(box.CheckForNewMessages(), "12");
    EXPECT_TRUE(imap_is_idling(MailBoxTestPeer::Stream(box)));
    EXPECT_TRUE(box.Logout());
    FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << c.capability << ": " << r.error;
    EXPECT_TRUE(events_.Entries().empty()) << lvwm_test::EventTexts(events_);
  }
}

// What Cyrus 3.6 and Courier 5.0 send around IDLE, as captured, with the new
// message in the same read as the reply before or after it, or in pieces
// of a few bytes: the check counts it whichever way the bytes come.
TEST_F(MailBoxTest, NewMailIsCountedWhetherTheServersBytesComeWholeOrSplit) {
  struct Server {
    const char* name;
    const char* continuation;
    const char* news;  // what tells of the new message
    const char* done;  // the tagged reply to DONE, after "${i} "
  } servers[] = {
      {"cyrus", "+ idling\r\n", "* 26 EXISTS\r\n* 26 RECENT\r\n", "OK Completed\r\n"},
      {"courier", "+ entering idle mode\r\n", "* 26 EXISTS\r\n* 0 RECENT\r\n", "OK IDLE completed\r\n"},
  };
  enum When { kWithTheContinuation, kWhileIdling, kWithTheTaggedReplyToDone };
  for (const Server& server : servers) {
    // The three moments, each sent whole and in pieces, give six runs for each server. In all of
    // them the mailbox starts with 25 messages and has to end at 26.
    for (When when : {kWithTheContinuation, kWhileIdling, kWithTheTaggedReplyToDone}) {
      for (bool split : {false, true}) {
        SCOPED_TRACE(std::string(server.name) + " case " + std::to_string(int(when)) + (split ? " split" : " whole"));
        FakeImapServer fake;
        ScriptLogin(fake, "8001", "1234", "IMAP4rev1 AUTH=LOGIN IDLE", 25);
        auto send = [&](const std::string& bytes) {
          // Makes a list of piece sizes of 3 bytes each. The 10 bytes of "+ idling\\r\\n" give
          // three such sizes with one byte left over, so the cuts fall inside words and can part a
          // line from its end.
          if (split)
            fake.SendPieces(bytes, std::vector<size_t>(bytes.size() / 3, 3), 0.01);
          else
            fake.Send(bytes);
        };
        const std::string news = server.news, done = std::string("${i} ") + server.done;
        fake.Expect("(?P<i>\\w+) IDLE");
        if (when == kWithTheContinuation) send(server.continuation + news);
        if (when == kWhileIdling) {
          send(server.continuation);
          send(news);
        }
        if (when == kWithTheTaggedReplyToDone) {
          // Nothing while idling; the page's next command ends the IDLE.
          send(server.continuation);
          fake.Expect("DONE");
          send(news + done);
          // The FETCH is there only to end the IDLE, so its reply carries no data. The IDLE after
          // it is captured as i again, which makes the ${i} in the last reply to DONE stand for
          // the second tag, not the first.
          fake.Expect("(?P<f>\\w+) UID FETCH .*").Line("${f} OK Completed").Expect("(?P<i>\\w+) IDLE");
          send(server.continuation);
        }
        // The check pings after news while idling; the logout ends the IDLE too.
        fake.Expect("DONE");
        send(done);
        // When the news came with the reply to DONE, the count is already 26 before the second
        // IDLE begins. That IDLE brings nothing new, so the check has no reason to ping, and only
        // the logout ends it.
        if (when != kWithTheTaggedReplyToDone) fake.Expect("(?P<n>\\w+) NOOP").Line("${n} OK Completed");
        fake.ServeRest();
        ASSERT_TRUE(fake.Start());
        UseServer(fake);
        MailBox box(nullptr, nullptr, "");
        ASSERT_TRUE(box.Login("8001", "1234"));
        if (when == kWithTheTaggedReplyToDone) {
          // This check starts the IDLE and finds nothing, hence 25. The fetchFast that follows
          // must send DONE before its own command, and the server answers that DONE with the news
          // in front.
          EXPECT_EQ(box.CheckForNewMessages(), "25");
          CreateZYNimapMailGateway()->fetchFast(MailBoxTestPeer::Stream(box));
        }
        std::string count;
        EXPECT_TRUE(plat_test::WaitUntil([&] { return (count = box.CheckForNewMessages()) == "26"; })) << count;
        EXPECT_TRUE(box.Logout());
        FakeResult r = fake.Finish();
        EXPECT_TRUE(r.ok) << r.error;
      }
    }
  }
}

// A server may end the IDLE itself with the command's tagged reply: the
// stream is then not idling, and the check's ping sends no DONE to a server
// that would take it for a command.
TEST_F(MailBoxTest, AnIdleTheServerEndsItselfIsNotEndedAgain) {
  for (bool oneRead : {true, false}) {
    SCOPED_TRACE(oneRead ? "one read" : "two reads");
    FakeImapServer server;
    ScriptLogin(server, "8001", "1234", "IMAP4rev1 AUTH=LOGIN IDLE", 25);
    server.Expect("(?P<i>\\w+) IDLE");
    if (oneRead) {
      server.Send("+ idling\r\n* 26 EXISTS\r\n${i} OK IDLE terminated\r\n");
    } else {
      server.Line("+ idling").Line("* 26 EXISTS").Line("${i} OK IDLE terminated");
    }
    // The script names every command up to LOGOUT instead of using ServeRest, so a DONE sent
    // before the NOOP does not match and fails the test.
    server.Expect("(?P<n>\\w+) NOOP").Line("${n} OK").Expect("(?P<o>\\w+) LOGOUT").Line("* BYE bye").Line("${o} OK");
    ASSERT_TRUE(server.Start());
    UseServer(server);
    MailBox box(nullptr, nullptr, "");
    ASSERT_TRUE(box.Login("8001", "1234"));
    struct mail_stream* stream = MailBoxTestPeer::Stream(box);
    ASSERT_EQ(imap_idle(stream), 1);
    // The wait until all three lines are there reads them all.
    EXPECT_TRUE(plat_test::WaitUntil([&] { return imap_idle_wait(stream, 0, 500) == 1 && !imap_is_idling(stream); }));
    // The ping the check makes after news: a NOOP, no DONE first.
    EXPECT_TRUE(CreateZYNimapMailGateway()->checkMessages(stream, nullptr));
    // Only the number is compared. The space after it is included so that a longer number starting
    // with 26 would not pass.
    EXPECT_EQ(box.GetNumMessagesText().substr(0, 3), "26 ");
    box.Logout();
    FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << r.error;
  }
}

TEST_F(MailBoxTest, WhileNothingArrivesTheStreamStaysIdlingAndSendsNothing) {
  FakeImapServer server;
  ScriptLogin(server, "8001", "1234", "IMAP4rev1 AUTH=LOGIN IDLE", 3);
  // One IDLE is all the script allows before DONE. Five checks in a row must therefore share it; a
  // second IDLE or a NOOP from any of them would break the script.
  server.Expect("(?P<i>\\w+) IDLE")
      .Line("+ idling")
      .Expect("DONE")
      .Line("${i} OK idle done")
      .Expect("(?P<o>\\w+) LOGOUT")
      .Line("* BYE bye")
      .Line("${o} OK done");
  ASSERT_TRUE(server.Start());
  UseServer(server);
  MailBox box(nullptr, nullptr, "");
  ASSERT_TRUE(box.Login("8001", "1234"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(box.CheckForNewMessages(), "3");
  struct mail_stream* stream = MailBoxTestPeer::Stream(box);
  EXPECT_TRUE(imap_is_idling(stream));
  // 0 means that nothing arrived in the time given, and such a wait must leave the stream idling.
  // News is reported as 1.
  EXPECT_EQ(imap_idle_wait(stream, 0, 500), 0);
  EXPECT_TRUE(imap_is_idling(stream));
  EXPECT_TRUE(box.Logout());
  FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

// Refused: a tagged answer; nothing is idling and no DONE follows.
TEST_F(MailBoxTest, ARefusedIdleFailsTheCheckAndIsLogged) {
  // NO and BAD must have the same effect. LOGOUT is the next command the script accepts, so the
  // check may neither send DONE nor fall back to a NOOP after the refusal.
  for (const char* refusal : {"${i} NO not now", "${i} BAD not now"}) {
    events_.Clear();
    FakeImapServer server;
    ScriptLogin(server, "8001", "1234", "IMAP4rev1 AUTH=LOGIN IDLE", 3);
    server.Expect("(?P<i>\\w+) IDLE")
        .Line(refusal)
        .Expect("(?P<o>\\w+) LOGOUT")
        .Line("* BYE bye")
        .Line("${o} OK done");
    ASSERT_TRUE(server.Start());
    UseServer(server);
    MailBox box(nullptr, nullptr, "");
    ASSERT_TRUE(box.Login("8001", "1234"));
    EXPECT_EQ(box.CheckForNewMessages(), "-1") << refusal;
    EXPECT_FALSE(imap_is_idling(MailBoxTestPeer::Stream(box)));
    EXPECT_NE(lvwm_test::EventTexts(events_).find("CClient:  not now"), std::string::npos)
        << lvwm_test::EventTexts(events_);
    EXPECT_TRUE(box.Logout());
    FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << refusal << ": " << r.error;
  }
}

TEST_F(MailBoxTest, ARejectedDoneStopsTheNextCommandAndClosesTheConnection) {
  FakeImapServer server;
  ScriptLogin(server, "8001", "1234", "IMAP4rev1 AUTH=LOGIN IDLE", 3);
  // The script ends by expecting the connection to close, without a LOGOUT: after a refused DONE
  // the client drops the connection instead of sending anything more on it.
  server.Expect("(?P<i>\\w+) IDLE")
      .Line("+ idling")
      .Line("* 4 EXISTS")
      .Expect("DONE")
      .Line("${i} NO done refused")
      .ExpectEof();
  ASSERT_TRUE(server.Start());
  UseServer(server);
  MailBox box(nullptr, nullptr, "");
  ASSERT_TRUE(box.Login("8001", "1234"));
  std::string count;
  // Until the EXISTS line is read the check still gives 3. Once it is, the check sends DONE, gets
  // the NO and turns to "-1".
  EXPECT_TRUE(plat_test::WaitUntil([&] { return (count = box.CheckForNewMessages()) == "-1"; })) << count;
  EXPECT_NE(lvwm_test::EventTexts(events_).find("CClient:  done refused"), std::string::npos)
      << lvwm_test::EventTexts(events_);
  // Only the connection is gone. The box still has its stream, which is passed here without a null
  // check, and Logout on it still succeeds.
  EXPECT_EQ(imapchanges::StreamTcp(MailBoxTestPeer::Stream(box)), nullptr);
  EXPECT_TRUE(box.Logout());
  FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
  // The check pings after news, but only once the IDLE has ended properly. No NOOP among the
  // received lines shows that the refused DONE stopped it there.
  for (const std::string& line : r.received) EXPECT_EQ(line.find("NOOP"), std::string::npos) << line;
}

TEST_F(MailBoxTest, AConnectionThatBreaksWhileIdlingFailsTheCheck) {
  FakeImapServer server;
  ScriptLogin(server, "8001", "1234", "IMAP4rev1 AUTH=LOGIN IDLE", 3);
  server.Expect("(?P<i>\\w+) IDLE").Line("+ idling").Drop();
  ASSERT_TRUE(server.Start());
  UseServer(server);
  MailBox box(nullptr, nullptr, "");
  ASSERT_TRUE(box.Login("8001", "1234"));
  std::string count;
  EXPECT_TRUE(plat_test::WaitUntil([&] { return (count = box.CheckForNewMessages()) == "-1"; })) << count;
  // The failure lasts: a further check on the broken stream gives "-1" again, not the old count of
  // 3.
  EXPECT_EQ(box.CheckForNewMessages(), "-1");
  EXPECT_TRUE(box.Logout());
  server.Finish();
}

TEST_F(MailBoxTest, WithoutIdleTheCheckPings) {
  FakeImapServer server;
  ScriptLogin(server, "8001", "1234", "IMAP4rev1 AUTH=LOGIN", 3);
  // The news comes inside the reply to the NOOP, so it has been read by the time the command is
  // complete. One check is enough to go from 3 to 5, with no repeated waiting as in the IDLE
  // tests.
  server.Expect("(?P<n>\\w+) NOOP").Line("* 5 EXISTS").Line("${n} OK").ServeRest();
  ASSERT_TRUE(server.Start());
  UseServer(server);
  MailBox box(nullptr, nullptr, "");
  ASSERT_TRUE(box.Login("8001", "1234"));
  EXPECT_FALSE(imap_idle_capable(MailBoxTestPeer::Stream(box)));
  EXPECT_EQ(box.CheckForNewMessages(), "5");
  EXPECT_TRUE(box.Logout());
  FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

}  // namespace
