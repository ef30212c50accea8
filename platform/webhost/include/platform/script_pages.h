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
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/automation.h"
#include "platform/http_message.h"

namespace plat {
namespace web {

struct ScriptSite;

// One browser session: its cookie, the web session ID handed to its
// automation object, and the object. Its pages run one at a time. Only a
// session that has logged in is kept by the host; before that, the browser
// carries the session's few facts in a signed cookie and login form ID, and
// each page makes the session again with a fresh object.
struct BrowserSession : std::enable_shared_from_this<BrowserSession> {
  std::string cookie;  // the store's key: changed by the store only, under its lock
  std::string webSessionId;
  std::string agent;    // the User-Agent it was made for
  std::string state;    // what the site keeps before the login (a few letters)
  bool secure = false;  // used over TLS only, or over plain HTTP only
  bool stored = false;  // kept by the store (logged in): under the store's lock
  std::atomic<bool> loggedIn{false};
  std::string mailbox;  // the one it logged in to: set once, before the store keeps it
  // Its place among the sessions of its mailbox and its client address;
  // let go after the object, with the memory of its mailbox.
  std::shared_ptr<void> place;
  plat::RefPtr<plat::IDispatch> object;
  std::mutex pages;
  std::atomic<int64_t> lastSeen{0};
  std::atomic<bool> largeBody{false};  // a form beyond the host's body limit is coming
  // Frames that go first: once `trigger` is next asked for (within
  // `armedMs`), the session's other pages wait, suspended on no thread,
  // until each of `pages` has been asked for too or `waitMs` have passed,
  // so the frames a page loads at once are not held up behind a long one.
  void GoFirstAfter(std::string trigger, std::vector<std::string> pages, int64_t armedMs, int64_t waitMs) {
    std::lock_guard<std::mutex> g(first.lock);
    first.trigger = std::move(trigger);
    first.pages = std::move(pages);
    first.armedUntil = SteadyMs() + armedMs;
    first.waitMs = waitMs;
  }
  struct FirstPages {
    std::mutex lock;
    std::string trigger;
    std::vector<std::string> pages, due;
    int64_t armedUntil = 0, waitMs = 0, until = 0;
    std::vector<std::function<void()>> held;  // the waiting requests, to go on
  } first;
  static int64_t SteadyMs();
};

struct SessionLimits {
  size_t maxSessions = 1000;  // logged in
  unsigned idleSeconds = 20 * 60;
  // How long the signed cookie and login form of a session that has not
  // logged in stay good.
  unsigned preLoginSeconds = 180;
  // Live sessions of one mailbox, and of one client address, logins on
  // their way among them: each holds its mailbox's list in memory.
  unsigned maxSessionsPerMailbox = 8;
  unsigned maxSessionsPerAddress = 512;
  unsigned ipv6PrefixBits = 64;  // IPv6 clients count by this prefix
  std::function<int64_t()> preLoginClock;  // seconds; unset, the steady clock
};

class SessionStore {
 public:
  // Sessions whose objects are made from the ProgID `progId`; the key that
  // signs what browsers carry before the login is drawn for this store.
  SessionStore(const SessionLimits& limits, std::string progId);
  enum class Made { kOk, kNoObject };
  // A new session that has not logged in, with a fresh object, carrying
  // `state` (letters, digits, '_' and '-'; at most 32); kept nowhere.
  std::shared_ptr<BrowserSession> Create(const std::string& agent, bool secure, const std::string& state, Made* made);
  // A logged-in session (and marks it seen); null for an unknown cookie.
  std::shared_ptr<BrowserSession> Find(const std::string& cookie);
  // The session a cookie (or, with `formId`, a login form's ID) that this
  // store signed for this agent and scheme stands for, still good, with a
  // fresh object; null otherwise.
  std::shared_ptr<BrowserSession> Resume(const std::string& token, bool formId, const std::string& agent, bool secure,
                                         Made* made = nullptr);
  // Whether the token stands for such a session, without making it: its
  // state, its web session ID and the nonce they share.
  bool Check(const std::string& token, bool formId, const std::string& agent, bool secure, std::string* state,
             std::string* webSessionId, std::string* nonce) const;
  // Whether a cookie and a login form's ID that this store signed for this
  // agent and scheme, for one session, have outlived their time: the
  // session's state then. A form left open too long is told so, and a
  // forged or another browser's one is not.
  bool Lapsed(const std::string& cookie, const std::string& formId, const std::string& agent, bool secure,
              std::string* state) const;
  // Whether this store signed the login form's ID for this agent and
  // scheme, however old and whether or not it has logged in since.
  bool Signed(const std::string& formId, const std::string& agent, bool secure) const;
  // The same as Lapsed of a login form alone, as the secure login posts
  // it to the TLS listener, without the plain pages' cookie.
  bool LapsedForm(const std::string& formId, const std::string& agent, bool secure, std::string* state) const;
  // Whether one more session may log in.
  bool RoomToLogIn() const;
  // A place for one more session of `mailbox` from `address`, held until
  // its last copy goes; null when either has as many as it may. Taken once
  // the login has succeeded, so that guesses on their way hold none.
  std::shared_ptr<void> Place(const std::string& mailbox, const std::string& address);
  // Whether Place would give one now.
  bool HasPlace(const std::string& mailbox, const std::string& address) const;
  // The session has logged in: it is kept among the logged-in ones, used on
  // the scheme `secure` says, under a new cookie (any it came with is no
  // longer known); the new cookie, "" when the session had ended. The login
  // form and cookie it came with are spent: the same form posted again (a
  // reload of the login's answer after the logout) logs nobody in.
  std::string LoggedIn(BrowserSession& session, bool secure);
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
  int64_t PreLoginNow() const;
  std::shared_ptr<BrowserSession> Make(const std::string& agent, bool secure, const std::string& facts,
                                       const std::string& state, Made* made);
  std::string Sign(char kind, bool secure, const std::string& agent, const std::string& facts) const;
  bool Spent(const std::string& nonce) const;
  void Spend(const std::string& facts);
  SessionLimits limits_;
  std::string progId_;
  unsigned char key_[32];
  mutable std::mutex lock_;
  Map sessions_;
  // The nonces of the forms that have logged in, while their forms would
  // still be good, the oldest first.
  std::unordered_map<std::string, int64_t> spent_;
  std::deque<std::pair<std::string, int64_t>> spentOrder_;
  std::vector<std::weak_ptr<BrowserSession>> ending_;  // ended, perhaps still held by a page
  struct Places;
  std::shared_ptr<Places> places_;  // shared with the places, which may outlive the store
};

// The page of one HTTP error: status line text and a short page that says
// what happened in words of its own (nothing of the request is repeated),
// with the site's link to its start page.
void ErrorResponse(const ScriptSite& site, int status, const std::string& text, HttpResponse* out);

class KeptPages;

struct PageContext {
  const HttpRequest& request;
  HttpResponse* response;
  SessionStore& sessions;
  std::string serverName;
  std::vector<std::string> siteHosts;  // the names the site is addressed by, for CrossSite
  const ScriptSite& site;
  KeptPages* kept = nullptr;  // the pages before the login made once for many browsers
  bool ran = false;           // the page ran on its session (not refused before it)
};

// The guard of every way in before a login asks the server: room for one
// more logged-in session, and a place among its mailbox's and its client
// address's; false, with the answer written (503, or 429 with the site's
// text), when there is none. Counts as no failed login.
bool RoomForLogin(PageContext& c, const BrowserSession& s, const std::string& mailbox);
// The session's object has logged in: it takes its place (taken only now,
// so that guesses on their way hold none) and is kept as logged in under a
// new cookie set on the answer. False, with 429 written, when the places
// went to others meanwhile: the session then goes unkept and its object
// logs out with it.
bool KeepLogin(PageContext& c, BrowserSession& s, const std::string& mailbox);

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
  // The largest body the page takes from a logged-in session; 0, and for
  // any other request, the host's own limit.
  size_t maxBody = 0;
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
  // Brings a session that has not logged in, made again with a fresh object
  // for one of its pages, to where its start page left it (what it writes
  // is thrown away); with `toLogIn`, to where its login form is shown.
  void (*resumeSession)(PageContext&, BrowserSession&, bool toLogIn) = nullptr;
  // The field in which the login form carries its web session ID: a form
  // posted to an extension without the session's cookie names its session.
  std::string loginFormField;
  // The page that logs a mailbox in, posted with the mailbox in this field:
  // failed logins slow the next ones of their address and mailbox, and one
  // refused for now is answered 429 with this text (in the session's
  // language).
  std::string loginPage, loginMailboxField;
  std::function<std::string(const std::string& language)> loginRefusedText;
  // The text of a login refused for now by the failures before it, which
  // may come again after `seconds`; loginRefusedText's when unset.
  std::function<std::string(const std::string& language, unsigned seconds)> loginWaitText;
  // Answers a login posted from a form of this browser that has outlived
  // its time (its session's state given), in place of the page that says
  // the session is unknown.
  void (*lapsedLogin)(PageContext&, const std::string& state) = nullptr;
  // The text of the 503 that a session with as many pages waiting as it
  // may gets, in its language; the host's own words when unset.
  std::function<std::string(const std::string& language)> sessionBusyText;
  // What the pages before the login read of a request beyond the session's
  // language and web session ID, the server's name and the scheme (the
  // site's own cookies). Given it, such a page read without fields is made
  // once a second for each key and language and served from there, each
  // browser's web session ID put in; unset, each is made afresh.
  std::function<std::string(const HttpRequest&)> preLoginKey;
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
// The session of the request's cookie, made by this browser on this scheme:
// a logged-in one, or (with `preLogin`) one that has not logged in, made
// again and resumed; null otherwise.
std::shared_ptr<BrowserSession> SessionOf(PageContext& context, bool preLogin = true);

}  // namespace web
}  // namespace plat
