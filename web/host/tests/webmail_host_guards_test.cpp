// The web mail's site through the host against hostile clients: floods of
// start pages, the pages before the login kept made, guessed passwords and
// the login guards of every way in, lapsed and tampered login forms, planted
// cookies, cross-site requests, and the bounds of the logged-in sessions.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/webmail_site.h"
#include "http_client.h"
#include "platform/registry.h"
#include "platform/wait_until.h"
#include "test_servers.h"
#include "webmail_host_fixture.h"

namespace {

using namespace webmail_host;
using Clock = std::chrono::steady_clock;

// Start pages without a cookie, each as a new browser, from many addresses:
// the host keeps nothing for them, so they end no one's login form nor a
// logged-in session.
TEST_F(WebmailHostTest, AFloodOfStartPagesLocksNoOneOutAndEndsNoLoggedInSession) {
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  o.maxSessions = 100;  // fewer than the flood, so that it would fill them
  plat::web::WebHost small(o);
  std::string error;
  ASSERT_TRUE(small.Start(&error)) << error;
  const auto port = [&] { return small.port(); };
  Browser owner(port(), "Owner");
  owner.SetFrom("127.0.0.3");
  ASSERT_HAS(Login(owner, Start(owner), "1234", "1234").body, "dataarea.asp");
  Browser newcomer(port(), "Newcomer");
  newcomer.SetFrom("127.0.0.2");
  const std::string id = Start(newcomer);  // its login form is open while the flood comes

  constexpr int kAddresses = 20, kEach = 64, kThreads = 4;
  std::atomic<int> answered{0}, next{0};
  std::vector<std::thread> flood;
  const auto started = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    flood.emplace_back([&] {
      for (int i; (i = next++) < kAddresses * kEach;) {
        const Reply r =
            webhost_test::Exchange(port(),
                                   "GET /lvwm/main.asp?locale=en HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Flood-" +
                                       std::to_string(i) + "\r\nConnection: close\r\n\r\n",
                                   false, "127.0.1." + std::to_string(10 + i % kAddresses));
        answered += r.status == 200;
      }
    });
  }
  for (auto& t : flood) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("flood: %d start pages from %d addresses in %.2f s, %d answered 200, %zu sessions kept\n",
              kAddresses * kEach, kAddresses, seconds, answered.load(), small.SessionCount());
  EXPECT_EQ(answered.load(), kAddresses * kEach);
  EXPECT_EQ(small.SessionCount(), 1u);

