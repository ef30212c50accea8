/*
 * Puts functions of the library's own names in front of the IMAP library, so that IDLE state,
 * capability words and literal progress are tracked while the library speaks the protocol.
 * LinkLibrary has to succeed before a stream is opened, because it verifies the hooks and links
 * the driver. Capability lists fill the per-stream table, imap_send notes the tag of an outgoing
 * IDLE command, and imap_idle marks the stream as idling. The next command through imap_send then
 * ends the IDLE before it goes out. Opening and closing a stream drop its table entry.
 */
#include "mail/imap/imap_ext.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "imap/interpose.h"
#include "imap/net_guard.h"
#include "imap/reply_grammar.h"
#include "mail/imap/mail_callbacks.h"
#include "vqtrace.h"

// The TCP stream's layout first, so the library's TCP declarations use it.
#include <c-client/tcp_unix.h>
#include <c-client/c-client.h>

#include "imap/driver_view.h"
#include "imap/idle_core.h"

extern "C" long tcp_abort(TCPSTREAM* stream);

extern AUTHENTICATOR g_hmacAuthenticator;  // auth_hmac.cpp

namespace mailimap {
namespace {

using imapview::ReplyView;

struct StreamState {
  bool idleCapable = false;
  bool idling = false;
  int switchType = 0;
};

std::mutex g_mutex;  // the table only; the library itself is single-threaded
std::map<MAILSTREAM*, StreamState> g_states;
char g_idleTag[16];
HookCounts g_counts;
bool g_layoutReported = false;

using SendFn = imap_parsed_reply* (*)(MAILSTREAM*, char*, imap_argument**);
using CapsFn = void (*)(MAILSTREAM*, char*);
using OpenFn = MAILSTREAM* (*)(MAILSTREAM*);
using CloseFn = void (*)(MAILSTREAM*, long);

interpose::Next<SendFn> g_realSend("imap_send");
interpose::Next<CapsFn> g_realCaps("imap_parse_capabilities");
interpose::Next<OpenFn> g_realOpen("imap_open");
interpose::Next<CloseFn> g_realClose("imap_close");

// Leaves the table as it is for an unknown stream, where Get adds an entry. The pointer outlives
// the lock because map nodes do not move; it holds until Forget erases this stream.
StreamState* Find(MAILSTREAM* stream) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_states.find(stream);
  return it == g_states.end() ? nullptr : &it->second;
}

StreamState& Get(MAILSTREAM* stream) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_states[stream];
}

void Forget(MAILSTREAM* stream) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_states.erase(stream);
}

// Reports the first mismatch of the process and drops later ones. The 6 skips the "imap: " prefix,
// which mm_log puts in its own trace.
void LayoutError(const char* what) {
  if (g_layoutReported) return;
  g_layoutReported = true;
  std::string text = std::string("imap: IMAP library layout not as expected (") + what + ")";
  Trace(text, kTraceRed);
  mm_log(const_cast<char*>(text.c_str() + 6), kLogError);
}

using imapview::IsImap;

const ReplyView* ReplyOf(MAILSTREAM* stream, imap_parsed_reply* reply) {
  return imapview::ReplyOf(stream, reply, LayoutError);
}

void LogError(const char* text) { mm_log(const_cast<char*>(text), kLogError); }

// The guard reads every literal; its progress goes to the download
// callback, which can cancel it.
long WatchLiteral(unsigned long bytes, int event) {
  if (event == imapnet::kLiteralStart) ++g_counts.getbuffer;
  return mm_download(bytes, event);
}
static_assert(int(imapnet::kLiteralStart) == kDownloadStart && int(imapnet::kLiteralPiece) == kDownloadChunk &&
                  int(imapnet::kLiteralEnd) == kDownloadEnd,
              "the download callback's types");

}  // namespace

std::string CommandTag(struct mail_stream* stream, bool consume) {
  char tag[16];
  // A counter of 0x1a gives "0000001a". Without consume the counter stays, so the next command the
  // library builds carries this same tag.
  snprintf(tag, sizeof tag, "%08lx", 0xffffffffUL & stream->gensym);
  if (consume) ++stream->gensym;
  return tag;
}

