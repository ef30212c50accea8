#include "gateway.h"

#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/event_log_reporter.h"
#include "common/web_settings.h"
#include "lvwmimap/mailbox.h"
#include "imap/imap_changes.h"
#include "imap/net_guard.h"
#include "imap/structure_guard.h"
#include "platform/eventlog.h"
#include "platform/registry.h"

#include <c-client/c-client.h>

namespace {

constexpr const char kNoServer[] = "Void";
// How long a connection may take to be made.
constexpr long kOpenTimeoutSeconds = 30;
// The session's time-out: how long a reply, or a write, may take.
constexpr long kSessionTimeoutSeconds = 45;
// A test's host may shorten it (whole seconds, never longer).
constexpr const char kSessionTimeoutVariable[] = "VQ_IMAP_SESSION_TIMEOUT";

std::recursive_mutex g_callbackLock;
CallbackMap g_callbackMap;
std::mutex g_serverLock;
std::string g_imapServer = kNoServer;

// Binds the calling thread for a scope, under the callback lock.
class Binding {
 public:
  explicit Binding(Callback* callback) { BindCurrentThread(callback); }
  ~Binding() { BindCurrentThread(nullptr); }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
};

// The library's own notifier clears and restores alarm() around every
// allocation, a system call under a process-wide lock; no part of this
// program schedules alarms, so the sensitive sections need nothing.
void* QuietBlockNotify(int, void* data) { return data; }

long SessionTimeoutSeconds() {
  const char* set = std::getenv(kSessionTimeoutVariable);
  if (!set || !*set) return kSessionTimeoutSeconds;
  char* end = nullptr;
  const long seconds = std::strtol(set, &end, 10);
  return *end == '\0' && seconds >= 1 && seconds < kSessionTimeoutSeconds ? seconds : kSessionTimeoutSeconds;
}

bool ValidMessage(MAILSTREAM* stream, unsigned long msgno) {
  return stream && msgno >= 1 && msgno <= stream->nmsgs;
}

}  // namespace

long ZYNimapMailGateway::SessionTimeout() { return SessionTimeoutSeconds(); }

// Callback: every default does nothing.
Callback::~Callback() = default;
void Callback::Callback_searched(unsigned long) {}
void Callback::Callback_exists(unsigned long) {}
void Callback::Callback_expunged(unsigned long) {}
void Callback::Callback_flags(unsigned long) {}
void Callback::Callback_notify(char*, long) {}
void Callback::Callback_list(int, char*, long) {}
void Callback::Callback_lsub(int, char*, long) {}
void Callback::Callback_status(char*, mbx_status*) {}
void Callback::Callback_log(char*, long) {}
void Callback::Callback_dlog(char*) {}
void Callback::Callback_critical() {}
void Callback::Callback_nocritical() {}
long Callback::Callback_diskerror(long, long) { return 0; }
void Callback::Callback_fatal(char*) {}
void Callback::Callback_login(char*, char*, long) {}
void Callback::Callback_locale(char*) {}
void Callback::Callback_test() {}

static_assert(Callback::kLoginUserSize == NETMAXUSER, "the library's user buffer");
static_assert(Callback::kLoginPasswordSize == MAILTMPLEN, "the library's password buffer");

void CallbackMap::Bind(uint32_t threadId, Callback* callback) {
  if (buckets_.empty()) buckets_.resize(kBuckets);
  auto& bucket = buckets_[BucketOf(threadId)];
  for (auto& entry : bucket)
    if (entry.first == threadId) {
      entry.second = callback;
      return;
    }
  bucket.emplace_back(threadId, callback);
  ++count_;
}

bool CallbackMap::Release(uint32_t threadId) {
  if (buckets_.empty()) return false;
  auto& bucket = buckets_[BucketOf(threadId)];
  for (auto it = bucket.begin(); it != bucket.end(); ++it)
    if (it->first == threadId) {
      bucket.erase(it);
      if (--count_ == 0) buckets_.clear();
      return true;
    }
  return false;
}

Callback* CallbackMap::Find(uint32_t threadId) const {
  if (buckets_.empty()) return nullptr;
  for (const auto& entry : buckets_[BucketOf(threadId)])
    if (entry.first == threadId) return entry.second;
  return nullptr;
}

void CallbackMap::Reset() {
  buckets_.clear();
  buckets_.resize(kBuckets);
  count_ = 0;
}

uint32_t CurrentThreadId() { return uint32_t(syscall(SYS_gettid)); }

std::string GatewayServerName() {
  std::lock_guard<std::mutex> lock(g_serverLock);
  return g_imapServer;
}

