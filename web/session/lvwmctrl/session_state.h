// The session state machine of one automation object: from where the web
// session stands, each forwarded call is either carried out by the web
// session object or answered by a restart (log out, back to the start
// page). Four states over a base whose operations all restart.
#pragma once

#include <memory>
#include <string>

class CWebSession;
class CSessionContext;

class CSessionState {
 public:
  virtual ~CSessionState() = default;
  virtual const char* Name() const = 0;

  virtual void Init(CSessionContext* c, CWebSession* s, const std::string& preferences,
                    const std::string& sessionId, const std::string& serverName);
  virtual void InitNavBar(CSessionContext* c, CWebSession* s);
  virtual void InitContent(CSessionContext* c, CWebSession* s);
  virtual void InitDataArea(CSessionContext* c, CWebSession* s);
  virtual void InitButtonBar(CSessionContext* c, CWebSession* s);
  // The text of the page produced.
  virtual std::string Login(CSessionContext* c, CWebSession* s, const std::string& mailbox,
                            const std::string& password, const std::string& messageData);
  virtual void open(CSessionContext* c, CWebSession* s, const std::string& msgId,
                    const std::string& bodyPartId, const std::string& faxDialog, bool embedded,
                    int deliveryCode);
  virtual void GetAddressList(CSessionContext* c, CWebSession* s, const std::string& msgId,
                              const std::string& bodyPartId);
  virtual void Delete(CSessionContext* c, CWebSession* s, const std::string& msgList);
  virtual void Refresh(CSessionContext* c, CWebSession* s);
  virtual void Logout(CSessionContext* c, CWebSession* s);
  virtual void CheckForNewMail(CSessionContext* c, CWebSession* s, const std::string& count);
  virtual void InitTopBar(CSessionContext* c, CWebSession* s);
  virtual void InitHeader(CSessionContext* c, CWebSession* s);
  virtual void InitNewMail(CSessionContext* c, CWebSession* s);
  virtual void SetVoiceFormat(CSessionContext* c, CWebSession* s, const std::string& format);
  virtual void SetPreference(CSessionContext* c, CWebSession* s, const std::string& key,
                             const std::string& value);
  virtual void FaxInfoDialog(CSessionContext* c, CWebSession* s, const std::string& openFaxUrl);
  virtual void ExecuteLoadCmd(CSessionContext* c, CWebSession* s, const std::string& mailbox);

 protected:
  // The default handling: log out, back to idle, redirect to the start page.
  static std::string Restart(CSessionContext* c, CWebSession* s, bool returnOnly);
};

class CIdleState : public CSessionState {
 public:
  const char* Name() const override { return "CIdleState"; }
  void Init(CSessionContext* c, CWebSession* s, const std::string& preferences,
            const std::string& sessionId, const std::string& serverName) override;
  void ExecuteLoadCmd(CSessionContext* c, CWebSession* s, const std::string& mailbox) override;
};

class CLoginFramesState : public CSessionState {
 public:
  const char* Name() const override { return "CLoginFramesState"; }
  void InitNavBar(CSessionContext* c, CWebSession* s) override;
  void InitContent(CSessionContext* c, CWebSession* s) override;
  void InitHeader(CSessionContext* c, CWebSession* s) override;
  void ExecuteLoadCmd(CSessionContext* c, CWebSession* s, const std::string& mailbox) override;
};

// The frames a state draws once the login frameset is complete.
class CFramesDrawnState : public CSessionState {
 public:
  void InitNavBar(CSessionContext* c, CWebSession* s) override;
  void InitContent(CSessionContext* c, CWebSession* s) override;
  void InitHeader(CSessionContext* c, CWebSession* s) override;
  void InitDataArea(CSessionContext* c, CWebSession* s) override;
  void InitButtonBar(CSessionContext* c, CWebSession* s) override;
  void InitTopBar(CSessionContext* c, CWebSession* s) override;
  void InitNewMail(CSessionContext* c, CWebSession* s) override;
};

class CLoginState : public CFramesDrawnState {
 public:
  const char* Name() const override { return "CLoginState"; }
  std::string Login(CSessionContext* c, CWebSession* s, const std::string& mailbox,
                    const std::string& password, const std::string& messageData) override;
  void Logout(CSessionContext* c, CWebSession* s) override;
  void ExecuteLoadCmd(CSessionContext* c, CWebSession* s, const std::string& mailbox) override;
};

class CLoggedInState : public CFramesDrawnState {
 public:
  const char* Name() const override { return "CLoggedInState"; }
  void Refresh(CSessionContext* c, CWebSession* s) override;
  void open(CSessionContext* c, CWebSession* s, const std::string& msgId, const std::string& bodyPartId,
            const std::string& faxDialog, bool embedded, int deliveryCode) override;
  void GetAddressList(CSessionContext* c, CWebSession* s, const std::string& msgId,
                      const std::string& bodyPartId) override;
  void Delete(CSessionContext* c, CWebSession* s, const std::string& msgList) override;
  void CheckForNewMail(CSessionContext* c, CWebSession* s, const std::string& count) override;
  void SetVoiceFormat(CSessionContext* c, CWebSession* s, const std::string& format) override;
  void SetPreference(CSessionContext* c, CWebSession* s, const std::string& key,
                     const std::string& value) override;
  void FaxInfoDialog(CSessionContext* c, CWebSession* s, const std::string& openFaxUrl) override;
  void ExecuteLoadCmd(CSessionContext* c, CWebSession* s, const std::string& mailbox) override;
};

// The mailbox logged out under a logged-in page (the server refused its
// login again): the page told the person, and every next page, the alert's
// Refresh too, goes to the start page.
class CLoggedOutState : public CSessionState {
 public:
  const char* Name() const override { return "CLoggedOutState"; }
  void Refresh(CSessionContext* c, CWebSession* s) override;
};

// The current state and the web session object it works on (borrowed: the
// automation object owns it). Every call without a session object is
// dropped: the script host starts each page, which makes it, first.
class CSessionContext {
 public:
  CSessionContext() : state_(std::make_unique<CIdleState>()) {}

  void ChangeState(std::unique_ptr<CSessionState> state) { state_ = std::move(state); }
  CSessionState* State() const { return state_.get(); }
  void SetSession(CWebSession* session) { session_ = session; }
  CWebSession* Session() const { return session_; }

 private:
  std::unique_ptr<CSessionState> state_;
  CWebSession* session_ = nullptr;
};
