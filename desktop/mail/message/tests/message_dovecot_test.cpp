// Messages built with python's email package, placed into a real Dovecot
// and read back through a logged-on session: the body walk with its
// sections and kinds, the part parameter, headers, encoded subjects and
// names in several charsets, dates in zones and flags.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mail/message/tests/message_fixture.h"

using namespace msgtest;

namespace {

// The session receives this name in two pieces, "49" and "1234"; the server knows only the joined
// form.
const char kUser[] = "491234";
const char kPassword[] = "4321";

// Each test gets a fixture object of its own and with it a fresh server and an empty INBOX. The
// tests rely on that when they take the n-th appended message to be message number n.
class DovecotMessageTest : public MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    SetDword("CRAM-MD5", 0);  // before the first session links the library
    UseCodePage(1252);
    server_.AddUser(kUser, kPassword);
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
  }
  // The message is described in JSON and built outside the test; an empty text means that building
  // it failed. The flags are set by the append itself, so the message has them before any session
  // opens.
  void Append(const std::string& json, const std::string& flags = "") {
    const std::string text = MakeMessage(json);
    ASSERT_FALSE(text.empty());
    std::string error;
    ASSERT_TRUE(server_.Append(kUser, kPassword, text, flags, "INBOX", &error)) << error;
  }
  void Logon(CIMAPSession& session) { MessageTest::Logon(session, server_.port(), "49", "1234", kPassword); }

  vqtest::DovecotServer server_;
};

// A text part of the given charset and text.
std::string TextPart(const std::string& params, const std::string& charset = "us-ascii",
                     const std::string& text = "hello") {
  return R"({"type": "text/plain", "charset": ")" + charset + R"(", "cte": "quoted-printable", "text": ")" + text +
         R"(", "params": {)" + params + "}}";
}

// The two numbers that matter sit at the ends of an underscore list: MsgPart(3, 120) gives
// "m_3_b_c_d_e_120", read back as absolute part number 3 and length 120. The letters between are
// fillers that keep the positions.
std::string MsgPart(int absolute, int length) {
  return R"("X-BRISKO-MSG-PART": "m_)" + std::to_string(absolute) + "_b_c_d_e_" + std::to_string(length) + R"(")";
}

