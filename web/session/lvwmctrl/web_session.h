// The working half of the automation object: one web session's binding of
// the mailbox library (MailBox) to the page library (factory and
// publisher), its preferences, locale, mailbox number and SSL login mode.
// The session state machine decides which operation runs; the operations
// write their pages to the current page's response.
//
// The operations the states call are virtual, so that the machine can be
// driven against a session that notes its calls. No operation lets an
// exception out: failures become error pages and event-log entries.
#pragma once

#include <map>
#include <string>

#include "common/event_log_reporter.h"

class CUIFactory;
class CPublisher;
class IResponseObject;
class MailBox;
class ResourceLibrary;

class CWebSession {
 public:
  // Frame bits of the page mask.
  static constexpr int kNavBar = 1, kContent = 2, kHeader = 4, kDataArea = 8, kButtonBar = 0x10,
                       kTopBar = 0x20, kNewMail = 0x40;

  // `libraryFolder` holds the page library; empty: the folder of the module
  // this code is in.
  explicit CWebSession(const std::string& libraryFolder = "");
  virtual ~CWebSession();
  CWebSession(const CWebSession&) = delete;
  CWebSession& operator=(const CWebSession&) = delete;

  virtual void Init(const std::string& preferences, const std::string& sessionId,
                    const std::string& serverName);
  // The text of the page produced.
  virtual std::string Login(const std::string& mailbox, const std::string& password,
                            const std::string& messageData);
  virtual bool Logout();
  virtual void Refresh();
  virtual bool CheckForNewMail(const std::string& count);
  virtual void NoOp();
  virtual std::string RedirectTo(const std::string& address, bool returnOnly);

  // Each draws its frame and answers whether the other frames of its group
  // had been drawn before.
  virtual bool DrawNavBar();
  virtual bool DrawContent();
  virtual bool DrawHeader();
  virtual bool DrawDataArea();
  virtual bool DrawButtonBar();
  virtual bool DrawTopBar();
  virtual bool DrawNewMail();

  // Operations on single messages.
  virtual unsigned char Open(const std::string& msgId, const std::string& bodyPartId,
                             const std::string& faxDialog, bool embedded, int deliveryCode);
  // The open-message page of the message or of an attached message.
  unsigned char OpenMessage(const std::string& msgId, const std::string& bodyPartId,
                            const std::string& faxDialog, bool embedded);
  virtual unsigned char GetAddressList(const std::string& msgId, const std::string& bodyPartId);
  virtual unsigned char Delete(const std::string& msgList);
  virtual void FaxInfoDialog(const std::string& openFaxUrl);
  virtual bool SetVoiceFormat(const std::string& format);
  virtual bool SetPreference(const std::string& key, const std::string& value);
  std::string About();

  // Shows a client configuration error page in the resources of `locale`.
  void ClientConfigError(short errType, const std::string& locale);

  // The current page's response: one reference held until ReleaseResponse,
  // and lent to the publisher only for that long.
  void SetResponse(IResponseObject* response);
  void ReleaseResponse();

  void ShowError(unsigned textNumber, unsigned char flag, const std::string& address);
  std::string GetPreference(const std::string& key) const;
  int GetPlayerChoice() const;
  void UpdateResources(const std::string& language);
  // Logs out and frees the mailbox, the page library and the resources.
  void Cleanup();

  // What the state machine asks: the mailbox is logged in (a login that
  // failed or threw leaves it logged out).
  virtual bool IsLoggedIn() const { return loggedIn_; }
  const std::string& GetLocale() const { return locale; }
  // The password of the load-test mailboxes (the setting LoadTestPassword);
  // empty, the load test is off.
  virtual std::string LoadTestPassword() const;

  int PageMask() const { return pageMask; }
  bool SslLoginMode() const { return sslEnabled != 0; }
  const std::string& BaseURL() const { return baseURL; }
  bool HasPageLibrary() const { return publisher != nullptr; }

 private:
  void MakeParts();  // the page library, the resources and the mailbox
  void ParsePreferences(const std::string& text);
  // The frameset text; *listed false when the list could not be built.
  std::string ShowMessageList(const std::string& messageData, bool* listed);
  // False when the server failed within the list (the old list stays parked).
  bool BuildMessageList(const std::string& messageData, bool firstList);
  void BuildButtonBar();
  void BuildTopBar();
  void BuildNavBar();
  bool Draw(int bit, int group, void (CPublisher::*publish)());
  std::string Text(unsigned number) const;
  std::string LoginFailureText();
  // After a failed page: true, the mailbox logged out and the person told
  // why, when the server refused the session's login again.
  bool TellLoginRefused();
  void CountCheckFailed(const std::string& operation);
  std::string ContentUrlPrefix() const;
  std::string WindowTitle() const;  // escaped
  void LogError(const std::string& operation);
  void WriteToResponse(const std::string& text);

  unsigned char logoutPending = 0;
  unsigned char messageDataParsed = 0;
  unsigned char newMessages = 0;
  unsigned char headerDirty = 0;
  unsigned char listChanged = 0;
  unsigned char listShown = 0;
  std::string shownCountText;  // the counts of the last top bar made
  std::string locale;
  std::string mailbox;
  MailBox* box = nullptr;
  void* pageLibrary = nullptr;
  IResponseObject* response = nullptr;
  CUIFactory* factory = nullptr;
  CPublisher* publisher = nullptr;
  ResourceLibrary* resources = nullptr;
  int pageMask = 0;
  unsigned char sslEnabled = 0;
  std::string baseURL;
  std::map<std::string, std::string> preferences;

  std::string libraryFolder_;
  bool loggedIn_ = false;
  EventLogReporter events_;
};

// A language code that may name a resource table: letters, digits, '_' and
// '-', at most 32 of them (the empty text names the neutral table).
bool IsLanguageName(const std::string& language);
// A server name that may stand in an address: a host name or IPv4 address,
// or an IPv6 address in brackets, with an optional port.
bool IsServerName(const std::string& name);
