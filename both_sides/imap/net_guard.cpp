#include "imap/net_guard.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "imap/interpose.h"
#include "imap/reply_scan.h"

// The TCP stream's layout first, so the library's TCP declarations use it.
#include <c-client/tcp_unix.h>
#include <c-client/c-client.h>

struct imap_parsed_reply;

extern "C" {
// The library functions this file replaces (not declared in its headers).
imap_parsed_reply* imap_reply(MAILSTREAM* stream, char* tag);
long tcp_abort(TCPSTREAM* stream);
}

namespace imapnet {
namespace {

using GetdataFn = long (*)(TCPSTREAM*);
using GetlineFn = char* (*)(TCPSTREAM*);
using CloseFn = void (*)(TCPSTREAM*);
using AbortFn = long (*)(TCPSTREAM*);
using ReplyFn = imap_parsed_reply* (*)(MAILSTREAM*, char*);
using SoutFn = long (*)(TCPSTREAM*, char*, unsigned long);
using GetbufferFn = long (*)(TCPSTREAM*, unsigned long, char*);

interpose::Next<GetdataFn> g_realGetdata("tcp_getdata");
interpose::Next<GetlineFn> g_realGetline("tcp_getline");
interpose::Next<CloseFn> g_realClose("tcp_close");
interpose::Next<AbortFn> g_realAbort("tcp_abort");
interpose::Next<ReplyFn> g_realReply("imap_reply");
interpose::Next<SoutFn> g_realSout("tcp_sout");
interpose::Next<GetbufferFn> g_realGetbuffer("tcp_getbuffer");

constexpr const char* kHooked[] = {"tcp_getdata", "tcp_getline", "tcp_close", "tcp_abort",
                                   "imap_reply", "tcp_sout", "tcp_getbuffer"};

std::atomic<LiteralWatch> g_watch{nullptr};
constexpr long kDefaultTimeoutMs = 45000;

thread_local ExchangeScope* t_scope = nullptr;

// The line the library is reading on this thread, and the bytes read for it.
struct LineBudget {
  TCPSTREAM* stream = nullptr;
  uint64_t read = 0;
};
thread_local LineBudget t_line;

// Bytes read ahead of the library by ReceiveReplies, handed to the library
// by its next reads. An epoch starts at each ReceiveReplies: `bytes` then
// holds everything the library has not read, the library's own buffer
// included.
struct Buffered {
  std::string bytes;
  size_t handed = 0;  // bytes[0, handed) went into the library's buffer
  // Once handed whole, bytes are let go (a literal read ahead may be tens of
  // megabytes); handed and the scan count on from `released`.
  size_t released = 0;
  ReplyScanner scan;
  ScanStatus status = ScanStatus::kOk;
  size_t Unhanded() const { return released + bytes.size() - handed; }
  void TakeUnhanded(std::string* into) const { into->append(bytes, handed - released, std::string::npos); }
};

std::mutex g_mutex;  // the table; each stream is used by one thread at a time
std::unordered_map<TCPSTREAM*, Buffered> g_buffered;

void Forget(TCPSTREAM* stream) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_buffered.erase(stream);
}

// Hands the library the next buffered bytes; false when there are none.
bool Serve(TCPSTREAM* stream) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_buffered.find(stream);
  if (it == g_buffered.end()) return false;
  Buffered& b = it->second;
  const size_t left = b.Unhanded();
  if (left == 0) return false;
  const size_t n = left < size_t(BUFLEN) ? left : size_t(BUFLEN);
  memcpy(stream->ibuf, b.bytes.data() + (b.handed - b.released), n);
  stream->iptr = stream->ibuf;
  stream->ictr = int(n);
  b.handed += n;
  if (b.handed == b.released + b.bytes.size()) {
    b.released = b.handed;
    std::string().swap(b.bytes);
  }
  return true;
}

bool Ready(const Buffered& b, const TCPSTREAM* stream) {
  const size_t unread = stream->ictr > 0 ? size_t(stream->ictr) : 0;
  return b.handed - unread < b.scan.complete();
}

std::string LimitText(const Buffered& b) {
  char text[200];
  if (b.status == ScanStatus::kLineTooLong)
    snprintf(text, sizeof text, "IMAP server line longer than %zu bytes", kMaxLineBytes);
  else
    snprintf(text, sizeof text, "IMAP server literal of %llu bytes is larger than %llu bytes",
             static_cast<unsigned long long>(b.scan.claimed()),
             static_cast<unsigned long long>(kMaxLiteralBytes));
  return text;
}

