// The page operations of a MailBox against a real Dovecot on 127.0.0.1:
// the message list and its cache, deletion, the address list, body parts
// raw, as GSM WAV and as a streaming reference file, and the open message
// view with its attachment table; and what numbers and sections from the
// browser may not do.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/resource_library.h"
#include "lvwmimap/mailbox.h"
#include "mailbox/gateway.h"
#include "mailbox_peer.h"
#include "multimedia_header.h"
#include "platform/wait_until.h"
#include "pages/include/ui_factory.h"
#include "voice_fixture.h"
#include "web_imap_fixture.h"

#include <c-client/c-client.h>

namespace {

const char kUser[] = "8005551234";
const char kPassword[] = "4321";

std::string Text(unsigned id) { return ResourceLibrary("").GetString(id); }

std::string Plain(const std::string& headers, const std::string& body) {
  return headers + "MIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n";
}

// A multipart/mixed message of the parts given (each its own headers, a
// blank line and its body).
std::string Multipart(const std::string& headers, const std::vector<std::string>& parts) {
  std::string m = headers + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"=B=\"\r\n\r\n";
  for (const std::string& part : parts) m += "--=B=\r\n" + part + "\r\n";
  return m + "--=B=--\r\n";
}

std::string VoicePart(const std::vector<uint8_t>& vbk, const std::string& param = "vm_3_1") {
  return "Content-Type: audio/X-BRISKO-VBK; X-BRISKO-MSG-PART=" + param +
         "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + voice_test::Base64Lines(vbk);
}

std::string Base64Part(const std::string& type, const std::vector<uint8_t>& bytes) {
  return "Content-Type: " + type + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + voice_test::Base64Lines(bytes);
}

// A raw view's bytes, from its file when it has one.
std::vector<uint8_t> Bytes(const CRawDataView& view) {
  if (view.file < 0) return std::vector<uint8_t>(view.data, view.data + (view.data ? view.size : 0));
  std::vector<uint8_t> bytes(view.size);
  const ssize_t got = pread(view.file, bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? size_t(got) : 0);
  return bytes;
}

class MailBoxPartsTest : public lvwm_test::WebImapTest {
 protected:
  void SetUp() override {
    server_.AddUser(kUser, kPassword);
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
    UseServer("127.0.0.1:" + std::to_string(server_.port()));
    factory_.reset(GetUIFactory());
    ASSERT_TRUE(factory_);
    publisher_.reset(factory_->CreatePublisher(nullptr, 0));
  }
  void TearDown() override {
    for (auto& box : boxes_) box->Logout();
  }

  void Append(const std::string& message, const std::string& flags = "") {
    std::string error;
    ASSERT_TRUE(server_.Append(kUser, kPassword, message, flags, "INBOX", &error)) << error;
  }

  MailBox& Open() {
    boxes_.push_back(std::make_unique<MailBox>(factory_.get(), publisher_.get(), ""));
    MailBox& box = *boxes_.back();
    EXPECT_TRUE(box.Login(kUser, kPassword)) << box.CheckErrorCode();
    return box;
  }

  template <class ViewClass>
  std::unique_ptr<ViewClass> View(int kind) {
    return std::unique_ptr<ViewClass>(static_cast<ViewClass*>(factory_->CreateView(kind)));
  }

  // The flags of a message as the server has them now.
  bool Seen(unsigned long msgno) {
    MailBox fresh(factory_.get(), publisher_.get(), "");
    if (!fresh.Login(kUser, kPassword)) return false;
    CreateZYNimapMailGateway()->fetchFast(MailBoxTestPeer::Stream(fresh));
    MESSAGECACHE* elt = CreateZYNimapMailGateway()->getMessageCache(MailBoxTestPeer::Stream(fresh), msgno);
    const bool seen = elt && elt->seen;
    fresh.Logout();
    return seen;
  }

