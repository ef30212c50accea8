// The session object library as the web host has it: registered by regsvr,
// made by its ProgID through the object registry, and driven page by page
// through its dispatch methods, by a program that does not link the IMAP
// library. Whole sessions against Dovecot, one and two at once.
#include <dlfcn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fake_script_host.h"
#include "platform/isolated_machine.h"
#include "platform/object_registry.h"
#include "platform/wait_until.h"
#include "platform/registry.h"
#include "test_servers.h"

namespace {

using lvwm_test::Call;
using lvwm_test::FakePage;
using plat::Variant;

constexpr char kProgId[] = "Brisko.LVWMCtrl.001";

std::string Message(const std::string& to, const std::string& subject) {
  return "From: caller@example.com\r\nTo: " + to + "@example.com\r\nSubject: " + subject +
         "\r\n\r\nVoice message.\r\n";
}

int Regsvr(const std::string& args) {
  const int status = std::system((std::string(REGSVR_PATH) + " " + args).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One machine, one Dovecot with two mailboxes and the library registered,
// for the whole program: the mailbox library reads its server once.
class LibrarySessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine_ = new plat_test::IsolatedMachine;
    server_ = new vqtest::DovecotServer;
    server_->AddUser("8001", "4321");
    server_->AddUser("8002", "5678");
    server_->AddUser("8003", "1357");
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\Brisko\\Lumivox\\Mirandel");
    ASSERT_TRUE(key);
    key->SetString("IMAPServer", "127.0.0.1:" + std::to_string(server_->port()));
    key->SetString("VRAlias", "lvwm");
    ASSERT_EQ(Regsvr("/s " + std::string(LVWMCTRL_PATH)), 0);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete machine_;
  }
  void SetUp() override { ASSERT_EQ(dlsym(RTLD_DEFAULT, "mail_open"), nullptr); }

  static plat_test::IsolatedMachine* machine_;
  static vqtest::DovecotServer* server_;
};

plat_test::IsolatedMachine* LibrarySessionTest::machine_ = nullptr;
vqtest::DovecotServer* LibrarySessionTest::server_ = nullptr;

// A script page: starts the page, runs `calls` and ends it; the page text.
template <class F>
std::string RunPage(plat::IDispatch* object, F calls) {
  FakePage page;
  EXPECT_EQ(Call(object, "OnStartPage", {Variant(static_cast<plat::IDispatch*>(page.host))}), plat::S_OK);
  calls();
  EXPECT_EQ(Call(object, "OnEndPage"), plat::S_OK);
  return page.response->Written();
}

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text).substr(0, 2000)

