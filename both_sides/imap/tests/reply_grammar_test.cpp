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

// One reply line and the reading expected of it. Server and line only feed the parser and the
// failure trace, while command also decides which check of unknownCommand applies.
struct Row {
  const char* server;
  // The command the line answers, or the stage it belongs to, such as "greeting". A name that
  // begins with X_BRISKO or X-BRISKO switches on the UnknownCommand check in the test below.
  const char* command;
  const char* line;
  Kind kind;
  Status status;
  // The code's name only, without brackets or arguments and in the server's own letter case:
  // "[PERMANENTFLAGS ()]" is expected as "PERMANENTFLAGS" and "[HIGHESTMODSEQ 9]" as
  // "HIGHESTMODSEQ".
  const char* code;  // "" none
  // Of a reply to one of the system's own commands: that the server does
  // not have it (a BAD, or the NO of a server without it).
  bool unknownCommand;
};

// Short names keep each table row readable. They are visible in the whole unnamed namespace, so a
// new test here should not reuse the letters for something else.
constexpr Kind T = Kind::kTagged, U = Kind::kUntagged, C = Kind::kContinuation, N = Kind::kNone;
// NONE goes with continuations, with untagged data such as "* 5 EXISTS", and with lines that are
// no reply at all; the kind tells these apart.
constexpr Status OK = Status::kOk, NO = Status::kNo, BAD = Status::kBad, NONE = Status::kNone;