  vqtest::DovecotServer server_;
  std::unique_ptr<CUIFactory> factory_;
  std::unique_ptr<CPublisher> publisher_;
  std::vector<std::unique_ptr<MailBox>> boxes_;
};

// The cells of a row as (kind text) pairs.
struct RowText {
  std::string status, sender, subject, date, script;
};
RowText Cells(const CTableRow* row) {
  RowText r;
  auto it = row->cells.begin();
  r.status = static_cast<CTableCellImage*>(*it++)->image;
  r.sender = static_cast<CTableCellText*>(*it++)->text;
  CTableCell* subject = *it++;
  if (subject->cellType == CTableCell::kReference) {
    r.subject = static_cast<CTableCellReference*>(subject)->link.text;
    r.script = static_cast<CTableCellReference*>(subject)->link.scriptArgs;
  } else {
    r.subject = "text:" + static_cast<CTableCellText*>(subject)->text;
  }
  r.date = static_cast<CTableCellDate*>(*it++)->text;
  return r;
}

TEST_F(MailBoxPartsTest, TheListShowsNewestFirstAndKeepsItsCache) {
  Append(Plain("From: Alice Caller <alice@example.com>\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n"
               "Subject: first; second; third\r\n",
               "one"),
         "\\Seen");
  Append(Plain("From: bob@example.com\r\nDate: Tue, 2 Jan 2024 10:00:00 +0000\r\n"
               "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgV2llbg==?=\r\n",
               "two"));
  Append("To: nobody@example.com\r\n\r\nno sender, no subject, no date\r\n");

  MailBox& box = Open();
  auto view = View<CTableListView>(ui_kind::kTableListView);
  ASSERT_TRUE(box.GetEnvelopeList(view.get()));
  EXPECT_EQ(view->messageCount, 3);
  EXPECT_EQ(view->headers, (std::list<std::string>{Text(101), Text(81), Text(103), Text(104), Text(105)}));
  ASSERT_EQ(view->rows.size(), 3u);
  std::vector<RowText> rows;
  for (const CTableRow* row : view->rows) rows.push_back(Cells(row));

  EXPECT_EQ(rows[0].status, Text(115));
  EXPECT_EQ(rows[0].sender, Text(72));
  EXPECT_EQ(rows[0].subject, "text:" + Text(72));
  EXPECT_FALSE(rows[0].date.empty());  // Dovecot's stand-in for the missing Date
  EXPECT_EQ(rows[1].sender, "bob@example.com");           // an address without a personal name
  EXPECT_EQ(rows[1].subject, "Gr\xFC\xDF" "e aus Wien");  // decoded to the machine's code page
  EXPECT_EQ(rows[1].script, "'open.asp?f_MsgNum=2&f_BodyNum=0'");
  EXPECT_EQ(rows[2].status, Text(116));
  EXPECT_EQ(rows[2].sender, "Alice Caller");
  EXPECT_EQ(rows[2].subject, "first; second; third");
  EXPECT_EQ(rows[2].date, "Mon, 1 Jan 2024 10:00:00 +0000");
  EXPECT_EQ(rows[2].script, "'open.asp?f_MsgNum=1&f_BodyNum=0'");

  EXPECT_EQ(box.GetMsgUidList(), "3,2,1,");
  EXPECT_EQ(box.GetMaxSenderLen(), strlen("bob@example.com"));
  // The cache keeps the first ";" of a subject as "^^".
  const std::string data = box.GetMsgData();
  EXPECT_EQ(data.rfind("///", 0), 0u) << data;
  EXPECT_NE(data.find("///1=Alice Caller;first^^ second; third;Mon, 1 Jan 2024 10:00:00 +0000"), std::string::npos)
      << data;
  EXPECT_EQ(MailBoxTestPeer::Preference(box, "1"), "Alice Caller;first^^ second; third;Mon, 1 Jan 2024 10:00:00 +0000");

  // A cache handed back is believed: its texts are shown, not the server's,
  // and a value without any ";" shows three empty fields.
  // The rows of a new session's list made with a cache handed back.
  const auto listedWith = [this](MailBox& mailbox, const char* data) {
    mailbox.ParseMessageData(data);
    auto list = View<CTableListView>(ui_kind::kTableListView);
    std::vector<RowText> texts;
    EXPECT_TRUE(mailbox.GetEnvelopeList(list.get()));
    for (const CTableRow* row : list->rows) texts.push_back(Cells(row));
    return texts;
  };
  MailBox& other = Open();
  rows = listedWith(other, "1=Cached Sender;cached^^ subject;cached date&@2=no separators&@3=");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].sender, "Cached Sender");
  EXPECT_EQ(rows[2].subject, "cached; subject");
  EXPECT_EQ(rows[2].date, "cached date");
  EXPECT_EQ(rows[1].sender, Text(72));
  EXPECT_EQ(rows[1].subject, "text:" + Text(72));
  EXPECT_EQ(rows[1].date, Text(72));
  EXPECT_NE(other.GetMsgData().find("///2=;;"), std::string::npos) << other.GetMsgData();
  EXPECT_EQ(rows[0].sender, Text(72));  // an empty value is fetched again

  // A value with one ";" goes back as a sender with two empty fields.
  MailBox& third = Open();
  rows = listedWith(third, "1=Only sender;&@2=one;separator");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].sender, "Only sender");
  EXPECT_EQ(rows[1].sender, "one");
  EXPECT_EQ(rows[1].subject, "text:" + Text(72));
  EXPECT_NE(third.GetMsgData().find("///2=one;;///1=Only sender;;"), std::string::npos) << third.GetMsgData();

  // An empty mailbox: the headers and nothing else.
  ASSERT_TRUE(other.DeleteMessages("1,2,3,"));
  auto empty = View<CTableListView>(ui_kind::kTableListView);
  ASSERT_TRUE(other.GetEnvelopeList(empty.get()));
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(empty->headers.size(), 5u);
  EXPECT_EQ(other.GetMsgUidList(), "");
  EXPECT_EQ(other.GetMsgData(), "");
}

