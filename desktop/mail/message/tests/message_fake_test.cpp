// A message against the scripted server: exact sizes for the voice length
// estimate, the part parameter, small voice parts that hold nothing, the
// received time from the internal date, the retry rules, and hostile or
// garbled structures that must end in a clear failure.
#include <string>
#include <vector>

#include "mail/message/structure_guard.h"
#include "mail/message/tests/message_fixture.h"

using namespace msgtest;
using vqtest::FakeImapServer;

namespace {

const char kEnvelope[] =
    "(\"Tue, 2 Jan 2024 10:00:00 +0100\" \"Hello\" ((\"Ann\" NIL \"ann\" \"example.com\")) NIL NIL "
    "((NIL NIL \"1234\" NIL)) NIL NIL NIL NIL)";

class FakeMessageTest : public MessageTest {
 protected:
  void Start(FakeImapServer& server) { ASSERT_TRUE(server.Start()); }
  void Finish(FakeImapServer& server) {
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << r.error;
    if (!r.ok)
      for (const std::string& line : r.received) ADD_FAILURE() << "received: " << line;
  }
};

TEST(StructureGuard, TakesTheLibrarysCalls) {
  std::string why;
  EXPECT_TRUE(mailmsg::StructureGuardInEffect(&why)) << why;
}

TEST_F(FakeMessageTest, VoiceLengthsPartParameterAndSmallVoiceParts) {
  FakeImapServer server;
  LoggedOn(server, {{42, "\\Seen", "05-Mar-2024 23:30:00 -0800"}});
  const std::string voice = "\"AUDIO\" \"X-BRISKO-VBK\"";
  StructureFetch(server, 42, kEnvelope,
                 "((" + voice + " NIL NIL NIL \"BASE64\" 81920)"
                 "(" + voice + " NIL NIL NIL \"7BIT\" 20000)"
                 "(" + voice + " (\"X-BRISKO-MSG-PART\" \"p_5_x_x_x_x_30000\") NIL NIL \"BASE64\" 81920)"
                 "(" + voice + " NIL NIL NIL \"BASE64\" 300)"
                 "(" + voice + " NIL NIL NIL \"7BIT\" 100)"
                 "(\"TEXT\" \"PLAIN\" (\"x-brisko-msg-part\" \"a_1\" \"CHARSET\" \"ISO-8859-1\" "
                 "\"X-Brisko-Msg-Part\" \"b_2_c_d_e_f_99_g\") NIL NIL \"QUOTED-PRINTABLE\" 640 12)"
                 "(\"IMAGE\" \"TIFF\" (\"X-BRISKO-MSG-PART\" \"__9___1_2_3_4_512\") NIL NIL \"BASE64\" 4096)"
                 "(\"APPLICATION\" \"OCTET-STREAM\" NIL NIL NIL \"BASE64\" 200)"
                 "(\"TEXT\" \"HTML\" NIL NIL NIL \"7BIT\" 20 1)"
                 // Extension data the library skips: well formed, so let through.
                 "(\"IMAGE\" \"TIFF\" NIL NIL NIL \"BASE64\" 64 NIL NIL NIL NIL (\"x\" 1 NIL) 7)"
                 " \"MIXED\")");
  HeaderFetch(server, "Importance: Low\r\nSensitivity: Private\r\n\r\n");
  // The small voice parts are tried: one holds nothing, one holds data.
  server.Expect("(?P<a>\\w+) FETCH 1 \\(?BODY\\.PEEK\\[4\\]\\)?")
      .Send("* 1 FETCH (BODY[4] {0}\r\n)\r\n${a} OK done\r\n")
      .Expect("(?P<b>\\w+) FETCH 1 \\(?BODY\\.PEEK\\[5\\]\\)?")
      .Send("* 1 FETCH (BODY[5] {3}\r\nabc)\r\n${b} OK done\r\n");
  server.ServeRest();
  Start(server);
  CIMAPSession session;
  Logon(session, server.port(), kFakeVpim, kFakeMailbox, kFakePassword);

  CIMAPMessage message(&session, 42, true, "");
  EXPECT_EQ(message.Load(&session), 1);
  const std::vector<std::string> expected = {
      "voice 1 26616 0 3 ", "voice 2 7080 0 0 ", "voice 3 30000 5 3 ", "voice 5 0 0 0 ",
      "text 6 99 2 4 ISO-8859-1", "fax 7 4096 1 3 ", "fax 10 64 0 3 ",
  };
  EXPECT_EQ(Parts(message, &session), expected);
  EXPECT_TRUE(Traced("imap: Estimated audio length - 26616 milliseconds"));
  EXPECT_TRUE(Traced("imap: Actual audio length - 30000 milliseconds"));
  EXPECT_TRUE(Traced("imap: Testing part, size 300"));
  EXPECT_TRUE(Traced("imap: Skipping empty part"));
  EXPECT_TRUE(Traced("imap: Parsing part 8"));  // looked at, but of no kind of ours
  EXPECT_EQ(message.get_Importance(&session), kImportanceLow);
  EXPECT_EQ(message.get_Sensitivity(&session), kSensitivityPrivate);
  EXPECT_EQ(message.get_Subject(&session), "Hello");
  EXPECT_EQ(message.get_Sender(&session).get_Address(), "ann@example.com");
  ASSERT_EQ(message.get_RecipientCount(&session), 1);
  EXPECT_EQ(message.get_Recipient(&session, 1).get_Address(), "1234");
  // The internal date 23:30 eight hours west of UTC; the Date header 10:00
  // one hour east.
  EXPECT_EQ(TimeText(message.get_ReceivedTime(&session)), "2024-03-06 07:30:00");
  EXPECT_EQ(TimeText(message.get_SentTime(&session)), "2024-01-02 09:00:00");
  EXPECT_NE(session.get_Stream(), nullptr);
  session.Logoff(0);
  Finish(server);
}

}  // namespace