// To add a server, give its exact lines, without the line end, which the test adds itself. Set
// unknownCommand only on rows whose command begins with X_BRISKO or X-BRISKO; on another row the
// test fails. Courier shows why the status alone is not enough: it answers a command it lacks with
// NO, where Dovecot and Cyrus answer BAD.
const Row kRows[] = {
    // The system's own server.
    {"own", "SELECT", "A1 OK [READ-WRITE] SELECT completed", T, OK, "READ-WRITE", false},
    {"own", "UID FETCH", "A1 OK UID FETCH completed", T, OK, "", false},
    {"own", "UID STORE", "A1 OK UID STORE completed", T, OK, "", false},
    {"own", "IDLE", "+ idling", C, NONE, "", false},
    {"own", "X_BRISKO_TELSET_REGISTER", "A1 BAD X_BRISKO_TELSET_REGISTER", T, BAD, "", true},
    // Dovecot 2.3, as captured.
    {"dovecot", "greeting",
     "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+ AUTH=PLAIN "
     "AUTH=LOGIN AUTH=CRAM-MD5] Test server replies ready.",
     U, OK, "CAPABILITY", false},
    {"dovecot", "CAPABILITY", "A001 OK Pre-login capabilities listed, post-login capabilities have more.", T, OK, "",
     false},
    {"dovecot", "LOGIN", "A002 NO [AUTHENTICATIONFAILED] Authentication failed.", T, NO, "AUTHENTICATIONFAILED", false},
    {"dovecot", "AUTHENTICATE X_BRISKO_HMAC_MD5", "A003 NO [ALERT] Unsupported authentication mechanism.", T, NO,
     "ALERT", false},
    {"dovecot", "AUTHENTICATE CRAM-MD5", "+ PDI1NDEwNTM0MjUzMDcxOTEuMTc5NzUzNzk0NUB2bT4=", C, NONE, "", false},
    {"dovecot", "AUTHENTICATE CRAM-MD5", "A005 BAD Authentication aborted by client.", T, BAD, "", false},
    {"dovecot", "LOGIN", "A006 OK Logged in", T, OK, "", false},
    {"dovecot", "X-BRISKO-LANGUAGE",
     "A007 BAD Error in IMAP command X-BRISKO-LANGUAGE: Unknown command (0.001 + 0.000 secs).", T, BAD, "", true},
    {"dovecot", "EXAMINE", "* OK [PERMANENTFLAGS ()] Read-only mailbox.", U, OK, "PERMANENTFLAGS", false},
    {"dovecot", "EXAMINE", "A008 OK [READ-ONLY] Examine completed (0.003 + 0.000 + 0.002 secs).", T, OK, "READ-ONLY",
     false},
    {"dovecot", "SELECT", "* OK [CLOSED] Previous mailbox closed.", U, OK, "CLOSED", false},
    {"dovecot", "SELECT", "* 5 EXISTS", U, NONE, "", false},
    {"dovecot", "SELECT", "A009 OK [READ-WRITE] Select completed (0.002 + 0.000 + 0.001 secs).", T, OK, "READ-WRITE",
     false},
    {"dovecot", "UID FETCH", "* 1 FETCH (UID 1 BODY[2] {22422}", U, NONE, "", false},
    {"dovecot", "UID FETCH", "A014 OK Fetch completed (0.001 + 0.000 secs).", T, OK, "", false},
    {"dovecot", "IDLE", "+ idling", C, NONE, "", false},
    {"dovecot", "DONE", "A017 OK Idle completed (0.543 + 0.540 + 0.542 secs).", T, OK, "", false},
    {"dovecot", "UID STORE \\Read",
     "A019 BAD Error in IMAP command UID STORE: Invalid system flag \\READ (0.001 + 0.000 secs).", T, BAD, "", false},
    {"dovecot", "UID STORE", "A020 OK Store completed (0.001 + 0.000 secs).", T, OK, "", false},
    {"dovecot", "EXPUNGE", "A021 OK Expunge completed (0.005 + 0.000 + 0.004 secs).", T, OK, "", false},
    {"dovecot", "X_BRISKO_CHANGEPSSWD",
     "A024 BAD Error in IMAP command X_BRISKO_CHANGEPSSWD: Unknown command (0.001 + 0.000 secs).", T, BAD, "", true},
    {"dovecot", "X_BRISKO_TELSET_REGISTER",
     "A025 BAD Error in IMAP command X_BRISKO_TELSET_REGISTER: Unknown command (0.001 + 0.000 secs).", T, BAD, "",
     true},
    {"dovecot", "LOGOUT", "* BYE Logging out", U, Status::kBye, "", false},
    // Cyrus 3.6, as captured.
    {"cyrus", "greeting",
     "* OK [CAPABILITY IMAP4rev1 LITERAL+ ID ENABLE AUTH=PLAIN AUTH=LOGIN AUTH=CRAM-MD5 SASL-IR] "
     "localhost Cyrus IMAP 3.6.1-Debian-3.6.1-4+deb12u5 server ready",
     U, OK, "CAPABILITY", false},
    {"cyrus", "CAPABILITY", "A001 OK Completed", T, OK, "", false},
    {"cyrus", "LOGIN", "A002 NO Login failed: authentication failure", T, NO, "", false},
    {"cyrus", "AUTHENTICATE X_BRISKO_HMAC_MD5", "A003 NO no mechanism available", T, NO, "", false},
    {"cyrus", "AUTHENTICATE CRAM-MD5", "A005 BAD Client canceled authentication", T, BAD, "", false},
    {"cyrus", "LOGIN",
     "A006 OK [CAPABILITY IMAP4rev1 LITERAL+ ID ENABLE IDLE] User logged in "
     "SESSIONID=<vq-cyrus-1797537956-27142-2-14523675428989333155>",
     T, OK, "CAPABILITY", false},
    {"cyrus", "X-BRISKO-LANGUAGE", "A007 BAD Unrecognized command", T, BAD, "", true},
    {"cyrus", "EXAMINE", "* OK [UNSEEN 1] Ok", U, OK, "UNSEEN", false},
    {"cyrus", "EXAMINE", "A008 OK [READ-ONLY] Completed", T, OK, "READ-ONLY", false},
    {"cyrus", "SELECT", "* OK [CLOSED] Ok", U, OK, "CLOSED", false},
    {"cyrus", "SELECT", "A009 OK [READ-WRITE] Completed", T, OK, "READ-WRITE", false},
    {"cyrus", "UID FETCH", "* 1 FETCH (FLAGS (\\Recent) UID 1)", U, NONE, "", false},
    {"cyrus", "UID FETCH", "A014 OK Completed (0.001 sec)", T, OK, "", false},
    {"cyrus", "IDLE", "+ idling", C, NONE, "", false},
    {"cyrus", "DONE", "A017 OK Completed", T, OK, "", false},
    {"cyrus", "UID STORE \\Read", "A019 BAD Invalid system flag in UID Store command", T, BAD, "", false},
    {"cyrus", "UID STORE", "A020 OK Completed", T, OK, "", false},
    {"cyrus", "EXPUNGE", "A021 OK [HIGHESTMODSEQ 9] Completed", T, OK, "HIGHESTMODSEQ", false},
    {"cyrus", "X_BRISKO_CHANGEPSSWD", "A024 BAD Unrecognized command", T, BAD, "", true},
    {"cyrus", "X_BRISKO_TELSET_REGISTER", "A025 BAD Unrecognized command", T, BAD, "", true},
    {"cyrus", "LOGOUT", "* BYE LOGOUT received", U, Status::kBye, "", false},
    // Courier 5.0, as captured.
    {"courier", "greeting",
     "* OK [CAPABILITY IMAP4rev1 UIDPLUS CHILDREN NAMESPACE THREAD=ORDEREDSUBJECT "
     "THREAD=REFERENCES SORT QUOTA IDLE ACL ACL2=UNION ENABLE UTF8=ACCEPT] Courier-IMAP ready. Copyright 1998-2019 "
     "Double Precision, Inc.  See COPYING for distribution information.",
     U, OK, "CAPABILITY", false},
    {"courier", "CAPABILITY", "A001 OK CAPABILITY completed", T, OK, "", false},
    {"courier", "LOGIN", "A002 NO Login failed.", T, NO, "", false},
    {"courier", "AUTHENTICATE CRAM-MD5", "+ PEI3M0MzQTE3QjM5NzIyMDgwRjlEQzUxQTA1QUVCMDNGQHZtPg==", C, NONE, "", false},
    {"courier", "LOGIN", "A006 OK LOGIN Ok.", T, OK, "", false},
    {"courier", "X-BRISKO-LANGUAGE", "A007 NO Error in IMAP command received by server.", T, NO, "", true},
    {"courier", "EXAMINE", "* OK [PERMANENTFLAGS ()] No permanent flags permitted", U, OK, "PERMANENTFLAGS", false},
    {"courier", "EXAMINE", "A008 OK [READ-ONLY] Ok", T, OK, "READ-ONLY", false},
    {"courier", "SELECT", "* OK [MYRIGHTS \"acdilrsw\"] ACL", U, OK, "MYRIGHTS", false},
    {"courier", "SELECT", "A009 OK [READ-WRITE] Ok", T, OK, "READ-WRITE", false},
    {"courier", "UID FETCH", "A014 OK FETCH completed.", T, OK, "", false},
    {"courier", "IDLE", "+ entering idle mode", C, NONE, "", false},
    {"courier", "DONE", "A017 OK IDLE completed", T, OK, "", false},
    {"courier", "UID STORE", "A020 OK STORE completed.", T, OK, "", false},
    {"courier", "EXPUNGE", "A021 OK EXPUNGE completed", T, OK, "", false},
    {"courier", "X_BRISKO_CHANGEPSSWD", "A024 NO Error in IMAP command received by server.", T, NO, "", true},
    {"courier", "X_BRISKO_TELSET_REGISTER", "A025 NO Error in IMAP command received by server.", T, NO, "", true},
    {"courier", "LOGOUT", "* BYE Courier-IMAP server shutting down", U, Status::kBye, "", false},
    // Not replies.
    {"-", "-", "", N, NONE, "", false},
    {"-", "-", "a9 FROB nothing", N, NONE, "", false},
};