// Any sender and subject come back from the cache as they went in, "^^"
// and ";" among them; a sender name in encoded words is decoded as a
// subject is, in the list and in the address list.
TEST_F(MailBoxPartsTest, TheCacheGivesEveryTextBackAsItCameAndSenderNamesAreDecoded) {
  Append(Plain("From: \"a ^^ b; c^\" <a@example.com>\r\nSubject: up ^^ down; left ^! right;^\r\n", "one"));
  Append(Plain("From: =?UTF-8?Q?J=C3=BCrgen_M=C3=BCller?= <j@example.com>\r\nSubject: plain\r\n", "two"));
  MailBox& box = Open();
  auto view = View<CTableListView>(ui_kind::kTableListView);
  ASSERT_TRUE(box.GetEnvelopeList(view.get()));
  std::vector<RowText> first;
  for (const CTableRow* row : view->rows) first.push_back(Cells(row));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].sender, "J\xFCrgen M\xFCller");
  EXPECT_EQ(first[1].sender, "a ^^ b; c^");
  EXPECT_EQ(first[1].subject, "up ^^ down; left ^! right;^");

  // The cache as the browser hands it back.
  std::string data = box.GetMsgData();
  ASSERT_EQ(data.rfind("///", 0), 0u);
  data.erase(0, 3);
  for (size_t at = data.find("///"); at != std::string::npos; at = data.find("///", at)) data.replace(at, 3, "&@");
  MailBox& other = Open();
  other.ParseMessageData(data.c_str());
  auto again = View<CTableListView>(ui_kind::kTableListView);
  ASSERT_TRUE(other.GetEnvelopeList(again.get()));
  ASSERT_EQ(again->rows.size(), 2u);
  size_t i = 0;
  for (const CTableRow* row : again->rows) {
    const RowText shown = Cells(row), before = first[i++];
    EXPECT_EQ(shown.sender, before.sender);
    EXPECT_EQ(shown.subject, before.subject);
    EXPECT_EQ(shown.date, before.date);
  }
  EXPECT_EQ(other.GetMsgData(), box.GetMsgData());

  auto addresses = View<CAddressListView>(ui_kind::kAddressListView);
  ASSERT_TRUE(box.GetAddressList("2", "0", addresses.get()));
  ASSERT_NE(addresses->sender, nullptr);
  EXPECT_EQ(addresses->sender->text, "J\xFCrgen M\xFCller");
}

// The first list asks once, for the envelopes (they bring the UIDs and the
// flags); a refresh asks for the flags, whose UID FETCH brings another
// session's expunge and new mail without a ping, and for the envelopes of
// what is new.
TEST_F(MailBoxPartsTest, TheFirstListIsOneFetchAndARefreshFetchesOnlyTheNewEnvelopes) {
  // Message number n holds note i, UID 1i.
  const auto envelope = [](int n, int note, const char* flags) {
    const std::string i = std::to_string(note);
    return "* " + std::to_string(n) + " FETCH (UID 1" + i + " FLAGS (" + flags +
           ") ENVELOPE (\"Mon, 14 Dec 2026 10:00:00 +0000\" \"Note " + i + "\" ((\"Caller " + i +
           "\" NIL \"c\" \"example.com\")) NIL NIL NIL NIL NIL NIL NIL))";
  };
  vqtest::FakeImapServer server;
  ScriptLogin(server, kUser, kPassword, "IMAP4rev1 AUTH=LOGIN", 2);
  server.Expect("(?P<e>\\w+) UID FETCH 1:\\* \\(UID FLAGS ENVELOPE\\)")
      .Line(envelope(1, 1, "\\Seen"))
      .Line(envelope(2, 2, ""))
      .Line("${e} OK done")
      .Expect("(?P<f>\\w+) UID FETCH 1:\\* \\(UID FLAGS\\)")
      .Line("* 1 EXPUNGE")  // another session's, reported without a ping
      .Line("* 2 EXISTS")
      .Line("* 1 FETCH (UID 12 FLAGS (\\Seen))")
      .Line("* 2 FETCH (UID 13 FLAGS ())")
      .Line("${f} OK done")
      .Expect("(?P<g>\\w+) FETCH 2 \\(UID FLAGS ENVELOPE\\)")
      .Line(envelope(2, 3, ""))
      .Line("${g} OK done")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  UseServer(server);
  MailBox& box = Open();
  // The library keeps no envelope of a listed message: the cache has what the list shows.
  const auto heldEnvelopes = [&] {
    size_t held = 0;
    MAILSTREAM* stream = MailBoxTestPeer::Stream(box);
    for (unsigned long v = 1; stream && v <= stream->nmsgs; ++v)
      held += mail_elt(stream, v)->cclientPrivate.msg.env != nullptr;
    return held;
  };
  std::vector<RowText> rows;
  auto view = View<CTableListView>(ui_kind::kTableListView);
  ASSERT_TRUE(box.GetEnvelopeList(view.get()));
  EXPECT_EQ(heldEnvelopes(), 0u);
  for (const CTableRow* row : view->rows) rows.push_back(Cells(row));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].subject, "Note 2");
  EXPECT_EQ(rows[0].status, Text(115));
  EXPECT_EQ(rows[1].sender, "Caller 1");
  EXPECT_EQ(rows[1].status, Text(116));
  EXPECT_EQ(box.GetMsgUidList(), "12,11,");

  auto again = View<CTableListView>(ui_kind::kTableListView);
  ASSERT_TRUE(box.GetEnvelopeList(again.get()));
  rows.clear();
  for (const CTableRow* row : again->rows) rows.push_back(Cells(row));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].subject, "Note 3");
  EXPECT_EQ(rows[1].subject, "Note 2");
  EXPECT_EQ(rows[1].status, Text(116));  // seen elsewhere meanwhile
  EXPECT_EQ(box.GetMsgUidList(), "13,12,");
  EXPECT_EQ(heldEnvelopes(), 0u);
  box.Logout();
  const vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
  size_t fetches = 0;
  for (const std::string& line : r.received) {
    fetches += line.find(" FETCH ") != std::string::npos;
    EXPECT_EQ(line.find("NOOP"), std::string::npos) << line;
  }
  EXPECT_EQ(fetches, 3u);
}

