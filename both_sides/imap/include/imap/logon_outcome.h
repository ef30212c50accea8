// What a logon attempt came to, from what the IMAP library reported during
// the open: the first warning or error text it logged, whether it asked for
// user and password, and whether a stream came. Pure: no texts are loaded,
// nothing is shown, no global is read, so any thread may call it.
#pragma once

#include <string>

namespace imaplogon {

enum class LogonOutcome {
  kAccepted,         // a stream came and the server named no code
  kFailed,           // no stream and no code: no connection, or the logon refused
  kPasswordChange,   // codes 1 and 102: the server wants a new password
  kMailboxQuestion,  // codes 5 to 8: the mailbox's state, to confirm
  kNotice,           // codes 100, 101 and 103: for information
  kServerError,      // any other code
};

// The text that tells the user about it: the message below, or one of the
// caller's own texts.
enum class LogonText {
  kMessage,            // the server's words (or the library's text as it came)
  kNoNetwork,          // the network is down or unreachable
  kConnectionRefused,  // the server's host refused the connection
  kNoConnection,       // no connection (any other socket error)
  kWrongPassword,      // user or password refused
};

struct LogonResult {
  LogonOutcome outcome = LogonOutcome::kAccepted;
  int code = 0;  // the server's bracketed code, 0 for none
  // Codes 1 to 9 and 102 refuse the credentials that were offered.
  bool codeRefusesCredentials = false;
  LogonText text = LogonText::kMessage;
  std::string message;  // when text is kMessage; may be empty
};

// The server writes "[code] words"; the library writes host addresses in
// brackets too and its connection messages end in a socket error "(number)"
// (or, on this system, the system's own text for it).
LogonResult ClassifyLogon(const std::string& lastError, bool loginRequested, bool streamCame);

}  // namespace imaplogon
