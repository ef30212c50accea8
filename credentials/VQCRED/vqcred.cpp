#include "vqcred.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ipc.h"
#include "platform/paths.h"
#include "platform/protect.h"
#include "platform/resources.h"
#include "vqtrace.h"

using eCredStatus = CCredentials::eCredStatus;

namespace {

constexpr char kMutexName[] = "IN_SHARED_MEMORY_OF_TUVLO";
constexpr char kTableName[] = "VQCRED credential table";
constexpr int kSlots = CCredentials::kSlotCount;
constexpr std::size_t kText = CCredentials::kTextSize;
constexpr std::size_t kMaxText = CCredentials::kMaxText;
// Processes whose holds a slot records one by one; holds of further
// processes are only counted and never dropped on their behalf.
constexpr int kHolderRecords = 16;

constexpr int kRoutine = kTraceBlack;
constexpr int kFailure = kTraceRed;

// ---------------------------------------------------------------------------
// The shared table.

struct HolderRecord {
  std::int32_t pid;
  std::int32_t count;
  std::uint64_t started;  // start time of that process; 0 when unknown
};

struct CredentialSlot {
  char fqdn[kText];
  char server[kText];
  char address[kText];
  char user[kText];
  unsigned char password[kText];  // sealed: the whole field, padding included
  std::int32_t holders;
  std::int32_t poisoned;
  std::int32_t sealed;  // 0: no password stored (empty)
  unsigned char seal[plat::kSealSize];
  std::int32_t untracked;  // holds beyond the records
  HolderRecord records[kHolderRecords];
};

constexpr std::uint32_t kTableMagic = 0x56514352;  // "VQCR"
constexpr std::uint32_t kTableLayout = 1;

}  // namespace

struct CredTable {
  std::uint32_t magic;
  std::uint32_t layout;
  std::uint32_t slotSize;
  std::uint32_t reserved;
  CredentialSlot slots[kSlots];
};

struct CredTableBinding {
  std::shared_ptr<plat::SharedMemory> memory;
  CredTable* table = nullptr;
};

namespace {

// ---------------------------------------------------------------------------
// Traces.

void Trace(int colour, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Trace(int colour, const char* format, ...) {
  char line[4 * kText + 128];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  TraceWrite(line, colour);
}

// ---------------------------------------------------------------------------
// Library start: the language library becomes this library's resource source.
// When it cannot be loaded the library stays unstarted, every CCredentials
// made in the process answers eCredError, and StartupError says why; the
// caller decides what the user sees.

struct Library {
  bool started = false;
  plat::ResourceModule resources;
  std::string error;
};

Library& StartLibrary() {
  static Library lib;
  static std::once_flag once;
  std::call_once(once, [] {
    lib.resources = plat::ResourceModule::Load("vqlang", "en", &lib.error);
    if (!lib.resources) {
      if (lib.error.empty()) lib.error = "resource library vqlang cannot be loaded";
      if (lib.error.size() > kMaxText) lib.error.resize(kMaxText);
      Trace(kFailure, "vqcred: %s", lib.error.c_str());
      return;
    }
    lib.error.clear();
    lib.started = true;
  });
  return lib;
}

// One table per runtime folder (there is one in a running system; tests
// move the folder).
CredTableBinding* BindTable() {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<CredTableBinding>> bindings;
  std::string why;
  std::string dir = plat::RuntimeDir(&why);
  if (dir.empty()) {
    Trace(kFailure, "vqcred: The credential table has no place: %s", why.c_str());
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(lock);
  auto it = bindings.find(dir);
  if (it != bindings.end()) return it->second.get();
  std::string error;
  auto memory = plat::SharedMemory::Open(
      kTableName, sizeof(CredTable),
      [](void* p) {
        auto* t = static_cast<CredTable*>(p);
        t->layout = kTableLayout;
        t->slotSize = sizeof(CredentialSlot);
        t->magic = kTableMagic;
      },
      &error);
  if (!memory) {
    Trace(kFailure, "vqcred: Credential table cannot be opened: %s", error.c_str());
    return nullptr;
  }
  auto* table = static_cast<CredTable*>(memory->data());
  if (table->magic != kTableMagic || table->layout != kTableLayout || table->slotSize != sizeof(CredentialSlot)) {
    Trace(kFailure, "vqcred: Credential table has a foreign layout");
    return nullptr;
  }
  auto binding = std::make_unique<CredTableBinding>();
  binding->memory = std::move(memory);
  binding->table = table;
  return (bindings[dir] = std::move(binding)).get();
}

// ---------------------------------------------------------------------------
// Processes.

bool ProcAvailable() {
  static const bool available = access("/proc/self/stat", R_OK) == 0;
  return available;
}

// Whether process `pid` runs (not ended, not a zombie); *started gets its
// start time (clock ticks after boot), 0 when it cannot be read.
bool ProcessRuns(pid_t pid, std::uint64_t* started) {
  *started = 0;
  if (pid <= 0) return false;
  if (!ProcAvailable()) return kill(pid, 0) == 0;  // EPERM: another user's, so not ours
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  // "pid (comm) state ppid ... starttime(22nd field) ..."; comm may hold
  // blanks and parentheses, so start after the last ')'.
  char* p = std::strrchr(buf, ')');
  if (!p) return true;
  ++p;
  char state = 0;
  int field = 2;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    ++field;
    if (field == 3) state = *p;
    if (field == 22) {
      *started = std::strtoull(p, nullptr, 10);
      break;
    }
    while (*p && *p != ' ') ++p;
  }
  return state != 'Z' && state != 'X';
}

struct Self {
  pid_t pid;
  std::uint64_t started;
};

Self Me() {
  static std::atomic<pid_t> cachedPid{0};
  static std::atomic<std::uint64_t> cachedStart{0};
  pid_t pid = getpid();
  if (cachedPid.load() != pid) {  // first call, or a forked child
    std::uint64_t started = 0;
    ProcessRuns(pid, &started);
    cachedStart.store(started);
    cachedPid.store(pid);
  }
  return Self{pid, cachedStart.load()};
}

// ---------------------------------------------------------------------------
// Slots.

bool SameNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
    if (!x) return true;
  }
}

