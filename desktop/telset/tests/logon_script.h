// The scripted server's side of the mail session's logon that the channel
// rides on: greeting, capabilities, LOGIN and INBOX selected.
#pragma once

#include <string>

#include "test_servers.h"

namespace telset_test {

inline vqtest::FakeImapServer& LoggedOn(vqtest::FakeImapServer& s,
                                        const std::string& greeting = "* OK host.example.com IMAP ready") {
  return s.Line(greeting)
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1")
      .Line("${c} OK done")
      .Expect("(?P<l>\\w+) LOGIN .*")
      .Line("${l} OK logged in")
      .Expect("(?P<c2>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1")
      .Line("${c2} OK done")
      .Expect("(?P<s>\\w+) SELECT INBOX")
      .Line("* 3 EXISTS")
      .Line("${s} OK [READ-WRITE] selected");
}

}  // namespace telset_test