TEST_F(DovecotMessageTest, BodyWalkSectionsKindsAndHeaders) {
  Append(R"({
    "headers": [
      ["From", {"name": "J\u00fcrgen M\u00fcller", "charset": "iso-8859-1", "address": "jm@example.com"}],
      ["To", "1234@host.example.com, Ann <ann@example.com>"],
      ["Cc", "VOICE=5551234@host.example.com"],
      ["Bcc", "=?utf-8?q?Bo=C3=AB?= <boe@example.com>"],
      ["Subject", {"text": "Caf\u00e9", "charset": "iso-8859-1"}],
      ["Date", "Tue, 05 Mar 2024 18:15:30 +0530"],
      ["Importance", "High"],
      ["Sensitivity", "Private"]],
    "body": {"type": "multipart/mixed", "parts": [)" +
         TextPart(MsgPart(3, 120), "iso-8859-1", "caf\\u00e9") + R"(,
      {"type": "multipart/alternative", "parts": [
        {"type": "audio/X-Brisko-VBK", "size": 6000, "cte": "base64", "params": {)" + MsgPart(4, 30000) + R"(}},
        {"type": "image/tiff", "size": 3000, "cte": "base64", "params": {)" + MsgPart(5, 2048) + R"(}}]},
      {"type": "message/rfc822", "message": {
        "headers": [["From", "Bea <bea@example.com>"], ["Subject", "inner"], ["Importance", "High"]],
        "body": {"type": "multipart/mixed", "parts": [)" + TextPart(MsgPart(6, 7)) + R"(,
          {"type": "audio/X-Brisko-VBK", "size": 20000, "cte": "7bit", "params": {)" + MsgPart(7, 7000) + R"(}}]}}},
      {"type": "message/rfc822", "message": {"headers": [["Subject", "single"]], "body": )" +
         TextPart(MsgPart(8, 9)) + R"(}},
      {"type": "application/octet-stream", "size": 100, "cte": "base64"},
      {"type": "audio/X-Brisko-VBK", "size": 0, "cte": "7bit"},
      {"type": "audio/X-Brisko-VBK", "size": 10, "cte": "7bit"}]}})");
  CIMAPSession session;
  Logon(session);
  ASSERT_EQ(session.get_MessageCount(), 1);
  auto owned = std::make_unique<CIMAPMessage>(&session, 1, false, "");
  CIMAPMessage& message = *owned;
  ASSERT_EQ(message.IsValid(), 1);
  ASSERT_EQ(message.Load(&session), 1);

  // Each line reads kind, section, length, absolute number, encoding (4 quoted-printable, 3
  // base64, 0 none) and charset. A multipart gets no line of its own, only a level in the section
  // number, hence 2.1 and 2.2. Lengths come from the part parameter, not the real size: 6000 bytes
  // are listed as 30000. Section 5 is of no known kind and section 6 is empty, so both are
  // missing; section 7 has no parameter and shows zeros.
  const std::vector<std::string> expected = {
      "text 1 120 3 4 iso-8859-1",
      "voice 2.1 30000 4 3 ",
      "fax 2.2 2048 5 3 ",
      "message 3",
      "text 3.1 7 6 4 us-ascii",
      "voice 3.2 7000 7 0 ",
      "message 4",
      "text 4.1 9 8 4 us-ascii",
      "voice 7 0 0 0 ",
  };
  EXPECT_EQ(Parts(message, &session), expected);
  EXPECT_TRUE(Traced("imap: Skipping empty part"));
  // Only the outermost level counts: sections 1, 2.1, 2.2, 3, 4 and 7. Parts of an embedded
  // message belong to that message. Numbering starts at 1, so 0 and 7 are both outside.
  ASSERT_EQ(message.get_PartCount(&session), 6);
  EXPECT_EQ(message.get_Part(&session, 0), nullptr);
  EXPECT_EQ(message.get_Part(&session, 7), nullptr);

  EXPECT_EQ(message.get_Importance(&session), kImportanceHigh);
  EXPECT_EQ(message.get_Sensitivity(&session), kSensitivityPrivate);
  EXPECT_EQ(message.get_Subject(&session), "Caf\xE9");
  EXPECT_EQ(message.get_Sender(&session).get_Name(), "J\xFCrgen M\xFCller");
  EXPECT_EQ(message.get_Sender(&session).get_Address(), "jm@example.com");
  // The zone is 5:30 ahead of UTC, so 18:15:30 becomes 12:45:30.
  EXPECT_EQ(TimeText(message.get_SentTime(&session)), "2024-03-05 12:45:30");

  // To, Cc and Bcc form one list in that order, numbered from 1, and each entry remembers where it
  // came from.
  struct Want {
    const char *name, *address;
    int kind;
  } recipients[] = {{"", "1234@host.example.com", kRecipientTo},
                    {"Ann", "ann@example.com", kRecipientTo},
                    {"", "VOICE=5551234@host.example.com", kRecipientCc},
                    {"Bo\xEB", "boe@example.com", kRecipientBcc}};
  ASSERT_EQ(message.get_RecipientCount(&session), 4);
  for (int i = 0; i < 4; ++i) {
    const CIMAPRecipient& r = message.get_Recipient(&session, i + 1);
    EXPECT_EQ(r.get_Name(), recipients[i].name) << i;
    EXPECT_EQ(r.get_Address(), recipients[i].address) << i;
    EXPECT_EQ(r.get_Kind(), recipients[i].kind) << i;
  }
  // A number outside the list gives an empty recipient of kind 0, not an error, so callers need no
  // range check before reading one.
  EXPECT_EQ(message.get_Recipient(&session, 0).get_Kind(), 0);
  EXPECT_EQ(message.get_Recipient(&session, 5).get_Address(), "");

  // The embedded message has its own envelope but never asks for the
  // header lines.
  auto* inner = dynamic_cast<CIMAPMessage*>(message.get_Part(&session, 4));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->get_Section(), "3");
  EXPECT_EQ(inner->get_Uid(), message.get_Uid());
  EXPECT_EQ(inner->get_Subject(&session), "inner");
  EXPECT_EQ(inner->get_Sender(&session).get_Address(), "bea@example.com");
  // The inner header does say "High"; the result is Normal because that line is not fetched for an
  // embedded message.
  EXPECT_EQ(inner->get_Importance(&session), kImportanceNormal);
  EXPECT_EQ(inner->get_Sensitivity(&session), kSensitivityNormal);

  // A copy owns copies of the whole tree.
  CIMAPMessage copy(message);
  owned.reset();
  EXPECT_EQ(Parts(copy, &session), expected);
  EXPECT_EQ(copy.get_Recipient(&session, 4).get_Kind(), kRecipientBcc);
  EXPECT_NE(session.get_Stream(), nullptr);
}

