// Composed messages submitted to a local SMTP sink (aiosmtpd) and read back
// with python's email package; header lines of finished messages; refusals
// before any connection; a scripted server for refusals and hostile peers.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>

#include "codepage/ansi_codepage.h"
#include "imap/interpose.h"
#include "mail/message/imap_address.h"
#include "mail/message/imap_attachment.h"
#include "mail/message/smtp_message.h"
#include "mail/session/tests/session_fixture.h"
#include "platform/wait_until.h"
#include "test_servers.h"

// POSIX leaves the declaration of this variable to the program; Spawn passes it on so that the
// child gets the test's own environment.
extern char** environ;

using namespace sessiontest;
using plat_test::ReadFile;
using plat_test::WriteFile;
using vqtest::FakeImapServer;

namespace {

// Folder of the two python helpers, smtp_sink.py and check_message.py, set by the build.
const char kScripts[] = VQ_MESSAGE_TEST_SCRIPTS;
const char kFqdn[] = "host.example.com";
const char kVpim[] = "49";
const char kMailbox[] = "1234";
// The sender address expected of a borrowed logon: kVpim, then kMailbox, then "@" and kFqdn.
// Changing one of those means changing this too.
const char kFrom[] = "491234@host.example.com";
// The tests search the trace, the received message and the dialogue for "s3cret", so a new value
// must keep that piece or the searches prove nothing.
const char kPassword[] = "s3cret-pw";

// Splits at line feeds only, so text with CRLF line ends keeps a carriage return at the end of
// each line. A last line without a line feed still counts, and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Empty fields are kept and the result has at least one element, so a caller may read the first
// without a check: "H", tab, tab, "Subject" gives three fields, the middle one empty.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == sep) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// The first argument must be a full path, as posix_spawn does not search PATH. Returns the child's
// process id, which the caller has to reap, or -1 when nothing was started.
pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // These pointers lead into the caller's strings, which outlive the call; the cast only satisfies
  // the signature of posix_spawn.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// The aiosmtpd sink of smtp_sink.py: its dialogue and the messages it took.
class SmtpSink {
 public:
  // Starts the sink and waits until it has written its port number to a file in the shared folder.
  // If the process or the file does not come, port() stays 0, which is why the tests assert on it
  // before anything else.
  explicit SmtpSink(bool dsn = false) {
    std::vector<std::string> args = {"/usr/bin/python3", std::string(kScripts) + "/smtp_sink.py", dir_.path()};
    if (dsn) args.push_back("--dsn");
    pid_ = Spawn(args);
    const std::string portFile = dir_ / "port";
    if (pid_ > 0 && plat_test::WaitUntil([&] { return std::filesystem::exists(portFile); }))
      port_ = std::stoi(ReadFile(portFile));
  }
  // The process is killed and reaped here, before the members go, so the sink is no longer writing
  // when its folder is destroyed.
  ~SmtpSink() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  // The client's command lines, as sent.
  std::vector<std::string> Dialogue() const { return SplitLines(ReadFile(dir_ / "dialogue")); }
  // The n-th message taken (from 1), once it is there.
  std::string MessagePath(int n) const {
    const std::string path = dir_ / (std::to_string(n) + ".eml");
    plat_test::WaitUntil([&] { return std::filesystem::exists(path); });
    return path;
  }
  const plat_test::TempFolder& dir() const { return dir_; }

 private:
  // The sink writes its port, its dialogue and the messages here, as "1.eml", "2.eml" and so on.
  plat_test::TempFolder dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A message as python's email package reads it (check_message.py).
struct Parsed {
  // The field where is the place of the owning message: empty for the outer message, "4" for a
  // message embedded as part 4.
  struct Header {
    std::string where, name, value;
  };
  struct Part {
    // The number of the part, nested with dots: "4.1" is the first part inside the message that is
    // part 4. The bytes in data are the decoded content.
    std::string where, type, charset, filename, data;
  };
  std::vector<Header> headers;
  std::vector<Part> parts;
  std::vector<std::string> defects;
  // "where header: display name <address>", one per address.
  std::vector<std::string> addresses;