// Waits for input within the thread's deadline; false (connection closed,
// reason logged) when the deadline passes first.
bool WaitWithinDeadline(TCPSTREAM* stream) {
  if (!t_scope) return true;
  for (;;) {
    const long ms = t_scope->deadline().RemainingMs();
    if (ms <= 0) break;
    pollfd p{stream->tcpsi, POLLIN, 0};
    const int r = poll(&p, 1, ms > 0x7fffffff ? 0x7fffffff : int(ms));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the library's read reports it
  }
  char text[160];
  snprintf(text, sizeof text, "IMAP server reply not complete within %ld seconds",
           (t_scope->milliseconds() + 999) / 1000);
  Refuse(stream, text);
  return false;
}

// Larger literals are read ahead before the library sees their line, so the
// library only allocates for bytes that really came.
constexpr uint64_t kReadAheadAbove = 64u << 10;

// Makes sure `size` bytes follow what the library has read; false (the
// connection closed, the reason logged) when the server ends the connection
// or the deadline passes first.
bool ReadAhead(TCPSTREAM* stream, uint64_t size) {
  Buffered* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Buffered& e = g_buffered[stream];
    const uint64_t have = uint64_t(stream->ictr > 0 ? stream->ictr : 0) + e.Unhanded();
    if (have >= size) return true;
    std::string bytes;
    if (stream->ictr > 0) bytes.assign(stream->iptr, size_t(stream->ictr));
    e.TakeUnhanded(&bytes);
    stream->ictr = 0;
    e = Buffered();
    e.bytes = std::move(bytes);
    b = &e;
  }
  char chunk[65536];
  // Room for it all at once: address space only, which memory fills as the
  // bytes come, and no copies on the way that the allocator would keep.
  b->bytes.reserve(size_t(size) + sizeof chunk);
  while (b->bytes.size() < size) {
    if (!WaitWithinDeadline(stream)) return false;
    const ssize_t n = recv(stream->tcpsi, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      char text[160];
      snprintf(text, sizeof text, "IMAP server ended the connection inside a literal of %llu bytes",
               static_cast<unsigned long long>(size));
      Refuse(stream, text);
      return false;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    b->bytes.append(chunk, size_t(n));
  }
  return true;
}

}  // namespace

long SessionTimeoutMs() {
  const long seconds = reinterpret_cast<long>(mail_parameters(nullptr, GET_READTIMEOUT, nullptr));
  return seconds > 0 ? seconds * 1000 : kDefaultTimeoutMs;
}

ExchangeScope::ExchangeScope(long milliseconds)
    : deadline_(Deadline::After(milliseconds)), milliseconds_(milliseconds), outer_(t_scope) {
  if (outer_ && outer_->deadline().at() <= deadline_.at()) {
    deadline_ = outer_->deadline();
    milliseconds_ = outer_->milliseconds();
  }
  t_scope = this;
}

ExchangeScope::~ExchangeScope() { t_scope = outer_; }

void Refuse(struct tcp_stream* stream, const std::string& why) {
  if (!stream || stream->tcpsi < 0) return;
  mm_log(const_cast<char*>(why.c_str()), ERROR);
  tcp_abort(stream);
}

int ReceiveReplies(struct tcp_stream* stream, std::chrono::microseconds wait) {
  if (!stream) return -1;
  // To the microsecond: a wait of a fraction of a millisecond between pages
  // must not become a whole one.
  const Deadline deadline = Deadline::After(wait);
  Buffered* b = nullptr;
  {
    // A new epoch: what the library holds unread comes first.
    std::lock_guard<std::mutex> lock(g_mutex);
    Buffered& old = g_buffered[stream];
    std::string bytes;
    if (stream->ictr > 0) bytes.assign(stream->iptr, size_t(stream->ictr));
    old.TakeUnhanded(&bytes);
    stream->ictr = 0;
    old = Buffered();
    old.bytes = std::move(bytes);
    old.status = old.scan.Scan(old.bytes.data(), old.bytes.size());
    b = &old;  // stays valid: only this thread erases this stream's entry
  }
  if (b->status != ScanStatus::kOk) {
    Refuse(stream, LimitText(*b));
    return -1;
  }
  if (Ready(*b, stream)) return 1;
  char chunk[65536];
  for (;;) {
    if (stream->tcpsi < 0) return -1;
    pollfd p{stream->tcpsi, POLLIN, 0};
    const timespec left = deadline.Remaining();
    const int r = ppoll(&p, 1, &left, nullptr);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      tcp_abort(stream);
      return -1;
    }
    if (r == 0) return 0;
    const ssize_t n = recv(stream->tcpsi, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) {
      tcp_abort(stream);  // the server hung up, perhaps inside a reply
      return -1;
    }
    bool ready;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      b->bytes.append(chunk, size_t(n));
      b->status = b->scan.Scan(b->bytes.data(), b->bytes.size());
      ready = Ready(*b, stream);
    }
    if (b->status != ScanStatus::kOk) {
      Refuse(stream, LimitText(*b));
      return -1;
    }
    if (ready) return 1;
  }
}

