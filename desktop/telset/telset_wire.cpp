#include "telset/telset_wire.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "imap/net_guard.h"
#include "imap/net_limits.h"
#include "mail/session/imap_session.h"
#include "platform/base64.h"
#include "platform/byteorder.h"
#include "platform/sync.h"

std::atomic<int> g_TelsetSocket{-1};
std::atomic<int> g_TelsetConnected{0};
std::atomic<int> g_TelsetUid{0};
std::atomic<int> g_TelsetPart{0};
char g_TelsetSection[32] = {};
int g_TelsetSectionSet = 0;
std::atomic<int> g_TelsetNewMessage{0};
std::atomic<int> g_TelsetXTagCounter{0};

namespace {

const char kRegister[] = "X_BRISKO_TELSET_REGISTER";
const char kUnRegister[] = "X_BRISKO_TELSET_UNREGISTER";
const char kPostCmds[] = "X_BRISKO_TELSET_POST_CMDS";

// The disconnect lock: `g_disconnectReady` is the "initialised" mark, so
// one disconnect runs per login; the mutex keeps a new login from getting
// ready while a disconnect is still logging the session off.
std::mutex g_disconnectLock;
std::atomic<int> g_disconnectReady{0};

// Lines of two threads (the UI's commands, the receiver's hang-up) must not
// mix when a send goes out in pieces.
std::mutex g_sendLock;

// Held shared while a thread uses the socket, and exclusively by the
// disconnect while the logoff closes it: the number is never used after
// the close, when it may already name another file.
std::shared_mutex g_socketLock;

long WaitLimit(long requested) {
  return requested > 0 ? requested : imapnet::SessionTimeoutMs();
}

int ErrnoCode() { return errno != 0 ? errno : -1; }

// No control character (CR and LF above all) may reach a command line.
bool LineSafe(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < 0x20 || *p == 0x7f) return false;
  return true;
}

bool TagSafe(const char* tag) { return tag != nullptr && *tag != 0 && LineSafe(tag); }

// Sends the whole line within the session's time-out, without SIGPIPE.
int SendLine(const char* line, size_t length) {
  const imapnet::Deadline deadline = imapnet::Deadline::After(WaitLimit(0));
  int code = 0;
  {
    std::lock_guard<std::mutex> hold(g_sendLock);
    std::shared_lock<std::shared_mutex> use(g_socketLock);
    if (!g_TelsetConnected.load()) return 1;
    const int fd = g_TelsetSocket.load();
    size_t sent = 0;
    while (sent < length) {
      const ssize_t n = send(fd, line + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += size_t(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        code = ErrnoCode();
        break;
      }
      const long ms = deadline.RemainingMs();
      if (ms <= 0) {
        code = ETIMEDOUT;
        break;
      }
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, int(ms)) < 0 && errno != EINTR) {
        code = ErrnoCode();
        break;
      }
    }
  }
  if (code != 0) vqdc_IMAP_Telset_Disconnect(0);
  return code;
}

// Formats and sends one line; 2 when it does not fit the line buffer.
template <typename... Args>
int FormatAndSend(const char* format, Args... args) {
  char line[TELSET_WIRE_LINE_MAX] = {};
  const int n = std::snprintf(line, sizeof line, format, args...);
  if (n < 0 || size_t(n) >= sizeof line) return 2;
  return SendLine(line, size_t(n));
}

using plat::PutLe16;
using plat::PutLe32;

// The commands out under each of the last tags, oldest first: a tag the
// Telset keeps for all its commands names several at once (a register and a
// mark-read go out together), and the server answers them in order. The
// X-tags count up for ever, so only the most recent tags are kept.
constexpr size_t kSentTags = 32;
constexpr size_t kPendingPerTag = 8;
struct SentTag {
  char tag[16];
  int pending[kPendingPerTag];
  size_t count;  // commands not yet answered
  int last;      // the latest kind sent, for a reply past the ones known
};
std::mutex g_sentLock;
SentTag g_sent[kSentTags] = {};
size_t g_sentNext = 0;