// Names with the cache's separator in them, and a long subject as the
// desktop's composer writes it (two encoded words), read the same on the
// first list, on a list from the cache and on one from a cache handed back.
TEST_F(MailBoxPartsTest, SendersWithSeparatorsAndLongEncodedSubjectsReadTheSameOnEveryList) {
  const std::string subject = "Gr\xFC\xDF" "e aus K\xF6ln, und noch viel mehr Text im Betreff dazu";
  Append(Plain("From: \"Doe; John\" <john@example.com>\r\n"
               "Subject: =?ISO-8859-1?B?R3L832UgYXVzIEv2bG4sIHVuZCBub2NoIHZpZWwgbWVociBUZXh0IGlt?=\r\n"
               " =?ISO-8859-1?B?IEJldHJlZmYgZGF6dQ==?=\r\n",
               "one"));
  Append(Plain("From: \"Smith;; Jane\" <jane@example.com>\r\nSubject: a; b\r\n", "two"));

  MailBox& box = Open();
  MailBox& other = Open();
  for (int pass = 0; pass < 3; ++pass) {
    MailBox& lister = pass < 2 ? box : other;
    if (pass == 2) {
      // The page hands the cache back with its own separators.
      std::string handed = box.GetMsgData();
      for (size_t at; (at = handed.find("///")) != std::string::npos;) handed.replace(at, 3, "&@");
      other.ParseMessageData(handed.substr(2).c_str());
    }
    auto view = View<CTableListView>(ui_kind::kTableListView);
    ASSERT_TRUE(lister.GetEnvelopeList(view.get()));
    ASSERT_EQ(view->rows.size(), 2u);
    const RowText second = Cells(view->rows.front()), first = Cells(view->rows.back());
    EXPECT_EQ(first.sender, "Doe; John") << pass;
    EXPECT_EQ(first.subject, subject) << pass;
    EXPECT_EQ(second.sender, "Smith;; Jane") << pass;
    EXPECT_EQ(second.subject, "a; b") << pass;
  }
}

// The browser names messages by the numbers of the list it was shown.
TEST_F(MailBoxPartsTest, ADeletionTakesTheMessagesTheBrowserWasShownEvenAfterAnotherSessionExpunged) {
  for (const char* subject : {"one", "two", "three", "four"}) Append(Plain(std::string("Subject: ") + subject + "\r\n", "x"));
  MailBox& mine = Open();
  MailBox& theirs = Open();
  auto view = View<CTableListView>(ui_kind::kTableListView);
  ASSERT_TRUE(mine.GetEnvelopeList(view.get()));
  auto theirView = View<CTableListView>(ui_kind::kTableListView);
  ASSERT_TRUE(theirs.GetEnvelopeList(theirView.get()));
  ASSERT_TRUE(theirs.DeleteMessages("2,"));  // "two" goes
  // The top bar's new-mail check tells this session of the expunge.
  std::string count;
  EXPECT_TRUE(plat_test::WaitUntil([&] { return (count = mine.CheckForNewMessages()) == "3"; })) << count;

  // Refused outright, nothing deleted: what is not a list of numbers.
  for (const char* list : {"1:*,", "1:*", "*,", "3,x,", "0,", "-1,", "1 ,", "2,,3,"})
    EXPECT_FALSE(mine.DeleteMessages(list)) << list;
  // Numbers the list did not show are dropped.
  EXPECT_TRUE(mine.DeleteMessages("9,"));
  EXPECT_TRUE(mine.DeleteMessages(""));

  // 4 and 3 as this session saw them: "four" and "three", although the
  // server now numbers them 3 and 2.
  ASSERT_TRUE(mine.DeleteMessages("4,3,"));
  MailBox& check = Open();
  auto after = View<CTableListView>(ui_kind::kTableListView);
  ASSERT_TRUE(check.GetEnvelopeList(after.get()));
  std::vector<std::string> left;
  for (const CTableRow* row : after->rows) left.push_back(Cells(row).subject);
  EXPECT_EQ(left, std::vector<std::string>{"one"});
}

