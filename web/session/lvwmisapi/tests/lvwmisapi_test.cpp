// The web server extension as the web host has it: loaded with dlopen and
// called through its exports with a control block of our own, beside the
// automation object registered by regsvr, whose web sessions the script
// pages have brought to the login page. Logins against Dovecot.
#include <dlfcn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fake_script_host.h"
#include "platform/extension_request.h"
#include "platform/isolated_machine.h"
#include "platform/object_registry.h"
#include "platform/registry.h"
#include "test_servers.h"

namespace {

using lvwm_test::Call;
using lvwm_test::FakePage;
using plat::Variant;
using plat_test::ExtensionRequest;

// The same ProgID the extension passes to CreateObject, so the tests and the extension reach one
// registered class.
constexpr char kProgId[] = "Brisko.LVWMCtrl.001";

// The command's exit code, or -1 when it was ended by a signal or could not be started.
// std::system returns a wait status, which has to be unpacked before it can be compared with 0.
int Regsvr(const std::string& args) {
  const int status = std::system((std::string(REGSVR_PATH) + " " + args).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A script page on an object: starts the page, runs `calls`, ends it; what
// the page wrote.
template <class F>
std::string RunPage(plat::IDispatch* object, F calls) {
  // The checks are EXPECT, since the ASSERT macros return without a value and cannot stand in a
  // function that returns text. The text is read after OnEndPage, so it also holds whatever that
  // call writes.
  FakePage page;
  EXPECT_EQ(Call(object, "OnStartPage", {Variant(static_cast<plat::IDispatch*>(page.host))}), plat::S_OK);
  calls();
  EXPECT_EQ(Call(object, "OnEndPage"), plat::S_OK);
  return page.response->Written();
}

// One browser's web session, brought to the login page by the script pages.
struct Browser {
  // Each step is a page of its own on the same object. Init registers the session under `id`,
  // which the extension later looks up from an object of its own, so each test takes IDs that no
  // other test uses.
  explicit Browser(const std::string& id) : sessionId(id) {
    EXPECT_EQ(plat::CreateObject(kProgId, plat::kIID_IDispatch, object.OutVoid()), plat::S_OK);
    plat::IDispatch* o = object.get();
    RunPage(o, [&] { Call(o, "Init", {Variant("LOCALE=en"), Variant(sessionId), Variant("127.0.0.1")}); });
    RunPage(o, [&] { Call(o, "InitNavBar"); });
    loginPage = RunPage(o, [&] { Call(o, "InitContent"); });
    RunPage(o, [&] { Call(o, "InitHeader"); });
  }
  // Only a logged-in session refreshes its list; before, the browser is
  // sent back.
  bool LoggedIn() {
    // Not a plain getter: every call runs a whole Refresh page on the session.
    plat::IDispatch* o = object.get();
    return Has(RunPage(o, [&] { Call(o, "Refresh"); }), "dataarea.asp");
  }

  std::string sessionId;
  plat::RefPtr<plat::IDispatch> object;
  std::string loginPage;
};

// The password form as the login page posts it, to the extension.
struct Post {
  // The tests fill these by position: {"8001", "4321", "isapi-1", "isapi-1"} sets mailbox,
  // password, form session and cookie session, and a fifth value would replace the method. Adding
  // or moving a field changes what those lists mean.
  std::string mailbox, password, formSession, cookieSession;
  std::string method = "POST";
  std::string command = "mfcISAPICommand=ValidateLogin&";
  // False leaves f_sessionid out of the form altogether; an empty formSession still sends the
  // field, with no value.
  bool withSessionField = true;
};

// The machine, the mail server and the loaded library are shared by all tests of the suite, so a
// login or a registered session in one test can still be there in the next.
class LVWMIsapiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new plat_test::IsolatedMachine;
    server_ = new vqtest::DovecotServer;
    for (const char* user : {"8001", "8002", "8003"}) server_->AddUser(user, "4321");
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    // The subject carries the mailbox number, so a list showing "hello 8001" proves whose mailbox
    // was opened.
    for (const char* user : {"8001", "8002", "8003"}) {
      ASSERT_TRUE(server_->Append(user, "4321",
                                  std::string("From: caller@example.com\r\nSubject: hello ") + user +
                                      "\r\n\r\nVoice message.\r\n"));
    }
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\Brisko\\Lumivox\\Mirandel");
    ASSERT_TRUE(key);
    // The server's port is known only once it has started, so this setting has to follow Start.
    key->SetString("IMAPServer", "127.0.0.1:" + std::to_string(server_->port()));
    key->SetString("VRAlias", "lvwm");
    key->SetString("SecureAlias", "lvwmssl");
    key->SetString("SSLEnabled", "1");
    ASSERT_EQ(Regsvr("/s " + std::string(LVWMCTRL_PATH)), 0);
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a request. RTLD_LOCAL
    // keeps the library's symbols out of the global scope that SetUp searches.
    library_ = dlopen(LVWMISAPI_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
    proc_ = reinterpret_cast<HttpExtensionProcFn>(dlsym(library_, "HttpExtensionProc"));
    version_ = reinterpret_cast<GetExtensionVersionFn>(dlsym(library_, "GetExtensionVersion"));
    ASSERT_TRUE(proc_ && version_);
  }
  static void TearDownTestSuite() {
    // Setup may have stopped at a failed assertion before the library was loaded; deleting the
    // other two is harmless while they are null.
    if (library_) dlclose(library_);
    delete server_;
    delete machine_;
  }
  // No mail library function may be visible in the test process's global scope, before any test
  // runs.
  void SetUp() override { ASSERT_EQ(dlsym(RTLD_DEFAULT, "mail_open"), nullptr); }

  static ExtensionRequest Send(const Post& p) {
    ExtensionRequest r;
    r.method = p.method;
    // By default the form reads
    // mfcISAPICommand=ValidateLogin&f_password=4321&f_playerchoice=&f_sessionid=isapi-1&f_mailbox=8001.
    // The order differs from the one the extension declares, so fields must be matched by name.
    // Values go in unencoded and must hold no '&', '%' or '+'.
    std::string form = p.command + "f_password=" + p.password + "&f_playerchoice=";
    if (p.withSessionField) form += "&f_sessionid=" + p.formSession;
    form += "&f_mailbox=" + p.mailbox;
    if (p.method == "POST") r.body = form;
    else r.query = form;
    r.variables["WEB_SESSION_ID"] = p.cookieSession;
    r.variables["HTTPS"] = "on";
    // Refused logins return success here too; a refusal shows in the status or in the empty page.
    EXPECT_EQ(r.Run(proc_), plat::HSE_STATUS_SUCCESS);
    return r;
  }

  static plat_test::IsolatedMachine* machine_;
  static vqtest::DovecotServer* server_;
  static void* library_;
  static HttpExtensionProcFn proc_;
  static GetExtensionVersionFn version_;
};

plat_test::IsolatedMachine* LVWMIsapiTest::machine_ = nullptr;
vqtest::DovecotServer* LVWMIsapiTest::server_ = nullptr;
void* LVWMIsapiTest::library_ = nullptr;
HttpExtensionProcFn LVWMIsapiTest::proc_ = nullptr;
GetExtensionVersionFn LVWMIsapiTest::version_ = nullptr;

TEST_F(LVWMIsapiTest, TheVersionNamesTheExtension) {
  plat::HSE_VERSION_INFO info{};
  ASSERT_TRUE(version_(&info));
  EXPECT_EQ(info.dwExtensionVersion, plat::HSE_VERSION);
  EXPECT_STREQ(info.lpszExtensionDesc, "LVWMIsapi Extension");
}

TEST_F(LVWMIsapiTest, ALoginWithItsOwnSessionAnswersTheWholeWindowAndLogsTheSessionIn) {
  Browser browser("isapi-1");
  // The login page posts its password form to this extension.
  EXPECT_TRUE(Has(browser.loginPage, "https://127.0.0.1/lvwmssl/LVWMIsapi.dll?")) << browser.loginPage;
  // Checked before the post, so that the later true can be credited to it.
  EXPECT_FALSE(browser.LoggedIn());

  const ExtensionRequest r = Send({"8001", "4321", "isapi-1", "isapi-1"});
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_TRUE(Has(r.headers, "Content-Type: text/html\r\n")) << r.headers;
  EXPECT_TRUE(Has(r.headers, "Cache-Control: no-store\r\n")) << r.headers;
  // The form was sent from the whole window: the answer is the whole window
  // again, its frames beside the extension, the content frame the list.
  for (const char* frame : {"src=\"header.asp\"", "src=\"navbar.asp\"", "src=\"content.asp\""})
    EXPECT_TRUE(Has(r.written, frame)) << r.written;
  EXPECT_FALSE(Has(r.written, "doAlert")) << r.written;

  EXPECT_TRUE(browser.LoggedIn());
  plat::IDispatch* o = browser.object.get();
  EXPECT_TRUE(Has(RunPage(o, [&] { Call(o, "InitDataArea"); }), "hello 8001"));
  RunPage(o, [&] { Call(o, "Logout"); });
}

TEST_F(LVWMIsapiTest, APostNotForTheBrowsersOwnSessionAnswersEmptyAndLogsNothingIn) {
  Browser mine("isapi-mine");
  Browser other("isapi-other");
  // Each case stops at a different point of ValidateLogin. The GET stops first, at the method.
  // "isapi-other" differs from "isapi-mine", and the empty cookie fails as unbound. Two empty IDs
  // are equal, so only the test for an empty cookie stops them. "isapi-none" passes the comparison
  // and fails at the session lookup. All return without writing, hence 200 with an empty page.
  const struct {
    const char* what;
    Post post;
  } cases[] = {
      {"another browser's session", {"8002", "4321", "isapi-mine", "isapi-other"}},
      {"no session of its own", {"8002", "4321", "isapi-mine", ""}},
      {"a session nobody registered", {"8002", "4321", "isapi-none", "isapi-none"}},
      {"an empty session ID", {"8002", "4321", "", ""}},
      {"a form in the address", {"8002", "4321", "isapi-mine", "isapi-mine", "GET"}},
  };
  for (const auto& c : cases) {
    const ExtensionRequest r = Send(c.post);
    EXPECT_EQ(r.status, "200 OK") << c.what;
    EXPECT_EQ(r.written, "") << c.what;
  }
  EXPECT_FALSE(mine.LoggedIn());
  EXPECT_FALSE(other.LoggedIn());
  // The sessions still take their own logins.
  EXPECT_TRUE(Has(Send({"8002", "4321", "isapi-mine", "isapi-mine"}).written, "content.asp"));
  EXPECT_TRUE(mine.LoggedIn());
  EXPECT_FALSE(other.LoggedIn());
}

TEST_F(LVWMIsapiTest, TheRequestLayerRefusesAnIncompleteFormAndAnswersNoCommandWithTheEmptyPage) {
  Browser browser("isapi-layer");
  Post missing{"8003", "4321", "isapi-layer", "isapi-layer"};
  // Three of the four declared fields are sent. The empty f_playerchoice counts as present, so the
  // missing session field alone causes the 400.
  missing.withSessionField = false;
  EXPECT_EQ(Send(missing).status, "400 Bad Request");
  Post unknown{"8003", "4321", "isapi-layer", "isapi-layer"};
  // A command that is named but not known gets 400, and does not fall back to the default page.
  unknown.command = "MfcISAPICommand=Login&";
  EXPECT_EQ(Send(unknown).status, "400 Bad Request");
  EXPECT_FALSE(browser.LoggedIn());

  // Run directly, because Send always builds a form with a command.
  ExtensionRequest none;
  none.method = "GET";
  none.contentType = "";
  none.Run(proc_);
  EXPECT_EQ(none.status, "200 OK");
  EXPECT_EQ(none.written, "<html>\n<head><title>LVWMIsapi Extension</title></head>\n<body></body>\n</html>\n");
}

TEST_F(LVWMIsapiTest, AWrongPasswordAnswersTheFailurePageWithoutThePasswordAndKeepsTheLoginPage) {
  Browser browser("isapi-wrong");
  // The wrong password shares no text with the mailbox number or the session ID, so finding it in
  // the page would mean it was echoed.
  const ExtensionRequest r = Send({"8003", "97531", "isapi-wrong", "isapi-wrong"});
  EXPECT_TRUE(Has(r.written, "doAlert")) << r.written;
  EXPECT_FALSE(Has(r.written, "97531")) << r.written;
  EXPECT_FALSE(browser.LoggedIn());
  // The failure keeps the login page: the next login is carried out.
  EXPECT_TRUE(Has(Send({"8003", "4321", "isapi-wrong", "isapi-wrong"}).written, "content.asp"));
  EXPECT_TRUE(browser.LoggedIn());
}

TEST_F(LVWMIsapiTest, TwoBrowsersLogInAtOnceEachToItsOwnSession) {
  // Both sessions reach the login page before the threads start, so only the two posts overlap.
  // Each thread writes its own string, which is read only after the joins.
  Browser a("isapi-a");
  Browser b("isapi-b");
  std::string pageA, pageB;
  std::thread ta([&] { pageA = Send({"8001", "4321", "isapi-a", "isapi-a"}).written; });
  std::thread tb([&] { pageB = Send({"8002", "4321", "isapi-b", "isapi-b"}).written; });
  ta.join();
  tb.join();
  EXPECT_TRUE(Has(pageA, "content.asp")) << pageA;
  EXPECT_TRUE(Has(pageB, "content.asp")) << pageB;
  plat::IDispatch* oa = a.object.get();
  plat::IDispatch* ob = b.object.get();
  // The subjects show that neither login landed in the other's session, which the frames alone
  // could not tell.
  EXPECT_TRUE(Has(RunPage(oa, [&] { Call(oa, "InitDataArea"); }), "hello 8001"));
  EXPECT_TRUE(Has(RunPage(ob, [&] { Call(ob, "InitDataArea"); }), "hello 8002"));
}

}  // namespace
