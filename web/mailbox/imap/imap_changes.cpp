#include "imap_changes.h"

#include <poll.h>
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "imap/interpose.h"
#include "imap/net_guard.h"
#include "imap/reply_grammar.h"
#include "imap/structure_guard.h"

// The TCP stream's layout first, so the library's TCP declarations use it.
#include <c-client/tcp_unix.h>
#include <c-client/c-client.h>

#include "imap/driver_view.h"
#include "imap/idle_core.h"

extern "C" {
long imap_auth(MAILSTREAM* stream, void* a, void* b, void* c, void* d, void* e);
long imap_login(MAILSTREAM* stream, void* a, void* b, void* c, void* d, void* e);
}

namespace imapchanges {
namespace {

using imapview::ReplyView;

struct StreamState {
  bool idleCapable = false;
  bool idling = false;
  bool idleTagSet = false;
  unsigned long idleTag = 0;
  bool capabilitiesSeen = false;
  bool languagePending = false;
};

std::mutex g_mutex;  // the table; each stream is used by one thread at a time
std::map<MAILSTREAM*, StreamState> g_states;
std::mutex g_connectMutex;  // the library's name lookup keeps process-wide state
std::once_flag g_layoutReported;

thread_local MAILSTREAM* t_opening = nullptr;  // the stream whose connection this thread opens

using OpenFn = MAILSTREAM* (*)(MAILSTREAM*, char*, long);
using DriverOpenFn = MAILSTREAM* (*)(MAILSTREAM*);
using SendFn = imap_parsed_reply* (*)(MAILSTREAM*, char*, imap_argument**);
using CapsFn = void (*)(MAILSTREAM*, char*);
using CloseFn = void (*)(MAILSTREAM*, long);
using TcpOpenFn = TCPSTREAM* (*)(char*, char*, unsigned long);
// The driver's logon steps write their commands themselves; only their
// stream matters here, the other arguments (registers all) pass through.
using LogonFn = long (*)(MAILSTREAM*, void*, void*, void*, void*, void*);

interpose::Next<OpenFn> g_realMailOpen("mail_open");
interpose::Next<DriverOpenFn> g_realOpen("imap_open");
interpose::Next<SendFn> g_realSend("imap_send");
interpose::Next<CapsFn> g_realCaps("imap_parse_capabilities");
interpose::Next<CloseFn> g_realClose("imap_close");
interpose::Next<TcpOpenFn> g_realTcpOpen("tcp_open");
interpose::Next<LogonFn> g_realAuth("imap_auth");
interpose::Next<LogonFn> g_realLogin("imap_login");

constexpr const char* kChanged[] = {"mail_open", "imap_open",  "imap_send", "imap_parse_capabilities",
                                    "imap_close", "tcp_open", "imap_auth", "imap_login"};

// A copy of the stream's state (a default one when it has none).
StreamState Copy(MAILSTREAM* stream) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_states.find(stream);
  return it == g_states.end() ? StreamState() : it->second;
}

template <typename F>
void Change(MAILSTREAM* stream, F change) {
  std::lock_guard<std::mutex> lock(g_mutex);
  change(g_states[stream]);
}

void Forget(MAILSTREAM* stream) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_states.erase(stream);
}

void LogError(const char* text) { mm_log(const_cast<char*>(text), ERROR); }

void LayoutError(const char* what) {
  std::call_once(g_layoutReported, [what] {
    char text[120];
    snprintf(text, sizeof text, "IMAP library layout not as expected (%s)", what);
    LogError(text);
  });
}

using imapview::IsImap;

NETSTREAM* StreamNet(MAILSTREAM* stream) { return imapview::StreamNet(stream, LayoutError); }

// The reply the driver answered; null when there is none or it is not the
// driver's reply record (reported once).
const ReplyView* ReplyOf(MAILSTREAM* stream, imap_parsed_reply* reply) {
  return imapview::ReplyOf(stream, reply, LayoutError);
}

const char* TextOf(const ReplyView* view) { return imapview::ReplyText(view); }

imapreply::Reply Read(const ReplyView* view) {
  return view ? imapreply::FromParts(view->tag, view->key, view->text) : imapreply::Reply();
}

