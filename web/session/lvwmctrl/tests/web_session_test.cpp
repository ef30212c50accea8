// The web session object: preferences, locale resources, settings, what it
// takes from the request, its error pages and clean-up, and against Dovecot
// its login, message list, top bar and new-mail rules.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "common/resource_library.h"
#include "common/web_settings.h"
#include "lvwmctrl/web_session.h"
#include "platform/registry.h"
#include "platform/wait_until.h"
#include "session_fixture.h"
#include "shared_dovecot.h"

namespace {

using lvwm_test::FakeResponse;
using lvwm_test::SessionTest;

bool Has(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }
// The new-mail page runs `script` when it loads.
bool Runs(const std::string& page, const std::string& script) {
  return Has(page, "onLoad=\"" + script + "\"");
}

TEST_F(SessionTest, PreferencesAreKeyValuePairsTakenAsTheyStand) {
  session_.Init("LOCALE=de&PLAYERCHOICE=VBK", "s", "host");
  EXPECT_EQ(session_.GetPreference("LOCALE"), "de");
  EXPECT_EQ(session_.GetPlayerChoice(), 0);
  session_.Init("PLAYERCHOICE=STREAMING&&x&k=a=b&k=c", "s", "host");
  EXPECT_EQ(session_.GetPlayerChoice(), 3);
  EXPECT_EQ(session_.GetPreference(""), "x");  // a part without "=" has the empty key
  EXPECT_EQ(session_.GetPreference("k"), "c");
  EXPECT_EQ(session_.GetPreference("LOCALE"), "");
  session_.Init("PLAYERCHOICE=vbk", "s", "host");
  EXPECT_EQ(session_.GetPlayerChoice(), 1);
  session_.Init("", "s", "host");
  EXPECT_EQ(session_.GetPreference("PLAYERCHOICE"), "");
  EXPECT_EQ(session_.GetPlayerChoice(), 1);
}

TEST_F(SessionTest, TheLocaleIsTheLanguageOfTheTableThatLoaded) {
  Table("de", "62 de\n14 Sprach\n15 Post\n");
  session_.Init("LOCALE=de_AT", "s", "host");
  EXPECT_EQ(session_.GetLocale(), "de");
  session_.UpdateResources("DE");  // the same table, whatever the case
  EXPECT_EQ(session_.GetLocale(), "de");
  session_.Init("LOCALE=fr", "s", "host");
  EXPECT_EQ(session_.GetLocale(), "en");

  // A locale that is not a language name never reaches a file name; the
  // session takes the neutral table.
  const std::vector<std::string> hostiles = {"../LVWMRSRC/de", "de/../../x", "de\"", std::string(40, 'a')};
  for (const std::string& hostile : hostiles) {
    session_.Init(std::string("LOCALE=") + hostile, "s", "host");
    EXPECT_EQ(session_.GetLocale(), "en") << hostile;
  }
  EXPECT_TRUE(IsLanguageName("en_US"));
  EXPECT_TRUE(IsLanguageName(""));
  EXPECT_FALSE(IsLanguageName("en US"));
}

TEST_F(SessionTest, OnlySslEnabledOneTurnsSslLoginModeOn) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"1", true}, {"1 ", false}, {"true", false}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    Setting("SSLEnabled", c.value);
    session_.Init("", "s", "host");
    EXPECT_EQ(session_.SslLoginMode(), c.on) << c.value;
  }
}

TEST_F(SessionTest, TheServerNameFromTheRequestIsUsedOnlyWhenItIsAHost) {
  Setting("VRAlias", "lvwm");
  session_.Init("", "s", "mail.example.com:8080");
  EXPECT_EQ(session_.BaseURL(), "http://mail.example.com:8080/lvwm/");
  for (const char* hostile : {"evil.example/\"><script>x()</script>", "a@evil.example", "host\r\nX: y",
                              "host:99999", "-host", "[::1", ""}) {
    NewPage();
    session_.Init("", "s", hostile);
    EXPECT_EQ(session_.BaseURL(), "http:///lvwm/") << hostile;
    session_.DrawContent();
    const std::string page = Page();
    EXPECT_FALSE(Has(page, "evil")) << page;
    EXPECT_FALSE(Has(page, "<script>x()")) << page;
  }
  const struct {
    const char* name;
    bool host;
  } names[] = {{"localhost", true}, {"127.0.0.1", true}, {"[::1]:443", true}, {"a-b.c", true},
               {"a..b", false},     {"a_b", false},      {"host:", false},    {"[x]", false}};
  for (const auto& n : names) EXPECT_EQ(IsServerName(n.name), n.host) << n.name;
}

