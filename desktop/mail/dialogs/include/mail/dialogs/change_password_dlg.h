// The change-password dialog: old password, new password and its
// confirmation. OK checks the new password (translation, confirmation, the
// server's minimum and the maximum of 16, trivial passwords) and ends only
// when it passes; the caller compares the old one and sends the change.
#pragma once

#include <string>

#include "mail/dialogs/session_hooks.h"
#include "platform/dialog.h"

constexpr unsigned IDD_CHANGE_PASSWORD = 1102;
constexpr int IDC_OLD_PASSWORD = 1201;
constexpr int IDC_NEW_PASSWORD = 1203;
constexpr int IDC_CONFIRM_PASSWORD = 1205;
constexpr unsigned kPasswordMismatchText = 1006;
constexpr unsigned kPasswordTrivialText = 1009;
constexpr unsigned kPasswordUntranslatableText = 1013;
constexpr unsigned kPasswordTooShortText = 1021;  // format: minimum, maximum
constexpr unsigned kPasswordTooLongText = 1022;   // format: minimum, maximum

class CChangePasswordDlg : public plat::Dialog {
 public:
  // Suspends the session's IDLE until destruction and asks the server for
  // its minimum length now; `session` may be null (no minimum).
  CChangePasswordDlg(PasswordPolicySource* session, const std::string& mailbox,
                     plat::WindowHandle parent);
  ~CChangePasswordDlg() override;

  std::string m_strOldPassword;      // translated by OK
  std::string m_strNewPassword;      // translated by OK
  std::string m_strConfirmPassword;  // translated by OK
  PasswordPolicySource* m_pSession;
  std::string m_strMailbox;
  unsigned m_nMinLength = 0;
  unsigned m_nMaxLength = 16;

 protected:
  bool OnInitDialog() override;
  void DoDataExchange(plat::DataExchange& dx) override;
  void OnOK() override;
  // EN_MAXTEXT of the new password and its confirmation.
  bool OnCommand(int id, unsigned code) override;

 private:
  // Shows the text, empties both new fields and focuses the new one.
  void Refuse(const std::string& text);
  std::string LengthText(unsigned textId) const;
};
