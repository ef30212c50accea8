// A body part's download over a logged-on session against the scripted
// server: transfer decoding, charset conversion into the ANSI code page,
// the busy rule, a cancel in the progress dialog and a failed fetch.
#include <cstring>
#include <memory>

#include "codepage/ansi_codepage.h"
#include "kzss_e95.h"
#include "mail/dialogs/download_progress_dlg.h"
#include "mail/message/imap_attachment.h"
#include "mail/session/tests/session_fixture.h"
#include "test_servers.h"

using namespace sessiontest;
using vqtest::FakeImapServer;

namespace {

// The logon name the server checks is the two numbers joined, "491234".
const char kVpim[] = "49";
const char kMailbox[] = "1234";
const char kPassword[] = "4321";
const char kChallenge[] = "<1f.2a@host.example.com>";
// The scripted answers in Fetch spell this number out as 17, so both must change together.
constexpr unsigned kUid = 17;

class AttachmentTest : public SessionTest {
 protected:
  // The Logon helper below hands over an empty password, while the scripted server expects a
  // digest made with kPassword. These credentials, set before any logon, hold that password.
  void SetUp() override {
    SessionTest::SetUp();
    other_.Set("host.example.com", "127.0.0.1", kVpim, kMailbox, kPassword, 1);
  }
  // At rest the busy counter is -1, not 0, and no progress dialog is registered. Checking both
  // after each test catches an operation that returns early without restoring them.
  void TearDown() override {
    EXPECT_EQ(g_SessionBusy, -1);
    EXPECT_EQ(g_pDownloadProgressDlg, nullptr);
    SessionTest::TearDown();
  }

  // The code page is stored as decimal text, not as a number value. A failed ASSERT leaves only
  // this helper; the calling test runs on.
  static void UseCodePage(unsigned codePage) {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, mailmime::kCodePageKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->SetString(mailmime::kCodePageValue, std::to_string(codePage)));
  }

  // The HMAC-MD5 logon and INBOX with one message.
  static void LoggedOn(FakeImapServer& s) {
    // The digest is keyed with the encrypted form of the password, so the script derives the same
    // eight bytes before it can check the client's answer.
    unsigned char key[8];
    short error = 0;
    ASSERT_EQ(KZss_PwdEncrypt(const_cast<char*>(kPassword), key, &error), 1);
    // Each Expect is a pattern whose named group catches the client's tag, and ${...} puts it into
    // the answer. The tags are chosen by the client, so the script cannot hold them as fixed text.
    s.Line("* OK host.example.com Lumivox IMAP v2.05.12 ready")
        .Expect("(?P<c>\\w+) CAPABILITY")
        .Line("* CAPABILITY IMAP4rev1 AUTH=X_BRISKO_HMAC_MD5")
        .Line("${c} OK done")
        .Expect("(?P<a>\\w+) AUTHENTICATE X_BRISKO_HMAC_MD5")
        .Line("+ " + vqtest::Base64(kChallenge))
        .ExpectAuth(std::string(kVpim) + kMailbox, key, kChallenge)
        .Line("${a} OK welcome")
        .Expect("(?P<c2>\\w+) CAPABILITY")
        .Line("* CAPABILITY IMAP4rev1")
        .Line("${c2} OK done")
        .Expect("(?P<s>\\w+) SELECT INBOX")
        .Line("* 1 EXISTS")
        .Line("${s} OK [READ-WRITE] selected");
  }
  // The library finds the message by its UID, reads its structure (to know
  // the section), then fetches the section; `answer`, when given, replaces
  // the section's literal and the OK.
  static void Fetch(FakeImapServer& s, const std::string& item, const std::string& body,
                    const std::string& answer = "") {
    // `item` is a pattern, so its brackets and dots arrive escaped. The first exchange turns UID
    // 17 into message number 1, which the later fetches use.
    s.Expect("(?P<u>\\w+) UID FETCH 17 .*")
        .Line("* 1 FETCH (UID 17)")
        .Line("${u} OK done")
        .Expect("(?P<e>\\w+) FETCH 1 \\(ENVELOPE BODY\\.PEEK\\[HEADER\\.FIELDS (?P<h>\\([^)]*\\))\\] .*")
        .Send(
            "* 1 FETCH (UID 17 FLAGS () INTERNALDATE \"01-Jan-2024 12:00:00 +0000\" RFC822.SIZE 300 "
            "ENVELOPE (NIL \"Hello\" NIL NIL NIL NIL NIL NIL NIL NIL) BODY[HEADER.FIELDS ${h}] {2}\r\n\r\n "
            "BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 10 1)"
            "(\"APPLICATION\" \"OCTET-STREAM\" NIL NIL NIL \"BASE64\" 200) \"MIXED\"))\r\n${e} OK done\r\n")
        .Expect("(?P<f>\\w+) FETCH 1 \\(?" + item + "\\)?");
    if (!answer.empty()) {
      s.Send(answer);
      return;
    }
    // A plain BODY[2] fetch sets \Seen on the server, so its answer carries the new flags; the
    // PEEK form changes nothing. The literal's length counts bytes, which lets NULs pass.
    s.Send("* 1 FETCH (" + std::string(item == "BODY\\[2\\]" ? "FLAGS (\\Seen) " : "") + "BODY[2] {" +
           std::to_string(body.size()) + "}\r\n" + body + ")\r\n${f} OK done\r\n");
  }

