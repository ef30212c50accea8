// Replies read by the grammar: the exact lines of the usual servers for
// every command either side sends mean the same as the system's own.
#include "imap/reply_grammar.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using imapreply::Kind;
using imapreply::ParseLine;
using imapreply::Reply;
using imapreply::Status;

struct Row {
  const char* server;
  const char* command;
  const char* line;
  Kind kind;
  Status status;
  const char* code;  // "" none
  bool unknownCommand;
};

constexpr Kind T = Kind::kTagged, U = Kind::kUntagged, C = Kind::kContinuation, N = Kind::kNone;
constexpr Status OK = Status::kOk, NO = Status::kNo, BAD = Status::kBad, NONE = Status::kNone;

const Row kRows[] = {
    // The system's own server.
    {"own", "SELECT", "A1 OK [READ-WRITE] SELECT completed", T, OK, "READ-WRITE", false},
    {"own", "UID FETCH", "A1 OK UID FETCH completed", T, OK, "", false},
    {"own", "UID STORE", "A1 OK UID STORE completed", T, OK, "", false},
    {"own", "IDLE", "+ idling", C, NONE, "", false},
    {"own", "X_BRISKO_TELSET_REGISTER", "A1 BAD X_BRISKO_TELSET_REGISTER", T, BAD, "", true},
    // Dovecot 2.3.
    {"dovecot", "greeting", "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ "
     "STARTTLS AUTH=PLAIN] Dovecot (Debian) ready.", U, OK, "CAPABILITY", false},
    {"dovecot", "LOGIN", "a1 OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT] Logged in",
     T, OK, "CAPABILITY", false},
    {"dovecot", "LOGIN", "a1 NO [AUTHENTICATIONFAILED] Authentication failed.", T, NO, "AUTHENTICATIONFAILED",
     false},
    {"dovecot", "AUTHENTICATE", "+ ", C, NONE, "", false},
    {"dovecot", "SELECT", "* OK [UIDVALIDITY 1765900000] UIDs valid", U, OK, "UIDVALIDITY", false},
    {"dovecot", "SELECT", "* 3 EXISTS", U, NONE, "", false},
    {"dovecot", "SELECT", "a2 OK [READ-WRITE] Select completed (0.003 + 0.000 + 0.002 secs).", T, OK,
     "READ-WRITE", false},
    {"dovecot", "EXAMINE", "a3 OK [READ-ONLY] Examine completed (0.001 + 0.000 secs).", T, OK, "READ-ONLY",
     false},
    {"dovecot", "IDLE", "+ idling", C, NONE, "", false},
    {"dovecot", "DONE", "a4 OK Idle completed (0.001 + 1.224 + 1.223 secs).", T, OK, "", false},
    {"dovecot", "UID FETCH", "a5 OK Fetch completed (0.001 + 0.000 secs).", T, OK, "", false},
    {"dovecot", "UID STORE", "a6 OK Store completed (0.001 + 0.000 secs).", T, OK, "", false},
    {"dovecot", "EXPUNGE", "a7 OK Expunge completed (0.001 + 0.000 secs).", T, OK, "", false},
    {"dovecot", "X_BRISKO_TELSET_REGISTER",
     "a8 BAD Error in IMAP command X_BRISKO_TELSET_REGISTER: Unknown command (0.001 + 0.000 secs).", T, BAD, "",
     true},
    {"dovecot", "LOGOUT", "* BYE Logging out", U, Status::kBye, "", false},
    // Cyrus 3.6.
    {"cyrus", "LOGIN", "a1 OK [CAPABILITY IMAP4rev1 LITERAL+ ID ENABLE IDLE] User logged in "
     "SESSIONID=<host-1234-1700000000-1-123>", T, OK, "CAPABILITY", false},
    {"cyrus", "LOGIN", "a1 NO Login failed: authentication failure", T, NO, "", false},
    {"cyrus", "SELECT", "* OK [CLOSED] Ok", U, OK, "CLOSED", false},
    {"cyrus", "SELECT", "a2 OK [READ-WRITE] Completed", T, OK, "READ-WRITE", false},
    {"cyrus", "EXAMINE", "a3 OK [READ-ONLY] Completed", T, OK, "READ-ONLY", false},
    {"cyrus", "IDLE", "+ idling", C, NONE, "", false},
    {"cyrus", "DONE", "a4 OK Completed", T, OK, "", false},
    {"cyrus", "UID FETCH", "a5 OK Completed (0.000 sec)", T, OK, "", false},
    {"cyrus", "UID STORE", "a6 OK Completed", T, OK, "", false},
    {"cyrus", "EXPUNGE", "a7 OK Completed", T, OK, "", false},
    {"cyrus", "X_BRISKO_TELSET_REGISTER", "a8 BAD Unrecognized command", T, BAD, "", true},
    // Courier 5.0.
    {"courier", "LOGIN", "a1 OK LOGIN Ok.", T, OK, "", false},
    {"courier", "LOGIN", "a1 NO Login failed.", T, NO, "", false},
    {"courier", "SELECT", "* OK [PERMANENTFLAGS (\\* \\Draft \\Answered \\Flagged \\Deleted \\Seen)] Limited",
     U, OK, "PERMANENTFLAGS", false},
    {"courier", "SELECT", "a2 OK [READ-WRITE] Ok", T, OK, "READ-WRITE", false},
    {"courier", "EXAMINE", "a3 OK [READ-ONLY] Ok", T, OK, "READ-ONLY", false},
    {"courier", "IDLE", "+ entering idle mode", C, NONE, "", false},
    {"courier", "DONE", "a4 OK IDLE completed", T, OK, "", false},
    {"courier", "UID FETCH", "a5 OK FETCH completed.", T, OK, "", false},
    {"courier", "UID STORE", "a6 OK STORE completed.", T, OK, "", false},
    {"courier", "EXPUNGE", "a7 OK EXPUNGE completed", T, OK, "", false},
    {"courier", "X_BRISKO_TELSET_REGISTER", "a8 BAD Error in IMAP command received by server.", T, BAD, "",
     true},
    // Not replies.
    {"-", "-", "", N, NONE, "", false},
    {"-", "-", "a9 FROB nothing", N, NONE, "", false},
};