TEST_F(MailBoxPartsTest, TheAddressListNamesEveryRecipient) {
  Append("From: \"Alice Caller\" <alice@example.com>\r\nTo: Bob <bob@example.com>, carol@example.com\r\n"
         "Cc: Dave <dave@example.com>\r\nBcc: Eve <eve@example.com>\r\nSubject: s\r\n\r\nbody\r\n");
  Append("To: Bob <bob@example.com>\r\nSubject: no sender\r\n\r\nbody\r\n");
  MailBox& box = Open();
  auto names = [](const std::list<CTextItem*>& list) {
    std::vector<std::string> out;
    for (const CTextItem* item : list) out.push_back(item->text);
    return out;
  };
  auto view = View<CAddressListView>(ui_kind::kAddressListView);
  ASSERT_TRUE(box.GetAddressList("1", "0", view.get()));
  EXPECT_EQ(view->GetTitle(), "Address List");
  EXPECT_EQ(view->fromLabel, Text(27));
  EXPECT_EQ(view->toLabel, Text(26));
  EXPECT_EQ(view->ccLabel, Text(28));
  EXPECT_EQ(view->bccLabel, Text(29));
  ASSERT_NE(view->sender, nullptr);
  EXPECT_EQ(view->sender->text, "Alice Caller");
  EXPECT_EQ(names(view->toList), (std::vector<std::string>{"Bob", "carol@example.com"}));
  EXPECT_EQ(names(view->ccList), std::vector<std::string>{"Dave"});
  EXPECT_EQ(names(view->bccList), std::vector<std::string>{"Eve"});

  auto second = View<CAddressListView>(ui_kind::kAddressListView);
  ASSERT_TRUE(box.GetAddressList("2", "0", second.get()));
  EXPECT_EQ(second->sender->text, Text(72));

  // A part of a message has no address list of its own.
  auto part = View<CAddressListView>(ui_kind::kAddressListView);
  EXPECT_TRUE(box.GetAddressList("1", "2", part.get()));
  EXPECT_EQ(part->sender, nullptr);
  EXPECT_TRUE(part->toList.empty());
  for (const char* msg : {"0", "3", "99", "1x", "", "-1", " 1"})
    EXPECT_FALSE(box.GetAddressList(msg, "0", part.get())) << msg;
  EXPECT_FALSE(box.GetAddressList("1", "0'+alert(1)+'", part.get()));
}

TEST_F(MailBoxPartsTest, RawPartsComeDecodedAndOnlyHarmlessTypesKeepTheirs) {
  const std::vector<uint8_t> vbk = voice_test::VoiceBlocks(voice_test::SpeechLike(8000));
  const std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 2, 3, 0xFF, 0};
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
  Append(Multipart("Subject: parts\r\n",
                   {"Content-Type: text/html\r\n\r\n<b>bold</b>",
                    Base64Part("image/svg+xml", std::vector<uint8_t>(svg.begin(), svg.end())),
                    Base64Part("image/tiff", tiff), VoicePart(vbk),
                    Base64Part("application/x-msdownload", {'M', 'Z'}), Base64Part("audio/x-wav; a=\"b\"", {1, 2})}));
  MailBox& box = Open();
  struct Case {
    const char* section;
    std::string type;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"1", "text/plain; charset=us-ascii", {'<', 'b', '>', 'b', 'o', 'l', 'd', '<', '/', 'b', '>'}},
      {"2", "application/octet-stream", std::vector<uint8_t>(svg.begin(), svg.end())},
      {"3", "image/tiff", tiff},
      {"4", "audio/x-brisko-vbk", vbk},
      {"5", "application/octet-stream", {'M', 'Z'}},
      {"6", "audio/x-wav", {1, 2}},
  };
  for (const Case& c : cases) {
    for (int format : {ui_format::kVoiceBlocks, ui_format::kStreamingReference}) {
      auto view = View<CRawDataView>(ui_kind::kRawDataView);
      view->deliveryFormat = format;
      ASSERT_TRUE(box.GetBodyPart("1", c.section, view.get())) << c.section;
      EXPECT_EQ(view->contentType, c.type) << c.section;
      EXPECT_EQ(view->externalData, 0);
      std::string got(reinterpret_cast<char*>(view->data), view->size);
      if (strcmp(c.section, "1") == 0) got.erase(got.find_last_not_of("\r\n") + 1);
      EXPECT_EQ(got, std::string(c.bytes.begin(), c.bytes.end())) << c.section;
      // A voice part with its part number streams (see below).
      if (strcmp(c.section, "4") == 0) break;
    }
  }
  // The raw fetch does not peek: the message is seen now.
  EXPECT_TRUE(Seen(1));
}

TEST_F(MailBoxPartsTest, NumbersAndSectionsFromTheBrowserAreCheckedBeforeTheLibrarySeesThem) {
  Append(Multipart("Subject: parts\r\n", {"Content-Type: text/plain\r\n\r\nhello", "Content-Type: text/plain\r\n\r\nworld"}));
  Append(Plain("Subject: second\r\n", "x"));
  MailBox& box = Open();
  struct Case {
    const char* msg;
    const char* section;
  } cases[] = {
      {"0", "1"},  {"3", "1"},    {"99", "1"},      {"-1", "1"},   {"1x", "1"},   {"", "1"},
      {nullptr, "1"}, {"4294967297", "1"}, {"1", "0"}, {"1", "3"},  {"1", "1.0"}, {"1", "1..2"},
      {"1", ".1"}, {"1", "1."}, {"1", "a"},     {"1", ""},     {"1", nullptr}, {"1", "01"},
      {"1", "1.1"}, {"1", "1');alert('x"}, {"2", "2"},
  };
  for (const Case& c : cases) {
    auto raw = View<CRawDataView>(ui_kind::kRawDataView);
    EXPECT_FALSE(box.GetBodyPart(c.msg, c.section, raw.get())) << (c.msg ? c.msg : "null") << " " << (c.section ? c.section : "null");
    EXPECT_EQ(raw->data, nullptr);
    EXPECT_EQ(raw->contentType, "");
    auto open = View<COpenMsgView>(ui_kind::kOpenMsgView);
    if (!c.section || strcmp(c.section, "0") != 0 || !c.msg || strcmp(c.msg, "1") != 0) {
      EXPECT_FALSE(box.GetBodyPart(c.msg, c.section, open.get())) << (c.msg ? c.msg : "null");
    }
  }
  // The session goes on as before.
  auto raw = View<CRawDataView>(ui_kind::kRawDataView);
  ASSERT_TRUE(box.GetBodyPart("1", "2", raw.get()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw->data), 5), "world");
  EXPECT_EQ(box.CheckForNewMessages(), "2");
}

