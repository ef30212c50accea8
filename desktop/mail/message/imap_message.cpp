/*
 * Reads one IMAP message into header fields, recipients and parts the first time a getter needs
 * them. The public Load opens one budget for the whole message tree; the inner Load fetches
 * envelope and structure and fills the fields, then Walk goes down the body, creating attachments
 * and embedded messages that load from the same structure. Small voice parts are only queued
 * during the walk and fetched after it. When data is missing and the connection does not answer,
 * Fail leaves a note in g_giveUpNote, which the next inner Load of any message reads first.
 */
#include "mail/message/imap_message.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <strings.h>

#include "imap/address_placeholder.h"
#include "imap/net_limits.h"
#include "imap/structure_guard.h"
#include "mail/mime/mime_charset.h"
#include "mail/session/imap_session.h"
#include "vqtrace.h"

#include <c-client/c-client.h>

namespace {

// Shared by all messages. For uid 57 it reads "57" after a failure that found it empty, and "57
// GIVEUP" after one that found a note still there.
std::string g_giveUpNote;
constexpr char kGiveUp[] = " GIVEUP";

void TraceLine(int colour, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceLine(int colour, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  TraceWrite(line, colour);
}

// Every run of line breaks becomes one blank.
std::string SingleLine(const std::string& text) {
  // Header values are shown and stored as one line, so a folded "a\r\n b" comes out as "a", two
  // blanks and "b".
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\r' && text[i] != '\n') {
      out += text[i++];
      continue;
    }
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    out += ' ';
  }
  return out;
}

// A header value of the library's, cut to the bound, decoded into the ANSI
// code page, on one line.
std::string Decoded(const char* text) {
  if (!text) return std::string();
  // strnlen keeps the copy within the bound even when the library's text is longer; the cut is
  // made before decoding, so it counts encoded bytes.
  std::string value(text, strnlen(text, kMaxHeaderValueBytes));
  mime_decode_header(value);
  return SingleLine(value);
}

// A decimal integer as atol reads one, held within the range of int.
long long Decimal(const char* begin, const char* end) {
  const char* p = begin;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  long long value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Clamping after each digit keeps the next multiplication far inside long long, however many
    // digits follow: "99999999999" ends as 2147483647.
    if (value > INT_MAX) value = INT_MAX;
  }
  return negative ? -value : value;
}

// "X-BRISKO-MSG-PART": tokens between runs of "_"; the second is the
// absolute part number, the seventh the length.
void ParseMsgPart(const char* value, int* absolutePart, unsigned* length) {
  // The outputs change only when their token exists, so the caller's defaults survive a missing or
  // short value. "a_2_c_d_e_f_3500" gives part 2 and length 3500. A run such as "__" separates
  // only once, so an empty field does not count as a token. A negative length becomes 0.
  if (!value) return;
  int index = 0;
  for (const char* p = value; *p;) {
    while (*p == '_') ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && *p != '_') ++p;
    ++index;
    if (index == 2) *absolutePart = int(Decimal(start, p));
    if (index == 7) {
      const long long v = Decimal(start, p);
      *length = v < 0 ? 0u : unsigned(v);
    }
  }
}

bool IsMsgPart(const PARAMETER* p) { return p->attribute && !strcasecmp(p->attribute, "X-BRISKO-MSG-PART"); }

const PARAMETER* FirstMsgPart(const PARAMETER* p) {
  for (; p; p = p->next)
    if (IsMsgPart(p)) return p;
  return nullptr;
}

// The subtype is compared in exact case, and a part without one matches nothing.
bool Is(const BODY* body, unsigned short type, const char* subtype) {
  return body->type == type && body->subtype && !strcmp(body->subtype, subtype);
}

// unsigned long can be wider than unsigned; a larger size stops at UINT_MAX instead of wrapping to
// a small one.
unsigned Clamped(unsigned long size) { return size > UINT_MAX ? UINT_MAX : unsigned(size); }

