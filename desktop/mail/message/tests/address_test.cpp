// Addresses, recipients and the string clean-ups.
#include <gtest/gtest.h>

#include "mail/message/imap_address.h"
#include "mail/message/string_helpers.h"

namespace {

// The arguments run name, host, mailbox, so the mailbox comes last. An empty host drops the "@"
// too, giving "1234" and not "1234@". The two-argument form takes an address that is already
// joined.
TEST(Address, JoinsMailboxAndHost) {
  EXPECT_EQ(CIMAPAddress("Anna", "", "1234").get_Address(), "1234");
  EXPECT_EQ(CIMAPAddress("Anna", "example.com", "1234").get_Address(), "1234@example.com");
  CIMAPAddress a("Old", "old@example.com");
  a.SetAddress("New", "example.org", "anna");
  EXPECT_EQ(a.get_Name(), "New");
  EXPECT_EQ(a.get_Address(), "anna@example.org");
  const CIMAPAddress none;
  EXPECT_EQ(none.get_Name(), "");
  EXPECT_EQ(none.get_Address(), "");
  EXPECT_STREQ(none.GetRuntimeClassName(), "CIMAPAddress");
}

// In a name a CR LF pair becomes one space, so "Anna\r\nBcc" reads "Anna Bcc". In an address the
// breaks vanish with nothing in their place: "an\nna" gives "anna". A break left in either text
// could start a header line of its own.
TEST(Address, LineBreaksNeverReachTheTexts) {
  const CIMAPAddress a("Anna\r\nBcc: victim@example.com", "example.com\r\n", "an\nna");
  EXPECT_EQ(a.get_Name(), "Anna Bcc: victim@example.com");
  EXPECT_EQ(a.get_Address(), "anna@example.com");
  EXPECT_EQ(CIMAPAddress("x", "a@b\r\nBcc: c@d").get_Address(), "a@bBcc: c@d");
}

// A mailbox of digits alone is a system address, with or without a host, and so is an empty
// mailbox before a host. The wholly empty address is not. The prefixes count only at the very
// start and in capitals, hence the "xVOICE=" and "voice=" rows.
TEST(Address, KindsOfSystemAddress) {
  struct Case {
    const char* address;
    bool voice, fax, system;
  } cases[] = {
      {"1234@example.com", false, false, true},
      {"12a4@example.com", false, false, false},
      {"@example.com", false, false, true},
      {"5678", false, false, true},
      {"anna@example.com", false, false, false},
      {"VPIM=1234@x", false, false, true},
      {"AMIS=1234", false, false, true},
      {"X-BRISKO-NET=9@x", false, false, true},
      {"VOICE=+4930@x", true, false, true},
      {"FAX=+4930@x", false, true, true},
      {"xVOICE=1@x", false, false, false},
      {"voice=1@x", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    const CIMAPAddress a("", c.address);
    EXPECT_EQ(a.IsVoice(), c.voice) << c.address;
    EXPECT_EQ(a.IsFax(), c.fax) << c.address;
    EXPECT_EQ(a.IsSystemAddress(), c.system) << c.address;
  }
}

TEST(Recipient, CarriesItsKind) {
  EXPECT_EQ(CIMAPRecipient().get_Kind(), 0);
  const CIMAPRecipient to("Anna", "example.com", "anna", kRecipientTo);
  EXPECT_EQ(to.get_Address(), "anna@example.com");
  EXPECT_EQ(to.get_Kind(), kRecipientTo);
  const CIMAPRecipient cc(CIMAPAddress("Ben", "ben@example.com"), kRecipientCc);
  EXPECT_EQ(cc.get_Name(), "Ben");
  EXPECT_EQ(cc.get_Kind(), kRecipientCc);
  const CIMAPRecipient copy(CIMAPRecipient("C", "c@x", kRecipientBcc));
  EXPECT_EQ(copy.get_Kind(), kRecipientBcc);
  EXPECT_EQ(copy.get_Address(), "c@x");
  EXPECT_STREQ(copy.GetRuntimeClassName(), "CIMAPRecipient");
}

TEST(StringHelpers, RemoveCharAndWhiteSpace) {
  std::string s = "a-b--c-";
  RemoveChar(s, '-');
  EXPECT_EQ(s, "abc");
  // The explicit length keeps the NUL inside the string; built from the literal alone it would end
  // after "a".
  s = std::string("a\0b", 3);
  RemoveChar(s, '\0');
  EXPECT_EQ(s, "ab");
  // All six ASCII white-space characters occur here; \x01 is a control character but not white
  // space, so it must stay.
  s = " a\tb\nc\vd\fe\rf g\x01";
  RemoveWhiteSpace(s);
  EXPECT_EQ(s, "abcdefg\x01");
}

}  // namespace
