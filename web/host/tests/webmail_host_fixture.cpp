/*
 * Runs one site, a web host with its Dovecot, for a whole test suite and gives the cases their
 * steps against it: open the start page, log in, count messages. SetUpTestSuite makes g_site,
 * which the other functions use without a null check, so they work only until TearDownTestSuite.
 * Login and ServerCount go through Mailbox first, so the mail is there before a session or a count
 * looks for it.
 */
#include "webmail_host_fixture.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <set>
#include <vector>

#include "test_servers.h"

namespace webmail_host {

webhost_test::SiteFixture* g_site = nullptr;

namespace {

// The mailboxes (user and password alike) and what each holds. The tests
// that delete messages have mailboxes of their own: the others find every
// message, in any order and on their own.
const char* const kMailboxes[] = {"1234", "5678", "2001", "2002", "2003", "2004"};
std::vector<std::string> MessagesOf(const std::string& user) {
  if (user == "5678") return {webhost_test::TextMessage("5678", "Secret of 5678", "Only for 5678.")};
  if (user == "2003") return {webhost_test::TextMessage("2003", "The first", "One.")};
  // Cases look for "Fax from 555 0101" in the lists of 1234 and 2002, which comes from these
  // samples.
  return webdemo::SampleMessages(SAMPLE_MAIL_DIR);
}

}  // namespace

void Mailbox(const std::string& user) {
  static std::set<std::string> filled;
  // A name outside kMailboxes, such as a guessed "guessp7", returns before the insert and gets no
  // mail.
  if (std::find(std::begin(kMailboxes), std::end(kMailboxes), user) == std::end(kMailboxes) ||
      !filled.insert(user).second)
    return;
  std::string error;
  // A failed append ends only this function; the caller goes on.
  for (const std::string& message : MessagesOf(user))
    ASSERT_TRUE(g_site->dovecot->Append(user, user, message, "", "INBOX", &error)) << error;
}

void WebmailHostTest::SetUpTestSuite() {
  g_site = new webhost_test::SiteFixture;
  std::vector<webhost_test::SiteFixture::Mailbox> boxes;
  for (const char* user : kMailboxes) boxes.push_back({user, user, {}});
  std::string error;
  ASSERT_TRUE(g_site->Start(boxes, {}, &error)) << error;
}

void WebmailHostTest::TearDownTestSuite() {
  g_site->Stop();
  delete g_site;
  g_site = nullptr;
}

std::string WebmailHostTest::Start(Browser& b, std::string* loginPage) {
  // First, because its reply sets the cookie that the frames after it send.
  const Reply main = b.Get("/lvwm/main.asp?locale=en");
  EXPECT_EQ(main.status, 200);
  EXPECT_HAS(main.body, "content.asp") << main.status;
  b.Get("/lvwm/navbar.asp");
  const Reply content = b.Get("/lvwm/content.asp");
  b.Get("/lvwm/header.asp");
  if (loginPage) *loginPage = content.body;
  return webhost_test::InputValue(content.body, "f_sessionid");
}

Reply WebmailHostTest::Login(Browser& b, const std::string& sessionId, const std::string& user,
                             const std::string& password) {
  Mailbox(user);
  return b.Post("/lvwm/login.asp", "f_password=" + UrlEncode(password) + "&f_playerchoice=&f_sessionid=" +
                                       UrlEncode(sessionId) + "&f_mailbox=" + UrlEncode(user));
}

int ServerCount(const std::string& user, const std::string& password) {
  Mailbox(user);
  const int fd = vqtest::ConnectLoopback(g_site->dovecot->port(), 20);
  if (fd < 0) return -1;
  // LOGOUT makes the server close the connection, which ends the read loop below.
  const std::string commands = "a LOGIN " + user + " " + password + "\r\nb SELECT INBOX\r\nc LOGOUT\r\n";
  send(fd, commands.data(), commands.size(), MSG_NOSIGNAL);
  std::string data;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) data.append(buf, static_cast<size_t>(n));
  close(fd);
  std::smatch m;
  // "* 3 EXISTS" gives 3; a refused login has no such line and gives -1, not 0.
  return std::regex_search(data, m, std::regex("\\* (\\d+) EXISTS")) ? std::stoi(m[1]) : -1;
}

}  // namespace webmail_host