TEST_F(MailBoxPartsTest, AVoicePartGoesOutAsGsmWavCloseToTheRecordedVoice) {
  const std::vector<int16_t> speech = voice_test::SpeechLike(6 * 8000, 7);
  const std::vector<uint8_t> vbk = voice_test::VoiceBlocks(speech);
  Append(Multipart("Subject: voice\r\n", {"Content-Type: text/plain\r\n\r\nA voice message.", VoicePart(vbk),
                                          VoicePart({1, 2, 3, 4, 5, 6, 7, 8})}));
  MailBox& box = Open();
  auto view = View<CRawDataView>(ui_kind::kRawDataView);
  view->deliveryFormat = ui_format::kGsmWav;
  ASSERT_TRUE(box.GetBodyPart("1", "2", view.get()));
  EXPECT_EQ(view->contentType, "audio/x-wav");
  // The WAV stays in its file (already deleted) rather than in memory.
  EXPECT_EQ(view->data, nullptr);
  ASSERT_GE(view->file, 0);
  const std::vector<uint8_t> delivered = Bytes(*view);
  EXPECT_EQ(delivered.size(), view->size);
  const std::string wav = machine_ / "delivered.wav";
  voice_test::WriteBytes(wav, delivered.data(), delivered.size());
  const voice_test::SoxInfo info = voice_test::Soxi(wav);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.encoding, "GSM");
  EXPECT_EQ(info.rate, 8000);
  const std::vector<int16_t> decoded = voice_test::SoxDecode(wav);
  EXPECT_NEAR(double(decoded.size()), double(speech.size()), 320 + 256);
  const double ratio = voice_test::Rms(decoded) / voice_test::Rms(speech);
  EXPECT_GT(ratio, 0.79) << ratio;
  EXPECT_LT(ratio, 1.26) << ratio;

  // Voice the converter refuses is a failure, not an empty WAV file; other
  // parts are delivered as they are.
  auto bad = View<CRawDataView>(ui_kind::kRawDataView);
  bad->deliveryFormat = ui_format::kGsmWav;
  EXPECT_FALSE(box.GetBodyPart("1", "3", bad.get()));
  EXPECT_EQ(bad->data, nullptr);
  EXPECT_EQ(bad->file, -1);
  auto text = View<CRawDataView>(ui_kind::kRawDataView);
  text->deliveryFormat = ui_format::kGsmWav;
  ASSERT_TRUE(box.GetBodyPart("1", "1", text.get()));
  EXPECT_EQ(text->contentType, "text/plain; charset=us-ascii");
}

// Parts far above what one read of the connection holds: voice of ten
// seconds, three and thirty minutes and a megabyte of text come whole, raw
// and (three minutes) as GSM WAV of the full length.
TEST_F(MailBoxPartsTest, RealSizePartsComeWhole) {
  std::string text;
  for (int line = 0; text.size() < (1u << 20); ++line) text += "Line " + std::to_string(line) + " of a long text.\r\n";
  const unsigned seconds[] = {10, 180, 1800};
  std::vector<std::vector<uint8_t>> voice;
  std::vector<std::string> parts = {"Content-Type: text/plain\r\n\r\n" + text};
  for (unsigned s : seconds) {
    voice.push_back(voice_test::LongVoiceBlocks(s));
    ASSERT_FALSE(voice.back().empty());
    parts.push_back(VoicePart(voice.back()));
  }
  Append(Multipart("Subject: real sizes\r\n", parts));
  MailBox& box = Open();

  auto raw = View<CRawDataView>(ui_kind::kRawDataView);
  ASSERT_TRUE(box.GetBodyPart("1", "1", raw.get())) << box.CheckErrorCode();
  std::string got(reinterpret_cast<char*>(raw->data), raw->size);
  got.erase(got.find_last_not_of("\r\n") + 1);
  text.erase(text.find_last_not_of("\r\n") + 1);
  EXPECT_TRUE(got == text) << got.size() << " of " << text.size() << " bytes";
  for (size_t i = 0; i < voice.size(); ++i) {
    const std::string section = std::to_string(i + 2);
    auto part = View<CRawDataView>(ui_kind::kRawDataView);
    part->deliveryFormat = ui_format::kVoiceBlocks;
    ASSERT_TRUE(box.GetBodyPart("1", section.c_str(), part.get())) << seconds[i] << " s: " << box.CheckErrorCode();
    EXPECT_EQ(part->size, voice[i].size()) << seconds[i] << " s";
    EXPECT_TRUE(part->size == voice[i].size() && memcmp(part->data, voice[i].data(), part->size) == 0)
        << seconds[i] << " s";
  }
  auto wav = View<CRawDataView>(ui_kind::kRawDataView);
  wav->deliveryFormat = ui_format::kGsmWav;
  ASSERT_TRUE(box.GetBodyPart("1", "3", wav.get())) << box.CheckErrorCode();
  const std::string path = machine_ / "three-minutes.wav";
  const std::vector<uint8_t> delivered = Bytes(*wav);
  voice_test::WriteBytes(path, delivered.data(), delivered.size());
  const voice_test::SoxInfo info = voice_test::Soxi(path);
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(info.encoding, "GSM");
  EXPECT_NEAR(double(info.samples), 180.0 * 8000, 8000);
}

