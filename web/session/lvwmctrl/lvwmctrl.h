// The automation object that script pages create once per web session
// (ProgID "Brisko.LVWMCtrl.001") and drive through the 26 dispatch methods
// of its interface and the host's own LoggedIn. Most go to the session
// state machine; the object answers OnStartPage, OnEndPage, TraceSession,
// About, ClientConfigError, GetSessionID and LoggedIn itself.
//
// One web session's calls come one at a time, but the web server
// extension may log in from its own thread while a page of the same
// session runs: the object serialises its calls.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "session_state.h"
#include "platform/automation_server.h"

class CWebSession;

constexpr const char kLVWMCtrlProgId[] = "Brisko.LVWMCtrl.001";
constexpr const char kLVWMCtrlClassId[] = "{9B4E2F61-7C3A-4D85-B1E0-6A2F8C4D3E17}";

// Dispatch IDs, in the order of the interface.
namespace lvwmctrl_id {
enum : plat::DispId {
  kOnStartPage = 1, kOnEndPage, kTraceSession, kInitNavBar, kInitContent, kInitDataArea,
  kInitButtonBar, kDelete, kLogout, kRefresh, kGetAddressList, kAbout, kClientConfigError,
  kInitTopBar, kInitHeader, kInitNewMail, kCheckForNewMail, kSetVoiceFormat, kExecuteLoadCmd,
  kGetSessionID, kInit, kSetPreference, kopen, kFaxInfoDialog, kISAPILogin, kLogin,
  // The host's own question, after a login: is the session's mailbox open?
  kLoggedIn
};
}

class CLVWMCtrl final : public plat::DispatchObject {
 public:
  // `libraryFolder` is where the session object finds the page library;
  // empty: this module's folder.
  explicit CLVWMCtrl(std::string libraryFolder = "");

  // The dispatch table of ILVWMCtrl.
  static const plat::DispatchTable& Methods();
  // The voice delivery code of a play type of `open`.
  static int PlayTypeCode(const std::string& playType);

  // For tests: the session object once a page has started, and the state.
  CWebSession* SessionForTesting() const { return session_.get(); }
  const char* StateName() const { return context_->State()->Name(); }

 protected:
  ~CLVWMCtrl() override;
  void OnFinalRelease() override;
  plat::HRESULT InvokeMethod(plat::DispId id, const std::vector<plat::Variant>& args,
                             plat::Variant* result) override;

 private:
  plat::HRESULT OnStartPage(plat::IDispatch* isc);

  std::mutex calls_;
  std::unique_ptr<CSessionContext> context_;
  std::unique_ptr<CWebSession> session_;
  std::string libraryFolder_;
};

// The module-wide map from web session ID to the object registered under
// it. It holds no reference: an object leaves it when it is destroyed, and
// a lookup hands out a reference only to an object not yet on its way out.
namespace lvwmctrl_sessions {
void Register(const std::string& sessionId, CLVWMCtrl* object);
// The object of the session with one reference for the caller, or null.
plat::IDispatch* Find(const std::string& sessionId);
void Remove(CLVWMCtrl* object);
}  // namespace lvwmctrl_sessions