SentTag* FindSent(const char* tag) {
  for (SentTag& s : g_sent)
    if (s.tag[0] != 0 && std::strncmp(s.tag, tag, sizeof s.tag) == 0) return &s;
  return nullptr;
}

void NoteSent(const char* tag, int kind) {
  std::lock_guard<std::mutex> hold(g_sentLock);
  SentTag* s = FindSent(tag);
  if (s == nullptr) {
    s = &g_sent[g_sentNext];
    g_sentNext = (g_sentNext + 1) % kSentTags;
    *s = SentTag{};
    std::snprintf(s->tag, sizeof s->tag, "%s", tag);
  }
  if (s->count == kPendingPerTag) {
    // A server that answers none of them: the oldest is given up.
    std::memmove(s->pending, s->pending + 1, sizeof s->pending[0] * (kPendingPerTag - 1));
    --s->count;
  }
  s->pending[s->count++] = kind;
  s->last = kind;
}

// The command noted last under `tag` did not go out.
void Unsent(const char* tag) {
  std::lock_guard<std::mutex> hold(g_sentLock);
  SentTag* s = FindSent(tag);
  if (s != nullptr && s->count > 0) --s->count;
}

// Sends a command line noted under `tag` first (the receiver may read its
// reply before the send returns); forgotten again when it did not go out.
template <typename... Args>
int SendNoted(const char* tag, int kind, const char* format, Args... args) {
  NoteSent(tag, kind);
  const int rc = FormatAndSend(format, args...);
  if (rc != 0) Unsent(tag);
  return rc;
}

// Ends a disconnect's logoff without the process dying of SIGPIPE: the
// library writes LOGOUT with plain write() to a socket that may be broken.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~SigpipeHeld() {
    if (!blocked_) return;
    if (!wasPending_) {
      const timespec none{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &none) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_, old_;
  bool wasPending_ = false;
  bool blocked_ = false;
};

}  // namespace

void vqdc_IMAP_Telset_InitDisconnectLock() {
  std::lock_guard<std::mutex> hold(g_disconnectLock);
  g_disconnectReady.store(1);
}

void vqdc_IMAP_Telset_Attach(int socket) {
  {
    // Nothing sent on an earlier connection is answered on this one.
    std::lock_guard<std::mutex> hold(g_sentLock);
    for (SentTag& s : g_sent) s = SentTag{};
    g_sentNext = 0;
  }
  g_TelsetXTagCounter.store(0);
  g_TelsetNewMessage.store(0);
  vqdc_IMAP_Telset_InitDisconnectLock();
  g_TelsetSocket.store(socket);
  g_TelsetConnected.store(1);
}

TelsetCommand vqdc_MakeTelsetCommand(uint16_t code, int32_t value) {
  TelsetCommand record;
  std::memset(&record, 0, sizeof record);
  record.code = code;
  record.value = value;
  return record;
}

void vqdc_TelsetCommandBytes(const TelsetCommand* records, int count, unsigned char* out) {
  for (int i = 0; i < count; ++i) {
    const TelsetCommand& r = records[i];
    unsigned char* p = out + size_t(i) * sizeof(TelsetCommand);
    PutLe16(p, r.code);
    std::memcpy(p + 2, r.text, sizeof r.text);
    PutLe16(p + 130, r.reserved);
    PutLe32(p + 132, uint32_t(r.value));
  }
}

int vqdc_IMAP_Telset_Register(const char* number, const char* tag, unsigned extra) {
  if (!g_TelsetConnected.load() || number == nullptr) return 1;
  if (!TagSafe(tag) || !LineSafe(number)) return TELSET_WIRE_BAD_ARGUMENT;
  if (extra == 0) return SendNoted(tag, TELSET_SENT_REGISTER, "%s %s %s\r\n", tag, kRegister, number);
  return SendNoted(tag, TELSET_SENT_REGISTER, "%s %s %s %d\r\n", tag, kRegister, number, int(extra));
}

