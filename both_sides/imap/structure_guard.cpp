#include "imap/structure_guard.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "imap/interpose.h"
#include "imap/net_guard.h"

#include <c-client/tcp_unix.h>
#include <c-client/c-client.h>

#include "imap/driver_view.h"

extern "C" {
// The library functions this file replaces (not declared in its headers).
void imap_parse_body_structure(MAILSTREAM* stream, BODY* body, unsigned char** txtptr,
                               imap_parsed_reply* reply);
void imap_parse_envelope(MAILSTREAM* stream, ENVELOPE** env, unsigned char** txtptr, imap_parsed_reply* reply);
void imap_parse_extension(MAILSTREAM* stream, unsigned char** txtptr, imap_parsed_reply* reply);
unsigned char* imap_parse_string(MAILSTREAM* stream, unsigned char** txtptr, imap_parsed_reply* reply,
                                 GETS_DATA* md, unsigned long* len, long flags);
PART* mail_newbody_part(void);
BODY* mail_newbody(void);
MESSAGE* mail_newmsg(void);
ADDRESS* mail_newaddr(void);
}

namespace imapnet {
namespace {

using StructureFn = void (*)(MAILSTREAM*, BODY*, unsigned char**, imap_parsed_reply*);
using EnvelopeFn = void (*)(MAILSTREAM*, ENVELOPE**, unsigned char**, imap_parsed_reply*);
using ExtensionFn = void (*)(MAILSTREAM*, unsigned char**, imap_parsed_reply*);
using StringFn = unsigned char* (*)(MAILSTREAM*, unsigned char**, imap_parsed_reply*, GETS_DATA*,
                                    unsigned long*, long);
template <typename Obj>
using NewFn = Obj* (*)();

interpose::Next<StructureFn> g_realStructure("imap_parse_body_structure");
interpose::Next<EnvelopeFn> g_realEnvelope("imap_parse_envelope");
interpose::Next<ExtensionFn> g_realExtension("imap_parse_extension");
interpose::Next<StringFn> g_realString("imap_parse_string");
interpose::Next<NewFn<PART>> g_realNewPart("mail_newbody_part");
interpose::Next<NewFn<BODY>> g_realNewBody("mail_newbody");
interpose::Next<NewFn<MESSAGE>> g_realNewMsg("mail_newmsg");
interpose::Next<NewFn<ADDRESS>> g_realNewAddr("mail_newaddr");

constexpr const char* kHooked[] = {"imap_parse_body_structure", "imap_parse_envelope", "imap_parse_extension",
                                   "imap_parse_string", "mail_newbody_part", "mail_newbody",
                                   "mail_newmsg", "mail_newaddr"};

// An empty text the library can unwind through: each of its steps moves on
// a few bytes at most and reads at most 80 ahead, and the recursion it
// unwinds is bounded by the stack allowance.
constexpr size_t kEmptyTextBytes = 256u << 10;

// The library's reply record begins with the line that the text lies in.
unsigned char*& ReplyLine(imap_parsed_reply* reply) { return *reinterpret_cast<unsigned char**>(reply); }

// One parse of a body structure or an envelope on this thread.
struct Scope {
  MAILSTREAM* stream = nullptr;
  unsigned char** txtptr = nullptr;
  imap_parsed_reply* reply = nullptr;
  const char* stackTop = nullptr;
  unsigned long parts = 0;
  unsigned long addresses = 0;
  unsigned char* empty = nullptr;  // set once cut
};

thread_local Scope* t_scope = nullptr;

// Lines of the library that a cut took away; freed at the next parse, when
// nothing of the reply they belonged to can still point into them.
struct Taken {
  std::vector<unsigned char*> lines;
  ~Taken() { Release(); }
  void Release() {
    for (unsigned char*& line : lines) fs_give(reinterpret_cast<void**>(&line));
    lines.clear();
  }
};
thread_local Taken t_taken;

std::mutex g_mutex;
std::set<MAILSTREAM*> g_refused;

std::atomic<bool> g_layoutReported{false};

// Told once: the guard then lets the library parse unguarded.
void LayoutError(const char* what) {
  if (g_layoutReported.exchange(true)) return;
  char text[120];
  snprintf(text, sizeof text, "IMAP library layout not as expected (%s)", what);
  mm_log(text, ERROR);
}

void Cut(Scope& s, const char* why) {
  if (!s.empty) {
    s.empty = static_cast<unsigned char*>(fs_get(kEmptyTextBytes));
    memset(s.empty, 0, kEmptyTextBytes);
    t_taken.lines.push_back(ReplyLine(s.reply));
    ReplyLine(s.reply) = s.empty;  // the library frees it with the reply
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_refused.insert(s.stream);
    }
    struct tcp_stream* tcp = imapview::StreamTcp(s.stream, LayoutError);
    if (tcp) {
      Refuse(tcp, why);
    } else {
      mm_log(const_cast<char*>(why), ERROR);
    }
  }
  *s.txtptr = s.empty;
}

// At the points where the library's recursion allocates or reads a string:
// false when the parse is (now) cut.
bool Checked(Scope& s) {
  if (!s.empty) {
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    if (s.stackTop > here && static_cast<unsigned long>(s.stackTop - here) > kMaxStructureStackBytes)
      Cut(s, "IMAP server body structure nested too deep");
  }
  if (s.empty) *s.txtptr = s.empty;  // a list parsed on a copy of the pointer puts it back
  return !s.empty;
}

// Body extension data (RFC 3501 body-extension) that ends within the line:
// nstring, number or a list of them, one blank between elements. *end gets
// where it ends.
bool WellFormedExtension(const unsigned char* p, int depth, const unsigned char** end) {
  if (*p == '(') {
    if (depth >= kMaxExtensionDepth) return false;
    ++p;
    for (;;) {
      if (!WellFormedExtension(p, depth + 1, &p)) return false;
      if (*p == ')') break;
      if (*p != ' ') return false;
      ++p;
    }
    *end = p + 1;
    return true;
  }
  if (*p == '"') {
    for (++p; *p != '"'; ++p) {
      if (*p == '\\') ++p;
      if (!*p) return false;
    }
    *end = p + 1;
    return true;
  }
  if ((p[0] == 'N' || p[0] == 'n') && (p[1] == 'I' || p[1] == 'i') && (p[2] == 'L' || p[2] == 'l')) {
    *end = p + 3;
    return true;
  }
  if (*p < '0' || *p > '9') return false;  // a literal among them, an atom, the line's end
  while (*p >= '0' && *p <= '9') ++p;
  *end = p;
  return true;
}

// Runs one top-level parse under a scope; nested ones (an envelope inside a
// body structure) belong to the outer scope.
template <typename Parse>
void Guarded(MAILSTREAM* stream, unsigned char** txtptr, imap_parsed_reply* reply, Parse parse) {
  if (t_scope) {
    if (Checked(*t_scope)) parse();
    return;
  }
  t_taken.Release();
  const unsigned char* line = reply ? ReplyLine(reply) : nullptr;
  // The library cuts its line into pieces as it parses: the text lies
  // somewhere after the line's start, within the longest line there is.
  if (!line || !txtptr || !*txtptr || *txtptr < line || *txtptr > line + kMaxLineBytes + 2) {
    LayoutError("reply line");
    parse();
    return;
  }
  Scope s;
  s.stream = stream;
  s.txtptr = txtptr;
  s.reply = reply;
  s.stackTop = static_cast<const char*>(__builtin_frame_address(0));
  t_scope = &s;
  parse();
  t_scope = nullptr;
}

}  // namespace

