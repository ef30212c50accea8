/*
 * Receives the calls the IMAP library makes while it works and turns them into traces, session
 * notifications, progress reports and logon data. Change reports go through Session to the object
 * the installed finder returns, and logon requests go to the installed provider, so both have to
 * be set before the library call that needs them. Warnings and errors from mm_log, mm_notify and
 * mm_fatal meet in KeepError, which holds on to the first text until g_LastError is emptied. Other
 * notices go to ParseGreeting.
 */
#include "mail/imap/mail_callbacks.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/protect.h"
#include "platform/sync.h"
#include "vqtrace.h"

extern "C" {
#include <c-client/c-client.h>
}

std::string g_ServerFQDN;
std::string g_ServerVersion;
std::string g_LastError;
int g_LoginRequested = 0;
mailimap::DownloadProgress* g_pDownloadProgressDlg = nullptr;

namespace mailimap {

DownloadProgress::~DownloadProgress() {
  // A caller that forgot to clear the target must not leave it dangling.
  if (g_pDownloadProgressDlg == this) g_pDownloadProgressDlg = nullptr;
}
namespace {

LogonProvider* g_provider = nullptr;
SessionFinder g_finder;
uint32_t g_downloadStart = 0;

SessionEvents* Session(MAILSTREAM* stream) { return g_finder ? g_finder(stream) : nullptr; }

std::string Safe(const char* text) { return text ? text : ""; }

void KeepError(const char* text, long kind) {
  // An empty text leaves the slot open for the next one.
  if ((kind == kLogWarn || kind == kLogError) && g_LastError.empty()) g_LastError = Safe(text);
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Copies text into a library buffer of `size` bytes, cut to fit.
void CopyOut(char* out, size_t size, const std::string& text) {
  if (!out || !size) return;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(out, text.data(), n);
  out[n] = 0;
}

}  // namespace

void SetLogonProvider(LogonProvider* provider) { g_provider = provider; }
LogonProvider* GetLogonProvider() { return g_provider; }
void SetSessionFinder(SessionFinder finder) { g_finder = std::move(finder); }

TraceSink SetTraceSinkForTesting(TraceSink sink) { return ::SetTraceSinkForTesting(sink); }

void Trace(const std::string& text, int colour) { TraceWrite(text.c_str(), colour); }

void ParseGreeting(const char* text) {
  std::string lower = Safe(text);
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // For "pbx.local Lumivox server v5.1 ready" the marker is found at 9, the text before it gives
  // the name pbx.local, and the word scan passes "lumivox" and "server" and takes 5.1 from "v5.1".
  // Results are lower case, as the whole text was lowered first.
  size_t at = lower.find(" lumivox ");
  if (at == std::string::npos) return;
  std::string host = Trim(lower.substr(0, at + 1));
  // A name without a dot is not taken, and the earlier value stays.
  if (host.find('.') != std::string::npos) g_ServerFQDN = host;
  size_t pos = at + 1;
  while (pos < lower.size()) {
    size_t end = lower.find(' ', pos);
    if (end == std::string::npos) end = lower.size();
    if (end > pos && lower[pos] == 'v') {
      g_ServerVersion = lower.substr(pos + 1, end - pos - 1);
      return;
    }
    pos = end + 1;
  }
}

}  // namespace mailimap

using mailimap::Trace;

long mm_download(unsigned long size, int type) {
  long result = 1;
  char line[128];
  switch (type) {
    case mailimap::kDownloadStart:
      mailimap::g_downloadStart = plat::TickCount();
      snprintf(line, sizeof line, "imap: mm_download <Get %ld bytes>", long(size));
      Trace(line, kTraceBlack);
      // Whole kilobytes: 1500 bytes are reported as 1, and less than 1024 as 0.
      if (g_pDownloadProgressDlg) result = g_pDownloadProgressDlg->Start(unsigned(size / 1024)) ? 1 : 0;
      return result;
    case mailimap::kDownloadEnd: {
      // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
      // 0x20, or 32 ms.
      uint32_t elapsed = plat::TickCount() - mailimap::g_downloadStart;
      mailimap::g_downloadStart = elapsed;
      // A read that ends within the same tick has no rate; the division below would be by zero.
      if (elapsed == 0) {
        snprintf(line, sizeof line, "imap: mm_download <Received %ld bytes>", long(size));
      } else {
        snprintf(line, sizeof line, "imap: mm_download <Received %ld bytes, %.2f KB/second>",
                 long(size), (double(size) / 1024.0) / (double(elapsed) / 1000.0));
      }
      Trace(line, kTraceBlack);
    }
      [[fallthrough]];
    case mailimap::kDownloadChunk:
      // The end arrives here too, so the target gets the final size, and its answer still decides
      // the result.
      if (g_pDownloadProgressDlg) result = g_pDownloadProgressDlg->Progress(unsigned(size / 1024)) ? 1 : 0;
      return result;
    default:
      return 1;
  }
}

extern "C" {

void mm_searched(MAILSTREAM*, unsigned long) {}

void mm_exists(MAILSTREAM* stream, unsigned long number) {
  Trace("imap: mm_exists <" + std::to_string(long(number)) + ">", kTraceBlack);
  if (auto* s = mailimap::Session(stream)) s->MarkChanged();
}

void mm_expunged(MAILSTREAM* stream, unsigned long number) {
  Trace("imap: mm_expunged <" + std::to_string(long(number)) + ">", kTraceBlack);
  if (auto* s = mailimap::Session(stream)) {
    s->MarkChanged();
    s->CountDeleted();
  }
}

// The library passes a message number without saying which flag changed, so each report goes to
// CountRead.
void mm_flags(MAILSTREAM* stream, unsigned long number) {
  Trace("imap: mm_flags <" + std::to_string(long(number)) + ">", kTraceBlack);
  if (auto* s = mailimap::Session(stream)) {
    s->MarkChanged();
    s->CountRead();
  }
}

void mm_notify(MAILSTREAM*, char* text, long kind) {
  Trace("imap: mm_notify <" + mailimap::Safe(text) + "> <" + std::to_string(kind) + ">",
        kTraceBlack);
  if (kind == mailimap::kLogWarn || kind == mailimap::kLogError) mailimap::KeepError(text, kind);
  else mailimap::ParseGreeting(text);
}

void mm_list(MAILSTREAM*, int, char*, long) {}
void mm_lsub(MAILSTREAM*, int, char*, long) {}
void mm_status(MAILSTREAM*, char*, MAILSTATUS*) {}

void mm_log(char* text, long kind) {
  Trace("imap: mm_log <" + mailimap::Safe(text) + "> <" + std::to_string(kind) + ">", kTraceBlack);
  mailimap::KeepError(text, kind);
}

void mm_dlog(char* text) { Trace("imap: mm_dlog <" + mailimap::Safe(text) + ">", kTraceBlack); }

// The library's user and password buffers hold MAILTMPLEN bytes.
void mm_login(NETMBX*, char* user, char* password, long) {
  // Set before the provider is asked, so it tells that the library wanted a logon even if no
  // credentials are found.
  g_LoginRequested = 1;
  const std::string *heldUser = nullptr, *heldPassword = nullptr;
  // A provider that answers true must have set both pointers, since they are dereferenced at once.
  if (mailimap::g_provider && mailimap::g_provider->ViewLogon(&heldUser, &heldPassword)) {
    mailimap::CopyOut(user, MAILTMPLEN, *heldUser);
    mailimap::CopyOut(password, MAILTMPLEN, *heldPassword);
    return;
  }
  std::string u, p;
  if (mailimap::g_provider) mailimap::g_provider->GetLogon(u, p);
  mailimap::CopyOut(user, MAILTMPLEN, u);
  mailimap::CopyOut(password, MAILTMPLEN, p);
  // Wipes this function's own copy of the password; the one in the library's buffer stays, as the
  // library still has to send it.
  plat::WipeSecret(p);
}

void mm_critical(MAILSTREAM*) {}
void mm_nocritical(MAILSTREAM*) {}

long mm_diskerror(MAILSTREAM*, long code, long) {
  Trace("imap: mm_diskerror <" + std::to_string(code) + ">", kTraceRed);
  return 0;
}

void mm_fatal(char* text) { mm_log(text, mailimap::kLogError); }

}  // extern "C"
