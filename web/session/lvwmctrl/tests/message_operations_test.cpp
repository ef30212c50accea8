// The operations on single messages of a logged-in session against Dovecot:
// body parts raw, as GSM WAV and as a streaming reference, the open message
// page with its toolbar, the address list, deletion, the fax information
// page, the two preference calls; and the about page.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/resource_library.h"
#include "lvwmimap/mailbox.h"
#include "platform/wait_until.h"
#include "session_fixture.h"
#include "shared_dovecot.h"
#include "voice_fixture.h"

#include <c-client/c-client.h>

namespace {

using lvwm_test::SessionTest;

const char kUser[] = "8005551234";
const char kPassword[] = "4321";

bool Has(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }
#define EXPECT_HAS(page, part) EXPECT_TRUE(Has(page, part)) << (page).substr(0, 3000)
#define EXPECT_LACKS(page, part) EXPECT_FALSE(Has(page, part)) << (page).substr(0, 3000)

std::string Multipart(const std::string& headers, const std::vector<std::string>& parts,
                      const std::string& boundary = "=B=") {
  std::string m = headers + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary +
                  "\"\r\n\r\n";
  for (const std::string& part : parts) m += "--" + boundary + "\r\n" + part + "\r\n";
  return m + "--" + boundary + "--\r\n";
}

std::string TextPart(const std::string& body) { return "Content-Type: text/plain\r\n\r\n" + body; }

std::string Attached(const std::string& message) { return "Content-Type: message/rfc822\r\n\r\n" + message; }

// The failure page of a message: its alert, then back in the history
// (flag 1) or to the list (flag 0).
bool Alerts(const std::string& page, const std::string& text, bool back) {
  return Has(page, "alert(\"" + text + "\")") && Has(page, "history.back()") == back &&
         Has(page, "\"refresh.asp\"") == !back;
}

class MessageOperationsTest : public lvwm_test::DovecotSessionTest {
 protected:
  void Append(const std::string& message) {
    std::string error;
    ASSERT_TRUE(server().Append(user(), password(), message, "", "INBOX", &error)) << error;
  }
  void LogIn() {
    session_.Init("LOCALE=en", "s", "host");
    ASSERT_TRUE(Has(session_.Login(user(), password(), ""), "dataarea.asp"));
    ASSERT_TRUE(session_.IsLoggedIn());
    Page();
  }
  // The message count on the server, through a mailbox of its own.
  std::string ServerCount() {
    MailBox box(nullptr, nullptr, "");
    if (!box.Login(user().c_str(), password().c_str())) return "no login";
    const std::string count = box.CheckForNewMessages();
    box.Logout();
    return count;
  }
  std::string Text(unsigned number) { return ResourceLibrary("").GetString(number); }
};

TEST_F(MessageOperationsTest, AVoicePartIsDeliveredInTheFormOfItsCode) {
  const std::vector<uint8_t> vbk = voice_test::VoiceBlocks(voice_test::SpeechLike(8000));
  Append(Multipart("From: caller@example.com\r\nSubject: voice\r\n",
                   {TextPart("See the voice part."),
                    "Content-Type: audio/X-BRISKO-VBK; X-BRISKO-MSG-PART=vm_3_1\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\n" +
                        voice_test::Base64Lines(vbk)}));
  LogIn();
  const struct {
    int code;
    const char* contentType;
    const char* disposition;
  } cases[] = {
      {1, "audio/x-wav", "attachment; filename=temp.wav"},
      {0, "audio/x-brisko-vbk", "inline; filename=temp.vbk"},
      {3, "AUDIO/X-BRISKO-VBK", "inline; filename=temp.vbk"},
  };
  for (const auto& c : cases) {
    NewPage();
    EXPECT_EQ(session_.Open("1", "2", "", false, c.code), 1) << c.code;
    const std::string body = Page();
    const std::vector<std::string> headers = response_->Headers();
    EXPECT_EQ(headers, (std::vector<std::string>{"Header:X-Content-Type-Options: nosniff",
                                                 std::string("ContentType:") + c.contentType,
                                                 std::string("Header:Content-Disposition: ") + c.disposition}))
        << c.code;
    if (c.code == 1) {
      ASSERT_GT(body.size(), 60u);
      EXPECT_EQ(body.substr(0, 4), "RIFF");
      EXPECT_EQ(body.substr(8, 4), "WAVE");
      EXPECT_EQ(static_cast<unsigned char>(body[20]), 0x31);  // GSM 6.10
    } else if (c.code == 0) {
      EXPECT_EQ(body, std::string(vbk.begin(), vbk.end()));
    } else {
      EXPECT_EQ(body.substr(0, 16), "BriskoMultimedia");
      EXPECT_LT(body.size(), 300u);  // a reference, not the voice
    }
  }
  // The text part of the same message.
  NewPage();
  EXPECT_EQ(session_.Open("1", "1", "", false, 1), 1);
  EXPECT_EQ(Page().substr(0, 19), "See the voice part.");
  EXPECT_EQ(response_->Headers()[1], "ContentType:text/plain; charset=us-ascii");
  session_.Logout();
}

TEST_F(MessageOperationsTest, TheOpenMessageToolbarFollowsTheLevelsOfThePart) {
  const std::string innermost = "From: inner@example.com\r\nSubject: innermost\r\n\r\nDeep text.\r\n";
  const std::string inner = Multipart("From: middle@example.com\r\nSubject: middle\r\n",
                                      {TextPart("Middle text."), Attached(innermost)}, "=I=");
  Append(Multipart("From: outer@example.com\r\nSubject: outer\r\n", {TextPart("Outer text."), Attached(inner)}));
  LogIn();

  // The message itself, whatever the delivery code: no address on the
  // whole message, no part levels.
  for (int code : {0, 1, 3}) {
    EXPECT_EQ(session_.Open("1", "0", "", false, code), 1);
    const std::string page = Page();
    EXPECT_HAS(page, "stylesheets/openmsg.css");
    EXPECT_HAS(page, "HREF=\"refresh.asp\"");
    EXPECT_HAS(page, Text(112));
    EXPECT_LACKS(page, "f_BodyNum=0\"");
    EXPECT_LACKS(page, Text(113) + " ");
  }

  // Part 2.2 opened as a page of its own: the whole message, level 2 and
  // the level shown, which has no address.
  EXPECT_EQ(session_.OpenMessage("1", "2.2", "", false), 1);
  std::string page = Page();
  EXPECT_HAS(page, "innermost");
  EXPECT_HAS(page, "HREF=\"open.asp?f_MsgNum=1&f_BodyNum=0\"");
  EXPECT_HAS(page, "HREF=\"open.asp?f_MsgNum=1&f_BodyNum=2\"");
  EXPECT_HAS(page, Text(113) + " 2.2");
  EXPECT_LACKS(page, "f_BodyNum=2.2\"");

  // An embedded message: every toolbar address is an embedded one.
  EXPECT_EQ(session_.Open("1", "2", "", true, 1), 1);
  page = Page();
  EXPECT_HAS(page, "middle");
  EXPECT_HAS(page, "HREF=\"emopen.asp?f_MsgNum=1&f_BodyNum=0\"");
  EXPECT_LACKS(page, "HREF=\"open.asp");
  EXPECT_HAS(page, Text(113) + " 2");
  session_.Logout();
}

TEST_F(MessageOperationsTest, OpeningAMessageTakesTheListOutOfView) {
  Append("Subject: one\r\n\r\nOne.\r\n");
  Append("Subject: two\r\n\r\nTwo.\r\n");
  LogIn();
  // With the list shown, a count above the server's updates the list ...
  session_.Refresh();
  session_.CheckForNewMail("5");
  EXPECT_HAS(Page(), "onLoad=\"update_message_list()\"");
  // ... and with a message open, only the header.
  session_.Open("1", "0", "", false, 1);
  session_.CheckForNewMail("5");
  const std::string page = Page();
  EXPECT_HAS(page, "onLoad=\"update_header()\"");
  session_.Logout();
}

TEST_F(MessageOperationsTest, TheFaxWarningPreferenceOverridesTheArgument) {
  Append("Subject: fax\r\n\r\nA fax.\r\n");
  LogIn();
  const struct {
    const char* preference;  // null: never set
    const char* argument;
    bool warns;
  } cases[] = {
      {nullptr, "1", false}, {nullptr, "0", true}, {nullptr, "junk", true},
      {"1", "0", false},     {"0", "1", true},     {"", "1", false},
  };
  for (const auto& c : cases) {
    if (c.preference) {
      EXPECT_TRUE(session_.SetPreference("FAXWARNDLG", c.preference));
      EXPECT_EQ(Page(), "");  // this key answers with no frame
    }
    EXPECT_EQ(session_.Open("1", "0", c.argument, false, 1), 1);
    EXPECT_EQ(Has(Page(), "FaxInfoDialog.asp"), c.warns) << (c.preference ? c.preference : "-") << c.argument;
  }
  session_.Logout();
}

TEST_F(MessageOperationsTest, FailuresShowTheirMessagePages) {
  ASSERT_NO_FATAL_FAILURE(TakeOwnServer());
  Append("From: Dora <dora@example.com>\r\nTo: Anna <anna@example.com>, Bert <bert@example.com>\r\n"
         "Cc: Cleo <cleo@example.com>\r\nSubject: people\r\n\r\nHello.\r\n");
  LogIn();
  EXPECT_EQ(session_.GetAddressList("1", "0"), 1);
  std::string page = Page();
  for (const char* name : {"Anna", "Bert", "Cleo", "Dora"}) EXPECT_HAS(page, name);
  // Each label carries one colon: the page adds it to the table's text.
  for (const char* label : {"To: ", "Cc: ", "From: "}) EXPECT_HAS(page, label);
  EXPECT_EQ(page.find("::"), std::string::npos);

  // Numbers and sections the mailbox does not have, or that are no numbers.
  for (const char* msg : {"2", "0", "", "-1", "1\"><script>x()</script>", "99999999999"}) {
    EXPECT_EQ(session_.Open(msg, "1", "", false, 1), 0) << msg;
    EXPECT_TRUE(Alerts(Page(), Text(59), false)) << msg;
    EXPECT_EQ(session_.Open(msg, "0", "", false, 1), 0) << msg;
    page = Page();
    EXPECT_TRUE(Alerts(page, Text(59), false)) << msg;
    EXPECT_LACKS(page, "<script>x()");
    EXPECT_EQ(session_.GetAddressList(msg, "0"), 0) << msg;
    EXPECT_TRUE(Alerts(Page(), Text(65), true)) << msg;
  }
  EXPECT_EQ(session_.Open("1", "7", "", false, 1), 0);
  EXPECT_TRUE(Alerts(Page(), Text(59), false));
  EXPECT_EQ(session_.OpenMessage("1", "1.\"x", "", false), 0);
  EXPECT_TRUE(Alerts(Page(), Text(59), false));
  EXPECT_EQ(session_.Delete("x,"), 0);
  EXPECT_TRUE(Alerts(Page(), Text(58), false));

  // The server goes away: the failure page (not an empty part), and the
  // session keeps going.
  server().Stop();
  EXPECT_TRUE(plat_test::WaitUntil([&] {
    Page();
    return session_.Open("1", "1", "", false, 1) == 0;
  }));
  EXPECT_TRUE(Alerts(Page(), Text(59), false));
  EXPECT_TRUE(session_.HasPageLibrary());
  session_.Logout();
}

TEST_F(MessageOperationsTest, ADeletionRemovesTheMessageFromTheServerAndReloadsTheList) {
  Append("Subject: alpha-one\r\n\r\nOne.\r\n");
  Append("Subject: beta-two\r\n\r\nTwo.\r\n");
  LogIn();
  EXPECT_EQ(session_.Delete(""), 1);  // nothing to delete
  EXPECT_HAS(Page(), "reDisplay()");
  EXPECT_EQ(ServerCount(), "2");
  EXPECT_EQ(session_.Delete("1,"), 1);
  EXPECT_HAS(Page(), "parent.location.replace(\"refresh.asp\")");
  EXPECT_EQ(ServerCount(), "1");
  session_.Refresh();
  Page();
  session_.DrawDataArea();
  const std::string list = Page();
  EXPECT_HAS(list, "beta-two");
  EXPECT_LACKS(list, "alpha-one");
  session_.Logout();
}

// ------------------------------------------------------------ after a failed exchange

// The server behind a relay that can stall a literal.
class RecoveryTest : public MessageOperationsTest {
 protected:
  void SetUp() override {
    MessageOperationsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Relay());
    savedTimeout_ = mail_parameters(nullptr, GET_READTIMEOUT, nullptr);
  }
  // The session's server behind a new relay.
  void Relay() {
    proxy_ = std::make_unique<vqtest::StallingProxy>(server().port());
    ASSERT_TRUE(proxy_->Start());
    UseServer("127.0.0.1:" + std::to_string(proxy_->port()));
  }
  void TearDown() override { mail_parameters(nullptr, SET_READTIMEOUT, savedTimeout_); }
  // The new-mail frame checks again (or draws the header again, its counts
  // changed) and does not log out.
  void ExpectCheckGoesOn(const std::string& count, const char* next = "check_for_new_messages()") {
    NewPage();
    session_.CheckForNewMail(count);
    EXPECT_HAS(Page(), "onLoad=\"" + std::string(next) + "\"");
  }

