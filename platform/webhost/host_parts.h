// The pieces of the web host behind WebHost: the site's folders as the
// configuration store holds them, the browser sessions with their automation
// objects, the script pages, the static files and the extension libraries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http.h"
#include "platform/automation.h"
#include "platform/script_pages.h"
#include "platform/web_extension.h"

namespace plat {
namespace web {

constexpr const char kEventSource[] = "WebHost";

// Access bits of a folder.
constexpr uint32_t kAccessRead = 1, kAccessExecute = 4, kAccessScript = 512;
constexpr uint32_t kSslRequired = 8;

struct VirtualDir {
  bool found = false;
  std::string path;
  uint32_t access = 0;
  uint32_t ssl = 0;
};

// "<store key>\W3SVC\<site>" and its folders, each read again once its
// last read is older than a second. No store key: no site.
class SiteTable {
 public:
  SiteTable(std::string storeKey, int site) : storeKey_(std::move(storeKey)), site_(site) {}
  VirtualDir Root() { return Lookup(""); }
  VirtualDir Alias(const std::string& alias) { return Lookup(alias); }
  std::string SiteValue(const std::string& name) const;
  // The first "ip:port:host" entry of a bindings list: its address (may be
  // empty) and port; false when there is none with a port.
  static bool FirstBinding(const std::string& list, std::string* ip, int* port);
  static bool IsAliasName(const std::string& alias);

 private:
  VirtualDir Lookup(const std::string& alias);
  std::string KeyOf(const std::string& alias) const;
  std::string storeKey_;
  int site_;
  std::mutex lock_;
  struct Entry {
    VirtualDir dir;
    std::chrono::steady_clock::time_point readAt;
  };
  std::map<std::string, Entry> cache_;
};

int64_t NowMs();

// Failed logins per client address and per mailbox. After a few failures an
// address waits longer before each next attempt (1 s, doubling to 30 s), and
// attempts at a mailbox that keeps failing come a second apart: one turn
// for the addresses that failed, another for those that did not. A wait
// longer than 10 s is not waited: the login is refused for now.
class LoginThrottle {
 public:
  struct Verdict {
    int64_t waitMs = 0;
    bool refused = false;
  };
  Verdict Admit(const std::string& mailbox, const std::string& address, int64_t now);
  void Result(const std::string& mailbox, const std::string& address, bool loggedIn, int64_t now);

 private:
  struct Record {
    unsigned failures = 0;
    int64_t lastFailure = 0;
  };
  struct Mailbox : Record {
    int64_t nextSuspect = 0, nextClean = 0;
  };
  std::mutex lock_;
  std::map<std::string, Record> addresses_;
  std::map<std::string, Mailbox> mailboxes_;
};
// 128 random bits as 32 hexadecimal digits; "" when the system has none.
std::string RandomToken();

// Whether the browser says the request comes from another site: by
// Sec-Fetch-Site, else by Origin or Referer against the hosts the site is
// addressed by. A request without any of them is the site's own only when it
// is a POST.
// `handOver`: the secure login's step from the plain pages to the TLS
// listener of the same host, which the browser counts as another site.
bool CrossSite(const HttpRequest& request, const std::vector<std::string>& hosts, bool handOver);

// Runs the site's script page `name` (any case); false when it has no such page.
bool RunScriptPage(const std::string& name, PageContext& context);

// Serves a file below `folder`; false when there is none to serve.
bool ServeFile(const std::string& folder, const std::vector<std::string>& segments, HttpResponse* out);

// Calls the extension library registered for `name` under `extensionsKey`
// with the request; false when none is registered or it cannot be loaded.
bool RunExtension(const std::string& extensionsKey, const std::string& name, const HttpRequest& request,
                  BrowserSession* session, const std::string& serverName, const ScriptSite& site, HttpResponse* out);

}  // namespace web
}  // namespace plat
