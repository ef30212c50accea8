// Load: fifty browser-like sessions at once, each with a mailbox of its own,
// log in and then list and open their messages until the time is up
// (VQ_LOAD_SECONDS, 10 s by default): no error, no lost or wrong message, no
// session that sees another's mailbox. Loopback only; every thread stops by
// itself at the deadline and every request has a time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "http_client.h"
#include "site_fixture.h"

namespace {

using webhost_test::Browser;
using webhost_test::Reply;

constexpr int kSessions = 50;

std::string User(int i) { return std::to_string(70001 + i); }

TEST(WebHostLoad, FiftySessionsListAndOpenTheirOwnMessagesOnly) {
  const char* env = std::getenv("VQ_LOAD_SECONDS");
  const int seconds = env && std::atoi(env) > 0 ? std::min(std::atoi(env), 120) : 10;
  std::vector<webhost_test::SiteFixture::Mailbox> boxes;
  for (int i = 0; i < kSessions; ++i) {
    boxes.push_back({User(i), "2468",
                     {webhost_test::TextMessage(User(i), "Older for " + User(i), "Older body of " + User(i)),
                      webhost_test::TextMessage(User(i), "Only for " + User(i), "Body of " + User(i))}});
  }
  webhost_test::SiteFixture site;
  std::string error;
  // Every browser here opens a connection per request from one address, and
  // the host counts a closed connection until its event loop has let go of
  // it: the share of one address must hold fifty users and those closing.
  plat::web::HostOptions options;
  options.maxConnectionsPerAddress = 4 * kSessions;
  ASSERT_TRUE(site.Start(boxes, options, &error)) << error;
  const int port = site.host->port();

  std::mutex lock;
  std::vector<std::string> faults;
  std::atomic<long> lists{0}, opens{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const std::regex anyOwner("for (7\\d{4})");

  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    threads.emplace_back([&, i] {
      const std::string me = User(i);
      const auto fault = [&](const std::string& what) {
        std::lock_guard<std::mutex> g(lock);
        if (faults.size() < 20) faults.push_back(me + ": " + what);
      };
      Browser b(port, "LoadBrowser-" + me);
      b.SetExtraHeader("Sec-Fetch-Site: same-origin");  // as Chromium marks the pages' own requests
      if (b.Get("/lvwm/main.asp?locale=en").status != 200) return fault("no start page");
      b.Get("/lvwm/navbar.asp");
      b.Get("/lvwm/header.asp");
      const std::string id = webhost_test::InputValue(b.Get("/lvwm/content.asp").body, "f_sessionid");
      const Reply login = b.Post("/lvwm/login.asp", "f_password=2468&f_playerchoice=&f_sessionid=" + id +
                                                        "&f_mailbox=" + me);
      if (login.body.find("dataarea.asp") == std::string::npos) return fault("login: " + login.body.substr(0, 200));
      bool first = true;
      while (std::chrono::steady_clock::now() < deadline) {
        if (!first && b.Get("/lvwm/refresh.asp").status != 200) return fault("refresh failed");
        first = false;
        const Reply list = b.Get("/lvwm/dataarea.asp");
        if (list.status != 200 || list.body.find("Only for " + me) == std::string::npos ||
            list.body.find("Older for " + me) == std::string::npos)
          return fault("list lost a message: " + list.body.substr(0, 200));
        for (auto it = std::sregex_iterator(list.body.begin(), list.body.end(), anyOwner); it != std::sregex_iterator();
             ++it) {
          if ((*it)[1] != me) return fault("list shows the mailbox of " + (*it)[1].str());
        }
        ++lists;
        const Reply open = b.Get("/lvwm/open.asp?f_MsgNum=2&f_BodyNum=1");
        if (open.status != 200 || open.body.find("Body of " + me) == std::string::npos)
          return fault("open gave " + std::to_string(open.status) + ": " + open.body.substr(0, 200));
        ++opens;
      }
      b.Get("/lvwm/logout.asp");
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : faults) ADD_FAILURE() << f;
  EXPECT_GE(lists.load(), kSessions);
  std::printf("%d sessions, %d s: %ld lists, %ld opens\n", kSessions, seconds, lists.load(), opens.load());
  site.Stop();
}

}  // namespace
