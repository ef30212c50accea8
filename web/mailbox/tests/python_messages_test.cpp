// Python's own email test messages, appended to each standard IMAP server
// (the suite's Dovecot; Cyrus and Courier where tools/imap-peers.sh has
// them, skipped with a line saying so where not), read through the web
// mailbox as its pages read them: the list's subject, sender and date, the
// open message's header and part links, every part's bytes and character
// set, and every attached message's header. The expected values come from
// Python's email parser (python_reads.py), run by the test.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/resource_library.h"
#include "lvwmimap/mailbox.h"
#include "pages/include/ui_factory.h"
#include "mailbox/gateway.h"
#include "mailbox_peer.h"
#include "test_servers.h"
#include "web_imap_fixture.h"

#include <c-client/c-client.h>

namespace {

const char kUser[] = "5678";

std::string Text(unsigned id) { return ResourceLibrary("").GetString(id); }

std::string Unhex(const std::string& field) {
  std::string out;
  for (size_t i = 1; i + 1 < field.size(); i += 2) out += char(std::stoi(field.substr(i, 2), nullptr, 16));
  return out;
}

// Line ends as LF, without those at the end: the server keeps CRLF, Python
// reads LF, and the line before a boundary belongs to the boundary (one
// server keeps its CR).
std::string Lines(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Blanks as a page shows them: a run of them is one.
std::string Shown(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) c = char(tolower(static_cast<unsigned char>(c)));
  return text;
}

struct Header {
  std::string subject, sender, date;
  bool hasSender = true;
};
struct Part {
  std::string kind, type, charset, bytes;
  unsigned long size = 0;
};
struct Expected {
  std::string name;
  Header header;
  std::map<std::string, Part> parts;       // by section
  std::map<std::string, Header> embedded;  // by section
  bool defective = false;                  // Python found its structure damaged
};

Header ReadHeader(std::istringstream& in) {
  std::string subject, sender, date;
  in >> subject >> sender >> date;
  Header h{Unhex(subject), Unhex(sender), Unhex(date)};
  h.hasSender = sender != "-";
  return h;
}

std::vector<Expected> Parse(const std::string& output) {
  std::vector<Expected> all;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string what, section;
    in >> what;
    if (what == "message") {
      all.emplace_back();
      in >> all.back().name;
    } else if (all.empty()) {
      continue;
    } else if (what == "header") {
      all.back().header = ReadHeader(in);
    } else if (what == "embedded") {
      in >> section;
      all.back().embedded[section] = ReadHeader(in);
    } else if (what == "part") {
      Part p;
      std::string bytes;
      in >> section >> p.kind >> p.type >> p.charset >> p.size >> bytes;
      p.bytes = Unhex(bytes);
      all.back().parts[section] = p;
    } else if (what == "defective") {
      all.back().defective = true;
    }
  }
  return all;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A message file as a server takes it: without the mailbox file's "From "
// line (which Python's parser also sets apart), lines ending in CRLF.
std::string AsAppended(const std::string& file) {
  std::string text = file;
  if (text.compare(0, 5, "From ") == 0) text.erase(0, text.find('\n') + 1);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

bool RunPython(const std::vector<std::string>& files, std::string* output) {
  std::string command = std::string("'") + VQ_PYTHON3 + "' '" + PYTHON_READS_PY + "'";
  for (const std::string& f : files) command += " '" + f + "'";
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return false;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  return pclose(p) == 0;
}

// The section a part link names ("'open.asp?f_MsgNum=5&f_BodyNum=2.1'"), and
// that of an attached message's ("EMopen.asp?...").
std::string SectionOf(const std::string& url) {
  const size_t at = url.find("f_BodyNum=");
  if (at == std::string::npos) return "";
  std::string section = url.substr(at + 10);
  if (!section.empty() && section.back() == '\'') section.pop_back();
  return section;
}

// A part as a structure describes it: type/subtype and a text's character
// set, and its size as sent.
struct Described {
  std::string what;
  long size = 0;
};
Described Describe(const std::string& type, const std::string& charset, unsigned long size) {
  return {Lower(type) + " " + Lower(charset), long(size)};
}
using Structure = std::map<std::string, Described>;

// Alike to the line ends a server may keep or drop before a boundary.
bool Alike(const Structure& a, const Structure& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || i->second.what != j->second.what || std::labs(i->second.size - j->second.size) > 2)
      return false;
  return true;
}

std::string CharsetOf(const BODY* body) {
  for (const PARAMETER* p = body->parameter; p; p = p->next)
    if (p->attribute && Lower(p->attribute) == "charset") return p->value ? p->value : "";
  return "us-ascii";
}

// The parts of a structure by section ("message/rfc822" for an attached
// message, whose parts follow), numbered as the server numbers them.
void Sections(const BODY* body, const std::string& section, Structure* out) {
  if (body->type == TYPEMULTIPART) {
    int i = 1;
    for (const PART* part = body->nested.part; part; part = part->next, ++i)
      Sections(&part->body, section.empty() ? std::to_string(i) : section + "." + std::to_string(i), out);
    return;
  }
  const std::string here = section.empty() ? "1" : section;
  const std::string type =
      std::string(body_types[body->type] ? body_types[body->type] : "") + "/" + (body->subtype ? body->subtype : "");
  const bool text = body->type == TYPETEXT || (body->type == TYPEMESSAGE && !body->nested.msg);
  (*out)[here] =
      body->nested.msg ? Described{"message/rfc822"} : Describe(type, text ? CharsetOf(body) : "-", body->size.bytes);
  if (body->type == TYPEMESSAGE && body->nested.msg && body->nested.msg->body) {
    const BODY* inner = body->nested.msg->body;
    Sections(inner, inner->type == TYPEMULTIPART ? here : here + ".1", out);
  }
}

Structure Sections(const Expected& python) {
  Structure out;
  for (const auto& [section, part] : python.parts) out[section] = Describe(part.type, part.charset, part.size);
  for (const auto& [section, header] : python.embedded) out[section] = Described{"message/rfc822"};
  return out;
}

struct Link {
  std::string section, mediaType;
};
void Links(const CTableCellReference* cell, std::vector<Link>* out) {
  if (!cell->link.url.empty()) out->push_back({SectionOf(cell->link.url), cell->link.mediaType});
  if (cell->nested)
    for (const CTableCellReference* e : static_cast<const CTableCellTable*>(cell)->elements) Links(e, out);
}

class PythonMessagesTest : public lvwm_test::WebImapTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(std::string(VQ_PYTHON_EMAIL_DATA) + "/msg_01.txt"))
      GTEST_SKIP() << "Skipped: Python's test messages are not installed (Debian libpython3.11-testsuite)";
    for (const auto& entry : std::filesystem::directory_iterator(VQ_PYTHON_EMAIL_DATA)) {
      const std::string name = entry.path().filename().string();
      if (name.compare(0, 4, "msg_") == 0 && entry.path().extension() == ".txt") files_.push_back(entry.path());
    }
    std::sort(files_.begin(), files_.end());
    std::string output;
    ASSERT_TRUE(RunPython(files_, &output)) << output;
    expected_ = Parse(output);
    ASSERT_EQ(expected_.size(), files_.size()) << output.substr(0, 2000);

    peer_ = std::make_unique<vqtest::ImapPeer>(GetParam(), VQ_IMAP_PEERS_SCRIPT, VQ_IMAP_PEERS_DIR);
    peer_->AddUser(kUser, kUser);
    std::string error, skip;
    if (!peer_->Start(&error, &skip)) {
      if (!skip.empty()) GTEST_SKIP() << "Skipped: " << skip;
      FAIL() << error;
    }
    // A server may refuse a damaged message; the others are read.
    std::vector<Expected> appended;
    std::string refused;
    for (size_t i = 0; i < files_.size(); ++i) {
      if (peer_->Append(kUser, kUser, AsAppended(ReadFile(files_[i])), &error))
        appended.push_back(expected_[i]);
      else if (error.find(" NO ") != std::string::npos)
        refused += " " + expected_[i].name;
      else
        FAIL() << files_[i] << ": " << error;
    }
    expected_ = appended;
    if (!refused.empty()) printf("%s refuses these messages:%s\n", GetParam(), refused.c_str());
    UseServer("127.0.0.1:" + std::to_string(peer_->port()));
    factory_.reset(GetUIFactory());
    ASSERT_TRUE(factory_);
    publisher_.reset(factory_->CreatePublisher(nullptr, 0));
  }

  template <class ViewClass>
  std::unique_ptr<ViewClass> View(int kind) {
    return std::unique_ptr<ViewClass>(static_cast<ViewClass*>(factory_->CreateView(kind)));
  }

  // What the page shows of a header against Python's reading.
  void ExpectHeader(const Header& shown, const Header& python, const std::string& where) {
    EXPECT_EQ(Shown(shown.subject), Shown(python.subject)) << where;
    EXPECT_EQ(shown.sender, python.hasSender ? python.sender : Text(72)) << where;
    EXPECT_EQ(Shown(shown.date), Shown(python.date)) << where;
  }

  // The bytes of a part page and what the browser is told they are.
  void ExpectPart(MailBox& box, unsigned long msgno, const std::string& section, const Part& python,
                  const std::string& where) {
    auto raw = View<CRawDataView>(ui_kind::kRawDataView);
    const std::string number = std::to_string(msgno);
    // Part 0 of a message of one text part is its section 1.
    ASSERT_TRUE(box.GetBodyPart(number.c_str(), section == "0" ? "1" : section.c_str(), raw.get())) << where;
    const std::string bytes(reinterpret_cast<const char*>(raw->data), raw->data ? raw->size : 0);
    if (python.kind == "text") {
      EXPECT_EQ(Lower(raw->contentType), "text/plain; charset=" + Lower(python.charset)) << where;
      EXPECT_EQ(Lines(bytes), Lines(python.bytes)) << where;
    } else {
      // Python keeps a part sent as it stands with the file's line ends.
      EXPECT_TRUE(bytes == python.bytes || Lines(bytes) == Lines(python.bytes)) << where;
    }
  }

  std::vector<std::string> files_;
  std::vector<Expected> expected_;
  std::unique_ptr<vqtest::ImapPeer> peer_;
  std::unique_ptr<CUIFactory> factory_;
  std::unique_ptr<CPublisher> publisher_;
};

