/*
 * Calls the IMAP library's C callbacks directly, with no server or connection, and checks what
 * they leave behind: the traced lines with their colours, the globals for host, version, last
 * error and login request, and the calls made on the session, logon and progress objects plugged
 * in. The fixture clears those globals and diverts the trace before a test and unplugs the objects
 * after it, so the tests can run in any order. Stream pointers are null or invented addresses that
 * serve just as identities.
 */
#include "mail/imap/mail_callbacks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/sync.h"

// The library's callbacks, declared here so that no test includes its headers.
extern "C" {
void mm_log(char* text, long kind);
void mm_fatal(char* text);
void mm_notify(struct mail_stream* stream, char* text, long kind);
void mm_exists(struct mail_stream* stream, unsigned long number);
void mm_expunged(struct mail_stream* stream, unsigned long number);
void mm_flags(struct mail_stream* stream, unsigned long number);
void mm_login(void* mb, char* user, char* password, long trial);
long mm_diskerror(struct mail_stream* stream, long code, long serious);
void mm_dlog(char* text);
}

namespace {

// Lines traced while the fixture's sink is installed, oldest first, each with its colour; SetUp
// empties it.
std::vector<std::pair<std::string, int>> g_lines;
void Capture(const char* text, int colour) { g_lines.emplace_back(text, colour); }

// Clock in milliseconds behind Now; a test moves time by assigning it, so traced rates come out
// exact.
uint64_t g_now = 1000;
uint64_t Now() { return g_now; }

class CallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    g_ServerFQDN.clear();
    g_ServerVersion.clear();
    g_LastError.clear();
    g_LoginRequested = 0;
    old_ = mailimap::SetTraceSinkForTesting(&Capture);
  }
  void TearDown() override {
    mailimap::SetTraceSinkForTesting(old_);
    // The finder, provider and dialog can point at locals of the test body, which are gone by now,
    // so they are cleared before a later test can reach them.
    mailimap::SetSessionFinder(nullptr);
    mailimap::SetLogonProvider(nullptr);
    g_pDownloadProgressDlg = nullptr;
    plat::SetTickClockForTesting(nullptr);
  }
  // The callbacks take char* as C code does; the cast holds only while they do not write to the
  // text, since the tests pass literals.
  static char* C(const char* s) { return const_cast<char*>(s); }
  mailimap::TraceSink old_ = nullptr;
};