  std::string Get(const std::string& where, const std::string& name) const {
    for (const auto& h : headers)
      if (h.where == where && h.name == name) return h.value;
    return "<none>";
  }
  // Keeps the order the script reports, so that tests can compare the sequence of the header lines
  // and not just their presence.
  std::vector<std::string> Names(const std::string& where) const {
    std::vector<std::string> names;
    for (const auto& h : headers)
      if (h.where == where) names.push_back(h.name);
    return names;
  }
  // The pointer leads into this object's own list, so it holds only while the Parsed lives; null
  // when there is no such part.
  const Part* Find(const std::string& where) const {
    for (const auto& p : parts)
      if (p.where == where) return &p;
    return nullptr;
  }
};

// Runs check_message.py, which prints one tab-separated record per line: H for a header, D for a
// defect, A for an address, P for a part. A nonzero exit fails the test but still returns what was
// read.
Parsed Check(const std::string& path, const plat_test::TempFolder& out) {
  Parsed parsed;
  const std::string command =
      "/usr/bin/python3 " + std::string(kScripts) + "/check_message.py '" + path + "' '" + out.path() + "'";
  FILE* p = popen(command.c_str(), "r");
  std::string text;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  EXPECT_TRUE(p && pclose(p) == 0) << command;
  for (const std::string& line : SplitLines(text)) {
    // The number of fields is checked along with the letter, so a record of another shape is
    // passed over instead of being read out of range.
    const std::vector<std::string> f = Split(line, '\t');
    if (f[0] == "H" && f.size() == 4) parsed.headers.push_back({f[1], f[2], f[3]});
    if (f[0] == "D" && f.size() == 3) parsed.defects.push_back(f[1] + " " + f[2]);
    if (f[0] == "A" && f.size() == 5) parsed.addresses.push_back(f[1] + " " + f[2] + ": " + f[3] + " <" + f[4] + ">");
    // Part data comes as the path of a file in the output folder, since raw bytes could hold tabs
    // and line ends; "-" stands for no data. The files are read here, so the result does not need
    // the folder any longer.
    if (f[0] == "P" && f.size() == 6)
      parsed.parts.push_back({f[1], f[2], f[3], f[4], f[5] == "-" ? "" : ReadFile(f[5])});
  }
  return parsed;
}

// The standard fixes the output of mt19937 for a given seed, so a failing run can be repeated with
// the same bytes.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen() & 0xFF);
  // Lines that SMTP would take for its own, and NULs.
  const std::string traps = "\r\n.\r\n\0\0.\r\n..\r\n";
  // One trap goes in every 997 bytes, starting with the very first. Each replaces as many bytes as
  // it has, and the loop stops short of the end, so the string stays n bytes long.
  for (size_t at = 0; at + traps.size() < n; at += 997) s.replace(at, traps.size(), traps);
  return s;
}

// The header lines of a message file (up to the empty line), unfolded
// lines kept apart.
std::vector<std::string> HeaderLines(const std::string& message) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (;;) {
    const size_t end = message.find("\r\n", at);
    // A line end right at the start of a line is the empty line that closes the header; text
    // without another CRLF ends the search as well.
    if (end == std::string::npos || end == at) break;
    lines.push_back(message.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

class SmtpTest : public SessionTest {
 protected:
  // The base class sets up the isolated machine first, as the credentials and settings belong to
  // it. The held logon lets messages be built from server, number and mailbox without a session;
  // without it their error is kSmtpBadCredentials.
  void SetUp() override {
    SessionTest::SetUp();
    holder_.Set(kFqdn, "127.0.0.1", kVpim, kMailbox, kPassword, 1);
    // In seconds. This is long enough for the local sink to answer; the test of stalling servers
    // lowers it.
    SetDword("TCP TIMEOUT", 10);
  }

  // The file's name matters as much as its data, because a part's file name in the message is
  // derived from it.
  std::string Temp(const std::string& name, const std::string& data) {
    const std::string path = machine_ / name;
    WriteFile(path, data);
    return path;
  }
  // Temporary files of a prefix left in the temporary folder.
  std::vector<std::string> TempFiles(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(machine_.TempDir()))
      if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path().string());
    return found;
  }
  // Keeps the MAIL line besides the RCPT lines, so a comparison covers the whole envelope in the
  // order it was sent.
  static std::vector<std::string> RcptLines(const std::vector<std::string>& dialogue) {
    std::vector<std::string> out;
    for (const auto& l : dialogue)
      if (l.rfind("RCPT", 0) == 0 || l.rfind("MAIL", 0) == 0) out.push_back(l);
    return out;
  }

  CSessionCredentials holder_;  // the logon that the message borrows
};

// ---- A whole message through the sink ----

TEST_F(SmtpTest, MessageArrivesWholeWithItsDialogue) {
  // Keeps the composed file after sending, so that it can be compared with what the server
  // received.
  SetDword("RETAIN TMP FILES", 1);
  SmtpSink sink;
  ASSERT_GT(sink.port(), 0);

  // Text in the ANSI code page (Windows-1252): lines SMTP would take for its
  // own, a NUL, and a line long enough that quoted-printable breaks it
  // softly just before a lone full stop.
  const std::string text = std::string("Hello\r\n.\r\n..two\r\n.x\r\nnul\0byte\r\nGr\xFC\xDF" "e\r\n", 38) +
                           std::string(75, 'a') + ".\r\nend\r\n";
  const std::string textUtf8 = std::string("Hello\r\n.\r\n..two\r\n.x\r\nnul\0byte\r\nGr\xC3\xBC\xC3\x9F" "e\r\n", 40) +
                               std::string(75, 'a') + ".\r\nend\r\n";
  const std::string voice = RandomBytes(11521, 1);
  const std::string fax = RandomBytes(3000, 2);
  // A message from elsewhere, with bare line feeds and a lone full stop.
  const std::string forwarded = "Subject: fwd\n\n.\nline\n..\n";

  // A message built from an address alone needs no logon; Finish writes it to a file that can then
  // be attached to another message.
  CSMTPMessage inner("Inner Sender <inner@example.com>");
  inner.SetSubject("inner");
  inner.AddRecipient("x@example.com", kRecipientTo);
  ASSERT_TRUE(inner.AddTextPart(".\r\nin\r\n"));
  const std::string innerPath = inner.Finish();
  ASSERT_FALSE(innerPath.empty());

  CSMTPMessage m("127.0.0.1", kVpim, kMailbox, true);
  ASSERT_EQ(m.GetError(), 0);
  m.SetSubject("Gr\xFC\xDF" "e");
  m.SetImportance(kImportanceHigh);
  m.SetSensitivity(kSensitivityPrivate);
  // Blanks, brackets and hyphens are stripped from the number, leaving FAX=12345. The trace shows
  // it that way; the domain is added only for the server and the To line.
  m.AddRecipient("  FAX=(12) 34-5 ", kRecipientTo);
  // 7 is none of the recipient kinds; such a recipient ends up in the To line.
  m.AddRecipient("alice@example.com", 7);
  m.AddRecipient("bob@example.com", kRecipientCc);
  // Bcc must appear among the RCPT commands and nowhere in the message itself, which is checked
  // below.
  m.AddRecipient(CIMAPRecipient("Carol", "carol@example.com", kRecipientBcc));
  ASSERT_TRUE(m.AddTextPart(text));
  ASSERT_TRUE(m.AddPart(kPartVoice, Temp("greeting.vbk", voice)));
  ASSERT_TRUE(m.AddPart(kPartFax, Temp("page.one.tif", fax)));
  ASSERT_TRUE(m.AddPart(kPartMessage, innerPath));
  ASSERT_TRUE(m.AddPart(kPartMessage, Temp("forwarded.eml", forwarded)));
  EXPECT_TRUE(Traced("imap: FROM <491234@host.example.com>"));
  EXPECT_TRUE(Traced("imap: TO <FAX=12345>"));
  ASSERT_TRUE(m.Send(false, sink.port())) << m.GetError();
  EXPECT_EQ(m.GetError(), 0);

  const std::vector<std::string> dialogue = sink.Dialogue();
  // EHLO, RSET, MAIL, four RCPT, DATA and QUIT make nine. EHLO is checked by its start only, since
  // the name after it depends on the machine.
  ASSERT_EQ(dialogue.size(), 9u);
  EXPECT_EQ(dialogue[0].rfind("EHLO ", 0), 0u) << dialogue[0];
  const std::vector<std::string> rest(dialogue.begin() + 1, dialogue.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"RSET", "MAIL FROM:<491234@host.example.com>",
                                            "RCPT TO:<FAX=12345@host.example.com>", "RCPT TO:<alice@example.com>",
                                            "RCPT TO:<bob@example.com>", "RCPT TO:<carol@example.com>", "DATA",
                                            "QUIT"}));
  for (const char* t : {"imap: Opening SMTP connection.", "imap: Resetting stream.", "imap: Sending MAIL command.",
                        "imap: Negotiating recipients.", "imap: Sending DATA command.", "imap: Sending data.",
                        "imap: Send completion."})
    EXPECT_TRUE(Traced(t)) << t;

  // What the server holds after undoing SMTP's transparency is the file,
  // byte for byte.
  const std::string received = ReadFile(sink.MessagePath(1));
  const std::vector<std::string> kept = TempFiles("cmm");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(received, ReadFile(kept[0]));
  // The quoted-printable trap did happen, and no Bcc went out.
  EXPECT_NE(received.find("=\r\n.\r\n"), std::string::npos);
  for (const std::string& l : SplitLines(received)) EXPECT_NE(l.rfind("Bcc", 0), 0u) << l;
  EXPECT_EQ(received.find("carol"), std::string::npos);
  // 11 521 bytes: 256 lines of 60 characters from the first block, then one
  // short line from the last byte.
  const size_t voiceAt = received.find("filename=greeting\r\n\r\n");
  ASSERT_NE(voiceAt, std::string::npos);
  const std::vector<std::string> voiceLines =
      SplitLines(received.substr(voiceAt + 21, received.find("--Boundary", voiceAt) - voiceAt - 21));
  // Each 60-character line carries 45 bytes: 256 * 45 = 11 520, and the one byte left over fills a
  // last line of four characters. SplitLines leaves the carriage return on each.
  ASSERT_EQ(voiceLines.size(), 257u) << voiceLines[0] << "\n" << voiceLines[255] << "\n" << voiceLines.back();
  EXPECT_EQ(voiceLines[255], voiceLines[255].substr(0, 60) + "\r");
  EXPECT_EQ(voiceLines[256], voiceLines[256].substr(0, 4) + "\r");

  plat_test::TempFolder out;
  const Parsed p = Check(sink.MessagePath(1), out);
  EXPECT_TRUE(p.defects.empty()) << p.defects.front();
  EXPECT_EQ(p.Get("", "Subject"), "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(p.Get("", "Sensitivity"), "Private");
  EXPECT_EQ(p.Get("", "Importance"), "High");
  EXPECT_EQ(p.Get("", "MIME-Version"), "1.0");
  EXPECT_EQ(p.Get("", "From"), kFrom);
  EXPECT_EQ(p.Get("", "To"), "FAX=12345@host.example.com, alice@example.com");
  EXPECT_EQ(p.Get("", "cc"), "bob@example.com");
  EXPECT_EQ(p.Get("", "Disposition-Notification-To"), kFrom);
  // The order is part of the expectation. Disposition-Notification-To is there because the message
  // was constructed with true as its last argument.
  EXPECT_EQ(p.Names(""), (std::vector<std::string>{"Subject", "Date", "Sensitivity", "Importance", "MIME-Version",
                                                    "From", "To", "cc", "Disposition-Notification-To",
                                                    "Content-Type"}));
  // Five parts were added; the sixth is the text inside the inner message, found as "4.1".
  ASSERT_EQ(p.parts.size(), 6u);
  const Parsed::Part* t = p.Find("1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->type, "text/plain");
  EXPECT_EQ(t->data, textUtf8);
  const Parsed::Part* v = p.Find("2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, "audio/x-brisko-vbk");
  // The name is cut at its first full stop: "greeting.vbk" becomes "greeting", and "page.one.tif"
  // becomes "page".
  EXPECT_EQ(v->filename, "greeting");
  // Compared inside EXPECT_TRUE so that a mismatch does not print thousands of raw bytes.
  EXPECT_TRUE(v->data == voice);
  const Parsed::Part* f = p.Find("3");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, "image/tiff");
  EXPECT_EQ(f->filename, "page");
  EXPECT_TRUE(f->data == fax);
  ASSERT_TRUE(p.Find("4"));
  EXPECT_EQ(p.Find("4")->type, "message/rfc822");
  EXPECT_EQ(p.Get("4", "From"), "Inner Sender <inner@example.com>");
  EXPECT_EQ(p.Get("4", "To"), "x@example.com");
  ASSERT_TRUE(p.Find("4.1"));
  EXPECT_EQ(p.Find("4.1")->data, ".\r\nin\r\n");
  // The message from elsewhere arrives with its lines made whole.
  ASSERT_TRUE(p.Find("5"));
  EXPECT_EQ(p.Get("5", "Subject"), "fwd");
  // The source had bare line feeds. The boundary directly after the last CRLF shows that no extra
  // empty line was added.
  const size_t fwdAt = received.find("Subject: fwd\r\n\r\n.\r\nline\r\n..\r\n--Boundary");
  EXPECT_NE(fwdAt, std::string::npos);

  // No secret in the trace or on the wire; no converted text left behind.
  for (const auto& l : Lines()) EXPECT_EQ(l.first.find("s3cret"), std::string::npos) << l.first;
  EXPECT_EQ(received.find("s3cret"), std::string::npos);
  EXPECT_EQ(ReadFile(sink.dir() / "dialogue").find("s3cret"), std::string::npos);
  // These files must go even though RETAIN TMP FILES is set, which keeps only the composed
  // message.
  for (const char* prefix : {"cmt", "cmx", "cmq"}) EXPECT_TRUE(TempFiles(prefix).empty()) << prefix;
}

// Texts beyond ASCII in every header a message has and in a text part,
// under a code page whose charset lacks some of them and under UTF-8:
// python reads back exactly what was given, the message is ASCII and the
// voice part keeps the parameters peers read.
TEST_F(SmtpTest, HeadersBeyondAsciiReadBackAsGiven) {
  const std::string subject = "Gr\u00FC\u00DFe aus K\u00F6ln \u2013 Sprachnachricht";
  const std::string juergen = "J\u00FCrgen M\u00FCller";
  const std::string zoe = "Zo\u00EB \"Z\" O'Brien, Jr. \u2013 \u20AC";
  const std::string longName = "J\u00FCrgen M\u00FCller-L\u00FCdenscheidt von und zu K\u00F6ln am Rhein";
  const std::string voiceName = "Gr\u00FC\u00DFe";
  const std::string faxName =
      "Seite f\u00FCr J\u00FCrgen M\u00FCller aus K\u00F6ln \u2013 \u00E4\u00F6\u00FC\u00DF lang";
  const std::string innerSubject = "\u00C4nderung \u2013 weitergeleitet";
  for (unsigned codePage : {1252u, 65001u}) {
    SCOPED_TRACE(codePage);
    // The setting is written before any text is converted or any message built, so that the bytes
    // handed over and the code page they are read in agree.
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, mailmime::kCodePageKey);
    ASSERT_TRUE(key && key->SetString(mailmime::kCodePageValue, std::to_string(codePage)));
    // Turns the test's UTF-8 texts into what a caller would pass under this code page, going
    // through UTF-16. Under 65001 the result equals the input.
    const auto ansi = [&](const std::string& utf8) {
      std::u16string wide;
      std::string out;
      EXPECT_TRUE(mailmime::MultiByteToUtf16(65001, utf8.data(), utf8.size(), &wide));
      EXPECT_TRUE(mailmime::Utf16ToMultiByte(codePage, wide.data(), wide.size(), &out));
      return out;
    };
    SmtpSink sink;
    ASSERT_GT(sink.port(), 0);
    CSMTPMessage inner(ansi(juergen) + " <jm@example.com>");
    inner.SetSubject(ansi(innerSubject));
    inner.AddRecipient(CIMAPRecipient(ansi(longName), "long@example.com", kRecipientTo));
    ASSERT_TRUE(inner.AddTextPart("in\r\n"));
    const std::string innerPath = inner.Finish();
    ASSERT_FALSE(innerPath.empty());

    CSMTPMessage m("127.0.0.1", kVpim, kMailbox, true);
    m.SetSubject(ansi(subject));
    m.AddRecipient(CIMAPRecipient(ansi(juergen), "jm@example.com", kRecipientTo));
    m.AddRecipient("plain@example.com", kRecipientTo);
    m.AddRecipient(CIMAPRecipient(ansi(zoe), "zoe@example.com", kRecipientCc));
    m.AddRecipient(CIMAPRecipient("Carol", "  FAX=(12) 34-5 ", kRecipientCc));
    // The outer blanks of the name are dropped, while the backslash and the quotes must survive
    // the quoting and come back as they are.
    m.AddRecipient(CIMAPRecipient(" back\\slash \"q\" ", "q@example.com", kRecipientCc));
    ASSERT_TRUE(m.AddPart(kPartVoice, Temp(ansi(voiceName) + ".vbk", "voice")));
    ASSERT_TRUE(m.AddPart(kPartFax, Temp(ansi(faxName) + ".tif", "fax")));
    ASSERT_TRUE(m.AddPart(kPartMessage, innerPath));
    ASSERT_TRUE(m.AddTextPart(ansi(subject + "\r\n5 \u20AC\r\n")));
    ASSERT_TRUE(m.Send(false, sink.port())) << m.GetError();
    EXPECT_EQ(RcptLines(sink.Dialogue()),
              (std::vector<std::string>{"MAIL FROM:<491234@host.example.com>", "RCPT TO:<jm@example.com>",
                                        "RCPT TO:<plain@example.com>", "RCPT TO:<zoe@example.com>",
                                        "RCPT TO:<FAX=12345@host.example.com>", "RCPT TO:<q@example.com>"}));

    const std::string received = ReadFile(sink.MessagePath(1));
    // On a failure the message shows the line around the byte. When no line feed comes before it,
    // rfind gives npos, and adding 1 wraps to 0, the start of the text.
    for (size_t i = 0; i < received.size(); ++i)
      ASSERT_LT(static_cast<unsigned char>(received[i]), 0x80)
          << "8-bit byte at " << i << ": " << received.substr(received.rfind('\n', i) + 1, 80);
    // Names beyond ASCII use the percent form of RFC 2231, in which the two UTF-8 bytes of one
    // letter become %C3%BC. The short voice name fits in one filename* parameter; the long fax
    // name is split into numbered pieces starting with filename*0*.
    EXPECT_NE(received.find("Content-Disposition: attachment;voice=Voice-Message;\r\n    filename*=UTF-8''Gr%C3%BC"),
              std::string::npos);
    EXPECT_NE(received.find("Content-Disposition: attachment;fax=Fax-Message;\r\n    filename*0*=UTF-8''Seite"),
              std::string::npos);
    for (const std::string& l : SplitLines(received)) EXPECT_LE(l.size(), 79u) << l;  // with its CR

    plat_test::TempFolder out;
    const Parsed p = Check(sink.MessagePath(1), out);
    EXPECT_TRUE(p.defects.empty()) << p.defects.front();
    EXPECT_EQ(p.Get("", "Subject"), subject);
    // Entries begin with the place of the message, which is empty for the outer one, hence the
    // leading blank; an address without a display name leaves two blanks after the colon.
    EXPECT_EQ(p.addresses, (std::vector<std::string>{
                               " From:  <491234@host.example.com>",
                               " To: " + juergen + " <jm@example.com>",
                               " To:  <plain@example.com>",
                               " cc: " + zoe + " <zoe@example.com>",
                               " cc: Carol <FAX=12345@host.example.com>",
                               " cc: back\\slash \"q\" <q@example.com>",
                               "3 From: " + juergen + " <jm@example.com>",
                               "3 To: " + longName + " <long@example.com>",
                           }));
    ASSERT_TRUE(p.Find("1") && p.Find("2"));
    EXPECT_EQ(p.Find("1")->filename, voiceName);
    EXPECT_EQ(p.Find("2")->filename, faxName);
    EXPECT_EQ(p.Get("3", "Subject"), innerSubject);
    EXPECT_EQ(p.Get("3", "From"), juergen + " <jm@example.com>");
    ASSERT_TRUE(p.Find("4"));
    EXPECT_EQ(p.Find("4")->data, subject + "\r\n5 \u20AC\r\n");
  }
}

