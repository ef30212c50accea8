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
#include "platform/web_extension.h"

namespace plat {
namespace web {

constexpr const char kWebHostKey[] = "SOFTWARE\\WebHost";
constexpr const char kExtensionsKey[] = "SOFTWARE\\WebHost\\Extensions";
constexpr const char kSessionProgId[] = "Brisko.LVWMCtrl.001";
constexpr const char kSessionCookie[] = "WMSID";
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

// "SOFTWARE\WebHost\W3SVC\<site>" and its folders, each read again once its
// last read is older than a second.
class SiteTable {
 public:
  explicit SiteTable(int site) : site_(site) {}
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
  int site_;
  std::mutex lock_;
  struct Entry {
    VirtualDir dir;
    std::chrono::steady_clock::time_point readAt;
  };
  std::map<std::string, Entry> cache_;
};

// One browser session: its cookie, the web session ID handed to its
// automation object, and the object. Its pages run one at a time.
struct BrowserSession {
  std::string cookie;  // the store's key: changed by the store only, under its lock
  std::string webSessionId;
  std::string agent;    // the User-Agent it was made for
  std::string address;  // the client address it was made from
  bool secure = false;  // made over TLS: used over TLS only, and the other way round
  std::atomic<bool> loggedIn{false};
  plat::RefPtr<plat::IDispatch> object;
  std::mutex pages;
  std::atomic<int64_t> lastSeen{0};
};

struct SessionLimits {
  size_t maxSessions = 1000;  // logged in
  unsigned idleSeconds = 20 * 60;
  // Sessions that never logged in are kept apart and short: when there are
  // as many as these bounds allow, the one seen least recently (of the same
  // client address first) ends for the new one.
  size_t maxAnonymous = 1000;
  size_t maxAnonymousPerAddress = 64;
  unsigned anonymousIdleSeconds = 180;
};

class SessionStore {
 public:
  explicit SessionStore(const SessionLimits& limits) : limits_(limits) {}
  enum class Made { kOk, kFull, kNoObject };
  std::shared_ptr<BrowserSession> Create(const std::string& agent, bool secure, const std::string& address,
                                         Made* made);
  // A live session (and marks it seen); null for an unknown cookie.
  std::shared_ptr<BrowserSession> Find(const std::string& cookie);
  // Whether one more session may log in.
  bool RoomToLogIn() const;
  // The session has logged in: it counts among the logged-in ones, under a
  // new cookie (the one it came with is no longer known); the new cookie,
  // "" when the session had ended.
  std::string LoggedIn(BrowserSession& session);
  // Ends the session at once: its cookie is no longer known, and its object
  // goes with the last page that holds it.
  void End(BrowserSession& session);
  size_t Expire();
  void Clear();
  size_t Count() const;

 private:
  using Map = std::map<std::string, std::shared_ptr<BrowserSession>>;
  bool Ended(const BrowserSession& session, int64_t now) const;
  // Takes the session out of the counts and the map (under the lock).
  std::shared_ptr<BrowserSession> Remove(Map::iterator it);
  SessionLimits limits_;
  mutable std::mutex lock_;
  Map sessions_;
  size_t loggedIn_ = 0;
  std::map<std::string, size_t> anonymousByAddress_;
};

int64_t NowMs();
// 128 random bits as 32 hexadecimal digits; "" when the system has none.
std::string RandomToken();

// The page of one HTTP error: status line text and a short page that says
// what happened in words of its own (nothing of the request is repeated).
void ErrorResponse(int status, const std::string& text, HttpResponse* out);

struct PageContext {
  const HttpRequest& request;
  HttpResponse* response;
  SessionStore& sessions;
  std::string serverName;
  std::vector<std::string> siteHosts;  // the names the site is addressed by, for CrossSite
};

std::string SessionCookieLine(const std::string& value, bool secure);

// Whether the browser says the request comes from another site: by
// Sec-Fetch-Site, else by Origin or Referer against the hosts the site is
// addressed by. A request without any of them is taken as the site's own.
// `handOver`: the secure login's step from the plain pages to the TLS
// listener of the same host, which the browser counts as another site.
bool CrossSite(const HttpRequest& request, const std::vector<std::string>& hosts, bool handOver);

// Asks a session's object whether its mailbox is open (its pages held).
bool ObjectLoggedIn(IDispatch* object);

// Runs the script page `name` (any case); false when there is no such page.
bool RunScriptPage(const std::string& name, PageContext& context);

// Serves a file below `folder`; false when there is none to serve.
bool ServeFile(const std::string& folder, const std::vector<std::string>& segments, HttpResponse* out);

// Calls the extension library registered for `name` with the request;
// false when none is registered or it cannot be loaded.
bool RunExtension(const std::string& name, const HttpRequest& request, BrowserSession* session,
                  const std::string& serverName, HttpResponse* out);

}  // namespace web
}  // namespace plat
