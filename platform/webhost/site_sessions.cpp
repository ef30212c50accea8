// The site's folders and the browser sessions.
#include <strings.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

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
  std::string key = std::string(kWebHostKey) + "\\W3SVC\\" + std::to_string(site_) + "\\Root";
  if (!alias.empty()) key += "\\" + alias;
  return key;
}

std::string SiteTable::SiteValue(const std::string& name) const {
  auto key = RegKey::Open(Hive::kLocalMachine, std::string(kWebHostKey) + "\\W3SVC\\" + std::to_string(site_));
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
  if (alias.empty() || IsAliasName(alias)) {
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

std::shared_ptr<BrowserSession> SessionStore::Create(const std::string& agent, bool secure, Made* made) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (sessions_.size() >= max_) {
      *made = Made::kFull;
      return nullptr;
    }
  }
  auto session = std::make_shared<BrowserSession>();
  session->cookie = RandomToken();
  session->webSessionId = RandomToken();
  session->agent = agent;
  session->secure = secure;
  session->lastSeen = NowMs();
  if (session->cookie.empty() || session->webSessionId.empty() ||
      Failed(CreateObject(kSessionProgId, kIID_IDispatch, session->object.OutVoid())) || !session->object) {
    EventEntry entry;
    entry.source = kEventSource;
    entry.strings = {std::string("The web session object ") + kSessionProgId + " could not be made."};
    WriteEvent(entry);
    *made = Made::kNoObject;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(lock_);
  if (sessions_.size() >= max_) {
    *made = Made::kFull;
    return nullptr;  // the object goes with the last reference, outside the lock
  }
  sessions_[session->cookie] = session;
  *made = Made::kOk;
  return session;
}

std::shared_ptr<BrowserSession> SessionStore::Find(const std::string& cookie) {
  if (cookie.size() != 32) return nullptr;
  std::lock_guard<std::mutex> g(lock_);
  auto it = sessions_.find(cookie);
  if (it == sessions_.end()) return nullptr;
  const int64_t now = NowMs();
  if (now - it->second->lastSeen.load() > idleMs_) return nullptr;  // ended; the sweep takes it
  it->second->lastSeen = now;
  return it->second;
}

size_t SessionStore::Expire() {
  std::vector<std::shared_ptr<BrowserSession>> ended;
  {
    std::lock_guard<std::mutex> g(lock_);
    const int64_t now = NowMs();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (now - it->second->lastSeen.load() > idleMs_) {
        ended.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The objects log their mailboxes out as they go, outside the lock.
  const size_t count = ended.size();
  ended.clear();
  return count;
}

void SessionStore::Clear() {
  std::map<std::string, std::shared_ptr<BrowserSession>> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    all.swap(sessions_);
  }
}

size_t SessionStore::Count() const {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_.size();
}

}  // namespace web
}  // namespace plat