// The cache entry's date fields as a time in UTC.
SYSTEMTIME ToUtc(const MESSAGECACHE& e) {
  SYSTEMTIME t;
  t.wYear = uint16_t(BASEYEAR + e.year);
  t.wMonth = uint16_t(e.month);
  t.wDay = uint16_t(e.day);
  t.wHour = uint16_t(e.hours);
  t.wMinute = uint16_t(e.minutes);
  t.wSecond = uint16_t(e.seconds);
  // The zone is kept as hours and minutes plus a flag for west of Greenwich: +0530 passes 330
  // minutes, -0530 passes -330.
  const int offset = 60 * int(e.zhours) + int(e.zminutes);
  AdjustSystemTime(&t, e.zoccident ? -offset : offset);
  return t;
}

// The message's cache entry, held (its lock count raised) while in scope.
class HeldEntry {
 public:
  // The range is checked first because mail_elt treats a bad number as a fatal error. The lock
  // count has eight bits, so an entry already at 255 is reported as not available rather than
  // wrapped to 0. Callers must test get() for null.
  HeldEntry(MAILSTREAM* stream, unsigned long msgno) {
    if (!stream || !msgno || msgno > stream->nmsgs) return;
    elt_ = mail_elt(stream, msgno);
    if (elt_ && elt_->lockcount < 255) {
      ++elt_->lockcount;
    } else {
      elt_ = nullptr;
    }
  }
  ~HeldEntry() { Release(); }
  HeldEntry(const HeldEntry&) = delete;
  HeldEntry& operator=(const HeldEntry&) = delete;
  MESSAGECACHE* get() const { return elt_; }
  void Release() {
    // This gives back our count; the library frees the entry only when no other holder is left.
    if (elt_) mail_free_elt(&elt_);
    elt_ = nullptr;
  }

 private:
  MESSAGECACHE* elt_ = nullptr;
};

// 0 means "not there", since message numbers start at 1. Numbers shift when messages are expunged
// while uids do not, so the class keeps the uid and looks the number up again when it needs it.
unsigned long MessageNumber(MAILSTREAM* stream, unsigned uid) {
  if (!stream || !uid) return 0;
  const unsigned long msgno = mail_msgno(stream, uid);
  return msgno <= stream->nmsgs ? msgno : 0;
}

}  // namespace

const std::string& MessageGiveUpNote() { return g_giveUpNote; }
void ResetMessageGiveUpNote() { g_giveUpNote.clear(); }

// Takes only the flags from the library's cache entry; the rest waits for Load. Without a stream
// or entry the members keep their defaults. An embedded message is built with its parent's uid and
// its own section.
CIMAPMessage::CIMAPMessage(CIMAPSession* session, unsigned number, bool numberIsUid, const std::string& section)
    : section_(section) {
  MAILSTREAM* stream = session ? session->get_Stream() : nullptr;
  if (!stream) return;
  const unsigned long msgno = numberIsUid ? MessageNumber(stream, number) : number;
  HeldEntry held(stream, msgno);
  MESSAGECACHE* elt = held.get();
  if (!elt) return;
  uid_ = unsigned(mail_uid(stream, msgno));
  valid_ = elt->valid ? 1 : 0;
  draft_ = elt->draft ? 1 : 0;
  deleted_ = elt->deleted ? 1 : 0;
  // A draft counts as read even when the server has not marked it seen.
  unread_ = !elt->seen && !elt->draft ? 1 : 0;
  read_ = !unread_;
}

// A deep copy: parts and recipients are owned by unique_ptr, so each is built anew, embedded
// messages with their whole subtree. Since loaded_ is copied too, the copy of a loaded message
// does not fetch again.
CIMAPMessage::CIMAPMessage(const CIMAPMessage& other)
    : CMailObject(other),
      emptyRecipient_(other.emptyRecipient_),
      sender_(other.sender_),
      sentTime_(other.sentTime_),
      receivedTime_(other.receivedTime_),
      importance_(other.importance_),
      sensitivity_(other.sensitivity_),
      subject_(other.subject_),
      section_(other.section_),
      uid_(other.uid_),
      loaded_(other.loaded_),
      unread_(other.unread_),
      read_(other.read_),
      draft_(other.draft_),
      deleted_(other.deleted_),
      valid_(other.valid_) {
  for (const auto& part : other.parts_) {
    // The parts are held by their base class, so the dynamic type picks the copy constructor; a
    // part of neither type would be left out of the copy.
    if (const auto* a = dynamic_cast<const CIMAPAttachment*>(part.get())) {
      parts_.push_back(std::make_unique<CIMAPAttachment>(*a));
    } else if (const auto* m = dynamic_cast<const CIMAPMessage*>(part.get())) {
      parts_.push_back(std::make_unique<CIMAPMessage>(*m));
    }
  }
  for (const auto& r : other.recipients_) recipients_.push_back(std::make_unique<CIMAPRecipient>(*r));
}