// Runs each row through ParseLine and then puts the result to the two questions asked of a reply:
// whether the command is unknown to the server, and whether IDLE was accepted.
TEST(ReplyGrammar, TheUsualServersRepliesReadAsTheSystemsOwn) {
  for (const Row& r : kRows) {
    // All the rows share the same assertions, so without this trace a failure would not tell which
    // server and line it came from.
    SCOPED_TRACE(std::string(r.server) + " " + r.command + ": " + r.line);
    // Each line is read bare and with its CR LF, and both must give the same result, so a caller
    // may pass either form.
    for (const std::string& line : {std::string(r.line), std::string(r.line) + "\r\n"}) {
      const Reply got = ParseLine(line);
      EXPECT_EQ(got.kind, r.kind);
      EXPECT_EQ(got.status, r.status);
      EXPECT_EQ(std::string(got.code), r.code);
      const std::string command = r.command;
      // rfind with position 0 is a prefix test. "AUTHENTICATE X_BRISKO_HMAC_MD5" therefore takes
      // the else branch: there the mechanism is refused, not the command, and the row must leave
      // unknownCommand false.
      if (command.rfind("X_BRISKO", 0) == 0 || command.rfind("X-BRISKO", 0) == 0)
        EXPECT_EQ(imapreply::UnknownCommand(got), r.unknownCommand);
      else
        EXPECT_FALSE(r.unknownCommand);
      // Any continuation counts as accepted, even the CRAM-MD5 challenge in the table, because the
      // line does not say which command it answers. The caller must know that IDLE was what it
      // sent.
      if (r.kind == C)
        EXPECT_TRUE(imapreply::IdleAccepted(got));
      else
        EXPECT_FALSE(imapreply::IdleAccepted(got));
    }
  }
}

