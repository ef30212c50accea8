// The session state machine as a table: for each state and operation, the
// session operations called, the state after it and the page written.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <memory>

#include "fake_script_host.h"
#include "lvwmctrl/session_state.h"
#include "platform/event_capture.h"
#include "platform/isolated_machine.h"
#include "recording_session.h"

namespace {

using lvwm_test::FakeResponse;
using lvwm_test::RecordingSession;

// Runs operations of the state machine on a RecordingSession and compares the session calls, the
// state's Name() and the page with what is expected. A table row gives its state and operation as
// text; MakeState and OpNamed turn them into a state object and a callable, and PageIs judges the
// page written. RunRows builds a new session and context for each row, so rows do not affect each
// other, while the SessionStateTable tests can take one context through several operations. A name
// that MakeState does not match gives CIdleState.
std::unique_ptr<CSessionState> MakeState(const std::string& name) {
  if (name == "CLoginFramesState") return std::make_unique<CLoginFramesState>();
  if (name == "CLoginState") return std::make_unique<CLoginState>();
  if (name == "CLoggedInState") return std::make_unique<CLoggedInState>();
  if (name == "CLoggedOutState") return std::make_unique<CLoggedOutState>();
  return std::make_unique<CIdleState>();
}

using Op = std::function<std::string(CSessionContext*, CWebSession*)>;

struct NamedOp {
  const char* name;
  Op run;
};

// The comma operator drops what an operation returns and answers "" instead; Login alone passes
// its page text on. Each lambda asks the context for its state when it runs, so one entry serves
// every state. The list is static, so the references OpNamed hands out stay valid.
const std::vector<NamedOp>& Ops() {
  static const std::vector<NamedOp> ops = {
      {"Init", [](auto c, auto s) { return c->State()->Init(c, s, "LOCALE=en", "sid", "host"), ""; }},
      {"InitNavBar", [](auto c, auto s) { return c->State()->InitNavBar(c, s), ""; }},
      {"InitContent", [](auto c, auto s) { return c->State()->InitContent(c, s), ""; }},
      {"InitHeader", [](auto c, auto s) { return c->State()->InitHeader(c, s), ""; }},
      {"InitDataArea", [](auto c, auto s) { return c->State()->InitDataArea(c, s), ""; }},
      {"InitButtonBar", [](auto c, auto s) { return c->State()->InitButtonBar(c, s), ""; }},
      {"InitTopBar", [](auto c, auto s) { return c->State()->InitTopBar(c, s), ""; }},
      {"InitNewMail", [](auto c, auto s) { return c->State()->InitNewMail(c, s), ""; }},
      {"Login", [](auto c, auto s) { return c->State()->Login(c, s, "8001", "4321", ""); }},
      {"Logout", [](auto c, auto s) { return c->State()->Logout(c, s), ""; }},
      {"Refresh", [](auto c, auto s) { return c->State()->Refresh(c, s), ""; }},
      {"open", [](auto c, auto s) { return c->State()->open(c, s, "3", "2", "0", false, 1), ""; }},
      {"GetAddressList", [](auto c, auto s) { return c->State()->GetAddressList(c, s, "3", "0"), ""; }},
      {"Delete", [](auto c, auto s) { return c->State()->Delete(c, s, "1,2,"), ""; }},
      {"CheckForNewMail", [](auto c, auto s) { return c->State()->CheckForNewMail(c, s, "5"), ""; }},
      {"SetVoiceFormat", [](auto c, auto s) { return c->State()->SetVoiceFormat(c, s, "WAV"), ""; }},
      {"SetPreference", [](auto c, auto s) { return c->State()->SetPreference(c, s, "PLAYERCHOICE", "VBK"), ""; }},
      {"FaxInfoDialog", [](auto c, auto s) { return c->State()->FaxInfoDialog(c, s, "open.asp"), ""; }},
      {"ExecuteLoadCmd", [](auto c, auto s) { return c->State()->ExecuteLoadCmd(c, s, "8001"), ""; }},
  };
  return ops;
}

const Op& OpNamed(const std::string& name) {
  for (const auto& op : Ops())
    if (name == op.name) return op.run;
  // A row with a misspelt operation fails here instead of passing without having run anything.
  throw std::runtime_error("no operation " + name);
}

// What the page written must show: "redirect", "back", "frames" (the
// whole-window frameset), "list" (the content frameset), "page" (any page)
// or "none".
bool PageIs(const std::string& page, const std::string& kind) {
  // Only the response counts here: a page text that an operation merely returns still fits "none".
  if (kind == "none") return page.empty();
  if (kind == "redirect") return page.find("doRedirect()") != std::string::npos && page.find("main.asp") != std::string::npos;
  if (kind == "back") return page.find("history.back()") != std::string::npos;
  if (kind == "frames") return page.find("navbar.asp") != std::string::npos;
  if (kind == "list") return page.find("dataarea.asp") != std::string::npos;
  // "page" ends up here, as does a kind not named above: any text at all is enough.
  return !page.empty();
}

// Only pointers are held, so the strings must live until RunRows has finished. calls is compared
// with the whole of RecordingSession::Calls(), so both order and repetition matter, and after is
// compared with the state's Name().
struct Row {
  const char* state;
  const char* op;
  const char* calls;
  const char* after;
  const char* page;
};

// What calls holds when the current state refuses an operation; a logout from CLoggedInState looks
// the same. Each row that uses it also expects CIdleState and a "redirect" page.
constexpr const char* kRestart = "Logout,RedirectTo";

class SessionStateTable : public ::testing::Test {
 protected:
  // A session whose login frameset was made (so the frames have views),
  // with a fresh response for the operation under test.
  void Prepare(const std::string& state, bool loggedIn) {
    // Takes the frameset page that Init writes, so that the response made below holds only the
    // output of the operation under test.
    FakeResponse* first = new FakeResponse;
    session_.SetResponse(first);
    first->Release();
    session_.CWebSession::Init("LOCALE=en", "sid", "host");
    response_ = new FakeResponse;
    session_.SetResponse(response_);
    session_.loggedIn = loggedIn;
    // Cleared after Init, because anything Init calls through an override would otherwise stand in
    // front of the calls being tested.
    session_.calls.clear();
    context_.SetSession(&session_);
    context_.ChangeState(MakeState(state));
  }
  void TearDown() override {
    session_.ReleaseResponse();
    // Null before any Prepare, and again when a test has released its response itself, so nothing
    // is released twice.
    if (response_) response_->Release();
  }