TEST_F(MailBoxPartsTest, AStreamingReferenceNamesTheVoiceForTheDesktopPlayer) {
  const std::vector<uint8_t> vbk = voice_test::VoiceBlocks(voice_test::SpeechLike(8000));
  Append(Multipart("Subject: voice\r\n", {"Content-Type: text/plain\r\n\r\nA voice message.", VoicePart(vbk, "vm_3_x")}));
  MailBox& box = Open();
  auto view = View<CRawDataView>(ui_kind::kRawDataView);
  view->deliveryFormat = ui_format::kStreamingReference;
  ASSERT_TRUE(box.GetBodyPart("1", "2", view.get()));
  EXPECT_EQ(view->contentType, "AUDIO/X-BRISKO-VBK");
  EXPECT_EQ(view->externalData, 0);

  // The record: lengths, mailbox, UID, part and section, little-endian.
  std::string record;
  record += std::string("\x0c\0\0\0\0\0\0\0\0\0\0\0\x01\0\0\0", 16);
  record += std::string("\x0a\0\0\0", 4) + kUser;
  record += std::string("\0\0\0\0\x01\0\0\0\x03\0\0\0", 12) + "2";
  record += std::string(12, '\0');
  ASSERT_EQ(record.size(), 44u + 10 + 1);
  unsigned long codedLength = 0;
  unsigned char* coded = rfc822_binary(&record[0], record.size(), &codedLength);
  const std::string base64(reinterpret_cast<char*>(coded), codedLength);
  fs_give(reinterpret_cast<void**>(&coded));
  const size_t n = base64.size();
  ASSERT_EQ(view->size, 72 + n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(view->data) + 72, n), base64);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(view->data), 16), "BriskoMultimedia");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(view->data) + 20, 4), "vbk ");

  // The desktop player's reader takes the file.
  const std::string file = machine_ / "reference.vqm";
  voice_test::WriteBytes(file, view->data, view->size);
  MultimediaHeader header;
  ASSERT_TRUE(header.ReadFile(file.c_str()));
  EXPECT_EQ(header.get_Version(), 2u);
  EXPECT_EQ(header.get_DataSize(), 0u);
  EXPECT_EQ(header.get_ValidHeaderLength(), uint32_t(72 + n));
  std::vector<unsigned char> optional(1000);
  int length = 0;
  ASSERT_TRUE(header.get_OptionalHeader(optional.data(), int(optional.size()), &length));
  ASSERT_EQ(length, int(24 + n));
  VQM_OptionalHeader words;
  memcpy(&words, optional.data(), sizeof words);
  EXPECT_EQ(words.serverAddress, VQM_AddressWord(127, 0, 0, 1));
  EXPECT_EQ(words.port, 0u);
  EXPECT_EQ(words.ssl, 0u);
  EXPECT_EQ(words.lengthMs, 0u);
  EXPECT_EQ(words.base64Length, n);

  // The voice itself was not fetched, yet the message counts as heard.
  EXPECT_TRUE(Seen(1));

  // Only voice streams: a text part comes as itself.
  auto text = View<CRawDataView>(ui_kind::kRawDataView);
  text->deliveryFormat = ui_format::kStreamingReference;
  ASSERT_TRUE(box.GetBodyPart("1", "1", text.get()));
  EXPECT_EQ(text->contentType, "text/plain; charset=us-ascii");
}

// The attachment table's cells as "url mediaType target" lines, nested
// tables indented.
void Describe(const CTableCellReference* cell, std::string* out, const std::string& indent = "") {
  *out += indent + cell->link.url + " " + cell->link.mediaType + " " + cell->link.target + "\n";
  if (cell->nested)
    for (const CTableCellReference* e : static_cast<const CTableCellTable*>(cell)->elements)
      Describe(e, out, indent + "  ");
}