bool ParsedReply(struct mail_stream* stream, struct imap_parsed_reply* reply, ReplyParts* out) {
  const ReplyView* view = ReplyOf(stream, reply);
  if (!view) return false;
  out->tag = reinterpret_cast<const char*>(view->tag);
  out->key = reinterpret_cast<const char*>(view->key);
  out->text = reinterpret_cast<const char*>(view->text);
  return true;
}

std::string IdleTag() { return g_idleTag; }

HookCounts Hooks() { return g_counts; }

struct net_stream* StreamNet(struct mail_stream* stream) { return imapview::StreamNet(stream, LayoutError); }

struct tcp_stream* StreamTcp(struct mail_stream* stream) { return imapview::StreamTcp(stream, LayoutError); }

int StreamSocket(struct mail_stream* stream) {
  TCPSTREAM* ts = StreamTcp(stream);
  return ts ? ts->tcpsi : -1;
}

bool LinkLibrary(bool hmacAuth) {
  // The first call settles the outcome for the process: -1 means not yet run, 0 failed, 1 linked.
  // A later call with another hmacAuth changes nothing.
  static int result = -1;
  if (result >= 0) return result == 1;
  // Our definitions must be the ones the dynamic linker hands out.
  for (const char* name :
       {"imap_send", "imap_parse_capabilities", "imap_open", "imap_close"}) {
    if (!interpose::InEffect(name)) {
      Trace(std::string("imap: IMAP library hook not in effect <") + name + ">", kTraceRed);
      result = 0;
      return false;
    }
  }
  std::string why;
  if (!imapnet::GuardInEffect(&why)) {
    Trace("imap: IMAP library hook not in effect <" + why + ">", kTraceRed);
    result = 0;
    return false;
  }
  imapnet::SetLiteralWatch(&WatchLiteral);
  mail_link(&imapdriver);
  auth_link(hmacAuth ? &g_hmacAuthenticator : &auth_log);
  mail_parameters(nullptr, SET_RSHTIMEOUT, nullptr);
  mail_parameters(nullptr, SET_SSHTIMEOUT, nullptr);
  mail_parameters(nullptr, SET_MAXLOGINTRIALS, reinterpret_cast<void*>(1L));
  result = 1;
  return true;
}

std::string MailboxName(const std::string& host, bool tcpipGate) {
  if (tcpipGate) {
    Trace("imap: TCPIPGate - IMAP protocol", kTraceBlack);
    return "{[127.0.0.1]/notls}";
  }
  // A host of digits and dots is bracketed, which the library reads as an address literal. One
  // with a letter, such as mail1, gives "{mail1/notls}", and an empty host is not bracketed
  // either.
  bool dotted = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
  return dotted ? "{[" + host + "]/notls}" : "{" + host + "/notls}";
}

}  // namespace mailimap

using namespace mailimap;

int imap_idle_capable(struct mail_stream* stream) {
  StreamState* s = stream ? Find(stream) : nullptr;
  return s && s->idleCapable;
}

int imap_is_idling(struct mail_stream* stream) {
  StreamState* s = stream ? Find(stream) : nullptr;
  return s && s->idling;
}

int imap_switch_type(struct mail_stream* stream) {
  StreamState* s = stream ? Find(stream) : nullptr;
  return s ? s->switchType : 0;
}

void imap_save_idle_tag(struct mail_stream* stream, const char* tag) {
  if (!tag || !imap_idle_capable(stream)) return;
  snprintf(g_idleTag, sizeof g_idleTag, "%.15s", tag);
}

int imap_idle(struct mail_stream* stream) {
  if (!imap_idle_capable(stream)) return 0;
  std::string failure;
  const bool started = imapidle::Start(stream, LayoutError, &failure);
  // Looked up again after the exchange, because a pointer taken before it would dangle if the
  // entry was erased meanwhile.
  if (StreamState* s = Find(stream)) s->idling = started;
  if (!started) LogError(failure.c_str());
  return started ? 1 : 0;
}

int imap_idle_done(struct mail_stream* stream) {
  StreamState* s = stream ? Find(stream) : nullptr;
  if (!s || !(s->idling && s->idleCapable)) return 1;
  // Cleared before DONE goes out, so a command sent during that exchange does not come back in
  // here, and a failed DONE is not tried a second time.
  s->idling = false;
  std::string failure;
  if (imapidle::Done(stream, g_idleTag, LayoutError, &failure)) return 1;
  LogError(failure.c_str());
  return 0;
}