  // Members are built in this order and destroyed in reverse: the session is created on the
  // isolated machine and is gone before it, and the context goes before the session whose address
  // it was given.
  plat_test::IsolatedMachine machine_;
  plat_test::CapturedEventLog events_;
  RecordingSession session_;
  CSessionContext context_;
  FakeResponse* response_ = nullptr;
};

// Prepares each row in the same steps as SessionStateTable::Prepare, with a login that succeeds so
// that CLoginState can move on. A failed check does not end the loop; the trace says which row it
// belongs to, for example "CIdleState Refresh".
void RunRows(const std::vector<Row>& rows, const std::string& loadTestPassword) {
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.state) + " " + row.op);
    plat_test::IsolatedMachine machine;
    plat_test::CapturedEventLog events;
    RecordingSession session;
    session.loadTestPassword = loadTestPassword;
    session.loginPage = "<HTML>the mailbox frameset</HTML>";
    session.loginSucceeds = true;
    CSessionContext context;
    FakeResponse* first = new FakeResponse;
    session.SetResponse(first);
    first->Release();
    session.CWebSession::Init("LOCALE=en", "sid", "host");
    FakeResponse* response = new FakeResponse;
    session.SetResponse(response);
    // The state is put in by hand, without a login, so the flag has to be made to agree with it.
    session.loggedIn = std::string(row.state) == "CLoggedInState";
    session.calls.clear();
    context.SetSession(&session);
    context.ChangeState(MakeState(row.state));

    const std::string returned = OpNamed(row.op)(&context, &session);
    EXPECT_EQ(session.Calls(), row.calls);
    EXPECT_STREQ(context.State()->Name(), row.after);
    EXPECT_TRUE(PageIs(response->Written(), row.page)) << response->Written().substr(0, 300);
    if (std::string(row.op) == "Login") {
      // Login answers the page text as well; a restart's is the redirect.
      if (std::string(row.calls) == kRestart) {
        EXPECT_TRUE(PageIs(returned, "redirect"));
      } else {
        // RecordingSession::Login returns this text and writes nothing, which is why an accepted
        // Login row expects the page "none".
        EXPECT_EQ(returned, "<HTML>the mailbox frameset</HTML>");
      }
    }
    session.ReleaseResponse();
    response->Release();
  }
}