CIMAPMessage::~CIMAPMessage() = default;

// Changes only this object's two flags, keeping them opposite, and returns the new unread flag.
// Nothing is sent to the server here.
int CIMAPMessage::SetRead(int read) {
  read_ = read ? 1 : 0;
  unread_ = !read_;
  return unread_;
}

// Like the getters below, it loads first; once the message is loaded that costs only a check.
// After a failed load the field is returned as it stands.
const CIMAPAddress& CIMAPMessage::get_Sender(CIMAPSession* session) {
  Load(session);
  return sender_;
}

const std::string& CIMAPMessage::get_Subject(CIMAPSession* session) {
  Load(session);
  return subject_;
}

const SYSTEMTIME& CIMAPMessage::get_SentTime(CIMAPSession* session) {
  Load(session);
  return sentTime_;
}

const SYSTEMTIME& CIMAPMessage::get_ReceivedTime(CIMAPSession* session) {
  Load(session);
  return receivedTime_;
}

int CIMAPMessage::get_Importance(CIMAPSession* session) {
  Load(session);
  return importance_;
}

int CIMAPMessage::get_Sensitivity(CIMAPSession* session) {
  Load(session);
  return sensitivity_;
}

int CIMAPMessage::get_PartCount(CIMAPSession* session) {
  Load(session);
  return int(parts_.size());
}

CMailObject* CIMAPMessage::get_Part(CIMAPSession* session, int n) {
  Load(session);
  // Parts count from 1, and any other number gives null. The message keeps ownership of the part
  // it returns.
  return n >= 1 && size_t(n) <= parts_.size() ? parts_[size_t(n) - 1].get() : nullptr;
}

int CIMAPMessage::get_RecipientCount(CIMAPSession* session) {
  Load(session);
  return int(recipients_.size());
}

const CIMAPRecipient& CIMAPMessage::get_Recipient(CIMAPSession* session, int n) {
  Load(session);
  // A number out of range gives the member emptyRecipient_, so the reference always has an object
  // behind it.
  return n >= 1 && size_t(n) <= recipients_.size() ? *recipients_[size_t(n) - 1] : emptyRecipient_;
}

// The budget lives for one call, so its limits cover the message together with everything embedded
// in it.
int CIMAPMessage::Load(CIMAPSession* session, struct mail_body_message* nested) {
  Budget budget;
  const int valid = Load(session, nested, budget, 0);
  // Small voice parts are tried only now: the library may replace or free
  // the structure the walk read while it talks to the server.
  MAILSTREAM* stream = session ? session->get_Stream() : nullptr;
  for (Budget::Test& t : budget.tests) {
    TraceLine(kTraceBlack, "imap: Testing part, size %d", int(t.size));
    unsigned long length = 0;
    // The uid of the outer message serves for parts of embedded ones too, because their section is
    // the full path, such as "2.1". FT_PEEK keeps the test from marking the message as read.
    const char* text =
        stream ? mail_fetch_body(stream, uid_, &t.section[0], &length, FT_UID | FT_PEEK) : nullptr;
    // Only an empty answer removes the part; a null one, as without a stream, keeps it.
    if (text && length == 0) {
      TraceWrite("imap: Skipping empty part", kTraceBlack);
      // The owner may be an embedded message, so the part is taken out of that message's list.
      // Erasing moves the pointers and not the objects, which keeps the owner and part pointers of
      // later tests usable.
      auto& list = t.owner->parts_;
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const std::unique_ptr<CMailObject>& p) { return p.get() == t.part; }),
                 list.end());
      continue;
    }
    TraceWrite(t.lengthTrace.c_str(), kTraceBlack);
  }
  return valid;
}

