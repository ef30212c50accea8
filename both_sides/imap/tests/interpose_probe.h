// The test library's entry points, looked up with dlsym by the hosts that
// load it (plain C: no IMAP library header here).
#pragma once

#include <cstddef>

extern "C" {

struct VqProbeOpen {
  int opened;                // mail_open answered a stream
  unsigned long calls;       // calls of the probe's imap_parse_capabilities
  char capabilities[256];    // the text the last call saw
  unsigned long loginCalls;  // the probe's mm_login was asked
};

// Whether the probe's imap_parse_capabilities receives the library's calls;
// the reason when not.
typedef int (*VqProbeInEffectFn)(char* why, size_t size);
// Opens name half-open with a five-second time-out, logging on as
// user/password, closes again and reports.
typedef void (*VqProbeOpenFn)(const char* name, const char* user, const char* password,
                              VqProbeOpen* out);
}
