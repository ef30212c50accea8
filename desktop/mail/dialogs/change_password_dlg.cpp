/*
 * Collects a password change and lets the dialog end with OK only after the new password passes
 * its checks. The constructor suspends the session's IDLE and fetches the minimum length, OnOK
 * reads the fields and tests them in turn, and Refuse sends the user back to the new password. The
 * session must outlive this object, because the destructor resumes IDLE through it.
 */
#include "mail/dialogs/change_password_dlg.h"

#include "core/message_box.h"
#include "text_format.h"
#include "vqobjclt.h"

CChangePasswordDlg::CChangePasswordDlg(PasswordPolicySource* session, const std::string& mailbox,
                                       plat::WindowHandle parent)
    : plat::Dialog(IDD_CHANGE_PASSWORD, parent), m_pSession(session), m_strMailbox(mailbox) {
  // Without a session the minimum stays 0, so no password is too short.
  if (!m_pSession) return;
  m_pSession->SuspendIdle();
  // Asked once: the minimum holds for every showing of this dialog. A
  // number the server gave counts even when its closing reply failed.
  unsigned minimum = 0;
  m_pSession->GetMinPasswordLength(&minimum);
  m_nMinLength = minimum;
}

CChangePasswordDlg::~CChangePasswordDlg() {
  DestroyWindow();
  if (m_pSession) m_pSession->ResumeIdle();
}

void CChangePasswordDlg::DoDataExchange(plat::DataExchange& dx) {
  dx.Text(IDC_OLD_PASSWORD, m_strOldPassword);
  dx.Text(IDC_NEW_PASSWORD, m_strNewPassword);
  dx.Text(IDC_CONFIRM_PASSWORD, m_strConfirmPassword);
}

bool CChangePasswordDlg::OnInitDialog() {
  plat::Dialog::OnInitDialog();
  // This limit counts characters as typed; OnOK measures the length again after translation.
  for (int id : {IDC_OLD_PASSWORD, IDC_NEW_PASSWORD, IDC_CONFIRM_PASSWORD})
    if (plat::Edit* edit = ItemAs<plat::Edit>(id)) edit->LimitText(m_nMaxLength);
  CenterWindow();
  BringToTop();
  return true;
}

std::string CChangePasswordDlg::LengthText(unsigned textId) const {
  return FormatText(LoadString(textId), {m_nMinLength, m_nMaxLength});
}

void CChangePasswordDlg::Refuse(const std::string& text) {
  AppMessageBox(text, std::string(), plat::MB_OK, handle());
  SetItemText(IDC_NEW_PASSWORD, std::string());
  SetItemText(IDC_CONFIRM_PASSWORD, std::string());
  SetFocus(IDC_NEW_PASSWORD);
}

void CChangePasswordDlg::OnOK() {
  // Rereads all three fields on every attempt, so text translated or refused last time is never
  // translated twice.
  UpdateData(true);
  TranslateTypedPassword(m_strOldPassword);  // the caller compares it
  if (!TranslateTypedPassword(m_strNewPassword) || !TranslateTypedPassword(m_strConfirmPassword)) {
    Refuse(LoadString(kPasswordUntranslatableText));
    return;
  }
  if (m_strNewPassword != m_strConfirmPassword) {
    Refuse(LoadString(kPasswordMismatchText));
    return;
  }
  // Both lengths are inclusive: with a minimum of 4, three bytes are refused and four pass.
  if (m_strNewPassword.size() < m_nMinLength) {
    Refuse(LengthText(kPasswordTooShortText));
    return;
  }
  if (m_strNewPassword.size() > m_nMaxLength) {
    Refuse(LengthText(kPasswordTooLongText));
    return;
  }
  if (VQusr_IsTrivialPswd(m_strNewPassword.c_str(), m_strMailbox.c_str()) != 0) {
    Refuse(LoadString(kPasswordTrivialText));
    return;
  }
  EndDialog(plat::IDOK);
}

bool CChangePasswordDlg::OnCommand(int id, unsigned code) {
  // A full old-password field gets no message here and goes to the base class.
  if (code == plat::EN_MAXTEXT && (id == IDC_NEW_PASSWORD || id == IDC_CONFIRM_PASSWORD)) {
    AppMessageBox(LengthText(kPasswordTooLongText), std::string(), plat::MB_OK, handle());
    return true;
  }
  return plat::Dialog::OnCommand(id, code);
}
