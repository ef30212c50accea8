// A message against the scripted server: exact sizes for the voice length
// estimate, the part parameter, small voice parts that hold nothing, the
// received time from the internal date, the retry rules, and hostile or
// garbled structures that must end in a clear failure.
#include <string>
#include <vector>

#include "imap/structure_guard.h"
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
  EXPECT_TRUE(imapnet::StructureGuardInEffect(&why)) << why;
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

// Garbled or absurd values that the library parses: what comes of them is
// bounded, and the message still loads.
TEST_F(FakeMessageTest, GarbledStructuresStillLoad) {
  struct Case {
    const char* name;
    std::string bodystructure;
    std::vector<std::string> parts;
  } cases[] = {
      {"no body", "NIL", {}},
      {"a voice part with no subtype", "(\"AUDIO\" NIL NIL NIL NIL \"BASE64\" 100)", {}},
      {"an embedded message with an empty envelope and no body",
       "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 10 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) NIL 1)",
       {"message 1"}},
      {"a size beyond any count",
       "(\"AUDIO\" \"X-BRISKO-VBK\" NIL NIL NIL \"BASE64\" 99999999999999999999999)", {"voice 1 2147483647 0 3 "}},
      {"part parameters beyond any count, and below zero",
       "((\"IMAGE\" \"TIFF\" (\"X-BRISKO-MSG-PART\" \"a_99999999999_b_c_d_e_99999999999\") NIL NIL \"BASE64\" 10)"
       "(\"IMAGE\" \"TIFF\" (\"X-BRISKO-MSG-PART\" \"a_-5_b_c_d_e_-7\") NIL NIL \"BASE64\" 10) \"MIXED\")",
       {"fax 1 2147483647 2147483647 3 ", "fax 2 0 -5 3 "}},
  };
  for (const Case& c : cases) {
    FakeImapServer server;
    LoggedOn(server, {{42}});
    StructureFetch(server, 42, kEnvelope, c.bodystructure);
    HeaderFetch(server, "\r\n");
    server.ServeRest();
    Start(server);
    CIMAPSession session;
    Logon(session, server.port(), kFakeVpim, kFakeMailbox, kFakePassword);
    CIMAPMessage message(&session, 42, true, "");
    EXPECT_EQ(message.Load(&session), 1) << c.name;
    EXPECT_EQ(Parts(message, &session), c.parts) << c.name;
    EXPECT_NE(session.get_Stream(), nullptr) << c.name;
    session.Logoff(0);
    Finish(server);
  }
}

// Structures and envelopes the library must not parse to the end: the load
// fails clearly, the connection is closed and the session goes offline.
TEST_F(FakeMessageTest, HostileStructuresEndInAClearFailure) {
  const std::string text = "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1)";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  std::string embedded;  // each level's envelope ends its line with a literal
  for (int i = 0; i < 3000; ++i)
    embedded += "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 10 (NIL {1}\r\nx NIL NIL NIL NIL NIL NIL NIL NIL) ";
  embedded += text + repeat(" 1)", 3000);
  struct Case {
    const char* name;
    std::string envelope, bodystructure;
    const char* why;
  } cases[] = {
      {"nested 200 000 deep in one line", kEnvelope, repeat("(", 200000) + text + repeat(")", 200000),
       "nested too deep"},
      {"messages in messages 3 000 deep, a line each", kEnvelope, embedded, "nested too deep"},
      {"20 000 parts", kEnvelope, "(" + repeat(text, 20000) + " \"MIXED\")", "has more than 10000 parts"},
      {"20 000 recipients",
       "(NIL \"s\" NIL NIL NIL (" + repeat("(NIL NIL \"a\" \"b\")", 20000) + ") NIL NIL NIL NIL)", text,
       "envelope has more than 10000 addresses"},
      {"extension data the library reads past the line's end",
       kEnvelope, "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1 NIL NIL NIL NIL ())", "extension data"},
      {"extension data with an open quote", kEnvelope,
       "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1 NIL NIL NIL NIL \"abc)", "extension data"},
      {"extension data in a literal", kEnvelope,
       "(\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1 NIL NIL NIL NIL {3}\r\nabc)", "extension data"},
  };
  for (const Case& c : cases) {
    FakeImapServer server;
    LoggedOn(server, {{42}});
    StructureFetch(server, 42, c.envelope, c.bodystructure);
    Start(server);
    CIMAPSession session;
    Logon(session, server.port(), kFakeVpim, kFakeMailbox, kFakePassword);
    CIMAPMessage message(&session, 42, true, "");
    ASSERT_EQ(message.IsValid(), 1) << c.name;
    EXPECT_EQ(message.Load(&session), 0) << c.name;
    EXPECT_TRUE(Traced("imap: Structure of message 42 refused")) << c.name;
    EXPECT_TRUE(TracedPart(c.why)) << c.name;
    EXPECT_TRUE(Traced("imap: Offline")) << c.name;
    EXPECT_EQ(session.get_Stream(), nullptr) << c.name;
    EXPECT_EQ(message.get_PartCount(&session), 0) << c.name;
    EXPECT_EQ(MessageGiveUpNote(), "42") << c.name;
    ResetMessageGiveUpNote();
    server.Finish();  // the client closed the connection in the middle of a reply
  }
}