// Before the first command of a new connection's open that follows its
// capabilities (their command, or a greeting that gave them) and is no
// STARTTLS: the language command of the bound mailbox. Its reply is read
// and not examined.
void SendLanguage(MAILSTREAM* stream, const char* cmd) {
  if (t_opening != stream || !cmd || !strcasecmp(cmd, "STARTTLS")) return;
  if (!strcasecmp(cmd, "CAPABILITY")) {
    Change(stream, [](StreamState& s) { s.capabilitiesSeen = true; });
    return;
  }
  bool send = false;
  Change(stream, [&](StreamState& s) {
    send = s.languagePending && s.capabilitiesSeen;
    if (send) s.languagePending = false;
  });
  if (!send) return;
  char command[200] = "";
  mm_locale(command);
  command[sizeof command - 1] = 0;
  command[strcspn(command, "\r\n")] = 0;  // one command line
  if (command[0]) g_realSend(stream, command, nullptr);
}

}  // namespace

std::string IdleTag(struct mail_stream* stream) {
  const StreamState s = Copy(stream);
  if (!s.idleTagSet) return "";
  char tag[16];
  snprintf(tag, sizeof tag, "%08lx", 0xffffffffUL & s.idleTag);
  return tag;
}

struct tcp_stream* StreamTcp(struct mail_stream* stream) { return imapview::StreamTcp(stream, LayoutError); }

bool Connected(struct mail_stream* stream) {
  if (!StreamNet(stream)) return false;
  TCPSTREAM* ts = StreamTcp(stream);
  if (!ts) return true;  // another kind of connection: its next command tells
  if (ts->tcpsi < 0) return false;
  pollfd p{ts->tcpsi, POLLRDHUP, 0};
  int r;
  do r = poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  return !(r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)));
}