// Subject and sender name carry the same text in every case, since both must pass through the same
// decoding and end in the same bytes of the ANSI code page.
TEST_F(DovecotMessageTest, EncodedSubjectsAndNamesInSeveralCharsets) {
  // text: what python encodes in the charset (JSON escapes); raw: a header
  // value written as it is.
  struct Case {
    const char* name;
    unsigned codePage;
    const char *charset, *text, *raw, *ansi;
  } cases[] = {
      {"latin-1 under 1252", 1252, "iso-8859-1", "Caf\\u00e9 cr\\u00e8me", nullptr, "Caf\xE9 cr\xE8me"},
      {"UTF-8 under 1252", 1252, "utf-8", "Gr\\u00fc\\u00dfe \\u20ac", nullptr, "Gr\xFC\xDF" "e \x80"},
      {"ISO-2022-JP under 932", 932, "iso-2022-jp", "\\u65e5\\u672c\\u8a9e", nullptr, "\x93\xFA\x96\x7B\x8C\xEA"},
      {"KOI8-R under 1251", 1251, "koi8-r", "\\u041f\\u0440\\u0438\\u0432\\u0435\\u0442", nullptr,
       "\xCF\xF0\xE8\xE2\xE5\xF2"},
      {"line breaks inside an encoded word", 1252, "utf-8", "one\\r\\ntwo\\nthree", nullptr, "one two three"},
      {"words in two charsets folded over lines", 1252, nullptr, nullptr,
       "=?iso-8859-1?q?=E9t=E9?=\\r\\n =?utf-8?b?w6AgbGEgcGxhZ2U=?=\\r\\n =?iso-8859-1?q?_fin?=",
       "\xE9t\xE9\xE0 la plage fin"},
  };
  for (const Case& c : cases) {
    std::string subject, from;
    if (c.raw) {
      subject = std::string("\"") + c.raw + "\"";
      from = std::string("\"") + c.raw + " <a@example.com>\"";
    } else {
      subject = std::string(R"({"text": ")") + c.text + R"(", "charset": ")" + c.charset + R"("})";
      from = std::string(R"({"name": ")") + c.text + R"(", "charset": ")" + c.charset +
             R"(", "address": "a@example.com"})";
    }
    Append(R"({"headers": [["Subject", )" + subject + R"(], ["From", )" + from + R"(]], "body": )" +
           TextPart("") + "}");
  }
  CIMAPSession session;
  Logon(session);
  // All messages are appended before the logon and in table order, which lets `n` walk the mailbox
  // in step with the cases.
  ASSERT_EQ(session.get_MessageCount(), long(sizeof cases / sizeof cases[0]));
  unsigned n = 1;
  for (const Case& c : cases) {
    // Set before the message is loaded, and changed from case to case within a single session: the
    // code page is not fixed at logon.
    UseCodePage(c.codePage);
    CIMAPMessage message(&session, n++, false, "");
    ASSERT_EQ(message.Load(&session), 1) << c.name;
    EXPECT_EQ(message.get_Subject(&session), c.ansi) << c.name;
    EXPECT_EQ(message.get_Sender(&session).get_Name(), c.ansi) << c.name;
  }
}