TEST_P(PythonMessagesTest, EveryMessageAndPartReadsAsPythonReadsIt) {
  MailBox box(factory_.get(), publisher_.get(), "");
  // Logged out however the case ends: a failed assertion leaves no stream.
  struct LogoutAtEnd {
    MailBox& box;
    ~LogoutAtEnd() { box.Logout(); }
  } logout{box};
  ASSERT_TRUE(box.Login(kUser, kUser)) << box.CheckErrorCode();
  auto list = View<CTableListView>(ui_kind::kTableListView);
  ASSERT_TRUE(box.GetEnvelopeList(list.get()));
  ASSERT_EQ(list->rows.size(), expected_.size());
  auto row = list->rows.rbegin();  // newest first
  std::vector<std::string> disputed;
  for (unsigned long msgno = 1; msgno <= expected_.size(); ++msgno, ++row) {
    const Expected& python = expected_[msgno - 1];
    SCOPED_TRACE(python.name);
    // The list's row: status, sender, subject (a link, or a text without one), date.
    auto cell = (*row)->cells.begin();
    Header listed;
    listed.sender = static_cast<CTableCellText*>(*++cell)->text;
    CTableCell* subject = *++cell;
    listed.subject = subject->cellType == CTableCell::kReference ? static_cast<CTableCellReference*>(subject)->link.text
                                                                 : static_cast<CTableCellText*>(subject)->text;
    listed.date = static_cast<CTableCellDate*>(*++cell)->text;
    Header pythonListed = python.header;
    if (pythonListed.subject.empty()) pythonListed.subject = Text(72);
    if (pythonListed.date.empty()) pythonListed.date = listed.date;  // the server's stand-in
    ExpectHeader(listed, pythonListed, "list");

    auto open = View<COpenMsgView>(ui_kind::kOpenMsgView);
    const std::string number = std::to_string(msgno);
    ASSERT_TRUE(box.GetBodyPart(number.c_str(), "0", open.get()));
    Header opened{open->subject, open->addressBlock->sender->text, open->date};
    Header pythonOpened = python.header;
    if (pythonOpened.date.empty()) pythonOpened.date = open->date;
    ExpectHeader(opened, pythonOpened, "open message");

    // Where Python and the server part the message alike, each part must
    // read as Python reads it; where they do not (the damaged messages
    // Python's tests parse), every part the page links must still open.
    BODY* body = nullptr;
    ASSERT_NE(CreateZYNimapMailGateway()->getMsgBodyStruct(MailBoxTestPeer::Stream(box), msgno, &body), nullptr);
    Structure server;
    if (body) Sections(body, "", &server);
    const bool alike = !python.defective && Alike(server, Sections(python));
    if (!alike) disputed.push_back(python.name);

    std::vector<Link> links;
    Links(open->attachments, &links);
    std::map<std::string, std::string> linked;
    for (const Link& link : links) {
      linked[link.section] = link.mediaType;
      if (link.mediaType == "message") {
        // An attached message opens with its own header.
        auto inner = View<COpenMsgView>(ui_kind::kOpenMsgView);
        ASSERT_TRUE(box.GetBodyPart(number.c_str(), link.section.c_str(), inner.get())) << link.section;
        const auto it = python.embedded.find(link.section);
        if (!alike) continue;
        ASSERT_NE(it, python.embedded.end()) << "no attached message at " << link.section;
        Header pythonInner = it->second;
        if (pythonInner.date.empty()) pythonInner.date = inner->date;
        ExpectHeader({inner->subject, inner->addressBlock->sender->text, inner->date}, pythonInner,
                     "attached message " + link.section);
        continue;
      }
      const std::string section = link.section == "0" ? "1" : link.section;
      if (!alike) {
        auto raw = View<CRawDataView>(ui_kind::kRawDataView);
        EXPECT_TRUE(box.GetBodyPart(number.c_str(), section.c_str(), raw.get())) << "section " << section;
        continue;
      }
      const auto it = python.parts.find(section);
      ASSERT_NE(it, python.parts.end()) << "a link to " << section << ", where Python has no part";
      EXPECT_EQ(link.mediaType, it->second.kind) << section;
      ExpectPart(box, msgno, link.section, it->second, "section " + section);
    }
    // Every part the server names that a page shows has its link: text
    // (also one of a type the server could not name), voice, image, message.
    for (const auto& [section, part] : server) {
      const std::string type = part.what.substr(0, part.what.find(' '));
      bool shown = type[0] == '/';
      for (const char* kind : {"text/", "image/", "audio/", "message/"}) shown = shown || type.rfind(kind, 0) == 0;
      if (shown) {
        EXPECT_TRUE(linked.count(section) || (section == "1" && linked.count("0")))
            << "no link to the server's section " << section << " (" << type << ")";
      }
    }
    if (!alike) continue;
    // Every part Python reads is there: the shown kinds as links, the
    // others (which the page gives no link) by their sections.
    for (const auto& [section, part] : python.parts) {
      const bool shown = linked.count(section) || (section == "1" && linked.count("0"));
      if (part.kind == "other") {
        EXPECT_FALSE(shown) << section;
        ExpectPart(box, msgno, section, part, "unlinked section " + section);
      } else {
        EXPECT_TRUE(shown) << "no link to section " << section << " (" << part.kind << ")";
      }
    }
    for (const auto& [section, header] : python.embedded)
      EXPECT_EQ(linked[section], "message") << "no link to the attached message " << section;
  }
  std::string names;
  for (const std::string& name : disputed) names += " " + name;
  printf("%s: Python and the server part these messages differently; their links were only opened:%s\n", GetParam(),
         names.c_str());
  // The bounces, the external bodies and the quoted-printable text are read
  // in full where the suite's server parts them as Python does.
  for (const char* named : {"msg_10.txt", "msg_16.txt", "msg_36.txt", "msg_43.txt"})
    if (std::string(GetParam()) == "dovecot") {
      EXPECT_EQ(std::count(disputed.begin(), disputed.end(), named), 0) << named;
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, PythonMessagesTest, ::testing::Values("dovecot", "cyrus", "courier"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