int vqdc_IMAP_Telset_UnRegister(const char* tag) {
  if (!g_TelsetConnected.load()) return 1;
  if (!TagSafe(tag)) return TELSET_WIRE_BAD_ARGUMENT;
  return SendNoted(tag, TELSET_SENT_UNREGISTER, "%s %s\r\n", tag, kUnRegister);
}

int vqdc_IMAP_Telset_Select(const char* tag) {
  if (!g_TelsetConnected.load()) return 1;
  if (!TagSafe(tag)) return TELSET_WIRE_BAD_ARGUMENT;
  return SendNoted(tag, TELSET_SENT_SELECT, "%s SELECT \"INBOX\"\r\n", tag);
}

int vqdc_IMAP_Telset_MarkDeleted(const char* tag) {
  char ownTag[16];
  std::snprintf(ownTag, sizeof ownTag, "%c%d", 'X', g_TelsetXTagCounter.fetch_add(1));
  if (!g_TelsetConnected.load()) return 1;
  if (!TagSafe(tag)) return TELSET_WIRE_BAD_ARGUMENT;
  const int rc = SendNoted(tag, TELSET_SENT_STORE, "%s UID STORE %d +FLAGS (\\Deleted)\r\n", tag, g_TelsetUid.load());
  if (rc != 0) return rc;
  // The server takes the flag before it hears of the deletion.
  plat::Sleep(50);
  const TelsetCommand record = vqdc_MakeTelsetCommand(TELSET_CMD_DELETED);
  return vqdc_IMAP_Telset_PostCmds(&record, 1, ownTag);
}

int vqdc_IMAP_Telset_MarkRead(const char* tag) {
  if (!g_TelsetConnected.load()) return 1;
  if (!TagSafe(tag)) return TELSET_WIRE_BAD_ARGUMENT;
  return SendNoted(tag, TELSET_SENT_STORE, "%s UID STORE %d +FLAGS (\\Read)\r\n", tag, g_TelsetUid.load());
}

int vqdc_IMAP_Telset_Fetch(const char* tag, int newMessageOnly) {
  if (!g_TelsetConnected.load()) return 1;
  if (newMessageOnly != 0 && g_TelsetNewMessage.load() == 0) return 1;
  if (!TagSafe(tag)) return TELSET_WIRE_BAD_ARGUMENT;
  if (g_TelsetSectionSet) {
    char section[sizeof g_TelsetSection];
    std::memcpy(section, g_TelsetSection, sizeof section);
    section[sizeof section - 1] = 0;
    if (!LineSafe(section)) return TELSET_WIRE_BAD_ARGUMENT;
    return SendNoted(tag, TELSET_SENT_FETCH, "%s UID FETCH %d (BODY.PEEK[%s])\r\n", tag, g_TelsetUid.load(), section);
  }
  return SendNoted(tag, TELSET_SENT_FETCH, "%s UID FETCH %d (BODY.PEEK[%d])\r\n", tag, g_TelsetUid.load(),
                   g_TelsetPart.load() - 1);
}

int vqdc_IMAP_Telset_PostCmds(const TelsetCommand* records, int count, const char* tag) {
  if (!g_TelsetConnected.load()) return 1;
  if (records == nullptr || count < 1 || !TagSafe(tag)) return TELSET_WIRE_BAD_ARGUMENT;
  // Known before encoding: 4 characters for every 3 bytes begun.
  const uint64_t bytes = uint64_t(count) * sizeof(TelsetCommand);
  const uint64_t textLength = 4 * ((bytes + 2) / 3);
  if (sizeof(kPostCmds) - 1 + textLength + 10 > TELSET_WIRE_LINE_MAX) return 2;

  std::vector<unsigned char> wire(static_cast<size_t>(bytes));
  vqdc_TelsetCommandBytes(records, count, wire.data());
  unsigned length = 0;
  char* text = vqdc_Base64Encode(wire.data(), int(wire.size()), &length);
  if (text == nullptr) return 1;
  const int rc = SendNoted(tag, TELSET_SENT_POST_CMDS, "%s %s %d %d %d %s\r\n", tag, kPostCmds, g_TelsetUid.load(),
                           g_TelsetPart.load(), count, text);
  vqdc_Base64Free(text);
  return rc;
}

