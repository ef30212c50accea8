// One outgoing message: composed as a complete MIME document in a temporary
// file (text, voice, fax and embedded-message parts), then submitted to the
// messaging server over the IMAP library's SMTP stream with our own MAIL,
// RCPT and DATA exchange, reading the message from that file. The sender is
// the logged-on mailbox of the shared credential table.
//
// The file holds the document as it is meant to arrive; the full stops that
// SMTP's transparency needs are added on the wire only, once for every line,
// whatever the parts hold. No text of the caller can start a header line or
// an SMTP command: line breaks in a subject or an address become blanks (or
// go, for recipients), and an address that still holds a control character
// is refused.
//
// Every exchange with the server is bounded: each command's reply must come
// within the "TCP TIMEOUT" seconds, the message data must keep moving and be
// taken at a modest least rate; a server that breaks a bound loses the
// connection and the message fails with a trace that says which bound.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <string>

#include "mail/message/mail_object.h"
#include "mail/session_credentials.h"
#include "platform/tempfile.h"

struct mail_envelope;
struct send_stream;
class CIMAPRecipient;

// Kinds of part that AddPart takes: 1 text, 2 voice, 3 fax (as
// kPartText/kPartVoice/kPartFax of imap_attachment.h) and an embedded
// message, a file that Finish made.
enum : int { kPartMessage = 4 };

// Importance and sensitivity.
enum : int { kImportanceHigh = 0, kImportanceNormal = 1, kImportanceLow = 2 };
enum : int { kSensitivityNormal = 0, kSensitivityPrivate = 1 };

// Errors of a message; any other non-zero error is the SMTP reply code that
// stopped the exchange.
enum : int {
  kSmtpUnknown = -1,
  kSmtpBadCredentials = -2,
  kSmtpBadAttachmentFile = -3,
  kSmtpBadAttachment = -4,
  kSmtpBadCharset = -5,
  kSmtpBadRecipient = -6,
  kSmtpTmpWrite = -7,
  kSmtpTmpRead = -8,
  kSmtpTmpCreate = -9,
  kSmtpStreamFailure = -10,
  kSmtpOutOfMemory = -11,
};

class CSMTPMessage : public CMailObject {
 public:
  // A message from a mailbox that has logged on: the credential table must
  // hold it (kSmtpBadCredentials otherwise). The object holds the table's
  // entry until it goes. receipt: ask for a read receipt.
  CSMTPMessage(const std::string& server, const std::string& vpim, const std::string& mailbox, bool receipt);
  // A message to embed in another (Finish, then AddPart kPartMessage).
  explicit CSMTPMessage(const std::string& from);
  // The sender, subject, importance, sensitivity, receipt, recipients,
  // boundary and error, with no parts and a file of its own; the copy holds
  // no entry of the credential table.
  CSMTPMessage(const CSMTPMessage& other);
  CSMTPMessage& operator=(const CSMTPMessage&) = delete;
  // Deletes the file unless the machine's "RETAIN TMP FILES" is set.
  ~CSMTPMessage() override;
  const char* GetRuntimeClassName() const override { return "CSMTPMessage"; }

  // The header block goes out with the first part: set these before.
  void SetSubject(const std::string& subject) { subject_ = subject; }
  void SetImportance(int importance) { importance_ = importance; }
  void SetSensitivity(int sensitivity) { sensitivity_ = sensitivity; }
  // 0, a code above, or an SMTP reply code. Never cleared.
  int GetError() const { return error_; }

  // kind kRecipientCc, kRecipientBcc, anything else To. White space goes; in
  // a voice or fax address also "(", ")" and "-".
  void AddRecipient(const std::string& address, int kind);
  // The same with the recipient's name, which its address line shows.
  void AddRecipient(const CIMAPRecipient& recipient);

  // Adds the file as a part; its name without folder and without
  // everything from its first "." names the part. True while the error is 0.
  bool AddPart(int kind, const std::string& path);
  // The text (in the ANSI code page) as a text part.
  bool AddTextPart(const std::string& text);

  // Completes and closes the file and answers its name; empty (and the file
  // gone) on error. The file goes with the object: add it to the outer
  // message first.
  std::string Finish();
  // Completes the file and submits it to the server of the credentials on
  // `port` (the service's own when 0). deliveryReport: ask also for a
  // notice of successful delivery where the server offers delivery status
  // notifications. True when the server took the message.
  bool Send(bool deliveryReport, long port);

  // The least average rate at which the server must take the message data,
  // after one time-out of grace.
  static constexpr uint64_t kLeastDataBytesPerSecond = 2048;

 private:
  void Fail(int code) {
    if (!error_) error_ = code;
  }
  void Start(const char* prefix);
  void AddRecipient(const std::string& address, int kind, const std::string& name);
  bool Write(const void* data, size_t size);
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }
  void WriteHeaders();
  void CopyPart(int kind, const std::string& path, const std::string& encoding);
  void Exchange(send_stream* stream, long timeoutMs);
  void SendData(send_stream* stream, long timeoutMs);

  CSessionCredentials credentials_;
  std::string fqdn_;    // the credentials' server FQDN, also in a copy
  std::string server_;  // the credentials' server name, also in a copy
  int importance_ = kImportanceNormal;
  int sensitivity_ = kSensitivityNormal;
  mail_envelope* envelope_ = nullptr;
  std::string from_;
  std::string boundary_;
  std::string subject_;
  std::string to_, cc_, bcc_;
  plat::TempFile file_;
  int headersWritten_ = 0;
  int receipt_ = 0;
  int error_ = 0;
};
