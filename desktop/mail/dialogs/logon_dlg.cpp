/*
 * Runs the logon prompt: DoDataExchange moves text between the m_str members and the edit fields,
 * OnInitDialog picks the starting focus, and OnOK translates the password and looks for missing
 * fields before it ends the dialog. The session's idle work stays suspended from construction to
 * destruction, so the hold spans repeated showings of one object.
 */
#include "mail/dialogs/logon_dlg.h"

#include "machine/machine_settings.h"
#include "core/message_box.h"
#include "mail/dialogs/timed_message_dlg.h"
#include "vqtrace.h"

CLogonDlg::CLogonDlg(IdleSuspender* session, unsigned flags, plat::WindowHandle parent)
    : plat::Dialog(IDD_LOGON, parent), m_bShowRemember(int(ReadMachineDword("SHOW REMEMBER", 1))),
      m_nFlags(flags), m_pSession(session) {
  if (m_pSession) m_pSession->SuspendIdle();
}

CLogonDlg::~CLogonDlg() {
  // The window is destroyed first, so idle work resumes only after it is gone.
  DestroyWindow();
  if (m_pSession) m_pSession->ResumeIdle();
}

void CLogonDlg::DoDataExchange(plat::DataExchange& dx) {
  dx.Text(IDC_LOGON_SERVER, m_strServer);
  dx.Text(IDC_LOGON_VPIM, m_strVpim);
  dx.Text(IDC_LOGON_MAILBOX, m_strMailbox);
  dx.Text(IDC_LOGON_PASSWORD, m_strPassword);
}

bool CLogonDlg::OnInitDialog() {
  TraceLog(3, __FILE__, __LINE__, "CLogonDlg::OnInitDialog()\n");
  plat::Dialog::OnInitDialog();
  plat::CheckBox* remember = ItemAs<plat::CheckBox>(IDC_LOGON_REMEMBER);
  if (remember) {
    if (!m_bShowRemember) remember->Show(false);
    // A hidden box starts unchecked even when m_bRemember is 1, so OnOK then stores 0.
    remember->SetCheck(m_bRemember && m_bShowRemember ? plat::BST_CHECKED : plat::BST_UNCHECKED);
  }
  if (m_nFlags & (LOGON_ALT_LAYOUT | LOGON_NO_REMEMBER)) {
    if (plat::Control* cancel = Item(plat::IDCANCEL))
      cancel->SetText(SplitStyleText(LoadString(kLogonAltStyleText)).cancel);
  }
  if (plat::Edit* password = ItemAs<plat::Edit>(IDC_LOGON_PASSWORD)) password->LimitText(kLogonPasswordLimit);
  CenterWindow();
  BringToTop();

  if (m_strServer.empty()) {
    SetFocus(IDC_LOGON_SERVER);
  } else if (m_strVpim.empty()) {
    SetFocus(IDC_LOGON_VPIM);
  } else if (m_strMailbox.empty()) {
    SetFocus(IDC_LOGON_MAILBOX);
  } else if (plat::Edit* password = ItemAs<plat::Edit>(IDC_LOGON_PASSWORD)) {
    SetFocus(IDC_LOGON_PASSWORD);
    password->SetSel(0, -1);
    password->ScrollCaret();
  }
  // False reports that the focus was set here, so the default focus must not replace it.
  return false;
}

void CLogonDlg::OnOK() {
  UpdateData(true);
  // UpdateData has just reloaded the typed text, so OK pressed again after a refusal does not
  // translate an already translated password.
  TranslateTypedPassword(m_strPassword);
  int missing = 0;
  if (m_strServer.empty())
    missing = IDC_LOGON_SERVER;
  else if (m_strVpim.empty())
    missing = IDC_LOGON_VPIM;
  else if (m_strMailbox.empty())
    missing = IDC_LOGON_MAILBOX;
  if (missing) {
    AppMessageBox(kLogonFieldsMissingText, std::string(), plat::MB_OK, handle());
    SetFocus(missing);
    return;
  }
  const plat::CheckBox* remember = ItemAs<plat::CheckBox>(IDC_LOGON_REMEMBER);
  m_bRemember = remember && remember->check() == plat::BST_CHECKED ? 1 : 0;
  EndDialog(plat::IDOK);
}