TEST_F(SessionTest, TheHeaderBeforeLoginShowsTheProductTitle) {
  session_.Init("", "s", "host");
  Page();
  EXPECT_FALSE(session_.DrawHeader());
  const std::string page = Page();
  EXPECT_TRUE(Has(page, "Voice Mail")) << page;
  EXPECT_FALSE(Has(page, "topbar.asp"));
  EXPECT_TRUE(session_.DrawNavBar() == false && session_.DrawContent());  // the third completes the group
  EXPECT_EQ(session_.PageMask(), CWebSession::kNavBar | CWebSession::kContent | CWebSession::kHeader);
}

TEST_F(SessionTest, ClientConfigurationErrorsNameTheirHelpPage) {
  const struct {
    short type;
    const char* text;
    const char* link;
  } cases[] = {{1, "does not accept cookies", "help/en/qa.htm?#cookie"},
               {2, "does not run JavaScript", "help/en/qa.htm?#javascript"},
               {7, "do not allow this web mail", nullptr}};
  session_.Init("LOCALE=en", "s", "host");
  Page();
  for (const auto& c : cases) {
    session_.ClientConfigError(c.type, "en");
    const std::string page = Page();
    EXPECT_TRUE(Has(page, c.text)) << page;
    if (c.link) {
      EXPECT_TRUE(Has(page, c.link)) << page;
      EXPECT_TRUE(Has(page, "How to change this")) << page;
    }
  }
  // The resource texts are escaped on the way.
  Table("xx", "62 xx\n76 <b>cookies</b>\n78 help\n");
  session_.ClientConfigError(1, "xx");
  EXPECT_TRUE(Has(Page(), "&lt;b&gt;cookies"));
}

TEST_F(SessionTest, WithoutThePageLibraryDrawsWriteNothingAndStillCount) {
  CWebSession bare(machine_ / "nowhere");
  EXPECT_FALSE(bare.HasPageLibrary());
  bare.SetResponse(response_);
  bare.Init("", "s", "host");
  bare.DrawNavBar();
  bare.DrawContent();
  EXPECT_TRUE(bare.DrawHeader());
  bare.ShowError(64, 1, "");  // straight to the response
  EXPECT_EQ(Page(), "The session could not be started.");
  bare.ReleaseResponse();
}

TEST_F(SessionTest, AfterACleanUpRestartsWriteNothingAndInitBuildsTheSessionAgain) {
  session_.Init("LOCALE=en", "s", "host");
  Page();
  session_.Cleanup();
  EXPECT_FALSE(session_.HasPageLibrary());
  // What a restart does on a spent session: no publisher to write through.
  EXPECT_TRUE(session_.Logout());
  EXPECT_EQ(session_.RedirectTo("main.asp", false), "");
  session_.NoOp();
  session_.DrawNavBar();
  session_.CheckForNewMail("1");
  EXPECT_EQ(Page(), "");

  NewPage();  // the clean-up let go of the response
  session_.Init("LOCALE=en", "s", "host");
  EXPECT_TRUE(session_.HasPageLibrary());
  EXPECT_TRUE(Has(Page(), "navbar.asp"));
  session_.DrawContent();
  EXPECT_TRUE(Has(Page(), "<FORM"));
}

TEST_F(SessionTest, ALoginRefusedBeforeTheServerShowsTheGeneralFailureText) {
  session_.Init("", "s", "host");
  Page();
  // A character outside the password alphabet fails before any network.
  const std::string page = session_.Login("8001", "!!", "");
  EXPECT_FALSE(session_.IsLoggedIn());
  EXPECT_TRUE(Has(page, "doAlert")) << page;
  EXPECT_TRUE(Has(page, "The login failed.")) << page;
  EXPECT_EQ(Page(), page);
}

// ------------------------------------------------------------ against Dovecot

std::string Message(const std::string& subject) {
  return "From: caller@example.com\r\nTo: 8005551234@example.com\r\nSubject: " + subject +
         "\r\n\r\nVoice message.\r\n";
}

class SessionDovecotTest : public lvwm_test::DovecotSessionTest {
 protected:
  void Append(int count) {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(server().Append(user(), password(), Message("m" + std::to_string(i))));
  }
};

// In SSL login mode the login page's form goes to the whole window over TLS:
// the login answers the whole window (not written, the extension sends it),
// and the list's frames are addressed over TLS below the base address.
TEST_F(SessionDovecotTest, InSslLoginModeTheLoginIsReturnedAsTheWholeWindowOverTls) {
  Append(1);
  for (const bool ssl : {true, false}) {
    Setting("SSLEnabled", ssl ? "1" : "0");
    session_.Init("", "s", "mail.example.com");
    Page();
    EXPECT_EQ(session_.BaseURL(), ssl ? "https://mail.example.com/lvwm/" : "http://mail.example.com/lvwm/");
    const std::string page = session_.Login(user(), password(), "");
    ASSERT_TRUE(session_.IsLoggedIn()) << page;
    EXPECT_EQ(Has(page, "src=\"content.asp\""), ssl) << page;
    EXPECT_EQ(Has(page, "src=\"dataarea.asp\""), !ssl) << page;
    EXPECT_EQ(Page(), ssl ? "" : page);
    session_.Refresh();
    EXPECT_EQ(Has(Page(), "src=\"https://mail.example.com/lvwm/dataarea.asp\""), ssl);
    session_.Logout();
  }
}