TEST_F(SmtpTest, OnlyBccRecipientsGetItWithoutAnAddressLine) {
  SmtpSink sink;
  ASSERT_GT(sink.port(), 0);
  CSMTPMessage m("127.0.0.1", kVpim, kMailbox, false);
  m.SetSubject("quiet");
  m.AddRecipient("carol@example.com", kRecipientBcc);
  m.AddRecipient("dave@example.com", kRecipientBcc);
  ASSERT_TRUE(m.AddTextPart("hi\r\n"));
  ASSERT_TRUE(m.Send(false, sink.port())) << m.GetError();
  EXPECT_EQ(RcptLines(sink.Dialogue()),
            (std::vector<std::string>{"MAIL FROM:<491234@host.example.com>", "RCPT TO:<carol@example.com>",
                                      "RCPT TO:<dave@example.com>"}));
  plat_test::TempFolder out;
  const Parsed p = Check(sink.MessagePath(1), out);
  // Neither To nor cc is written when there is nobody to name. Without the request made in the
  // constructor, Disposition-Notification-To is missing too.
  EXPECT_EQ(p.Names(""),
            (std::vector<std::string>{"Subject", "Date", "MIME-Version", "From", "Content-Type"}));
  const std::string received = ReadFile(sink.MessagePath(1));
  EXPECT_EQ(received.find("carol"), std::string::npos);
  EXPECT_EQ(received.find("dave"), std::string::npos);
}

