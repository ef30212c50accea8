// The web mailbox library's interface: one web session's handle on one
// voice mailbox (MailBox), the IMAP library's callbacks as an interface
// (Callback) and the logon data. The mailbox library and the session object
// are built from this one declaration.
//
// No operation lets an exception out; failures are results.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <unordered_map>
#include <string>

// The IMAP library's records, never looked into here.
struct mail_stream;
struct mail_bodystruct;
struct mail_envelope;
struct mail_address;
struct mbx_status;
struct VQM_FixedHeader;

// The page model (the page library) and the web server's response.
class CUIFactory;
class CPublisher;
class IResponse;
class CTableListView;
class CTableCellReference;
class CAddressListView;
class CRawDataView;
class COpenMsgView;

class ResourceLibrary;
class ZYNimapMailGateway;

// One operation per callback of the IMAP library, without its stream. Log
// and notify levels are the library's: 0 plain, 1 warning, 2 error, 3 parse
// error, 4 connection closed. The defaults do nothing.
class Callback {
 public:
  virtual ~Callback();
  virtual void Callback_searched(unsigned long number);
  virtual void Callback_exists(unsigned long number);
  virtual void Callback_expunged(unsigned long number);
  virtual void Callback_flags(unsigned long number);
  virtual void Callback_notify(char* text, long level);
  virtual void Callback_list(int delimiter, char* name, long attributes);
  virtual void Callback_lsub(int delimiter, char* name, long attributes);
  virtual void Callback_status(char* mailbox, mbx_status* status);
  virtual void Callback_log(char* text, long level);
  virtual void Callback_dlog(char* text);
  virtual void Callback_critical();
  virtual void Callback_nocritical();
  virtual long Callback_diskerror(long errorCode, long serious);  // 0
  virtual void Callback_fatal(char* text);
  // `user` holds kLoginUserSize bytes, `password` kLoginPasswordSize.
  virtual void Callback_login(char* user, char* password, long trial);
  // `command` holds kLocaleCommandSize bytes; left empty, nothing is sent.
  virtual void Callback_locale(char* command);
  virtual void Callback_test();

  static constexpr unsigned kLoginUserSize = 65;
  static constexpr unsigned kLoginPasswordSize = 1024;
  static constexpr unsigned kLocaleCommandSize = 200;
};

class ZYNprmUserLoginData {
 public:
  ZYNprmUserLoginData();
  ZYNprmUserLoginData(const std::string& personalName, int debug, const std::string& mailbox,
                      const std::string& userName, const std::string& password);
  ZYNprmUserLoginData(const ZYNprmUserLoginData& other);
  ZYNprmUserLoginData& operator=(const ZYNprmUserLoginData& other);
  virtual ~ZYNprmUserLoginData();

  const std::string& getPersonalName() const;
  int getDebug() const;
  const std::string& getMailbox() const;
  const std::string& getUserName() const;
  const std::string& getPassword() const;
  void setPersonalName(const std::string& value);
  void setDebug(int value);
  void setMailbox(const std::string& value);
  void setUserName(const std::string& value);
  void setPassword(const std::string& value);
  // Non-zero when personal name, mailbox, user name and password are all set.
  int isFilled() const;

 private:
  std::string personalName;
  int debug;  // non-zero: the IMAP stream is opened with the library's debug option
  std::string mailbox;  // the mailbox number, the IMAP user name
  std::string userName;
  std::string password;  // translated
};

namespace imapnet {
class ExchangeScope;
}

class MailBox : public Callback {
 public:
  // Held for the length of a page on its thread: every wait of the page on
  // the server, reconnects included, ends within one session time-out.
  class PageWait {
   public:
    PageWait();
    ~PageWait();
    PageWait(const PageWait&) = delete;
    PageWait& operator=(const PageWait&) = delete;

   private:
    std::unique_ptr<imapnet::ExchangeScope> scope_;
  };

  // Why the last login failed, as the user is told.
  enum class LoginFailure {
    kNone,               // no failure
    kCredentials,        // mailbox or password refused (or not sendable)
    kServerUnavailable,  // no server configured, or no connection to it
    kServerRefused,      // the server refused for another reason (a limit, a state)
  };

  // No factory, publisher, response or resource library: operations that
  // read a text read the marker text.
  MailBox();
  explicit MailBox(IResponse* response);
  // Borrows factory and publisher; loads the resource library of `language`.
  MailBox(CUIFactory* factory, CPublisher* publisher, const char* language);
  // Does not close the stream: the owner logs out first.
  ~MailBox() override;
  MailBox(const MailBox&) = delete;
  MailBox& operator=(const MailBox&) = delete;