TEST_F(MailBoxPartsTest, TheOpenMessageViewHasALinkPerPartAddressedByItsSection) {
  const std::vector<uint8_t> vbk = voice_test::VoiceBlocks(voice_test::SpeechLike(8000));
  const std::string attached =
      "From: Inner Sender <inner@example.com>\r\nTo: Zed <z@example.com>\r\nSubject: =?ISO-8859-1?Q?inner_caf=E9?=\r\n"
      "Date: Wed, 3 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"=I=\"\r\n\r\n"
      "--=I=\r\nContent-Type: text/plain\r\n\r\ninner text\r\n"
      "--=I=\r\n" + Base64Part("image/tiff", {1, 2, 3}) + "\r\n--=I=--\r\n";
  Append(Multipart("From: Alice Caller <alice@example.com>\r\nTo: Bob <bob@example.com>, Carol <c@example.com>\r\n"
                   "Cc: Dave <d@example.com>\r\nSubject: outer\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n",
                   {"Content-Type: text/plain\r\n\r\nouter text", "Content-Type: message/rfc822\r\n\r\n" + attached,
                    VoicePart(vbk),
                    "Content-Type: multipart/alternative; boundary=\"=A=\"\r\n\r\n--=A=\r\n"
                    "Content-Type: text/plain\r\n\r\nalt one\r\n--=A=\r\nContent-Type: text/plain\r\n\r\nalt two\r\n--=A=--",
                    "Content-Type: audio/X-BRISKO-VBK\r\n\r\n", Base64Part("application/pdf", {'%', 'P'})}));
  Append(Plain("From: Single <s@example.com>\r\nSubject: one part\r\n", "just text"));
  MailBox& box = Open();
  const std::string content = publisher_->GetContentFrameName();

  auto view = View<COpenMsgView>(ui_kind::kOpenMsgView);
  ASSERT_TRUE(box.GetBodyPart("1", "0", view.get()));
  EXPECT_EQ(view->GetTitle(), "Embedded Message");
  EXPECT_EQ(view->subject, "outer");
  EXPECT_EQ(view->subjectLabel, Text(104));
  EXPECT_EQ(view->dateLabel, Text(105));
  EXPECT_EQ(view->date, "Mon, 1 Jan 2024 10:00:00 +0000");
  ASSERT_NE(view->addressBlock, nullptr);
  EXPECT_EQ(view->addressBlock->sender->text, "Alice Caller");
  EXPECT_EQ(view->addressBlock->toList.size(), 2u);
  EXPECT_EQ(view->addressBlock->ccList.size(), 1u);
  EXPECT_EQ(view->addressBlock->fromLabel, Text(27));
  ASSERT_NE(view->attachments, nullptr);
  std::string table;
  Describe(view->attachments, &table);
  // The empty voice part has no cell; the application part an empty one;
  // the parts of the inner multipart keep their own sections (4.1, 4.2).
  EXPECT_EQ(table,
            "  \n"
            "  'open.asp?f_MsgNum=1&f_BodyNum=1' text \n"
            "  EMopen.asp?f_MsgNum=1&f_BodyNum=2 message " + content + "\n"
            "    'open.asp?f_MsgNum=1&f_BodyNum=2.1' text \n"
            "    'open.asp?f_MsgNum=1&f_BodyNum=2.2' image " + content + "\n"
            "  'open.asp?f_MsgNum=1&f_BodyNum=3' audio " + content + "\n"
            "  'open.asp?f_MsgNum=1&f_BodyNum=4.1' text \n"
            "  'open.asp?f_MsgNum=1&f_BodyNum=4.2' text \n"
            "    \n")
      << table;
  const auto& elements = view->attachments->elements;
  const CLinkItem& voice = (*std::next(elements.begin(), 2))->link;
  EXPECT_EQ(voice.image, Text(32));
  EXPECT_EQ(voice.altText, Text(40) + " (" + std::to_string((vbk.size() + 1023) / 1024) + " " + Text(67) + ")");
  EXPECT_EQ((*elements.begin())->link.altText, Text(42) + " (1 " + Text(67) + ")");  // "outer text"
  EXPECT_EQ(voice.scriptFunction, "appendFormat");
  EXPECT_EQ(voice.scriptArgs, voice.url);
  EXPECT_EQ(voice.isAttachmentLink, 1);
  EXPECT_EQ(voice.text, "3");
  const CLinkItem& message = (*std::next(elements.begin(), 1))->link;
  EXPECT_EQ(message.scriptArgs, "'EMopen.asp?f_MsgNum=1&f_BodyNum=2'");
  EXPECT_EQ(message.image, Text(53));
  EXPECT_EQ(message.altText, Text(43));

  // The attached message opened on its own: its envelope, its parts under 2.
  auto inner = View<COpenMsgView>(ui_kind::kOpenMsgView);
  ASSERT_TRUE(box.GetBodyPart("1", "2", inner.get()));
  EXPECT_EQ(inner->subject, "inner caf\xE9");
  EXPECT_EQ(inner->addressBlock->sender->text, "Inner Sender");
  table.clear();
  Describe(inner->attachments, &table);
  EXPECT_EQ(table,
            "EMopen.asp?f_MsgNum=1&f_BodyNum=2 message " + content + "\n"
            "  'open.asp?f_MsgNum=1&f_BodyNum=2.1' text \n"
            "  'open.asp?f_MsgNum=1&f_BodyNum=2.2' image " + content + "\n")
      << table;
  // A part that is no message does not open as one.
  auto notMessage = View<COpenMsgView>(ui_kind::kOpenMsgView);
  EXPECT_FALSE(box.GetBodyPart("1", "3", notMessage.get()));

  // A message of one text part links it on the table as part 0; the raw
  // text is its section 1.
  auto single = View<COpenMsgView>(ui_kind::kOpenMsgView);
  ASSERT_TRUE(box.GetBodyPart("2", "0", single.get()));
  EXPECT_EQ(single->attachments->link.url, "'open.asp?f_MsgNum=2&f_BodyNum=0'");
  EXPECT_EQ(single->attachments->link.mediaType, "text");
  EXPECT_TRUE(single->attachments->elements.empty());
  auto raw = View<CRawDataView>(ui_kind::kRawDataView);
  ASSERT_TRUE(box.GetBodyPart("2", "1", raw.get()));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw->data), 9), "just text");
}

}  // namespace
