// The script pages' side of the web host. A site hands the host its page
// table (ScriptSite): each page drives the browser session's automation
// object through its dispatch methods, between OnStartPage and OnEndPage,
// and what the object writes to the response interface
// (platform/script_context.h) becomes the page. The host checks a page's
// method, fields and origin and finds its session; it knows no page by name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/automation.h"
#include "platform/http_message.h"

namespace plat {
namespace web {

struct ScriptSite;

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
  // Sessions whose objects are made from the ProgID `progId`.
  SessionStore(const SessionLimits& limits, std::string progId) : limits_(limits), progId_(std::move(progId)) {}
  enum class Made { kOk, kFull, kNoObject };
  std::shared_ptr<BrowserSession> Create(const std::string& agent, bool secure, const std::string& address, Made* made);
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
  // How many ended sessions have gone (their objects with them) since the
  // last call.
  size_t TakeGone();

 private:
  using Map = std::map<std::string, std::shared_ptr<BrowserSession>>;
  bool Ended(const BrowserSession& session, int64_t now) const;
  // Takes the session out of the counts and the map (under the lock); one
  // that `ends` is watched until it has gone (TakeGone).
  std::shared_ptr<BrowserSession> Remove(Map::iterator it, bool ends = true);
  SessionLimits limits_;
  std::string progId_;
  mutable std::mutex lock_;
  Map sessions_;
  size_t loggedIn_ = 0;
  std::map<std::string, size_t> anonymousByAddress_;
  std::vector<std::weak_ptr<BrowserSession>> ending_;  // ended, perhaps still held by a page
};

// The page of one HTTP error: status line text and a short page that says
// what happened in words of its own (nothing of the request is repeated),
// with the site's link to its start page.
void ErrorResponse(const ScriptSite& site, int status, const std::string& text, HttpResponse* out);

struct PageContext {
  const HttpRequest& request;
  HttpResponse* response;
  SessionStore& sessions;
  std::string serverName;
  std::vector<std::string> siteHosts;  // the names the site is addressed by, for CrossSite
  const ScriptSite& site;
};

enum PageMethods : unsigned { kGet = 1, kPost = 2 };

// A page of a session: refused unless the browser's session is known, the
// method is one of `methods`, every field is one of `fields` and the
// `required` ones are there, and (for one that changes state) the request
// comes from the site itself. `run` is called with the session's pages held.
struct ScriptPage {
  const char* name;
  unsigned methods;
  std::initializer_list<const char*> fields;    // every field it takes
  std::initializer_list<const char*> required;  // of those, the ones it needs
  void (*run)(PageContext&, BrowserSession&, IDispatch*);
  bool changesState = false;  // refused when another site asks for it
};

// A page that is only read and may come before any session (the start
// page): GET or HEAD, no form, query fields among `fields` only. `run`
// finds or makes its session itself.
struct StartPage {
  const char* name;
  std::initializer_list<const char*> fields;
  void (*run)(PageContext&);
};

struct ScriptSite {
  std::string sessionProgId;  // the automation object of each browser session
  std::string sessionCookie;  // the cookie that names a browser's session
  const StartPage* startPages = nullptr;
  size_t startPageCount = 0;
  const ScriptPage* pages = nullptr;
  size_t pageCount = 0;
  // The site's root sends the browser to "/<alias>/<rootPage>" when this
  // gives an alias of a folder of the site (read at every such request).
  std::function<std::string()> rootAlias;
  std::string rootPage, rootLinkText;
  // The link every error page ends with; none when the page is empty.
  std::string errorLinkPage, errorLinkText;
};

// Asks a session's object whether its mailbox is open (its pages held).
bool ObjectLoggedIn(IDispatch* object);

// A Set-Cookie line (Path=/, HttpOnly, SameSite=Lax; Secure over TLS;
// kept a year when `persistent`).
std::string CookieLine(const std::string& name, const std::string& value, bool secure, bool persistent);
// The site's session cookie's line, and the one that makes the browser forget it.
std::string SessionCookieLine(const ScriptSite& site, const std::string& value, bool secure);
std::string EndedSessionCookieLine(const ScriptSite& site, bool secure);

// Calls the object's method `name` by dispatch.
HRESULT CallMethod(IDispatch* object, const char* name, const std::vector<Variant>& args = {},
                   Variant* result = nullptr);
// One page of a session: OnStartPage, the calls, OnEndPage; what the object
// wrote becomes the response. False when OnStartPage fails.
bool RunPage(IDispatch* object, HttpResponse* out, const std::function<void(IDispatch*)>& calls);

// The User-Agent the request came with, cut at 512 bytes.
std::string AgentOf(const HttpRequest& request);
// The session of the request's cookie, made by this browser on this scheme;
// null otherwise.
std::shared_ptr<BrowserSession> SessionOf(PageContext& context);

}  // namespace web
}  // namespace plat
