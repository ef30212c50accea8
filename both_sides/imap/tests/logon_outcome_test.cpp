// What the library's last error text, the login request and the stream make
// of a logon attempt.
#include "imap/logon_outcome.h"

#include <gtest/gtest.h>

namespace {

using imaplogon::ClassifyLogon;
using imaplogon::LogonOutcome;
using imaplogon::LogonText;

constexpr LogonOutcome kAccepted = LogonOutcome::kAccepted, kFailed = LogonOutcome::kFailed,
                       kChange = LogonOutcome::kPasswordChange,
                       kQuestion = LogonOutcome::kMailboxQuestion, kNotice = LogonOutcome::kNotice,
                       kError = LogonOutcome::kServerError;
constexpr LogonText kMessage = LogonText::kMessage, kNoNetwork = LogonText::kNoNetwork,
                    kRefused = LogonText::kConnectionRefused, kNoConnection = LogonText::kNoConnection,
                    kWrongPassword = LogonText::kWrongPassword;

TEST(LogonOutcomeTest, TextsLoginRequestAndStreamGiveOutcomeCodeAndText) {
  const struct {
    const char* text;
    bool loginRequested, stream;
    LogonOutcome outcome;
    int code;
    LogonText shown;
    const char* message;
  } cases[] = {
      {"[1] Password expired", true, false, kChange, 1, kMessage, "Password expired"},
      {"xx [102]   Change it now  ", false, true, kChange, 102, kMessage, "Change it now"},
      {"[5] Mailbox disabled", true, false, kQuestion, 5, kMessage, "Mailbox disabled"},
      {"[8] Mailbox full", true, true, kQuestion, 8, kMessage, "Mailbox full"},
      {"[100] New greeting", true, true, kNotice, 100, kMessage, "New greeting"},
      {"[103] Notice", true, false, kNotice, 103, kMessage, "Notice"},
      {"[3] Locked out", true, false, kError, 3, kMessage, "Locked out"},
      {"[0] Zero is no code", true, false, kFailed, 0, kMessage, "Zero is no code"},
      {"[ALERT] System going down", true, true, kAccepted, 0, kMessage, "System going down"},
      {"[99999999999999999999] Huge", true, false, kError, 999999999, kMessage, "Huge"},
      // Codes 2 and 9 never show the server's own words: without a stream
      // the caller's text, with one the text as it came.
      {"[2] Internal detail", true, false, kError, 2, kWrongPassword, ""},
      {"[9] Internal detail", false, false, kError, 9, kNoConnection, ""},
      {"[9] Internal detail", false, true, kError, 9, kMessage, "[9] Internal detail"},
      {"[7]", true, false, kQuestion, 7, kWrongPassword, ""},
      // Socket error numbers of the library's connection messages.
      {"Can't connect to h,143: Network is down (10050)", false, false, kFailed, 0, kNoNetwork, ""},
      {"Can't connect to h,143: unreachable (10051)", false, false, kFailed, 0, kNoNetwork, ""},
      {"Can't connect to h,143: refused (10061)", false, false, kFailed, 0, kRefused, ""},
      {"Can't connect to h,143: Connection refused (111)", false, false, kFailed, 0, kRefused, ""},
      {"Can't connect to h,143: Network is unreachable (101)", false, false, kFailed, 0, kNoNetwork, ""},
      {"Can't connect to h,143: timed out (10060)", false, false, kFailed, 0, kNoConnection, ""},
      {"Can't connect to h,143: timed out (10060)", true, true, kAccepted, 0, kNoConnection, ""},
      // As the library words them on this system.
      {"Connection failed to [127.0.0.1],143: Connection refused", false, false, kFailed, 0, kRefused, ""},
      {"Connection failed to [::1],143: Network is unreachable", false, false, kFailed, 0, kNoNetwork, ""},
      {"No such host as [10.1.2.3] [7] Locked", true, false, kQuestion, 7, kMessage, "Locked"},
      // A server's refusal that holds this system's numbers or words by
      // chance is no connection failure.
      {"Login refused (100)", true, false, kFailed, 0, kNoConnection, ""},
      {"Login refused (111)", true, false, kFailed, 0, kNoConnection, ""},
      {"Account locked: Connection refused", true, false, kFailed, 0, kWrongPassword, ""},
      {"Network is unreachable, says the server", false, false, kFailed, 0, kNoConnection, ""},
      {"Account locked: Connection refused", false, true, kAccepted, 0, kMessage,
       "Account locked: Connection refused"},
      // Nothing recognised: the caller's text, or with a stream the text.
      {"Something (odd)", true, false, kFailed, 0, kWrongPassword, ""},
      {"Login failed", true, false, kFailed, 0, kWrongPassword, ""},
      {"Login failed", false, true, kAccepted, 0, kMessage, "Login failed"},
      {"[5 unterminated", false, false, kFailed, 0, kNoConnection, ""},
      {"", true, false, kFailed, 0, kWrongPassword, ""},
      {"", false, false, kFailed, 0, kNoConnection, ""},
      {"", true, true, kAccepted, 0, kMessage, ""},
  };
  for (const auto& c : cases) {
    const auto r = ClassifyLogon(c.text, c.loginRequested, c.stream);
    const std::string where = std::string(c.text) + (c.loginRequested ? " login" : "") +
                              (c.stream ? " stream" : "");
    EXPECT_EQ(r.outcome, c.outcome) << where;
    EXPECT_EQ(r.code, c.code) << where;
    EXPECT_EQ(r.text, c.shown) << where;
    EXPECT_EQ(r.message, c.message) << where;
  }
}

// What each code the server can name means to the logon, and so whether the
// password that was offered may be kept and offered again.
TEST(LogonOutcomeTest, CodesThatRefuseTheCredentialsAreTheOnesThatRejectTheLogon) {
  const struct {
    const char* text;
    LogonOutcome outcome;
    bool refuses;
  } cases[] = {
      // The server refused the logon: a new password is wanted, the mailbox
      // is in a state to confirm, or the server names its own error.
      {"[1] Password expired", kChange, true},
      {"[102] Change your password", kChange, true},
      {"[2] Internal detail", kError, true},
      {"[3] Account locked", kError, true},
      {"[4] Too many attempts", kError, true},
      {"[5] Mailbox disabled", kQuestion, true},
      {"[6] Mailbox not set up", kQuestion, true},
      {"[7] Mailbox locked", kQuestion, true},
      {"[8] Mailbox full", kQuestion, true},
      {"[9] Internal detail", kError, true},
      {"[0009] Internal detail", kError, true},
      // The logon went through: the server only tells the user something.
      {"[100] New greeting", kNotice, false},
      {"[101] New message", kNotice, false},
      {"[103] Notice", kNotice, false},
      // Codes the server does not name for a refusal.
      {"[10] Server busy", kError, false},
      {"[11] Server busy", kError, false},
      {"[99] Server busy", kError, false},
      {"[104] Something new", kError, false},
      {"[99999999999999999999] Huge", kError, false},
      // No code: nothing says the credentials are wrong.
      {"[0] Zero is no code", kFailed, false},
      {"[ALERT] System going down", kFailed, false},
      {"Can't connect to h,143: refused (10061)", kFailed, false},
      {"Login refused (1)", kFailed, false},
      {"", kFailed, false},
  };
  for (const auto& c : cases) {
    const auto r = ClassifyLogon(c.text, true, false);
    EXPECT_EQ(r.codeRefusesCredentials, c.refuses) << c.text;
    EXPECT_EQ(r.outcome, c.outcome) << c.text;
  }
}

}  // namespace