// A copy keeps sender, subject and recipients, starts without parts and
// holds no entry of the credential table; the gateway setting sends to the
// local address whatever the server's name.
TEST_F(SmtpTest, CopyAndGateway) {
  SetDword("TCPIPGATE", 2);
  CSessionCredentials gatewayHolder;
  // Names under .invalid never resolve, so the delivery can only succeed if the gateway setting
  // replaces the address.
  gatewayHolder.Set(kFqdn, "mail.invalid", kVpim, kMailbox, kPassword, 1);
  SmtpSink sink;
  ASSERT_GT(sink.port(), 0);
  {
    CSMTPMessage m("mail.invalid", kVpim, kMailbox, false);
    m.SetSubject("copied");
    m.AddRecipient("alice@example.com", kRecipientTo);
    ASSERT_TRUE(m.AddTextPart("original\r\n"));
    {
      // The copy has a scope of its own, so it is destroyed while the original is still in use;
      // the checks below would show if it had let go of the original's logon.
      CSMTPMessage copy(m);
      ASSERT_TRUE(copy.AddTextPart("copy\r\n"));
      ASSERT_TRUE(copy.Send(false, sink.port())) << copy.GetError();
    }
    EXPECT_TRUE(Traced("imap: TCPIPGate - SMTP protocol"));
    plat_test::TempFolder out;
    const Parsed p = Check(sink.MessagePath(1), out);
    EXPECT_EQ(p.Get("", "Subject"), "copied");
    EXPECT_EQ(p.Get("", "To"), "alice@example.com");
    // Just the part added to the copy arrives; the original's text part was not taken over.
    ASSERT_EQ(p.parts.size(), 1u);
    EXPECT_EQ(p.parts[0].data, "copy\r\n");
    // The original's hold is still there once the other holder lets go.
    gatewayHolder.Release();
    // Both holders are out of the way for this server name, gatewayHolder by its release and the
    // copy by its end, so finding the logon here depends on the hold of m.
    CSMTPMessage again("mail.invalid", kVpim, kMailbox, false);
    EXPECT_EQ(again.GetError(), 0);
  }
  // Checked after the block, once the messages are destroyed, and without RETAIN TMP FILES, so no
  // composed file may remain.
  EXPECT_TRUE(TempFiles("cmm").empty());
  EXPECT_TRUE(TempFiles("cmc").empty());
}

