// The web mail's site that the programs of webmail_host_test.cpp,
// webmail_host_guards_test.cpp and webmail_host_program_test.cpp each serve
// for all their cases: one host in the program against one Dovecot, whose
// mailboxes (webmail_host_fixture.cpp) are filled as the cases first use them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "http_client.h"
#include "site_fixture.h"

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text).substr(0, 3000)
#define ASSERT_HAS(text, part) ASSERT_NE((text).find(part), std::string::npos) << (text).substr(0, 3000)
#define EXPECT_LACKS(text, part) EXPECT_EQ((text).find(part), std::string::npos) << (text).substr(0, 3000)

namespace webmail_host {

// The names of the tests that use it.
using webhost_test::Browser;
using webhost_test::Reply;
using webhost_test::UrlEncode;

extern webhost_test::SiteFixture* g_site;

// What a browser that has not logged in carries, signed: its cookie and its
// web session ID.
inline const std::string kToken = "[0-9a-f]{32}\\.[0-9a-f]+\\.[A-Za-z0-9_-]*\\.[0-9a-f]{64}";
// What Chromium says of the pages' own requests on the web mail's address.
const char kOwnPage[] = "Sec-Fetch-Site: same-origin";

// Fills one of the mailboxes with its messages the first time a case uses
// it, once for the program: a case waits only for the mail it reads. Login
// and ServerCount call it; a case that logs in some other way calls it first.
void Mailbox(const std::string& user);

class WebmailHostTest : public ::testing::Test {
 protected:
  // The server starts with the mailboxes empty (Mailbox fills them).
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static int port() { return g_site->host->port(); }
  static int tlsPort() { return g_site->host->tlsPort(); }

  // The start page and the login frameset's frames; the web session ID the
  // login form carries.
  static std::string Start(Browser& b, std::string* loginPage = nullptr);
  static Reply Login(Browser& b, const std::string& sessionId, const std::string& user, const std::string& password);
};

// How many messages the mailbox holds, asked of the server directly.
int ServerCount(const std::string& user, const std::string& password);

}  // namespace webmail_host
