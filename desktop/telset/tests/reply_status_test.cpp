// The classification of the server's lines (tags already cut): every reply
// code the server can bring about, the argument and next line pointed out,
// and the quirks the receiver relies on. Each case's data lie in a buffer
// of exactly their size, so a read past them is caught.
#include "telset/reply_status.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imap/net_limits.h"
#include "telset/telset_wire.h"

namespace {

constexpr int kUntouched = -99;
constexpr long kNull = -1;

struct Outcome {
  int result = kUntouched;
  int code = kUntouched;
  long dataAt = 0;      // offset of *data afterwards
  unsigned length = 0;  // *length afterwards
  long nextAt = kNull;  // offset of *next, kNull for null
  int literal = kUntouched;
};

// Classifies the first `length` bytes of `data` (all when 0), cut from a
// line with `tag` (null: none cut).
Outcome Classify(const std::string& data, unsigned length = 0, const char* tag = nullptr) {
  const size_t n = length ? length : data.size();
  std::unique_ptr<char[]> bytes(new char[n]);
  std::memcpy(bytes.get(), data.data(), n);
  char* p = bytes.get();
  char* next = reinterpret_cast<char*>(1);
  Outcome o;
  o.length = unsigned(n);
  o.result = convert_IMAP_message_to_status(&p, &o.code, &o.length, &next, &o.literal, tag);
  o.dataAt = long(p - bytes.get());
  o.nextAt = next ? long(next - bytes.get()) : kNull;
  return o;
}

class ReplyStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vqdc_IMAP_Telset_SetMessage(100, 2);
    g_TelsetNewMessage = 0;
  }
};

struct Case {
  const char* name;
  std::string data;
  int result;
  int code;
  long dataAt;
  long nextAt;  // the length afterwards follows from it
  int literal = kUntouched;
};

void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  const Outcome o = Classify(c.data);
  EXPECT_EQ(o.result, c.result);
  EXPECT_EQ(o.code, c.code);
  EXPECT_EQ(o.dataAt, c.dataAt);
  EXPECT_EQ(o.nextAt, c.nextAt);
  EXPECT_EQ(o.length, c.nextAt == kNull ? 0u : unsigned(c.data.size() - size_t(c.nextAt)));
  EXPECT_EQ(o.literal, c.literal);
}

