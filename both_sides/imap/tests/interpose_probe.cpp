// A shared library that interposes imap_parse_capabilities with the
// interposition code, as the web mailbox library does with its changes, and
// answers the library's callbacks itself.
#include "tests/interpose_probe.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "imap/interpose.h"

#include <c-client/c-client.h>

namespace {

using CapsFn = void (*)(MAILSTREAM*, char*);
// The probe's own imap_parse_capabilities hands each call on through this with unchanged
// arguments, so counting a call does not replace the parsing.
interpose::Next<CapsFn> g_realCaps("imap_parse_capabilities");

// The counters and g_seen describe one vqprobe_open: it clears them before mail_open and copies
// them out after the close.
unsigned long g_calls = 0;
unsigned long g_loginCalls = 0;
std::string g_seen;
std::string g_user, g_password;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void imap_parse_capabilities(MAILSTREAM* stream, char* t);

void imap_parse_capabilities(MAILSTREAM* stream, char* t) {
  ++g_calls;
  // A std::string must not be built from a null pointer, so a null text is recorded as empty. A
  // later call overwrites an earlier one.
  g_seen = t ? t : "";
  g_realCaps(stream, t);
}

__attribute__((visibility("default"))) int vqprobe_in_effect(char* why, size_t size) {
  std::string reason;
  const bool ok = interpose::InEffect("imap_parse_capabilities", &reason);
  snprintf(why, size, "%s", reason.c_str());
  return ok;
}

__attribute__((visibility("default"))) void vqprobe_open(const char* name, const char* user,
                                                         const char* password, VqProbeOpen* out) {
  // The library keeps its driver list and time-outs for the whole process, so only the first call
  // sets them up.
  static bool linked = false;
  if (!linked) {
    linked = true;
    mail_link(&imapdriver);
    auth_link(&auth_log);
    for (long setter : {SET_OPENTIMEOUT, SET_READTIMEOUT, SET_WRITETIMEOUT, SET_CLOSETIMEOUT})
      mail_parameters(nullptr, setter, reinterpret_cast<void*>(5L));
  }
  g_calls = g_loginCalls = 0;
  g_seen.clear();
  g_user = user;
  g_password = password;
  std::string mailbox = name;
  // mail_open takes a writable char*, hence the copy in mailbox. mm_login is asked inside this
  // call, so the credentials and the reset must come before it.
  MAILSTREAM* stream = mail_open(nullptr, &mailbox[0], OP_HALFOPEN);
  memset(out, 0, sizeof *out);
  out->opened = stream != nullptr;
  // Closing before the counts are copied lets them include calls made while the stream shuts down.
  if (stream) mail_close_full(stream, 0);
  out->calls = g_calls;
  out->loginCalls = g_loginCalls;
  snprintf(out->capabilities, sizeof out->capabilities, "%s", g_seen.c_str());
}

// The library's callbacks: only the logon is answered.
void mm_login(NETMBX*, char* user, char* pwd, long) {
  ++g_loginCalls;
  // MAILTMPLEN is the size of the library's buffers; longer credentials are cut.
  snprintf(user, MAILTMPLEN, "%s", g_user.c_str());
  snprintf(pwd, MAILTMPLEN, "%s", g_password.c_str());
}
void mm_searched(MAILSTREAM*, unsigned long) {}
void mm_exists(MAILSTREAM*, unsigned long) {}
void mm_expunged(MAILSTREAM*, unsigned long) {}
void mm_flags(MAILSTREAM*, unsigned long) {}
void mm_notify(MAILSTREAM*, char*, long) {}
void mm_list(MAILSTREAM*, int, char*, long) {}
void mm_lsub(MAILSTREAM*, int, char*, long) {}
void mm_status(MAILSTREAM*, char*, MAILSTATUS*) {}
void mm_log(char*, long) {}
void mm_dlog(char*) {}
void mm_critical(MAILSTREAM*) {}
void mm_nocritical(MAILSTREAM*) {}
// Nonzero tells the library to give up instead of retrying the write.
long mm_diskerror(MAILSTREAM*, long, long) { return 1; }
void mm_fatal(char*) {}

}  // extern "C"
