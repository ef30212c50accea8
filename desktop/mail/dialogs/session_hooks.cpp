/*
 * Keeps one process-wide password translation behind a mutex; the setter hands back the previous
 * one so that a caller can restore it.
 */
#include "mail/dialogs/session_hooks.h"

#include <mutex>

#include "mail/password.h"
#include "vqtrace.h"

namespace {
std::mutex g_mutex;
PasswordTranslation& Slot() {
  // The mail session's own translation unless something else is installed.
  static PasswordTranslation t = [](std::string& p) { return TranslatePassword(p); };
  return t;
}
}  // namespace

PasswordTranslation SetPasswordTranslation(PasswordTranslation translation) {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::swap(translation, Slot());
  return translation;
}

bool TranslateTypedPassword(std::string& password) {
  PasswordTranslation t;
  {
    // Copied under the lock but called outside it, so a translation may itself call
    // SetPasswordTranslation without deadlocking.
    std::lock_guard<std::mutex> lock(g_mutex);
    t = Slot();
  }
  if (!t) {
    TraceLog(0, __FILE__, __LINE__, "no password translation installed\n");
    return false;
  }
  return t(password);
}
