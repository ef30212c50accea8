// The logon dialog: server, VPIM prefix, mailbox number and password, and the
// choice to remember the password. The session fills the members, shows it,
// and after IDOK reads them back (the password already translated).
#pragma once

#include <string>

#include "mail/dialogs/session_hooks.h"
#include "platform/dialog.h"

constexpr unsigned IDD_LOGON = 1100;
constexpr int IDC_LOGON_SERVER = 1200;
constexpr int IDC_LOGON_VPIM = 1202;
constexpr int IDC_LOGON_PASSWORD = 1203;
constexpr int IDC_LOGON_MAILBOX = 1204;
constexpr int IDC_LOGON_REMEMBER = 1206;
constexpr size_t kLogonPasswordLimit = 16;
constexpr unsigned kLogonFieldsMissingText = 1002;
constexpr unsigned kLogonAltStyleText = 1037;

class CLogonDlg : public plat::Dialog {
 public:
  // Suspends the session's IDLE until the dialog is destroyed; `session`
  // may be null.
  CLogonDlg(IdleSuspender* session, unsigned flags, plat::WindowHandle parent);
  ~CLogonDlg() override;

  std::string m_strServer;
  std::string m_strVpim;
  std::string m_strMailbox;
  std::string m_strPassword;
  int m_bShowRemember;
  int m_bRemember = 0;
  unsigned m_nFlags;
  IdleSuspender* m_pSession;

 protected:
  bool OnInitDialog() override;
  void DoDataExchange(plat::DataExchange& dx) override;
  void OnOK() override;
};
