// Logon, probe and logoff of the session against the scripted server: the
// HMAC-MD5 logon, the cache, the dialogs and message windows the user sees,
// and what the shared credential table records.
#include <unistd.h>

#include <cstring>

#include "mail/dialogs/change_password_dlg.h"
#include "mail/imap/imap_ext.h"

#include "mail/dialogs/about_splash_dlg.h"
#include "kzss_e95.h"
#include "mail/session/tests/library_probe.h"
#include "mail/session/tests/session_fixture.h"
#include "platform/wait_until.h"
#include "test_servers.h"

using namespace sessiontest;
using vqtest::FakeImapServer;

namespace {

// The session takes its server name, host.example.com, and its version, 2.05.12, from this line.
const char kGreeting[] = "* OK host.example.com Lumivox IMAP v2.05.12 ready";
const char kServer[] = "127.0.0.1";
const char kVpim[] = "49";
const char kMailbox[] = "1234";
const char kPassword[] = "4321";
const char kChallenge[] = "<1f.2a@host.example.com>";

// Holds the server scripts, the dialog steps and the arguments of Logon that the tests share. A
// test queues its script and the user's answers first, because Logon runs the whole conversation
// and all dialogs before it returns.
class LogonTest : public SessionTest {
 protected:
  // Greeting, capabilities and the HMAC-MD5 exchange for 49 1234 / password.
  static void HmacLogon(FakeImapServer& s, const std::string& caps, const std::string& password,
                        bool accept = true) {
    HmacExchange(s, caps, password);
    if (accept) s.Line("${a} OK welcome");
    else s.Line("${a} NO Invalid credentials");
  }
  // The same up to the server's answer to the authentication (tag ${a}).
  static void HmacExchange(FakeImapServer& s, const std::string& caps, const std::string& password) {
    // The server never sees the password itself. The script derives the same eight-byte key from
    // it and checks the client's answer against that key and the challenge.
    unsigned char key[8];
    short error = 0;
    ASSERT_EQ(KZss_PwdEncrypt(const_cast<char*>(password.c_str()), key, &error), 1);
    s.Line(kGreeting)
        .Expect("(?P<c>\\w+) CAPABILITY")
        .Line("* CAPABILITY IMAP4rev1 AUTH=X_BRISKO_HMAC_MD5 " + caps)
        .Line("${c} OK done")
        .Expect("(?P<a>\\w+) AUTHENTICATE X_BRISKO_HMAC_MD5")
        .Line("+ " + vqtest::Base64(kChallenge))
        .ExpectAuth(std::string(kVpim) + kMailbox, key, kChallenge);
  }
  // After the logon: the capabilities again and INBOX selected.
  static void Selected(FakeImapServer& s, const std::string& caps, int exists) {
    // Each named group catches the tag of a client command, and the matching ${...} sends it back
    // in the reply. The names differ from those of the logon script because both run in one
    // conversation.
    s.Expect("(?P<c2>\\w+) CAPABILITY")
        .Line("* CAPABILITY IMAP4rev1 " + caps)
        .Line("${c2} OK done")
        .Expect("(?P<s>\\w+) SELECT INBOX")
        .Line("* " + std::to_string(exists) + " EXISTS")
        .Line("${s} OK [READ-WRITE] selected");
  }
  // Fills the change-password dialog and presses OK.
  void TypePasswords(const std::string& old, const std::string& fresh) {
    // The step runs when the dialog opens, after this function has returned, so the strings are
    // captured by value.
    driver_.Then([=](plat::Dialog& d) {
      Record(d);
      d.SetItemText(IDC_OLD_PASSWORD, old);
      d.SetItemText(IDC_NEW_PASSWORD, fresh);
      d.SetItemText(IDC_CONFIRM_PASSWORD, fresh);
      plat::DialogDriver::PressEnter(d);
    });
  }
  // A port where nothing listens.
  static int DeadPort() { return vqtest::FreePort(); }

  int LogonTo(CIMAPSession& session, int port, std::string password, int remember,
              unsigned flags = LOGON_QUIET | LOGON_ALT_LAYOUT, std::string server = kServer,
              int reportRefused = 1) {
    // Logon writes its results back into its arguments. Keeping them in members lets a test check
    // afterwards which server, password and remember choice the caller would be left with.
    server_ = server;
    vpim_ = kVpim;
    mailbox_ = kMailbox;
    password_ = password;
    remember_ = remember;
    return session.Logon(plat::WindowHandle(), server_, vpim_, mailbox_, password_, &remember_, port,
                         flags, reportRefused);
  }
  // Another holder of the table's entry for the user, so it outlives the
  // session under test.
  void CacheEntry(const std::string& password, int accepted = 1) {
    other_.Set("host.example.com", kServer, kVpim, kMailbox, password, accepted);
  }

  static int Count(const std::vector<std::string>& lines, const std::string& word) {
    // Counts lines that contain the word, so a word found twice in one line counts once.
    int n = 0;
    for (const auto& l : lines) n += l.find(word) != std::string::npos;
    return n;
  }
  static void NoPasswordTraced(const std::string& password) {
    // Looks only at the traces since the list was last cleared.
    for (const auto& l : Lines()) EXPECT_EQ(l.first.find(password), std::string::npos) << l.first;
  }