Callback* BoundCallback() {
  std::lock_guard<std::recursive_mutex> lock(g_callbackLock);
  return g_callbackMap.Find(CurrentThreadId());
}

void BindCurrentThread(Callback* callback) {
  std::lock_guard<std::recursive_mutex> lock(g_callbackLock);
  if (callback)
    g_callbackMap.Bind(CurrentThreadId(), callback);
  else
    g_callbackMap.Release(CurrentThreadId());
}

size_t BoundThreadCount() {
  std::lock_guard<std::recursive_mutex> lock(g_callbackLock);
  return g_callbackMap.Count();
}

ZYNimapMailGateway* CreateZYNimapMailGateway() {
  static ZYNimapMailGateway* gateway = new ZYNimapMailGateway();  // lives as long as the library
  return gateway;
}

ZYNimapMailGateway::ZYNimapMailGateway() {
  {
    std::lock_guard<std::recursive_mutex> lock(g_callbackLock);
    g_callbackMap.Reset();
  }
  InitServiceProvider();
  ReadServerName();
}

ZYNimapMailGateway::~ZYNimapMailGateway() = default;

void ZYNimapMailGateway::InitServiceProvider() {
  mail_link(&imapdriver);
  mail_link(&unixdriver);
  mail_link(&dummydriver);
  auth_link(&auth_log);
  // No rsh or ssh pre-authentication attempt, one logon trial, a bound on
  // making the connection, and the session's time-out on every read and
  // write (unless the host set its own).
  mail_parameters(nullptr, SET_RSHTIMEOUT, nullptr);
  mail_parameters(nullptr, SET_SSHTIMEOUT, nullptr);
  mail_parameters(nullptr, SET_BLOCKNOTIFY, reinterpret_cast<void*>(&QuietBlockNotify));
  mail_parameters(nullptr, SET_MAXLOGINTRIALS, reinterpret_cast<void*>(1L));
  if (!mail_parameters(nullptr, GET_OPENTIMEOUT, nullptr))
    mail_parameters(nullptr, SET_OPENTIMEOUT, reinterpret_cast<void*>(kOpenTimeoutSeconds));
  for (const auto& [get, set] : {std::pair<long, long>{GET_READTIMEOUT, SET_READTIMEOUT}, {GET_WRITETIMEOUT, SET_WRITETIMEOUT}})
    if (!mail_parameters(nullptr, get, nullptr))
      mail_parameters(nullptr, set, reinterpret_cast<void*>(SessionTimeoutSeconds()));
  std::string why;
  if (!imapchanges::ChangesInEffect(&why)) {
    const std::string text = "IMAP library changes not in effect (" + why + ")";
    mm_log(const_cast<char*>(text.c_str()), ERROR);
  }
}

void ZYNimapMailGateway::ReadServerName() {
  auto key = plat::RegKey::Open(plat::Hive::kLocalMachine, kWebSettingsKey);
  if (!key) return;
  auto value = key->QueryString("IMAPServer");
  if (!value || value->size() + 1 > 280) return;
  std::lock_guard<std::mutex> lock(g_serverLock);
  g_imapServer = value->substr(0, value->find('\0'));
}

MAILSTREAM* ZYNimapMailGateway::login(ZYNprmUserLoginData& data, MAILSTREAM* oldStream,
                                       Callback* callback) {
  logoff(oldStream);
  const std::string server = GatewayServerName();
  if (!strcasecmp(server.c_str(), kNoServer)) return nullptr;
  std::string name = "{" + server + "}";
  Binding binding(callback);
  try {
    return mail_open(nullptr, &name[0], data.getDebug() ? OP_DEBUG : NIL);
  } catch (...) {
    return nullptr;
  }
}

void ZYNimapMailGateway::logoff(MAILSTREAM* stream) {
  if (!stream) return;
  imapnet::TakeStructureRefusal(stream);  // a later stream may come at the same address
  mail_close(stream);
}

bool ZYNimapMailGateway::Connected(MAILSTREAM* stream) {
  if (!stream) return false;
  if (imapchanges::Connected(stream)) return true;
  imapnet::Refuse(imapchanges::StreamTcp(stream), "IMAP server ended the connection");
  return false;
}

bool ZYNimapMailGateway::checkMessages(MAILSTREAM* stream, Callback*) {
  return stream && mail_ping(stream);
}

