// The password commands on the session's stream and the password-change
// loops around the change-password dialog.
#include <functional>

#include "core/message_box.h"
#include "dialogs/change_password_dlg.h"
#include "imap/password_commands.h"
#include "platform/protect.h"
#include "session/imap_session.h"
#include "session/session_internal.h"

using namespace mailsession;

bool CIMAPSession::GetMinPasswordLength(unsigned* length) {
  return mailimap::GetMinPasswordLength(m_stream, length);
}

int CIMAPSession::SendChangePassword(std::string& oldPassword, std::string& newPassword) {
  return mailimap::SendChangePassword(m_stream, oldPassword, newPassword) ? 1 : 0;
}

namespace {

// Shows the dialog until the password is changed (1) or the user gives up
// (0); on success `password` is the new one.
int ChangeLoop(CIMAPSession& session, PasswordPolicySource* policy, plat::WindowHandle owner,
               const std::string& mailbox, std::string& password,
               const std::function<void(const std::string&)>& changed) {
  CChangePasswordDlg dlg(policy, mailbox, owner);
  int done = 0;
  while (!done && dlg.DoModal() == plat::IDOK) {
    if (dlg.m_strOldPassword != password) {
      AppMessageBox(kTextOldPasswordWrong, std::string(), plat::MB_OK, owner);
    } else if (session.SendChangePassword(dlg.m_strOldPassword, dlg.m_strNewPassword)) {
      changed(dlg.m_strNewPassword);
      password = dlg.m_strNewPassword;
      AppMessageBox(kTextPasswordChanged, std::string(), plat::MB_OK | plat::MB_ICONINFORMATION, owner);
      done = 1;
    } else {
      AppMessageBox(kTextPasswordNotChanged, std::string(), plat::MB_OK, owner);
    }
  }
  for (std::string* s : {&dlg.m_strOldPassword, &dlg.m_strNewPassword, &dlg.m_strConfirmPassword})
    plat::WipeSecret(*s);
  return done;
}

}  // namespace

int CIMAPSession::ChangePassword(plat::WindowHandle owner) {
  std::string password = get_Password();
  const int done = ChangeLoop(*this, this, owner, get_Mailbox(), password,
                              [this](const std::string& p) { m_credentials.UpdatePassword(p); });
  plat::WipeSecret(password);
  return done;
}

int CIMAPSession::ChangePassword(plat::WindowHandle owner, std::string& mailbox, std::string& password) {
  return ChangeLoop(*this, this, owner, mailbox, password,
                    [this](const std::string& p) { m_credentials.UpdatePassword(p); });
}