// Zones are taken off, also across midnight: 22:00 at -0800 is 06:00 on the next day, and 10:00
// EST is 15:00. A date that cannot be read, or is missing, falls back to the time of receipt, so
// the sent time is never empty.
TEST_F(DovecotMessageTest, DatesInZonesComeOutInUtc) {
  struct Case {
    const char *date, *utc;  // utc null: the received time
  } cases[] = {
      {"Tue, 05 Mar 2024 18:15:30 +0530", "2024-03-05 12:45:30"},
      {"Fri, 29 Dec 2023 22:00:00 -0800", "2023-12-30 06:00:00"},
      {"Mon, 01 Jan 2024 00:00:00 +0000", "2024-01-01 00:00:00"},
      {"1 Feb 2024 10:00:00 EST", "2024-02-01 15:00:00"},
      {"the day after tomorrow", nullptr},
  };
  for (const Case& c : cases)
    Append(std::string(R"({"headers": [["Date", ")") + c.date + R"("]], "body": )" + TextPart("") + "}");
  Append(R"({"body": )" + TextPart("") + "}");  // no Date header at all

  CIMAPSession session;
  Logon(session);
  const time_t now = time(nullptr);
  // Runs one past the table for the message without a Date header, which has no row and therefore
  // takes the null branch below.
  for (unsigned n = 1; n <= sizeof cases / sizeof cases[0] + 1; ++n) {
    CIMAPMessage message(&session, n, false, "");
    ASSERT_EQ(message.Load(&session), 1) << n;
    // The internal date is the moment of the append, moved to UTC.
    FILETIME f;
    ASSERT_TRUE(mailtime::SystemTimeToFileTime(&message.get_ReceivedTime(&session), &f)) << n;
    // A FILETIME counts units of 100 nanoseconds from 1601: ten million make a second, and
    // 11644473600 seconds lead up to 1970. Ten minutes of tolerance cover a slow start, yet a zone
    // left in by mistake, at least a quarter of an hour, would still fail.
    const int64_t seconds = mailtime::ToUnits(f) / 10000000 - 11644473600LL;
    EXPECT_LT(std::llabs(seconds - int64_t(now)), 600) << n;
    const char* utc = n <= sizeof cases / sizeof cases[0] ? cases[n - 1].utc : nullptr;
    EXPECT_EQ(TimeText(message.get_SentTime(&session)),
              utc ? std::string(utc) : TimeText(message.get_ReceivedTime(&session)))
        << n;
  }
}

// Read and unread are opposites for a valid message, while deleted is independent of both. The
// flags are checked without a Load, so the constructor must be enough to make them available.
TEST_F(DovecotMessageTest, FlagsFromTheCache) {
  struct Case {
    const char* flags;
    int unread, read, draft, deleted;
  } cases[] = {
      {"", 1, 0, 0, 0},
      {"\\Seen", 0, 1, 0, 0},
      {"\\Draft", 0, 1, 1, 0},  // a draft counts as read
      {"\\Deleted", 1, 0, 0, 1},
      {"\\Seen \\Deleted \\Flagged", 0, 1, 0, 1},
  };
  for (const Case& c : cases) Append(R"({"body": )" + TextPart("") + "}", c.flags);
  CIMAPSession session;
  Logon(session);
  unsigned n = 1;
  for (const Case& c : cases) {
    const CIMAPMessage byNumber(&session, n, false, "");
    // The third argument tells whether the number is a UID (true) or a position in the mailbox
    // (false). Both routes must lead to the same message and flags.
    const CIMAPMessage byUid(&session, byNumber.get_Uid(), true, "");
    for (const CIMAPMessage* m : {&byNumber, &byUid}) {
      EXPECT_EQ(m->IsValid(), 1) << c.flags;
      EXPECT_EQ(m->IsUnread(), c.unread) << c.flags;
      EXPECT_EQ(m->IsRead(), c.read) << c.flags;
      EXPECT_EQ(m->IsDraft(), c.draft) << c.flags;
      EXPECT_EQ(m->IsDeleted(), c.deleted) << c.flags;
    }
    EXPECT_EQ(byUid.get_Uid(), byNumber.get_Uid());
    ++n;
  }
  CIMAPMessage marked(&session, 1, false, "");
  // SetRead returns the state before the change: 0 for the message that was still unread, then 1
  // when it is set back.
  EXPECT_EQ(marked.SetRead(1), 0);
  EXPECT_EQ(marked.IsRead(), 1);
  EXPECT_EQ(marked.SetRead(0), 1);

  // Numbers the mailbox does not hold: nothing valid, nothing loads, no
  // failure counted.
  for (CIMAPMessage* m : {new CIMAPMessage(&session, 0, false, ""), new CIMAPMessage(&session, n, false, ""),
                          new CIMAPMessage(&session, 99999, true, ""), new CIMAPMessage()}) {
    EXPECT_EQ(m->IsValid(), 0);
    EXPECT_EQ(m->IsUnread() + m->IsRead() + m->IsDraft() + m->IsDeleted(), 0);
    EXPECT_EQ(m->Load(&session), 0);
    EXPECT_EQ(m->get_PartCount(&session), 0);
    EXPECT_EQ(m->get_Recipient(&session, 1).get_Kind(), 0);
    delete m;
  }
  EXPECT_EQ(MessageGiveUpNote(), "");
  EXPECT_NE(session.get_Stream(), nullptr);
  const CIMAPMessage none;
  EXPECT_EQ(none.get_Uid(), 0u);
  CIMAPMessage unbound;
  // Without a session the answer is Unknown, which differs from the Normal an embedded message
  // reports: nothing could be asked, as opposed to nothing special being set.
  EXPECT_EQ(unbound.get_Importance(nullptr), kImportanceUnknown);
  EXPECT_EQ(unbound.get_Sensitivity(nullptr), kSensitivityUnknown);
}

}  // namespace

