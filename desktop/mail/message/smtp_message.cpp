#include "mail/message/smtp_message.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <type_traits>
#include <vector>

#include "machine/machine_settings.h"
#include "imap/interpose.h"
#include "imap/net_guard.h"
#include "mail/message/imap_address.h"
#include "mail/message/imap_attachment.h"
#include "string_helpers.h"
#include "mail/mime/mime_charset.h"
#include "platform/file.h"
#include "platform/protect.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "vqtrace.h"

// The TCP stream's layout first, so the library's TCP declarations use it.
#include <c-client/tcp_unix.h>
#include <c-client/c-client.h>
#undef min
#undef max

extern "C" {
// The library's SMTP steps that smtp_mail is made of (not in its headers).
long smtp_send(SENDSTREAM* stream, char* command, char* args);
long smtp_rcpt(SENDSTREAM* stream, ADDRESS* adr, long* error);
long smtp_fake(SENDSTREAM* stream, char* text);
}

static_assert(std::is_same<ENVELOPE, mail_envelope>::value, "the header's forward declaration");
static_assert(std::is_same<SENDSTREAM, send_stream>::value, "the header's forward declaration");

namespace {

// A multiple of 45, so base64 lines of 60 characters run on unbroken from
// block to block.
constexpr size_t kPartBlock = 11520;
constexpr size_t kDataBlock = 8191;
constexpr uint32_t kDefaultTimeoutSeconds = 45;
// Delivery status notification: report a failure with the full message.
constexpr long kSendOptions = SOP_DSN_NOTIFY_FAILURE | SOP_DSN_RETURN_FULL;
constexpr uint32_t kGateSmtp = 0x2;  // "TCPIPGATE": SMTP to the local gateway
// No deadline lies further ahead than this, whatever the settings say.
constexpr long kLongestMs = 30L * 24 * 3600 * 1000;

long Bounded(uint64_t ms) { return ms > uint64_t(kLongestMs) ? kLongestMs : long(ms); }

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[512];
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string out;
  if (n < 0) {
    va_end(again);
    return out;
  }
  if (size_t(n) < sizeof small) {
    out.assign(small, size_t(n));
  } else {
    out.resize(size_t(n) + 1);
    vsnprintf(&out[0], out.size(), format, again);
    out.resize(size_t(n));
  }
  va_end(again);
  return out;
}

void Trace(const std::string& text, int colour = kTraceBlack) { TraceWrite(text.c_str(), colour); }

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool HasControl(const char* text) {
  for (; text && *text; ++text)
    if (IsControl(static_cast<unsigned char>(*text))) return true;
  return false;
}
bool HasControl(const std::string& text) { return HasControl(text.c_str()); }

// The text on one line: each run of control characters (line breaks
// included) becomes one blank.
std::string OneLine(const char* text) {
  std::string out;
  bool inRun = false;
  for (; text && *text; ++text) {
    const unsigned char c = static_cast<unsigned char>(*text);
    if (IsControl(c)) {
      if (!inRun) out += ' ';
      inRun = true;
      continue;
    }
    inRun = false;
    out += char(c);
  }
  return out;
}

// A header value whose only line breaks fold it (CR LF before a blank or a
// tab); any other break or control character (a NUL too) becomes a blank.
std::string FoldedOnly(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r' && i + 2 < value.size() && value[i + 1] == '\n' && (value[i + 2] == ' ' || value[i + 2] == '\t')) {
      out += "\r\n";
      ++i;
    } else if (c != '\t' && IsControl(static_cast<unsigned char>(c))) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void RemoveControls(std::string& text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return IsControl(static_cast<unsigned char>(c)); }),
             text.end());
}