int vqdc_IMAP_Telset_PostCommand(const char* tag) {
  const TelsetCommand record = vqdc_MakeTelsetCommand(TELSET_CMD_HANGUP);
  return vqdc_IMAP_Telset_PostCmds(&record, 1, tag);
}

int vqdc_IMAP_Telset_SentKind(const char* tag) {
  if (tag == nullptr || *tag == 0) return TELSET_SENT_NONE;
  std::lock_guard<std::mutex> hold(g_sentLock);
  const SentTag* s = FindSent(tag);
  if (s == nullptr) return TELSET_SENT_NONE;
  return s->count > 0 ? s->pending[0] : s->last;
}

void vqdc_IMAP_Telset_ReplyEnded(const char* tag) {
  if (tag == nullptr || *tag == 0) return;
  std::lock_guard<std::mutex> hold(g_sentLock);
  SentTag* s = FindSent(tag);
  if (s == nullptr || s->count == 0) return;
  std::memmove(s->pending, s->pending + 1, sizeof s->pending[0] * (s->count - 1));
  --s->count;
}

void vqdc_IMAP_Telset_SetMessage(int uid, int part) {
  g_TelsetUid.store(uid);
  g_TelsetPart.store(part);
}

void vqdc_IMAP_Telset_GetMessage(int* uid, int* part) {
  if (uid) *uid = g_TelsetUid.load();
  if (part) *part = g_TelsetPart.load();
}

void vqdc_IMAP_Telset_SetPart(const char* section) {
  if (section == nullptr) {
    g_TelsetSectionSet = 0;
    std::memset(g_TelsetSection, 0, sizeof g_TelsetSection);
    return;
  }
  const size_t length = strnlen(section, sizeof g_TelsetSection);
  if (length >= sizeof g_TelsetSection || !LineSafe(section)) return;
  std::memset(g_TelsetSection, 0, sizeof g_TelsetSection);
  std::memcpy(g_TelsetSection, section, length);
  g_TelsetSectionSet = 1;
}

int vqdc_IMAP_Telset_IsConnected() { return g_TelsetConnected.load(); }

void vqdc_IMAP_Telset_Disconnect(int abort) {
  int ready = 1;
  if (!g_disconnectReady.compare_exchange_strong(ready, 0)) return;
  std::lock_guard<std::mutex> hold(g_disconnectLock);
  int connected = 1;
  if (!g_TelsetConnected.compare_exchange_strong(connected, 0)) return;
  // close() does not wake a thread blocked on the socket; shutdown does.
  // Reading only, unless aborting: the logoff may still say LOGOUT.
  shutdown(g_TelsetSocket.load(), abort ? SHUT_RDWR : SHUT_RD);
  std::unique_lock<std::shared_mutex> closing(g_socketLock);
  if (g_pIMAPSession) {
    SigpipeHeld held;
    g_pIMAPSession->Logoff(abort);
  }
}