  std::string server_, vpim_, mailbox_, password_;
  int remember_ = 0;
  CSessionCredentials other_;
};

TEST_F(LogonTest, SilentLogonWithACachedPasswordShowsNothingAndLearnsTheServer) {
  // The fixture's own holder puts the entry into the shared table before the session exists,
  // marked as accepted.
  CacheEntry(kPassword);
  FakeImapServer server;
  HmacLogon(server, "X_BRISKO_SWITCH_R5", kPassword);
  server.ServeRest();
  ASSERT_TRUE(server.Start());
  CIMAPSession session;
  // The caller has no password: the table's is used.
  ASSERT_EQ(LogonTo(session, server.port(), "", 1), 1);
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(boxes_->Count(), 0u);
  EXPECT_EQ(password_, kPassword);
  EXPECT_EQ(remember_, 1);
  EXPECT_EQ(session.get_FQDN(), "host.example.com");
  EXPECT_EQ(session.get_Server(), kServer);
  EXPECT_EQ(session.get_SwitchType(), kSwitchR5);
  EXPECT_EQ(session.get_ServerVersion(), "2.05.12");
  EXPECT_EQ(FindSession(session.get_Stream()), &session);
  // The trace shows only the first two parts of the version, 2.05, while get_ServerVersion keeps
  // 2.05.12.
  EXPECT_TRUE(Traced("imap: FQDN <host.example.com> Version <2.05> Switch <R5>"));
  EXPECT_TRUE(Traced("imap: Online"));
  EXPECT_TRUE(Traced("imap: CRAM-MD5 Authentication"));
  // The globals carry the logon data only while a logon runs and must be empty after it.
  EXPECT_TRUE(g_LogonUser.empty());
  EXPECT_TRUE(g_LogonPassword.empty());
  EXPECT_TRUE(g_ServerFQDN.empty());
  // The port given to Logon ends up in the library's process-wide setting.
  EXPECT_EQ(probe::ImapPort(), server.port());
  EXPECT_EQ(session.HasCachedCredentials(" 127.0.0.1", "49 ", "1234", kPassword), CCredentials::eCredValid);
  session.Logoff(0);
  EXPECT_EQ(session.get_Stream(), nullptr);
  EXPECT_TRUE(session.get_Server().empty());
  vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
  // The whole conversation: the logon selects INBOX read-write, which the
  // session's fetches, flags, counts and IDLE news need.
  std::vector<std::string> commands;
  // Tags vary, so each line is cut after its first space. The answer to the challenge is a single
  // word without a tag and is noted as "(response)".
  for (const std::string& line : r.received) {
    const size_t space = line.find(' ');
    commands.push_back(space == std::string::npos ? "(response)" : line.substr(space + 1));
  }
  const std::vector<std::string> wire = {"CAPABILITY", "AUTHENTICATE X_BRISKO_HMAC_MD5", "(response)",
                                         "CAPABILITY", "SELECT INBOX", "LOGOUT"};
  EXPECT_EQ(commands, wire);
  NoPasswordTraced(kPassword);
  EXPECT_EQ(driver_.GaveUp(), 0);
}

TEST_F(LogonTest, TimeOutsComeFromTheSettingAndZeroStillBoundsAnUnboundedLibrary) {
  // A setting other than zero replaces the library's values. Without one, or with zero, only
  // library values of 0 are raised to 45, so {0, 30, 0} becomes {45, 30, 45} and {20, 20, 20}
  // stays.
  const struct {
    bool set;
    uint32_t setting;
    probe::Timeouts before, after;
  } cases[] = {
      {false, 0, {0, 0, 0}, {45, 45, 45}},
      {true, 7, {0, 0, 0}, {7, 7, 7}},
      {true, 0, {20, 20, 20}, {20, 20, 20}},
      {true, 0, {0, 30, 0}, {45, 30, 45}},
  };
  for (const auto& c : cases) {
    // A written setting stays for the rows that follow, so the row that needs it absent has to
    // come first.
    if (c.set) SetDword("TCP TIMEOUT", c.setting);
    probe::SetTimeouts(c.before);
    CIMAPSession session;
    Answer(plat::IDCANCEL);  // the connection message
    // The time-outs are in place before the connection is tried, so a port where nothing listens
    // is enough to see them.
    EXPECT_EQ(LogonTo(session, DeadPort(), kPassword, 1), 0);
    const probe::Timeouts t = probe::GetTimeouts();
    // The close time-out is taken but not kept by this library build.
    EXPECT_EQ(t.reading, c.after.reading) << c.setting;
    EXPECT_EQ(t.writing, c.after.writing) << c.setting;
  }
}

TEST_F(LogonTest, CancelAfterAnUnreachableServerRecordsNothing) {
  CIMAPSession session;
  Answer(plat::IDCANCEL);
  const int port = DeadPort();
  EXPECT_EQ(LogonTo(session, port, kPassword, 1), 0);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].layout, IDD_TIMED_MESSAGE);
  EXPECT_EQ(shown_[0].style, 1029u);  // alternative layout
  // The window may add more after the session's text, so only the beginning is compared.
  EXPECT_EQ(shown_[0].text.find(Text(1026)), 0u) << shown_[0].text;
  // A failed logon hands back an empty password but leaves the server name for the next try.
  EXPECT_TRUE(password_.empty());
  EXPECT_EQ(server_, kServer);
  EXPECT_TRUE(Traced("imap: Offline"));
  // Being unreachable says nothing about the password, so the entry is not poisoned.
  EXPECT_EQ(session.HasCachedCredentials(kServer, kVpim, kMailbox, kPassword), CCredentials::eCredEmpty);

  // The next logon is not refused at once: it tries the server again.
  shown_.clear();
  Answer(plat::IDCANCEL);
  EXPECT_EQ(LogonTo(session, port, kPassword, 1), 0);
  // A poisoned entry would have ended this second logon with a message box instead of the timed
  // window.
  EXPECT_EQ(boxes_->Count(), 0u);
  EXPECT_EQ(Layouts(), std::vector<unsigned>{IDD_TIMED_MESSAGE});
}

TEST_F(LogonTest, WithoutNetworkTheUserIsToldBeforeAnyAttempt) {
  // With loopback as the only interface the network check fails, even though the test server's
  // address would be a loopback one.
  interfaces_ = {{"lo", 0x49}};
  CIMAPSession session;
  Answer(plat::IDCANCEL);
  EXPECT_EQ(LogonTo(session, DeadPort(), kPassword, 1, 0), 0);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].style, 1024u);
  EXPECT_EQ(shown_[0].text.find(Text(1007)), 0u);
  EXPECT_FALSE(TracedPart("Can't connect"));
}

