/*
 * Builds the display name and address text of a sender or recipient and tells from the address
 * whether it is a system one. Names and addresses lose their line breaks as they are taken in, so
 * the prefix tests work on single-line text. A recipient adds only its kind to this.
 */
#include "mail/message/imap_address.h"

namespace {

// A whole run of CR and LF counts once: "a\r\n\r\nb" becomes "a b" with a blank as replacement and
// "ab" with an empty one.
std::string WithoutBreaks(const std::string& text, const char* replacement) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\r' && text[i] != '\n') {
      out += text[i++];
      continue;
    }
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    out += replacement;
  }
  return out;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

CIMAPAddress::CIMAPAddress(const std::string& name, const std::string& host, const std::string& mailbox) {
  SetAddress(name, host, mailbox);
}

CIMAPAddress::CIMAPAddress(const std::string& name, const std::string& address)
    : name_(WithoutBreaks(name, " ")), address_(WithoutBreaks(address, "")) {}

void CIMAPAddress::SetAddress(const std::string& name, const std::string& host, const std::string& mailbox) {
  name_ = WithoutBreaks(name, " ");
  // Without a host no "@" is added: mailbox "12" stays "12", and with host "h" it becomes "12@h".
  address_ = WithoutBreaks(host.empty() ? mailbox : mailbox + "@" + host, "");
}

bool CIMAPAddress::IsVoice() const { return StartsWith(address_, "VOICE="); }

bool CIMAPAddress::IsFax() const { return StartsWith(address_, "FAX="); }

bool CIMAPAddress::IsSystemAddress() const {
  if (address_.empty()) return false;
  if (StartsWith(address_, "X-BRISKO-NET=") || StartsWith(address_, "VPIM=") || StartsWith(address_, "AMIS=") ||
      IsVoice() || IsFax())
    return true;
  // Only the characters before "@" must be digits: "123@h" passes, "12a@h" does not.
  for (char c : address_) {
    if (c == '@') break;
    if (c < '0' || c > '9') return false;
  }
  return true;
}

CIMAPRecipient::CIMAPRecipient(const std::string& name, const std::string& host, const std::string& mailbox,
                               int kind)
    : CIMAPAddress(name, host, mailbox), kind_(kind) {}

CIMAPRecipient::CIMAPRecipient(const std::string& name, const std::string& address, int kind)
    : CIMAPAddress(name, address), kind_(kind) {}

CIMAPRecipient::CIMAPRecipient(const CIMAPAddress& address, int kind) : CIMAPAddress(address), kind_(kind) {}