TEST_F(SessionDovecotTest, MoreMessagesOnTheServerMarkNewMailAndFewerUpdateTheList) {
  Append(7);
  session_.Init("", "s", "host");
  ASSERT_TRUE(Has(session_.Login(user(), password(), ""), "dataarea.asp"));
  Page();
  // The top bar after login shows the mailbox and the plain refresh button.
  session_.DrawTopBar();
  std::string top = Page();
  EXPECT_TRUE(Has(top, "Mailbox " + user())) << top;
  EXPECT_FALSE(Has(top, "New messages"));

  session_.CheckForNewMail("5");
  EXPECT_TRUE(Runs(Page(), "update_header()"));
  session_.DrawTopBar();
  top = Page();
  EXPECT_TRUE(Has(top, "New messages")) << top;
  EXPECT_TRUE(Has(top, "newmail.gif")) << top;

  // The page shows more than the server has, while the list is shown.
  session_.Refresh();
  Page();
  session_.CheckForNewMail("9");
  EXPECT_TRUE(Runs(Page(), "update_message_list()"));
  // The header is still to be redrawn from the fewer count, then all is quiet.
  session_.CheckForNewMail("7");
  EXPECT_TRUE(Runs(Page(), "update_header()"));
  session_.CheckForNewMail("7");
  EXPECT_TRUE(Runs(Page(), "check_for_new_messages()"));
  EXPECT_TRUE(session_.Logout());
}

// A server that cannot be reached may come back: the frames go on checking
// (the next check reconnects) and each failure is logged.
TEST_F(SessionDovecotTest, ACountCheckWhileTheServerIsAwayDoesNotLogOut) {
  ASSERT_NO_FATAL_FAILURE(TakeOwnServer());
  session_.Init("", "s", "host");
  ASSERT_TRUE(Has(session_.Login(user(), password(), ""), "dataarea.asp"));
  Page();
  server().Stop();
  bool loggedOut = false;
  EXPECT_TRUE(plat_test::WaitUntil([&] {
    session_.CheckForNewMail("0");
    loggedOut |= Runs(Page(), "logout()");
    return Has(lvwm_test::EventTexts(events_),
               "(Mailbox:" + user() + ")LVWMCtrl: Error occured while checking for new");
  }));
  session_.CheckForNewMail("0");
  EXPECT_TRUE(Runs(Page(), "check_for_new_messages()"));
  EXPECT_FALSE(loggedOut);
  session_.Logout();
}

// The server refuses the session's own login when it reconnects (the
// password changed meanwhile): every new-mail frame logs out until Logout.
TEST_F(SessionDovecotTest, ACountCheckLogsOutWhenTheServerRefusesTheLoginAgain) {
  ASSERT_NO_FATAL_FAILURE(TakeOwnServer());
  session_.Init("", "s", "host");
  ASSERT_TRUE(Has(session_.Login(user(), password(), ""), "dataarea.asp"));
  Page();
  std::ofstream(server().root() + "/users") << user() << ":{PLAIN}9999\n";
  std::string error;
  ASSERT_TRUE(server().Restart(&error)) << error;
  EXPECT_TRUE(plat_test::WaitUntil([&] {
    session_.CheckForNewMail("0");
    return Runs(Page(), "logout()");
  }));
  session_.DrawNewMail();
  EXPECT_TRUE(Runs(Page(), "logout()"));
  session_.Logout();
}

// A page whose new login the server refuses (the password changed there,
// the restart dropped the connection) logs the mailbox out at once and
// says why.
TEST_F(SessionDovecotTest, APageWhoseLoginTheServerRefusesAgainLogsOutAndSaysSo) {
  ASSERT_NO_FATAL_FAILURE(TakeOwnServer());
  Append(1);
  session_.Init("", "s", "host");
  ASSERT_TRUE(Has(session_.Login(user(), password(), ""), "dataarea.asp"));
  Page();
  std::ofstream(server().root() + "/users") << user() << ":{PLAIN}9999\n";
  std::string error;
  ASSERT_TRUE(server().Restart(&error)) << error;
  // Until the old connection is seen to drop, the page is the message.
  std::string page;
  EXPECT_TRUE(plat_test::WaitUntil([&] {
    session_.Open("1", "0", "", false, 1);
    page = Page();
    return !session_.IsLoggedIn();
  }));
  const ResourceLibrary table("");
  EXPECT_TRUE(Has(page, "alert(\"" + table.GetString(56) + "\")")) << page;
  EXPECT_TRUE(Has(page, "refresh.asp")) << page;
  EXPECT_FALSE(Has(page, table.GetString(59))) << page;
}

