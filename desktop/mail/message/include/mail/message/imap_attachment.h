// One body part of a message in the selected mailbox of a session (text,
// voice or fax), with the fetch that downloads and decodes its contents.
#pragma once

#include <string>

#include "mail/message/mail_object.h"

class CIMAPSession;
class CDownloadProgressDlg;

// Kinds of part.
enum : int { kPartText = 1, kPartVoice = 2, kPartFax = 3 };
// Results of GetData.
enum : int { kGetDataDelivered = 0, kGetDataFailed = 1, kGetDataBusy = 2 };
// GetData flag: the fetch marks the message \Seen (else it peeks).
constexpr unsigned kGetDataMarkSeen = 0x1;

class CIMAPAttachment : public CMailObject {
 public:
  CIMAPAttachment() = default;
  // encoding: the IMAP library's transfer encoding code (3 base64, 4
  // quoted-printable, others as sent); length: bytes for text and fax,
  // milliseconds for voice.
  CIMAPAttachment(unsigned uid, int kind, unsigned length, const std::string& section, int encoding,
                  const std::string& charset, int absolutePart);
  CIMAPAttachment(const CIMAPAttachment&) = default;
  CIMAPAttachment& operator=(const CIMAPAttachment&) = default;
  ~CIMAPAttachment() override = default;
  const char* GetRuntimeClassName() const override { return "CIMAPAttachment"; }

  int get_Type() const { return kind_; }
  const std::string& get_Charset() const { return charset_; }
  const std::string& get_Section() const { return section_; }
  unsigned get_Length() const { return length_; }
  unsigned get_Uid() const { return uid_; }
  int get_AbsolutePartNumber() const { return absolutePart_; }
  int get_Encoding() const { return encoding_; }

  // Fetches the part over the session's stream, decodes its transfer
  // encoding and, for text, converts it from its charset to the ANSI code
  // page. kGetDataDelivered: *data holds *size bytes (and a NUL after them;
  // no bytes for an empty part), allocated with new[]: the caller releases
  // it with delete[].
  // kGetDataBusy: another session operation is in progress (nothing else
  // happens), or the progress dialog was cancelled. kGetDataFailed: nothing
  // came; the session went offline and tried to reconnect (so it does after
  // a cancel during the fetch).
  int GetData(CIMAPSession* session, char** data, unsigned* size, unsigned flags,
              CDownloadProgressDlg* progress);

 private:
  int kind_ = 0;
  std::string charset_;
  std::string section_;
  unsigned length_ = 0;
  unsigned uid_ = 0;
  int absolutePart_ = 0;
  int encoding_ = 0;
};