bool ZYNimapMailGateway::ProcessIdle(MAILSTREAM* stream, Callback*) {
  if (!stream) return true;
  if (!imap_idle_capable(stream)) return mail_ping(stream) != NIL;
  if (!imap_is_idling(stream)) imap_idle(stream);
  const long waited = imap_is_idling(stream) ? imap_idle_wait(stream, 0, 500) : -1;
  if (waited < 0) return false;
  if (waited == 0) return true;
  return mail_ping(stream) != NIL;
}

void ZYNimapMailGateway::permDeleteMsg(MAILSTREAM* stream, const char* list, Callback* callback) {
  std::string sequence = list ? list : "";
  if (!sequence.empty()) sequence.pop_back();  // the last separator
  Binding binding(callback);
  if (!stream || sequence.empty()) return;
  mail_setflag(stream, &sequence[0], const_cast<char*>("\\DELETED"));
  mail_expunge(stream);
}

void ZYNimapMailGateway::permDeleteUids(MAILSTREAM* stream, const char* uidList, Callback* callback) {
  std::string sequence = uidList ? uidList : "";
  if (sequence.find_first_not_of("0123456789,") != std::string::npos) return;
  while (!sequence.empty() && sequence.back() == ',') sequence.pop_back();
  Binding binding(callback);
  if (!stream || sequence.empty()) return;
  mail_setflag_full(stream, &sequence[0], const_cast<char*>("\\DELETED"), ST_UID);
  mail_expunge(stream);
}

mail_envelope* ZYNimapMailGateway::getMsgEnvelopeStruct(MAILSTREAM* stream, unsigned long msgno) {
  if (!ValidMessage(stream, msgno)) return nullptr;
  imapnet::TakeStructureRefusal(stream);
  ENVELOPE* envelope = mail_fetchenvelope(stream, msgno);
  return imapnet::TakeStructureRefusal(stream) ? nullptr : envelope;
}

mail_envelope* ZYNimapMailGateway::getMsgBodyStruct(MAILSTREAM* stream, unsigned long msgno,
                                                    mail_bodystruct** body) {
  if (body) *body = nullptr;
  if (!ValidMessage(stream, msgno)) return nullptr;
  // An envelope already held is the answer: the library would first ask
  // for the message's date and size, one command per message of a list.
  if (!body) {
    if (ENVELOPE* held = heldEnvelope(stream, msgno)) return held;
  }
  // A structure or envelope that the guard cut short is not what the
  // server has: nothing of it is shown.
  imapnet::TakeStructureRefusal(stream);
  ENVELOPE* envelope = mail_fetchstructure_full(stream, msgno, body, NIL);
  if (!imapnet::TakeStructureRefusal(stream)) return envelope;
  if (body) *body = nullptr;
  return nullptr;
}

// Only the flags: the list shows the seen state and nothing reads the dates
// or sizes, which cost the server a look at every message file.
void ZYNimapMailGateway::fetchFast(MAILSTREAM* stream) {
  if (stream && stream->nmsgs) imapchanges::Fetch(stream, "1:*", "(UID FLAGS)", true);
}

void ZYNimapMailGateway::fetchEnvelopes(MAILSTREAM* stream, const std::string& sequence) {
  if (!stream || !stream->nmsgs || sequence.empty()) return;
  // The envelope alone: the library's own overview adds dates, sizes and
  // header lines that nothing here reads and that cost the server a look
  // into every message file.
  imapchanges::Fetch(stream, sequence, "(UID FLAGS ENVELOPE)", sequence == "1:*");
}

void ZYNimapMailGateway::dropEnvelopes(MAILSTREAM* stream) {
  if (stream && stream->nmsgs) mail_gc(stream, GC_ENV);
}

char* ZYNimapMailGateway::getBodyPartByIndex(MAILSTREAM* stream, unsigned long msgno,
                                             const char* section, unsigned long* length) {
  if (length) *length = 0;
  if (!ValidMessage(stream, msgno) || !section) return nullptr;
  unsigned long size = 0;
  char* text = mail_fetchbody_full(stream, msgno, const_cast<char*>(section), &size, NIL);
  if (length) *length = size;
  return text;
}

mail_bodystruct* ZYNimapMailGateway::getBodyStructOfBodyPart(MAILSTREAM* stream, unsigned long msgno,
                                                             const char* section) {
  if (!ValidMessage(stream, msgno) || !section) return nullptr;
  imapnet::TakeStructureRefusal(stream);
  BODY* body = mail_body(stream, msgno, reinterpret_cast<unsigned char*>(const_cast<char*>(section)));
  return imapnet::TakeStructureRefusal(stream) ? nullptr : body;
}