  void Logon(CIMAPSession& session, int port) {
    std::string server = "127.0.0.1", vpim = kVpim, mailbox = kMailbox, password;
    int remember = 1;
    ASSERT_EQ(session.Logon(plat::WindowHandle(), server, vpim, mailbox, password, &remember, port,
                            LOGON_QUIET | LOGON_ALT_LAYOUT, 1),
              1);
    // Drops the logon's own trace lines, so that later checks see only what the download wrote.
    Lines().clear();
  }

  struct Got {
    int result = -1;
    std::string data;
    bool null = true;
  };
  // Pointer and size start with junk values to prove that GetData sets both on every path: null
  // and 0 when nothing is delivered. A delivered buffer has one NUL beyond `size`, is allocated
  // with new[] and belongs to the caller.
  static Got Get(CIMAPAttachment& part, CIMAPSession& session, unsigned flags = 0,
                 CDownloadProgressDlg* dlg = nullptr) {
    Got g;
    char* data = reinterpret_cast<char*>(1);
    unsigned size = 99;
    g.result = part.GetData(&session, &data, &size, flags, dlg);
    g.null = data == nullptr;
    if (data) {
      g.data.assign(data, size);
      EXPECT_EQ(data[size], 0);
      delete[] data;
    } else {
      EXPECT_EQ(size, 0u);
    }
    return g;
  }

  CSessionCredentials other_;
};

// Each case crosses two steps: the transfer encoding is undone, then text alone is converted to
// the code page. "caf=E9 =\r\nend" loses its soft line break and becomes "caf\xE9 end". Under 932
// the two kanji take two bytes each, and the emoji, which that page lacks, becomes a single "?".
TEST_F(AttachmentTest, PartsArriveDecodedAndTextInTheAnsiCodePage) {
  struct Case {
    const char* name;
    unsigned codePage;
    int kind, encoding;
    const char* charset;
    std::string wire, delivered;
    unsigned flags;
  } cases[] = {
      {"voice in base64", 1252, kPartVoice, 3, "", "AAECAwQF\r\n/w==\r\n", std::string("\0\1\2\3\4\5\xFF", 7), 0},
      {"latin text in quoted-printable", 1252, kPartText, 4, "ISO-8859-1", "caf=E9 =\r\nend\r\n", "caf\xE9 end\r\n",
       0},
      {"UTF-8 text in base64 under 932", 932, kPartText, 3, "UTF-8", vqtest::Base64("\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"),
       "\x93\xFA\x96\x7B ?", 0},
      // A NUL goes through by length; the fetch marks the message seen.
      {"fax as it came", 1252, kPartFax, 0, "", std::string("II*\0\x08\0\0\0", 8), std::string("II*\0\x08\0\0\0", 8),
       kGetDataMarkSeen},
      {"text in a charset the library lacks", 1252, kPartText, 0, "X-UNKNOWN", "as \xE9 is", "as \xE9 is", 0},
  };
  for (const Case& c : cases) {
    UseCodePage(c.codePage);
    FakeImapServer server;
    LoggedOn(server);
    // The mark-seen flag is the one thing that switches the request from BODY.PEEK[2] to BODY[2].
    Fetch(server, c.flags ? "BODY\\[2\\]" : "BODY\\.PEEK\\[2\\]", c.wire);
    server.ServeRest();
    ASSERT_TRUE(server.Start());
    CIMAPSession session;
    Logon(session, server.port());
    CIMAPAttachment part(kUid, c.kind, 100, "2", c.encoding, c.charset, 5);
    const Got got = Get(part, session, c.flags);
    EXPECT_EQ(got.result, kGetDataDelivered) << c.name;
    EXPECT_EQ(got.data, c.delivered) << c.name;
    EXPECT_TRUE(TracedPart("imap: Original part 2, Data ")) << c.name;
    EXPECT_TRUE(TracedPart("imap: Decoded part 2, Data ")) << c.name;
    // The conversion is traced for text in a known charset. Voice and fax skip it, and text in an
    // unknown charset is delivered byte for byte instead of failing.
    EXPECT_EQ(Traced("imap: Converting text from <" + std::string(c.charset) + "> to MULTIBYTE"),
              c.kind == kPartText && strcmp(c.charset, "X-UNKNOWN") != 0)
        << c.name;
    EXPECT_NE(session.get_Stream(), nullptr) << c.name;
    session.Logoff(0);
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
  }
}