  // Logs in to the configured server's INBOX as `mailbox` with the password
  // translated through texts 73 and 74; false (errorMessage set when the
  // library logged an error) on any failure. A password character outside
  // text 73 fails before anything goes to the network.
  bool Login(const char* mailbox, const char* password);
  bool Logout();
  // What the last failed login met; kNone after one that worked.
  LoginFailure GetLoginFailure() const { return loginFailure; }
  // Loads the message cache from items "key=value" joined by "&@".
  void ParseMessageData(const char* data);
  bool GetEnvelopeList(CTableListView* view);
  bool DeleteMessages(const char* list);
  bool GetAddressList(const char* msgNum, const char* bodyPart, CAddressListView* view);
  bool GetBodyPart(const char* msgNum, const char* bodyPart, CRawDataView* view);
  bool GetBodyPart(const char* msgNum, const char* bodyPart, COpenMsgView* view);
  // The message count after a new-mail check, "-1" when it failed or no
  // stream is open.
  std::string CheckForNewMessages();
  // "<n> <text 82>, <unread> <text 83>" from the flags last fetched.
  std::string GetNumMessagesText();
  // Fetches the flags of every message again, as other sessions change
  // them: the message count then, -1 when nothing came (nothing is asked
  // of a stream without its connection).
  long UpdateFlags();
  void UpdateResources(const char* language);
  std::string CheckErrorCode();
  std::string GetErrorMessage();
  void SetErrorMessage(std::string text);
  std::string GetErrorString();
  void ClearErrorString();
  std::string GetMsgData();
  std::string GetMsgUidList();
  unsigned long GetMaxSenderLen();
  void SetMailbox(const char* name);
  void SetPassword(const char* password);  // untranslated
  bool ConfigureMailView();
  void GetMessageEnvelope(mail_envelope* envelope);

  void Callback_log(char* text, long level) override;
  void Callback_login(char* user, char* password, long trial) override;
  void Callback_locale(char* command) override;

 private:
  friend struct MailBoxTestPeer;

  bool TranslatePassword(std::string& password);
  // Opens the stream again with the login's own credentials when its
  // connection has gone (a failed exchange closed it, or the server ended
  // it); false when there is no stream after that. Logged out: nothing.
  bool Reconnect();
  // Opens the stream with loginData; false (loginFailure set) on failure.
  bool OpenStream();
  std::string GetPreference(const std::string& key);
  void ReplaceInStr(std::string& text, std::string find, std::string replace);
  void rfc2047_decode(std::string& text);
  // An address's personal name, decoded as a subject is; its address
  // where it has none.
  std::string AddressName(const mail_address* address);
  void DecodeHeaderText(std::string& text, unsigned codePage);  // after the trim
  unsigned long UTF8ToWideChar(const unsigned char* data, unsigned long length, short* out,
                               unsigned long count);
  bool GetBodyPartEnvelopes(unsigned long msgNum, CTableCellReference* cell, mail_bodystruct* body,
                            long partNumber, int* typeFlags, char* linkPrefix);
  unsigned long GetAbsoluteBodyPartNumber(mail_bodystruct* body);
  long GetIpAddress(char* hostName);
  unsigned long ReverseByteOrder(unsigned long value);
  unsigned long calc_CyclicRedundancyCheck(VQM_FixedHeader* header);

  mail_bodystruct* currentBody;  // the part the raw GetBodyPart looked up last
  IResponse* response;
  bool loggedIn;
  std::string errorMessage;  // the last error the library logged while bound
  std::string language;
  ResourceLibrary* resources;  // owned
  CUIFactory* factory;         // borrowed
  CPublisher* publisher;       // borrowed
  struct mail_stream* stream;         // null when logged out
  ZYNprmUserLoginData loginData;
  ZYNimapMailGateway* gateway;  // the process's one
  std::string mailbox;
  std::string errorString;  // the bracketed code of the last warning
  std::map<std::string, std::string> preferences;  // what the browser handed back, by name
  std::unordered_map<unsigned long, std::string> messageCache;  // UID -> record
  std::string msgData;
  std::string msgUidList;
  bool listBuilt;
  unsigned long maxSenderLen;
  LoginFailure loginFailure = LoginFailure::kNone;
  bool loginAsked = false;  // the library asked for user and password during this open
  // When a list's fetch last brought the server's count (its UID FETCH
  // reports new and expunged messages).
  std::chrono::steady_clock::time_point listFetched{};
  // When the server last stopped within a list's fetches: the count checks
  // the pages make by themselves do not ask it again for a while.
  std::chrono::steady_clock::time_point listStalled{};
  unsigned long listedCount = 0;  // the count the last list brought
};