message_cache* ZYNimapMailGateway::getMessageCache(MAILSTREAM* stream, unsigned long msgno) {
  return ValidMessage(stream, msgno) ? mail_elt(stream, msgno) : nullptr;
}

unsigned long ZYNimapMailGateway::heldUid(MAILSTREAM* stream, unsigned long msgno) {
  MESSAGECACHE* elt = heldMessageCache(stream, msgno);
  return elt ? elt->cclientPrivate.uid : 0;
}

mail_envelope* ZYNimapMailGateway::heldEnvelope(MAILSTREAM* stream, unsigned long msgno) {
  MESSAGECACHE* elt = stream && !stream->scache ? heldMessageCache(stream, msgno) : nullptr;
  ENVELOPE* held = elt ? elt->cclientPrivate.msg.env : nullptr;
  return held && !held->incomplete ? held : nullptr;
}

message_cache* ZYNimapMailGateway::heldMessageCache(MAILSTREAM* stream, unsigned long msgno) {
  if (!ValidMessage(stream, msgno)) return nullptr;
  // Asked once: the library asks every driver for it, and a list asks it
  // several times per message. Nothing here sets another.
  static const auto cache = reinterpret_cast<mailcache_t>(mail_parameters(nullptr, GET_CACHE, nullptr));
  return cache ? static_cast<MESSAGECACHE*>(cache(stream, msgno, CH_ELT)) : nullptr;
}

unsigned long ZYNimapMailGateway::getUid(MAILSTREAM* stream, unsigned long msgno) {
  return ValidMessage(stream, msgno) ? mail_uid(stream, msgno) : 0;
}

void ZYNimapMailGateway::setSeen(MAILSTREAM* stream, unsigned long msgno) {
  if (!ValidMessage(stream, msgno)) return;
  std::string sequence = std::to_string(msgno);
  mail_setflag(stream, &sequence[0], const_cast<char*>("\\SEEN"));
}

char* ZYNimapMailGateway::getBodyPartByUid(MAILSTREAM* stream, unsigned long uid, const char* section,
                                           unsigned long* length) {
  if (length) *length = 0;
  if (!stream || !uid || !section || !mail_msgno(stream, uid)) return nullptr;
  unsigned long size = 0;
  char* text = mail_fetchbody_full(stream, uid, const_cast<char*>(section), &size, FT_UID);
  if (length) *length = size;
  return text;
}

unsigned long ZYNimapMailGateway::MessageCount(MAILSTREAM* stream) { return stream ? stream->nmsgs : 0; }

// The IMAP library's callbacks.
extern "C" {

void mm_log(char* text, long level) {
  if (level == ERROR) {
    char line[1100];
    snprintf(line, sizeof line, "CClient:  %s", text ? text : "");
    const char* strings[] = {line};
    EventLogReporter reporter(kWebEventSource);
    reporter.ReportStrings(plat::EVENTLOG_ERROR_TYPE, 0, kWebErrorEventId, 1, strings);
  }
  std::lock_guard<std::recursive_mutex> lock(g_callbackLock);
  if (Callback* bound = g_callbackMap.Find(CurrentThreadId())) bound->Callback_log(text, level);
}

void mm_notify(MAILSTREAM*, char* text, long level) { mm_log(text, level); }

void mm_login(NETMBX*, char* user, char* password, long trial) {
  std::lock_guard<std::recursive_mutex> lock(g_callbackLock);
  if (Callback* bound = g_callbackMap.Find(CurrentThreadId())) bound->Callback_login(user, password, trial);
}

void mm_locale(char* command) {
  std::lock_guard<std::recursive_mutex> lock(g_callbackLock);
  if (Callback* bound = g_callbackMap.Find(CurrentThreadId())) bound->Callback_locale(command);
}

void mm_releaseCallback(void) { BindCurrentThread(nullptr); }

void mm_searched(MAILSTREAM*, unsigned long) {}
void mm_exists(MAILSTREAM*, unsigned long) {}
void mm_expunged(MAILSTREAM*, unsigned long) {}
void mm_flags(MAILSTREAM*, unsigned long) {}
void mm_list(MAILSTREAM*, int, char*, long) {}
void mm_lsub(MAILSTREAM*, int, char*, long) {}
void mm_status(MAILSTREAM*, char*, MAILSTATUS*) {}
void mm_dlog(char*) {}
void mm_critical(MAILSTREAM*) {}
void mm_nocritical(MAILSTREAM*) {}
// Only local mailbox files call it, which this library never opens: give up.
long mm_diskerror(MAILSTREAM*, long, long) { return 1; }
void mm_fatal(char*) {}

}  // extern "C"