// The note must be written before the old one is lost, since its presence decides on the GIVEUP
// mark. With valid_ at 0, later loads of this object return at once unless a GIVEUP note for its
// uid turns them on again.
void CIMAPMessage::Fail(CIMAPSession* session) {
  char note[64];
  snprintf(note, sizeof note, "%ld%s", long(uid_), g_giveUpNote.empty() ? "" : kGiveUp);
  g_giveUpNote = note;
  if (session) {
    session->GoOffline();
    int changed = 0;
    session->Ping(&changed, 15);
    if (changed) session->MarkChanged();
  }
  loaded_ = 0;
  valid_ = 0;
}

int CIMAPMessage::Load(CIMAPSession* session, struct mail_body_message* nested, Budget& budget, int depth) {
  // A note about another uid is dropped. With "57 GIVEUP", message 57 is declared loaded and valid
  // without any fetch, so callers get an empty message instead of one more failure; with plain
  // "57" the load is tried normally and the note stays for Fail to see.
  if (!g_giveUpNote.empty()) {
    if (strtoul(g_giveUpNote.c_str(), nullptr, 10) == uid_) {
      if (g_giveUpNote.find(kGiveUp) != std::string::npos) {
        loaded_ = 1;
        valid_ = 1;
        g_giveUpNote.clear();
      }
    } else {
      g_giveUpNote.clear();
    }
  }
  if (!valid_ || loaded_) return valid_;
  // Set before the work starts, so a message with missing pieces is not fetched again by each
  // getter; Fail takes it back.
  loaded_ = 1;

  MAILSTREAM* stream = session ? session->get_Stream() : nullptr;
  unsigned long msgno = MessageNumber(stream, uid_);
  ENVELOPE* env = nullptr;
  BODY* body = nullptr;
  if (msgno) {
    // The parent's structure already contains envelope and body of an embedded message, so nothing
    // is fetched for it.
    if (nested) {
      env = nested->env;
      body = nested->body;
    } else {
      imapnet::TakeStructureRefusal(stream);
      env = mail_fetch_structure(stream, msgno, &body, 0);
      // A refused structure counts as a missing one. If the connection still answers below, the
      // message stays valid, without parts.
      if (imapnet::TakeStructureRefusal(stream)) {
        TraceLine(kTraceRed, "imap: Structure of message %u refused", uid_);
        env = nullptr;
        body = nullptr;
      }
    }
  }
  // The hold lasts through the header fetch below, which may expunge the message; the dates are
  // still read from this entry afterwards.
  HeldEntry held(stream, msgno);
  MESSAGECACHE* elt = held.get();

  // An embedded message stands in the structure its parent is walking: no
  // call here may talk to the server (the library could free that
  // structure), so only a message of its own fails.
  if (!nested && (!env || !body || !elt) && (!stream || !mail_ping(stream))) {
    // The entry is let go before Fail takes the session offline.
    held.Release();
    Fail(session);
    return 0;
  }

  importance_ = kImportanceNormal;
  sensitivity_ = kSensitivityNormal;
  // Only a message of its own asks for these headers; an embedded one stays at normal for both.
  if (section_.empty() && !nested && msgno) {
    STRINGLIST* lines = mail_newstringlist();
    // mail_free_stringlist frees the texts along with the list, so they must be copies from the
    // library's allocator, not literals.
    lines->text.data = reinterpret_cast<unsigned char*>(cpystr("Importance"));
    lines->text.size = strlen("Importance");
    lines->next = mail_newstringlist();
    lines->next->text.data = reinterpret_cast<unsigned char*>(cpystr("Sensitivity"));
    lines->next->text.size = strlen("Sensitivity");
    unsigned long length = 0;
    const char* text = mail_fetch_header(stream, msgno, nullptr, lines, &length, FT_PEEK);
    mail_free_stringlist(&lines);
    if (text && length <= imapnet::kMaxLiteralBytes) {
      // The words are looked for anywhere in the returned lines and in this exact case; "High" is
      // tried before "Low". The view takes the length from the fetch and does not rely on a NUL.
      const std::string_view header(text, length);
      if (header.find("High") != std::string_view::npos) {
        importance_ = kImportanceHigh;
      } else if (header.find("Low") != std::string_view::npos) {
        importance_ = kImportanceLow;
      }
      if (header.find("Private") != std::string_view::npos) sensitivity_ = kSensitivityPrivate;
    }
    // That fetch may have brought a new structure (or an expunge): read
    // the cache again, which costs nothing when it still holds it.
    env = nullptr;
    body = nullptr;
    // An expunge renumbers: if message 3 goes, message 7 becomes 6. If the message itself is gone,
    // envelope and body stay null, and subject and parts remain empty.
    msgno = MessageNumber(stream, uid_);
    if (msgno) {
      env = mail_fetch_structure(stream, msgno, &body, 0);
      if (imapnet::TakeStructureRefusal(stream)) env = nullptr, body = nullptr;
    }
  }

  subject_ = env ? Decoded(env->subject) : std::string();

  if (elt) {
    receivedTime_ = ToUtc(*elt);
    // The Date header is parsed into an entry of our own: the cache keeps
    // its internal date.
    MESSAGECACHE date;
    // The entry must start zeroed, because ToUtc reads fields from it after the parser has filled
    // it.
    memset(&date, 0, sizeof date);
    std::string text = env && env->date ? std::string(reinterpret_cast<const char*>(env->date),
                                                      strnlen(reinterpret_cast<const char*>(env->date),
                                                              kMaxHeaderValueBytes))
                                        : std::string();
    // The parser wants a writable, NUL-terminated text, hence the copy. A missing or unreadable
    // Date falls back to the received time.
    if (!text.empty() && mail_parse_date(&date, reinterpret_cast<unsigned char*>(&text[0]))) {
      sentTime_ = ToUtc(date);
    } else {
      sentTime_ = receivedTime_;
    }
  }

  if (env) {
    // Only the first From address becomes the sender.
    if (const ADDRESS* from = env->from) {
      sender_.SetAddress(Decoded(from->personal), Decoded(imapaddr::HostAsWritten(from->host)),
                         Decoded(imapaddr::MailboxAsWritten(from->mailbox)));
    }
    bool reported = false;
    const std::pair<const ADDRESS*, int> lists[] = {
        {env->to, kRecipientTo}, {env->cc, kRecipientCc}, {env->bcc, kRecipientBcc}};
    for (const auto& list : lists) {
      for (const ADDRESS* a = list.first; a; a = a->next) {
        // The limit counts To, Cc and Bcc together, in that order, so a full To list leaves no
        // room for the others. The break ends only the current list; the flag keeps the following
        // ones from tracing again.
        if (recipients_.size() >= kMaxMessageRecipients) {
          if (!reported)
            TraceLine(kTraceRed, "imap: Message %u has more than %zu recipients, the rest are left out", uid_,
                      kMaxMessageRecipients);
          reported = true;
          break;
        }
        recipients_.push_back(
            std::make_unique<CIMAPRecipient>(Decoded(a->personal), Decoded(imapaddr::HostAsWritten(a->host)),
                                             Decoded(imapaddr::MailboxAsWritten(a->mailbox)), list.second));
      }
    }
  }

  // Number 1 is used when the body is a single part: section "1" for a message of its own, "2.1"
  // for one embedded at "2".
  if (body) Walk(session, stream, body, section_, 1, true, budget, depth);
  return valid_;
}