// The library sends delivery status parameters only to a server that offers
// them: the failure notice and the full message always, success on request.
TEST_F(SmtpTest, DeliveryReportGoesAsFarAsTheServerOffersIt) {
  // Each row pairs what the server offers and what the caller asks for with the envelope lines
  // expected. The warning is due only when a report is asked for and cannot be had.
  struct Case {
    bool offered, report;
    std::vector<std::string> lines;
    bool warned;
  } cases[] = {
      {true,
       true,
       {"MAIL FROM:<491234@host.example.com> RET=FULL", "RCPT TO:<alice@example.com> NOTIFY=FAILURE,SUCCESS"},
       false},
      {true,
       false,
       {"MAIL FROM:<491234@host.example.com> RET=FULL", "RCPT TO:<alice@example.com> NOTIFY=FAILURE"},
       false},
      {false, true, {"MAIL FROM:<491234@host.example.com>", "RCPT TO:<alice@example.com>"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offered ? "offered" : "not offered") + (c.report ? ", report" : ""));
    // The warning is also checked for being absent, so traces of the previous row must not linger.
    Lines().clear();
    SmtpSink sink(c.offered);
    ASSERT_GT(sink.port(), 0);
    CSMTPMessage m("127.0.0.1", kVpim, kMailbox, false);
    m.AddRecipient("alice@example.com", kRecipientTo);
    ASSERT_TRUE(m.AddTextPart("hi\r\n"));
    ASSERT_TRUE(m.Send(c.report, sink.port())) << m.GetError();
    EXPECT_EQ(RcptLines(sink.Dialogue()), c.lines);
    // Equality checks both directions: the line must be there when expected and must not be there
    // otherwise.
    EXPECT_EQ(Traced("imap: SMTP server offers no delivery status notification"), c.warned);
  }
}

