/*
 * Wraps the credential table for one session and remembers which entry that session holds. Set
 * takes the hold and stores the names and password; UpdatePassword, Poison and Release later
 * rebuild the table key from those stored names. Get only looks up and leaves the members alone.
 */
#include "mail/session_credentials.h"

#include <cstring>
#include <mutex>

#include "platform/msgbox.h"
#include "platform/protect.h"

namespace {

// The caller's text into a table output buffer, cut to fit.
void ToBuffer(char* buf, const std::string& text) {
  // A text of kMaxText + 5 characters loses its last five. The terminator may land at index
  // kMaxText, so the buffer needs kMaxText + 1 bytes.
  std::size_t n = strnlen(text.c_str(), CCredentials::kMaxText);
  std::memcpy(buf, text.c_str(), n);
  buf[n] = 0;
}

// The credential library does not start without its language library: the
// user is told once per process, when the table is first used.
void ReportTableStart() {
  static std::once_flag once;
  // An empty error shows no box but still uses up the flag.
  std::call_once(once, [] {
    const std::string error = CCredentials::StartupError();
    if (!error.empty())
      plat::ShowMessageBox(error, "VQCRED", plat::MB_OK | plat::MB_ICONERROR | plat::MB_TASKMODAL);
  });
}

}  // namespace

CSessionCredentials::CSessionCredentials() { ReportTableStart(); }

// Release returns early when nothing is held, so the password is wiped here as well.
CSessionCredentials::~CSessionCredentials() {
  Release();
  plat::WipeSecret(m_password);
}

// fqdn and password go in as well as out, and change only when the table answers eCredValid.
CSessionCredentials::eCredStatus CSessionCredentials::Get(std::string& fqdn, const std::string& server,
                                                          const std::string& vpim, const std::string& mailbox,
                                                          std::string& password) {
  char fqdnBuf[CCredentials::kTextSize];
  char passwordBuf[CCredentials::kTextSize];
  ToBuffer(fqdnBuf, fqdn);
  ToBuffer(passwordBuf, password);
  const std::string key = UserKey(vpim, mailbox);
  eCredStatus result = m_table.GetCredentials(fqdnBuf, server.c_str(), key.c_str(), passwordBuf);
  if (result == CCredentials::eCredValid) {
    fqdn = fqdnBuf;
    password = passwordBuf;
  }
  // Wiped on every result, as the buffer held the caller's password even before the lookup.
  plat::WipeSecret(passwordBuf, sizeof passwordBuf);
  return result;
}

CSessionCredentials::eCredStatus CSessionCredentials::Set(const std::string& fqdn, const std::string& server,
                                                          const std::string& vpim, const std::string& mailbox,
                                                          const std::string& password, int accepted) {
  // The old entry must go first: once the names are overwritten, its key can no longer be built.
  Release();
  const std::string key = UserKey(vpim, mailbox);
  eCredStatus result =
      m_table.SetCredentials(fqdn.c_str(), server.c_str(), key.c_str(), password.c_str(), accepted);
  m_fqdn = fqdn;
  m_server = server;
  m_vpim = vpim;
  m_mailbox = mailbox;
  m_password = password;
  // Set whatever the table answered, so the next Release passes this key to it in either case.
  m_held = 1;
  return result;
}

CSessionCredentials::eCredStatus CSessionCredentials::UpdatePassword(const std::string& newPassword) {
  const std::string key = UserKey(m_vpim, m_mailbox);
  eCredStatus result = m_table.UpdatePassword(m_server.c_str(), key.c_str(), newPassword.c_str());
  // Wiped before the assignment, which could otherwise free the old characters unerased.
  plat::WipeSecret(m_password);
  m_password = newPassword;
  return result;
}

// The key is built before the names are cleared. A second call finds m_held at 0 and returns
// eCredError without reaching the table.
CSessionCredentials::eCredStatus CSessionCredentials::Release() {
  if (!m_held) return CCredentials::eCredError;
  const std::string key = UserKey(m_vpim, m_mailbox);
  eCredStatus result = m_table.ReleaseCredentials(m_server.c_str(), key.c_str());
  m_fqdn.clear();
  m_server.clear();
  m_vpim.clear();
  m_mailbox.clear();
  plat::WipeSecret(m_password);
  m_held = 0;
  return result;
}

// The hold stays in place afterwards, so Release is still due.
void CSessionCredentials::Poison() {
  if (!m_held) return;
  const std::string key = UserKey(m_vpim, m_mailbox);
  m_table.PoisonCredentials(m_server.c_str(), key.c_str());
}
