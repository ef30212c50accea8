// The host's own use of the IMAP library, and the callbacks the library then
// takes from the host (the logon one refuses: no user).
#include <cstddef>  // first: the library's header sets an old feature macro

#include <c-client/c-client.h>

namespace {
unsigned long g_loginCalls = 0;
}

long HostMaxLoginTrials() {
  return reinterpret_cast<long>(mail_parameters(nullptr, GET_MAXLOGINTRIALS, nullptr));
}
unsigned long HostLoginCalls() { return g_loginCalls; }

extern "C" {
void mm_login(NETMBX*, char* user, char* pwd, long) {
  ++g_loginCalls;
  user[0] = pwd[0] = 0;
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
long mm_diskerror(MAILSTREAM*, long, long) { return 1; }
void mm_fatal(char*) {}
}