namespace {

// Python's own test messages and two senders without a domain or a
// mailbox, placed into a standard server (VQ_IMAP_PEER: dovecot unless it
// names cyrus or courier) and read back: every text part downloads, empty
// ones as empty, without the session going offline; addresses read as the
// messages have them, not with the servers' placeholders.
const char kPythonMessages[] = "/usr/lib/python3.11/test/test_email/data";

// Gives 47 names: 46 numbered ones and msg_12a directly after msg_12.
std::vector<std::string> PythonMessageNames() {
  std::vector<std::string> names;
  for (int i = 1; i <= 46; ++i) {
    char name[16];
    snprintf(name, sizeof name, "msg_%02d.txt", i);
    names.push_back(name);
    if (i == 12) names.push_back("msg_12a.txt");
  }
  return names;
}

// Adds a CR only where the LF has none before it, so text that already has CR LF passes unchanged.
// It looks at the input, not at the output: "\n\n" becomes "\r\n\r\n".
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// Missing test data or a server that is not installed skips the test; a server that is there but
// does not start fails it. TearDown runs after a skip too, when peer_ may still be null, which
// reset() accepts.
class PeerMessageTest : public MessageTest {
 protected:
  void SetUp() override {
    MessageTest::SetUp();
    if (access(kPythonMessages, R_OK) != 0)
      GTEST_SKIP() << "Skipped: " << kPythonMessages << " is missing (package libpython3.11-testsuite)";
    SetDword("CRAM-MD5", 0);
    UseCodePage(1252);
    const char* name = getenv("VQ_IMAP_PEER");
    // A variable that is set but empty counts as unset.
    peer_ =
        std::make_unique<vqtest::ImapPeer>(name && *name ? name : "dovecot", VQ_IMAP_PEERS_SCRIPT, VQ_IMAP_PEERS_DIR);
    peer_->AddUser(kUser, kPassword);
    std::string error, skip;
    // A start that fails with a skip reason means the peer cannot run here. Without a reason it is
    // a real error, and the assertion reports it before the skip is reached.
    if (!peer_->Start(&error, &skip)) {
      ASSERT_FALSE(skip.empty()) << error;
      GTEST_SKIP() << "Skipped: " << skip;
    }
  }
  void TearDown() override {
    peer_.reset();
    MessageTest::TearDown();
  }
  bool Append(const std::string& text, std::string* error) {
    return peer_->Append(kUser, kPassword, WithCrLf(text), error);
  }
  // Every text part of the message and its embedded ones; false when one
  // did not arrive.
  static bool ReadTexts(CIMAPMessage& message, CIMAPSession& session, int* empty) {
    for (int i = 1; i <= message.get_PartCount(&session); ++i) {
      CMailObject* part = message.get_Part(&session, i);
      if (auto* inner = dynamic_cast<CIMAPMessage*>(part)) {
        if (!ReadTexts(*inner, session, empty)) return false;
        continue;
      }
      auto* a = dynamic_cast<CIMAPAttachment*>(part);
      if (!a || a->get_Type() != kPartText) continue;
      char* data = nullptr;
      unsigned size = 0;
      const int result = a->GetData(&session, &data, &size, 0, nullptr);
      // Freed before the result is looked at, so that the early return leaks nothing; deleting
      // null is harmless.
      delete[] data;
      // The comma records the failure first and then makes false the value returned.
      if (result != kGetDataDelivered) return ADD_FAILURE() << "part " << a->get_Section() << ": " << result, false;
      if (!size) ++*empty;
    }
    return true;
  }