// Adds the parts it knows to this message in the order of the structure. The depth runs on through
// embedded messages, and the budget is shared with them, so neither limit can be reset by nesting.
void CIMAPMessage::Walk(CIMAPSession* session, MAILSTREAM* stream, BODY* body, const std::string& parent,
                        unsigned long number, bool top, Budget& budget, int depth) {
  if (!body || budget.exhausted) return;
  if (depth > kMaxMessageDepth) {
    if (!budget.depthReported)
      TraceLine(kTraceRed, "imap: Message %u nested deeper than %d levels, the deeper parts are left out", uid_,
                kMaxMessageDepth);
    budget.depthReported = true;
    return;
  }
  char number_text[24];
  snprintf(number_text, sizeof number_text, "%lu", number);
  const std::string section = parent.empty() ? number_text : parent + "." + number_text;

  if (body->type == TYPEMULTIPART) {
    // The outermost multipart of a message has no number of its own: its children are "1", "2", or
    // "2.1", "2.2" inside a message embedded at "2". A multipart further down does add its number,
    // so the children of part "3" are "3.1" and "3.2".
    const std::string& own = top ? parent : section;
    unsigned long n = 1;
    for (PART* p = body->nested.part; p && !budget.exhausted; p = p->next, ++n)
      Walk(session, stream, &p->body, own, n, false, budget, depth + 1);
    return;
  }

  TraceLine(kTraceBlack, "imap: Parsing part %s", section.c_str());
  const bool text = Is(body, TYPETEXT, "PLAIN");
  const bool message = Is(body, TYPEMESSAGE, "RFC822") && body->nested.msg;
  const bool voice = Is(body, TYPEAUDIO, "X-BRISKO-VBK");
  const bool fax = Is(body, TYPEIMAGE, "TIFF");
  // Other types are skipped before the budget is charged, but the caller still counts them, so the
  // section numbers of later parts stay those of the server.
  if (!text && !message && !voice && !fax) return;
  if (!budget.parts) {
    // This flag stops the walk for the whole tree, embedded messages and their parents included.
    budget.exhausted = true;
    TraceLine(kTraceRed, "imap: Message %u has more than %zu parts, the rest are left out", uid_,
              kMaxMessageParts);
    return;
  }
  --budget.parts;

  // The size in the structure is that of the encoded data. It stands in as the length until a part
  // parameter supplies one.
  const unsigned size = Clamped(body->size.bytes);
  int absolutePart = 0;
  unsigned length = size;
  if (text) {
    std::string charset;
    for (const PARAMETER* p = body->parameter; p; p = p->next) {
      if (p->attribute && !strcasecmp(p->attribute, "charset") && p->value)
        charset.assign(p->value, strnlen(p->value, kMaxHeaderValueBytes));
      if (IsMsgPart(p)) ParseMsgPart(p->value, &absolutePart, &length);
    }
    parts_.push_back(std::make_unique<CIMAPAttachment>(uid_, kPartText, length, section, body->encoding, charset,
                                                       absolutePart));
  } else if (message) {
    // In the list before it loads, so that its own small voice parts can be
    // tried later.
    parts_.push_back(std::make_unique<CIMAPMessage>(session, uid_, true, section));
    // The inner Load is called directly to share this budget; the public one would start a new
    // budget and run its voice tests in the middle of the walk.
    static_cast<CIMAPMessage*>(parts_.back().get())->Load(session, body->nested.msg, budget, depth + 1);
  } else if (voice) {
    if (const PARAMETER* p = FirstMsgPart(body->parameter)) ParseMsgPart(p->value, &absolutePart, &length);
    char trace[120];
    // A length that differs from the byte size came from the parameter and is taken as
    // milliseconds; otherwise it is estimated.
    if (length != size) {
      if (length > unsigned(INT_MAX)) length = unsigned(INT_MAX);
      snprintf(trace, sizeof trace, "imap: Actual audio length - %d milliseconds", int(length));
    } else {
      // Each 8192 decoded bytes count as 3540 ms. Base64 data is scaled down first and keeps
      // fractions: 20000 bytes give 6498 ms. Other encodings count whole blocks only: 20000 bytes
      // are 2 blocks, 7080 ms.
      const double ms = body->encoding == ENCBASE64 ? double(body->size.bytes) * 0.7518796992481203 / 8192 * 3540
                                                    : double(body->size.bytes / 8192) * 3540;
      // The bound is checked on the double, because converting a value too large for unsigned is
      // undefined.
      length = ms >= double(INT_MAX) ? unsigned(INT_MAX) : unsigned(ms);
      snprintf(trace, sizeof trace, "imap: Estimated audio length - %d milliseconds", int(length));
    }
    parts_.push_back(std::make_unique<CIMAPAttachment>(uid_, kPartVoice, length, section, body->encoding,
                                                       std::string(), absolutePart));
    if (body->size.bytes < 512) {
      // The trace text travels with the test, so that the length is reported only if the part
      // stays in the list.
      budget.tests.push_back(Budget::Test{this, static_cast<CIMAPAttachment*>(parts_.back().get()), section,
                                          body->size.bytes, trace});
    } else {
      TraceWrite(trace, kTraceBlack);
    }
  } else {
    // Without the parameter a fax keeps its byte size as length.
    if (const PARAMETER* p = FirstMsgPart(body->parameter)) ParseMsgPart(p->value, &absolutePart, &length);
    parts_.push_back(std::make_unique<CIMAPAttachment>(uid_, kPartFax, length, section, body->encoding,
                                                       std::string(), absolutePart));
  }
}
