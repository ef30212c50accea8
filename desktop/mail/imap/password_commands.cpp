#include "mail/imap/password_commands.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "imap/net_guard.h"
#include "imap/reply_grammar.h"
#include "mail/imap/imap_ext.h"
#include "kzss_e95.h"
#include "mail/imap/mail_callbacks.h"
#include "platform/protect.h"
#include "vqtrace.h"

#include <c-client/c-client.h>

extern "C" {
imap_parsed_reply* imap_parse_reply(MAILSTREAM* stream, char* text);
void imap_parse_unsolicited(MAILSTREAM* stream, imap_parsed_reply* reply);
}

namespace mailimap {
namespace {

constexpr int kFailureColour = kTraceOrange;

// A reply the driver parsed, read by the grammar.
imapreply::Reply Grammar(const ReplyParts& r) {
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.c_str()); };
  return imapreply::FromParts(u(r.tag), u(r.key), u(r.text));
}

bool Untagged(const ReplyParts& r) { return Grammar(r).kind == imapreply::Kind::kUntagged; }
bool Continuation(const ReplyParts& r) { return Grammar(r).kind == imapreply::Kind::kContinuation; }
bool OfCommand(const ReplyParts& r, const std::string& tag) { return Grammar(r).TagIs(tag); }
bool Ok(const ReplyParts& r) { return Grammar(r).status == imapreply::Status::kOk; }

// One exchange on the connection, bounded as a whole by the session's
// time-out: remembers the last reply for the failure trace. An exchange
// that fails leaves the connection with its reply read to the end, or
// closed.
class Exchange {
 public:
  Exchange(MAILSTREAM* stream, const char* name)
      : stream_(stream), name_(name), scope_(imapnet::SessionTimeoutMs()) {}

  std::string NextTag() { return CommandTag(stream_, true); }

  bool Send(const char* line) {
    NETSTREAM* ns = StreamNet(stream_);
    return ns && net_soutr(ns, const_cast<char*>(line));
  }

  // Reads lines until one splits into tag, key and text; false when the
  // connection is gone (the library then drops it from the stream).
  // Untagged lines other than `key` are the server's news (EXISTS and the
  // like): they go to the library as at any other time.
  bool Read(ReplyParts* out, const char* key = nullptr, bool remember = true) {
    for (;;) {
      NETSTREAM* ns = StreamNet(stream_);
      if (!ns) return false;
      char* line = net_getline(ns);
      // The parser owns the line from here; a null line closes the connection.
      imap_parsed_reply* parsed = imap_parse_reply(stream_, line);
      if (!line) return false;
      if (!parsed) continue;  // blank or without a key
      if (!ParsedReply(stream_, parsed, out)) return false;
      if (remember) {
        last_ = *out;
        haveReply_ = true;
      }
      if (Untagged(*out) && !(key && out->key == key)) {
        imap_parse_unsolicited(stream_, parsed);
        continue;
      }
      return true;
    }
  }

  // Reads on to the command's tagged reply; false when the connection went.
  // After a failure, the failure trace keeps naming the reply that failed.
  bool ReadToEnd(const std::string& tag, ReplyParts* r, bool remember = true) {
    while (!OfCommand(*r, tag)) {
      if (Continuation(*r)) return Abandon();  // it waits for data we do not send
      if (!Read(r, nullptr, remember)) return false;
    }
    return true;
  }

  // Closes the connection: its state is no longer known.
  bool Abandon() {
    imapnet::Refuse(StreamTcp(stream_), std::string("IMAP ") + name_ + " not completed");
    return false;
  }

  bool Fail() const {
    std::string text = std::string("imap: ") + name_ + " failure";
    if (haveReply_) text += " <" + last_.tag + "> <" + last_.key + "> <" + last_.text + ">";
    Trace(text, kFailureColour);
    return false;
  }

 private:
  MAILSTREAM* stream_;
  const char* name_;
  imapnet::ExchangeScope scope_;
  ReplyParts last_;
  bool haveReply_ = false;
};

// A whole decimal number (blanks around it allowed) that fits.
bool ParseLength(const std::string& text, unsigned* value) {
  size_t i = 0, n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
  while (n > i && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r')) --n;
  if (i == n) return false;
  unsigned long long v = 0;
  for (; i < n; ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
    v = v * 10 + unsigned(text[i] - '0');
    if (v > UINT_MAX) return false;
  }
  *value = static_cast<unsigned>(v);
  return true;
}

// The 8-byte value of a password's first 32 characters; false for an
// empty one.
bool PasswordValue(const std::string& password, unsigned char out[KZSS_PWD_VALUE_SIZE]) {
  char buf[KZSS_PWD_MAX_LENGTH + 1] = {0};
  size_t n = strnlen(password.c_str(), KZSS_PWD_MAX_LENGTH);
  memcpy(buf, password.c_str(), n);
  short error = 0;
  bool ok = KZss_PwdEncrypt(buf, out, &error) == 1;
  plat::WipeSecret(buf, sizeof buf);
  return ok;
}

// Whether the command's own reply says the server does not have it.
bool NotOffered(const ReplyParts& r) { return imapreply::UnknownCommand(Grammar(r)); }

}  // namespace

