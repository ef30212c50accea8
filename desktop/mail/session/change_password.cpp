// The password commands on the session's stream and the password-change
// loops around the change-password dialog.
#include "core/message_box.h"
#include "mail/dialogs/change_password_dlg.h"
#include "mail/imap/password_commands.h"
#include "platform/protect.h"
#include "mail/session/imap_session.h"
#include "session_internal.h"

using namespace mailsession;

bool CIMAPSession::GetMinPasswordLength(unsigned* length) {
  return mailimap::GetMinPasswordLength(stream_, length);
}

int CIMAPSession::SendChangePassword(std::string& oldPassword, std::string& newPassword) {
  bool notOffered = false;
  if (mailimap::SendChangePassword(stream_, oldPassword, newPassword, &notOffered)) return 1;
  return notOffered ? 2 : 0;
}

int CIMAPSession::ChangePassword(plat::WindowHandle owner) {
  std::string password = get_Password();
  const int done = ChangePassword(owner, get_Mailbox(), password);
  plat::WipeSecret(password);
  return done;
}

// Shows the dialog until the password is changed (1) or the user gives up
// (0); on success `password` is the new one.
int CIMAPSession::ChangePassword(plat::WindowHandle owner, std::string& mailbox, std::string& password) {
  CChangePasswordDlg dlg(this, mailbox, owner);
  int done = 0;
  while (!done && dlg.DoModal() == plat::IDOK) {
    if (dlg.m_strOldPassword != password) {
      AppMessageBox(kTextOldPasswordWrong, std::string(), plat::MB_OK, owner);
    } else if (const int sent = SendChangePassword(dlg.m_strOldPassword, dlg.m_strNewPassword); sent == 1) {
      credentials_.UpdatePassword(dlg.m_strNewPassword);
      password = dlg.m_strNewPassword;
      AppMessageBox(kTextPasswordChanged, std::string(), plat::MB_OK | plat::MB_ICONINFORMATION, owner);
      done = 1;
    } else if (sent == 2) {
      // Trying again cannot help: the dialog does not come back.
      AppMessageBox(kTextPasswordChangeNotOffered, std::string(), plat::MB_OK, owner);
      break;
    } else {
      AppMessageBox(kTextPasswordNotChanged, std::string(), plat::MB_OK, owner);
    }
  }
  for (std::string* s : {&dlg.m_strOldPassword, &dlg.m_strNewPassword, &dlg.m_strConfirmPassword})
    plat::WipeSecret(*s);
  return done;
}
