// What the IMAP library reports back to the program: the library calls the
// mm_* functions (defined in mail_callbacks.cpp, C linkage, the library's
// own names and arguments); they trace, keep the first error text for the
// logon logic, pick the server's name and version out of the greeting, hand
// out the logon credentials and report download progress.
//
// Everything here runs on the thread that called into the library (the UI
// thread) and is not locked.
#pragma once

#include <functional>
#include <string>

struct mail_stream;

// Texts parsed from the greeting during the current open, the first warning
// or error text of the current logon attempt, and whether the library asked
// for user and password. The session empties them around each open.
extern std::string g_ServerFQDN;
extern std::string g_ServerVersion;
extern std::string g_LastError;
extern int g_LoginRequested;

namespace mailimap {

// Where the library's logon request gets user and password from; the
// session installs itself while it opens a stream.
class LogonProvider {
 public:
  virtual ~LogonProvider() = default;
  virtual void GetLogon(std::string& user, std::string& password) = 0;
  // A provider that keeps them itself hands them out in place, so the
  // library's buffers are filled without another copy of the password.
  virtual bool ViewLogon(const std::string** /*user*/, const std::string** /*password*/) { return false; }
};
// Null: the library gets an empty user and password (it then gives up).
void SetLogonProvider(LogonProvider* provider);
LogonProvider* GetLogonProvider();

// The session that owns a stream, told about changes the library reports.
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  virtual void MarkChanged() = 0;
  virtual void CountRead() = 0;
  virtual void CountDeleted() = 0;
};
// Finds the session of a stream (null when none); unset: none.
using SessionFinder = std::function<SessionEvents*(struct mail_stream*)>;
void SetSessionFinder(SessionFinder finder);

// What receives download progress (the download progress dialog, or a
// test's recorder), in kilobytes; false to cancel. One that is the target
// when it goes away stops being the target.
class DownloadProgress {
 public:
  virtual ~DownloadProgress();
  virtual bool Start(unsigned total) = 0;
  virtual bool Progress(unsigned received) = 0;
};

// The trace sink, TraceWrite; tests capture it with vqtrace.h's test sink.
using TraceSink = void (*)(const char* text, int colour);
TraceSink SetTraceSinkForTesting(TraceSink sink);
void Trace(const std::string& text, int colour);

// Greeting parse of mm_notify for kinds other than WARN and ERROR.
void ParseGreeting(const char* text);

// Kinds of the library's log and notify callbacks.
enum : long { kLogInfo = 0, kLogWarn = 1, kLogError = 2 };

// Types of mm_download.
enum : int { kDownloadStart = 1, kDownloadChunk = 2, kDownloadEnd = 3 };

}  // namespace mailimap

// The window that receives download progress, null when none; set and
// cleared around a fetch by its caller. Not owned.
extern mailimap::DownloadProgress* g_pDownloadProgressDlg;

// Progress of a counted read of the TCP layer: type 1 before the first byte
// (size = the total), 2 before each further chunk (size = bytes so far), 3 at
// the end (size = bytes received). Answers 1 to go on, 0 to cancel.
long mm_download(unsigned long size, int type);