TEST_F(LogonTest, ATypedPasswordOtherThanTheCachedOneIsRefusedWithoutTheServer) {
  CacheEntry(kPassword);
  CIMAPSession session;
  // The three steps are used up in order: the logon dialog, the refusal, and the logon dialog once
  // more.
  TypeLogon(kServer, kVpim, kMailbox, "9999");
  Answer(plat::IDOK);      // the refusal: try again
  Answer(plat::IDCANCEL);  // the logon dialog again
  // With no server, mailbox or password from the caller, the values can only come from the dialog.
  server_ = vpim_ = mailbox_ = "";
  password_.clear();
  remember_ = 0;
  EXPECT_EQ(session.Logon(plat::WindowHandle(), server_, vpim_, mailbox_, password_, &remember_,
                          DeadPort(), LOGON_QUIET, 1),
            0);
  ASSERT_EQ(shown_.size(), 3u);
  EXPECT_EQ(shown_[0].layout, IDD_LOGON);
  EXPECT_EQ(shown_[1].layout, IDD_TIMED_MESSAGE);
  EXPECT_EQ(shown_[1].text.find(Text(1003)), 0u) << shown_[1].text;
  EXPECT_EQ(shown_[1].style, 1024u);
  EXPECT_EQ(shown_[2].layout, IDD_LOGON);
  EXPECT_FALSE(TracedPart("Can't connect"));  // never dialled
  EXPECT_TRUE(server_.empty());
  // The refusal is recorded: the entry is poisoned for everyone.
  std::string fqdn, password;
  // Read through the fixture's holder, which still has the entry after the session's attempt. The
  // table held 4321 as accepted, and typing 9999 was enough to mark it, without any connection.
  EXPECT_EQ(other_.Get(fqdn, kServer, kVpim, kMailbox, password), CCredentials::eCredPoisoned);
}

TEST_F(LogonTest, AServerRefusalPoisonsTheEntryAndTheNextLogonFailsAtOnce) {
  FakeImapServer server;
  HmacLogon(server, "", kPassword, false);
  server.ServeRest();
  ASSERT_TRUE(server.Start());
  CIMAPSession session;
  // OK on the refusal leads to the logon dialog, and Cancel there ends the attempt. The session
  // keeps the poisoned entry for the second half of the test.
  Answer(plat::IDOK);      // the refusal: try again
  Answer(plat::IDCANCEL);  // the logon dialog
  EXPECT_EQ(LogonTo(session, server.port(), kPassword, 1), 0);
  ASSERT_EQ(Layouts(), (std::vector<unsigned>{IDD_TIMED_MESSAGE, IDD_LOGON}));
  EXPECT_EQ(shown_[0].text.find(Text(1003)), 0u) << shown_[0].text;
  EXPECT_EQ(session.HasCachedCredentials(kServer, kVpim, kMailbox, kPassword), CCredentials::eCredPoisoned);
  EXPECT_TRUE(server.Finish().ok);

  // The server is finished by now, so each row must fail from the table alone. The alternative
  // layout selects text 1038, the plain one 1018, and a report value of 0 suppresses the box
  // without changing the result.
  const struct {
    unsigned flags;
    int report;
    std::vector<std::string> boxes;
  } cases[] = {
      {LOGON_QUIET | LOGON_ALT_LAYOUT, 1, {Text(1038)}},
      {0, 1, {Text(1018)}},
      {0, 0, {}},
  };
  for (const auto& c : cases) {
    boxes_->Clear();
    shown_.clear();
    EXPECT_EQ(LogonTo(session, server.port(), kPassword, 1, c.flags, kServer, c.report), 0);
    EXPECT_EQ(BoxTexts(), c.boxes);
    EXPECT_TRUE(shown_.empty());
  }
  // Logging off lets the poisoned entry go.
  session.Logoff(0);
  EXPECT_EQ(session.HasCachedCredentials(kServer, kVpim, kMailbox, kPassword), CCredentials::eCredEmpty);
  EXPECT_EQ(driver_.GaveUp(), 0);
}

TEST_F(LogonTest, ARejectedCachedPasswordIsReportedAndEndsTheAttempt) {
  CacheEntry(kPassword);
  FakeImapServer server;
  HmacLogon(server, "", kPassword, false);
  server.ServeRest();
  ASSERT_TRUE(server.Start());
  CIMAPSession session;
  Answer(plat::IDOK);  // the refusal message window
  // The caller gives no password, so the table's is sent. When the server refuses it, no logon
  // dialog follows even though the window was answered with OK.
  EXPECT_EQ(LogonTo(session, server.port(), "", 0), 0);
  EXPECT_EQ(Layouts(), std::vector<unsigned>{IDD_TIMED_MESSAGE});
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{Text(1016)});
  std::string fqdn, password;
  // The refusal reaches the fixture's holder too, because both share one entry.
  EXPECT_EQ(other_.Get(fqdn, kServer, kVpim, kMailbox, password), CCredentials::eCredPoisoned);
  EXPECT_TRUE(server.Finish().ok);
}

TEST_F(LogonTest, TypedLogonThroughTheGateWithASplashAndPrime) {
  // The typed name ends in .invalid and cannot be resolved, so the logon reaches the local test
  // server only because this setting turns the connection away from that name.
  SetDword("TCPIPGATE", 1);
  FakeImapServer server;
  HmacLogon(server, "", kPassword);
  server.ServeRest();
  ASSERT_TRUE(server.Start());
  CIMAPSession session;
  TypeLogon("mail.example.invalid", kVpim, kMailbox, kPassword);
  bool splash = false;
  // Called when the code under test sleeps, so the flag shows that the two seconds checked below
  // were really waited for.
  driver_.OnSleep([&](uint32_t) { splash = true; });
  EXPECT_EQ(LogonTo(session, server.port(), "", 0, LOGON_PRIME, ""), 1);
  EXPECT_EQ(Layouts(), std::vector<unsigned>{IDD_LOGON});
  EXPECT_TRUE(splash);
  EXPECT_EQ(driver_.Slept(), 2000u);
  EXPECT_TRUE(Traced("imap: TCPIPGate - IMAP protocol"));
  EXPECT_EQ(server_, "mail.example.invalid");
  EXPECT_EQ(session.get_Server(), "mail.example.invalid");
  EXPECT_EQ(session.HasCachedCredentials(server_, kVpim, kMailbox, kPassword), CCredentials::eCredValid);
  session.Logoff(1);  // aborted: no LOGOUT reaches the server
  EXPECT_EQ(session.get_Stream(), nullptr);
  // The session was the only holder, so the entry goes with it, aborted or not.
  EXPECT_EQ(session.HasCachedCredentials(server_, kVpim, kMailbox, kPassword), CCredentials::eCredEmpty);
  vqtest::FakeResult r = server.Finish();
  EXPECT_EQ(Count(r.received, "LOGOUT"), 0);
  // The single fetch of all messages comes from LOGON_PRIME.
  EXPECT_EQ(Count(r.received, "FETCH 1:* "), 1);
}