TEST_F(CallbacksTest, GreetingGivesHostAndVersion) {
  const struct {
    const char* text;
    const char* fqdn;
    const char* version;
  } cases[] = {
      {"Mail.Example.COM LUMIVOX IMAP v2.05.12 ready", "mail.example.com", "2.05.12"},
      {"  host.example.com   Lumivox server V3.1", "host.example.com", "3.1"},
      {"mailhost lumivox v2.05 ready", "", "2.05"},           // no dot: no FQDN
      {"host.example.com lumivox ready", "host.example.com", ""},  // no version word
      {"host.example.com lumivox", "", ""},                    // no space after the word
      {"host.example.com xlumivox v1.0", "", ""},
      {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    // Cleared for each case because a greeting that yields nothing leaves the globals as they
    // were, and the previous case's host would then be compared.
    g_ServerFQDN.clear();
    g_ServerVersion.clear();
    mm_notify(nullptr, C(c.text), mailimap::kLogInfo);
    EXPECT_EQ(g_ServerFQDN, c.fqdn) << (c.text ? c.text : "null");
    EXPECT_EQ(g_ServerVersion, c.version) << (c.text ? c.text : "null");
  }
  // The last case passes null, which is traced as an empty text.
  EXPECT_EQ(g_lines.back().first, "imap: mm_notify <> <0>");
}

TEST_F(CallbacksTest, OnlyTheFirstWarningOrErrorIsKept) {
  // An informational text is traced but not stored as the last error, so the slot is still free
  // for the warning below.
  mm_log(C("just news"), mailimap::kLogInfo);
  EXPECT_EQ(g_LastError, "");
  mm_notify(nullptr, C("[1] Password expired"), mailimap::kLogWarn);
  mm_log(C("second"), mailimap::kLogError);
  mm_fatal(C("third"));
  EXPECT_EQ(g_LastError, "[1] Password expired");
  // Greeting words in an error text are not parsed.
  g_LastError.clear();
  mm_notify(nullptr, C("host.example.com lumivox v9"), mailimap::kLogError);
  EXPECT_EQ(g_ServerFQDN, "");
  EXPECT_EQ(g_LastError, "host.example.com lumivox v9");
  ASSERT_GE(g_lines.size(), 4u);
  EXPECT_EQ(g_lines[0].first, "imap: mm_log <just news> <0>");
  // mm_fatal is traced under the name mm_log with kind 2. Its index is 3 because the news, the
  // warning and the second error each traced one line before it.
  EXPECT_EQ(g_lines[3].first, "imap: mm_log <third> <2>");
}

struct Events : mailimap::SessionEvents {
  int changed = 0, read = 0, deleted = 0;
  void MarkChanged() override { ++changed; }
  void CountRead() override { ++read; }
  void CountDeleted() override { ++deleted; }
};

TEST_F(CallbacksTest, MailboxEventsReachTheStreamsSession) {
  Events events;
  // An invented address: the finder compares it and the session is reached through the finder, so
  // nothing here needs a real stream.
  auto* mine = reinterpret_cast<struct mail_stream*>(0x1000);
  mailimap::SetSessionFinder([&](struct mail_stream* s) { return s == mine ? &events : nullptr; });
  mm_exists(mine, 4);
  mm_expunged(mine, 2);
  mm_flags(mine, 3);
  mm_flags(reinterpret_cast<struct mail_stream*>(0x2000), 1);  // no session: trace only
  // Three events on this stream mark three changes but just one read and one deletion; the
  // mm_flags on the other stream would have made it four.
  EXPECT_EQ(events.changed, 3);
  EXPECT_EQ(events.read, 1);
  EXPECT_EQ(events.deleted, 1);
  std::vector<std::pair<std::string, int>> want = {{"imap: mm_exists <4>", 0},
                                                   {"imap: mm_expunged <2>", 0},
                                                   {"imap: mm_flags <3>", 0},
                                                   {"imap: mm_flags <1>", 0}};
  EXPECT_EQ(g_lines, want);
  EXPECT_EQ(mm_diskerror(mine, 28, 1), 0);
  EXPECT_EQ(g_lines.back(), std::make_pair(std::string("imap: mm_diskerror <28>"), 255));
}

struct Provider : mailimap::LogonProvider {
  std::string user, password;
  void GetLogon(std::string& u, std::string& p) override {
    u = user;
    p = password;
  }
};

TEST_F(CallbacksTest, LoginHandsOutTheProvidersCredentialsAndTracesNone) {
  char user[1024], password[1024];
  mm_login(nullptr, user, password, 0);  // no provider: empty
  EXPECT_EQ(g_LoginRequested, 1);
  EXPECT_STREQ(user, "");
  EXPECT_STREQ(password, "");

  Provider p;
  p.user = "8005551234";
  p.password = "4321";
  mailimap::SetLogonProvider(&p);
  mm_login(nullptr, user, password, 0);
  EXPECT_STREQ(user, "8005551234");
  EXPECT_STREQ(password, "4321");
  // The password must not reach the trace, whichever callback wrote the line.
  for (const auto& l : g_lines) EXPECT_EQ(l.first.find("4321"), std::string::npos) << l.first;

  p.user.assign(5000, 'u');  // cut to the library's buffer
  mm_login(nullptr, user, password, 0);
  // 1023 characters and the terminating zero fill the 1024-byte buffer exactly.
  EXPECT_EQ(strlen(user), 1023u);
}

struct RecordingProgress : mailimap::DownloadProgress {
  std::vector<std::string> calls;
  // What both methods return: non-zero lets the download go on, 0 cancels it.
  int answer = 1;
  bool Start(unsigned kb) override {
    calls.push_back("start " + std::to_string(kb));
    return answer;
  }
  bool Progress(unsigned kb) override {
    calls.push_back("progress " + std::to_string(kb));
    return answer;
  }
};

TEST_F(CallbacksTest, DownloadTracesSizeAndRate) {
  plat::SetTickClockForTesting(&Now);
  g_now = 5000;
  EXPECT_EQ(mm_download(4096, mailimap::kDownloadStart), 1);
  EXPECT_EQ(mm_download(4096, mailimap::kDownloadEnd), 1);  // same millisecond: no rate
  g_now = 5000;
  mm_download(204800, mailimap::kDownloadStart);
  g_now = 7000;
  // 204800 / 1024 = 200 KB in 7000 - 5000 = 2000 ms gives the 100.00 KB/second expected below.
  mm_download(204800, mailimap::kDownloadEnd);
  std::vector<std::pair<std::string, int>> want = {
      {"imap: mm_download <Get 4096 bytes>", 0},
      {"imap: mm_download <Received 4096 bytes>", 0},
      {"imap: mm_download <Get 204800 bytes>", 0},
      {"imap: mm_download <Received 204800 bytes, 100.00 KB/second>", 0}};
  EXPECT_EQ(g_lines, want);
  // A kind that is none of start, chunk or end still answers 1, go on.
  EXPECT_EQ(mm_download(1, 7), 1);

  RecordingProgress dlg;
  g_pDownloadProgressDlg = &dlg;
  // The dialog counts in whole kilobytes: 10240 / 1024 = 10 here, then 2 for the chunk.
  EXPECT_EQ(mm_download(10240, mailimap::kDownloadStart), 1);
  EXPECT_EQ(mm_download(2048, mailimap::kDownloadChunk), 1);
  dlg.answer = 0;
  EXPECT_EQ(mm_download(3072, mailimap::kDownloadChunk), 0);
  // The end of a download is reported as progress too, 4096 / 1024 = 4, and hands back the
  // dialog's answer.
  EXPECT_EQ(mm_download(4096, mailimap::kDownloadEnd), 0);
  std::vector<std::string> calls = {"start 10", "progress 2", "progress 3", "progress 4"};
  EXPECT_EQ(dlg.calls, calls);
}

}  // namespace