bool ReplyReady(struct tcp_stream* stream) {
  if (!stream) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_buffered.find(stream);
  return it != g_buffered.end() && Ready(it->second, stream);
}

void SetLiteralWatch(LiteralWatch watch) { g_watch.store(watch); }

bool GuardInEffect(std::string* why) { return interpose::AllInEffect(kHooked, why); }

}  // namespace imapnet

using namespace imapnet;

extern "C" {

// Named by the link options of vqimap_guard so that every program or shared
// library that links it keeps these hooks.
void vqimap_guard_anchor(void) {}

long tcp_getdata(TCPSTREAM* stream) {
  // The library calls this before every line; with bytes buffered it
  // answers at once.
  if (stream->ictr > 0) return 1;
  if (Serve(stream)) return 1;
  if (stream->tcpsi < 0) return 0;
  if (t_line.stream == stream && t_line.read > kMaxLineBytes) {
    char text[120];
    snprintf(text, sizeof text, "IMAP server line longer than %zu bytes", kMaxLineBytes);
    Refuse(stream, text);
    return 0;
  }
  if (!WaitWithinDeadline(stream)) return 0;
  const long ok = g_realGetdata(stream);
  if (ok && t_line.stream == stream && stream->ictr > 0) t_line.read += uint64_t(stream->ictr);
  return ok;
}

char* tcp_getline(TCPSTREAM* stream) {
  ExchangeScope scope(SessionTimeoutMs());
  const LineBudget outer = t_line;
  t_line = LineBudget{stream, 0};
  char* line = g_realGetline(stream);
  t_line = outer;
  if (!line) return nullptr;
  const size_t length = strlen(line);
  uint64_t value = 0;
  char text[200] = "";
  if (LiteralAtEnd(line, length, &value) && value > kMaxLiteralBytes)
    snprintf(text, sizeof text, "IMAP server literal of %llu bytes is larger than %llu bytes",
             static_cast<unsigned long long>(value), static_cast<unsigned long long>(kMaxLiteralBytes));
  else if (ExistsCount(line, length, &value) && value > kMaxMessages)
    snprintf(text, sizeof text, "IMAP server claims %llu messages, more than %llu",
             static_cast<unsigned long long>(value), static_cast<unsigned long long>(kMaxMessages));
  if (text[0]) {
    fs_give(reinterpret_cast<void**>(&line));
    Refuse(stream, text);
    return nullptr;
  }
  if (LiteralAtEnd(line, length, &value) && value > kReadAheadAbove && !ReadAhead(stream, value)) {
    fs_give(reinterpret_cast<void**>(&line));
    return nullptr;
  }
  return line;
}

void tcp_close(TCPSTREAM* stream) {
  Forget(stream);
  g_realClose(stream);
}

long tcp_abort(TCPSTREAM* stream) {
  Forget(stream);
  return g_realAbort(stream);
}

// The library writes with write(): to a peer that reset the connection that
// raises SIGPIPE, which would end the program. The write fails instead.
long tcp_sout(TCPSTREAM* stream, char* string, unsigned long size) {
  sigset_t pipe, old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  const long ok = g_realSout(stream, string, size);
  sigset_t pending;
  if (!sigismember(&old, SIGPIPE) && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
    const timespec none{0, 0};
    sigtimedwait(&pipe, nullptr, &none);  // ours: the write above raised it
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// A literal, piece by piece through tcp_getdata: bytes read ahead come
// first, and every wait keeps to the deadline.
long tcp_getbuffer(TCPSTREAM* stream, unsigned long size, char* s) {
  // A connection that has ended reads nothing more, however much the server
  // claimed (the library goes on asking after a failed read).
  if (stream->tcpsi < 0 && stream->ictr <= 0) {
    if (size) s[0] = 0;
    return 0;
  }
  ExchangeScope scope(SessionTimeoutMs());
  const LiteralWatch watch = g_watch.load();
  if (watch) watch(size, kLiteralStart);
  unsigned long got = 0;
  while (got < size) {
    if (watch && !watch(got, kLiteralPiece)) {
      s[0] = 0;
      watch(got, kLiteralEnd);
      tcp_abort(stream);
      return 0;
    }
    if (stream->ictr <= 0 && !tcp_getdata(stream)) break;
    unsigned long n = size - got;
    if (n > static_cast<unsigned long>(stream->ictr)) n = static_cast<unsigned long>(stream->ictr);
    // Buffered bytes only: the library's copy reads nothing more.
    if (!g_realGetbuffer(stream, n, s + got)) break;
    got += n;
  }
  s[got] = 0;
  if (watch) watch(got, kLiteralEnd);
  return got == size ? 1 : 0;
}

imap_parsed_reply* imap_reply(MAILSTREAM* stream, char* tag) {
  ExchangeScope scope(SessionTimeoutMs());
  return g_realReply(stream, tag);
}

}  // extern "C"