// ---- Header lines of a finished message ----

TEST_F(SmtpTest, AddressLinesAreQuotedAndFolded) {
  // The From rows cover when a display name needs quotes: plain words do not, but the full stops
  // in "A.B. Smith" do. They also cover quotes within a name, a quoted local part, a source route,
  // and a group that is reduced to its member.
  struct Case {
    const char* from;
    std::vector<const char*> to;
    std::vector<std::string> lines;  // From and To
  } cases[] = {
      {"Jo Smith <jo@example.com>", {}, {"From: Jo Smith <jo@example.com>"}},
      {"A.B. Smith <ab@example.com>", {}, {"From: \"A.B. Smith\" <ab@example.com>"}},
      {"\"q\\\"x\" <q@example.com>", {}, {"From: \"q\\\"x\" <q@example.com>"}},
      {"\"a b\"@example.com", {}, {"From: \"a b\"@example.com"}},
      {"<@relay.example:x@example.com>", {}, {"From: @relay.example:x@example.com"}},
      {"a@example.com, grp: b@example.com;", {}, {"From: a@example.com, b@example.com"}},
      {"a@example.com",
       {"first.recipient@example.com", "second.recipient@example.com", "third.recipient@example.com",
        "fourth.recipient@example.com"},
       {"From: a@example.com", "To: first.recipient@example.com, second.recipient@example.com,",
        "    third.recipient@example.com, fourth.recipient@example.com"}},
  };
  // The To row shows the folding. Its first line is 62 characters with the comma; the third
  // address would add 27, a blank and a comma and pass the limit of 78, so it moves to a new line
  // indented by four blanks.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    CSMTPMessage m(c.from);
    for (const char* to : c.to) m.AddRecipient(to, kRecipientTo);
    const std::string path = m.Finish();
    ASSERT_FALSE(path.empty());
    std::vector<std::string> got;
    bool inAddresses = false;
    for (const std::string& l : HeaderLines(ReadFile(path))) {
      // A line indented by four blanks continues the header before it, so it leaves the state
      // alone; another header ends the collection.
      if (l.rfind("From:", 0) == 0 || l.rfind("To:", 0) == 0) inAddresses = true;
      else if (l.rfind("    ", 0) != 0) inAddresses = false;
      if (inAddresses) got.push_back(l);
    }
    EXPECT_EQ(got, c.lines);
    for (const std::string& l : got) EXPECT_LE(l.size(), 78u) << l;
  }
}

TEST_F(SmtpTest, ImportanceAndSensitivityLines) {
  // The rows expect a line only for values other than normal. The last row uses numbers outside
  // the known range, which must be left out rather than written in some form.
  struct Case {
    int importance, sensitivity;
    std::vector<std::string> lines;
  } cases[] = {
      {kImportanceNormal, kSensitivityNormal, {}},
      {kImportanceHigh, kSensitivityNormal, {"Importance: High"}},
      {kImportanceLow, kSensitivityPrivate, {"Sensitivity: Private", "Importance: Low"}},
      {7, 3, {}},
  };
  for (const Case& c : cases) {
    CSMTPMessage m("a@example.com");
    m.SetImportance(c.importance);
    m.SetSensitivity(c.sensitivity);
    std::vector<std::string> got;
    // Finish works here without recipients or parts; the header alone is of interest.
    for (const std::string& l : HeaderLines(ReadFile(m.Finish())))
      if (l.rfind("Importance", 0) == 0 || l.rfind("Sensitivity", 0) == 0) got.push_back(l);
    EXPECT_EQ(got, c.lines) << c.importance << " " << c.sensitivity;
  }
}