int get_IMAP_message(char* buffer, unsigned size, int* received, int* more, char* tag,
                     long replyTimeoutMs, long idleTimeoutMs) {
  if (received) *received = 0;
  if (!g_TelsetConnected.load()) return TELSET_WIRE_NOT_CONNECTED;
  if (size > TELSET_WIRE_RECEIVE_MAX) size = TELSET_WIRE_RECEIVE_MAX;
  if (buffer == nullptr || received == nullptr || more == nullptr) return TELSET_WIRE_NO_BUFFER;
  std::memset(buffer, 0, size);

  const int fd = g_TelsetSocket.load();
  const bool continuing = *more == 1;
  const long replyMs = WaitLimit(replyTimeoutMs);
  // The reply's deadline runs from its first byte (from now when it goes
  // on from an earlier call); before that only the idle limit, if any.
  bool begun = continuing;
  imapnet::Deadline replyDeadline = imapnet::Deadline::After(replyMs);
  const imapnet::Deadline idleDeadline = imapnet::Deadline::After(idleTimeoutMs);
  bool first = true;
  char last = 0;  // the last byte received in this call
  unsigned stored = 0;

  auto fail = [](int code) {
    vqdc_IMAP_Telset_Disconnect(0);
    return code;
  };

  for (;;) {
    int wait = -1;
    if (begun) wait = int(std::min<long>(replyDeadline.RemainingMs(), 0x7fffffff));
    else if (idleTimeoutMs >= 0) wait = int(std::min<long>(idleDeadline.RemainingMs(), 0x7fffffff));
    char* chunk = buffer + stored;
    int r = 0;
    ssize_t n = 0;
    int error = 0;
    {
      // A disconnect wakes the wait (shutdown) before it closes the socket.
      std::shared_lock<std::shared_mutex> use(g_socketLock);
      if (!g_TelsetConnected.load()) return TELSET_WIRE_NOT_CONNECTED;
      pollfd p{fd, POLLIN, 0};
      r = poll(&p, 1, wait);
      if (r > 0) n = recv(fd, chunk, size, MSG_DONTWAIT);
      error = errno;
    }
    if (r < 0) {
      if (error == EINTR) continue;
      return fail(error != 0 ? error : -1);
    }
    if (r == 0) return fail(ETIMEDOUT);
    if (n < 0) {
      if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
      return fail(error != 0 ? error : -1);
    }
    if (n == 0) return fail(3);
    if (!begun) {
      begun = true;
      replyDeadline = imapnet::Deadline::After(replyMs);
    }

    const bool endsWithCrLf = n >= 2 ? chunk[n - 2] == '\r' && chunk[n - 1] == '\n'
                                     : last == '\r' && chunk[0] == '\n';
    last = chunk[n - 1];
    *more = endsWithCrLf ? 0 : 1;

    unsigned kept = unsigned(n);
    if (first && !continuing) {
      const char* rest = split_IMAP_tag(chunk, &kept, tag);
      if (rest != chunk) {
        std::memmove(chunk, rest, kept);
        std::memset(chunk + kept, 0, size_t(n) - kept);
      }
    }
    first = false;
    size -= unsigned(n);
    stored += kept;
    *received = int(stored);
    if (size == 0 || *more == 0) return 0;
  }
}

const char* split_IMAP_tag(const char* data, unsigned* length, char* tag) {
  if (data == nullptr || length == nullptr) return nullptr;
  const void* blank = std::memchr(data, ' ', *length);
  if (blank == nullptr) return data;
  const unsigned p = unsigned(static_cast<const char*>(blank) - data);
  const unsigned k = p + 1 < 9 ? p + 1 : 9;
  if (tag) {
    std::memcpy(tag, data, k);
    tag[k] = 0;
  }
  *length -= p + 1;
  return data + p + 1;
}

const char* next_IMAP_line(const char* data, unsigned* length) {
  if (data == nullptr || length == nullptr) return nullptr;
  const void* lf = std::memchr(data, '\n', *length);
  if (lf == nullptr) return nullptr;
  const unsigned skipped = unsigned(static_cast<const char*>(lf) - data) + 1;
  *length -= skipped;
  return data + skipped;
}

char* vqdc_Base64Encode(const void* data, int length, unsigned* textLength) {
  if (textLength) *textLength = 0;
  if (length < 0 || (data == nullptr && length > 0)) return nullptr;
  const std::string text = plat::Base64Encode(data, size_t(length));
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.c_str(), text.size() + 1);
  if (textLength) *textLength = unsigned(text.size());
  return out;
}

char* rfc822_base64_1(const char* text, unsigned length, int* outLength) {
  if (outLength) *outLength = 0;
  if (text == nullptr) return nullptr;
  std::vector<unsigned char> bytes;
  if (!plat::Base64Decode(text, length, &bytes)) return nullptr;
  char* out = static_cast<char*>(std::calloc(size_t(length) * 3 / 4 + 4, 1));
  if (out == nullptr) return nullptr;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  if (outLength) *outLength = int(bytes.size());
  return out;
}

void vqdc_Base64Free(void* buffer) { std::free(buffer); }