// Covers what the table leaves out: code arguments, the text after the code, untagged data, and
// letter case.
TEST(ReplyGrammar, PartsOfTheCodeAndTextAndLetterCase) {
  // Status and code arrive in lower case here. The status is still recognised, and CodeIs matches
  // the upper-case name; the READ-WRITE check below goes the other way round.
  Reply r = ParseLine("* ok [uidvalidity 17] UIDs valid");
  EXPECT_EQ(r.status, Status::kOk);
  EXPECT_TRUE(r.CodeIs("UIDVALIDITY"));
  // The code is split at its first space: "uidvalidity 17" gives the name and the argument "17",
  // and the text starts after the bracket and the space behind it.
  EXPECT_EQ(r.codeArgs, "17");
  EXPECT_EQ(r.text, "UIDs valid");
  r = ParseLine("a1 OK [READ-WRITE]");
  EXPECT_TRUE(r.CodeIs("read-write"));
  // A line that ends with its code has empty text.
  EXPECT_EQ(r.text, "");
  // A bracket never closed is text, not a code.
  r = ParseLine("a1 NO [half a code");
  EXPECT_EQ(r.code, "");
  // The text keeps the opening bracket, so nothing the server said is lost when no code can be
  // read.
  EXPECT_EQ(r.text, "[half a code");
  // Data replies carry no status, so everything after the "* " is handed over whole, number
  // included.
  r = ParseLine("* 12 EXISTS");
  EXPECT_EQ(r.data, "12 EXISTS");
  // A tagged BYE or PREAUTH is no status of a command.
  EXPECT_EQ(ParseLine("a1 BYE now").kind, Kind::kNone);
  // A bare plus sign, with no space or text behind it, is still a continuation.
  EXPECT_EQ(ParseLine("+").kind, Kind::kContinuation);
  // A refusal with a code refuses the content, not the command.
  EXPECT_FALSE(imapreply::UnknownCommand(ParseLine("a1 BAD [CLIENTBUG] Invalid arguments")));
}

// FromParts takes a reply already split into tag, key and text. It must agree with ParseLine, so
// that the questions asked of a Reply have the same answer whichever way it was made.
TEST(ReplyGrammar, TheLibrarysRecordReadsAsTheLine) {
  // The library's strings are unsigned char, so the literals need a cast.
  auto u = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  Reply r = imapreply::FromParts(u("a2"), u("OK"), u("[READ-WRITE] Select completed (0.003 secs)."));
  EXPECT_EQ(r.kind, Kind::kTagged);
  EXPECT_EQ(r.status, Status::kOk);
  EXPECT_TRUE(r.CodeIs("READ-WRITE"));
  // A continuation comes with the plus sign as both tag and key, and its words in the third part.
  r = imapreply::FromParts(u("+"), u("+"), u("entering idle mode"));
  EXPECT_TRUE(imapreply::IdleAccepted(r));
  EXPECT_EQ(r.text, "entering idle mode");
  // The same words as the Cyrus rows above, where ParseLine must also report an unknown command.
  EXPECT_TRUE(imapreply::UnknownCommand(imapreply::FromParts(u("a8"), u("BAD"), u("Unrecognized command"))));
  // Null parts are accepted and read as no reply.
  EXPECT_EQ(imapreply::FromParts(nullptr, nullptr, nullptr).kind, Kind::kNone);
}