// Values far beyond what a header holds are cut before decoding; a huge
// header text is searched to its end.
TEST_F(FakeMessageTest, HugeHeaderValues) {
  FakeImapServer server;
  LoggedOn(server, {{42}});
  server.Expect("(?P<e>\\w+) FETCH 1 \\(ENVELOPE BODY\\.PEEK\\[HEADER\\.FIELDS (?P<h>\\([^)]*\\))\\] .*")
      .SendLarge("* 1 FETCH (UID 42 ENVELOPE (NIL {1048576}\r\n", 1048576, 's',
                 " ((\"Ann\" NIL \"ann\" \"example.com\")) NIL NIL NIL NIL NIL NIL NIL) "
                 "BODY[HEADER.FIELDS ${h}] {2}\r\n\r\n BODYSTRUCTURE NIL)\r\n${e} OK done\r\n")
      .Expect("(?P<i>\\w+) FETCH 1 \\(?BODY\\.PEEK\\[HEADER\\.FIELDS \\(Importance Sensitivity\\)\\]\\)?")
      .SendLarge("* 1 FETCH (BODY[HEADER.FIELDS (\"Importance\" \"Sensitivity\")] {10485779}\r\n", 10485760, 'x',
                 "Importance: High\r\n\r\n)\r\n${i} OK done\r\n")
      .ServeRest();
  Start(server);
  CIMAPSession session;
  Logon(session, server.port(), kFakeVpim, kFakeMailbox, kFakePassword);
  CIMAPMessage message(&session, 42, true, "");
  EXPECT_EQ(message.Load(&session), 1);
  EXPECT_EQ(message.get_Subject(&session), std::string(kMaxHeaderValueBytes, 's'));
  EXPECT_EQ(message.get_Importance(&session), kImportanceHigh);
  session.Logoff(0);
  Finish(server);
}

// A failed load takes the session offline; the second failure in a row of
// one UID notes the give-up, and the next load of that UID gives up at once.
TEST_F(FakeMessageTest, RetryRules) {
  FakeImapServer server;
  LoggedOn(server, {{42}, {43}});
  server.Expect("\\w+ FETCH 1 \\(ENVELOPE .*").Drop();
  Start(server);
  CIMAPSession session;
  Logon(session, server.port(), kFakeVpim, kFakeMailbox, kFakePassword);
  CIMAPMessage first(&session, 42, true, "");
  const CIMAPMessage again(first), third(first), fourth(first);
  CIMAPMessage other(&session, 2, false, "");
  ASSERT_EQ(other.get_Uid(), 43u);

  EXPECT_EQ(first.Load(&session), 0);
  EXPECT_EQ(MessageGiveUpNote(), "42");
  EXPECT_TRUE(Traced("imap: Offline"));
  EXPECT_TRUE(Traced("imap: Reconnecting..."));
  EXPECT_EQ(session.get_Stream(), nullptr);
  EXPECT_FALSE(first.IsValid());
  EXPECT_EQ(first.Load(&session), 0);  // not valid any more: no new try
  EXPECT_EQ(MessageGiveUpNote(), "42");

  CIMAPMessage second(again);
  EXPECT_EQ(second.Load(&session), 0);
  EXPECT_EQ(MessageGiveUpNote(), "42 GIVEUP");

  CIMAPMessage given(third);
  EXPECT_EQ(given.Load(&session), 1);
  EXPECT_EQ(given.get_PartCount(&session), 0);
  EXPECT_EQ(given.get_Subject(&session), "");
  EXPECT_EQ(MessageGiveUpNote(), "");

  // A failure starts the count again; another UID empties the note first.
  CIMAPMessage fresh(fourth);
  EXPECT_EQ(fresh.Load(&session), 0);
  EXPECT_EQ(MessageGiveUpNote(), "42");
  EXPECT_EQ(other.Load(&session), 0);
  EXPECT_EQ(MessageGiveUpNote(), "43");
  server.Finish();
}

}  // namespace