bool Fetch(struct mail_stream* stream, const std::string& sequence, const char* items, bool byUid) {
  // The library's guideline for a command line; longer sequences go in parts.
  constexpr size_t kMaxSequence = 900;
  if (!stream || sequence.empty() || !items) return false;
  size_t start = 0;
  while (start < sequence.size()) {
    size_t end = sequence.size();
    if (end - start > kMaxSequence) {
      end = sequence.rfind(',', start + kMaxSequence);
      if (end == std::string::npos || end <= start) return false;
    }
    std::string command = (byUid ? "UID FETCH " : "FETCH ") + sequence.substr(start, end - start) + " " + items;
    const ReplyView* view = ReplyOf(stream, imap_send(stream, &command[0], nullptr));
    if (Read(view).status != imapreply::Status::kOk) {
      LogError(view ? TextOf(view) : "IMAP FETCH failed");
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool ChangesInEffect(std::string* why) {
  return interpose::AllInEffect(kChanged, why) && imapnet::GuardInEffect(why) && imapnet::StructureGuardInEffect(why);
}

}  // namespace imapchanges

using namespace imapchanges;

extern "C" {

long imap_idle_capable(struct mail_stream* stream) { return stream && Copy(stream).idleCapable; }

long imap_is_idling(struct mail_stream* stream) { return stream && Copy(stream).idling; }

long imap_idle(struct mail_stream* stream) {
  if (!stream || !imap_idle_capable(stream)) return 0;
  std::string failure;
  const bool started = imapidle::Start(stream, LayoutError, &failure);
  Change(stream, [started](StreamState& s) { s.idling = started; });
  if (!started) LogError(failure.c_str());
  return started ? 1 : 0;
}

long imap_idle_done(struct mail_stream* stream) {
  if (!stream) return 1;
  const StreamState s = Copy(stream);
  if (!s.idling || !s.idleCapable) return 1;
  Change(stream, [](StreamState& st) { st.idling = false; });
  std::string failure;
  if (imapidle::Done(stream, IdleTag(stream), LayoutError, &failure)) return 1;
  LogError(failure.c_str());
  return 0;
}

long imap_idle_wait(struct mail_stream* stream, long seconds, long microseconds) {
  if (!stream || !imap_idle_capable(stream)) return -1;
  const imapidle::WaitResult r =
      imapidle::Wait(stream, imapidle::WaitTime(seconds, microseconds), IdleTag(stream), LayoutError);
  if (r.waited == imapidle::Waited::kNoConnection) return -1;
  if (r.waited == imapidle::Waited::kNothing) return 0;
  // The server ended the IDLE itself: the next check starts it again.
  if (r.idleEnded) Change(stream, [](StreamState& st) { st.idling = false; });
  mm_log(const_cast<char*>(r.text.c_str()), NIL);
  return 1;
}

int tcp_wait_input(struct tcp_stream* stream, long seconds, long microseconds) {
  return imapidle::WaitInput(stream, imapidle::WaitTime(seconds, microseconds));
}

MAILSTREAM* mail_open(MAILSTREAM* stream, char* name, long options) {
  MAILSTREAM* result = g_realMailOpen(stream, name, options);
  if (!(options & OP_PROTOTYPE)) mm_releaseCallback();
  return result;
}

MAILSTREAM* imap_open(MAILSTREAM* stream) {
  if (!stream) return g_realOpen(stream);  // the driver's prototype
  Change(stream, [](StreamState& s) { s = StreamState(); s.languagePending = true; });
  MAILSTREAM* outer = t_opening;
  t_opening = stream;
  // Connecting, greeting, logon and select are several exchanges, each
  // bounded by the session's time-out; together at most twice that.
  imapnet::ExchangeScope scope(2 * imapnet::SessionTimeoutMs());
  MAILSTREAM* result = g_realOpen(stream);
  t_opening = outer;
  Change(stream, [](StreamState& s) { s.languagePending = false; });
  return result;
}

imap_parsed_reply* imap_send(MAILSTREAM* stream, char* cmd, imap_argument* args[]) {
  if (IsImap(stream)) {
    SendLanguage(stream, cmd);
    if (imap_is_idling(stream)) {
      if (!StreamNet(stream)) {
        Change(stream, [](StreamState& s) { s.idling = false; });  // the library answers a dead stream
      } else if (!imap_idle_done(stream)) {
        char tag[16];
        snprintf(tag, sizeof tag, "%08lx", 0xffffffffUL & stream->gensym++);
        return imap_fake(stream, tag, const_cast<char*>("No-op dead stream"));
      }
    }
    if (imapreply::IsIdleCommand(cmd)) {
      const unsigned long tag = stream->gensym;
      Change(stream, [tag](StreamState& s) {
        s.idleTag = tag;
        s.idleTagSet = true;
      });
    }
  }
  return g_realSend(stream, cmd, args);
}

void imap_parse_capabilities(MAILSTREAM* stream, char* t) {
  if (stream && t) {
    if (strlen(t) > imapnet::kMaxCapabilityBytes) {
      char text[120];
      snprintf(text, sizeof text, "IMAP server capability list longer than %zu bytes",
               imapnet::kMaxCapabilityBytes);
      imapnet::Refuse(StreamTcp(stream), text);
      return;
    }
    const bool idle = imapreply::HasCapability(t, "IDLE");
    Change(stream, [idle](StreamState& s) {
      if (idle) s.idleCapable = true;
      s.capabilitiesSeen = true;
    });
  }
  g_realCaps(stream, t);
}

void imap_close(MAILSTREAM* stream, long options) {
  g_realClose(stream, options);  // its LOGOUT ends an IDLE first
  if (stream) Forget(stream);
}

long imap_auth(MAILSTREAM* stream, void* a, void* b, void* c, void* d, void* e) {
  SendLanguage(stream, "AUTHENTICATE");
  return g_realAuth(stream, a, b, c, d, e);
}

long imap_login(MAILSTREAM* stream, void* a, void* b, void* c, void* d, void* e) {
  SendLanguage(stream, "LOGIN");
  return g_realLogin(stream, a, b, c, d, e);
}

TCPSTREAM* tcp_open(char* host, char* service, unsigned long port) {
  std::lock_guard<std::mutex> lock(g_connectMutex);
  return g_realTcpOpen(host, service, port);
}

}  // extern "C"
