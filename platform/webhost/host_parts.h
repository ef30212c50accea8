// The pieces of the web host behind WebHost: the site's folders as the
// configuration store holds them, the browser sessions with their automation
// objects, the script pages, the static files and the extension libraries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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
// for the addresses that failed, another, half a second apart, for those
// that did not, which each get it once. A wait longer than 10 s is not
// waited: the login is refused for now. Attempts admitted and not yet ended
// count as failures of their mailbox, and those of an address run one at a
// time (Due), so parallel guesses get no more than guesses one by one. A login forgives only the failures of
// its address at its own mailbox. Only failures are kept, each table at
// most `mostKept` of them: a full one lets go of the one that failed longest
// ago, so a flood of made-up names or addresses pushes out none that keeps
// failing. An address that has logged in to a mailbox (a few kept for
// each, as many mailboxes as the tables keep) waits for no turn of that
// mailbox, only for its own failures; one refused for now that has not
// failed there is a new address again once it has waited as it was told.
class LoginThrottle {
 public:
  struct Verdict {
    int64_t waitMs = 0;
    bool refused = false;
    // Held while the attempt is on its way: until it is let go, it counts
    // as a failure of its mailbox, and its address as one that failed.
    std::shared_ptr<void> attempt;
  };
  static constexpr size_t kMostKept = 100000;
  // The Retry-After of a login refused for now.
  static constexpr int64_t kRetryAfterSeconds = 10;
  explicit LoginThrottle(size_t mostKept = kMostKept)
      : addresses_(mostKept), mailboxes_(mostKept), pairs_(mostKept), most_(mostKept) {}
  Verdict Admit(const std::string& mailbox, const std::string& address, int64_t now);
  // Whether an attempt let go may go on now, when its turn to run comes: the
  // logins of an address run one at a time, so those let go together meet
  // the failures of those before them here, and are refused for now when
  // those ask for a wait.
  bool Due(const std::string& address, int64_t now);
  void Result(const std::string& mailbox, const std::string& address, bool loggedIn, int64_t now);
  // How many addresses and mailboxes are kept, with their attempts on the way.
  size_t Kept();

 private:
  struct Record {
    unsigned failures = 0;
    int64_t lastFailure = 0;
    int64_t nextSuspect = 0, nextClean = 0;  // a mailbox's turns
  };
  // Records by name, in the order of their last failure.
  class Table {
   public:
    explicit Table(size_t most) : most_(most) {}
    // The record of `name`, null when it has none or has been forgotten.
    Record* Find(const std::string& name, int64_t now);
    // The record of `name` as the last to fail, made when it had none.
    Record& Failed(const std::string& name, int64_t now);
    void Erase(const std::string& name);
    size_t size() const { return records_.size(); }

   private:
    struct Slot {
      Record record;
      std::list<std::string>::iterator order;
    };
    size_t most_;
    std::unordered_map<std::string, Slot> records_;
    std::list<std::string> order_;  // the one that failed longest ago first
  };
  void Ended(const std::string& mailbox, const std::string& address);
  // When the address's failures let its next attempt go.
  static int64_t AddressDue(const Record* a);
  // Under the lock: whether the address has logged in to the mailbox lately;
  // remembers that it has.
  bool Known(const std::string& mailbox, const std::string& address, int64_t now);
  void Remember(const std::string& mailbox, const std::string& address, int64_t now);
  std::mutex lock_;
  // The failures of each address at each mailbox ("address\nmailbox"); one
  // without failures marks an address that has had its turn as a new one.
  Table addresses_, mailboxes_, pairs_;
  // The attempts admitted and not yet ended, by mailbox and by address.
  std::unordered_map<std::string, unsigned> pendingMailboxes_, pendingAddresses_;
  // The addresses that logged in to each mailbox and when, by mailbox, in
  // the order of their last login.
  struct KnownAddresses {
    std::vector<std::pair<std::string, int64_t>> addresses;
    std::list<std::string>::iterator order;
  };
  size_t most_;
  std::unordered_map<std::string, KnownAddresses> known_;
  std::list<std::string> knownOrder_;
};
// The pages before the login read without fields, made once a second for
// each key (page, language, scheme, server name, the site's own key) and
// served from there: a fresh session object takes about a millisecond to
// make, too long for the event thread, and the page is the same for every
// browser but for its web session ID, which is put in for each.
class KeptPages {
 public:
  struct Page {
    int status = 200;
    std::string contentType;
    Fields headers;
    std::vector<std::string> pieces;           // the body, cut where the web session ID goes
    std::shared_ptr<const std::string> whole;  // the body, when it holds no ID
    int64_t madeAt = 0;
  };
  static constexpr int64_t kKeepMs = 1000;
  static constexpr size_t kMostKept = 512;
  static constexpr size_t kLargestPage = 256 * 1024;
  // The page made for `key` within the last second (`anyAge`: whatever its
  // age); null when none.
  std::shared_ptr<const Page> Find(const std::string& key, int64_t now, bool anyAge);
  // Keeps the page made for a session with this ID; not when anything else
  // of the session shows in it (its nonce), nor a file or a large page.
  void Keep(const std::string& key, const HttpResponse& made, const std::string& webSessionId, const std::string& nonce,
            int64_t now);
  static void Fill(const Page& page, const std::string& webSessionId, HttpResponse* out);

 private:
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<const Page>> pages_;
};

// For a request to a page before the login that may be kept: its key, and
// its session's web session ID and nonce; false when it is no such request.
bool KeptPageKey(const ScriptPage& page, PageContext& context, std::string* key, std::string* webSessionId,
                 std::string* nonce);
// Whether the request's fields are those the page takes, with the ones it needs.
bool FieldsFit(const ScriptPage& page, const HttpRequest& request);
// The entry of the site's page table named `name` (any case); null when none.
const ScriptPage* FindScriptPage(const ScriptSite& site, const std::string& name);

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
