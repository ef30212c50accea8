#include "mail/message/imap_attachment.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "codepage/ansi_codepage.h"
#include "imap/net_limits.h"
#include "mail/dialogs/download_progress_dlg.h"
#include "mail/imap/mail_callbacks.h"
#include "mail/mime/mime_charset.h"
#include "mail/session/imap_session.h"
#include "vqtrace.h"

#include <c-client/c-client.h>

namespace {

// The session's nesting counter, held for the time of one fetch.
class Busy {
 public:
  Busy() : first_(__atomic_add_fetch(&g_SessionBusy, 1, __ATOMIC_SEQ_CST) == 0) {}
  ~Busy() { Leave(); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  bool first() const { return first_; }
  void Leave() {
    if (held_) __atomic_sub_fetch(&g_SessionBusy, 1, __ATOMIC_SEQ_CST);
    held_ = false;
  }

 private:
  bool first_;
  bool held_ = true;
};

// A buffer of ours (new[]), with a NUL after its bytes.
struct Buffer {
  std::unique_ptr<char[]> data;
  size_t size = 0;

  bool Assign(const void* bytes, size_t n) {
    data.reset(new (std::nothrow) char[n + 1]);
    if (!data) return size = 0, false;
    if (n) memcpy(data.get(), bytes, n);
    data[n] = 0;
    size = n;
    return true;
  }
  // Takes a copy of a buffer of the library's and gives that back to it.
  bool TakeFromLibrary(void* bytes, unsigned long n) {
    if (!bytes) return size = 0, data.reset(), false;
    const bool ok = Assign(bytes, n);
    fs_give(&bytes);
    return ok;
  }
};

void Trace(const char* format, const std::string& section, const void* data, size_t size, int colour) {
  char line[512];
  snprintf(line, sizeof line, format, section.c_str(), long(reinterpret_cast<uintptr_t>(data)), long(size));
  TraceWrite(line, colour);
}

// Text in its charset to the ANSI code page through UTF-8 and UTF-16. False
// when the text is to be dropped.
bool ToAnsiCodePage(const std::string& charset, Buffer& text) {
  SIZEDTEXT source{reinterpret_cast<unsigned char*>(text.data.get()), text.size};
  SIZEDTEXT utf8{nullptr, 0};
  if (!utf8_text(&source, charset.empty() ? nullptr : const_cast<char*>(charset.c_str()), &utf8, 0)) {
    return true;  // a charset the library does not know: the text as it came
  }
  const std::string converted(reinterpret_cast<const char*>(utf8.data), utf8.size);
  if (utf8.data && utf8.data != source.data) fs_give(reinterpret_cast<void**>(&utf8.data));

  char line[300];
  snprintf(line, sizeof line, "imap: Converting text from <%s> to MULTIBYTE", charset.c_str());
  TraceWrite(line, kTraceBlack);
  const std::u16string wide = utf8_text_to_utf16(converted);
  if (wide.empty()) {
    TraceWrite("imap: Unable to convert text to UNICODE", kTraceRed);
    text = Buffer();
    return false;
  }
  std::string ansi;
  Buffer result;
  if (!mailmime::Utf16ToMultiByte(mailmime::AnsiCodePage(), wide.data(), wide.size(), &ansi) ||
      !result.Assign(ansi.data(), ansi.size())) {
    TraceWrite("imap: Unable to convert text to MULTIBYTE", kTraceRed);
    return true;  // the decoded text stays
  }
  text = std::move(result);
  return true;
}

// An empty text is also what the library answers for a fetch that failed;
// only a part that came holds its text in the library's structure.
bool Arrived(MAILSTREAM* stream, unsigned uid, const std::string& section) {
  const unsigned long msgno = mail_msgno(stream, uid);
  if (!msgno || msgno > stream->nmsgs) return false;
  std::string name = section;
  const BODY* body = mail_body(stream, msgno, reinterpret_cast<unsigned char*>(&name[0]));
  return body && body->contents.text.data;
}

}  // namespace

CIMAPAttachment::CIMAPAttachment(unsigned uid, int kind, unsigned length, const std::string& section,
                                 int encoding, const std::string& charset, int absolutePart)
    : kind_(kind),
      charset_(charset),
      section_(section),
      length_(length),
      uid_(uid),
      absolutePart_(absolutePart),
      encoding_(encoding) {}

int CIMAPAttachment::GetData(CIMAPSession* session, char** data, unsigned* size, unsigned flags,
                             CDownloadProgressDlg* progress) {
  *data = nullptr;
  *size = 0;
  Busy busy;
  if (!busy.first() || (progress && progress->IsCancelled())) return kGetDataBusy;

  bool cancelled = false;
  Buffer result;
  if (session && (kind_ == kPartText || kind_ == kPartVoice || kind_ == kPartFax)) {
    session->SuspendIdle();
    MAILSTREAM* stream = session->get_Stream();
    char* text = nullptr;
    unsigned long length = 0;
    if (stream) {
      g_pDownloadProgressDlg = progress;
      text = mail_fetch_body(stream, uid_, const_cast<char*>(section_.c_str()), &length,
                             FT_UID | ((flags & kGetDataMarkSeen) ? 0 : FT_PEEK));
      g_pDownloadProgressDlg = nullptr;
      if (progress && progress->IsCancelled()) {
        cancelled = true;
        text = nullptr;  // the library's own: it goes with the stream
        length = 0;
      }
      // The session's guard bounds what a server may send; this is its
      // limit again, so that no size below overflows.
      if (length > imapnet::kMaxLiteralBytes) text = nullptr, length = 0;
      if (text && !length && !Arrived(stream, uid_, section_)) text = nullptr;
    }
    if (text) {
      Trace("imap: Original part %s, Data %ld, Size %ld", section_, text, length, kTraceBlack);
      Buffer decoded;
      unsigned long n = 0;
      switch (encoding_) {
        case ENCBASE64: {
          void* bytes = rfc822_base64(reinterpret_cast<unsigned char*>(text), length, &n);
          decoded.TakeFromLibrary(bytes, n);
          break;
        }
        case ENCQUOTEDPRINTABLE: {
          void* bytes = rfc822_qprint(reinterpret_cast<unsigned char*>(text), length, &n);
          decoded.TakeFromLibrary(bytes, n);
          break;
        }
        default: decoded.Assign(text, length); break;
      }
      mail_gc(stream, GC_TEXTS);
      if (decoded.data) {
        Trace("imap: Decoded part %s, Data %ld, Size %ld", section_, decoded.data.get(), decoded.size,
              kTraceBlack);
        if (kind_ == kPartText && decoded.size) ToAnsiCodePage(charset_, decoded);
        result = std::move(decoded);
      } else {
        Trace("imap: Decoded part %s failed, Data %ld, Size %ld", section_, decoded.data.get(), decoded.size,
              kTraceRed);
      }
    } else {
      Trace("imap: Original part %s failed, Data %ld, Size %ld", section_, text, length, kTraceRed);
    }
    session->ResumeIdle();
  }
  if (result.data) {
    *size = unsigned(result.size);
    *data = result.data.release();
    return kGetDataDelivered;
  }
  // The keep-alive's reconnection runs outside this operation.
  busy.Leave();
  if (session) {
    session->GoOffline();
    int changed = 0;
    session->Ping(&changed, 15);
    if (changed) session->MarkChanged();
  }
  return cancelled ? kGetDataBusy : kGetDataFailed;
}