// Line breaks in a subject, a sender, a part's file name or a recipient
// never start a header line of their own.
TEST_F(SmtpTest, LineBreaksNeverStartAHeaderLine) {
  // The break sits in the file name itself, which then has to pass through the part's filename
  // parameter.
  const std::string voicePath = Temp("v\r\nBcc: evil@example.com.vbk", "x");
  CSMTPMessage m("\"Eve\r\nBcc: evil@example.com\" <eve@example.com>");
  // The explicit lengths take in the NUL and the character after it: 2 + 2 + 5 + 16 + 1 + 1 = 27
  // here and 38 for the recipient below.
  m.SetSubject(std::string("Hi\r\nBcc: evil@example.com\0!", 27));
  m.AddRecipient(std::string("x@example.com\r\nBcc: evil@example.com\0z", 38), kRecipientTo);
  m.AddRecipient("y@example.com\nRCPT TO:<evil@example.com>", kRecipientCc);
  ASSERT_TRUE(m.AddPart(kPartVoice, voicePath));
  const std::string message = ReadFile(m.Finish());
  for (const std::string& l : SplitLines(message)) {
    EXPECT_NE(l.rfind("Bcc", 0), 0u) << l;
    EXPECT_NE(l.rfind("RCPT", 0), 0u) << l;
  }
  // In a subject the CRLF becomes one blank and so does the NUL, which is why a blank stands
  // before the exclamation mark.
  EXPECT_NE(message.find("Subject: Hi Bcc: evil@example.com !\r\n"), std::string::npos);
  // The same folding into a blank applies to the file name, which is then cut at its first full
  // stop, in "example.com", and quoted because of its blanks and colon.
  EXPECT_NE(message.find("filename=\"v Bcc: evil@example\"\r\n"), std::string::npos);
  // In an address the breaks, the NUL and the blank are removed outright, so the pieces join up
  // into one word.
  EXPECT_TRUE(Traced("imap: TO <x@example.comBcc:evil@example.comz>"));
  EXPECT_EQ(message.substr(0, message.find("\r\n\r\n")).find('\0'), std::string::npos);
}

// ---- Refusals ----

TEST_F(SmtpTest, FailuresBeforeTheExchangeOpenNoConnection) {
  SmtpSink sink;
  ASSERT_GT(sink.port(), 0);
  // The message is made by a function so that it comes into being after the trace is cleared, and
  // it is handed over by pointer because a copy would start without its parts.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<CSMTPMessage>()> make;
    int error;
    const char* trace;
  } cases[] = {
      {"part kind 0",
       [&] {
         auto m = std::make_unique<CSMTPMessage>("127.0.0.1", kVpim, kMailbox, false);
         m->AddRecipient("a@example.com", kRecipientTo);
         EXPECT_FALSE(m->AddPart(0, Temp("x.txt", "x")));
         return m;
       },
       kSmtpBadAttachment, "imap: SMTP Failure <bad attachment>"},
      {"no voice file",
       [&] {
         auto m = std::make_unique<CSMTPMessage>("127.0.0.1", kVpim, kMailbox, false);
         m->AddRecipient("a@example.com", kRecipientTo);
         EXPECT_FALSE(m->AddPart(kPartVoice, machine_ / "missing.vbk"));
         return m;
       },
       kSmtpBadAttachmentFile, "imap: SMTP Failure <bad attachment file>"},
      {"mailbox not logged on",
       [&] {
         // No logon is held for mailbox 999, so the error is set at construction and adding a part
         // already fails.
         auto m = std::make_unique<CSMTPMessage>("127.0.0.1", kVpim, "999", false);
         m->AddRecipient("a@example.com", kRecipientTo);
         EXPECT_FALSE(m->AddTextPart("x"));
         return m;
       },
       kSmtpBadCredentials, "imap: SMTP Failure <bad credentials>"},
      {"line break in the mailbox",
       [&] { return std::make_unique<CSMTPMessage>("127.0.0.1", kVpim, "1234\r\nRSET", false); },
       kSmtpBadCredentials, "imap: SMTP Failure <bad credentials>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines().clear();
    std::unique_ptr<CSMTPMessage> m = c.make();
    EXPECT_EQ(m->GetError(), c.error);
    EXPECT_FALSE(m->Send(false, sink.port()));
    // Send must leave the first error in place, so the caller still learns what was wrong with the
    // message.
    EXPECT_EQ(m->GetError(), c.error);
    EXPECT_TRUE(Traced(c.trace));
    EXPECT_FALSE(Traced("imap: Opening SMTP connection."));
  }
  // One sink serves all rows, so an empty dialogue at the end shows that none of them got as far
  // as a command.
  EXPECT_TRUE(sink.Dialogue().empty());
}