TEST_F(ReplyStatusTest, TheServersAnswersToOurCommands) {
  const std::string more = "X0 OK next\r\n";
  const Case cases[] = {
      {"register OK", "OK X_BRISKO_TELSET_REGISTER\r\n", 0, VQdc_enTelsetRegister, 0, kNull},
      {"register OK, then more", "OK X_BRISKO_TELSET_REGISTER\r\n" + more, 0, VQdc_enTelsetRegister, 0, 29},
      {"register OK_TA", "OK_TA X_BRISKO_TELSET_REGISTER\r\n", 0, VQdc_enTA_TelsetRegister, 0, kNull},
      {"post OK", "OK X_BRISKO_TELSET_POST_CMDS\r\n", 0, VQdc_enConnectSuccess, 0, kNull},
      {"fetch completed", "OK UID FETCH completed\r\n", 0, VQdc_enFetchCompleted, 0, kNull},
      {"register BAD", "BAD X_BRISKO_TELSET_REGISTER\r\n", 0, VQdc_enConnectBadParm, 0, kNull},
      {"register NO DN", "NO X_BRISKO_TELSET_REGISTER DN\r\n", 0, VQdc_enConnectBadLogin, 0, kNull},
      {"register NO REGISTER", "NO X_BRISKO_TELSET_REGISTER REGISTER\r\n", 0, VQdc_enConnectBadBCR, 0,
       kNull},
      {"unregister OK_TA", "OK_TA X_BRISKO_TELSET_UNREGISTER\r\n", 0, VQdc_enUnRegisterSuccess, 0, kNull},
      {"unregister OK", "OK X_BRISKO_TELSET_UNREGISTER\r\n", 0, VQdc_enOKUnRegister, 0, kNull},
      {"unregister NO", "NO X_BRISKO_TELSET_UNREGISTER\r\n", 0, VQdc_enUnRegisterFail, 0, kNull},
      {"post BAD", "BAD X_BRISKO_TELSET_POST_CMDS\r\n", 0, VQdc_enPostBad, 0, kNull},
      {"post NO", "NO X_BRISKO_TELSET_POST_CMDS\r\n", 0, VQdc_enPostFail, 0, kNull},
      {"select", "OK [READ-WRITE] SELECT completed\r\n", 0, VQdc_enOKSelect, 0, kNull},
      {"store", "OK UID STORE completed\r\n", 0, VQdc_enOKDelete, 0, kNull},
      {"BAD of anything", "BAD command unknown\r\n", 0, VQdc_enBadSyntax, 0, kNull},
      {"BAD as a bare prefix", "BADLY\r\n", 0, VQdc_enBadSyntax, 0, kNull},
      // A register OK that the receive cut before its CR LF: no exact test
      // matches, and nothing later does either.
      {"register OK without CR LF", "OK X_BRISKO_TELSET_REGISTER", 1, kUntouched, 0, kNull},
      {"register NO with other words", "NO X_BRISKO_TELSET_REGISTER LATER\r\n", 1, kUntouched, 0, kNull},
      {"untagged count", "12 EXISTS\r\n", 1, kUntouched, 0, kNull},
      {"untagged flags", "FLAGS (\\Answered \\Deleted \\Seen)\r\n", 1, kUntouched, 0, kNull},
      {"untagged validity", "OK [UIDVALIDITY 3857529045] UIDs valid\r\n" + more, 1, kUntouched, 0, 40},
      {"empty line", "\r\n", 1, kUntouched, 0, kNull},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(ReplyStatusTest, StatusLinesGiveTheirNumberAndPointAtTheArgument) {
  // Every status number as its own code, with the argument after it.
  for (int n = 1; n <= 15; ++n) {
    const std::string head = "OK_TA X_BRISKO_STATUS " + std::to_string(n) + " ";
    Check({"status", head + "42\r\n", 0, n, long(head.size()), kNull});
  }
  const std::string next = "A00000001 OK X_BRISKO_TELSET_POST_CMDS\r\n";
  const Case cases[] = {
      {"end of file at 51230", "OK_TA X_BRISKO_STATUS 4 51230\r\n", 0, VQcl_enStopEOF, 24, kNull},
      {"a register code as a status", "OK_TA X_BRISKO_STATUS 26 0\r\n", 0, VQdc_enTelsetRegister, 25, kNull},
      {"an unknown status", "OK_TA X_BRISKO_STATUS 40 0\r\n", 0, 40, 25, kNull},
      // No argument on the last line: result 2, the code already set.
      {"status info alone", "OK_TA X_BRISKO_STATUS 14\r\n", 2, VQcl_enStatusInfo, 21, kNull},
      {"status info cut short", "OK_TA X_BRISKO_STATUS 14", 2, VQcl_enStatusInfo, 21, kNull},
      {"no number", "OK_TA X_BRISKO_STATUS", 2, 0, 21, kNull},
      // No argument, with a line after it: the second blank is found there.
      {"status info, then a line", "OK_TA X_BRISKO_STATUS 14\r\n" + next, 0, VQcl_enStatusInfo, 36, 26},
      {"a hang-up without position", "OK_TA X_BRISKO_STATUS 7 \r\n", 0, VQcl_enHangUp, 24, kNull},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(ReplyStatusTest, AFetchStartPointsAtTheLiteralAndStoresItsSize) {
  const std::string line = "3 FETCH (UID 812 BODY[2] {4567}\r\n";
  const std::string literal = "UklGRiQAAABXQVZF\r\n";
  const std::string big = std::to_string(imapnet::kMaxLiteralBytes);
  const std::string tooBig = std::to_string(imapnet::kMaxLiteralBytes + 1);
  const Case cases[] = {
      {"fetch with literal", line + literal, 0, VQdc_enFetchStarted, long(line.size()), long(line.size()),
       4567},
      {"fetch line alone", line, 0, VQdc_enFetchStarted, long(line.size()), kNull, 4567},
      {"literal of the largest size", "3 FETCH (UID 812 BODY[2] {" + big + "}\r\n", 0, VQdc_enFetchStarted,
       long(29 + big.size()), kNull, int(imapnet::kMaxLiteralBytes)},
      {"empty literal", "3 FETCH (UID 812 BODY[2] {0}\r\n", 0, VQdc_enFetchStarted, 30, kNull, 0},
      // The brace ends the data: the literal would begin at their end.
      {"brace at the end", "3 FETCH (UID 812 BODY[2] {45}", 0, VQdc_enFetchStarted, 29, kNull, 45},
      {"no closing brace", "3 FETCH (UID 812 BODY[2] {4567\r\n", 0, VQdc_enFetchStarted, 2, kNull, 4567},
      // A flag store's answer with the UID first: numbers missing.
      {"store answer, UID first", "3 FETCH (UID 812 FLAGS (\\Deleted))\r\n", 3, VQdc_enFetchStarted, 2,
       kNull},
      {"store answer, flags first", "3 FETCH (FLAGS (\\Deleted) UID 812)\r\n", 1, kUntouched, 0, kNull},
      {"no UID", "3 FETCH (UID BODY[2] {12}\r\n", 3, VQdc_enFetchStarted, 2, kNull},
      // Sizes nothing may be allocated for.
      {"negative literal", "3 FETCH (UID 812 BODY[2] {-5}\r\n", 3, VQdc_enFetchStarted, 2, kNull},
      {"literal above the limit", "3 FETCH (UID 812 BODY[2] {" + tooBig + "}\r\n", 3, VQdc_enFetchStarted,
       2, kNull},
      {"literal beyond an int", "3 FETCH (UID 812 BODY[2] {99999999999}\r\n", 3, VQdc_enFetchStarted, 2,
       kNull},
      // A fetch start later in the data wins over the line's own kind.
      {"unregister, then a fetch", "OK_TA X_BRISKO_TELSET_UNREGISTER\r\n" + line + literal, 0,
       VQdc_enFetchStarted, long(34 + line.size()), 34, 4567},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(ReplyStatusTest, NothingPastTheGivenLengthIsLookedAt) {
  // The fetch start and the status's second blank lie just past the length.
  const std::string unregister = "OK X_BRISKO_TELSET_UNREGISTER\r\n3 FETCH (UID 812 BODY[2] {10}\r\n";
  Outcome o = Classify(unregister, unsigned(unregister.find("(UID") + 3));
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.code, VQdc_enOKUnRegister);

  const std::string status = "OK_TA X_BRISKO_STATUS 14\r\nA1 B";
  o = Classify(status, unsigned(status.size() - 2));
  EXPECT_EQ(o.result, 2);
  EXPECT_EQ(o.code, VQcl_enStatusInfo);
}

TEST_F(ReplyStatusTest, APostAnswerWithUidAndPartMakesThemTheCurrentMessage) {
  struct PostCase {
    const char* name;
    std::string data;
    int result;
    int uid, part, newMessage;
  } cases[] = {
      {"no numbers", "OK X_BRISKO_TELSET_POST_CMDS\r\n", 0, 100, 2, 0},
      {"UID and part", "OK X_BRISKO_TELSET_POST_CMDS 812 3\r\n", 0, 812, 3, 1},
      {"UID and part at the end of the data", "OK X_BRISKO_TELSET_POST_CMDS 812 3", 0, 812, 3, 1},
      {"UID alone", "OK X_BRISKO_TELSET_POST_CMDS 812\r\n", 3, 100, 2, 0},
      // The part must be on the line: another line's number is no part.
      {"UID alone, a number on the next line", "OK X_BRISKO_TELSET_POST_CMDS 812\r\n3 EXISTS\r\n", 3, 100,
       2, 0},
      {"UID beyond an int", "OK X_BRISKO_TELSET_POST_CMDS 99999999999 3\r\n", 3, 100, 2, 0},
      {"words", "OK X_BRISKO_TELSET_POST_CMDS done\r\n", 3, 100, 2, 0},
  };
  for (const PostCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const Outcome o = Classify(c.data);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.code, VQdc_enConnectSuccess);
    // The argument follows the keyword, unless the line was the plain OK.
    EXPECT_EQ(o.dataAt, c.data == "OK X_BRISKO_TELSET_POST_CMDS\r\n" ? 0 : 28);
    int uid = 0, part = 0;
    vqdc_IMAP_Telset_GetMessage(&uid, &part);
    EXPECT_EQ(uid, c.uid);
    EXPECT_EQ(part, c.part);
    EXPECT_EQ(g_TelsetNewMessage.load(), c.newMessage);
  }
}

}  // namespace

namespace {

// The exact replies of the usual servers, tags cut as the wire layer cuts
// them ("S1 "): each means what it says of the command sent under its tag,
// as the system's own texts do.
TEST_F(ReplyStatusTest, OtherServersRepliesMeanWhatTheyTellOfTheirCommand) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  vqdc_IMAP_Telset_Attach(fds[0]);
  ASSERT_EQ(vqdc_IMAP_Telset_Select("S1"), 0);
  ASSERT_EQ(vqdc_IMAP_Telset_Fetch("F1", 0), 0);
  ASSERT_EQ(vqdc_IMAP_Telset_MarkRead("M1"), 0);
  ASSERT_EQ(vqdc_IMAP_Telset_Register("5551234", "R1"), 0);
  ASSERT_EQ(vqdc_IMAP_Telset_PostCommand("P1"), 0);
  ASSERT_EQ(vqdc_IMAP_Telset_UnRegister("U1"), 0);
  g_TelsetConnected = 0;
  g_TelsetSocket = -1;
  close(fds[0]);
  close(fds[1]);

  struct Row {
    const char* server;
    const char* tag;
    const char* line;
    int result;
    int code;
  } rows[] = {
      {"own", "S1 ", "OK [READ-WRITE] SELECT completed\r\n", 0, VQdc_enOKSelect},
      {"own", "F1 ", "OK UID FETCH completed\r\n", 0, VQdc_enFetchCompleted},
      {"own", "M1 ", "OK UID STORE completed\r\n", 0, VQdc_enOKDelete},
      {"own", "R1 ", "BAD X_BRISKO_TELSET_REGISTER\r\n", 0, VQdc_enConnectBadParm},
      {"own", "R1 ", "NO X_BRISKO_TELSET_REGISTER DN\r\n", 0, VQdc_enConnectBadLogin},
      {"dovecot", "S1 ", "OK [READ-WRITE] Select completed (0.002 + 0.000 + 0.001 secs).\r\n", 0, VQdc_enOKSelect},
      {"dovecot", "*", "OK [CLOSED] Previous mailbox closed.\r\n", 1, kUntouched},
      {"dovecot", "*", "OK [UIDVALIDITY 1797537944] UIDs valid\r\n", 1, kUntouched},
      {"dovecot", "S1 ", "NO [NONEXISTENT] Mailbox doesn't exist: INBOX\r\n", 0, VQdc_enSelectRefused},
      {"dovecot", "F1 ", "OK Fetch completed (0.001 + 0.000 secs).\r\n", 0, VQdc_enFetchCompleted},
      {"dovecot", "F1 ", "BAD Error in IMAP command UID FETCH: Invalid uidset\r\n", 0, VQdc_enFetchRefused},
      {"dovecot", "M1 ", "OK Store completed (0.001 + 0.000 secs).\r\n", 0, VQdc_enOKDelete},
      {"dovecot", "R1 ",
       "BAD Error in IMAP command X_BRISKO_TELSET_REGISTER: Unknown command (0.001 + 0.000 secs).\r\n", 0,
       VQdc_enNotOffered},
      {"dovecot", "P1 ",
       "BAD Error in IMAP command X_BRISKO_TELSET_POST_CMDS: Unknown command (0.001 + 0.000 secs).\r\n", 0,
       VQdc_enNotOffered},
      {"cyrus", "*", "OK [CLOSED] Ok\r\n", 1, kUntouched},
      {"cyrus", "S1 ", "OK [READ-WRITE] Completed\r\n", 0, VQdc_enOKSelect},
      {"cyrus", "F1 ", "OK Completed (0.001 sec)\r\n", 0, VQdc_enFetchCompleted},
      {"cyrus", "M1 ", "OK Completed\r\n", 0, VQdc_enOKDelete},
      {"cyrus", "R1 ", "BAD Unrecognized command\r\n", 0, VQdc_enNotOffered},
      {"cyrus", "U1 ", "BAD Unrecognized command\r\n", 0, VQdc_enNotOffered},
      {"courier", "S1 ", "OK [READ-WRITE] Ok\r\n", 0, VQdc_enOKSelect},
      {"courier", "F1 ", "OK FETCH completed.\r\n", 0, VQdc_enFetchCompleted},
      {"courier", "M1 ", "OK STORE completed.\r\n", 0, VQdc_enOKDelete},
      {"courier", "R1 ", "NO Error in IMAP command received by server.\r\n", 0, VQdc_enNotOffered},
      {"courier", "P1 ", "NO Error in IMAP command received by server.\r\n", 0, VQdc_enNotOffered},
      // Any server: the select codes mean a select whatever the tag; a tag
      // that sent nothing keeps the old meanings.
      {"any", "Q9 ", "OK [READ-ONLY] Examine completed.\r\n", 0, VQdc_enOKSelect},
      {"any", "Q9 ", "OK Completed\r\n", 1, kUntouched},
      {"any", "Q9 ", "BAD Unrecognized command\r\n", 0, VQdc_enBadSyntax},
      {"any", nullptr, "OK Completed\r\n", 1, kUntouched},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.server) + ": " + (r.tag ? r.tag : "(none)") + r.line);
    const Outcome o = Classify(r.line, 0, r.tag);
    EXPECT_EQ(o.result, r.result);
    EXPECT_EQ(o.code, r.code);
  }
}

}  // namespace