int imap_idle_wait(struct mail_stream* stream, long seconds, long microseconds) {
  if (!imap_idle_capable(stream)) return -1;
  const imapidle::WaitResult r =
      imapidle::Wait(stream, imapidle::WaitTime(seconds, microseconds), g_idleTag, LayoutError);
  if (r.waited == imapidle::Waited::kNothing) return 0;
  if (r.waited != imapidle::Waited::kRead) return -1;
  // The server ended the IDLE itself: the next wait starts it again.
  if (r.idleEnded)
    if (StreamState* s = Find(stream)) s->idling = false;
  return 1;
}

int tcp_wait_input(struct tcp_stream* stream, long seconds, long microseconds) {
  return imapidle::WaitInput(stream, imapidle::WaitTime(seconds, microseconds));
}

extern "C" {

// Named by the link options of vqimap so that this file, and through it the
// callbacks and the authenticator, are in every program that links it.
void vqimap_link_anchor(void) {}

// A server in IDLE expects DONE before anything else, so an idling stream is taken out of IDLE
// first and then gets the new command.
imap_parsed_reply* imap_send(MAILSTREAM* stream, char* cmd, imap_argument* args[]) {
  ++g_counts.send;
  if (stream && imap_is_idling(stream)) {
    if (!StreamNet(stream)) {
      Get(stream).idling = false;  // the library answers its dead-stream reply
    } else if (!imap_idle_done(stream)) {
      // The caller still needs a reply to look at. The made-up one uses up a tag as a real command
      // would, and cmd is not sent.
      std::string tag = CommandTag(stream, true);
      return imap_fake(stream, &tag[0], const_cast<char*>("No-op dead stream"));
    }
  }
  // Must come after the DONE handling and before the real send: the tag is read off the counter
  // without moving it, and the library then gives the command that tag.
  if (stream && imapreply::IsIdleCommand(cmd)) imap_save_idle_tag(stream, CommandTag(stream, false).c_str());
  return g_realSend(stream, cmd, args);
}

void imap_parse_capabilities(MAILSTREAM* stream, char* t) {
  ++g_counts.capabilities;
  if (stream && t) {
    const size_t length = strlen(t);
    // An oversized list is refused whole: neither the table nor the library takes anything from
    // it.
    if (length > imapnet::kMaxCapabilityBytes) {
      char text[120];
      snprintf(text, sizeof text, "IMAP server capability list longer than %zu bytes",
               imapnet::kMaxCapabilityBytes);
      imapnet::Refuse(StreamTcp(stream), text);
      return;
    }
    StreamState& s = Get(stream);
    if (imapreply::HasCapability(t, "IDLE")) s.idleCapable = true;
    // Of the two switch words the later in the list counts.
    const size_t other = imapreply::FindCapability(t, "X_BRISKO_SWITCH_OTHER");
    const size_t r5 = imapreply::FindCapability(t, "X_BRISKO_SWITCH_R5");
    // Zero stands for absent. Positions 12 for OTHER and 30 for R5 give 2; OTHER alone at 12 gives
    // 12 > 0 and so 1; with neither, the earlier type stays.
    if (other || r5) s.switchType = other > r5 ? 1 : 2;
  }
  g_realCaps(stream, t);
}

MAILSTREAM* imap_open(MAILSTREAM* stream) {
  ++g_counts.open;
  // Done before the real open, which parses the new connection's capabilities into a fresh entry;
  // erasing afterwards would lose them.
  if (stream) Forget(stream);  // a new connection starts with no capabilities
  // Connecting, greeting, logon and select are several exchanges, each
  // bounded by the session's time-out; together at most twice that.
  imapnet::ExchangeScope scope(2 * imapnet::SessionTimeoutMs());
  return g_realOpen(stream);
}

void imap_close(MAILSTREAM* stream, long options) {
  ++g_counts.close;
  g_realClose(stream, options);  // its LOGOUT still ends an IDLE first
  // The entry has to last through the close above, since LOGOUT passes through imap_send and needs
  // the idling flag. The pointer is by now just a map key and is not followed.
  if (stream) Forget(stream);
}

}  // extern "C"