  const auto t0 = std::chrono::steady_clock::now();
  const Reply login = Login(newcomer, id, "1234", "1234");
  EXPECT_HAS(login.body, "dataarea.asp");
  EXPECT_HAS(newcomer.Get("/lvwm/dataarea.asp").body, "Fax from 555 0101");
  std::printf("newcomer's login and list after the flood: %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  EXPECT_HAS(owner.Get("/lvwm/dataarea.asp").body, "Fax from 555 0101");
  // A visitor who comes now is served too.
  Browser late(port(), "Late");
  late.SetFrom("127.0.0.4");
  EXPECT_FALSE(Start(late).empty());
  small.Stop();
}

// Every page before the login comes to a browser as it did when each was
// made for it afresh, though the host keeps them made: a host that keeps
// them and one that makes each anew give the same answers, each with the
// browser's own web session ID, for every such page in every language and
// voice format, and a change of the login mode shows at once.
TEST_F(WebmailHostTest, PagesBeforeTheLoginAreTheSameKeptAsMadeAfresh) {
  // A language table of its own beside the shipped one.
  plat_test::TempFolder resources;
  std::filesystem::copy(g_site->machine->ResourceDir(), resources.path(), std::filesystem::copy_options::recursive);
  {
    std::ifstream in(resources / "LVWMRSRC/default.txt");
    std::ofstream out(resources / "LVWMRSRC/fr.txt");
    for (std::string line; std::getline(in, line);) {
      if (line == "62 en") line = "62 fr";
      if (line.rfind("24 ", 0) == 0 || line.rfind("109 ", 0) == 0) line += " (fr)";
      out << line << "\n";
    }
  }
  plat_test::ScopedEnv texts("VQ_RESOURCE_DIR", resources.path());
  static const plat::web::ScriptSite freshSite = [] {
    plat::web::ScriptSite s = webmail::Site();
    s.preLoginKey = nullptr;
    return s;
  }();
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  o.serverName = "mail.example";
  plat::web::WebHost kept(o);
  o.scripts = &freshSite;
  plat::web::WebHost fresh(o);
  std::string error;
  ASSERT_TRUE(kept.Start(&error)) << error;
  ASSERT_TRUE(fresh.Start(&error)) << error;
  // The page with the browser's web session ID (which begins as its cookie
  // does) put back as "<ID>", and its headers but the date.
  const auto page = [](Browser& b, const std::string& path) {
    const Reply r = b.Get(path);
    const std::string facts = b.cookies().substr(6, b.cookies().rfind('.') - 6);
    std::string text = "status " + std::to_string(r.status) + "\n";
    for (const auto& h : r.headers)
      if (h.first != "Date") text += h.first + ": " + h.second + "\n";
    const std::regex token(kToken);
    std::string body = r.body;
    for (std::smatch m; std::regex_search(body, m, token);) {
      text += m.prefix().str() + (m.str().rfind(facts + ".", 0) == 0 ? "<ID>" : "<another ID>");
      body = m.suffix().str();
    }
    return text + body;
  };
  const auto visit = [&](plat::web::WebHost& host, const std::string& locale, const std::string& choice,
                         const std::string& path) {
    Browser b(host.port(), "Frames/1.0");
    if (!choice.empty()) b.SetCookie("PLAYERCHOICE", choice);
    EXPECT_EQ(b.Get("/lvwm/main.asp?locale=" + locale).status, 200);
    return page(b, path);
  };
  // Each page in every language and voice format in turn, so that one of
  // them served another's page would show.
  const std::pair<const char*, const char*> kinds[] = {{"en", ""}, {"fr", ""}, {"", ""}, {"fr", "VBK"}};
  const plat::web::ScriptSite& site = webmail::Site();
  for (size_t i = 0; i < site.pageCount; ++i) {
    const plat::web::ScriptPage& p = site.pages[i];
    if (!(p.methods & plat::web::kGet) || p.required.size() != 0 || p.changesState) continue;
    const std::string path = std::string("/lvwm/") + p.name;
    for (const auto& [locale, choice] : kinds) {
      const std::string expected = visit(fresh, locale, choice, path);
      EXPECT_HAS(expected, "status 200");
      // The first browser's page is made, the second's kept.
      for (int k = 0; k < 2; ++k)
        EXPECT_EQ(visit(kept, locale, choice, path), expected) << path << " " << locale << " " << choice;
    }
  }
  EXPECT_HAS(visit(kept, "fr", "", "/lvwm/navbar.asp"), "Log out (fr)");
  // The login mode changes: the login form posts over TLS from then on.
  {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\Brisko\\Lumivox\\Mirandel");
    ASSERT_TRUE(key);
    const std::string before = key->QueryString("SSLEnabled").value_or("0");
    EXPECT_LACKS(visit(kept, "en", "", "/lvwm/content.asp"), "https://");
    key->SetString("SSLEnabled", "1");
    EXPECT_HAS(visit(kept, "en", "", "/lvwm/content.asp"), "https://mail.example/");
    key->SetString("SSLEnabled", before);
  }
  kept.Stop();
  fresh.Stop();
}

// How many failed logins of `user` the server has written to its log.
// The failed logins of a user (with `prefix`, of every user whose name
// begins so) in the server's own log.
int ServerFailures(const std::string& user, bool prefix = false) {
  std::ifstream log(g_site->dovecot->root() + "/dovecot.log");
  int failures = 0;
  const std::string named = "user=<" + user + (prefix ? "" : ">");
  for (std::string line; std::getline(log, line);)
    failures += line.find("auth failed") != std::string::npos && line.find(named) != std::string::npos;
  return failures;
}

// Many connections from a few addresses guess at one mailbox, each with its
// start page's cookie and form: about one attempt a second reaches the
// server, however many come, and the mailbox's owner at another address
// logs in meanwhile.
TEST_F(WebmailHostTest, GuessingAtOneMailboxGetsAboutOneAttemptASecondAndItsOwnerIn) {
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  plat::web::WebHost host(o);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  const std::string user = "2001";
  Mailbox(user);
  const int serverBefore = ServerFailures(user);
  constexpr int kAddresses = 4, kEach = 16, kOwnerLogins = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> tried{0}, refused{0}, other{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> guessers;
  for (int i = 0; i < kAddresses * kEach; ++i) {
    guessers.emplace_back([&, i] {
      Browser b(host.port(), "Guesser");
      b.SetFrom("127.0.3." + std::to_string(1 + i % kAddresses));
      b.SetTimeout(30);
      const std::string id = Start(b);
      for (int n = 0; !stop; ++n) {
        const Reply r = Login(b, id, user, "guess" + std::to_string(i * 1000 + n));
        if (r.status == 429)
          ++refused;
        else if (r.status == 200 && r.body.find("doAlert") != std::string::npos)
          ++tried;
        else
          ++other;
      }
    });
  }
  std::vector<double> ownerMs;
  for (int k = 0; k < kOwnerLogins; ++k) {
    // Once the guessers are slowed.
    const int now = refused;
    ASSERT_TRUE(plat_test::WaitUntil([&] { return refused >= now + 10; }, std::chrono::seconds(60)));
    Browser owner(host.port(), "Owner");
    owner.SetFrom("127.0.0.9");
    const std::string id = Start(owner);
    const auto t0 = std::chrono::steady_clock::now();
    const Reply login = Login(owner, id, user, user);
    ownerMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_HAS(login.body, "dataarea.asp") << "the owner's login " << k;
    owner.Get("/lvwm/logout.asp");
  }
  stop = true;
  for (auto& t : guessers) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  int server = 0;
  plat_test::WaitUntil([&] { return (server = ServerFailures(user) - serverBefore) >= tried; });
  std::printf(
      "guessing: %d attempts reached the server (its log: %d) in %.1f s (%.2f a second), %d refused, %d other; "
      "the owner's logins meanwhile:",
      tried.load(), server, seconds, tried / seconds, refused.load(), other.load());
  for (double ms : ownerMs) std::printf(" %.0f ms", ms);
  std::printf("\n");
  // A turn a second for the addresses that failed, each address's first
  // try, the few free failures and those again after each of the owner's
  // logins.
  const int bound = int(seconds) + 1 + kAddresses + 3 * (kOwnerLogins + 1);
  EXPECT_LE(tried.load(), bound);
  EXPECT_LE(server, bound);
  EXPECT_EQ(other.load(), 0);
  host.Stop();
}

// The secure login's mode (SSLEnabled) for as long as it lives, the one
// before it again after.
struct SecureLoginMode {
  explicit SecureLoginMode(bool on) {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\Brisko\\Lumivox\\Mirandel");
    before = key ? key->QueryString("SSLEnabled").value_or("0") : "0";
    if (key) key->SetString("SSLEnabled", on ? "1" : "0");
  }
  ~SecureLoginMode() {
    if (auto key = plat::RegKey::Open(plat::Hive::kLocalMachine, "SOFTWARE\\Brisko\\Lumivox\\Mirandel"))
      key->SetString("SSLEnabled", before);
  }
  std::string before;
};

// Every way in holds the same guards: the login page, and the secure
// login's form posted to the extension over TLS as the browser posts it
// (without the plain pages' cookie). 100 guesses at once from one address
// reach the server at most three times, the rest refused for now; a
// mailbox and an address have as many sessions as they may, and a login
// past that is refused with the text that the server does not take it now;
// a form past its time comes again with the mailbox typed and why.
TEST_F(WebmailHostTest, EveryWayInHoldsTheLoginGuards) {
  std::atomic<int64_t> formClock{1000};
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = 0;
  o.certFile = g_site->machine->path() + "/webhost-cert.pem";
  o.keyFile = g_site->machine->path() + "/webhost-key.pem";
  o.maxSessionsPerMailbox = 2;
  o.maxSessionsPerAddress = 3;
  o.preLoginClock = [&] { return formClock.load(); };
  plat::web::WebHost host(o);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  const auto post = [&](bool secure, Browser& b, const std::string& id, const std::string& user,
                        const std::string& password) {
    Mailbox(user);
    const std::string fields = "f_password=" + UrlEncode(password) + "&f_playerchoice=&f_sessionid=" + UrlEncode(id) +
                               "&f_mailbox=" + UrlEncode(user);
    if (!secure) return b.Post("/lvwm/login.asp", fields);
    b.SetExtraHeader("Origin: http://127.0.0.1:" + std::to_string(host.port()));
    b.ClearCookies();
    return b.Post("/lvwmsecure/LVWMIsapi.dll?", "mfcISAPICommand=ValidateLogin&" + fields, true, host.tlsPort());
  };
  const auto in = [](const Reply& r) {
    return r.status == 200 && std::regex_search(r.Header("Set-Cookie"), std::regex("WMSID=[0-9a-f]{32};"));
  };
  const auto refused = [](const Reply& r, const char* why) {
    EXPECT_EQ(r.status, 429) << why;
    EXPECT_HAS(r.body, "The voice mail server does not take this login now.");
    EXPECT_FALSE(r.Header("Retry-After").empty()) << why;
  };
  const struct {
    const char* what;
    bool secure;
    std::string from, fullMailbox;
  } ways[] = {{"the login page", false, "127.0.80.", "2003"}, {"the secure login", true, "127.0.81.", "2002"}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    SecureLoginMode mode(way.secure);
    // 100 guesses at once from one address, each at another mailbox.
    const std::string names = std::string("guess") + (way.secure ? "s" : "p");
    const int serverBefore = ServerFailures(names, true);
    constexpr int kGuesses = 100;
    std::vector<Reply> guesses(kGuesses);
    Clock::time_point burst;
    {
      std::mutex lock;
      std::condition_variable ready;
      int started = 0;
      std::vector<std::thread> guessers;
      for (int i = 0; i < kGuesses; ++i) {
        guessers.emplace_back([&, i] {
          Browser b(host.port(), "Guesser");
          b.SetFrom(way.from + "1");
          b.SetTimeout(60);
          const std::string id = Start(b);
          std::unique_lock<std::mutex> g(lock);
          ++started;
          ready.notify_all();
          if (started == kGuesses) burst = Clock::now();
          ready.wait_for(g, std::chrono::seconds(60), [&] { return started == kGuesses; });
          g.unlock();
          guesses[size_t(i)] = post(way.secure, b, id, names + std::to_string(i), "guess");
        });
      }
      for (auto& t : guessers) t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - burst).count();
    int asked = 0, turnedAway = 0;
    for (const Reply& r : guesses) {
      asked += r.status == 200 && r.body.find("doAlert") != std::string::npos;
      if (r.status != 429) continue;
      ++turnedAway;
      // What to do, in the person's words.
      EXPECT_HAS(r.body, "The voice mail server does not take this login now. Wait 10 seconds, then log in again.");
      EXPECT_EQ(r.Header("Retry-After"), "10");
    }
    // The free failures, then (should the posts come slowly) the address's
    // waits of 1 s and more.
    EXPECT_LE(asked, 3 + int(seconds));
    EXPECT_EQ(asked + turnedAway, kGuesses);
    int server = 0;
    plat_test::WaitUntil([&] { return (server = ServerFailures(names, true) - serverBefore) >= asked; });
    EXPECT_EQ(server, asked);
    std::printf(
        "%s: 100 guesses at once from one address: %d reached the server (its log: %d), %d refused, in %.1f s\n",
        way.what, asked, server, turnedAway, seconds);
    // The sessions of a mailbox, from three addresses.
    for (int i = 0; i < 3; ++i) {
      Browser b(host.port(), "Same-" + std::to_string(i));
      b.SetFrom(way.from + std::to_string(11 + i));
      const Reply r = post(way.secure, b, Start(b), way.fullMailbox, way.fullMailbox);
      if (i < 2)
        EXPECT_TRUE(in(r)) << i << " " << r.status << r.body.substr(0, 2000);
      else
        refused(r, "the mailbox's third");
    }
    // The sessions of an address, at mailboxes with room.
    const char* const own[] = {"1234", "5678", "2001", "2004"};
    for (int i = 0; i < 4; ++i) {
      Browser b(host.port(), "Desk-" + std::to_string(i));
      b.SetFrom(way.from + "20");
      const Reply r = post(way.secure, b, Start(b), own[i], own[i]);
      if (i < 3)
        EXPECT_TRUE(in(r)) << own[i] << " " << r.status << r.body.substr(0, 2000);
      else
        refused(r, "the address's fourth");
    }
    // A form past its time.
    Browser late(host.port(), "Late");
    late.SetFrom(way.from + "30");
    const std::string id = Start(late);
    formClock += 3600;
    const Reply again = post(way.secure, late, id, "2001", "2001");
    EXPECT_EQ(again.status, 200);
    EXPECT_HAS(again.body, "The login form was open too long. Log in again.");
    EXPECT_HAS(again.body, "document.login1.mailbox.value = \"2001\"");
    const std::string next = webhost_test::InputValue(again.body, "f_sessionid");
    EXPECT_FALSE(next.empty());
    EXPECT_NE(next, id);
  }
  host.Stop();
}

// A login form posted after its time comes again, of a new session, with
// the mailbox typed and why; it is no login, so it clears none of the
// failures before it. A tampered form of that time is refused.
TEST_F(WebmailHostTest, ALoginFormPastItsTimeComesAgainAndClearsNoFailures) {
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  // Longer than the waits of the failures below.
  o.preLoginSeconds = 4;
  plat::web::WebHost host(o);
  std::string error;
  ASSERT_TRUE(host.Start(&error)) << error;
  const std::string user = "2002";
  Browser b(host.port(), "Lapsing"), f(host.port(), "Forging");
  b.SetFrom("127.0.4.1");
  f.SetFrom("127.0.4.2");
  // The failures a mailbox and an address have free.
  for (int i = 0; i < 3; ++i) EXPECT_HAS(Login(b, Start(b), user, "wrong").body, "doAlert") << i;
  const std::string id = Start(b), cookie = b.cookies(), other = Start(f), otherCookie = f.cookies();
  const auto made = std::chrono::steady_clock::now();
  // Counted in whole seconds from the second the form was made.
  plat_test::WaitUntil([&] { return std::chrono::steady_clock::now() - made > std::chrono::milliseconds(5100); },
                       std::chrono::seconds(8));
  std::string tampered = other;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  const Reply forged = Login(f, tampered, "2003", "2003");
  EXPECT_EQ(forged.status, 403);
  EXPECT_HAS(forged.body, "unknown or has ended");
  EXPECT_EQ(f.cookies(), otherCookie);
  const Reply again = Login(b, id, user, user);
  EXPECT_EQ(again.status, 200);
  EXPECT_HAS(again.body, "The login form was open too long. Log in again.");
  EXPECT_HAS(again.body, "document.login1.mailbox.value = \"" + user + "\"");
  const std::string next = webhost_test::InputValue(again.body, "f_sessionid");
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, id);
  EXPECT_NE(b.cookies(), cookie);
  // The failures before it are kept: a wrong password typed into it is the
  // fourth, and the one after it waits its turn.
  EXPECT_HAS(Login(b, next, user, "wrong").body, "doAlert");
  const std::string last = Start(b);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_HAS(Login(b, last, user, "wrong").body, "doAlert");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  host.Stop();
}

// A cookie an attacker planted in the victim's browser before the login is
// worth nothing after it; a session is bound to its scheme.
TEST_F(WebmailHostTest, ALoginRenewsTheCookieAndASessionKeepsToItsScheme) {
  Browser attacker(port(), "Same/1.0"), victim(port(), "Same/1.0");
  ASSERT_EQ(attacker.Get("/lvwm/main.asp?locale=en").status, 200);
  const std::string planted = attacker.cookies().substr(6);
  victim.SetCookie("WMSID", planted);
  // The victim's frames load with the planted cookie: its login form is the attacker's.
  victim.Get("/lvwm/navbar.asp");
  const std::string id = webhost_test::InputValue(victim.Get("/lvwm/content.asp").body, "f_sessionid");
  ASSERT_FALSE(id.empty());
  ASSERT_HAS(Login(victim, id, "1234", "1234").body, "dataarea.asp");
  EXPECT_NE(victim.cookies().substr(6), planted);
  const Reply stolen = attacker.Get("/lvwm/dataarea.asp");
  EXPECT_LACKS(stolen.body, "Fax from 555 0101");
  EXPECT_LACKS(attacker.Get("/lvwm/topbar.asp").body, "Mailbox 1234");
  EXPECT_HAS(victim.Get("/lvwm/dataarea.asp").body, "Fax from 555 0101");

  // A session made over plain HTTP is not taken over TLS.
  Browser plain(port(), "Plain");
  ASSERT_EQ(plain.Get("/lvwm/main.asp?locale=en").status, 200);
  EXPECT_EQ(plain.Get("/lvwmsecure/navbar.asp", true, tlsPort()).status, 403);
  EXPECT_EQ(plain.Get("/lvwm/navbar.asp").status, 200);
}

// What another site asks the browser for changes nothing; the pages' own
// requests still do, and so does a POST without any of the signals (the
// session cookie never goes with another site's form), but not a GET.
TEST_F(WebmailHostTest, PagesThatChangeStateRefuseCrossSiteRequests) {
  Browser b(port(), "Owner");
  ASSERT_HAS(Login(b, Start(b), "2002", "2002").body, "dataarea.asp");
  b.Get("/lvwm/dataarea.asp");
  const int before = ServerCount("2002", "2002");
  ASSERT_GT(before, 0);
  const std::string own = "http://127.0.0.1:" + std::to_string(port());
  struct Case {
    const char* what;
    std::string header;
  };
  const std::vector<Case> foreign = {
      {"the browser says another site", "Sec-Fetch-Site: cross-site"},
      {"the browser says a sibling site", "Sec-Fetch-Site: same-site"},
      {"a foreign origin", "Origin: http://evil.example"},
      {"an opaque origin", "Origin: null"},
      {"a foreign referrer", "Referer: http://evil.example/page.html"},
      {"the same host on another port", "Origin: http://127.0.0.1:1"},
      {"the same host over the other scheme", "Origin: https://127.0.0.1:" + std::to_string(port())},
      {"no sign of where it comes from", ""},
  };
  for (const Case& c : foreign) {
    SCOPED_TRACE(c.what);
    b.SetExtraHeader(c.header);
    const Reply del = b.Get("/lvwm/delete.asp?CheckboxIDs=1");
    EXPECT_EQ(del.status, 403);
    EXPECT_HAS(del.body, "another site");
    EXPECT_EQ(b.Get("/lvwm/set_cookie.asp?CookieKey=PLAYERCHOICE&CookieStr=VBK").status, 403);
    EXPECT_EQ(b.Get("/lvwm/logout.asp").status, 403);
    EXPECT_EQ(b.Post("/lvwm/login.asp", "f_password=1&f_playerchoice=&f_sessionid=x&f_mailbox=1").status, 403);
    // Reading pages is not refused.
    EXPECT_EQ(b.Get("/lvwm/navbar.asp").status, 200);
  }
  EXPECT_EQ(ServerCount("2002", "2002"), before);
  b.SetExtraHeader("Sec-Fetch-Site: cross-site");
  EXPECT_HAS(b.Get("/lvwm/dataarea.asp").body, "Fax from 555 0101") << "still logged in";
  for (const std::string& header :
       {std::string("Sec-Fetch-Site: same-origin"), "Referer: " + own + "/lvwm/buttonbar.asp", "Origin: " + own}) {
    SCOPED_TRACE(header);
    b.SetExtraHeader(header);
    EXPECT_EQ(b.Get("/lvwm/set_cookie.asp?CookieKey=PLAYERCHOICE&CookieStr=VBK").status, 200);
  }
  b.SetExtraHeader("Sec-Fetch-Site: same-origin");
  EXPECT_HAS(b.Get("/lvwm/delete.asp?CheckboxIDs=1,").body, "refresh.asp");
  EXPECT_EQ(ServerCount("2002", "2002"), before - 1);
  b.Get("/lvwm/refresh.asp");
  b.Get("/lvwm/dataarea.asp");
  b.SetExtraHeader("");
  EXPECT_HAS(b.Post("/lvwm/delete.asp", "CheckboxIDs=1,").body, "refresh.asp");
  EXPECT_EQ(ServerCount("2002", "2002"), before - 2);
}

TEST_F(WebmailHostTest, LoggedInSessionsAreBoundedAndVisitorsNeverEndThem) {
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  o.maxSessions = 1;
  plat::web::WebHost small(o);
  std::string error;
  ASSERT_TRUE(small.Start(&error)) << error;
  Browser a(small.port(), "A"), b(small.port(), "B"), c(small.port(), "C");
  const std::string idA = Start(a), idB = Start(b), idC = Start(c);
  ASSERT_HAS(Login(b, idB, "1234", "1234").body, "dataarea.asp");
  // No room for a second logged-in session: the login says so.
  const Reply full = Login(c, idC, "5678", "5678");
  EXPECT_EQ(full.status, 503);
  EXPECT_HAS(full.body, "errorText");
  // Visitors who come later never end it, and the first one's form stays good.
  for (int i = 0; i < 50; ++i) {
    Browser visitor(small.port(), "Visitor-" + std::to_string(i));
    ASSERT_FALSE(Start(visitor).empty());
  }
  EXPECT_HAS(b.Get("/lvwm/dataarea.asp").body, "Fax from 555 0101");
  EXPECT_EQ(a.Get("/lvwm/navbar.asp").status, 200);
  b.SetExtraHeader(kOwnPage);
  b.Get("/lvwm/logout.asp");
  EXPECT_HAS(Login(a, idA, "5678", "5678").body, "dataarea.asp");
  small.Stop();
}

TEST_F(WebmailHostTest, SessionsOfOneMailboxAndOfOneAddressAreBounded) {
  plat::web::HostOptions o = webmail::Options();
  o.port = 0;
  o.tlsPort = -1;
  o.maxSessionsPerMailbox = 2;
  o.maxSessionsPerAddress = 3;
  plat::web::WebHost small(o);
  std::string error;
  ASSERT_TRUE(small.Start(&error)) << error;
  const auto refused = [](const Reply& r) {
    EXPECT_EQ(r.status, 429);
    EXPECT_HAS(r.body, "The voice mail server does not take this login now.");
    EXPECT_FALSE(r.Header("Retry-After").empty());
    EXPECT_LACKS(r.Header("Set-Cookie"), "WMSID=");
  };
  // Logins of one mailbox at once: two get in, however they meet.
  Mailbox("2001");
  std::vector<std::unique_ptr<Browser>> browsers;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    browsers.push_back(std::make_unique<Browser>(small.port(), "Same-" + std::to_string(i)));
    ids.push_back(Start(*browsers.back()));
  }
  std::vector<Reply> replies(browsers.size());
  {
    std::vector<std::thread> logins;
    for (size_t i = 0; i < browsers.size(); ++i)
      logins.emplace_back([&, i] { replies[i] = Login(*browsers[i], ids[i], "2001", "2001"); });
    for (auto& t : logins) t.join();
  }
  std::vector<size_t> in;
  for (size_t i = 0; i < replies.size(); ++i) {
    if (replies[i].body.find("dataarea.asp") != std::string::npos)
      in.push_back(i);
    else
      refused(replies[i]);
  }
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(browsers[in[0]]->Get("/lvwm/dataarea.asp").status, 200);
  // The address has a third place, for another mailbox; a fourth session of it is refused.
  Browser third(small.port(), "Third"), fourth(small.port(), "Fourth"), elsewhere(small.port(), "Elsewhere");
  elsewhere.SetFrom("127.0.0.2");
  ASSERT_HAS(Login(third, Start(third), "1234", "1234").body, "dataarea.asp");
  const std::string fourthId = Start(fourth);
  refused(Login(fourth, fourthId, "5678", "5678"));
  ASSERT_HAS(Login(elsewhere, Start(elsewhere), "5678", "5678").body, "dataarea.asp");
  // A login refused for room is no failed guess: its address is not held back for it.
  Browser late(small.port(), "Late");
  late.SetFrom("127.0.0.3");
  const std::string lateId = Start(late);
  for (int i = 0; i < 8; ++i) refused(Login(late, lateId, "2001", "2001"));
  ASSERT_HAS(Login(late, lateId, "1234", "1234").body, "dataarea.asp");
  // A session that ends gives its place back.
  browsers[in[0]]->SetExtraHeader(kOwnPage);
  browsers[in[0]]->Get("/lvwm/logout.asp");
  EXPECT_TRUE(plat_test::WaitUntil(
      [&] { return Login(fourth, fourthId, "5678", "5678").body.find("dataarea.asp") != std::string::npos; }));
  small.Stop();
}

}  // namespace
