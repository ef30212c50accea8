// A web session that notes which of its operations the state machine calls
// (and then carries them out), with the login and the load-test setting
// under the test's control.
#pragma once

#include <string>
#include <vector>

#include "lvwmctrl/web_session.h"

namespace lvwm_test {

// Apart from Login, IsLoggedIn and LoadTestPassword, each override adds its name to calls and then
// runs the CWebSession code, so real pages reach the response while the order of calls can be
// compared as one string. Login never reaches CWebSession: it answers from loginPage and
// loginSucceeds, so no mail server is needed. A test sets those fields, runs an operation, then
// reads Calls() and the last arguments. A call that names the base class, as in
// session.CWebSession::Init(...), is not itself noted.
class RecordingSession : public CWebSession {
 public:
  RecordingSession() : CWebSession(PAGE_LIBRARY_DIR) {}

  // Names come out in call order with a comma only between them: Logout followed by RedirectTo
  // gives "Logout,RedirectTo", and no calls give an empty string.
  std::string Calls() const {
    std::string all;
    for (const auto& c : calls) all += (all.empty() ? "" : ",") + c;
    return all;
  }

  void Init(const std::string& p, const std::string& id, const std::string& server) override {
    calls.push_back("Init");
    CWebSession::Init(p, id, server);
  }
  // The page is only returned, not written to the response. loggedIn takes the value of
  // loginSucceeds, so a failed login also clears an earlier successful one.
  std::string Login(const std::string& mailbox, const std::string& password, const std::string&) override {
    calls.push_back("Login");
    lastMailbox = mailbox;
    lastPassword = password;
    loggedIn = loginSucceeds;
    return loginPage;
  }
  // The flag drops before the base class runs, so IsLoggedIn() already answers false if it is
  // asked during the base logout.
  bool Logout() override {
    calls.push_back("Logout");
    loggedIn = false;
    return CWebSession::Logout();
  }
  void Refresh() override { calls.push_back("Refresh"), CWebSession::Refresh(); }
  bool CheckForNewMail(const std::string& count) override {
    calls.push_back("CheckForNewMail");
    return CWebSession::CheckForNewMail(count);
  }
  void NoOp() override { calls.push_back("NoOp"), CWebSession::NoOp(); }
  std::string RedirectTo(const std::string& address, bool returnOnly) override {
    calls.push_back("RedirectTo");
    lastRedirect = address;
    return CWebSession::RedirectTo(address, returnOnly);
  }
  bool DrawNavBar() override { return calls.push_back("DrawNavBar"), CWebSession::DrawNavBar(); }
  bool DrawContent() override { return calls.push_back("DrawContent"), CWebSession::DrawContent(); }
  bool DrawHeader() override { return calls.push_back("DrawHeader"), CWebSession::DrawHeader(); }
  bool DrawDataArea() override { return calls.push_back("DrawDataArea"), CWebSession::DrawDataArea(); }
  bool DrawButtonBar() override { return calls.push_back("DrawButtonBar"), CWebSession::DrawButtonBar(); }
  bool DrawTopBar() override { return calls.push_back("DrawTopBar"), CWebSession::DrawTopBar(); }
  bool DrawNewMail() override { return calls.push_back("DrawNewMail"), CWebSession::DrawNewMail(); }
  unsigned char Open(const std::string& m, const std::string& b, const std::string& f, bool e,
                     int code) override {
    calls.push_back("Open");
    lastDeliveryCode = code;
    return CWebSession::Open(m, b, f, e, code);
  }
  unsigned char GetAddressList(const std::string& m, const std::string& b) override {
    calls.push_back("GetAddressList");
    return CWebSession::GetAddressList(m, b);
  }
  unsigned char Delete(const std::string& list) override {
    calls.push_back("Delete");
    return CWebSession::Delete(list);
  }
  void FaxInfoDialog(const std::string& url) override {
    calls.push_back("FaxInfoDialog");
    CWebSession::FaxInfoDialog(url);
  }
  bool SetVoiceFormat(const std::string& f) override {
    calls.push_back("SetVoiceFormat");
    return CWebSession::SetVoiceFormat(f);
  }
  bool SetPreference(const std::string& k, const std::string& v) override {
    calls.push_back("SetPreference");
    return CWebSession::SetPreference(k, v);
  }
  bool IsLoggedIn() const override { return loggedIn; }
  std::string LoadTestPassword() const override { return loadTestPassword; }

  // Grows until a test clears it, so it has to be emptied between the setup and the operation
  // under test.
  std::vector<std::string> calls;
  bool loggedIn = false;
  bool loginSucceeds = false;
  std::string loginPage;
  std::string loadTestPassword;
  std::string lastMailbox, lastPassword, lastRedirect;
  int lastDeliveryCode = -1;
};

}  // namespace lvwm_test
