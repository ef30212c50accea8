// One message in the selected mailbox of a session: its flags, sender,
// recipients, subject, dates, importance and sensitivity, and its body parts
// in the system's three kinds (text, voice, fax) or as embedded messages.
//
// Making one is cheap: the constructor reads only the flags from the IMAP
// library's message cache. Envelope, header lines and body structure come
// with Load, which every accessor that needs them runs first. A Load that
// gets nothing from the server takes the session offline and tries to
// reconnect; the third failure in a row for one UID gives up and counts the
// message as loaded with nothing in it.
//
// What the server says is bounded here as well as in the library's parse
// (imap/structure_guard.h): header values are cut at
// kMaxHeaderValueBytes before decoding and never carry a line break; a
// message keeps at most kMaxMessageParts parts (nested at most
// kMaxMessageDepth deep) and kMaxMessageRecipients recipients, and traces
// what it leaves out.
//
// UI thread only, like the session.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "mail/message/imap_address.h"
#include "mail/message/imap_attachment.h"
#include "mail/message/mail_object.h"
#include "mail/message/system_time.h"

class CIMAPSession;
struct mail_body_message;
struct mail_bodystruct;
struct mail_stream;

// Importance and sensitivity.
enum : int { kImportanceHigh = 0, kImportanceNormal = 1, kImportanceLow = 2, kImportanceUnknown = 3 };
enum : int { kSensitivityNormal = 0, kSensitivityPrivate = 1, kSensitivityUnknown = 2 };

constexpr size_t kMaxHeaderValueBytes = 16u << 10;
constexpr size_t kMaxMessageParts = 10000;
constexpr int kMaxMessageDepth = 50;
constexpr size_t kMaxMessageRecipients = 10000;

class CIMAPMessage : public CMailObject {
 public:
  // Bound to no server: nothing loads.
  CIMAPMessage() = default;
  // Reads the flags of message `number` (a UID when numberIsUid) from the
  // session's stream; a number the mailbox does not hold leaves every flag
  // 0. section: empty for a message of the mailbox, the part's section for
  // an embedded one.
  CIMAPMessage(CIMAPSession* session, unsigned number, bool numberIsUid, const std::string& section);
  // Copies the parts and recipients too.
  CIMAPMessage(const CIMAPMessage& other);
  CIMAPMessage& operator=(const CIMAPMessage&) = delete;
  ~CIMAPMessage() override;
  const char* GetRuntimeClassName() const override { return "CIMAPMessage"; }

  // Fetches envelope, header lines and body structure once (from `nested`,
  // the library's encapsulated message, for an embedded one); answers the
  // valid flag.
  int Load(CIMAPSession* session, struct mail_body_message* nested = nullptr);

  const CIMAPAddress& get_Sender(CIMAPSession* session);
  const std::string& get_Subject(CIMAPSession* session);
  const std::string& get_Section() const { return section_; }
  const SYSTEMTIME& get_SentTime(CIMAPSession* session);
  const SYSTEMTIME& get_ReceivedTime(CIMAPSession* session);
  unsigned get_Uid() const { return uid_; }
  int get_Importance(CIMAPSession* session);
  int get_Sensitivity(CIMAPSession* session);
  int IsValid() const { return valid_; }
  int IsUnread() const { return unread_; }
  int IsRead() const { return read_; }
  int IsDraft() const { return draft_; }
  int IsDeleted() const { return deleted_; }
  // In the object only; answers the new unread value.
  int SetRead(int read);

  // Parts counted from 1: a CIMAPAttachment or an embedded CIMAPMessage;
  // null out of range.
  int get_PartCount(CIMAPSession* session);
  CMailObject* get_Part(CIMAPSession* session, int n);
  // Recipients counted from 1 (To, then Cc, then Bcc); an empty recipient
  // out of range.
  int get_RecipientCount(CIMAPSession* session);
  const CIMAPRecipient& get_Recipient(CIMAPSession* session, int n);

 private:
  // What a whole message tree may still take.
  struct Budget {
    size_t parts = kMaxMessageParts;
    bool exhausted = false;
    bool depthReported = false;
    // Voice parts too small to be sure they hold anything: fetched once the
    // walk is over, dropped when empty.
    struct Test {
      CIMAPMessage* owner;
      CIMAPAttachment* part;
      std::string section;
      unsigned long size;
      std::string lengthTrace;
    };
    std::vector<Test> tests;
  };
  int Load(CIMAPSession* session, struct mail_body_message* nested, Budget& budget, int depth);
  void Walk(CIMAPSession* session, struct mail_stream* stream, struct mail_bodystruct* body,
            const std::string& parent, unsigned long number, bool top, Budget& budget, int depth);
  void Fail(CIMAPSession* session);

  CIMAPRecipient emptyRecipient_;
  CIMAPAddress sender_;
  SYSTEMTIME sentTime_;
  SYSTEMTIME receivedTime_;
  int importance_ = kImportanceUnknown;
  int sensitivity_ = kSensitivityUnknown;
  std::vector<std::unique_ptr<CMailObject>> parts_;
  std::vector<std::unique_ptr<CIMAPRecipient>> recipients_;
  std::string subject_;
  std::string section_;
  unsigned uid_ = 0;
  int loaded_ = 0;
  int unread_ = 0;
  int read_ = 0;
  int draft_ = 0;
  int deleted_ = 0;
  int valid_ = 0;
};

// The process-wide note of the last message whose Load failed: its UID, then
// the UID and " GIVEUP" after a second failure in a row. For tests.
const std::string& MessageGiveUpNote();
void ResetMessageGiveUpNote();