TEST(SessionStateTest, EveryStateByEveryOperation) {
  const char* idle = "CIdleState";
  const char* frames = "CLoginFramesState";
  const char* login = "CLoginState";
  const char* in = "CLoggedInState";
  std::vector<Row> rows = {
      {idle, "Init", "Init", frames, "frames"},
      {frames, "Init", kRestart, idle, "redirect"},
      {login, "Init", kRestart, idle, "redirect"},
      {in, "Init", kRestart, idle, "redirect"},
      {login, "Login", "Login", in, "none"},
      {in, "Logout", kRestart, idle, "redirect"},
      {login, "Logout", "Logout,NoOp", login, "back"},
      {idle, "Refresh", "NoOp", idle, "back"},
      {frames, "Refresh", "NoOp", frames, "back"},
      {login, "Refresh", "NoOp", login, "back"},
      {in, "Refresh", "Refresh", in, "list"},
      {in, "open", "Open", in, "page"},
      {in, "GetAddressList", "GetAddressList", in, "back"},
      {in, "Delete", "Delete", in, "page"},
      {in, "FaxInfoDialog", "FaxInfoDialog", in, "page"},
      {in, "CheckForNewMail", "CheckForNewMail,DrawNewMail", in, "page"},
      {in, "SetVoiceFormat", "SetVoiceFormat,DrawNewMail", in, "page"},
      {in, "SetPreference", "SetPreference,DrawNewMail", in, "page"},
      {frames, "InitNavBar", "DrawNavBar", frames, "page"},
      {frames, "InitContent", "DrawContent", frames, "page"},
      {frames, "InitHeader", "DrawHeader", frames, "page"},
      // Logged out under a page (its login refused again): the alert's
      // Refresh, and any other page, go to the start page.
      {"CLoggedOutState", "Refresh", kRestart, idle, "redirect"},
      {"CLoggedOutState", "open", kRestart, idle, "redirect"},
  };
  // Every frame is drawn once the login page is shown, and refused before.
  for (const char* op : {"InitNavBar", "InitContent", "InitHeader", "InitDataArea", "InitButtonBar",
                         "InitTopBar", "InitNewMail"}) {
    // The rows keep raw c_str() pointers. push_back on a deque leaves existing elements where they
    // are, while a growing vector would move them and could leave the pointers to short names
    // dangling. Being static, the names also outlive the rows.
    static std::deque<std::string> names;
    // Skips the four letters of "Init": "InitNavBar" becomes "NavBar" and then "DrawNavBar".
    names.push_back(std::string("Draw") + (op + 4));
    const char* draw = names.back().c_str();
    rows.push_back({idle, op, kRestart, idle, "redirect"});
    rows.push_back({login, op, draw, login, "page"});
    rows.push_back({in, op, draw, in, "page"});
    // The three frames left out here belong to the login frameset and have their own rows above,
    // where CLoginFramesState draws them. The other four restart the session in that state.
    if (std::string(op) != "InitNavBar" && std::string(op) != "InitContent" && std::string(op) != "InitHeader")
      rows.push_back({frames, op, kRestart, idle, "redirect"});
  }
  // The operations of a logged-in mailbox are refused in the other states.
  for (const char* op : {"open", "GetAddressList", "Delete", "CheckForNewMail", "SetVoiceFormat",
                         "SetPreference", "FaxInfoDialog"}) {
    // Seven operations in three states give 21 rows. CLoginState is among them: showing the login
    // page is not enough to reach the mailbox.
    for (const char* state : {idle, frames, login}) rows.push_back({state, op, kRestart, idle, "redirect"});
  }
  // Login is carried out in CLoginState only, so a second login on a session already logged in
  // restarts it.
  for (const char* state : {idle, frames, in}) rows.push_back({state, "Login", kRestart, idle, "redirect"});
  // CLoginState is missing because it answers a logout with the "back" page and stays, as its row
  // above shows.
  for (const char* state : {idle, frames}) rows.push_back({state, "Logout", kRestart, idle, "redirect"});
  // ExecuteLoadCmd is not among these rows, since its result depends on this password; the next
  // test covers it.
  RunRows(rows, "");
}