// The codes of the texts the IMAP library logs, as both sides read them for
// a logon's outcome: the server's resp-text, or the library's words before it.
TEST(ReplyGrammar, ACodeInALoggedTextAndWhetherItRefusesTheCredentials) {
  // Atom is the code's name as written and args what follows its first space, so "[102 now]" gives
  // "102" and "now". After begins directly behind the closing bracket and therefore keeps its
  // leading space.
  const struct {
    const char* text;
    const char* atom;  // "" none
    const char* args;
    const char* after;
    bool refusesCredentials;
  } rows[] = {
      {"[UNAVAILABLE] Maximum number of connections exceeded", "UNAVAILABLE", "",
       " Maximum number of connections exceeded", false},
      {"Can not authenticate to IMAP server: [AUTHENTICATIONFAILED] Authentication failed.", "AUTHENTICATIONFAILED", "",
       " Authentication failed.", true},
      {"[expired] password too old", "expired", "", " password too old", true},
      {"Can't connect to [127.0.0.1],143: Connection refused (111)", "", "", "", false},
      {"Connection to [::1] failed: [LIMIT] too many", "LIMIT", "", " too many", false},
      {"[4] The mailbox is locked", "4", "", " The mailbox is locked", true},
      {"[102 now] change it", "102", "now", " change it", true},
      {"[103] for information", "103", "", " for information", false},
      {"[BADCHARSET (UTF-8)] x", "BADCHARSET", "(UTF-8)", " x", false},
      {"[half a code", "", "", "", false},
      {"no code at all", "", "", "", false},
  };
  for (const auto& row : rows) {
    const imapreply::LoggedCode c = imapreply::CodeInLoggedText(row.text);
    // The atom keeps the server's spelling: "expired" stays in lower case and still counts as a
    // refusal of the credentials.
    EXPECT_EQ(c.code.atom, row.atom) << row.text;
    EXPECT_EQ(c.code.args, row.args) << row.text;
    // Without a code there is no defined rest of the text, so after is left unchecked for those
    // rows.
    if (*row.atom) {
      EXPECT_EQ(c.after, row.after) << row.text;
    }
    // Checked for rows without a code too: an empty code must not refuse the credentials, or a
    // mere connection failure would count as a wrong password.
    EXPECT_EQ(imapreply::RefusesCredentials(c.code), row.refusesCredentials) << row.text;
  }
  // What Callback_log keeps of a warning: the inside of its brackets.
  EXPECT_EQ(imapreply::ReadCode("UNAVAILABLE").atom, "UNAVAILABLE");
  // ReadCode gets the inside without brackets and splits it at the space, here into "146" and
  // "arg".
  EXPECT_EQ(imapreply::ReadCode("146 arg").args, "arg");
  // A leading space is not skipped: the name would have to start at the first character, so there
  // is none.
  EXPECT_EQ(imapreply::ReadCode(" lead").atom, "");
  EXPECT_EQ(imapreply::ReadCode("").atom, "");
}

// The list is compared word by word, ignoring case, and a name must match a whole word.
TEST(ReplyGrammar, ACapabilityIsAWordOfTheListInAnyCase) {
  EXPECT_TRUE(imapreply::HasCapability("IMAP4rev1 LITERAL+ IDLE AUTH=PLAIN", "IDLE"));
  EXPECT_TRUE(imapreply::HasCapability("imap4rev1 idle", "IDLE"));
  EXPECT_TRUE(imapreply::HasCapability("IDLE", "IDLE"));
  // Neither a longer word that starts with the name nor one that ends with it may match, as a
  // plain substring search would allow.
  EXPECT_FALSE(imapreply::HasCapability("IMAP4rev1 IDLEX X-IDLE", "IDLE"));
  EXPECT_FALSE(imapreply::HasCapability("", "IDLE"));
  // The last word has no space behind it and must still be found.
  EXPECT_TRUE(imapreply::HasCapability("IMAP4rev1 X_BRISKO_SWITCH_R5", "X_BRISKO_SWITCH_R5"));
}

}  // namespace
