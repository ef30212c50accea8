// The logon credential cache of the desktop side: one table of 10 slots seen
// by every process of this user, each slot one (server, user) with its
// password, its holder count and a poisoned mark for a password the server
// refused. One process-shared mutex guards every read and write; name
// lookups are made with it released.
//
// Texts are zero-terminated 8-bit strings of at most kMaxText characters;
// a longer (or missing) argument is refused with eCredError and changes
// nothing. Output buffers are kTextSize bytes. The user key compares
// case-sensitively, server names and addresses without regard to case.
//
// Passwords are kept sealed with this logon session's key, never in the
// clear in the shared memory; callers pass and get clear passwords.
//
// Holds are recorded with the process that took them: the holds of a
// process that has ended are dropped at the next operation, so ended
// processes never keep slots taken.
#pragma once

#include <string>

#define VQCRED_API __attribute__((visibility("default")))

namespace plat {
class NamedMutex;
}

struct CredTableBinding;

class VQCRED_API CCredentials {
 public:
  enum eCredStatus {
    eCredError = 0,     // mutex not taken, bad argument, or no entry and no free slot
    eCredPoisoned = 1,  // the entry exists and is poisoned
    eCredEmpty = 2,     // no entry (for GetCredentials: none, and a slot is free)
    eCredValid = 3,     // the entry exists and is usable
  };
  static constexpr int kSlotCount = 10;
  static constexpr int kTextSize = 260;
  static constexpr int kMaxText = kTextSize - 1;

  // Binds to the table and opens its mutex; does not touch the table.
  CCredentials();
  ~CCredentials();
  CCredentials(const CCredentials&) = delete;
  CCredentials& operator=(const CCredentials&) = delete;

  // Found and valid: copies password and FQDN out, eCredValid. Found and
  // poisoned: eCredPoisoned, outputs untouched. Not found: eCredEmpty when a
  // slot is free, else eCredError. Holds nothing.
  eCredStatus GetCredentials(char* fqdnOut, const char* server, const char* user, char* passwordOut);
  // Records a logon outcome and adds one hold: eCredValid (accepted,
  // password stored), eCredPoisoned (refused, or the entry was poisoned),
  // eCredError (no entry and the table full).
  eCredStatus SetCredentials(const char* fqdn, const char* server, const char* user, const char* password,
                             int accepted);
  // Drops one hold: eCredPoisoned (still held, poisoned), eCredValid (still
  // held), eCredEmpty (freed), eCredError (no entry).
  eCredStatus ReleaseCredentials(const char* server, const char* user);
  // eCredPoisoned, or eCredError when there is no entry.
  eCredStatus PoisonCredentials(const char* server, const char* user);
  // eCredValid (stored), eCredPoisoned (unchanged), eCredEmpty (no entry).
  eCredStatus UpdatePassword(const char* server, const char* user, const char* newPassword);

  // Why the library did not start (its language library cannot be loaded),
  // at most kMaxText characters; empty when it started. The library shows
  // nothing itself: a program that wants the user told shows this text.
  static std::string StartupError();

  // The name lookups behind the server matching, for the whole process:
  // `forward` gives the first IPv4 address of a host name, `reverse` the
  // first address of the host entry of a dotted address; both in dotted
  // form, empty when the lookup fails. Null puts back the system resolver.
  using HostLookup = std::string (*)(const std::string& name);
  static void SetHostLookups(HostLookup forward, HostLookup reverse);

 private:
  CredTableBinding* m_pTable;
  plat::NamedMutex* m_hMutex;
};