TEST_F(LogonTest, TheTypedPasswordIsGoneFromTheDialogAndTheGlobalsOnceTheLogonEnds) {
  // Both outcomes have to clean up: an accepted logon returns from the dialog directly, a refused
  // one goes through the refusal window first.
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    FakeImapServer server;
    HmacLogon(server, "", kPassword, accept);
    server.ServeRest();
    ASSERT_TRUE(server.Start());
    CIMAPSession session;
    TypeLogon(kServer, kVpim, kMailbox, kPassword);
    if (!accept) Answer(plat::IDCANCEL);  // the refusal: give up
    int ends = 0;
    // The hook must overwrite this value; if it never ran, the comparison with the empty string
    // would fail.
    std::string left = "unseen";
    mailsession::SetLogonDialogEndHookForTesting([&](const CLogonDlg& d) {
      ++ends;
      left = d.m_strPassword;
    });
    const int ok = LogonTo(session, server.port(), "", 0, LOGON_QUIET);
    // The hook refers to locals of this loop pass, so it is taken out before they go.
    mailsession::SetLogonDialogEndHookForTesting(nullptr);
    EXPECT_EQ(ok, accept ? 1 : 0);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(left, "");
    EXPECT_TRUE(g_LogonPassword.empty());
    EXPECT_TRUE(g_LogonUser.empty());
    // The caller keeps the password only when it was accepted.
    EXPECT_EQ(password_, accept ? kPassword : "");
    session.Logoff(0);
    EXPECT_TRUE(server.Finish().ok);
  }
  EXPECT_EQ(driver_.GaveUp(), 0);
}

TEST_F(LogonTest, ServerCodeOneOffersThePasswordChangeAndQuitClosesTheStream) {
  FakeImapServer server;
  // The script is written out here instead of using HmacLogon, because the coded line has to come
  // between the client's answer and the final OK.
  unsigned char key[8];
  short error = 0;
  ASSERT_EQ(KZss_PwdEncrypt(const_cast<char*>(kPassword), key, &error), 1);
  server.Line(kGreeting)
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 AUTH=X_BRISKO_HMAC_MD5")
      .Line("${c} OK done")
      .Expect("(?P<a>\\w+) AUTHENTICATE X_BRISKO_HMAC_MD5")
      .Line("+ " + vqtest::Base64(kChallenge))
      .ExpectAuth(std::string(kVpim) + kMailbox, key, kChallenge)
      .Line("* NO [1] Your password has expired")
      .Line("${a} OK welcome")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  CIMAPSession session;
  Answer(plat::IDCANCEL);
  // The server accepts the logon, yet the result is 0: Cancel on the demand to change the password
  // gives the connection up.
  EXPECT_EQ(LogonTo(session, server.port(), kPassword, 1), 0);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].style, 1030u);
  EXPECT_EQ(shown_[0].text.find("Your password has expired"), 0u) << shown_[0].text;
  EXPECT_EQ(session.get_Stream(), nullptr);
  // Not a refusal: the server took the credentials.
  EXPECT_EQ(session.HasCachedCredentials(kServer, kVpim, kMailbox, kPassword), CCredentials::eCredEmpty);
  EXPECT_TRUE(server.Finish().ok);
}

TEST_F(LogonTest, ProbeLearnsNameVersionAndSwitchAndClosesAgain) {
  // The first greeting has no version and yields 1.05. The second shows the name put into lower
  // case and 2.10.3 shortened to 2.10. In the third the name has no dot, so the server address is
  // used, and v3.1 is not taken as a version.
  const struct {
    std::string greeting, caps, line;
  } cases[] = {
      {"* OK mail.example.com Lumivox ready", "X_BRISKO_SWITCH_OTHER",
       "imap: FQDN <mail.example.com> Version <1.05> Switch <non-Brisko>"},
      {"* OK Mail.Example.COM LUMIVOX IMAP v2.10.3 ready", "",
       "imap: FQDN <mail.example.com> Version <2.10> Switch <not specified>"},
      {"* OK nodots Lumivox v3.1 ready", "X_BRISKO_SWITCH_R5",
       "imap: FQDN <127.0.0.1> Version <1.05> Switch <R5>"},
  };
  for (const auto& c : cases) {
    FakeImapServer server;
    server.Line(c.greeting)
        .Expect("(?P<c>\\w+) CAPABILITY")
        .Line("* CAPABILITY IMAP4rev1 " + c.caps)
        .Line("${c} OK done")
        .ServeRest();
    ASSERT_TRUE(server.Start());
    CIMAPSession session;  // links the library, which then takes the port
    probe::SetImapPort(server.port());
    Lines().clear();
    // The probe is asked for port 143 but follows the library's port set above, which is how it
    // reaches the test server.
    EXPECT_EQ(session.ProbeServer(kServer, 143), 1) << c.greeting;
    EXPECT_TRUE(Traced(c.line)) << c.greeting;
    EXPECT_EQ(session.get_Stream(), nullptr);
    // Probing borrows the same globals as a logon and has to leave them empty.
    EXPECT_TRUE(g_ServerFQDN.empty());
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Count(r.received, "491234"), 0);  // anonymous, never the user's
  }
}

TEST_F(LogonTest, AGarbageGreetingOrADroppedConnectionEndsCleanly) {
  // The empty string stands for a connection dropped without any greeting.
  const char* greetings[] = {"HELLO THERE", "* BYE go away", ""};
  for (const char* g : greetings) {
    // Three greetings, each met by a probe and by a logon, make six runs. The probe fails
    // silently, so only the logon queues an answer for a window.
    for (bool probing : {true, false}) {
      FakeImapServer server;
      if (*g) server.Line(g);
      server.Drop();
      ASSERT_TRUE(server.Start());
      CIMAPSession session;
      probe::SetImapPort(server.port());
      shown_.clear();
      if (probing) {
        EXPECT_EQ(session.ProbeServer(kServer, 143), 0) << g;
      } else {
        Answer(plat::IDCANCEL);
        EXPECT_EQ(LogonTo(session, server.port(), kPassword, 1), 0) << g;
        EXPECT_EQ(Layouts(), std::vector<unsigned>{IDD_TIMED_MESSAGE}) << g;
      }
      EXPECT_EQ(session.get_Stream(), nullptr);
      server.Finish();
    }
  }
  EXPECT_EQ(driver_.GaveUp(), 0);
}

