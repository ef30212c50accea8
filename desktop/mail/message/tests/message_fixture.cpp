/*
 * Feeds the message tests with input and turns their results into comparable text. A test queues
 * the logon, structure and header steps on the scripted server in the order the client will ask
 * for them, starts the server, and then logs a session on against it. Each step names the client's
 * command tag in its pattern and puts it back into its reply, so the tests do not depend on how
 * tags are numbered. Loaded messages are flattened into lines, one per part, and the give-up note
 * is emptied around each test because it outlives a single message.
 */
#include "mail/message/tests/message_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "codepage/ansi_codepage.h"
#include "kzss_e95.h"

#ifndef VQ_MESSAGE_TESTS_DIR
#error VQ_MESSAGE_TESTS_DIR must name the folder of make_message.py
#endif

namespace msgtest {

const char kFakeVpim[] = "49";
const char kFakeMailbox[] = "1234";
const char kFakePassword[] = "4321";

namespace {
// Both the server's greeting for the authentication and its check of the client's answer use this
// one text, so the expected digest is reproducible.
const char kChallenge[] = "<1f.2a@host.example.com>";
}

// The JSON goes through a file in a temporary folder rather than into the command line, so quotes
// inside it need no shell escaping. The folder lasts until the function returns, after the script
// has ended.
std::string MakeMessage(const std::string& json) {
  plat_test::TempFolder dir;
  const std::string in = dir / "message.json";
  FILE* f = fopen(in.c_str(), "wb");
  if (!f) return ADD_FAILURE() << "cannot write " << in, std::string();
  fwrite(json.data(), 1, json.size(), f);
  fclose(f);
  const std::string command =
      "/usr/bin/python3 " VQ_MESSAGE_TESTS_DIR "/make_message.py < '" + in + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return ADD_FAILURE() << "cannot run " << command, std::string();
  std::string out;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  // The pipe is read to its end before this wait; a script with much output would otherwise block
  // on a full pipe and never exit.
  const int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty())
    return ADD_FAILURE() << "make_message.py failed for " << json, std::string();
  return out;
}

std::vector<std::string> Parts(CIMAPMessage& message, CIMAPSession* session) {
  std::vector<std::string> out;
  for (int i = 1; i <= message.get_PartCount(session); ++i) {
    CMailObject* part = message.get_Part(session, i);
    if (auto* m = dynamic_cast<CIMAPMessage*>(part)) {
      out.push_back("message " + m->get_Section());
      // The parts of an embedded message follow its own line without indentation; only their
      // section numbers tell the levels apart.
      for (const std::string& line : Parts(*m, session)) out.push_back(line);
      continue;
    }
    auto* a = dynamic_cast<CIMAPAttachment*>(part);
    if (!a) {
      out.push_back("?");
      continue;
    }
    static const char* const kKinds[] = {"none", "text", "voice", "fax"};
    const int kind = a->get_Type();
    // A text part of section 6 comes out as "text 6 99 2 4 ISO-8859-1". With an empty charset the
    // line keeps its trailing blank, which expectations must include.
    out.push_back(std::string(kind >= 0 && kind <= 3 ? kKinds[kind] : "?") + " " + a->get_Section() + " " +
                  std::to_string(a->get_Length()) + " " + std::to_string(a->get_AbsolutePartNumber()) + " " +
                  std::to_string(a->get_Encoding()) + " " + a->get_Charset());
  }
  return out;
}

std::string TimeText(const SYSTEMTIME& t) {
  char s[40];
  snprintf(s, sizeof s, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond);
  return s;
}

void MessageTest::SetUp() {
  SessionTest::SetUp();
  ResetMessageGiveUpNote();
}

void MessageTest::TearDown() {
  ResetMessageGiveUpNote();
  EXPECT_EQ(g_SessionBusy, -1);
  SessionTest::TearDown();
}

