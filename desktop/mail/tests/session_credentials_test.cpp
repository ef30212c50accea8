/*
 * Tests the session object that puts credentials into a table shared by all such objects and keeps
 * at most one hold there. An entry lives while some object holds it, and a change made through one
 * object is seen through the others. The cases act through one or two session objects and look at
 * the outcome through a second one or directly in the table.
 */
#include "mail/session_credentials.h"

#include <string>

#include "mail/tests/fixture.h"

namespace {

constexpr auto kError = CCredentials::eCredError;
constexpr auto kPoisoned = CCredentials::eCredPoisoned;
constexpr auto kEmpty = CCredentials::eCredEmpty;
constexpr auto kValid = CCredentials::eCredValid;

class SessionCredentialsTest : public MailUtilTest {
 protected:
  CCredentials table_;  // the same table, seen directly

  CCredentials::eCredStatus TableGet(const char* server, const char* user, std::string* password = nullptr) {
    char fqdn[CCredentials::kTextSize], pw[CCredentials::kTextSize];
    auto s = table_.GetCredentials(fqdn, server, user, pw);
    // The buffers are read only for a valid entry; otherwise the caller's text stays as it was.
    if (password && s == kValid) *password = pw;
    return s;
  }
};

TEST_F(SessionCredentialsTest, OneObjectHoldsAtMostOneEntry) {
  {
    CSessionCredentials creds;
    EXPECT_EQ(creds.Release(), kError);  // nothing held yet

    EXPECT_EQ(creds.Set("mail.example.org", "mail", "99", "123", "pw1", 1), kValid);
    EXPECT_EQ(creds.get_FQDN(), "mail.example.org");
    EXPECT_EQ(creds.get_Server(), "mail");
    EXPECT_EQ(creds.get_Vpim(), "99");
    EXPECT_EQ(creds.get_Mailbox(), "123");
    // Setting the same entry again changes its password but must not add a hold, or the entry
    // would outlive its replacement below.
    EXPECT_EQ(creds.Set("mail.example.org", "mail", "99", "123", "pw2", 1), kValid);
    std::string pw;
    EXPECT_EQ(TableGet("mail", "99123", &pw), kValid);
    EXPECT_EQ(pw, "pw2");

    // A second entry replaces the first, which had only this one hold.
    EXPECT_EQ(creds.Set("f", "other", "", "555", "x", 1), kValid);
    EXPECT_EQ(TableGet("mail", "99123"), kEmpty);
    EXPECT_EQ(TableGet("other", "555"), kValid);
  }
  // Gone with the object.
  EXPECT_EQ(TableGet("other", "555"), kEmpty);
}

TEST_F(SessionCredentialsTest, GetReplacesTheCallersTextsOnlyForAValidEntry) {
  CSessionCredentials creds;
  std::string fqdn = "mine", pw = "typed";
  EXPECT_EQ(creds.Get(fqdn, "mail", "", "123", pw), kEmpty);
  EXPECT_EQ(fqdn, "mine");
  EXPECT_EQ(pw, "typed");

  ASSERT_EQ(creds.Set("mail.example.org", "mail", "", "123", "stored", 1), kValid);
  CSessionCredentials other;
  // The server name matches whatever its case.
  EXPECT_EQ(other.Get(fqdn, "MAIL", "", "123", pw), kValid);
  EXPECT_EQ(fqdn, "mail.example.org");
  EXPECT_EQ(pw, "stored");

  creds.Poison();
  fqdn = "mine";
  pw = "typed";
  EXPECT_EQ(other.Get(fqdn, "mail", "", "123", pw), kPoisoned);
  EXPECT_EQ(fqdn, "mine");
  EXPECT_EQ(pw, "typed");
  EXPECT_EQ(creds.UpdatePassword("new"), kPoisoned);
  // Release answers with the state it leaves behind: kEmpty here, because the Get calls of the
  // other object took no hold.
  EXPECT_EQ(creds.Release(), kEmpty);
}

TEST_F(SessionCredentialsTest, VpimAndMailboxJoinIntoOneUserKey) {
  CSessionCredentials a, b;
  ASSERT_EQ(a.Set("f", "mail", "", "4412345", "pw", 1), kValid);
  std::string fqdn, pw;
  EXPECT_EQ(b.Get(fqdn, "mail", "44", "12345", pw), kValid);
  EXPECT_EQ(pw, "pw");
  // Unlike Get, Set on an existing entry adds this object's own hold, which keeps the entry alive
  // after the first object's Release.
  EXPECT_EQ(b.Set("f", "mail", "44", "12345", "pw", 1), kValid);
  EXPECT_EQ(b.UpdatePassword("changed"), kValid);
  EXPECT_EQ(a.Get(fqdn, "mail", "", "4412345", pw), kValid);
  EXPECT_EQ(pw, "changed");
  EXPECT_EQ(a.Release(), kValid);  // b still holds it
  EXPECT_EQ(b.Release(), kEmpty);
}

TEST_F(SessionCredentialsTest, AnOverLongUserKeyIsRefusedNotCut) {
  const std::string vpim(200, '1'), mailbox(60, '2');  // 260 characters joined
  CSessionCredentials creds;
  EXPECT_EQ(creds.Set("f", "mail", vpim, mailbox, "pw", 1), kError);
  // The first 259 characters would be the key if the text were cut, and could then match another
  // user's entry.
  EXPECT_EQ(TableGet("mail", (vpim + mailbox).substr(0, 259).c_str()), kEmpty);
  std::string fqdn = "mine", pw = "typed";
  EXPECT_EQ(creds.Get(fqdn, "mail", vpim, mailbox, pw), kError);
  EXPECT_EQ(pw, "typed");
  // The refused Set still left the object marked as holding, so this Release asks the table and
  // fails there; the next one fails because nothing is held.
  EXPECT_EQ(creds.Release(), kError);  // held, but there is no entry
  EXPECT_EQ(creds.Release(), kError);
}

}  // namespace