TEST_F(LogonTest, ServerCodeOneLeadsThroughAPasswordChangeToALogonWithTheNewPassword) {
  FakeImapServer server;
  unsigned char key[8];
  short error = 0;
  ASSERT_EQ(KZss_PwdEncrypt(const_cast<char*>(kPassword), key, &error), 1);
  // Six digits satisfy the minimum of 4 that the script announces later, so the dialog has no
  // reason to turn the new password down.
  const char kNew[] = "572946";
  server.Line(kGreeting)
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 AUTH=X_BRISKO_HMAC_MD5")
      .Line("${c} OK done")
      .Expect("(?P<a>\\w+) AUTHENTICATE X_BRISKO_HMAC_MD5")
      .Line("+ " + vqtest::Base64(kChallenge))
      .ExpectAuth(std::string(kVpim) + kMailbox, key, kChallenge)
      .Line("* NO [1] Your password has expired")
      .Line("${a} OK welcome");
  Selected(server, "", 0);
  // The change happens on the connection already logged on, after INBOX is selected. The session
  // first asks for the minimum length, then sends the change once the server says to go ahead.
  server.Expect("(?P<t>[0-9a-f]{8}) X_BRISKO_FETCH_ZYN_SYSTEM MIN_PSSWDLEN")
      .Line("* MIN_PSSWDLEN 4")
      .Line("${t} OK done")
      .Expect("(?P<u>[0-9a-f]{8}) X_BRISKO_CHANGEPSSWD")
      .Line("+ go ahead")
      .ExpectChangePassword(kPassword, kNew)
      .Line("${u} OK password changed")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  CIMAPSession session;
  Answer(plat::IDOK);  // the server's notice: change it
  // The first attempt is stopped on this side with text 1040, since 1111 is not the password just
  // used. The dialog then returns for the second step.
  TypePasswords("1111", kNew);  // a wrong old password: nothing is sent
  TypePasswords(kPassword, kNew);
  ASSERT_EQ(LogonTo(session, server.port(), kPassword, 1), 1);
  EXPECT_EQ(Layouts(), (std::vector<unsigned>{IDD_TIMED_MESSAGE, IDD_CHANGE_PASSWORD, IDD_CHANGE_PASSWORD}));
  EXPECT_EQ(shown_[0].style, 1030u);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{Text(1040), Text(1004)}));
  // The new password has to reach all three places: the caller's argument, the session and the
  // shared table.
  EXPECT_EQ(password_, kNew);
  EXPECT_EQ(session.get_Password(), kNew);
  EXPECT_EQ(session.HasCachedCredentials(kServer, kVpim, kMailbox, kNew), CCredentials::eCredValid);
  session.Logoff(0);
  vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
  // One request for two filled-in dialogs proves that the wrong old password was never sent.
  EXPECT_EQ(Count(r.received, "X_BRISKO_CHANGEPSSWD"), 1);
  NoPasswordTraced(kNew);
  EXPECT_EQ(driver_.GaveUp(), 0);
}