TEST(ReplyGrammar, TheUsualServersRepliesReadAsTheSystemsOwn) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(std::string(r.server) + " " + r.command + ": " + r.line);
    for (const std::string& line : {std::string(r.line), std::string(r.line) + "\r\n"}) {
      const Reply got = ParseLine(line);
      EXPECT_EQ(got.kind, r.kind);
      EXPECT_EQ(got.status, r.status);
      EXPECT_EQ(std::string(got.code), r.code);
      EXPECT_EQ(imapreply::UnknownCommand(got), r.unknownCommand);
      if (r.kind == C) EXPECT_TRUE(imapreply::IdleAccepted(got));
      else EXPECT_FALSE(imapreply::IdleAccepted(got));
    }
  }
}

TEST(ReplyGrammar, PartsOfTheCodeAndTextAndLetterCase) {
  Reply r = ParseLine("* ok [uidvalidity 17] UIDs valid");
  EXPECT_EQ(r.status, Status::kOk);
  EXPECT_TRUE(r.CodeIs("UIDVALIDITY"));
  EXPECT_EQ(r.codeArgs, "17");
  EXPECT_EQ(r.text, "UIDs valid");
  r = ParseLine("a1 OK [READ-WRITE]");
  EXPECT_TRUE(r.CodeIs("read-write"));
  EXPECT_EQ(r.text, "");
  // A bracket never closed is text, not a code.
  r = ParseLine("a1 NO [half a code");
  EXPECT_EQ(r.code, "");
  EXPECT_EQ(r.text, "[half a code");
  r = ParseLine("* 12 EXISTS");
  EXPECT_EQ(r.data, "12 EXISTS");
  // A tagged BYE or PREAUTH is no status of a command.
  EXPECT_EQ(ParseLine("a1 BYE now").kind, Kind::kNone);
  EXPECT_EQ(ParseLine("+").kind, Kind::kContinuation);
  // A refusal with a code refuses the content, not the command.
  EXPECT_FALSE(imapreply::UnknownCommand(ParseLine("a1 BAD [CLIENTBUG] Invalid arguments")));
}

TEST(ReplyGrammar, TheLibrarysRecordReadsAsTheLine) {
  auto u = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  Reply r = imapreply::FromParts(u("a2"), u("OK"), u("[READ-WRITE] Select completed (0.003 secs)."));
  EXPECT_EQ(r.kind, Kind::kTagged);
  EXPECT_EQ(r.status, Status::kOk);
  EXPECT_TRUE(r.CodeIs("READ-WRITE"));
  r = imapreply::FromParts(u("+"), u("+"), u("entering idle mode"));
  EXPECT_TRUE(imapreply::IdleAccepted(r));
  EXPECT_EQ(r.text, "entering idle mode");
  EXPECT_TRUE(imapreply::UnknownCommand(imapreply::FromParts(u("a8"), u("BAD"), u("Unrecognized command"))));
  EXPECT_EQ(imapreply::FromParts(nullptr, nullptr, nullptr).kind, Kind::kNone);
}

}  // namespace
