// Trivial-password rules, checked in order; the first one broken decides.
#include "vqobjclt.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }  // not locale-dependent

// The password is the mailbox number written again and again; the last copy
// may stop anywhere.
bool RepeatsMailbox(const char* password, const char* mailbox) {
  const char* m = mailbox;
  for (const char* p = password; *p != '\0'; ++p) {
    if (*m == '\0') m = mailbox;
    if (*p != *m) return false;
    ++m;
  }
  return true;
}

bool AllEqual(const char* password) {
  for (const char* p = password + 1; *p != '\0'; ++p) {
    if (*p != password[0]) return false;
  }
  return true;
}

bool ConstantStep(const char* password) {
  const int step = password[0] - password[1];
  for (const char* p = password; p[1] != '\0'; ++p) {
    if (p[0] - p[1] != step) return false;
  }
  return true;
}

}  // namespace

extern "C" VQOBJCLT_API int VQusr_IsTrivialPswd(const char* password, const char* mailbox) {
  if (password == nullptr || mailbox == nullptr || password[0] == '\0' || mailbox[0] == '\0')
    return VQUSR_PSWD_INVALID;
  for (const char* p = password; *p != '\0'; ++p) {
    if (!IsDigit(*p)) return VQUSR_PSWD_INVALID;
  }
  if (RepeatsMailbox(password, mailbox)) return VQUSR_PSWD_IS_MAILBOX;
  if (AllEqual(password)) return VQUSR_PSWD_ALL_EQUAL;
  if (ConstantStep(password)) return VQUSR_PSWD_CONSTANT_STEP;
  return VQUSR_PSWD_OK;
}