// The whole web session of one mailbox, as the script pages drive it.
void WholeSession(const std::string& sessionId, const std::string& mailbox, const std::string& password,
                  vqtest::DovecotServer* server) {
  plat::RefPtr<plat::IDispatch> object;
  ASSERT_EQ(plat::CreateObject(kProgId, plat::kIID_IDispatch, object.OutVoid()), plat::S_OK);
  plat::IDispatch* o = object.get();

  std::string page = RunPage(o, [&] {
    Call(o, "Init", {Variant("LOCALE=en&PLAYERCHOICE=VBK"), Variant(sessionId), Variant("127.0.0.1")});
  });
  EXPECT_HAS(page, "navbar.asp");
  EXPECT_HAS(RunPage(o, [&] { Call(o, "InitNavBar"); }), "logout.asp");
  EXPECT_HAS(RunPage(o, [&] { Call(o, "InitContent"); }), "<FORM");
  EXPECT_HAS(RunPage(o, [&] { Call(o, "InitHeader"); }), "Voice Mail");

  // The web server extension's way to the object of a web session.
  {
    plat::RefPtr<plat::IDispatch> asker;
    ASSERT_EQ(plat::CreateObject(kProgId, plat::kIID_IDispatch, asker.OutVoid()), plat::S_OK);
    Variant found;
    EXPECT_EQ(Call(asker.get(), "GetSessionID", {Variant(sessionId)}, &found), plat::S_OK);
    EXPECT_EQ(found.AsObject(), o);
  }

  page = RunPage(o, [&] { Call(o, "Login", {Variant(mailbox), Variant(password), Variant("")}); });
  EXPECT_HAS(page, "dataarea.asp");
  EXPECT_EQ(page.find("doAlert"), std::string::npos);
  EXPECT_HAS(RunPage(o, [&] { Call(o, "InitDataArea"); }), "first of " + mailbox);
  EXPECT_HAS(RunPage(o, [&] { Call(o, "InitButtonBar"); }), "delete.asp");
  EXPECT_HAS(RunPage(o, [&] { Call(o, "InitHeader"); }), "topbar.asp");
  page = RunPage(o, [&] { Call(o, "InitTopBar"); });
  EXPECT_HAS(page, "Mailbox " + mailbox);
  EXPECT_HAS(RunPage(o, [&] { Call(o, "InitNewMail"); }), "onLoad=\"check_for_new_messages()\"");

  // New mail arrives while the session idles.
  ASSERT_TRUE(server->Append(mailbox, password, Message(mailbox, "second of " + mailbox)));
  EXPECT_TRUE(plat_test::WaitUntil([&] {
    return RunPage(o, [&] { Call(o, "CheckForNewMail", {Variant("1")}); }).find("onLoad=\"update_header()\"") !=
           std::string::npos;
  }));
  EXPECT_HAS(RunPage(o, [&] { Call(o, "InitTopBar"); }), "New messages");
  EXPECT_HAS(RunPage(o, [&] { Call(o, "Refresh"); }), "dataarea.asp");
  EXPECT_HAS(RunPage(o, [&] { Call(o, "InitDataArea"); }), "second of " + mailbox);

  page = RunPage(o, [&] { Call(o, "Logout"); });
  EXPECT_HAS(page, "main.asp?locale=en");
  // Logged out: a mailbox operation is refused with the way back to the start.
  EXPECT_HAS(RunPage(o, [&] { Call(o, "Delete", {Variant("1,")}); }), "doRedirect()");
}

TEST_F(LibrarySessionTest, RegisteredWithThreadingModelBoth) {
  std::string clsid;
  ASSERT_EQ(plat::ClassIdFromProgId(kProgId, &clsid), plat::S_OK);
  EXPECT_EQ(plat::ThreadingModelOf(clsid), "Both");
  EXPECT_EQ(plat::ServerPath(clsid), LVWMCTRL_PATH);
}

TEST_F(LibrarySessionTest, AWholeSessionFromInitToLogout) {
  ASSERT_TRUE(server_->Append("8001", "4321", Message("8001", "first of 8001")));
  WholeSession("web-1", "8001", "4321", server_);
}

TEST_F(LibrarySessionTest, TwoSessionsAtOnceOnTwoThreads) {
  ASSERT_TRUE(server_->Append("8002", "5678", Message("8002", "first of 8002")));
  ASSERT_TRUE(server_->Append("8003", "1357", Message("8003", "first of 8003")));
  std::thread a([] { WholeSession("web-a", "8002", "5678", server_); });
  std::thread b([] { WholeSession("web-b", "8003", "1357", server_); });
  a.join();
  b.join();
}

TEST_F(LibrarySessionTest, UnregisteringRemovesTheProgId) {
  ASSERT_EQ(Regsvr("/u /s " + std::string(LVWMCTRL_PATH)), 0);
  std::string clsid;
  EXPECT_EQ(plat::ClassIdFromProgId(kProgId, &clsid), plat::CO_E_CLASSSTRING);
  void* object = nullptr;
  EXPECT_NE(plat::CreateObject(kProgId, plat::kIID_IDispatch, &object), plat::S_OK);
  ASSERT_EQ(Regsvr("/s " + std::string(LVWMCTRL_PATH)), 0);
}

}  // namespace