// In double quotes, with a backslash before every backslash and double
// quote, when the text holds one of `specials`.
std::string Quoted(const std::string& text, const char* specials) {
  if (text.find_first_of(specials) == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

constexpr char kMailboxSpecials[] = " ()<>@,;:\\\"[]";
constexpr char kNameSpecials[] = "()<>@,;:\\\".[]";

bool HostSet(const ADDRESS* a) { return a->host && a->host[0] && a->host[0] != '@'; }

// Source route, mailbox and host.
std::string BareAddress(const ADDRESS* a) {
  std::string out;
  if (a->adl && a->adl[0]) out += OneLine(a->adl) + ":";
  out += Quoted(OneLine(a->mailbox), kMailboxSpecials);
  if (HostSet(a)) out += "@" + OneLine(a->host);
  return out;
}

bool HasEightBit(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

size_t LastLineLength(const std::string& text) {
  const size_t lastBreak = text.rfind("\r\n");
  return lastBreak == std::string::npos ? text.size() : text.size() - lastBreak - 2;
}

// A display name: quoted where it needs it. Beyond ASCII, each run of words
// that needs it (more than ASCII, or a special) goes in encoded words and
// the other words as they are: a reader keeps the blank between a word and
// an encoded one, but not always between two encoded ones.
std::string NameText(const char* personal) {
  const std::string name = OneLine(personal);
  if (!HasEightBit(name)) return Quoted(name, kNameSpecials);
  std::string out, run;
  bool inRun = false;
  const auto append = [&](const std::string& piece, bool encoded) {
    if (!out.empty()) out += encoded && LastLineLength(out) + piece.size() > 60 ? "\r\n " : " ";
    out += piece;
  };
  const auto flush = [&] {
    if (!inRun) return;
    std::string text = run;
    if (HasEightBit(text)) {
      mime_encode_header(text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    } else {
      text = Quoted(text, kNameSpecials);
    }
    append(text, true);
    run.clear();
    inRun = false;
  };
  for (size_t at = 0; at <= name.size();) {
    const size_t end = std::min(name.find(' ', at), name.size());
    const std::string word = name.substr(at, end - at);
    if (!word.empty() && !HasEightBit(word) && word.find_first_of(kNameSpecials) == std::string::npos) {
      flush();
      append(word, false);
    } else {
      if (inRun) run += ' ';
      run += word;
      inRun = true;
    }
    at = end + 1;
  }
  flush();
  return out;
}

std::string AddressText(const ADDRESS* a) {
  const std::string bare = BareAddress(a);
  if (!a->personal || !a->personal[0]) return bare;
  return NameText(a->personal) + " <" + bare + ">";
}

// "Name: " and the list, folded before an address that would take the line
// beyond 78 characters. Group markers (no host) are left out.
std::string AddressLine(const char* name, const ADDRESS* list) {
  std::string line = std::string(name) + ": ";
  size_t column = line.size();
  bool first = true;
  for (const ADDRESS* a = list; a; a = a->next) {
    if (!a->host || !a->mailbox) continue;
    const std::string text = AddressText(a);
    if (!first) {
      if (column + 2 + std::min(text.find("\r\n"), text.size()) > 78) {
        line += ",\r\n    ";
        column = 4;
      } else {
        line += ", ";
        column += 2;
      }
    }
    line += text;
    column = text.find("\r\n") == std::string::npos ? column + text.size() : LastLineLength(text);
    first = false;
  }
  return line + "\r\n";
}

size_t Length(const char* text) { return text ? strlen(text) : 0; }

// The reverse path of MAIL FROM, within SMTP's limits; empty otherwise.
std::string ReversePath(const ADDRESS* a) {
  if (!a || !a->host || !a->mailbox) return "";
  if (Length(a->adl) > 256 || Length(a->mailbox) > 64 || Length(a->host) > 255) return "";
  return BareAddress(a);
}

// The part's name: the file name without folder and without everything
// from its first full stop.
std::string PartName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

// A parameter value: a token as it is, anything else quoted, never with a
// control character.
std::string ParameterValue(const std::string& value) {
  return Quoted(OneLine(value.c_str()), " ()<>@,;:\\\"/[]?=");
}

// "name=value" for an ASCII value; beyond ASCII the extended form of its
// UTF-8 (RFC 2231) on lines of its own, in sections where it is long.
std::string Parameter(const char* name, const std::string& value) {
  const std::string line = OneLine(value.c_str());
  const std::string extended = HasEightBit(line) ? mime_extended_parameter(line) : std::string();
  if (extended.empty()) return std::string(name) + "=" + ParameterValue(line);
  constexpr size_t kSection = 60;
  if (extended.size() <= kSection) return "\r\n    " + std::string(name) + "*=" + extended;
  std::string out;
  for (size_t at = 0, n = 0; at < extended.size(); ++n) {
    size_t end = std::min(at + kSection, extended.size());
    // An escape stays whole.
    if (end < extended.size() && extended[end - 1] == '%')
      end -= 1;
    else if (end < extended.size() && extended[end - 2] == '%')
      end -= 2;
    out +=
        std::string(n ? ";" : "") + "\r\n    " + name + "*" + std::to_string(n) + "*=" + extended.substr(at, end - at);
    at = end;
  }
  return out;
}

std::vector<char> Mutable(const std::string& text) {
  std::vector<char> out(text.begin(), text.end());
  out.push_back('\0');
  return out;
}

void ParseInto(ADDRESS** list, const std::string& text, const std::string& defaultHost) {
  if (text.empty()) return;
  std::vector<char> source = Mutable(text), host = Mutable(defaultHost);
  rfc822_parse_adrlist(list, source.data(), host.data());
}

long Count(const ADDRESS* list) {
  long n = 0;
  for (; list; list = list->next) ++n;
  return n;
}

const char* ErrorName(int code) {
  switch (code) {
    case kSmtpUnknown: return "unknown";
    case kSmtpBadCredentials: return "bad credentials";
    case kSmtpBadAttachmentFile: return "bad attachment file";
    case kSmtpBadAttachment: return "bad attachment";
    case kSmtpBadCharset: return "bad charset";
    case kSmtpBadRecipient: return "bad recipient";
    case kSmtpTmpWrite: return "tmp file write failure";
    case kSmtpTmpRead: return "tmp file read failure";
    case kSmtpTmpCreate: return "tmp file creation failure";
    case kSmtpStreamFailure: return "stream failure";
    case kSmtpOutOfMemory: return "out of memory";
    default: return nullptr;
  }
}

// Lines of a text or message part on their way into the message file: every
// line ends in CR LF (a lone CR or LF becomes one, as SMTP wants), and for a
// text part the full stop that the charset conversion doubled at each line
// start loses its double, since the file holds the document as it is meant
// to arrive. In quoted-printable a line after a soft break ("=" CR LF) is no
// line of the text, so nothing was doubled there.
class PartLines {
 public:
  PartLines(bool undouble, bool quotedPrintable) : undouble_(undouble), quotedPrintable_(quotedPrintable) {}

  void Feed(const char* data, size_t size, std::string& out) {
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (pendingCr_) {
        pendingCr_ = false;
        out += "\r\n";
        atLine_ = true;
        if (c == '\n') {
          textLine_ = !(quotedPrintable_ && crAfterEquals_);
          last_ = '\n';
          continue;
        }
        textLine_ = false;  // a lone CR: a line for SMTP, not one of the text's
      }
      if (c == '\r') {
        pendingCr_ = true;
        crAfterEquals_ = last_ == '=';
        continue;
      }
      if (c == '\n') {
        out += "\r\n";
        atLine_ = textLine_ = true;
        last_ = '\n';
        continue;
      }
      last_ = c;
      const bool dropped = undouble_ && textLine_ && c == '.';
      atLine_ = textLine_ = false;
      if (!dropped) out += c;
    }
  }
  // The end of the part: a CR still held goes out as a line end; with
  // `endLine` a line still open is ended too.
  void End(std::string& out, bool endLine) {
    if (pendingCr_ || (endLine && !atLine_)) out += "\r\n";
    pendingCr_ = false;
    atLine_ = true;
  }

 private:
  const bool undouble_, quotedPrintable_;
  bool pendingCr_ = false;
  bool crAfterEquals_ = false;
  bool textLine_ = true;  // the next byte starts a line of the text
  bool atLine_ = true;    // the output ends a line (or is empty)
  char last_ = 0;
};

// SMTP's transparency on the wire: a full stop that starts a line gets
// another one, once, whatever the line holds.
class DotStuffer {
 public:
  void Feed(const char* data, size_t size, std::string& out) {
    for (size_t i = 0; i < size; ++i) {
      const char c = data[i];
      if (lineStart_ && c == '.') out += '.';
      out += c;
      lineStart_ = afterCr_ && c == '\n';
      afterCr_ = c == '\r';
    }
  }
  // The data ends on a line of its own, so the closing full stop does.
  void End(std::string& out) {
    if (!lineStart_) out += "\r\n";
    lineStart_ = true;
    afterCr_ = false;
  }

 private:
  bool lineStart_ = true;
  bool afterCr_ = false;
};

int ClampMs(long ms) { return ms > INT_MAX ? INT_MAX : ms < 0 ? 0 : int(ms); }

// The plain TCP stream under a network stream; null for another driver
// (TLS after STARTTLS), whose writes only the library's time-outs bound.
TCPSTREAM* PlainTcp(NETSTREAM* net) {
  if (!net || !net->dtb || !net->stream) return nullptr;
  if (reinterpret_cast<void*>(net->dtb->sout) != reinterpret_cast<void*>(&tcp_sout)) return nullptr;
  return static_cast<TCPSTREAM*>(net->stream);
}

// The library's close, read, write and open time-outs from "TCP TIMEOUT"
// (the library waits for ever on a 0: those left unset get the default);
// answers the bound of one command's reply in milliseconds.
long ApplyTimeouts() {
  const uint32_t seconds = ReadMachineDword("TCP TIMEOUT", kDefaultTimeoutSeconds);
  const long pairs[][2] = {{GET_CLOSETIMEOUT, SET_CLOSETIMEOUT},
                           {GET_READTIMEOUT, SET_READTIMEOUT},
                           {GET_WRITETIMEOUT, SET_WRITETIMEOUT},
                           {GET_OPENTIMEOUT, SET_OPENTIMEOUT}};
  for (const auto& p : pairs) {
    long value = long(seconds);
    if (!seconds) {
      if (reinterpret_cast<long>(mail_parameters(nullptr, p[0], nullptr)) > 0) continue;
      value = kDefaultTimeoutSeconds;
    }
    mail_parameters(nullptr, p[1], reinterpret_cast<void*>(value));
  }
  return Bounded(uint64_t(imapnet::SessionTimeoutMs()));
}

long Seconds(long ms) { return (ms + 999) / 1000; }

std::string MakeBoundary(const void* self) {
  return Format("Boundary_%ld_%ld", long(plat::TickCount()), long(reinterpret_cast<uintptr_t>(self)));
}

// One command and its whole reply within the time-out.
long Command(SENDSTREAM* stream, const char* command, const std::string* args, long timeoutMs) {
  imapnet::ExchangeScope scope(timeoutMs);
  std::vector<char> name = Mutable(command), text = Mutable(args ? *args : "");
  const long reply = smtp_send(stream, name.data(), args ? text.data() : nullptr);
  if (scope.deadline().Passed() && !stream->netstream)
    Trace(Format("imap: SMTP server gave no complete reply to %s within %ld seconds", command, Seconds(timeoutMs)),
          kTraceRed);
  return reply ? reply : long(kSmtpStreamFailure);
}

// Writes data to the server; for plain TCP it must be taken within the
// progress time-out and before the deadline, else the write fails.
bool WireWrite(NETSTREAM* net, std::string& data, const imapnet::Deadline& deadline, long progressMs,
               long messageSeconds) {
  if (!net) return false;
  long stallMs = 0;
  if (TCPSTREAM* tcp = PlainTcp(net)) {
    if (tcp->tcpso < 0) return false;
    const long left = deadline.RemainingMs();
    if (left <= 0) {
      Trace(Format("imap: SMTP server did not take the message within %ld seconds", messageSeconds), kTraceRed);
      return false;
    }
    const long ms = std::min(left, progressMs);
    pollfd p{tcp->tcpso, POLLOUT, 0};
    int r;
    do r = poll(&p, 1, ClampMs(ms));
    while (r < 0 && errno == EINTR);
    if (r == 0) {
      Trace(Format("imap: SMTP server took no message data for %ld seconds", Seconds(ms)), kTraceRed);
      return false;
    }
    // A blocking write waits for room in full: bound that wait too.
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(tcp->tcpso, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    stallMs = ms;
  }
  const imapnet::Deadline stalled = imapnet::Deadline::After(stallMs);
  if (net_sout(net, &data[0], data.size())) return true;
  if (stallMs && stalled.Passed())
    Trace(Format("imap: SMTP server took no message data for %ld seconds", Seconds(stallMs)), kTraceRed);
  else
    Trace("imap: SMTP connection broken inside the message data", kTraceRed);
  return false;
}

}  // namespace

// The library's SMTP open keeps the connection's local host name for a HELO
// after a failed EHLO; when the EHLO's reply broke the connection, the name
// went with it, and the HELO would read freed memory. Here the name stays
// valid for the life of the process (local host names are few).
extern "C" char* net_localhost(NETSTREAM* stream) {
  static interpose::Next<char* (*)(NETSTREAM*)> real("net_localhost");
  char* name = real(stream);
  if (!name) return name;
  static std::mutex mutex;
  static std::set<std::string> names;
  std::lock_guard<std::mutex> lock(mutex);
  return const_cast<char*>(names.insert(name).first->c_str());
}

// ---- Construction ----

void CSMTPMessage::Start(const char* prefix) {
  envelope_ = mail_newenvelope();
  if (!envelope_) {
    Fail(kSmtpOutOfMemory);
    return;
  }
  file_ = plat::TempFile::CreateIn("TMP", prefix);
  if (!file_.ok()) Fail(kSmtpTmpCreate);
}

CSMTPMessage::CSMTPMessage(const std::string& server, const std::string& vpim, const std::string& mailbox,
                           bool receipt)
    : boundary_(MakeBoundary(this)), receipt_(receipt ? 1 : 0) {
  // Nothing with a line break may become the sender, a header or a command.
  if (HasControl(server) || HasControl(vpim) || HasControl(mailbox)) {
    Fail(kSmtpBadCredentials);
    return;
  }
  std::string fqdn, password;
  const auto status = credentials_.Get(fqdn, server, vpim, mailbox, password);
  credentials_.Set(fqdn, server, vpim, mailbox, password, status == CCredentials::eCredValid);
  plat::WipeSecret(password);
  fqdn_ = credentials_.get_FQDN();
  server_ = credentials_.get_Server();
  from_ = vpim + mailbox + "@" + fqdn_;
  Trace(Format("imap: FROM <%s>", OneLine(from_.c_str()).c_str()));
  if (status != CCredentials::eCredValid || HasControl(fqdn_)) {
    Fail(kSmtpBadCredentials);
    return;
  }
  Start("cmm");
}

CSMTPMessage::CSMTPMessage(const std::string& from) : from_(from), boundary_(MakeBoundary(this)) {
  Trace(Format("imap: EMBEDDED FROM <%s>", OneLine(from_.c_str()).c_str()));
  Start("cme");
}

CSMTPMessage::CSMTPMessage(const CSMTPMessage& other)
    : CMailObject(other),
      fqdn_(other.fqdn_),
      server_(other.server_),
      importance_(other.importance_),
      sensitivity_(other.sensitivity_),
      from_(other.from_),
      boundary_(other.boundary_),
      subject_(other.subject_),
      to_(other.to_),
      cc_(other.cc_),
      bcc_(other.bcc_),
      receipt_(other.receipt_),
      error_(other.error_) {
  if (!error_) Start("cmc");
}

CSMTPMessage::~CSMTPMessage() {
  if (envelope_) mail_free_envelope(&envelope_);
  file_.file().Close();
  if (file_.ok() && ReadMachineDword("RETAIN TMP FILES", 0) != 0) file_.Keep();
}

// ---- Composition ----

void CSMTPMessage::AddRecipient(const std::string& address, int kind) { AddRecipient(address, kind, ""); }

void CSMTPMessage::AddRecipient(const std::string& address, int kind, const std::string& name) {
  const size_t at = address.find('@');
  std::string local = address.substr(0, at);
  std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
  RemoveWhiteSpace(local);
  RemoveWhiteSpace(domain);
  // No address holds a control character (a NUL would cut the list short).
  RemoveControls(local);
  RemoveControls(domain);
  if (local.find("FAX=") != std::string::npos || local.find("VOICE=") != std::string::npos)
    for (char c : {'(', ')', '-', ' '}) RemoveChar(local, c);
  std::string text = local;
  if (!domain.empty()) text += "@" + domain;
  std::string* list = kind == kRecipientCc ? &cc_ : kind == kRecipientBcc ? &bcc_ : &to_;
  if (!list->empty()) *list += ",";
  std::string display = OneLine(name.c_str());
  plat::TrimBlanks(display);
  if (display.empty() || text.empty()) {
    *list += text;
  } else {
    // Always quoted, so the parser takes the name as the text it is.
    *list += '"';
    for (char c : display) *list += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
    *list += "\" <" + text + ">";
  }
  const char* label = kind == kRecipientCc ? "CC" : kind == kRecipientBcc ? "BCC" : "TO";
  Trace(Format("imap: %s <%s>", label, OneLine(text.c_str()).c_str()));
}

void CSMTPMessage::AddRecipient(const CIMAPRecipient& recipient) {
  AddRecipient(recipient.get_Address(), recipient.get_Kind(), recipient.get_Name());
}

bool CSMTPMessage::Write(const void* data, size_t size) {
  if (error_) return false;
  if (!size) return true;
  if (!file_.file().IsOpen() || !file_.file().WriteAll(data, size)) {
    Fail(kSmtpTmpWrite);
    return false;
  }
  return true;
}

void CSMTPMessage::WriteHeaders() {
  if (headersWritten_ || error_) return;
  headersWritten_ = 1;
  ENVELOPE* env = envelope_;
  if (!env) {
    Fail(kSmtpOutOfMemory);
    return;
  }
  ParseInto(&env->from, from_, fqdn_);
  ParseInto(&env->return_path, from_, fqdn_);
  std::string subject = subject_;
  mime_encode_header(subject);
  subject = FoldedOnly(subject);
  env->subject = cpystr(const_cast<char*>(subject.c_str()));
  char date[MAILTMPLEN];
  rfc822_date(date);
  env->date = reinterpret_cast<unsigned char*>(cpystr(date));
  ParseInto(&env->to, to_, fqdn_);
  ParseInto(&env->cc, cc_, fqdn_);
  ParseInto(&env->bcc, bcc_, fqdn_);

  std::string h = "Subject: " + subject + "\r\n";
  h += std::string("Date: ") + date + "\r\n";
  if (sensitivity_ == kSensitivityPrivate) h += "Sensitivity: Private\r\n";
  if (importance_ == kImportanceHigh) h += "Importance: High\r\n";
  if (importance_ == kImportanceLow) h += "Importance: Low\r\n";
  h += "MIME-Version: 1.0\r\n";
  h += AddressLine("From", env->from);
  if (!to_.empty()) h += AddressLine("To", env->to);
  if (!cc_.empty()) h += AddressLine("cc", env->cc);
  if (receipt_) h += AddressLine("Disposition-Notification-To", env->from);
  h += "Content-Type: multipart/mixed;\r\n    boundary=\"" + boundary_ + "\"\r\n\r\n";
  Write(h);
}

void CSMTPMessage::CopyPart(int kind, const std::string& path, const std::string& encoding) {
  plat::File in;
  if (!in.Open(path, plat::File::Access::kRead, plat::File::kNoDirectory)) {
    Fail(kSmtpBadAttachmentFile);
    return;
  }
  const bool binary = kind == kPartVoice || kind == kPartFax;
  PartLines lines(kind == kPartText, kind == kPartText && encoding == "quoted-printable");
  std::vector<char> block(kPartBlock);
  std::string out;
  for (;;) {
    const long long got = in.ReadAll(block.data(), kPartBlock);
    if (got < 0) {
      Fail(kSmtpBadAttachmentFile);
      return;
    }
    const bool last = size_t(got) < kPartBlock;
    if (binary) {
      if (got > 0) {
        unsigned long length = 0;
        unsigned char* encoded = rfc822_binary(block.data(), (unsigned long)got, &length);
        if (!encoded) {
          Fail(kSmtpOutOfMemory);
          return;
        }
        // The library ends a block whose last line is full with a second
        // line break: the lines run on from block to block without it.
        if (length >= 4 && !memcmp(encoded + length - 4, "\r\n\r\n", 4)) length -= 2;
        const bool ok = Write(encoded, length);
        fs_give(reinterpret_cast<void**>(&encoded));
        if (!ok) return;
      }
    } else {
      out.clear();
      lines.Feed(block.data(), size_t(got), out);
      // A message part ends its last line, so the boundary after it
      // starts one; a text part's last line stays as it is.
      if (last) lines.End(out, kind == kPartMessage);
      if (!Write(out)) return;
    }
    if (last) break;
  }
  if (kind == kPartText) Write("\r\n");
}

bool CSMTPMessage::AddPart(int kind, const std::string& path) {
  if (error_) return false;
  const std::string name = PartName(path);
  WriteHeaders();
  Write("--" + boundary_ + "\r\n");
  std::string source = path, charset, encoding;
  switch (kind) {
    case kPartText:
      if (!error_ && !mime_convert_text_file(path, source, charset, encoding)) Fail(kSmtpBadCharset);
      Write("Content-Type: text/plain; charset=" + charset + "\r\nContent-Transfer-Encoding: " + encoding +
            "\r\nContent-Disposition: inline;\r\n\r\n");
      break;
    case kPartVoice:
      Write(
          "Content-Type: audio/X-Brisko-VBK\r\nContent-Transfer-Encoding: base64\r\n"
          "Content-Disposition: attachment;voice=Voice-Message;" +
          Parameter("filename", name) + "\r\n\r\n");
      break;
    case kPartFax:
      Write(
          "Content-Type: image/TIFF\r\nContent-Transfer-Encoding: base64\r\n"
          "Content-Disposition: attachment;fax=Fax-Message;" +
          Parameter("filename", name) + "\r\n\r\n");
      break;
    case kPartMessage: Write("Content-Type: message/RFC822\r\n\r\n"); break;
    default: Fail(kSmtpBadAttachment); break;
  }
  if (!error_) CopyPart(kind, source, encoding);
  if (source != path) std::remove(source.c_str());
  return error_ == 0;
}

bool CSMTPMessage::AddTextPart(const std::string& text) {
  if (error_) return false;
  plat::TempFile part = plat::TempFile::CreateIn("TMP", "cmt");
  if (!part.ok()) {
    Fail(kSmtpTmpCreate);
    return false;
  }
  if (!part.file().WriteAll(text.data(), text.size()) || !part.file().Close()) {
    Fail(kSmtpTmpWrite);
    return false;
  }
  return AddPart(kPartText, part.path());
}

std::string CSMTPMessage::Finish() {
  WriteHeaders();
  Write("--" + boundary_ + "--\r\n\r\n");
  if (file_.file().IsOpen() && !file_.file().Close()) Fail(kSmtpTmpWrite);
  if (error_) {
    file_.Discard();
    return "";
  }
  return file_.path();
}

// ---- Submission ----

bool CSMTPMessage::Send(bool deliveryReport, long port) {
  const long timeoutMs = ApplyTimeouts();
  const uint32_t gate = ReadMachineDword("TCPIPGATE", 0);
  WriteHeaders();
  Write("--" + boundary_ + "--\r\n\r\n");

  std::string host = server_;
  if (gate & kGateSmtp) {
    host = "[127.0.0.1]";
    Trace("imap: TCPIPGate - SMTP protocol");
  } else if (!error_) {
    // The name goes to the library as a host list entry, where "/", ":"
    // and the like would carry options of its own.
    const bool hostName = !host.empty() && host.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_") ==
                                               std::string::npos;
    if (!hostName) {
      Trace(Format("imap: SMTP server name <%s> is not a host name", OneLine(host.c_str()).c_str()), kTraceRed);
      Fail(kSmtpStreamFailure);
    } else if (host.find_first_not_of("0123456789.") == std::string::npos) {
      host = "[" + host + "]";
    }
  }
  // The library takes the port only from the name (the service table wins
  // over its port argument).
  if (port > 0) host += ":" + std::to_string(port);

  if (!error_) {
    Trace("imap: Opening SMTP connection.");
    std::vector<char> name = Mutable(host);
    char service[] = "smtp";
    char* hosts[] = {name.data(), nullptr};
    const long options = kSendOptions | (deliveryReport ? SOP_DSN_NOTIFY_SUCCESS : 0);
    SENDSTREAM* stream = nullptr;
    {
      imapnet::ExchangeScope scope(timeoutMs);
      stream = smtp_open_full(nullptr, hosts, service, port > 0 ? (unsigned long)port : 0, options);
      if (!stream && scope.deadline().Passed())
        Trace(Format("imap: SMTP server did not open the session within %ld seconds", Seconds(timeoutMs)),
              kTraceRed);
    }
    if (!stream) {
      Fail(kSmtpStreamFailure);
    } else {
      // The library asks for notifications only where the server offers them.
      if (deliveryReport && !(stream->protocol.esmtp.ok && stream->protocol.esmtp.dsn.ok))
        Trace("imap: SMTP server offers no delivery status notification", kTraceOrange);
      Exchange(stream, timeoutMs);
      imapnet::ExchangeScope scope(timeoutMs);
      smtp_close(stream);
    }
  }

  if (error_) {
    const char* name = ErrorName(error_);
    Trace(name ? Format("imap: SMTP Failure <%s>", name) : Format("imap: SMTP Failure <%ld>", long(error_)),
          kTraceRed);
  }
  return error_ == 0;
}

void CSMTPMessage::Exchange(send_stream* s, long timeoutMs) {
  SENDSTREAM* stream = s;
  ENVELOPE* env = envelope_;
  if (!env) {
    Fail(kSmtpOutOfMemory);
    return;
  }
  if (!env->to && !env->cc && !env->bcc) {
    Fail(kSmtpBadRecipient);
    return;
  }
  // What goes into a command must stay on its line; a recipient the parser
  // could not read is refused here rather than by the server.
  const ADDRESS* rp = env->return_path;
  if (rp && (HasControl(rp->mailbox) || HasControl(rp->host) || HasControl(rp->adl))) {
    Trace("imap: SMTP sender holds a control character", kTraceRed);
    Fail(kSmtpBadCredentials);
    return;
  }
  for (const ADDRESS* list : {env->to, env->cc, env->bcc})
    for (const ADDRESS* a = list; a; a = a->next) {
      if (!a->host) continue;  // group syntax
      const bool broken = !strcmp(a->host, ERRHOST) || !strcmp(a->host, BADHOST);
      if (HasControl(a->mailbox) || HasControl(a->host) || HasControl(a->adl) || broken) {
        Trace(Format("imap: SMTP recipient <%s> is not a valid address", OneLine(a->mailbox).c_str()), kTraceRed);
        Fail(kSmtpBadRecipient);
        return;
      }
    }

  Trace("imap: Resetting stream.");
  long reply = Command(stream, "RSET", nullptr, timeoutMs);
  if (reply != 250) Fail(int(reply));

  std::string path = "FROM:<" + ReversePath(env->return_path) + ">";
  if (stream->protocol.esmtp.ok) {
    if (stream->protocol.esmtp.eightbit.ok && stream->protocol.esmtp.eightbit.want) path += " BODY=8BITMIME";
    if (stream->protocol.esmtp.dsn.ok && stream->protocol.esmtp.dsn.want)
      path += stream->protocol.esmtp.dsn.full ? " RET=FULL" : " RET=HDRS";
  }
  if (!error_) {
    Trace("imap: Sending MAIL command.");
    reply = Command(stream, "MAIL", &path, timeoutMs);
    if (reply != 250) Fail(int(reply));
  }

  if (!error_) {
    Trace("imap: Negotiating recipients.");
    long refused = 0, retry = 0;
    for (ADDRESS* list : {env->to, env->cc, env->bcc}) {
      if (!list || refused || retry) continue;
      imapnet::ExchangeScope scope(Bounded(uint64_t(timeoutMs) * uint64_t(Count(list))));
      retry = smtp_rcpt(stream, list, &refused);
    }
    if (refused || retry) {
      for (const ADDRESS* list : {env->to, env->cc, env->bcc})
        for (const ADDRESS* a = list; a; a = a->next)
          if (a->error)
            Trace(Format("imap: SMTP recipient <%s@%s> refused: %s", OneLine(a->mailbox).c_str(),
                         OneLine(a->host).c_str(), OneLine(a->error).c_str()),
                  kTraceRed);
      Fail(kSmtpBadRecipient);
    }
  }

  if (!error_) {
    Trace("imap: Sending DATA command.");
    reply = Command(stream, "DATA", nullptr, timeoutMs);
    if (reply != 354) Fail(int(reply));
  }
  // (The library's smtp_fake would close the connection here: a connection
  // lost while sending already answers 421 from the library's own replies.)
  if (!error_) {
    Trace("imap: Sending data.");
    SendData(stream, timeoutMs);
  }
  if (!error_) {
    Trace("imap: Send completion.");
    reply = Command(stream, ".", nullptr, timeoutMs);
    if (reply != 250) Fail(int(reply));
  }
}

void CSMTPMessage::SendData(send_stream* s, long timeoutMs) {
  SENDSTREAM* stream = s;
  plat::File& file = file_.file();
  uint64_t size = 0;
  if (!file.IsOpen() || !file.Size(&size)) {
    Fail(kSmtpTmpRead);
    return;
  }
  const long messageMs = Bounded(uint64_t(timeoutMs) + size / kLeastDataBytesPerSecond * 1000);
  const imapnet::Deadline deadline = imapnet::Deadline::After(messageMs);
  DotStuffer stuffer;
  std::vector<char> block(kDataBlock);
  std::string wire;
  uint64_t offset = 0;
  for (;;) {
    const long long got = file.ReadAt(block.data(), kDataBlock, offset);
    if (got < 0) {
      Fail(kSmtpTmpRead);
      return;
    }
    offset += uint64_t(got);
    const bool last = size_t(got) < kDataBlock;
    wire.clear();
    stuffer.Feed(block.data(), size_t(got), wire);
    if (last) stuffer.End(wire);
    if (!wire.empty() && !WireWrite(stream->netstream, wire, deadline, timeoutMs, Seconds(messageMs))) {
      // The server may still be reading what it has: drop the connection,
      // so closing does not wait on it as well.
      char text[] = "SMTP connection broken (message data)";
      if (stream->netstream) smtp_fake(stream, text);
      Fail(kSmtpStreamFailure);
      return;
    }
    if (last) return;
  }
}
