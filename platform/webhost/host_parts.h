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
  std::string cookie;
  std::string webSessionId;
  std::string agent;  // the User-Agent it was made for
  bool secure = false;
  plat::RefPtr<plat::IDispatch> object;
  std::mutex pages;
  std::atomic<int64_t> lastSeen{0};
};

class SessionStore {
 public:
  SessionStore(size_t maxSessions, unsigned idleSeconds) : max_(maxSessions), idleMs_(idleSeconds * 1000LL) {}
  enum class Made { kOk, kFull, kNoObject };
  std::shared_ptr<BrowserSession> Create(const std::string& agent, bool secure, Made* made);
  // A live session (and marks it seen); null for an unknown cookie.
  std::shared_ptr<BrowserSession> Find(const std::string& cookie);
  size_t Expire();
  void Clear();
  size_t Count() const;

 private:
  size_t max_;
  int64_t idleMs_;
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<BrowserSession>> sessions_;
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
};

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