// The frames a logged-in session keeps for redrawing go with its logout:
// another tab's frame asked afterwards shows nothing of the mailbox.
TEST_F(SessionDovecotTest, AfterTheLogoutNoKeptFrameShowsTheMailbox) {
  Append(1);
  session_.Init("", "s", "host");
  ASSERT_TRUE(Has(session_.Login(user(), password(), ""), "dataarea.asp"));
  Page();
  session_.DrawDataArea();
  ASSERT_TRUE(Has(Page(), "m0"));
  session_.Logout();
  Page();
  session_.DrawDataArea();
  session_.DrawTopBar();
  session_.DrawNewMail();
  const std::string pages = Page();
  for (const std::string& shown : {std::string("m0"), user()})
    EXPECT_FALSE(Has(pages, shown)) << shown << "\n" << pages;
}

// A failed login shows the table's own text for what it met: never the
// library's words, nor the marker of a text the table lacks.
TEST_F(SessionDovecotTest, AFailedLoginShowsTheTextForWhatItMet) {
  vqtest::FakeImapServer refusing;
  ScriptCredentials(refusing, user(), password());
  refusing.Line("${a} NO [UNAVAILABLE] Maximum number of connections from user+IP exceeded").ServeRest();
  ASSERT_TRUE(refusing.Start());
  // The same refusal of the LOGIN the library sends to a server without
  // AUTHENTICATE.
  vqtest::FakeImapServer refusingLogin;
  refusingLogin.Line("* OK test server ready")
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1")
      .Line("${c} OK done")
      .Expect("(?P<l>\\w+) X-BRISKO-LANGUAGE en")
      .Line("${l} OK language set")
      .Expect("(?P<a>\\w+) LOGIN .*")
      .Line("${a} NO [UNAVAILABLE] Maximum number of connections from user+IP exceeded")
      .ServeRest();
  ASSERT_TRUE(refusingLogin.Start());
  vqtest::FakeImapServer dropping;  // ends the connection after its greeting
  dropping.Line("* OK test server ready").Expect("(?P<c>\\w+) CAPABILITY").Drop();
  ASSERT_TRUE(dropping.Start());
  const std::string dovecot = "127.0.0.1:" + std::to_string(server().port());
  const struct {
    std::string server;
    const char* password;
    unsigned text;
  } cases[] = {
      {dovecot, "9999", 56},                                                         // a wrong password
      {"127.0.0.1:" + std::to_string(vqtest::FreePort()), password().c_str(), 145},  // nothing listens
      {"127.0.0.1:" + std::to_string(dropping.port()), password().c_str(), 145},     // gone at once
      {"127.0.0.1:" + std::to_string(refusing.port()), password().c_str(), 146},     // too many logins
      {"127.0.0.1:" + std::to_string(refusingLogin.port()), password().c_str(), 146},
  };
  const ResourceLibrary table("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    UseServer(c.server);
    session_.Init("", "s", "host");
    Page();
    const std::string page = session_.Login(user(), c.password, "");
    EXPECT_FALSE(session_.IsLoggedIn());
    EXPECT_TRUE(Has(page, "doAlert")) << page;
    EXPECT_TRUE(Has(page, table.GetString(c.text))) << page;
    for (const char* raw : {"IMAP", "[", kMissingResourceText}) EXPECT_FALSE(Has(page, raw)) << page;
  }
  EXPECT_TRUE(refusing.Finish().ok);
  EXPECT_TRUE(refusingLogin.Finish().ok);
  EXPECT_TRUE(dropping.Finish().ok);
}

TEST_F(SessionDovecotTest, ALoginOverALoggedInSessionClosesTheEarlierStream) {
  Append(2);
  session_.Init("", "s", "host");
  ASSERT_TRUE(Has(session_.Login(user(), password(), ""), "dataarea.asp"));
  // The leak checker of the sanitizer build sees a stream left open.
  ASSERT_TRUE(Has(session_.Login(user(), password(), ""), "dataarea.asp"));
  session_.DrawHeader();
  EXPECT_TRUE(Has(Page(), "topbar.asp"));  // logged in: the header frameset
  EXPECT_TRUE(session_.Logout());
  EXPECT_FALSE(session_.IsLoggedIn());
  // A wrong password after that shows the server's refusal and stays out.
  EXPECT_TRUE(Has(session_.Login(user(), "9999", ""), "doAlert"));
  EXPECT_FALSE(session_.IsLoggedIn());
}

}  // namespace