void CopyText(char* dst, const char* src) {
  std::size_t n = strnlen(src, kMaxText);
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, kText - n);
}

void ResetSlot(CredentialSlot& s) { plat::WipeSecret(&s, sizeof s); }

void AddHold(CredentialSlot& s) {
  Self me = Me();
  HolderRecord* spare = nullptr;
  for (HolderRecord& r : s.records) {
    if (r.count > 0 && r.pid == me.pid && r.started == me.started) {
      ++r.count;
      ++s.holders;
      return;
    }
    if (r.count <= 0 && !spare) spare = &r;
  }
  if (spare) *spare = HolderRecord{me.pid, 1, me.started};
  else ++s.untracked;
  ++s.holders;
}

// Drops one hold, the caller's own first.
void DropHold(CredentialSlot& s) {
  Self me = Me();
  HolderRecord* any = nullptr;
  for (HolderRecord& r : s.records) {
    if (r.count > 0 && r.pid == me.pid && r.started == me.started) {
      any = &r;
      break;
    }
  }
  if (!any && s.untracked > 0) {
    --s.untracked;
  } else {
    if (!any) {
      for (HolderRecord& r : s.records) {
        if (r.count > 0) {
          any = &r;
          break;
        }
      }
    }
    if (any && --any->count <= 0) *any = HolderRecord{};
  }
  if (s.holders > 0) --s.holders;
}

// Run at the start of every operation: drops the holds of processes that
// have ended, frees slots no one holds any more and makes every slot
// readable again after a writer that died half-way.
void Sweep(CredTable& t) {
  std::vector<std::pair<HolderRecord, bool>> seen;  // the processes asked about in this sweep
  auto runs = [&seen](const HolderRecord& r) {
    for (auto& e : seen)
      if (e.first.pid == r.pid && e.first.started == r.started) return e.second;
    std::uint64_t started = 0;
    bool alive = ProcessRuns(r.pid, &started) && (r.started == 0 || started == 0 || started == r.started);
    seen.push_back({r, alive});
    return alive;
  };
  for (int i = 0; i < kSlots; ++i) {
    CredentialSlot& s = t.slots[i];
    s.fqdn[kMaxText] = s.server[kMaxText] = s.address[kMaxText] = s.user[kMaxText] = 0;
    std::int64_t total = s.untracked > 0 ? s.untracked : 0;
    s.untracked = static_cast<std::int32_t>(total);
    for (HolderRecord& r : s.records) {
      if (r.count <= 0) {
        r = HolderRecord{};
        continue;
      }
      if (!runs(r)) {
        Trace(kRoutine, "vqcred: Slot %ld <%s, %s> holds of ended process %ld dropped", static_cast<long>(i),
              s.user, s.server, static_cast<long>(r.pid));
        r = HolderRecord{};
        continue;
      }
      total += r.count;
    }
    const bool wasHeld = s.holders > 0;
    s.holders = static_cast<std::int32_t>(total);
    s.poisoned = s.poisoned ? 1 : 0;
    if (s.holders == 0) {
      if (wasHeld) Trace(kRoutine, "vqcred: <%s, %s> reset", s.user, s.server);
      ResetSlot(s);
    }
  }
}

