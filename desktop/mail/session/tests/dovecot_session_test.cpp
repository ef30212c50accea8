// The session against a real Dovecot with the library's LOGIN mechanism:
// logon, deferred read and delete in chunks of five, reconnection.
#include "mail/session/tests/library_probe.h"
#include "mail/session/tests/session_fixture.h"
#include "test_servers.h"

using namespace sessiontest;

namespace {

const char kUser[] = "491234";
const char kPassword[] = "4321";

// Each test gets its own running server with seven messages in INBOX. The account name is the vpim
// number and the mailbox joined, "49" and "1234" giving 491234.
class DovecotSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    SetDword("CRAM-MD5", 0);  // before the first session links the library
    server_.AddUser(kUser, kPassword);
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
    // Seven messages make one full chunk of five and a rest of two.
    for (int i = 0; i < 7; ++i)
      ASSERT_TRUE(server_.Append(kUser, kPassword,
                                 "Subject: m" + std::to_string(i) + "\r\n\r\nbody\r\n", "", "INBOX", &error))
          << error;
  }
  // Logon takes the strings by reference and the remember flag by pointer, so they are fixture
  // members that a test can use afterwards.
  int Logon(CIMAPSession& s) {
    server = "127.0.0.1";
    vpim = "49";
    mailbox = "1234";
    password = kPassword;
    remember = 1;
    return s.Logon(plat::WindowHandle(), server, vpim, mailbox, password, &remember, server_.port(),
                   LOGON_QUIET | LOGON_ALT_LAYOUT, 1);
  }
  vqtest::DovecotServer server_;
  std::string server, vpim, mailbox, password;
  int remember = 0;
};

TEST_F(DovecotSessionTest, LogonFlushesReadAndDeleteInChunksOfFiveAndReconnects) {
  CIMAPSession session;
  ASSERT_EQ(Logon(session), 1);
  EXPECT_FALSE(TracedPart("CRAM-MD5 Authentication"));
  EXPECT_TRUE(TracedPart("Version <1.05> Switch <not specified>"));
  ASSERT_EQ(session.get_MessageCount(), 7);
  EXPECT_EQ(shown_.size(), 0u);

  // Numbers outside the mailbox are not queued.
  EXPECT_EQ(session.QueueRead(0, 1), 0);
  EXPECT_EQ(session.QueueRead(8, 1), 0);
  std::vector<unsigned long> uids;
  for (long i = 1; i <= 7; ++i) {
    // The trace lines name UIDs, not message numbers, so the UIDs are noted while the messages
    // still exist. The 0 given to QueueRead only queues; nothing is sent until FlushRead.
    uids.push_back(probe::Uid(session.get_Stream(), i));
    EXPECT_EQ(session.QueueRead(i, 0), 0);
  }
  // Joins the half-open range from..to, so join(0, 5) is the first chunk and join(5, 7) the
  // remaining two.
  auto join = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; ++i) s += (s.empty() ? "" : ",") + std::to_string(uids[i]);
    return s;
  };
  Lines().clear();
  EXPECT_EQ(session.FlushRead(), 7);
  EXPECT_TRUE(Traced("imap: Read sequence <" + join(0, 5) + ">"));
  EXPECT_TRUE(Traced("imap: Read sequence <" + join(5, 7) + ">"));
  EXPECT_TRUE(Traced("imap: 7 message(s) read"));
  EXPECT_TRUE(probe::Seen(session.get_Stream(), 7));
  EXPECT_EQ(session.FlushRead(), 0);  // the queue was emptied

  for (long i = 1; i <= 6; ++i) session.QueueDelete(i, 0);
  // The 1 flushes at once, and the result counts the six deletions queued before as well as this
  // one.
  EXPECT_EQ(session.QueueDelete(7, 1), 7);
  EXPECT_TRUE(Traced("imap: Deleted sequence <" + join(0, 5) + ">"));
  EXPECT_TRUE(Traced("imap: 7 message(s) deleted"));
  EXPECT_EQ(session.get_MessageCount(), 0);

  // Offline and back: the next ping reconnects with the held credentials.
  EXPECT_EQ(session.GoOffline(), 0);
  EXPECT_EQ(session.get_Stream(), nullptr);
  Lines().clear();
  int changed = 0;
  // Ping gets no credentials from the caller, so it can only succeed with those the session kept
  // through GoOffline.
  EXPECT_EQ(session.Ping(&changed, 15), 1);
  EXPECT_TRUE(Traced("imap: Reconnecting..."));
  EXPECT_TRUE(Traced("imap: Online"));
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(g_SessionBusy, -1);
  session.Logoff(1);
  EXPECT_EQ(session.get_Stream(), nullptr);
  // Logoff gives up the session's hold on the shared entry, and with no other holder the entry is
  // gone.
  EXPECT_EQ(session.HasCachedCredentials("127.0.0.1", "49", "1234", kPassword), CCredentials::eCredEmpty);
  // The list was last cleared before the reconnection, so this covers the traces of the second
  // logon and of the logoff.
  for (const auto& l : Lines()) EXPECT_EQ(l.first.find(kPassword), std::string::npos) << l.first;
}

TEST_F(DovecotSessionTest, AWrongPasswordIsRefusedByTheServer) {
  CIMAPSession session;
  // Cancel on the refusal window ends Logon; OK would lead on to the logon dialog.
  Answer(plat::IDCANCEL);
  server = "127.0.0.1";
  vpim = "49";
  mailbox = "1234";
  password = "9999";
  remember = 1;
  EXPECT_EQ(session.Logon(plat::WindowHandle(), server, vpim, mailbox, password, &remember, server_.port(),
                          LOGON_QUIET, 1),
            0);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].style, 1024u);
  // A refusal by the server marks the entry instead of removing it, for as long as the session
  // holds it.
  EXPECT_EQ(session.HasCachedCredentials(server, vpim, mailbox, "9999"), CCredentials::eCredPoisoned);
}

}  // namespace
