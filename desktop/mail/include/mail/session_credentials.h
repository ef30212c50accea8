// A mail session's hold on one entry of the shared credential table: the
// credentials of its current logon, keyed in the table by the VPIM prefix
// and the mailbox number joined without separator. The object holds at most
// one entry: a new Set first releases the old hold, and so does destruction.
//
// Results are the table's, passed through. A user key or text longer than
// CCredentials::kMaxText is refused by the table (eCredError), never cut:
// a cut key could name somebody else's entry.
#pragma once

#include <string>

#include "vqcred.h"

class CIMAPSession;

class CSessionCredentials {
 public:
  using eCredStatus = CCredentials::eCredStatus;

  CSessionCredentials();
  ~CSessionCredentials();
  CSessionCredentials(const CSessionCredentials&) = delete;
  CSessionCredentials& operator=(const CSessionCredentials&) = delete;

  // Only with eCredValid are fqdn and password replaced by the table's
  // values. Does not change the object.
  eCredStatus Get(std::string& fqdn, const std::string& server, const std::string& vpim,
                  const std::string& mailbox, std::string& password);
  // Releases the old hold, records the logon outcome and keeps the texts;
  // the object is held afterwards whatever the table answered.
  eCredStatus Set(const std::string& fqdn, const std::string& server, const std::string& vpim,
                  const std::string& mailbox, const std::string& password, int accepted);
  // Keeps the new password whatever the table answered.
  eCredStatus UpdatePassword(const std::string& newPassword);
  // eCredError and nothing done when not held.
  eCredStatus Release();
  void Poison();

  std::string& get_FQDN() { return m_fqdn; }
  std::string& get_Server() { return m_server; }
  std::string& get_Vpim() { return m_vpim; }
  std::string& get_Mailbox() { return m_mailbox; }

  // The table's user key for a mailbox.
  static std::string UserKey(const std::string& vpim, const std::string& mailbox) { return vpim + mailbox; }

 private:
  friend class CIMAPSession;  // reads the password of the current logon

  CCredentials m_table;
  std::string m_fqdn;
  std::string m_server;
  std::string m_vpim;
  std::string m_mailbox;
  std::string m_password;
  int m_held = 0;
};