  std::unique_ptr<vqtest::StallingProxy> proxy_;
  void* savedTimeout_ = nullptr;
};

const std::string kLongText = [] {
  std::string text;
  while (text.size() < 300000) text += "A long text part of a message. ";
  return text;
}();

TEST_F(RecoveryTest, AStallInsideALiteralFailsThatPageAloneAndTheNextPagesReconnect) {
  Append(Multipart("From: caller@example.com\r\nSubject: long\r\n", {TextPart(kLongText)}));
  Append("Subject: short\r\n\r\nShort.\r\n");
  LogIn();
  proxy_->StallNextLiteral(100000);
  NewPage();
  // A short time-out for the stalled exchange alone.
  mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void*>(2L));
  EXPECT_EQ(session_.Open("1", "1", "", false, 1), 0);
  mail_parameters(nullptr, SET_READTIMEOUT, savedTimeout_);
  EXPECT_TRUE(proxy_->Stalled());
  EXPECT_TRUE(Alerts(Page(), Text(59), false));

  // The same session, on a connection of its own login.
  NewPage();
  EXPECT_EQ(session_.Open("1", "1", "", false, 1), 1);
  EXPECT_EQ(Page().substr(0, 40), kLongText.substr(0, 40));
  EXPECT_EQ(proxy_->Connections(), 2);
  // The message opened is read now: the top bar counts one unread less.
  ExpectCheckGoesOn("2", "update_header()");
  EXPECT_EQ(session_.Delete("2,"), 1);
  EXPECT_EQ(ServerCount(), "1");
  session_.Logout();
}