// Success with nothing in it must stay distinct from failure: an empty part gives a non-null
// buffer of size 0 and keeps the connection. A NO, or an OK that lacks the part, gives a null
// pointer and closes the stream.
TEST_F(AttachmentTest, AnEmptyPartArrivesEmptyAndOnlyAFailedFetchGoesOffline) {
  struct Case {
    const char* name;
    int kind, encoding;
    std::string answer;  // of the section's fetch; empty: the part as an empty literal
  } cases[] = {
      {"empty text", kPartText, 0, ""},
      {"empty text in base64", kPartText, 3, ""},
      {"empty voice", kPartVoice, 3, ""},
      {"fetch refused", kPartText, 0, "${f} NO [SERVERBUG] no such part\r\n"},
      {"fetch answered without the part", kPartText, 0, "* 1 FETCH (FLAGS ())\r\n${f} OK done\r\n"},
  };
  for (const Case& c : cases) {
    Lines().clear();
    FakeImapServer server;
    LoggedOn(server);
    Fetch(server, "BODY\\.PEEK\\[2\\]", "", c.answer);
    server.ServeRest();
    ASSERT_TRUE(server.Start());
    CIMAPSession session;
    Logon(session, server.port());
    CIMAPAttachment part(kUid, c.kind, 0, "2", c.encoding, "US-ASCII", 0);
    const Got got = Get(part, session);
    const bool empty = c.answer.empty();
    EXPECT_EQ(got.result, empty ? kGetDataDelivered : kGetDataFailed) << c.name;
    EXPECT_EQ(got.null, !empty) << c.name;
    EXPECT_EQ(got.data, "") << c.name;
    EXPECT_EQ(TracedPart("imap: Original part 2 failed, Data "), !empty) << c.name;
    EXPECT_EQ(Traced("imap: Offline"), !empty) << c.name;
    EXPECT_EQ(Traced("imap: Reconnecting..."), !empty) << c.name;  // the keep-alive's try, after the operation
    EXPECT_EQ(session.get_Stream() != nullptr, empty) << c.name;
    // After a failure there is no stream left to log off from, and the script's outcome is not
    // judged, since the client has left it midway.
    if (empty) session.Logoff(0);
    vqtest::FakeResult r = server.Finish();
    EXPECT_TRUE(!empty || r.ok) << c.name << ": " << r.error;
  }
}