// ---------------------------------------------------------------------------
// Name resolution.

std::string SystemForward(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return std::string();
  std::string out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text))
        out = text;
      break;
    }
  }
  freeaddrinfo(res);
  return out;
}

// A host entry found by address lists that address first.
std::string SystemReverse(const std::string& dotted) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, dotted.c_str(), &sa.sin_addr) != 1) return std::string();
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0)
    return std::string();
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) ? std::string(text) : std::string();
}

std::atomic<CCredentials::HostLookup> g_forward{&SystemForward};
std::atomic<CCredentials::HostLookup> g_reverse{&SystemReverse};

bool IsDotted(const std::string& text) {
  in_addr a;
  return text.size() < INET_ADDRSTRLEN && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

// Only a dotted IPv4 address counts as a result.
std::string Lookup(CCredentials::HostLookup f, const std::string& name) {
  std::string r = f(name);
  return IsDotted(r) ? r : std::string();
}

std::string Resolve(const char* name) {
  std::string result;
  if (IsDotted(name)) result = Lookup(g_reverse.load(), name);
  if (result.empty()) result = Lookup(g_forward.load(), name);
  Trace(kRoutine, "vqcred: Resolved <%s> <%s>", name, result.c_str());
  return result;
}

// The name lookups of one operation. They are made with the mutex released,
// so a slow resolver holds up only its own caller: a search that needs one
// more answer stops, the lookup is made outside, and the search starts
// again from the top, getting the answers so far in the order it asks for
// them. Against an unchanged table it asks exactly what a search that
// resolved in place would ask.
class Lookups {
 public:
  void StartPass() { used_.clear(); }
  // The next answer for `name` in this pass; null when it is still to be
  // looked up (the search then stops with kNeedLookup).
  const std::string* Answer(const char* name, const char* why) {
    const std::size_t n = used_[name]++;
    std::vector<std::string>& known = answers_[name];
    if (n < known.size()) return &known[n];
    // A table that keeps changing under the search could keep asking for
    // more; past this many lookups the rest fail, as an unknown name does.
    if (made_ >= kMaxLookups) return &none_;
    pending_ = name;
    why_ = why;
    return nullptr;
  }
  // Makes the lookup a stopped search asked for; the caller holds no lock.
  void LookUp() {
    Trace(kRoutine, "%s", why_);
    std::string address = Resolve(pending_.c_str());
    answers_[pending_].push_back(std::move(address));
    ++made_;
  }

 private:
  static constexpr int kMaxLookups = 8 * kSlots;
  std::map<std::string, std::vector<std::string>> answers_;
  std::map<std::string, std::size_t> used_;
  std::string pending_;
  const char* why_ = "";
  const std::string none_;
  int made_ = 0;
};

constexpr int kNeedLookup = -2;

// The slot of (server, user), -1 for none, or kNeedLookup when `lookups`
// has to resolve a name first.
int Find(CredTable& t, const char* server, const char* user, Lookups& lookups) {
  lookups.StartPass();
  std::string callerAddress;
  for (int i = 0; i < kSlots; ++i) {
    CredentialSlot& s = t.slots[i];
    if (s.holders <= 0) continue;
    if (std::strcmp(s.user, user) != 0) continue;
    if (SameNoCase(server, s.server) || (s.address[0] && SameNoCase(server, s.address))) return i;
    if (s.poisoned) continue;
    if (!s.address[0]) {
      const std::string* address = lookups.Answer(s.server, "vqcred: Resolve Server Slot");
      if (!address) return kNeedLookup;
      CopyText(s.address, address->c_str());
      if (s.address[0] && SameNoCase(server, s.address)) return i;
    }
    if (callerAddress.empty()) {
      const std::string* address = lookups.Answer(server, "vqcred: Resolve Server to Match");
      if (!address) return kNeedLookup;
      callerAddress = *address;
    }
    if (!callerAddress.empty() && SameNoCase(callerAddress.c_str(), s.address)) {
      if (SameNoCase(s.server, s.address)) {
        Trace(kRoutine, "vqcred: Update Server Slot Name");
        CopyText(s.server, server);
      }
      return i;
    }
  }
  return -1;
}

int FirstFree(const CredTable& t) {
  for (int i = 0; i < kSlots; ++i)
    if (t.slots[i].holders <= 0) return i;
  return -1;
}

// ---------------------------------------------------------------------------
// Passwords.

struct SealedPassword {
  unsigned char bytes[kText];
  unsigned char seal[plat::kSealSize];
  ~SealedPassword() { plat::WipeSecret(bytes, sizeof bytes); }
};

bool SealPassword(const char* password, SealedPassword* out) {
  std::memset(out->bytes, 0, sizeof out->bytes);
  std::memcpy(out->bytes, password, strnlen(password, kMaxText));
  std::string error;
  if (!plat::SealInPlace(plat::SecretScope::kSession, out->bytes, sizeof out->bytes, out->seal, &error)) {
    Trace(kFailure, "vqcred: Password cannot be protected: %s", error.c_str());
    return false;
  }
  return true;
}

void StorePassword(CredentialSlot& s, const SealedPassword& p) {
  std::memcpy(s.password, p.bytes, sizeof s.password);
  std::memcpy(s.seal, p.seal, sizeof s.seal);
  s.sealed = 1;
}

// The clear password of a slot into out[kText].
bool ReadPassword(const CredentialSlot& s, char* out) {
  if (!s.sealed) {
    out[0] = 0;
    return true;
  }
  SealedPassword p;
  std::memcpy(p.bytes, s.password, sizeof p.bytes);
  std::string error;
  if (!plat::OpenInPlace(plat::SecretScope::kSession, p.bytes, sizeof p.bytes, s.seal, &error)) return false;
  p.bytes[kMaxText] = 0;
  std::memcpy(out, p.bytes, kText);
  return true;
}

// ---------------------------------------------------------------------------

bool TextArg(const char* text) {
  if (text && strnlen(text, kText) <= kMaxText) return true;
  Trace(kFailure, "vqcred: Text argument missing or longer than %u characters", static_cast<unsigned>(kMaxText));
  return false;
}

// Finds the entry of (server, user) and runs `op` on the table and that
// slot (or -1) under the mutex. The mutex is let go for every name lookup
// the search needs (see Lookups).
template <class Op>
eCredStatus Locked(CredTableBinding* binding, plat::NamedMutex* mutex, const char* server, const char* user,
                   Op&& op) {
  if (!binding || !mutex || !*mutex) return CCredentials::eCredError;
  Lookups lookups;
  for (;;) {
    switch (mutex->Lock(plat::kInfinite)) {
      case plat::WaitStatus::kSignaled:
        break;
      case plat::WaitStatus::kAbandoned:
        // The owner ended inside an operation; this one gives up, the next
        // one finds the table repaired by its sweep.
        Trace(kFailure, "vqcred: Mutex abandoned by an ended process");
        mutex->Unlock();
        return CCredentials::eCredError;
      default:
        return CCredentials::eCredError;
    }
    eCredStatus result = CCredentials::eCredError;
    bool lookUp = false;
    try {
      Sweep(*binding->table);
      const int slot = Find(*binding->table, server, user, lookups);
      if (slot == kNeedLookup) lookUp = true;
      else result = op(*binding->table, slot);
    } catch (...) {
      result = CCredentials::eCredError;
    }
    mutex->Unlock();
    if (!lookUp) return result;
    try {
      lookups.LookUp();
    } catch (...) {
      return CCredentials::eCredError;
    }
  }
}

}  // namespace

