// What the mail session's dialogs need from the session: the IDLE
// suspension that lasts a dialog's whole life, the password translation of
// typed passwords, and the logon flags.
#pragma once

#include <functional>
#include <string>

// Logon flags of the session's logon.
constexpr unsigned LOGON_QUIET = 0x1000;
constexpr unsigned LOGON_ALT_LAYOUT = 0x2000;
constexpr unsigned LOGON_NO_REMEMBER = 0x4000;
constexpr unsigned LOGON_PRIME = 0x8000;

// The session keeps IDLE off while any holder has it suspended.
class IdleSuspender {
 public:
  virtual ~IdleSuspender() = default;
  virtual void SuspendIdle() = 0;
  virtual void ResumeIdle() = 0;
};

// What the change-password dialog asks of the session: the IDLE suspension
// and the server's minimum password length (written when the server named
// it, even if its closing reply then failed; true when the whole exchange
// succeeded).
class PasswordPolicySource : public IdleSuspender {
 public:
  virtual bool GetMinPasswordLength(unsigned* length) = 0;
};

// Translates a typed password in place; true when every character could be
// translated. The mail session's TranslatePassword unless another is set.
using PasswordTranslation = std::function<bool(std::string&)>;
// Answers the one replaced.
PasswordTranslation SetPasswordTranslation(PasswordTranslation translation);
// Through the installed translation. Without one the password is left as
// typed, the answer is false and the omission is traced.
bool TranslateTypedPassword(std::string& password);
