/*
 * Decides what a page call does at each stage of a web session. The base class answers nearly
 * every call by starting over: log out, go back to idle and redirect to the main page. A derived
 * state overrides the calls that fit its stage, passes them to the web session and changes the
 * stage through Become. The usual path is Init in idle, a first frame drawn, a login that
 * succeeds, and later a page that finds the mailbox logged out. States are made without arguments,
 * so whatever must last is kept in the web session or the context.
 */
#include "session_state.h"

#include "web_session.h"

namespace {

// The preferences the load test initialises with.
constexpr const char kLoadTestPreferences[] = "LOCALE=en";

// The state being replaced can be the one whose method is still running. After this call, code may
// use the context, the web session and its own locals, but no member of the old state.
template <class State>
void Become(CSessionContext* c) {
  c->ChangeState(std::make_unique<State>());
}

}  // namespace

// The web session is logged out first, then the stage changes, then the redirect is made. A locale
// of "en" gives main.asp?locale=en, an empty one plain main.asp. Login passes true for returnOnly
// and hands the text to its caller; the other calls pass false and drop it.
std::string CSessionState::Restart(CSessionContext* c, CWebSession* s, bool returnOnly) {
  s->Logout();
  std::string address = "main.asp";
  // Read before the state goes: the locale is the session's, not the state's.
  if (!s->GetLocale().empty()) address += "?locale=" + s->GetLocale();
  Become<CIdleState>(c);
  return s->RedirectTo(address, returnOnly);
}

// ------------------------------------------------------------ base: restart

void CSessionState::Init(CSessionContext* c, CWebSession* s, const std::string&, const std::string&,
                         const std::string&) {
  // An Init that reaches this version is not carried out: its three arguments are dropped, and it
  // takes another Init, now in the idle state, to begin the session.
  Restart(c, s, false);
}
void CSessionState::InitNavBar(CSessionContext* c, CWebSession* s) { Restart(c, s, false); }
void CSessionState::InitContent(CSessionContext* c, CWebSession* s) { Restart(c, s, false); }
void CSessionState::InitDataArea(CSessionContext* c, CWebSession* s) { Restart(c, s, false); }
void CSessionState::InitButtonBar(CSessionContext* c, CWebSession* s) { Restart(c, s, false); }
std::string CSessionState::Login(CSessionContext* c, CWebSession* s, const std::string&, const std::string&,
                                 const std::string&) {
  return Restart(c, s, true);
}
void CSessionState::open(CSessionContext* c, CWebSession* s, const std::string&, const std::string&,
                         const std::string&, bool, int) {
  Restart(c, s, false);
}
void CSessionState::GetAddressList(CSessionContext* c, CWebSession* s, const std::string&,
                                   const std::string&) {
  Restart(c, s, false);
}
void CSessionState::Delete(CSessionContext* c, CWebSession* s, const std::string&) { Restart(c, s, false); }
// Refresh before login only sends the browser back.
void CSessionState::Refresh(CSessionContext*, CWebSession* s) { s->NoOp(); }
// Restart does the logging out itself, so this ends in the idle state with the browser sent to the
// main page.
void CSessionState::Logout(CSessionContext* c, CWebSession* s) { Restart(c, s, false); }
void CSessionState::CheckForNewMail(CSessionContext* c, CWebSession* s, const std::string&) {
  Restart(c, s, false);
}
void CSessionState::InitTopBar(CSessionContext* c, CWebSession* s) { Restart(c, s, false); }
void CSessionState::InitHeader(CSessionContext* c, CWebSession* s) { Restart(c, s, false); }
void CSessionState::InitNewMail(CSessionContext* c, CWebSession* s) { Restart(c, s, false); }
void CSessionState::SetVoiceFormat(CSessionContext* c, CWebSession* s, const std::string&) {
  Restart(c, s, false);
}
void CSessionState::SetPreference(CSessionContext* c, CWebSession* s, const std::string&, const std::string&) {
  Restart(c, s, false);
}
void CSessionState::FaxInfoDialog(CSessionContext* c, CWebSession* s, const std::string&) {
  Restart(c, s, false);
}
void CSessionState::ExecuteLoadCmd(CSessionContext* c, CWebSession* s, const std::string&) {
  Restart(c, s, false);
}

// ------------------------------------------------------------ idle

void CIdleState::Init(CSessionContext* c, CWebSession* s, const std::string& preferences,
                      const std::string& sessionId, const std::string& serverName) {
  // The web session gets its preferences and ID before the stage changes, so the frames drawn next
  // can rely on them.
  s->Init(preferences, sessionId, serverName);
  Become<CLoginFramesState>(c);
}

// The load test runs only where a deployment has set its password.
void CIdleState::ExecuteLoadCmd(CSessionContext* c, CWebSession* s, const std::string& mailbox) {
  // With a password set, repeated load commands walk one round: idle to login frames, to login
  // page, to logged in, and back to idle, so the fifth call does what the first did. Without one,
  // the qualified name picks the base version, which restarts; an unqualified call would come back
  // here without end.
  if (s->LoadTestPassword().empty()) return CSessionState::ExecuteLoadCmd(c, s, mailbox);
  // This bypasses the Init of the automation object, so the load test enters no session ID in the
  // map.
  s->Init(kLoadTestPreferences, "", "");
  Become<CLoginFramesState>(c);
}

// ------------------------------------------------------------ login frames

