// Message tests: a logged-on session (the session tests' isolated machine,
// texts and captured trace), messages built with python's email package,
// the scripted server's HMAC-MD5 logon with a primed mailbox, and a flat
// text view of a message's parts for tables of expectations.
#pragma once

#include <string>
#include <vector>

#include "mail/message/imap_message.h"
#include "mail/session/tests/session_fixture.h"
#include "test_servers.h"

namespace msgtest {

// The RFC 822 text that tests/make_message.py builds from a JSON
// description; empty (test failed) when python fails.
std::string MakeMessage(const std::string& json);

// One line per part, in order, embedded messages followed by their own
// parts: "text <section> <length> <absolute part> <encoding> <charset>",
// "voice ...", "fax ..." or "message <section>".
std::vector<std::string> Parts(CIMAPMessage& message, CIMAPSession* session);

// A time as "YYYY-MM-DD hh:mm:ss".
std::string TimeText(const SYSTEMTIME& t);

class MessageTest : public sessiontest::SessionTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  static void UseCodePage(unsigned codePage);
  // Logs the session on to 127.0.0.1:port with the mailbox's fast
  // attributes fetched (LOGON_PRIME), as a message needs its flags.
  void Logon(CIMAPSession& session, int port, const std::string& vpim, const std::string& mailbox,
             const std::string& password);
};

// Scripted server steps: the HMAC-MD5 logon of "491234" / "4321", SELECT
// with one message per UID and the fast fetch that primes the mailbox
// (flags and internal date per message).
struct FakeMessage {
  unsigned uid;
  std::string flags = "";
  std::string internalDate = "01-Jan-2024 12:00:00 +0000";
};
void LoggedOn(vqtest::FakeImapServer& s, const std::vector<FakeMessage>& messages);
// The library's structure fetch of message 1, answered with the envelope
// and body structure (IMAP texts as the server sends them).
void StructureFetch(vqtest::FakeImapServer& s, unsigned uid, const std::string& envelope,
                    const std::string& bodystructure);
// The fetch of the Importance and Sensitivity lines of message 1.
void HeaderFetch(vqtest::FakeImapServer& s, const std::string& lines);
extern const char kFakeVpim[], kFakeMailbox[], kFakePassword[];

}  // namespace msgtest