TEST_F(AttachmentTest, ACancelInTheProgressDialogEndsTheFetch) {
  FakeImapServer server;
  LoggedOn(server);
  // 60000 bytes grow to 80000 base64 characters, enough for the download to report progress, and
  // so see the cancel, before the part is complete.
  const std::string body = vqtest::Base64(std::string(60000, 'v'));
  Fetch(server, "BODY\\.PEEK\\[2\\]", body);
  ASSERT_TRUE(server.Start());
  CIMAPSession session;
  Logon(session, server.port());
  CDownloadProgressDlg dlg(plat::WindowHandle(), 0, 0);
  // The user's press waits in the queue until the download reports.
  dlg.Post(plat::WM_COMMAND, plat::MakeCommandParam(plat::IDCANCEL, plat::BN_CLICKED), 0);
  CIMAPAttachment part(kUid, kPartVoice, 1000, "2", 3, "", 0);
  const Got got = Get(part, session, 0, &dlg);
  // A cancel shares its result code with a busy session. The stream is gone as well: the rest of
  // the literal was still to come, and a later command would read it as its answer.
  EXPECT_EQ(got.result, kGetDataBusy);
  EXPECT_TRUE(got.null);
  EXPECT_TRUE(dlg.IsCancelled());
  EXPECT_FALSE(TracedPart("imap: Decoded part"));
  EXPECT_EQ(session.get_Stream(), nullptr);
  server.Finish();  // a cancelled read leaves the server talking to no one
}

// Neither refusal may touch the connection: no trace line is written and the stream stays open. A
// cancel seen before the fetch begins thus costs nothing, unlike one during it.
TEST_F(AttachmentTest, BusyOrCancelledBeforehandAnswersAtOnce) {
  FakeImapServer server;
  LoggedOn(server);
  server.ServeRest();
  ASSERT_TRUE(server.Start());
  CIMAPSession session;
  Logon(session, server.port());
  CIMAPAttachment part(kUid, kPartVoice, 1000, "2", 3, "", 0);

  // Another operation (a keep-alive, say) is in progress.
  ++g_SessionBusy;
  Got got = Get(part, session);
  --g_SessionBusy;
  EXPECT_EQ(got.result, kGetDataBusy);
  EXPECT_TRUE(got.null);

  CDownloadProgressDlg dlg(plat::WindowHandle(), 0, 0);
  dlg.Post(plat::WM_COMMAND, plat::MakeCommandParam(plat::IDCANCEL, plat::BN_CLICKED), 0);
  // Reporting progress makes the dialog work through its queue; until then the posted press has no
  // effect.
  dlg.Progress(0);
  ASSERT_TRUE(dlg.IsCancelled());
  got = Get(part, session, 0, &dlg);
  EXPECT_EQ(got.result, kGetDataBusy);
  EXPECT_TRUE(Lines().empty());
  EXPECT_NE(session.get_Stream(), nullptr);

  // A part of no known kind fetches nothing and fails.
  CIMAPAttachment none;
  got = Get(none, session);
  EXPECT_EQ(got.result, kGetDataFailed);
  // Failing takes the session offline here too, although no FETCH was ever sent, as the loop over
  // the received lines confirms.
  EXPECT_EQ(session.get_Stream(), nullptr);
  vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
  for (const std::string& line : r.received) EXPECT_EQ(line.find("FETCH"), std::string::npos) << line;
}

// Needs no session or server: the getters answer from what the constructor was given. The default
// object has kind 0, the unknown kind that GetData refuses.
TEST(Attachment, KeepsItsMembers) {
  const CIMAPAttachment part(42, kPartFax, 2048, "2.1", 3, "", 7);
  const CIMAPAttachment copy(part);
  EXPECT_EQ(copy.get_Uid(), 42u);
  EXPECT_EQ(copy.get_Type(), kPartFax);
  EXPECT_EQ(copy.get_Length(), 2048u);
  EXPECT_EQ(copy.get_Section(), "2.1");
  EXPECT_EQ(copy.get_Encoding(), 3);
  EXPECT_EQ(copy.get_Charset(), "");
  EXPECT_EQ(copy.get_AbsolutePartNumber(), 7);
  EXPECT_STREQ(copy.GetRuntimeClassName(), "CIMAPAttachment");
  const CIMAPAttachment none;
  EXPECT_EQ(none.get_Type(), 0);
  EXPECT_EQ(none.get_Uid(), 0u);
  EXPECT_EQ(none.get_Section(), "");
}

}  // namespace