bool TakeStructureRefusal(struct mail_stream* stream) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_refused.erase(stream) > 0;
}

bool StructureGuardInEffect(std::string* why) { return interpose::AllInEffect(kHooked, why); }

}  // namespace imapnet

using namespace imapnet;

extern "C" {

// Named by the link options of vqimap_guard so that every program or shared
// library that links it keeps these hooks.
void vqimap_structure_guard_anchor(void) {}

void imap_parse_body_structure(MAILSTREAM* stream, BODY* body, unsigned char** txtptr,
                               imap_parsed_reply* reply) {
  Guarded(stream, txtptr, reply, [&] { g_realStructure(stream, body, txtptr, reply); });
}

void imap_parse_envelope(MAILSTREAM* stream, ENVELOPE** env, unsigned char** txtptr, imap_parsed_reply* reply) {
  Guarded(stream, txtptr, reply, [&] { g_realEnvelope(stream, env, txtptr, reply); });
}

// Called at a blank before the data; the library reads it without looking
// for the line's end, so only data that ends within the line reaches it.
void imap_parse_extension(MAILSTREAM* stream, unsigned char** txtptr, imap_parsed_reply* reply) {
  Scope* s = t_scope;
  if (s && Checked(*s)) {
    const unsigned char* end = nullptr;
    if (**txtptr == ' ' && WellFormedExtension(*txtptr + 1, 0, &end) && (*end == ' ' || *end == ')')) {
      g_realExtension(stream, txtptr, reply);
      return;
    }
    Cut(*s, "IMAP server body extension data not understood");
  }
  if (!s) g_realExtension(stream, txtptr, reply);
}

unsigned char* imap_parse_string(MAILSTREAM* stream, unsigned char** txtptr, imap_parsed_reply* reply,
                                 GETS_DATA* md, unsigned long* len, long flags) {
  if (t_scope && !Checked(*t_scope) && txtptr) *txtptr = t_scope->empty;
  return g_realString(stream, txtptr, reply, md, len, flags);
}

PART* mail_newbody_part(void) {
  if (Scope* s = t_scope) {
    if (Checked(*s) && ++s->parts > kMaxStructureParts) {
      char why[120];
      snprintf(why, sizeof why, "IMAP server body structure has more than %lu parts", kMaxStructureParts);
      Cut(*s, why);
    }
  }
  return g_realNewPart();
}

BODY* mail_newbody(void) {
  if (t_scope) Checked(*t_scope);
  return g_realNewBody();
}

MESSAGE* mail_newmsg(void) {
  if (t_scope) Checked(*t_scope);
  return g_realNewMsg();
}

ADDRESS* mail_newaddr(void) {
  if (Scope* s = t_scope) {
    if (Checked(*s) && ++s->addresses > kMaxEnvelopeAddresses) {
      char why[120];
      snprintf(why, sizeof why, "IMAP server envelope has more than %lu addresses", kMaxEnvelopeAddresses);
      Cut(*s, why);
    }
  }
  return g_realNewAddr();
}

}  // extern "C"