TEST_F(LogonTest, PingKeepsTheConnectionEveryFifteenMinutesAndHoldsOffAfterABreak) {
  SetDword("MWI", 1);
  CacheEntry(kPassword);
  FakeImapServer server;
  HmacLogon(server, "", kPassword);
  Selected(server, "", 0);
  // The first fetch is the one LOGON_PRIME asks for. The first NOOP brings news of two messages
  // and so a second fetch, and at the next NOOP the server drops the connection.
  server.Expect("(?P<f>\\w+) (UID )?FETCH .*")
      .Line("${f} OK fetched")
      .Expect("(?P<n>\\w+) NOOP")
      .Line("* 2 EXISTS")
      .Line("${n} OK noop")
      .Expect("(?P<g>\\w+) (UID )?FETCH .*")
      .Line("${g} OK fetched")
      .Expect("(?P<n2>\\w+) NOOP")
      .Drop();
  ASSERT_TRUE(server.Start());
  CIMAPSession session;
  ASSERT_EQ(LogonTo(session, server.port(), "", 1, LOGON_QUIET | LOGON_PRIME), 1);
  int changed = -1;
  Lines().clear();
  // 45 minutes is taken as 15.
  plat::DialogDriver::AdvanceTime(14 * 60000);
  // Only 14 minutes have passed, so Ping answers 1 without sending anything and reports no change.
  EXPECT_EQ(session.Ping(&changed, 45), 1);
  EXPECT_EQ(changed, 0);
  EXPECT_FALSE(Traced("imap: Ping"));
  // This brings the clock to 900001 ms, one past fifteen minutes. The caller's 45 would not be due
  // yet, so the NOOP proves the cap.
  plat::DialogDriver::AdvanceTime(60000 + 1);
  EXPECT_EQ(session.Ping(&changed, 45), 1);
  EXPECT_TRUE(Traced("imap: Ping"));
  EXPECT_EQ(changed, 1);  // the server told of new messages
  EXPECT_TRUE(Traced("imap: Update messages"));
  // The indicator came up at the first ping and shows the new count.
  ASSERT_EQ(host_.calls.size(), 2u);
  // The fake host records its calls as text. An add with count 0 followed by a modify shows that
  // one icon was updated, not two created.
  EXPECT_EQ(host_.calls[0].rfind("add 1234: 0 t1014", 0), 0u) << host_.calls[0];
  EXPECT_EQ(host_.calls[1].rfind("modify 1234:", 0), 0u) << host_.calls[1];

  // The connection breaks at the next ping: offline, and no reconnection
  // for a while, without sleeping.
  plat::DialogDriver::AdvanceTime(15 * 60000 + 1);
  Lines().clear();
  EXPECT_EQ(session.Ping(&changed, 15), 0);
  EXPECT_TRUE(Traced("imap: Offline"));
  EXPECT_EQ(driver_.Slept(), 0u);
  // A ping right after the break answers 0 without trying, so a dead server does not hold up the
  // caller each time.
  EXPECT_EQ(session.Ping(&changed, 15), 0);
  EXPECT_FALSE(Traced("imap: Reconnecting..."));
  // The clock moves on by 70536 ms in all, enough for the hold-off to have passed.
  plat::DialogDriver::AdvanceTime(5000 + 0x10000);
  EXPECT_EQ(session.Ping(&changed, 15), 0);  // the server is gone
  EXPECT_TRUE(Traced("imap: Reconnecting..."));
  // A connection that fails is not a refused password. Poisoning the entry here would lock out the
  // other holders because of a network fault.
  EXPECT_FALSE(Traced("imap: Logon rejected, poisoning credentials"));
  std::string fqdn, password;
  EXPECT_EQ(other_.Get(fqdn, kServer, kVpim, kMailbox, password), CCredentials::eCredValid);
  EXPECT_EQ(g_SessionBusy, -1);
  vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(LogonTest, PingIdlesAndRenewsTheIdleEachInterval) {
  CacheEntry(kPassword);
  FakeImapServer server;
  // IDLE is offered in both capability answers, before and after the logon.
  HmacLogon(server, "IDLE", kPassword);
  Selected(server, "IDLE", 0);
  // The first IDLE lasts until the interval runs out and DONE ends it. The second brings news, and
  // the client must leave it before it may send its fetch.
  server.Expect("(?P<i>\\w+) IDLE")
      .Line("+ idling")
      .Expect("DONE")
      .Line("${i} OK done idling")
      .Expect("(?P<j>\\w+) IDLE")
      .Line("+ idling")
      .Line("* 4 EXISTS")
      .Expect("DONE")
      .Line("${j} OK done idling")
      .Expect("(?P<f>\\w+) (UID )?FETCH .*")
      .Line("${f} OK fetched")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  CIMAPSession session;
  ASSERT_EQ(LogonTo(session, server.port(), "", 1, LOGON_QUIET), 1);
  int changed = -1;
  // The first ping starts the IDLE and returns at once.
  EXPECT_EQ(session.Ping(&changed, 15), 1);
  EXPECT_EQ(imap_is_idling(session.get_Stream()), 1);
  Lines().clear();
  EXPECT_EQ(session.Ping(&changed, 15), 1);
  // Within the interval a running IDLE is left alone.
  EXPECT_FALSE(Traced("imap: Idle"));
  plat::DialogDriver::AdvanceTime(15 * 60000 + 1);
  // One millisecond past fifteen minutes the old IDLE is closed and a new one begun.
  EXPECT_EQ(session.Ping(&changed, 15), 1);
  EXPECT_TRUE(Traced("imap: Idle"));
  // The server's news arrives while idling.
  EXPECT_TRUE(plat_test::WaitUntil([&] { return session.Ping(&changed, 15) == 1 && changed == 1; }));
  // The news comes over the socket at a time of its own, so the wait above repeats Ping until it
  // reports the change.
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(Traced("imap: Update messages"));
  // A dialog that suspends IDLE ends it and keeps Ping away.
  session.SuspendIdle();
  EXPECT_EQ(imap_is_idling(session.get_Stream()), 0);
  session.ResumeIdle();
  session.Logoff(0);
  vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(LogonTest, ALogonForAnotherServerVpimOrMailboxLogsOffFirst) {
  // Each of the first three rows changes one part of the identity and must lose the connection;
  // the last changes nothing and must keep it.
  const struct {
    const char* what;
    std::string server, vpim, mailbox;
  } cases[] = {
      {"server", "mail.example.invalid", kVpim, kMailbox},
      {"vpim", kServer, "48", kMailbox},
      {"mailbox", kServer, kVpim, "1235"},
      {"same", kServer, kVpim, kMailbox},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool same = std::string(c.what) == "same";
    // The table refuses the other user at once, so the second logon needs
    // no server: it succeeds only on a stream still open.
    CSessionCredentials refused;
    // The last argument, 0, records the credentials as not accepted, which poisons the entry for
    // that user.
    if (!same) refused.Set("", c.server, c.vpim, c.mailbox, kPassword, 0);
    FakeImapServer server;
    HmacLogon(server, "", kPassword);
    Selected(server, "", 0);
    server.ServeRest();
    ASSERT_TRUE(server.Start());
    CIMAPSession session;
    ASSERT_EQ(LogonTo(session, server.port(), kPassword, 1), 1);
    // Remembered so that the last row can tell the same connection from a fresh one.
    MAILSTREAM* const first = session.get_Stream();
    ASSERT_NE(first, nullptr);
    boxes_->Clear();

    server_ = c.server;
    vpim_ = c.vpim;
    mailbox_ = c.mailbox;
    password_ = kPassword;
    remember_ = 1;
    // Called directly, since LogonTo would put the fixture's vpim and mailbox back into the
    // arguments.
    const int ok = session.Logon(plat::WindowHandle(), server_, vpim_, mailbox_, password_, &remember_,
                                 server.port(), LOGON_QUIET | LOGON_ALT_LAYOUT, 1);
    if (same) {
      EXPECT_EQ(ok, 1);
      EXPECT_EQ(session.get_Stream(), first);
      EXPECT_EQ(boxes_->Count(), 0u);
      session.Logoff(0);
    } else {
      // The old stream is closed before the table is asked, so after the refusal the session has
      // no connection at all.
      EXPECT_EQ(ok, 0);
      EXPECT_EQ(session.get_Stream(), nullptr);
      EXPECT_EQ(BoxTexts(), std::vector<std::string>{Text(1038)});
    }
    EXPECT_TRUE(shown_.empty());
    // One logon on the wire, ended by the one LOGOUT.
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << r.error;
    ASSERT_FALSE(r.received.empty());
    // In the last row the LOGOUT comes from the explicit Logoff, in the others from the second
    // logon.
    EXPECT_NE(r.received.back().find("LOGOUT"), std::string::npos) << r.received.back();
    EXPECT_EQ(Count(r.received, "LOGOUT"), 1);
    EXPECT_EQ(Count(r.received, "AUTHENTICATE"), 1);
  }
  EXPECT_EQ(driver_.GaveUp(), 0);
}

TEST_F(LogonTest, ServerNoticeCodesShowASelfClosingNoticeOnlyOnAFreshLoudLogon) {
  // The notice appears without LOGON_QUIET and with a password not taken from the table. Layout
  // and priming make no difference, and the last row shows that a valid cached entry silences it
  // even with flags of 0.
  const struct {
    int code;
    unsigned flags;
    bool cached;  // the table holds a valid entry for the user
    bool answered;  // the user answers Cancel before the time-out
    bool notice;
  } cases[] = {
      {100, 0, false, false, true},
      {101, LOGON_ALT_LAYOUT, false, true, true},
      {103, 0, false, true, true},
      {101, LOGON_PRIME, false, false, true},
      {100, LOGON_QUIET, false, false, false},
      {103, LOGON_QUIET | LOGON_ALT_LAYOUT, false, false, false},
      {101, 0, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " flags " << c.flags << " cached " << c.cached);
    CSessionCredentials holder;
    // The holder lives for one pass of the loop, so the entry cannot turn later rows into cached
    // logons.
    if (c.cached) holder.Set("host.example.com", kServer, kVpim, kMailbox, kPassword, 1);
    FakeImapServer server;
    HmacExchange(server, "", kPassword);
    server.Line("* NO [" + std::to_string(c.code) + "] Your password expires in 3 days").Line("${a} OK welcome");
    Selected(server, "", 0);
    server.ServeRest();
    ASSERT_TRUE(server.Start());
    shown_.clear();
    if (c.notice) {
      // Without an answer the notice has to last exactly ten seconds: 9999 ms in this step leave
      // it open, and the one added by the next step closes it.
      driver_.Then([&](plat::Dialog& d) {
        Record(d);
        if (c.answered) d.EndDialog(plat::IDCANCEL);
        else plat::DialogDriver::AdvanceTime(9999);
      });
      if (!c.answered)
        driver_.Then([](plat::Dialog& d) {
          EXPECT_FALSE(d.Ended());
          plat::DialogDriver::AdvanceTime(1);  // the notice ends itself
        });
    }
    CIMAPSession session;
    // Its answer, whatever it is, does not stop the logon.
    EXPECT_EQ(LogonTo(session, server.port(), c.cached ? "" : kPassword, 1, c.flags), 1);
    EXPECT_NE(session.get_Stream(), nullptr);
    // Steps left over would mean that an expected notice never opened.
    EXPECT_TRUE(driver_.StepsDone());
    if (c.notice) {
      ASSERT_EQ(Layouts(), std::vector<unsigned>{IDD_TIMED_MESSAGE});
      EXPECT_EQ(shown_[0].style, 1027u);
      EXPECT_EQ(shown_[0].timeoutMs, 10000u);
      EXPECT_EQ(shown_[0].text.find("Your password expires in 3 days"), 0u) << shown_[0].text;
    } else {
      EXPECT_TRUE(shown_.empty());
    }
    session.Logoff(0);
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << r.error;
  }
  EXPECT_EQ(driver_.GaveUp(), 0);
}

TEST_F(LogonTest, MailboxCodesFiveToEightAskAndCancelUnlessAnsweredOK) {
  // The style follows the flags, not the code: LOGON_ALT_LAYOUT or LOGON_NO_REMEMBER gives 1037,
  // all others 1028. Code 5 appears with both styles.
  const struct {
    int code;
    unsigned flags;
    int answer;
    unsigned style;
  } cases[] = {
      {5, LOGON_QUIET, plat::IDOK, 1028},
      {6, LOGON_QUIET | LOGON_ALT_LAYOUT, plat::IDCANCEL, 1037},
      {7, LOGON_NO_REMEMBER, plat::IDOK, 1037},
      {8, 0, plat::IDCANCEL, 1028},
      {5, LOGON_ALT_LAYOUT, plat::IDOK, 1037},
      {6, LOGON_QUIET | LOGON_NO_REMEMBER, plat::IDCANCEL, 1037},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << " flags " << c.flags << " answer " << c.answer);
    FakeImapServer server;
    HmacExchange(server, "", kPassword);
    // Here the code comes in the tagged NO, so the logon itself fails. In the notice test above it
    // came in an untagged line before an OK.
    server.Line("${a} NO [" + std::to_string(c.code) + "] Mailbox is locked");
    server.ServeRest();
    ASSERT_TRUE(server.Start());
    shown_.clear();
    // Without remembering the password the logon dialog comes first.
    const bool typed = (c.flags & LOGON_NO_REMEMBER) != 0;
    if (typed) TypeLogon(kServer, kVpim, kMailbox, kPassword);
    Answer(c.answer);
    if (c.answer == plat::IDOK) Answer(plat::IDCANCEL);  // asked again: the logon dialog
    CIMAPSession session;
    EXPECT_EQ(LogonTo(session, server.port(), kPassword, 1, c.flags), 0);
    std::vector<unsigned> layouts;
    if (typed) layouts.push_back(IDD_LOGON);
    layouts.push_back(IDD_TIMED_MESSAGE);
    if (c.answer == plat::IDOK) layouts.push_back(IDD_LOGON);
    ASSERT_EQ(Layouts(), layouts);
    // When the logon dialog came first the question is the second window shown.
    const Shown& question = shown_[typed ? 1 : 0];
    EXPECT_EQ(question.style, c.style);
    // Zero means no time-out: the question waits for an answer, unlike the ten-second notices.
    EXPECT_EQ(question.timeoutMs, 0u);
    EXPECT_EQ(question.text.find("Mailbox is locked"), 0u) << question.text;
    EXPECT_TRUE(driver_.StepsDone());
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << r.error;
    // Answering OK does not send the same credentials again; it only brings back the logon dialog.
    EXPECT_EQ(Count(r.received, "AUTHENTICATE"), 1);
  }
  EXPECT_EQ(driver_.GaveUp(), 0);
}

TEST_F(LogonTest, NoRememberHidesTheChoiceAndAlwaysAsks) {
  const struct {
    unsigned flags;
    int rememberIn;
    int showRemember;
    int rememberOut;
  } cases[] = {
      // Remembering asked for, and still the dialog comes and forgets it.
      {LOGON_QUIET | LOGON_NO_REMEMBER, 1, 0, 0},
      // The usual dialog offers the choice and the user takes it.
      {LOGON_QUIET, 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags);
    FakeImapServer server;
    HmacLogon(server, "", kPassword);
    Selected(server, "", 0);
    server.ServeRest();
    ASSERT_TRUE(server.Start());
    shown_.clear();
    bool clicked = false;
    // Only the password is typed, as the other fields are filled from the arguments of Logon.
    driver_.Then([&](plat::Dialog& d) {
      Record(d);
      d.SetItemText(IDC_LOGON_PASSWORD, kPassword);
      // Click answers false when the box cannot be clicked, which tells a hidden choice from one
      // that was merely left unticked.
      clicked = plat::DialogDriver::Click(d, IDC_LOGON_REMEMBER);
      plat::DialogDriver::PressEnter(d);
    });
    CIMAPSession session;
    EXPECT_EQ(LogonTo(session, server.port(), "", c.rememberIn, c.flags), 1);
    ASSERT_EQ(Layouts(), std::vector<unsigned>{IDD_LOGON});
    EXPECT_EQ(shown_[0].showRemember, c.showRemember);
    EXPECT_EQ(shown_[0].rememberVisible, c.showRemember != 0);
    EXPECT_EQ(clicked, c.showRemember != 0);
    // In the first row the caller's 1 comes back as 0, so the caller does not go on to remember a
    // password the user was not allowed to save.
    EXPECT_EQ(remember_, c.rememberOut);
    session.Logoff(0);
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << r.error;
  }
  EXPECT_EQ(driver_.GaveUp(), 0);
}

TEST_F(LogonTest, NoRememberShowsTheAlternativeStyles) {
  enum class Kind { kNoNetwork, kNoServer, kPasswordChange };
  // Each situation runs twice, and LOGON_NO_REMEMBER alone must move the style from 1024 to 1029
  // or from 1025 to 1030.
  const struct {
    Kind kind;
    unsigned flags;
    unsigned style;
  } cases[] = {
      {Kind::kNoNetwork, 0, 1024},      {Kind::kNoNetwork, LOGON_NO_REMEMBER, 1029},
      {Kind::kNoServer, 0, 1024},       {Kind::kNoServer, LOGON_NO_REMEMBER, 1029},
      {Kind::kPasswordChange, 0, 1025}, {Kind::kPasswordChange, LOGON_NO_REMEMBER, 1030},
  };
  // The loop overwrites the fixture's interfaces, so the working list is kept for the rows that
  // need a network.
  const std::vector<mailsession::NetInterface> up = interfaces_;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " flags " << c.flags);
    interfaces_ = c.kind == Kind::kNoNetwork ? std::vector<mailsession::NetInterface>{{"lo", 0x49}} : up;
    FakeImapServer server;
    // The dead port serves the first two kinds. Only the password change needs a server that
    // answers, and it replaces the port.
    int port = DeadPort();
    if (c.kind == Kind::kPasswordChange) {
      HmacExchange(server, "", kPassword);
      server.Line("* NO [1] Your password has expired").Line("${a} OK welcome").ServeRest();
      ASSERT_TRUE(server.Start());
      port = server.port();
    }
    shown_.clear();
    const bool noRemember = (c.flags & LOGON_NO_REMEMBER) != 0;
    // The network check comes before the dialog, which comes only when the
    // password may not be remembered.
    const bool typed = noRemember && c.kind != Kind::kNoNetwork;
    if (typed) TypeLogon(kServer, kVpim, kMailbox, kPassword);
    Answer(plat::IDCANCEL);
    CIMAPSession session;
    EXPECT_EQ(LogonTo(session, port, kPassword, 1, c.flags), 0);
    std::vector<unsigned> layouts;
    if (typed) layouts.push_back(IDD_LOGON);
    layouts.push_back(IDD_TIMED_MESSAGE);
    ASSERT_EQ(Layouts(), layouts);
    // The message is the last window in each row, whether or not the logon dialog came before it.
    EXPECT_EQ(shown_.back().style, c.style);
    EXPECT_EQ(remember_, noRemember ? 0 : 1);
    // In the other kinds the server was never started, so there is no script to finish.
    if (c.kind == Kind::kPasswordChange) {
      vqtest::FakeResult r = server.Finish();
      EXPECT_TRUE(r.ok) << r.error;
    }
  }
  EXPECT_EQ(driver_.GaveUp(), 0);
}