TEST(SessionStateTest, TheLoadTestRunsOnlyWithItsPasswordSet) {
  // With an empty setting the command is refused in every state listed, even in CLoggedInState.
  const std::vector<Row> off = {
      {"CIdleState", "ExecuteLoadCmd", kRestart, "CIdleState", "redirect"},
      {"CLoginFramesState", "ExecuteLoadCmd", kRestart, "CIdleState", "redirect"},
      {"CLoginState", "ExecuteLoadCmd", kRestart, "CIdleState", "redirect"},
      {"CLoggedInState", "ExecuteLoadCmd", kRestart, "CIdleState", "redirect"},
  };
  RunRows(off, "");
  // Set: initialise, draw the content (the group is not complete yet), log
  // in with the setting, log out.
  const std::vector<Row> on = {
      {"CIdleState", "ExecuteLoadCmd", "Init", "CLoginFramesState", "frames"},
      {"CLoginFramesState", "ExecuteLoadCmd", "DrawContent", "CLoginFramesState", "page"},
      {"CLoginState", "ExecuteLoadCmd", "Login", "CLoggedInState", "none"},
      {"CLoggedInState", "ExecuteLoadCmd", "Logout", "CIdleState", "none"},
  };
  // The rows are not one continued run: each starts in its own state on a new session. The logout
  // here is a plain one, with no RedirectTo and no page, unlike kRestart.
  RunRows(on, "246810");
}

TEST_F(SessionStateTable, OnlyALoginThatLoggedInLeavesTheLoginPage) {
  // A failure page, and a page without "doAlert" from a login that did not
  // log in (it threw, or its list failed): both keep the login page.
  for (const std::string page : {"<BODY onLoad=\"doAlert()\">", ""}) {
    // Starts over for each page, so the CLoggedInState reached at the end of the first round does
    // not carry into the second.
    Prepare("CLoginState", false);
    session_.loginSucceeds = false;
    session_.loginPage = page;
    EXPECT_EQ(context_.State()->Login(&context_, &session_, "8001", "4321", ""), page);
    EXPECT_STREQ(context_.State()->Name(), "CLoginState");
    // The next login is carried out.
    session_.loginSucceeds = true;
    // loginPage is still the failure text or the empty one. That the state moves on all the same
    // shows that the session's logged-in flag decides, not the text of the page.
    context_.State()->Login(&context_, &session_, "8001", "4321", "");
    EXPECT_STREQ(context_.State()->Name(), "CLoggedInState");
    session_.ReleaseResponse();
    response_->Release();
    // Prepare overwrites this pointer in the next round, so the response is released first; the
    // null tells TearDown that nothing is left after the last round.
    response_ = nullptr;
  }
}

// The state may change only when navbar, header and content have all been drawn, so the check
// after two of them matters as much as the one after the third.
TEST_F(SessionStateTable, TheLoginFramesetCompletesWithItsThirdFrameEvenAfterALogout) {
  Prepare("CLoginFramesState", false);
  context_.State()->InitNavBar(&context_, &session_);
  context_.State()->InitHeader(&context_, &session_);
  EXPECT_STREQ(context_.State()->Name(), "CLoginFramesState");
  context_.State()->InitContent(&context_, &session_);
  EXPECT_STREQ(context_.State()->Name(), "CLoginState");

  // A restart and a new Init: the mask is kept, so the navbar alone does it.
  context_.State()->Delete(&context_, &session_, "1,");
  // Delete is refused in CLoginState and so serves as the restart: it logs the session out and
  // goes back to CIdleState, the state from which Init is accepted.
  EXPECT_STREQ(context_.State()->Name(), "CIdleState");
  context_.State()->Init(&context_, &session_, "", "sid", "host");
  context_.State()->InitNavBar(&context_, &session_);
  // Header and content were not drawn again. With an empty mask the state would still be
  // CLoginFramesState here.
  EXPECT_STREQ(context_.State()->Name(), "CLoginState");
}

TEST_F(SessionStateTable, ARestartRedirectsToTheStartPageOfTheSessionsLocale) {
  Prepare("CLoginState", false);
  context_.State()->Delete(&context_, &session_, "1,");
  // The "en" comes from the "LOCALE=en" that Prepare gave to Init. This line checks the address
  // handed to RedirectTo, the next one the script that reaches the browser.
  EXPECT_EQ(session_.lastRedirect, "main.asp?locale=en");
  // The script sets top.location, so the whole window leaves the frameset and not just the frame
  // that made the request.
  EXPECT_NE(response_->Written().find("top.location.href=\"main.asp?locale=en\""), std::string::npos);
}

// The command passes only the mailbox; the password has to come from LoadTestPassword().
// RecordingSession::Login notes both even though loginSucceeds is false here, so the test needs no
// successful login.
TEST_F(SessionStateTable, ALoadTestLoginUsesTheSettingsPassword) {
  Prepare("CLoginState", false);
  session_.loadTestPassword = "246810";
  context_.State()->ExecuteLoadCmd(&context_, &session_, "8001");
  EXPECT_EQ(session_.lastMailbox, "8001");
  EXPECT_EQ(session_.lastPassword, "246810");
}

}  // namespace
