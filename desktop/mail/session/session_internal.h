// What the session takes from the machine, replaceable by tests: the list
// of network interfaces that IsNetworkAvailable looks at, and the state of
// the indicator window's class.
#pragma once

#include <functional>
#include <string>
#include <vector>

class CLogonDlg;

namespace mailsession {

struct NetInterface {
  std::string name;
  unsigned flags = 0;  // IFF_* of <net/if.h>
};

// Fills the list; false when the interfaces cannot be enumerated.
using InterfaceLister = std::function<bool(std::vector<NetInterface>*)>;
// Null: the machine's own (getifaddrs). Answers the one replaced.
InterfaceLister SetInterfaceListerForTesting(InterfaceLister lister);

// Whether the indicator window's class is registered (while any session
// lives).
bool MwiWindowClassRegistered();

// Called with the logon dialog as each logon ends, just before the dialog
// goes away (null: none).
void SetLogonDialogEndHookForTesting(std::function<void(const CLogonDlg&)> hook);

// Trace and message texts and styles of the session.
constexpr unsigned kTextWrongPassword = 1003;
constexpr unsigned kTextNoNetwork = 1007;
constexpr unsigned kTextNoConnection = 1008;
constexpr unsigned kTextCachedRefused = 1016;
constexpr unsigned kTextEntryRefused = 1018;
constexpr unsigned kTextConnectionRefused = 1026;
constexpr unsigned kTextEntryRefusedAlt = 1038;
constexpr unsigned kTextPasswordChanged = 1004;
constexpr unsigned kTextPasswordNotChanged = 1005;
constexpr unsigned kTextPasswordChangeNotOffered = 1041;
constexpr unsigned kTextOldPasswordWrong = 1040;

constexpr unsigned kStyleRetry = 1024, kStyleRetryAlt = 1029;
constexpr unsigned kStyleChange = 1025, kStyleChangeAlt = 1030;
constexpr unsigned kStyleNotice = 1027;
constexpr unsigned kStyleQuestion = 1028, kStyleQuestionAlt = 1037;

constexpr unsigned kErrorNoNetwork = 1222;  // ERROR_NO_NETWORK
// Seconds for a library time-out that would otherwise never end.
constexpr long kBoundedTimeout = 45;
// The start-up probe of the default server: its whole exchange, connecting
// included, in seconds.
constexpr long kProbeSeconds = 2;

}  // namespace mailsession