TEST_F(RecoveryTest, AfterAServerRestartTheSessionGoesOnWithoutLoggingOut) {
  ASSERT_NO_FATAL_FAILURE(TakeOwnServer());
  ASSERT_NO_FATAL_FAILURE(Relay());
  std::string error;
  ASSERT_TRUE(server().Append(user(), password(), "Subject: first\r\n\r\nFirst.\r\n", "\\Seen", "INBOX", &error))
      << error;
  Append("Subject: second\r\n\r\nSecond.\r\n");
  LogIn();
  ExpectCheckGoesOn("2");  // the stream now idles
  ASSERT_TRUE(server().Restart(&error)) << error;
  ASSERT_TRUE(plat_test::WaitUntil([&] { return proxy_->Ended() == 1; }));

  ExpectCheckGoesOn("2");
  EXPECT_EQ(proxy_->Connections(), 2);
  // The top bar counts from the new connection's flags.
  NewPage();
  session_.DrawTopBar();
  EXPECT_HAS(Page(), "2 messages, 1 unread");
  NewPage();
  EXPECT_EQ(session_.Open("2", "1", "", false, 1), 1);
  EXPECT_EQ(Page().substr(0, 7), "Second.");
  session_.Logout();
}

TEST_F(MessageOperationsTest, TheFaxPageAndThePreferenceCallsAnswerWithTheirFrames) {
  Append("Subject: fax\r\n\r\nA fax.\r\n");
  LogIn();
  session_.FaxInfoDialog("open.asp?f_MsgNum=1/f_BodyNum=2");
  std::string page = Page();
  EXPECT_HAS(page, Text(137));
  EXPECT_HAS(page, "var faxURL = 'open.asp?f_MsgNum=1/f_BodyNum=2';");

  EXPECT_TRUE(session_.SetPreference("PLAYERCHOICE", "VBK"));
  EXPECT_HAS(Page(), "onLoad=\"check_for_new_messages()\"");
  EXPECT_EQ(session_.GetPlayerChoice(), 0);
  EXPECT_TRUE(session_.SetPreference("PLAYERCHOICE", "STREAMING"));  // replaces
  EXPECT_EQ(session_.GetPlayerChoice(), 3);
  Page();
  // The voice format the top bar shows comes from the preference only.
  EXPECT_TRUE(session_.SetVoiceFormat("VBK"));
  EXPECT_HAS(Page(), "onLoad=\"check_for_new_messages()\"");
  EXPECT_EQ(session_.GetPlayerChoice(), 3);

  // The browser's keys do not grow the session without end.
  for (int i = 0; i < 1000; ++i) session_.SetPreference("k" + std::to_string(i), "v");
  Page();
  EXPECT_EQ(session_.GetPreference("k999"), "");
  EXPECT_TRUE(session_.SetPreference("PLAYERCHOICE", "VBK"));  // a key it has
  EXPECT_EQ(session_.GetPlayerChoice(), 0);
  session_.Logout();
}

