// The site's folders and the browser sessions.
#include <chrono>
#include <strings.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <unordered_map>

#include "client_key.h"
#include "host_parts.h"
#include "platform/eventlog.h"
#include "platform/text.h"
#include "platform/object_registry.h"
#include "platform/registry.h"

namespace plat {
namespace web {

int64_t BrowserSession::SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ------------------------------------------------------------------ site

bool SiteTable::IsAliasName(const std::string& alias) {
  // The name becomes the last part of a registry key in KeyOf, so a backslash, which would lead to
  // a deeper key, must not pass.
  if (alias.empty() || alias.size() > 64 || alias == "." || alias == "..") return false;
  for (char c : alias) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string SiteTable::KeyOf(const std::string& alias) const {
  // Site 1 with the alias "mail" gives "<storeKey_>\W3SVC\1\Root\mail"; an empty alias gives the
  // root folder's own key.
  std::string key = storeKey_ + "\\W3SVC\\" + std::to_string(site_) + "\\Root";
  if (!alias.empty()) key += "\\" + alias;
  return key;
}

std::string SiteTable::SiteValue(const std::string& name) const {
  if (storeKey_.empty()) return "";
  auto key = RegKey::Open(Hive::kLocalMachine, storeKey_ + "\\W3SVC\\" + std::to_string(site_));
  if (!key) return "";
  return key->QueryString(name).value_or("");
}

VirtualDir SiteTable::Lookup(const std::string& alias) {
  // The cache goes by the lower-case name, so "Mail" and "mail" share one entry.
  std::string folded = alias;
  std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = cache_.find(folded);
    // An answer is used for one second, a "not found" included, so a change in the registry shows
    // after that time without a read for each request.
    if (it != cache_.end() && now - it->second.readAt < std::chrono::seconds(1)) return it->second.dir;
  }
  VirtualDir dir;
  // The lock is not held while the registry is read. Two threads may read the same alias at once,
  // and the later one's answer stays. A name that is not allowed skips the registry and is kept as
  // not found.
  if (!storeKey_.empty() && (alias.empty() || IsAliasName(alias))) {
    if (auto key = RegKey::Open(Hive::kLocalMachine, KeyOf(alias))) {
      if (auto path = key->QueryString("Path"); path && !path->empty()) {
        dir.found = true;
        dir.path = *path;
        // The root folder is read only; an alias has the access it was given.
        dir.access = alias.empty() ? kAccessRead : key->QueryDword("AccessFlags").value_or(kAccessRead);
        dir.ssl = alias.empty() ? 0 : key->QueryDword("AccessSSLFlags").value_or(0);
      }
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  if (cache_.size() > 256) cache_.clear();  // names that were asked for and are not there
  cache_[folded] = Entry{dir, now};
  return dir;
}

// Takes the first entry with a usable port from a list of "ip:port:host" parted by semicolons. For
// "x:0:;:8080:www" the first entry fails on port 0, and the second gives an empty `ip` and 8080.
// When it returns false, `ip` and `port` are left as they were.
bool SiteTable::FirstBinding(const std::string& list, std::string* ip, int* port) {
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string entry = list.substr(start, end - start);
    const size_t first = entry.find(':');
    const size_t second = first == std::string::npos ? std::string::npos : entry.find(':', first + 1);
    if (first != std::string::npos) {
      const std::string portText =
          entry.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
      char* rest = nullptr;
      const long p = std::strtol(portText.c_str(), &rest, 10);
      // The number must fill the whole field, so "80x" is refused. A number too large for strtol
      // comes back as the greatest long and fails the range test.
      if (!portText.empty() && rest && *rest == '\0' && p > 0 && p < 65536) {
        *ip = entry.substr(0, first);
        *port = static_cast<int>(p);
        return true;
      }
    }
    // Steps past the semicolon; after the last entry this is beyond the end, which stops the loop.
    start = end + 1;
  }
  return false;
}

// -------------------------------------------------------------- sessions

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Gives 128 random bits as 32 lower-case hex digits, the form that Find and SplitToken demand. An
// empty string means the system gave no randomness, and callers must treat it as a failure.
std::string RandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may give fewer bytes than asked, so the loop goes on from where it stopped.
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 15]);
  }
  return token;
}

