// An address of a message: the display name and the address text (mailbox,
// an at sign and the host; the mailbox alone when the host is empty). A
// recipient adds the list it belongs to. Neither text ever holds a line
// break: what comes with one has it removed (a name's becomes a blank), so
// no address can carry a header line of its own.
#pragma once

#include <string>

#include "mail/message/mail_object.h"

class CIMAPAddress : public CMailObject {
 public:
  CIMAPAddress() = default;
  CIMAPAddress(const std::string& name, const std::string& host, const std::string& mailbox);
  CIMAPAddress(const std::string& name, const std::string& address);
  CIMAPAddress(const CIMAPAddress&) = default;
  CIMAPAddress& operator=(const CIMAPAddress&) = default;
  ~CIMAPAddress() override = default;
  const char* GetRuntimeClassName() const override { return "CIMAPAddress"; }

  void SetAddress(const std::string& name, const std::string& host, const std::string& mailbox);
  const std::string& get_Name() const { return name_; }
  const std::string& get_Address() const { return address_; }

  // The address text begins with "VOICE=" / "FAX=" (letter case counts).
  bool IsVoice() const;
  bool IsFax() const;
  // A voice, fax, network ("X-BRISKO-NET="), VPIM or AMIS address, or one
  // whose part before the at sign is all digits (an empty part counts);
  // false for an empty address.
  bool IsSystemAddress() const;

 private:
  std::string name_;
  std::string address_;
};

// Kinds of recipient.
enum : int { kRecipientTo = 1, kRecipientCc = 2, kRecipientBcc = 3 };

class CIMAPRecipient : public CIMAPAddress {
 public:
  CIMAPRecipient() = default;
  CIMAPRecipient(const std::string& name, const std::string& host, const std::string& mailbox, int kind);
  CIMAPRecipient(const std::string& name, const std::string& address, int kind);
  CIMAPRecipient(const CIMAPAddress& address, int kind);
  CIMAPRecipient(const CIMAPRecipient&) = default;
  CIMAPRecipient& operator=(const CIMAPRecipient&) = default;
  const char* GetRuntimeClassName() const override { return "CIMAPRecipient"; }

  int get_Kind() const { return kind_; }

 private:
  int kind_ = 0;
};