// A server that flags the message but refuses to purge it.
TEST_F(SessionTest, ADeletionTheServerCannotPurgeShowsItsOwnText) {
  vqtest::FakeImapServer server;
  ScriptLogin(server, kUser, kPassword, "IMAP4rev1 AUTH=LOGIN", 1);
  server.Expect("(?P<e>\\w+) UID FETCH 1:\\* \\(UID FLAGS ENVELOPE\\)")
      .Line(
          "* 1 FETCH (UID 11 FLAGS () ENVELOPE (\"Mon, 1 Jan 2024 10:00:00 +0000\" \"kept\" "
          "NIL NIL NIL NIL NIL NIL NIL NIL))")
      .Line("${e} OK done")
      // The login's top bar takes the count that fetch brought: no NOOP.
      .Expect("(?P<s>\\w+) UID STORE 11 \\+(?i:flags) \\(\\\\DELETED\\)")
      .Line("* 1 FETCH (FLAGS (\\Deleted))")
      .Line("${s} OK stored")
      .Expect("(?P<x>\\w+) EXPUNGE")
      .Line("${x} NO EXPUNGE failed: Can't purge deleted message")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  UseServer(server);
  session_.Init("LOCALE=en", "s", "host");
  ASSERT_TRUE(Has(session_.Login(kUser, kPassword, ""), "dataarea.asp"));
  Page();
  EXPECT_EQ(session_.Delete("1,"), 0);
  EXPECT_TRUE(Alerts(Page(), ResourceLibrary("").GetString(133), false));
  session_.Logout();
  const vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(SessionTest, TheAboutPageNamesTheProductAndEscapesItsTexts) {
  session_.Init("LOCALE=en", "s", "host");
  Page();
  std::string about = session_.About();
  EXPECT_EQ(Page(), "");  // returned, not written
  EXPECT_EQ(about.substr(0, 14), "<HTML>\n<HEAD>\n");
  EXPECT_HAS(about, "HREF=\"stylesheets/about.css\" TYPE=\"text/css\"");
  EXPECT_HAS(about, "<TITLE>About Voice Mail</TITLE>\n");
  EXPECT_HAS(about, "BACKGROUND=\"images\\about.gif\" ID=\"bodyimage\"");
  EXPECT_HAS(about, "<SPAN ID=\"headingTxt\">Voice Mail</SPAN>");
  EXPECT_HAS(about, "01.07.09.07<BR>\nb0048/03<BR>\nen</TD>");
  EXPECT_HAS(about, "VALUE=\" OK \" onClick=\"window.close()\"");
  EXPECT_EQ(about.substr(about.size() - 16), "</BODY>\n</HTML>\n");
  EXPECT_LACKS(about, "\r");

  Table("xx", "62 xx\n14 <b>V\"</b>\n15 M\n48 x\" onmouseover=\"y\n");
  session_.UpdateResources("xx");
  about = session_.About();
  EXPECT_HAS(about, "&lt;b&gt;V");
  EXPECT_LACKS(about, "<b>");
  EXPECT_LACKS(about, "onmouseover=\"y");
}

}  // namespace