void MessageTest::UseCodePage(unsigned codePage) {
  auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, mailmime::kCodePageKey);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->SetString(mailmime::kCodePageValue, std::to_string(codePage)));
}

void MessageTest::Logon(CIMAPSession& session, int port, const std::string& vpim, const std::string& mailbox,
                        const std::string& password) {
  std::string server = "127.0.0.1", v = vpim, m = mailbox, p = password;
  int remember = 1;
  ASSERT_EQ(session.Logon(plat::WindowHandle(), server, v, m, p, &remember, port,
                          LOGON_QUIET | LOGON_ALT_LAYOUT | LOGON_PRIME, 1),
            1);
  // Drops the trace of the logon, so that a test's trace checks see only what happens afterwards.
  sessiontest::Lines().clear();
}

void LoggedOn(vqtest::FakeImapServer& s, const std::vector<FakeMessage>& messages) {
  unsigned char key[8];
  short error = 0;
  ASSERT_EQ(KZss_PwdEncrypt(const_cast<char*>(kFakePassword), key, &error), 1);
  s.Line("* OK host.example.com Lumivox IMAP v2.05.12 ready")
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 AUTH=X_BRISKO_HMAC_MD5")
      .Line("${c} OK done")
      .Expect("(?P<a>\\w+) AUTHENTICATE X_BRISKO_HMAC_MD5")
      .Line("+ " + vqtest::Base64(kChallenge))
      .ExpectAuth(std::string(kFakeVpim) + kFakeMailbox, key, kChallenge)
      .Line("${a} OK welcome")
      .Expect("(?P<c2>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1")
      .Line("${c2} OK done")
      .Expect("(?P<s>\\w+) SELECT INBOX")
      .Line("* " + std::to_string(messages.size()) + " EXISTS")
      .Line("${s} OK [READ-WRITE] selected")
      .Expect("(?P<f>\\w+) UID FETCH 1:\\* .*");
  std::string replies;
  // Sequence numbers run from 1 in list order: {{42}, {43}} makes UID 42 message 1 and UID 43
  // message 2.
  for (size_t i = 0; i < messages.size(); ++i)
    replies += "* " + std::to_string(i + 1) + " FETCH (UID " + std::to_string(messages[i].uid) + " FLAGS (" +
               messages[i].flags + ") INTERNALDATE \"" + messages[i].internalDate + "\" RFC822.SIZE 300)\r\n";
  s.Send(replies + "${f} OK done\r\n");
}

void StructureFetch(vqtest::FakeImapServer& s, unsigned uid, const std::string& envelope,
                    const std::string& bodystructure) {
  // The header field list the client asked for is captured as h and echoed, since the reply must
  // name the same fields. The literal {2} holds just the empty line that ends a header.
  s.Expect("(?P<e>\\w+) FETCH 1 \\(ENVELOPE BODY\\.PEEK\\[HEADER\\.FIELDS (?P<h>\\([^)]*\\))\\] .*")
      .Send("* 1 FETCH (UID " + std::to_string(uid) + " ENVELOPE " + envelope +
            " BODY[HEADER.FIELDS ${h}] {2}\r\n\r\n BODYSTRUCTURE " + bodystructure + ")\r\n${e} OK done\r\n");
}

void HeaderFetch(vqtest::FakeImapServer& s, const std::string& lines) {
  // The literal's length must match the text exactly. "Importance: Low" and "Sensitivity: Private"
  // with their line ends and the closing empty line make 15 + 2 + 20 + 2 + 2 = 41.
  s.Expect("(?P<i>\\w+) FETCH 1 \\(?BODY\\.PEEK\\[HEADER\\.FIELDS \\(Importance Sensitivity\\)\\]\\)?")
      .Send("* 1 FETCH (BODY[HEADER.FIELDS (\"Importance\" \"Sensitivity\")] {" + std::to_string(lines.size()) +
            "}\r\n" + lines + ")\r\n${i} OK done\r\n");
}

}  // namespace msgtest