namespace {

bool IsHex(const std::string& text, size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    // Upper case is refused because the tokens are written in lower case; each value has just one
    // accepted spelling.
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool IsStateText(const std::string& text) {
  // An empty state is fine. A dot is not, since it parts the fields of a token.
  if (text.size() > 32) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string Hex(const unsigned char* bytes, size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

// Equal in a time that does not depend on where they differ.
bool SameText(const std::string& a, const std::string& b) {
  // An early answer here tells only the length. Sign gives "" when it fails, which never equals
  // the 64 digits that SplitToken demands.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Counts of the logins held per mailbox and per client address, under a lock of their own. The
// store and every slip from Place share it, so a slip may outlive the store.
struct SessionStore::Places {
  std::mutex lock;
  std::unordered_map<std::string, unsigned> mailboxes, addresses;
  static void Drop(std::unordered_map<std::string, unsigned>& counts, const std::string& name) {
    auto it = counts.find(name);
    // A count that reaches zero is erased, so the maps hold only names in use.
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  }
};

SessionStore::SessionStore(const SessionLimits& limits, std::string progId)
    : limits_(limits), progId_(std::move(progId)), places_(std::make_shared<Places>()) {
  size_t got = 0;
  // Each store draws its own key, so a login cookie or form ID from before a restart no longer
  // passes.
  while (got < sizeof key_) {
    const ssize_t n = getrandom(key_ + got, sizeof key_ - got, 0);
    if (n <= 0) std::abort();  // no key, no way to tell a forged login form
    got += static_cast<size_t>(n);
  }
}

// What a browser carries before the login is "<nonce>.<issued>.<state>"
// and an HMAC of it with the store's key, bound to the browser's agent and
// scheme; the cookie and the login form's ID have MACs of different kinds,
// so that neither stands for the other.
std::string SessionStore::Sign(char kind, bool secure, const std::string& agent, const std::string& facts) const {
  // For a cookie over a secure connection this is "cs", the agent and the facts, one to a line.
  // The facts hold no newline, so the last one always marks where they begin, whatever the agent
  // contains.
  const std::string text = std::string(1, kind) + (secure ? "s" : "p") + "\n" + agent + "\n" + facts;
  unsigned char mac[32];
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_, sizeof key_, text.data(), text.size(), mac) < 0) return "";
  return Hex(mac, sizeof mac);
}

int64_t SessionStore::PreLoginNow() const { return limits_.preLoginClock ? limits_.preLoginClock() : NowSeconds(); }

bool SessionStore::Ended(const BrowserSession& session, int64_t now) const {
  // Idle time must exceed the limit: with 1200 seconds, 1200000 ms is still alive and 1200001 ms
  // is over.
  return now - session.lastSeen.load() > int64_t(limits_.idleSeconds) * 1000;
}

// Builds a session that is not in the map yet; LoggedIn puts it there. The same facts, agent and
// scheme give the same cookie and form ID, which lets Resume rebuild a session the store never
// kept.
std::shared_ptr<BrowserSession> SessionStore::Make(const std::string& agent, bool secure, const std::string& facts,
                                                   const std::string& state, Made* made) {
  auto session = std::make_shared<BrowserSession>();
  const std::string cookieMac = Sign('c', secure, agent, facts), formMac = Sign('f', secure, agent, facts);
  session->cookie = facts + "." + cookieMac;
  session->webSessionId = facts + "." + formMac;
  session->agent = agent;
  session->state = state;
  session->secure = secure;
  session->lastSeen = NowMs();
  // The MACs are tested first, so no object is created for a session that could not be signed.
  if (cookieMac.empty() || formMac.empty() ||
      Failed(CreateObject(progId_, kIID_IDispatch, session->object.OutVoid())) || !session->object) {
    EventEntry entry;
    entry.source = kEventSource;
    entry.strings = {"The web session object " + progId_ + " could not be made."};
    WriteEvent(entry);
    if (made) *made = Made::kNoObject;
    return nullptr;
  }
  if (made) *made = Made::kOk;
  return session;
}

std::shared_ptr<BrowserSession> SessionStore::Create(const std::string& agent, bool secure, const std::string& state,
                                                     Made* made) {
  const std::string nonce = RandomToken();
  if (nonce.empty()) {
    if (made) *made = Made::kNoObject;
    return nullptr;
  }
  char issued[24];
  // The time is written in hex: 1000 seconds becomes "3e8". Check and Spend read it back in base
  // 16.
  std::snprintf(issued, sizeof issued, "%llx", static_cast<unsigned long long>(PreLoginNow()));
  // A state with other characters is dropped, not refused; a dot in it would give the token a
  // fifth part and SplitToken would turn it away.
  const std::string kept = IsStateText(state) ? state : "";
  return Make(agent, secure, nonce + "." + issued + "." + kept, kept, made);
}

namespace {

// The parts of "<nonce>.<issued>.<state>.<mac>"; false when it is not of that form.
bool SplitToken(const std::string& token, std::vector<std::string>* parts) {
  // A valid token has at most 32 + 15 + 32 + 64 digits and letters and 3 dots, 146 in all, so
  // longer input is not worth splitting.
  if (token.size() > 200) return false;
  for (size_t start = 0;;) {
    const size_t dot = token.find('.', start);
    // Parts are appended, so the caller passes an empty vector. Two dots in a row give an empty
    // part, which is how an empty state arrives.
    parts->push_back(token.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const std::vector<std::string>& p = *parts;
  // Fifteen hex digits stay below 2^60, so strtoll cannot overflow on the time.
  return p.size() == 4 && IsHex(p[0], 32) && !p[1].empty() && p[1].size() <= 15 && IsHex(p[1], p[1].size()) &&
         IsStateText(p[2]) && IsHex(p[3], 64);
}

}  // namespace

// Accepts a token only while its MAC fits this agent and scheme, its age is within the limit and
// its nonce is unspent. Spent takes lock_, so this must not be called with that lock held.
bool SessionStore::Check(const std::string& token, bool formId, const std::string& agent, bool secure,
                         std::string* state, std::string* webSessionId, std::string* nonce) const {
  std::vector<std::string> parts;
  if (!SplitToken(token, &parts)) return false;
  const std::string facts = parts[0] + "." + parts[1] + "." + parts[2];
  // The MAC is tested before the time and the nonce are used, so those are known to be the store's
  // own.
  if (!SameText(parts[3], Sign(formId ? 'f' : 'c', secure, agent, facts))) return false;
  const int64_t age = PreLoginNow() - std::strtoll(parts[1].c_str(), nullptr, 16);
  if (age < 0 || age > int64_t(limits_.preLoginSeconds) || Spent(parts[0])) return false;
  if (state) *state = parts[2];
  // From a cookie, the matching form ID is computed again with kind 'f', so nothing has to be
  // remembered between page and login.
  if (webSessionId) *webSessionId = formId ? token : facts + "." + Sign('f', secure, agent, facts);
  if (nonce) *nonce = parts[0];
  return true;
}

bool SessionStore::Lapsed(const std::string& cookie, const std::string& formId, const std::string& agent, bool secure,
                          std::string* state) const {
  std::vector<std::string> c, f;
  // Both tokens must come from the same Create, which the shared nonce shows.
  if (!SplitToken(cookie, &c) || !SplitToken(formId, &f) || c[0] != f[0]) return false;
  for (const auto* parts : {&c, &f}) {
    const std::vector<std::string>& p = *parts;
    if (!SameText(p[3], Sign(parts == &f ? 'f' : 'c', secure, agent, p[0] + "." + p[1] + "." + p[2]))) return false;
  }
  const int64_t now = PreLoginNow();
  bool lapsed = false;
  for (const auto* parts : {&c, &f}) {
    const int64_t age = now - std::strtoll((*parts)[1].c_str(), nullptr, 16);
    if (age < 0) return false;
    // One token past its time is enough. With a limit of 600 seconds, 601 has lapsed, while 600
    // still passes in Check.
    lapsed = lapsed || age > int64_t(limits_.preLoginSeconds);
  }
  if (lapsed && state) *state = c[2];
  return lapsed;
}

// Tests form and MAC alone; the age and whether the nonce was spent are left to the caller.
bool SessionStore::Signed(const std::string& formId, const std::string& agent, bool secure) const {
  std::vector<std::string> parts;
  return SplitToken(formId, &parts) &&
         SameText(parts[3], Sign('f', secure, agent, parts[0] + "." + parts[1] + "." + parts[2]));
}

bool SessionStore::LapsedForm(const std::string& formId, const std::string& agent, bool secure,
                              std::string* state) const {
  std::vector<std::string> f;
  // For a form that comes without its cookie. Signed keeps the parts to itself, so the ID is split
  // again here to read the time.
  if (!Signed(formId, agent, secure) || !SplitToken(formId, &f)) return false;
  const int64_t age = PreLoginNow() - std::strtoll(f[1].c_str(), nullptr, 16);
  if (age <= int64_t(limits_.preLoginSeconds)) return false;
  if (state) *state = f[2];
  return true;
}

std::shared_ptr<BrowserSession> SessionStore::Resume(const std::string& token, bool formId, const std::string& agent,
                                                     bool secure, Made* made) {
  // Null with kOk means that the token was refused; null with kNoObject means that it was good but
  // the session could not be made.
  if (made) *made = Made::kOk;
  std::string state;
  if (!Check(token, formId, agent, secure, &state, nullptr, nullptr)) return nullptr;
  // Cutting at the last dot takes the MAC off and leaves the facts that Make signs again.
  const std::string facts = token.substr(0, token.rfind('.'));
  return Make(agent, secure, facts, state, made);
}

std::shared_ptr<BrowserSession> SessionStore::Find(const std::string& cookie) {
  // Only cookies from LoggedIn have this length; a cookie from before the login is longer and is
  // refused without taking the lock.
  if (!IsHex(cookie, 32)) return nullptr;
  std::lock_guard<std::mutex> g(lock_);
  auto it = sessions_.find(cookie);
  if (it == sessions_.end()) return nullptr;
  const int64_t now = NowMs();
  if (Ended(*it->second, now)) return nullptr;  // the sweep takes it
  // Each successful lookup starts the idle time anew.
  it->second->lastSeen = now;
  return it->second;
}

bool SessionStore::RoomToLogIn() const {
  std::lock_guard<std::mutex> g(lock_);
  // The answer may be out of date once the lock is released, and LoggedIn does not test
  // maxSessions itself.
  return sessions_.size() < limits_.maxSessions;
}

namespace {

// One mailbox however its name is typed.
std::string MailboxKey(const std::string& mailbox) {
  std::string name = mailbox;
  plat::TrimBlanks(name);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

unsigned CountOf(const std::unordered_map<std::string, unsigned>& counts, const std::string& name) {
  // Looks up with find, as operator[] would add an entry for each name asked about. The caller
  // holds the lock of Places.
  auto it = counts.find(name);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

// A look that takes nothing. Another login may get the last place right after it, so Place counts
// again under the lock.
bool SessionStore::HasPlace(const std::string& mailbox, const std::string& client) const {
  const std::string address = ClientKey(client, limits_.ipv6PrefixBits);
  std::lock_guard<std::mutex> g(places_->lock);
  return CountOf(places_->mailboxes, MailboxKey(mailbox)) < limits_.maxSessionsPerMailbox &&
         CountOf(places_->addresses, address) < limits_.maxSessionsPerAddress;
}

// Takes one place for the mailbox and one for the address, and returns a slip that gives both back
// when its last holder lets go. Null means that one of the limits is reached: with a limit of 5, a
// count of 4 still gets in and 5 does not.
std::shared_ptr<void> SessionStore::Place(const std::string& mailbox, const std::string& client) {
  const std::string name = MailboxKey(mailbox);
  const std::string address = ClientKey(client, limits_.ipv6PrefixBits);
  std::lock_guard<std::mutex> g(places_->lock);
  // Both limits are tested before either count goes up, so a refusal leaves nothing to undo.
  if (CountOf(places_->mailboxes, name) >= limits_.maxSessionsPerMailbox ||
      CountOf(places_->addresses, address) >= limits_.maxSessionsPerAddress)
    return nullptr;
  ++places_->mailboxes[name];
  ++places_->addresses[address];
  // Keeps the names in the form they were counted under, so that Drop finds the same entries. It
  // cannot be copied, or the places would be given back twice.
  struct Held {
    Held(std::shared_ptr<Places> p, std::string m, std::string a)
        : places(std::move(p)), mailbox(std::move(m)), address(std::move(a)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      std::lock_guard<std::mutex> g(places->lock);
      Places::Drop(places->mailboxes, mailbox);
      Places::Drop(places->addresses, address);
    }
    std::shared_ptr<Places> places;
    std::string mailbox, address;
  };
  return std::make_shared<Held>(places_, name, address);
}

bool SessionStore::Spent(const std::string& nonce) const {
  // Takes lock_ itself, so code that already holds it, such as Spend, must use spent_ directly.
  std::lock_guard<std::mutex> g(lock_);
  return spent_.count(nonce) > 0;
}

// Under the lock. A form is good for its time from when it was made: its
// nonce is kept that long, and as many as the store has logged in at most
// (a flood of logins makes the oldest good again, not the store large).
void SessionStore::Spend(const std::string& facts) {
  const size_t dot = facts.find('.');
  if (dot == std::string::npos) return;
  // LoggedIn passes the whole form ID; strtoll stops at the dot after the time, so state and MAC
  // do no harm.
  const int64_t issued = std::strtoll(facts.c_str() + dot + 1, nullptr, 16);
  const int64_t now = PreLoginNow();
  // A limit of 100 sessions gives 6400 nonces; a limit of 10 would give 640 and is raised to 1024.
  const size_t most = std::max<size_t>(limits_.maxSessions * 64, 1024);
  while (!spentOrder_.empty() &&
         (spentOrder_.size() >= most || now - spentOrder_.front().second > int64_t(limits_.preLoginSeconds))) {
    spent_.erase(spentOrder_.front().first);
    spentOrder_.pop_front();
  }
  // A nonce already there is not queued again, so spent_ and spentOrder_ hold the same entries.
  if (spent_.emplace(facts.substr(0, dot), issued).second) spentOrder_.emplace_back(facts.substr(0, dot), issued);
}

// Gives the session a fresh random cookie, so the one known before the login never stands for a
// logged-in browser. Works for a new session and for one already stored, which moves to its new
// cookie. An empty result means no randomness, or a stored session that has ended in the meantime.
std::string SessionStore::LoggedIn(BrowserSession& session, bool secure) {
  // Drawn before Spend, so that a failure here leaves the login form usable.
  const std::string cookie = RandomToken();
  if (cookie.empty()) return "";
  std::lock_guard<std::mutex> g(lock_);
  Spend(session.webSessionId);
  std::shared_ptr<BrowserSession> kept;
  if (session.stored) {
    auto it = sessions_.find(session.cookie);
    // End or Expire may have removed the session while its request ran; putting it back would
    // revive it.
    if (it == sessions_.end() || it->second.get() != &session) return "";
    kept = std::move(it->second);
    sessions_.erase(it);
  } else {
    // Needs a session owned by a shared_ptr, as Make returns it.
    kept = session.shared_from_this();
    kept->stored = true;
  }
  kept->loggedIn = true;
  kept->secure = secure;
  kept->cookie = cookie;
  kept->lastSeen = NowMs();
  // The map goes by cookie, so the old entry had to go before the cookie changed, and the session
  // is entered anew here.
  sessions_[cookie] = std::move(kept);
  return cookie;
}

void SessionStore::End(BrowserSession& session) {
  std::shared_ptr<BrowserSession> ended;  // its object goes outside the lock
  // Declared after `ended`, so the lock is released before that reference is dropped.
  std::lock_guard<std::mutex> g(lock_);
  if (!session.stored) return;
  auto it = sessions_.find(session.cookie);
  // The pointer is compared too, so only this very session is removed. `stored` stays true, which
  // lets a later LoggedIn see that the session is gone.
  if (it != sessions_.end() && it->second.get() == &session) {
    ended = std::move(it->second);
    sessions_.erase(it);
    // A weak reference for TakeGone; it does not keep the session alive.
    ending_.push_back(ended);
  }
}

size_t SessionStore::Expire() {
  std::vector<std::shared_ptr<BrowserSession>> ended;
  {
    std::lock_guard<std::mutex> g(lock_);
    const int64_t now = NowMs();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // Taken before the erase, which makes `it` invalid.
      auto next = std::next(it);
      if (Ended(*it->second, now)) {
        // Must come before the move, which leaves the map's pointer empty.
        ending_.push_back(it->second);
        ended.push_back(std::move(it->second));
        sessions_.erase(it);
      }
      it = next;
    }
  }
  // The objects log their mailboxes out as they go, outside the lock.
  const size_t count = ended.size();
  // A session that a request still holds lives on until that request lets go.
  ended.clear();
  return count;
}

void SessionStore::Clear() {
  Map all;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The swap empties the store under the lock, and the sessions are released when `all` goes,
    // after it. They are not put in ending_, so TakeGone does not count them.
    all.swap(sessions_);
  }
}

size_t SessionStore::Count() const {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_.size();
}

// Counts the sessions ended by End or Expire that nobody holds any more, and forgets them, so each
// is reported once. Those still in use by a request stay for a later call.
size_t SessionStore::TakeGone() {
  std::lock_guard<std::mutex> g(lock_);
  const size_t before = ending_.size();
  ending_.erase(std::remove_if(ending_.begin(), ending_.end(), [](const auto& s) { return s.expired(); }),
                ending_.end());
  return before - ending_.size();
}

}  // namespace web
}  // namespace plat