TEST_F(SmtpTest, ServerRefusalsBecomeTheError) {
  // A script holds just the steps between EHLO and QUIT; the loop adds the common beginning and
  // end.
  struct Case {
    const char* name;
    std::function<void(FakeImapServer&)> script;
    int error;
    const char* trace;
  } cases[] = {
      {"RSET refused",
       [](FakeImapServer& s) { s.Expect("RSET").Line("421 closing down"); },
       421, "imap: SMTP Failure <421>"},
      {"a Cc recipient refused",
       [](FakeImapServer& s) {
         // The first recipient is accepted and the second refused. The script has no step for the
         // third, so the client must go straight on to QUIT after the refusal, without sending
         // DATA.
         s.Expect("RSET").Line("250 ok").Expect("MAIL FROM:<491234@host.example.com>").Line("250 ok")
             .Expect("RCPT TO:<a@example.com>").Line("250 ok")
             .Expect("RCPT TO:<b@example.com>").Line("550 no such user");
       },
       kSmtpBadRecipient, "imap: SMTP recipient <b@example.com> refused: 550 no such user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines().clear();
    FakeImapServer s;
    s.Line("220 fake.test ESMTP").Expect("EHLO .*").Line("250 fake.test");
    c.script(s);
    // QUIT is expected after a refusal as well, even after 421. Finish below reports an error if
    // the client skipped it or sent something else.
    s.Expect("QUIT").Line("221 bye");
    ASSERT_TRUE(s.Start());
    CSMTPMessage m("127.0.0.1", kVpim, kMailbox, false);
    m.AddRecipient("a@example.com", kRecipientTo);
    m.AddRecipient("b@example.com", kRecipientCc);
    m.AddRecipient("c@example.com", kRecipientBcc);
    ASSERT_TRUE(m.AddTextPart("x"));
    EXPECT_FALSE(m.Send(false, s.port()));
    // A refused RSET yields the server's own reply code as the error, while a refused recipient
    // yields kSmtpBadRecipient whatever the code was.
    EXPECT_EQ(m.GetError(), c.error);
    EXPECT_TRUE(Traced(c.trace));
    const vqtest::FakeResult r = s.Finish();
    EXPECT_TRUE(r.ok) << r.error;
  }
}

// ---- Hostile servers ----

TEST_F(SmtpTest, HostileServersEndInAClearError) {
  // Replaces the 10 seconds from SetUp. The traces expected below name this value, so the two must
  // be changed together.
  SetDword("TCP TIMEOUT", 2);
  // 4 MiB, about a third more in base64, keeps the client writing long after the server has
  // stopped cooperating.
  const std::string big = Temp("big.vbk", RandomBytes(4u << 20, 3));
  // Plays a willing server up to the 354 that invites the message data, so that the last two cases
  // fail within the data and not before.
  auto upToData = [](FakeImapServer& s) {
    s.Line("220 fake.test ESMTP").Expect("EHLO .*").Line("250 fake.test").Expect("RSET").Line("250 ok")
        .Expect("MAIL .*").Line("250 ok").Expect("RCPT .*").Line("250 ok").Expect("DATA").Line("354 go");
  };
  struct Case {
    const char* name;
    std::function<void(FakeImapServer&)> script;
    // A hang-up can show itself as a failed stream or as a 421, so that row accepts either.
    std::vector<int> errors;  // any of these
    const char* trace;
  } cases[] = {
      {"slow greeting", [](FakeImapServer& s) { s.Delay(8).Line("220 late"); }, {kSmtpStreamFailure},
       "imap: SMTP server did not open the session within 2 seconds"},
      {"endless garbage for EHLO",
       [](FakeImapServer& s) { s.Line("220 fake.test ESMTP").Expect("EHLO .*").Repeat("garbage\r\n", 0.01, 8); },
       {kSmtpStreamFailure}, "imap: SMTP server did not open the session within 2 seconds"},
      {"endless garbage for MAIL",
       [](FakeImapServer& s) {
         // The hyphen in "250-" says that more lines follow, so this reply never completes. Since
         // lines keep arriving, a limit on each single read would never run out; the time must
         // cover the reply as a whole.
         s.Line("220 fake.test ESMTP").Expect("EHLO .*").Line("250 fake.test").Expect("RSET").Line("250 ok")
             .Expect("MAIL .*").Repeat("250-more\r\n", 0.01, 8);
       },
       {421}, "imap: SMTP server gave no complete reply to MAIL within 2 seconds"},
      {"hang-up inside the data",
       [&](FakeImapServer& s) {
         upToData(s);
         s.Expect(".*").Drop();
       },
       {kSmtpStreamFailure, 421}, "imap: SMTP Failure <"},
      {"stops reading inside the data",
       [&](FakeImapServer& s) {
         // The pattern takes the first line of the data; then the server stays connected but reads
         // nothing more, and the client's writes stall.
         upToData(s);
         s.Expect(".*").Delay(30);
       },
       {kSmtpStreamFailure}, "imap: SMTP server took no message data for 2 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines().clear();
    FakeImapServer s;
    c.script(s);
    ASSERT_TRUE(s.Start());
    CSMTPMessage m("127.0.0.1", kVpim, kMailbox, false);
    m.AddRecipient("a@example.com", kRecipientTo);
    ASSERT_TRUE(m.AddPart(kPartVoice, big));
    std::string why;
    EXPECT_TRUE(interpose::InEffect("net_localhost", &why)) << why;  // else the EHLO case reads freed memory
    // A steady clock, so that a change of the system time cannot distort the measurement.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(m.Send(false, s.port()));
    // The bound lies well above the timeout of 2 seconds to allow for slow machines, yet below the
    // 30 seconds of the last script, so Send cannot have waited for that server to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), m.GetError()), c.errors.end()) << m.GetError();
    // Matches part of a line, because the hang-up row gives only the beginning, up to the error
    // number that may vary.
    EXPECT_TRUE(TracedPart(c.trace)) << c.trace;
  }
}

}  // namespace