bool GetMinPasswordLength(struct mail_stream* stream, unsigned* length) {
  Exchange x(stream, "GetMinPasswordLength");
  if (!length || !StreamNet(stream)) return x.Fail();
  const std::string tag = x.NextTag();
  const std::string command = tag + " X_BRISKO_FETCH_ZYN_SYSTEM MIN_PSSWDLEN\r\n";
  if (!x.Send(command.c_str())) return x.Fail();
  Trace("imap: Sending min password request", kTraceBlack);

  Trace("imap: Parsing reply", kTraceBlack);
  ReplyParts r;
  unsigned value = 0;
  if (!x.Read(&r, "MIN_PSSWDLEN")) return x.Fail();
  const bool answered = Untagged(r) && r.key == "MIN_PSSWDLEN" && ParseLength(r.text, &value);
  if (!answered) {
    x.ReadToEnd(tag, &r, false);
    return x.Fail();
  }
  *length = value;  // the server's number stands even if its closing reply fails

  Trace("imap: Parsing result", kTraceBlack);
  if (!x.Read(&r) || !x.ReadToEnd(tag, &r) || !Ok(r)) return x.Fail();
  return true;
}

bool SendChangePassword(struct mail_stream* stream, const std::string& oldPassword, const std::string& newPassword,
                        bool* notOffered) {
  if (notOffered) *notOffered = false;
  Exchange x(stream, "SendChangePassword");
  if (!StreamNet(stream)) return x.Fail();
  // Both values first: an empty password has none, and then nothing is sent.
  unsigned char k1[KZSS_PWD_VALUE_SIZE], k2[KZSS_PWD_VALUE_SIZE];
  if (!PasswordValue(oldPassword, k1) || !PasswordValue(newPassword, k2)) {
    plat::WipeSecret(k1, sizeof k1);
    plat::WipeSecret(k2, sizeof k2);
    return x.Fail();
  }
  char text[2 * 2 * KZSS_PWD_VALUE_SIZE + 2];
  for (int i = 0; i < KZSS_PWD_VALUE_SIZE; ++i) snprintf(text + 2 * i, 3, "%02X", k1[i]);
  text[2 * KZSS_PWD_VALUE_SIZE] = ' ';
  for (int i = 0; i < KZSS_PWD_VALUE_SIZE; ++i)
    snprintf(text + 2 * KZSS_PWD_VALUE_SIZE + 1 + 2 * i, 3, "%02X", k2[i]);
  plat::WipeSecret(k1, sizeof k1);
  plat::WipeSecret(k2, sizeof k2);
  const unsigned long textLength = sizeof text - 1;  // 33 characters

  bool ok = false;
  unsigned char* encoded = nullptr;
  unsigned long encodedLength = 0;
  do {
    const std::string tag = x.NextTag();
    const std::string command = tag + " X_BRISKO_CHANGEPSSWD\r\n";
    if (!x.Send(command.c_str())) break;
    Trace("imap: Sending password change request", kTraceBlack);

    Trace("imap: Parsing reply", kTraceBlack);
    ReplyParts r;
    if (!x.Read(&r)) break;
    if (!Continuation(r)) {
      if (!OfCommand(r, tag)) x.ReadToEnd(tag, &r);  // whatever came, then the refusal
      if (notOffered && OfCommand(r, tag)) *notOffered = NotOffered(r);
      break;
    }

    // The library's encoder ends the line with CR LF.
    encoded = rfc822_binary(text, textLength, &encodedLength);
    if (!encoded) {
      x.Abandon();
      break;
    }
    if (!x.Send(reinterpret_cast<char*>(encoded))) break;
    Trace("imap: Sending new password", kTraceBlack);

    Trace("imap: Parsing result", kTraceBlack);
    ok = x.Read(&r) && x.ReadToEnd(tag, &r) && Ok(r);
  } while (false);
  plat::WipeSecret(text, sizeof text);
  if (encoded) {
    plat::WipeSecret(encoded, encodedLength);
    fs_give(reinterpret_cast<void**>(&encoded));
  }
  return ok ? true : x.Fail();
}

}  // namespace mailimap
