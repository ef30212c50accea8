// The desktop player's connection to the messaging server: one IMAP stream
// of the c-client library opened with the user's mailbox credentials (from
// the shared credential table, the logon dialog, or the password-change
// dialog when the server demands it), the server's name, version and switch
// type, the keep-alive with IDLE and reconnection, deferred read/delete
// marking and the message-waiting indicator.
//
// UI thread only: the session, its list and the library have no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mail/dialogs/session_hooks.h"
#include "mail/imap/mail_callbacks.h"
#include "mail/imap/mwi.h"
#include "mail/session_credentials.h"
#include "platform/uiqueue.h"

struct mail_stream;
typedef struct mail_stream MAILSTREAM;

class CIMAPSession;
class PlatformIndicatorHost;

// Every live session; the library callbacks find a session by its stream.
extern std::vector<CIMAPSession*> g_IMAPSessionList;
// User and password handed to the library during the current open; empty
// otherwise.
extern std::string g_LogonUser;
extern std::string g_LogonPassword;
// Nesting counter of keep-alive and queue flushes (starts at -1).
extern long g_SessionBusy;
// The process-wide session, made and deleted by the application.
extern CIMAPSession* g_pIMAPSession;

// Session of a stream in g_IMAPSessionList, or null.
CIMAPSession* FindSession(MAILSTREAM* stream);
// Whether any network other than loopback is up (traced).
int IsNetworkAvailable();

// Switch types from the server's capabilities.
enum : int { kSwitchNotSpecified = 0, kSwitchOther = 1, kSwitchR5 = 2 };

class CIMAPSession : public PasswordPolicySource, public mailimap::SessionEvents {
 public:
  CIMAPSession();
  ~CIMAPSession() override;
  CIMAPSession(const CIMAPSession&) = delete;
  CIMAPSession& operator=(const CIMAPSession&) = delete;

  // The indicator's window system (notification area, language texts, about
  // window); the platform's own unless a test or the application sets one
  // before the first session is made. Not owned.
  static void SetIndicatorHost(mailimap::IndicatorHost* host);

  int Logon(plat::WindowHandle owner, std::string& server, std::string& vpim, std::string& mailbox,
            std::string& password, int* remember, int port, unsigned flags, int reportRefused);
  int Connect(plat::WindowHandle owner, std::string& fqdn, std::string& server, std::string& vpim,
              std::string& mailbox, std::string& password, int* remember, int port, unsigned flags,
              int reportRefused);
  int ProbeServer(const std::string& host, int port);
  void Logoff(int abort);
  int ValidateCredentials(plat::WindowHandle owner, std::string& server, std::string& vpim,
                          std::string& mailbox, std::string& password, int* remember, int port,
                          unsigned flags, int reportRefused);
  CCredentials::eCredStatus HasCachedCredentials(std::string server, std::string vpim,
                                                 std::string mailbox, std::string password);

  MAILSTREAM* get_Stream() const { return stream_; }
  std::string& get_FQDN() { return credentials_.get_FQDN(); }
  std::string& get_Server() { return credentials_.get_Server(); }
  std::string& get_Vpim() { return credentials_.get_Vpim(); }
  std::string& get_Mailbox() { return credentials_.get_Mailbox(); }
  std::string& get_Password() { return credentials_.m_password; }
  int get_SwitchType() const { return switchType_; }
  long get_MessageCount() const;
  const std::string& get_ServerVersion() const { return serverVersion_; }

  void SuspendIdle() override;
  void ResumeIdle() override;

  int Ping(int* changed, unsigned minutes);
  int GoOffline();
  int QueueRead(long msgno, int flush);
  int QueueDelete(long msgno, int flush);
  int FlushRead();
  int FlushDelete();

  // Password commands on the open stream.
  bool GetMinPasswordLength(unsigned* length) override;
  // 1 changed, 0 refused, 2 the server does not offer password changes.
  int SendChangePassword(std::string& oldPassword, std::string& newPassword);
  // The change-password dialog for the logged-on mailbox.
  int ChangePassword(plat::WindowHandle owner);
  // The same during a logon; on success `password` becomes the new one.
  int ChangePassword(plat::WindowHandle owner, std::string& mailbox, std::string& password);

  // Told by the library callbacks about the session's stream.
  void MarkChanged() override { changed_ = 1; }
  void CountRead() override { ++readCount_; }
  void CountDeleted() override { ++deletedCount_; }

  // Maps a server error text to its code, rewriting the text for display.
  int ClassifyLogonError(std::string& text);

 private:
  // Opens the session's stream with user and password handed to the library.
  void OpenStream(const std::string& name, const std::string& user, const std::string& password,
                  long options);
  void TraceVersion(const std::string& fqdn);
  // The stages of Connect's logon.
  struct LogonRun;
  void PrepareLogon(LogonRun& run, int remember);
  bool LogonAttempts(LogonRun& run);
  bool AskCredentials(LogonRun& run);  // false: the dialog was cancelled
  void OpenAttempt(LogonRun& run);
  void ClassifyAttempt(LogonRun& run);
  void AnswerAttempt(LogonRun& run);
  void HoldOffReconnection(uint32_t now);
  int Flush(std::string& queue, bool deleting);

  CSessionCredentials credentials_;
  MAILSTREAM* stream_ = nullptr;
  std::string deleteQueue_;
  std::string readQueue_;
  std::string serverVersion_;
  int idleSuspendCount_ = 0;
  int switchType_ = kSwitchNotSpecified;
  uint32_t lastActivity_ = 0;
  int deletedCount_ = 0;
  int readCount_ = 0;
  int changed_ = 0;
  // Set by Connect when the server (or the table) refused credentials: the
  // ones refused, for the record in the table.
  bool refused_ = false;
  // Set by Connect when the table refused the user at once.
  bool tableRefused_ = false;
  std::string refusedFqdn_, refusedServer_, refusedVpim_, refusedMailbox_, refusedPassword_;
  void NoteRefusal(const std::string& fqdn, const std::string& server, const std::string& vpim,
                   const std::string& mailbox, const std::string& password);
  // After a broken connection no reconnection before this tick.
  bool holdOff_ = false;
  uint32_t retryTick_ = 0;
  std::unique_ptr<PlatformIndicatorHost> ownHost_;
  std::unique_ptr<mailimap::MessageIndicator> indicator_;
};
