#include "imap/logon_outcome.h"
#include "imap/reply_grammar.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace imaplogon {
namespace {

bool AllDigits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The decimal value of a run of digits, held below a billion so it cannot
// overflow; -1 when it is not digits.
long DigitsValue(const std::string& s) {
  if (!AllDigits(s)) return -1;
  size_t first = s.find_first_not_of('0');
  if (first == std::string::npos) first = s.size();
  if (s.size() - first > 9) return 999999999;
  return std::strtol(s.c_str(), nullptr, 10);
}

// Whether the text holds the system's wording of an error number (the
// reentrant lookup: callers may be on any thread).
bool Says(const std::string& text, int error) {
  char buffer[128];
  const char* words = strerror_r(error, buffer, sizeof buffer);
  return text.find(words) != std::string::npos;
}

// The library's own words when a connection cannot be made; only these carry
// this system's error numbers and texts (a server's refusal may hold the
// same words or numbers by chance).
bool IsConnectionMessage(const std::string& text) {
  for (const char* start : {"Can't connect to ", "Connection failed to ", "Unable to create TCP socket",
                            "No such host as "})
    if (text.compare(0, strlen(start), start) == 0) return true;
  return false;
}

LogonOutcome OutcomeOf(int code, bool streamCame) {
  if (code == 0) return streamCame ? LogonOutcome::kAccepted : LogonOutcome::kFailed;
  if (code == 1 || code == 102) return LogonOutcome::kPasswordChange;
  if (code >= 5 && code <= 8) return LogonOutcome::kMailboxQuestion;
  if (code == 100 || code == 101 || code == 103) return LogonOutcome::kNotice;
  return LogonOutcome::kServerError;
}

}  // namespace

LogonResult ClassifyLogon(const std::string& lastError, bool loginRequested, bool streamCame) {
  LogonResult result;
  const std::string& text = lastError;
  int code = 0;
  bool found = false;  // the server's words or one of the connection texts
  if (!text.empty()) {
    const imapreply::LoggedCode logged = imapreply::CodeInLoggedText(text);
    if (logged.found) {
      const long value = DigitsValue(std::string(logged.code.atom));
      if (value > 0) code = int(value);
      result.message = std::string(logged.after);
      plat::TrimBlanks(result.message);
      found = !result.message.empty();
    } else {
      const size_t lp = text.find('(');
      const size_t rp = lp == std::string::npos ? lp : text.find(')', lp + 1);
      const long number = rp == std::string::npos ? -1 : DigitsValue(text.substr(lp + 1, rp - lp - 1));
      // Winsock numbers, or in the library's connection messages on this
      // system the system's own number or text.
      const bool own = IsConnectionMessage(text);
      found = true;
      if (number == 10050 || number == 10051 ||
          (own && (number == ENETDOWN || number == ENETUNREACH ||
                   (number < 0 && (Says(text, ENETDOWN) || Says(text, ENETUNREACH))))))
        result.text = LogonText::kNoNetwork;
      else if (number == 10061 || (own && (number == ECONNREFUSED || (number < 0 && Says(text, ECONNREFUSED)))))
        result.text = LogonText::kConnectionRefused;
      else if (number >= 0)
        result.text = LogonText::kNoConnection;
      else
        found = false;
    }
  }
  // Codes 2 and 9 never show the server's own words.
  if (!found || code == 2 || code == 9) {
    // With a stream the text stays as it came.
    result.text = streamCame ? LogonText::kMessage
                  : loginRequested ? LogonText::kWrongPassword
                                   : LogonText::kNoConnection;
    result.message = streamCame ? text : std::string();
  }
  result.code = code;
  result.codeRefusesCredentials = (code >= 1 && code <= 9) || code == 102;
  result.outcome = OutcomeOf(code, streamCame);
  return result;
}

}  // namespace imaplogon