  std::unique_ptr<vqtest::ImapPeer> peer_;
};

TEST_F(PeerMessageTest, PythonsMessagesReadWithEmptyPartsAndMissingDomains) {
  // A server may refuse a few (Cyrus takes no 8-bit header): the rest.
  std::vector<std::string> names;
  // A name is kept only when the server took the message, so names[n - 1] stays the source of
  // message n even after refusals.
  for (const std::string& name : PythonMessageNames()) {
    std::string error;
    if (Append(plat_test::ReadFile(std::string(kPythonMessages) + "/" + name), &error))
      names.push_back(name);
    else
      printf("%s refused %s: %s\n", peer_->name().c_str(), name.c_str(),
             error.substr(error.rfind("\r\nb ") == std::string::npos ? 0 : error.rfind("\r\nb ") + 2).c_str());
  }
  // Up to seven of the 47 may be refused. The four named next may not, because the checks on
  // senders, recipients and empty parts depend on them.
  ASSERT_GE(names.size(), 40u);
  for (const char* taken : {"msg_05.txt", "msg_07.txt", "msg_08.txt", "msg_43.txt"})
    ASSERT_NE(std::find(names.begin(), names.end(), taken), names.end()) << taken;
  std::string error;
  // Two senders the collection does not offer in this form: one with no address at all and one
  // with a mailbox but no domain. They are appended last, so they follow the collection as "extra
  // 1" and "extra 2".
  ASSERT_TRUE(Append("From: <>\nTo: undisclosed-recipients:;\nSubject: s\n\nx\n", &error)) << error;
  ASSERT_TRUE(Append("From: Ann <ann>\nTo: baz, Bob <bob@example.com>\nSubject: s\n\nx\n", &error)) << error;
  CIMAPSession session;
  MessageTest::Logon(session, peer_->port(), "49", "1234", kPassword);
  ASSERT_EQ(session.get_MessageCount(), long(names.size() + 2));

  struct Sender {
    const char *name, *address;
  };
  std::map<std::string, Sender> senders = {{"msg_05.txt", {"", "foo"}},
                                           {"msg_43.txt", {"MAILER DAEMON", ""}},
                                           {"msg_07.txt", {"Barry", "barry@digicool.com"}}};
  int empty = 0;
  for (unsigned n = 1; n <= names.size() + 2; ++n) {
    const std::string name = n <= names.size() ? names[n - 1] : "extra " + std::to_string(n - names.size());
    CIMAPMessage message(&session, n, false, "");
    ASSERT_EQ(message.Load(&session), 1) << name;
    EXPECT_TRUE(ReadTexts(message, session, &empty)) << name;
    // Checked for each message, so that a lost connection is reported under the name of the
    // message that caused it and not as a string of later failures.
    ASSERT_NE(session.get_Stream(), nullptr) << name;
    const CIMAPAddress& from = message.get_Sender(&session);
    // Asks count() first because operator[] would insert an empty sender for each name that is not
    // in the map.
    if (senders.count(name)) {
      EXPECT_EQ(from.get_Name(), senders[name].name) << name;
      EXPECT_EQ(from.get_Address(), senders[name].address) << name;
    }
    if (name == "msg_05.txt") {
      ASSERT_EQ(message.get_RecipientCount(&session), 1);
      EXPECT_EQ(message.get_Recipient(&session, 1).get_Address(), "baz");
    }
    if (name == "extra 1") {
      EXPECT_EQ(from.get_Address(), "");
    }
    if (name == "extra 2") {
      EXPECT_EQ(from.get_Name(), "Ann");
      EXPECT_EQ(from.get_Address(), "ann");
      ASSERT_EQ(message.get_RecipientCount(&session), 2);
      EXPECT_EQ(message.get_Recipient(&session, 1).get_Address(), "baz");
      EXPECT_EQ(message.get_Recipient(&session, 2).get_Address(), "bob@example.com");
    }
    // Servers fill a missing mailbox or domain with a text of their own in the envelope. Neither
    // form may reach a recipient's address, whichever message it comes from.
    for (int i = 1; i <= message.get_RecipientCount(&session); ++i) {
      const std::string address = message.get_Recipient(&session, i).get_Address();
      EXPECT_EQ(address.find("MISSING"), std::string::npos) << name << ": " << address;
      EXPECT_EQ(address.find("unspecified-domain"), std::string::npos) << name << ": " << address;
    }
  }
  // Python finds empty text parts in msg_08, 09, 12, 12a, 16, 18, 24, 36 and 43.
  EXPECT_GE(empty, 8);
  EXPECT_FALSE(Traced("imap: Offline"));
}

}  // namespace