TEST_F(LogonTest, ChangePasswordOfTheLoggedOnMailbox) {
  const char kNew[] = "572946";
  enum class Reply { kNotSent, kOk, kNo };
  // Only the first row changes anything. A wrong old password is caught before the server is
  // asked, while a server's NO comes after the request was sent, and both must leave the old
  // password in force.
  const struct {
    const char* what;
    std::string old;
    Reply reply;
    int result;
    unsigned box;
    std::string password;  // the session's and the table's afterwards
  } cases[] = {
      {"changed", kPassword, Reply::kOk, 1, 1004, kNew},
      {"wrong old password", "1111", Reply::kNotSent, 0, 1040, kPassword},
      {"server refuses", kPassword, Reply::kNo, 0, 1005, kPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeImapServer server;
    HmacLogon(server, "", kPassword);
    Selected(server, "", 0);
    server.Expect("(?P<t>[0-9a-f]{8}) X_BRISKO_FETCH_ZYN_SYSTEM MIN_PSSWDLEN")
        .Line("* MIN_PSSWDLEN 4")
        .Line("${t} OK done");
    // For the row that must not send a request the script has no answer ready, and the count at
    // the end confirms that none came.
    if (c.reply != Reply::kNotSent)
      server.Expect("(?P<u>[0-9a-f]{8}) X_BRISKO_CHANGEPSSWD")
          .Line("+ go ahead")
          .ExpectChangePassword(c.old, kNew)
          .Line(c.reply == Reply::kOk ? "${u} OK password changed" : "${u} NO password not changed");
    server.ServeRest();
    ASSERT_TRUE(server.Start());
    CIMAPSession session;
    ASSERT_EQ(LogonTo(session, server.port(), kPassword, 1), 1);
    shown_.clear();
    boxes_->Clear();
    TypePasswords(c.old, kNew);
    if (!c.result) Answer(plat::IDCANCEL);  // the dialog again: the user gives up
    EXPECT_EQ(session.ChangePassword(plat::WindowHandle()), c.result);
    // The parentheses build a vector of one or two equal entries: one dialog after success, two
    // when a failure brought it back.
    EXPECT_EQ(Layouts(), std::vector<unsigned>(c.result ? 1 : 2, IDD_CHANGE_PASSWORD));
    const auto boxes = boxes_->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, Text(c.box));
    // The information icon is kept for success, so the failure boxes must not have it.
    EXPECT_EQ((boxes[0].style & plat::MB_ICONINFORMATION) != 0, c.result == 1) << boxes[0].style;
    EXPECT_EQ(session.get_Password(), c.password);
    std::string fqdn, password;
    // A holder of its own reads the shared table, which shows that the new password was stored for
    // others and not just in the session.
    CSessionCredentials reader;
    EXPECT_EQ(reader.Get(fqdn, kServer, kVpim, kMailbox, password), CCredentials::eCredValid);
    EXPECT_EQ(password, c.password);
    session.Logoff(0);
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(Count(r.received, "X_BRISKO_CHANGEPSSWD"), c.reply == Reply::kNotSent ? 0 : 1);
  }
  EXPECT_EQ(driver_.GaveUp(), 0);
}

}  // namespace
