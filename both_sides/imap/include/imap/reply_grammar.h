// An IMAP server's reply line read by the protocol's grammar (RFC 3501 and
// RFC 9051), not by the words of one server: a tagged status (OK, NO, BAD)
// or an untagged one (also PREAUTH, BYE) with its optional [CODE args],
// other untagged data, or a continuation request, whatever its text.
#pragma once

#include <cstddef>
#include <string_view>

namespace imapreply {

enum class Kind { kNone, kTagged, kUntagged, kContinuation };
enum class Status { kNone, kOk, kNo, kBad, kPreauth, kBye };

struct Reply {
  Kind kind = Kind::kNone;
  std::string_view tag;           // "*" untagged, "+" continuation
  Status status = Status::kNone;  // kNone: not a status response
  std::string_view code;          // the response code's atom ("READ-WRITE"), as sent
  std::string_view codeArgs;      // what follows the atom inside the brackets
  std::string_view text;          // the human text (a status's after its code)
  std::string_view data;          // untagged data other than a status: all after "* "

  bool CodeIs(const char* atom) const;  // any letter case
  // Whether this is the reply of the command that had `commandTag` (a
  // tagged status, or a tagged line that is none), in any letter case.
  bool TagIs(std::string_view commandTag) const;
};

// One line, with or without its CR LF.
Reply ParseLine(std::string_view line);

// A line whose tag was cut already: `rest` is what follows the tag and its
// blank; `tag` the tag ("*" for untagged data).
Reply ParseAfterTag(std::string_view tag, std::string_view rest);

// The parts the IMAP library's reply record holds (tag, upper-cased key,
// text; any may be null).
Reply FromParts(const unsigned char* tag, const unsigned char* key, const unsigned char* text);

// A response code: its atom ("UNAVAILABLE", "4") and what follows it inside
// the brackets.
struct Code {
  std::string_view atom;
  std::string_view args;
  bool AtomIs(const char* word) const;  // any letter case
};

// Whether the code refuses the credentials offered (RFC 5530's
// AUTHENTICATIONFAILED, AUTHORIZATIONFAILED, EXPIRED, or the system's own
// numbers 1 to 9 and 102) rather than the logon for another reason.
bool RefusesCredentials(const Code& code);

// What stands inside a code's brackets ("LIMIT", "BADCHARSET (UTF-8)"); an
// empty atom when it holds none (a blank first, or a character no atom has).
Code ReadCode(std::string_view inside);

// The first response code in a text the IMAP library logged: the server's
// resp-text as it came ("[UNAVAILABLE] try later"), or after the library's
// own words ("Can not authenticate to IMAP server: [UNAVAILABLE] ...").
// The host addresses the library writes in brackets ("[127.0.0.1]",
// "[::1]") are no codes. `after` is the text after the code's "]"; found
// is false when the text has no code with its closing bracket.
struct LoggedCode {
  bool found = false;
  Code code;
  std::string_view after;
};
LoggedCode CodeInLoggedText(std::string_view text);

// The code of a warning the library logged, as the web mailbox keeps it:
// what follows the text's first "[" up to the next "]", or, when a further
// "[" follows the first, what follows that one up to the next "]" (the
// inner code of "[PARSE [BADCHARSET] x]"). False when no "]" closes it.
bool CodeOfWarning(std::string_view text, std::string_view* inside);

// Whether a command line the library is about to send is IDLE itself (upper
// case, nothing after it).
bool IsIdleCommand(const char* command);

// Whether a capability list ("IMAP4rev1 IDLE AUTH=PLAIN", a CAPABILITY
// reply's data or a code's args) names the capability, in any letter case.
bool HasCapability(std::string_view list, const char* capability);
// Its place in the list: 1 for the first word, 0 when the list lacks it.
size_t FindCapability(std::string_view list, const char* capability);

// The server's answer to IDLE (RFC 2177): any continuation request.
inline bool IdleAccepted(const Reply& r) { return r.kind == Kind::kContinuation; }

// Of the reply to one of the system's own commands: whether it says the
// server does not know the command at all rather than refusing what it
// asked: a BAD, or a NO in the usual servers' words for it; one with a
// response code is a refusal of its content.
bool UnknownCommand(const Reply& r);

}  // namespace imapreply
