// The site's folders and the browser sessions.
#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>

#include "host_parts.h"
#include "platform/eventlog.h"
#include "platform/object_registry.h"
#include "platform/registry.h"

namespace plat {
namespace web {

// ------------------------------------------------------------------ site

bool SiteTable::IsAliasName(const std::string& alias) {
  if (alias.empty() || alias.size() > 64 || alias == "." || alias == "..") return false;
  for (char c : alias) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string SiteTable::KeyOf(const std::string& alias) const {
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
  std::string folded = alias;
  std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = cache_.find(folded);
    if (it != cache_.end() && now - it->second.readAt < std::chrono::seconds(1)) return it->second.dir;
  }
  VirtualDir dir;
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
      if (!portText.empty() && rest && *rest == '\0' && p > 0 && p < 65536) {
        *ip = entry.substr(0, first);
        *port = static_cast<int>(p);
        return true;
      }
    }
    start = end + 1;
  }
  return false;
}

// -------------------------------------------------------------- sessions

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string RandomToken() {
  unsigned char bytes[16];
  size_t got = 0;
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

bool SessionStore::Ended(const BrowserSession& session, int64_t now) const {
  const int64_t idleMs =
      int64_t(session.loggedIn ? limits_.idleSeconds : limits_.anonymousIdleSeconds) * 1000;
  return now - session.lastSeen.load() > idleMs;
}

std::shared_ptr<BrowserSession> SessionStore::Remove(Map::iterator it, bool ends) {
  std::shared_ptr<BrowserSession> session = std::move(it->second);
  sessions_.erase(it);
  if (ends) ending_.push_back(session);
  if (session->loggedIn) {
    --loggedIn_;
  } else {
    auto a = anonymousByAddress_.find(session->address);
    if (a != anonymousByAddress_.end() && --a->second == 0) anonymousByAddress_.erase(a);
  }
  return session;
}

std::shared_ptr<BrowserSession> SessionStore::Create(const std::string& agent, bool secure,
                                                     const std::string& address, Made* made) {
  auto session = std::make_shared<BrowserSession>();
  session->cookie = RandomToken();
  session->webSessionId = RandomToken();
  session->agent = agent;
  session->address = address;
  session->secure = secure;
  session->lastSeen = NowMs();
  if (session->cookie.empty() || session->webSessionId.empty() ||
      Failed(CreateObject(progId_, kIID_IDispatch, session->object.OutVoid())) || !session->object) {
    EventEntry entry;
    entry.source = kEventSource;
    entry.strings = {"The web session object " + progId_ + " could not be made."};
    WriteEvent(entry);
    *made = Made::kNoObject;
    return nullptr;
  }
  std::vector<std::shared_ptr<BrowserSession>> ended;  // their objects go outside the lock
  std::lock_guard<std::mutex> g(lock_);
  if (limits_.maxAnonymous == 0 || limits_.maxAnonymousPerAddress == 0) {
    *made = Made::kFull;
    return nullptr;
  }
  // Room is made among the sessions that never logged in: first among those
  // of the same address, so that one client's flood ends only its own.
  const auto makeRoom = [&](bool sameAddress) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      const BrowserSession& s = *it->second;
      if (s.loggedIn || (sameAddress && s.address != address)) continue;
      if (oldest == sessions_.end() || s.lastSeen.load() < oldest->second->lastSeen.load()) oldest = it;
    }
    if (oldest != sessions_.end()) ended.push_back(Remove(oldest));
  };
  for (;;) {
    auto a = anonymousByAddress_.find(address);
    if (a == anonymousByAddress_.end() || a->second < limits_.maxAnonymousPerAddress) break;
    makeRoom(true);
  }
  while (sessions_.size() - loggedIn_ >= limits_.maxAnonymous) makeRoom(false);
  sessions_[session->cookie] = session;
  ++anonymousByAddress_[address];
  *made = Made::kOk;
  return session;
}

std::shared_ptr<BrowserSession> SessionStore::Find(const std::string& cookie) {
  if (cookie.size() != 32) return nullptr;
  std::lock_guard<std::mutex> g(lock_);
  auto it = sessions_.find(cookie);
  if (it == sessions_.end()) return nullptr;
  const int64_t now = NowMs();
  if (Ended(*it->second, now)) return nullptr;  // the sweep takes it
  it->second->lastSeen = now;
  return it->second;
}

bool SessionStore::RoomToLogIn() const {
  std::lock_guard<std::mutex> g(lock_);
  return loggedIn_ < limits_.maxSessions;
}

std::string SessionStore::LoggedIn(BrowserSession& session) {
  const std::string cookie = RandomToken();
  if (cookie.empty()) return "";
  std::lock_guard<std::mutex> g(lock_);
  auto it = sessions_.find(session.cookie);
  if (it == sessions_.end() || it->second.get() != &session) return "";
  std::shared_ptr<BrowserSession> kept = Remove(it, false);
  kept->loggedIn = true;
  kept->cookie = cookie;
  kept->lastSeen = NowMs();
  ++loggedIn_;
  sessions_[cookie] = std::move(kept);
  return cookie;
}

void SessionStore::End(BrowserSession& session) {
  std::shared_ptr<BrowserSession> ended;
  std::lock_guard<std::mutex> g(lock_);
  auto it = sessions_.find(session.cookie);
  if (it != sessions_.end() && it->second.get() == &session) ended = Remove(it);
}

size_t SessionStore::Expire() {
  std::vector<std::shared_ptr<BrowserSession>> ended;
  {
    std::lock_guard<std::mutex> g(lock_);
    const int64_t now = NowMs();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto next = std::next(it);
      if (Ended(*it->second, now)) ended.push_back(Remove(it));
      it = next;
    }
  }
  // The objects log their mailboxes out as they go, outside the lock.
  const size_t count = ended.size();
  ended.clear();
  return count;
}

void SessionStore::Clear() {
  Map all;
  {
    std::lock_guard<std::mutex> g(lock_);
    all.swap(sessions_);
    loggedIn_ = 0;
    anonymousByAddress_.clear();
  }
}

size_t SessionStore::Count() const {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_.size();
}

size_t SessionStore::TakeGone() {
  std::lock_guard<std::mutex> g(lock_);
  const size_t before = ending_.size();
  ending_.erase(std::remove_if(ending_.begin(), ending_.end(), [](const auto& s) { return s.expired(); }),
                ending_.end());
  return before - ending_.size();
}

}  // namespace web
}  // namespace plat