CCredentials::CCredentials() : m_pTable(nullptr), m_hMutex(nullptr) {
  if (!StartLibrary().started) return;
  m_pTable = BindTable();
  std::string error;
  plat::NamedMutex mutex = plat::NamedMutex::Open(kMutexName, nullptr, &error);
  if (!mutex) {
    Trace(kFailure, "vqcred: Mutex cannot be opened: %s", error.c_str());
    return;
  }
  m_hMutex = new plat::NamedMutex(std::move(mutex));
}

CCredentials::~CCredentials() { delete m_hMutex; }

std::string CCredentials::StartupError() { return StartLibrary().error; }

void CCredentials::SetHostLookups(HostLookup forward, HostLookup reverse) {
  g_forward.store(forward ? forward : &SystemForward);
  g_reverse.store(reverse ? reverse : &SystemReverse);
}

eCredStatus CCredentials::GetCredentials(char* fqdnOut, const char* server, const char* user, char* passwordOut) {
  if (!fqdnOut || !passwordOut || !TextArg(server) || !TextArg(user)) return eCredError;
  return Locked(m_pTable, m_hMutex, server, user, [&](CredTable& t, int i) {
    if (i < 0) return FirstFree(t) >= 0 ? eCredEmpty : eCredError;
    CredentialSlot& s = t.slots[i];
    if (s.poisoned) return eCredPoisoned;
    char password[kText];
    if (!ReadPassword(s, password)) {
      Trace(kFailure, "vqcred: Slot %ld <%s, %s> password cannot be read", static_cast<long>(i), s.user, server);
      return eCredError;
    }
    std::memcpy(passwordOut, password, kText);
    plat::WipeSecret(password, sizeof password);
    CopyText(fqdnOut, s.fqdn);
    return eCredValid;
  });
}