void CLoginFramesState::InitNavBar(CSessionContext* c, CWebSession* s) {
  // Whichever of the navigation bar, content or header is drawn first moves the session on; the
  // others then meet the next state. A frame that fails to draw leaves the stage as it is, so the
  // next request tries again.
  if (s->DrawNavBar()) Become<CLoginState>(c);
}
void CLoginFramesState::InitContent(CSessionContext* c, CWebSession* s) {
  if (s->DrawContent()) Become<CLoginState>(c);
}
void CLoginFramesState::InitHeader(CSessionContext* c, CWebSession* s) {
  if (s->DrawHeader()) Become<CLoginState>(c);
}
void CLoginFramesState::ExecuteLoadCmd(CSessionContext* c, CWebSession* s, const std::string& mailbox) {
  if (s->LoadTestPassword().empty()) return CSessionState::ExecuteLoadCmd(c, s, mailbox);
  // The load test draws one frame, the content, since a single success is enough to reach the
  // login page.
  if (s->DrawContent()) Become<CLoginState>(c);
}

// ------------------------------------------------------------ frames drawn

void CFramesDrawnState::InitNavBar(CSessionContext*, CWebSession* s) { s->DrawNavBar(); }
// In this state the result of drawing is not looked at and the stage does not change, so a frame
// can be asked for again, as when the browser reloads it.
void CFramesDrawnState::InitContent(CSessionContext*, CWebSession* s) { s->DrawContent(); }
void CFramesDrawnState::InitHeader(CSessionContext*, CWebSession* s) { s->DrawHeader(); }
void CFramesDrawnState::InitDataArea(CSessionContext*, CWebSession* s) { s->DrawDataArea(); }
void CFramesDrawnState::InitButtonBar(CSessionContext*, CWebSession* s) { s->DrawButtonBar(); }
void CFramesDrawnState::InitTopBar(CSessionContext*, CWebSession* s) { s->DrawTopBar(); }
void CFramesDrawnState::InitNewMail(CSessionContext*, CWebSession* s) { s->DrawNewMail(); }

// ------------------------------------------------------------ login page

// Only a mailbox that really logged in counts: a login that failed, or
// whose message list failed, shows its page and keeps the login page.
std::string CLoginState::Login(CSessionContext* c, CWebSession* s, const std::string& mailbox,
                               const std::string& password, const std::string& messageData) {
  std::string page = s->Login(mailbox, password, messageData);
  // The page text cannot tell success from failure, since a refused login returns a page as well;
  // the web session is asked instead.
  if (s->IsLoggedIn()) Become<CLoggedInState>(c);
  return page;
}

void CLoginState::Logout(CSessionContext*, CWebSession* s) {
  // Unlike the base version this neither changes the stage nor redirects to the main page, so the
  // next login can follow at once.
  s->Logout();
  s->NoOp();
}

void CLoginState::ExecuteLoadCmd(CSessionContext* c, CWebSession* s, const std::string& mailbox) {
  // Read once and kept, because both the test and the login below need it.
  const std::string password = s->LoadTestPassword();
  if (password.empty()) return CSessionState::ExecuteLoadCmd(c, s, mailbox);
  s->Login(mailbox, password, "");
  Become<CLoggedInState>(c);
}

// ------------------------------------------------------------ logged in

namespace {
// A page that logged the mailbox out (its login refused again) leaves the
// logged-in state.
void LeaveWhenLoggedOut(CSessionContext* c, CWebSession* s) {
  // Has to run after the page's own work, since it is that work which may find the login refused.
  // While the mailbox is still logged in it does nothing.
  if (!s->IsLoggedIn()) Become<CLoggedOutState>(c);
}
}  // namespace

void CLoggedInState::Refresh(CSessionContext* c, CWebSession* s) {
  s->Refresh();
  LeaveWhenLoggedOut(c, s);
}
void CLoggedInState::open(CSessionContext* c, CWebSession* s, const std::string& msgId, const std::string& bodyPartId,
                          const std::string& faxDialog, bool embedded, int deliveryCode) {
  // The result is ignored on purpose of the stage: 0 also comes back for a message that could not
  // be found, which is no reason to leave the logged-in state.
  s->Open(msgId, bodyPartId, faxDialog, embedded, deliveryCode);
  LeaveWhenLoggedOut(c, s);
}
void CLoggedInState::GetAddressList(CSessionContext* c, CWebSession* s, const std::string& msgId,
                                    const std::string& bodyPartId) {
  s->GetAddressList(msgId, bodyPartId);
  LeaveWhenLoggedOut(c, s);
}
void CLoggedInState::Delete(CSessionContext* c, CWebSession* s, const std::string& msgList) {
  s->Delete(msgList);
  LeaveWhenLoggedOut(c, s);
}
void CLoggedInState::CheckForNewMail(CSessionContext*, CWebSession* s, const std::string& count) {
  // This call and the next three do not look at the login afterwards. A mailbox that was logged
  // out in the meantime is noticed by the next refresh, open, address list or deletion.
  s->CheckForNewMail(count);
}
void CLoggedInState::SetVoiceFormat(CSessionContext*, CWebSession* s, const std::string& format) {
  s->SetVoiceFormat(format);
}
void CLoggedInState::SetPreference(CSessionContext*, CWebSession* s, const std::string& key,
                                   const std::string& value) {
  s->SetPreference(key, value);
}
void CLoggedInState::FaxInfoDialog(CSessionContext*, CWebSession* s, const std::string& openFaxUrl) {
  s->FaxInfoDialog(openFaxUrl);
}
void CLoggedInState::ExecuteLoadCmd(CSessionContext* c, CWebSession* s, const std::string& mailbox) {
  if (s->LoadTestPassword().empty()) return CSessionState::ExecuteLoadCmd(c, s, mailbox);
  // Goes to idle without the redirect that Restart would send, so the next load command can begin
  // a new round.
  s->Logout();
  Become<CIdleState>(c);
}

// ------------------------------------------------------------ logged out

void CLoggedOutState::Refresh(CSessionContext* c, CWebSession* s) { Restart(c, s, false); }
