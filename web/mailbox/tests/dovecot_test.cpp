// A web session against a real Dovecot on 127.0.0.1: logon through the
// password alphabets (the server ignores the language command), the
// message counts, new mail that arrives while the stream idles, and a
// rejected password.
#include <gtest/gtest.h>

#include "lvwmimap/mailbox.h"
#include "mailbox/gateway.h"
#include "mailbox/imap/imap_changes.h"
#include "mailbox_peer.h"
#include "platform/wait_until.h"
#include "web_imap_fixture.h"

namespace {

const char kUser[] = "8005551234";
const char kPassword[] = "4321";

// The empty line after the subject ends the header block. The subject goes in unescaped, so a
// caller must pass one without line breaks.
std::string Message(const std::string& subject) {
  return "From: caller@example.com\r\nTo: 8005551234@example.com\r\nSubject: " + subject +
         "\r\n\r\nVoice message.\r\n";
}

class MailBoxDovecotTest : public lvwm_test::WebImapTest {
 protected:
  // The account is added before the server starts, and the port is read only once it runs. A
  // failed start is a fatal failure here, so the test body is then not run.
  void SetUp() override {
    server_.AddUser(kUser, kPassword);
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
    UseServer("127.0.0.1:" + std::to_string(server_.port()));
  }
  vqtest::DovecotServer server_;
};

TEST_F(MailBoxDovecotTest, NewMailReachesAnIdlingSessionAndTheCountsFollow) {
  // Stored as already seen, so that the later "1 unread" can only mean the second message.
  ASSERT_TRUE(server_.Append(kUser, kPassword, Message("first"), "\\Seen"));
  MailBox box(nullptr, nullptr, "");
  ASSERT_TRUE(box.Login(kUser, kPassword)) << box.CheckErrorCode();
  EXPECT_TRUE(imap_idle_capable(MailBoxTestPeer::Stream(box)));
  // The count comes back as text, and the next check shows that the call leaves the stream idling,
  // which is the state the second message must arrive in.
  EXPECT_EQ(box.CheckForNewMessages(), "1");
  EXPECT_TRUE(imap_is_idling(MailBoxTestPeer::Stream(box)));

  std::string error;
  ASSERT_TRUE(server_.Append(kUser, kPassword, Message("second"), "", "INBOX", &error)) << error;
  std::string count;
  // The server announces the new message in its own time, so the count is polled. The lambda keeps
  // the last answer in count, which the failure message then shows.
  EXPECT_TRUE(plat_test::WaitUntil([&] { return (count = box.CheckForNewMessages()) == "2"; })) << count;
  // The flags are fetched before the text is read: two messages, of which only the first carries
  // \Seen, make "2 messages, 1 unread".
  CreateZYNimapMailGateway()->fetchFast(MailBoxTestPeer::Stream(box));
  EXPECT_EQ(box.GetNumMessagesText(), "2 messages, 1 unread");
  EXPECT_TRUE(box.Logout());
}

// The list's whole-mailbox fetch stands in for a ping: the server reports
// another session's expunge and new mail in its replies.
TEST_F(MailBoxDovecotTest, TheFlagsFetchBringsAnotherSessionsExpungeAndNewMail) {
  for (const char* subject : {"one", "two", "three"}) ASSERT_TRUE(server_.Append(kUser, kPassword, Message(subject)));
  ZYNimapMailGateway* gateway = CreateZYNimapMailGateway();
  MailBox box(nullptr, nullptr, ""), other(nullptr, nullptr, "");
  ASSERT_TRUE(box.Login(kUser, kPassword)) << box.CheckErrorCode();
  struct mail_stream* stream = MailBoxTestPeer::Stream(box);
  gateway->fetchFast(stream);
  ASSERT_EQ(ZYNimapMailGateway::MessageCount(stream), 3u);
  // UIDs are taken before the deletion because message numbers shift: once message 1 is gone, the
  // old number 2 becomes 1, but its UID stays the same.
  const unsigned long second = gateway->getUid(stream, 2), third = gateway->getUid(stream, 3);

  ASSERT_TRUE(other.Login(kUser, kPassword)) << other.CheckErrorCode();
  gateway->permDeleteMsg(MailBoxTestPeer::Stream(other), "1,", nullptr);
  EXPECT_TRUE(other.Logout());
  std::string error;
  ASSERT_TRUE(server_.Append(kUser, kPassword, Message("four"), "", "INBOX", &error)) << error;

  // One expunge and one arrival leave the count at 3 - 1 + 1 = 3, so the count alone would look
  // the same if neither had been noticed. The UIDs tell: the old second and third moved down, and
  // the last one is higher than both because a mailbox hands out UIDs in rising order.
  gateway->fetchFast(stream);
  ASSERT_EQ(ZYNimapMailGateway::MessageCount(stream), 3u);
  EXPECT_EQ(gateway->getUid(stream, 1), second);
  EXPECT_EQ(gateway->getUid(stream, 2), third);
  EXPECT_GT(gateway->getUid(stream, 3), third);
  EXPECT_TRUE(box.Logout());
}

TEST_F(MailBoxDovecotTest, AWrongPasswordFailsWithTheLibrarysError) {
  MailBox box(nullptr, nullptr, "");
  EXPECT_FALSE(box.Login(kUser, "9999"));
  // The failure must leave a text for the page to show, and the library's own error must be in the
  // event log under its prefix, which ends in two spaces.
  EXPECT_FALSE(box.CheckErrorCode().empty());
  EXPECT_NE(lvwm_test::EventTexts(events_).find("CClient:  "), std::string::npos);
  // The same object logs in afterwards.
  EXPECT_TRUE(box.Login(kUser, kPassword)) << box.CheckErrorCode();
  EXPECT_TRUE(box.Logout());
}

}  // namespace