namespace {

// A Telset sends its register and its mark-read under its one tag before
// either is answered: each tagged status answers the oldest of them, as the
// servers answer in order, so another server's refusal of the register is
// read as the register's, and the store's as the store's. A new login
// forgets what went out on the connection before.
TEST_F(ReplyStatusTest, RepliesUnderOneTagAnswerItsCommandsInTheOrderSent) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  struct Row {
    const char* server;
    const char* registerReply;
    int registerCode;
    const char* storeReply;
    int storeResult, storeCode;
  } rows[] = {
      {"own", "OK X_BRISKO_TELSET_REGISTER\r\n", VQdc_enTelsetRegister, "OK UID STORE completed\r\n", 0,
       VQdc_enOKDelete},
      {"dovecot", "BAD Error in IMAP command X_BRISKO_TELSET_REGISTER: Unknown command (0.001 + 0.000 secs).\r\n",
       VQdc_enNotOffered, "BAD Error in IMAP command UID STORE: Invalid system flag \\READ (0.001 + 0.000 secs).\r\n",
       0, VQdc_enBadSyntax},
      {"cyrus", "BAD Unrecognized command\r\n", VQdc_enNotOffered, "BAD Invalid system flag in UID Store command\r\n",
       0, VQdc_enBadSyntax},
      {"courier", "NO Error in IMAP command received by server.\r\n", VQdc_enNotOffered,
       "NO Error in IMAP command received by server.\r\n", 1, kUntouched},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.server);
    vqdc_IMAP_Telset_Attach(fds[0]);
    ASSERT_EQ(vqdc_IMAP_Telset_Register("5550100", "A00000001"), 0);
    ASSERT_EQ(vqdc_IMAP_Telset_MarkRead("A00000001"), 0);
    const Outcome first = Classify(r.registerReply, 0, "A00000001");
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.code, r.registerCode);
    vqdc_IMAP_Telset_ReplyEnded("A00000001");
    const Outcome second = Classify(r.storeReply, 0, "A00000001");
    EXPECT_EQ(second.result, r.storeResult);
    EXPECT_EQ(second.code, r.storeCode);
    vqdc_IMAP_Telset_ReplyEnded("A00000001");
    // Past the commands it knows of, a reply is read as the last one's.
    EXPECT_EQ(vqdc_IMAP_Telset_SentKind("A00000001"), TELSET_SENT_STORE);
  }
  vqdc_IMAP_Telset_Attach(fds[0]);
  EXPECT_EQ(vqdc_IMAP_Telset_SentKind("A00000001"), TELSET_SENT_NONE);
  g_TelsetConnected = 0;
  g_TelsetSocket = -1;
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