eCredStatus CCredentials::SetCredentials(const char* fqdn, const char* server, const char* user,
                                         const char* password, int accepted) {
  if (!TextArg(fqdn) || !TextArg(server) || !TextArg(user) || !TextArg(password)) return eCredError;
  if (!m_pTable || !m_hMutex) return eCredError;
  SealedPassword sealed;
  if (accepted && !SealPassword(password, &sealed)) return eCredError;
  return Locked(m_pTable, m_hMutex, server, user, [&](CredTable& t, int i) {
    const bool fresh = i < 0;
    if (fresh) {
      i = FirstFree(t);
      if (i < 0) {
        Trace(kFailure, "vqcred: Slot overflow");
        return eCredError;
      }
      ResetSlot(t.slots[i]);
    }
    CredentialSlot& s = t.slots[i];
    eCredStatus result;
    if (!accepted || s.poisoned) {
      Trace(kRoutine, "vqcred: Slot %ld <%s, %s> logon rejected", static_cast<long>(i), user, server);
      s.poisoned = 1;
      result = eCredPoisoned;
    } else {
      Trace(kRoutine, "vqcred: Slot %ld <%s, %s> logon accepted", static_cast<long>(i), user, server);
      StorePassword(s, sealed);
      result = eCredValid;
    }
    if (fresh) {
      CopyText(s.user, user);
      CopyText(s.fqdn, fqdn);
      CopyText(s.server, server);
      s.address[0] = 0;
    }
    Trace(kRoutine, "vqcred: <%s, %s> ref'd", s.user, s.server);
    AddHold(s);
    return result;
  });
}

eCredStatus CCredentials::ReleaseCredentials(const char* server, const char* user) {
  if (!TextArg(server) || !TextArg(user)) return eCredError;
  return Locked(m_pTable, m_hMutex, server, user, [&](CredTable& t, int i) {
    if (i < 0) return eCredError;
    CredentialSlot& s = t.slots[i];
    Trace(kRoutine, "vqcred: <%s, %s> released", s.user, s.server);
    DropHold(s);
    if (s.holders == 0) {
      Trace(kRoutine, "vqcred: <%s, %s> reset", s.user, s.server);
      ResetSlot(s);
      return eCredEmpty;
    }
    return s.poisoned ? eCredPoisoned : eCredValid;
  });
}

eCredStatus CCredentials::PoisonCredentials(const char* server, const char* user) {
  if (!TextArg(server) || !TextArg(user)) return eCredError;
  return Locked(m_pTable, m_hMutex, server, user, [&](CredTable& t, int i) {
    if (i < 0) return eCredError;
    Trace(kRoutine, "vqcred: Slot %ld <%s, %s> poisoned", static_cast<long>(i), user, server);
    t.slots[i].poisoned = 1;
    return eCredPoisoned;
  });
}

eCredStatus CCredentials::UpdatePassword(const char* server, const char* user, const char* newPassword) {
  if (!TextArg(server) || !TextArg(user) || !TextArg(newPassword)) return eCredError;
  if (!m_pTable || !m_hMutex) return eCredError;
  SealedPassword sealed;
  if (!SealPassword(newPassword, &sealed)) return eCredError;
  return Locked(m_pTable, m_hMutex, server, user, [&](CredTable& t, int i) {
    if (i < 0) {
      Trace(kFailure, "vqcred: Empty slot <%s, %s>", user, server);
      return eCredEmpty;
    }
    CredentialSlot& s = t.slots[i];
    if (s.poisoned) {
      Trace(kFailure, "vqcred: Slot %ld <%s, %s> password cancelled", static_cast<long>(i), user, server);
      return eCredPoisoned;
    }
    Trace(kRoutine, "vqcred: Slot %ld <%s, %s> password updated", static_cast<long>(i), user, server);
    StorePassword(s, sealed);
    return eCredValid;
  });
}
