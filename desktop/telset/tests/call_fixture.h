// The Telset's commands against the scripted server: the channel is a plain
// connection to the script (no logon: the commands never touch the mail
// session), read by the real receiver thread, so the server's lines reach
// the objects through the real dispatcher. Time is the test's: it moves
// only when a wait round begins (one step of the ticker), when a play
// thread holds a reply pulse, and when the test moves it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/tests/fixture.h"
#include "platform/test_clock.h"
#include "platform/uiqueue.h"
#include "platform/wait_until.h"
#include "pumped_wait.h"
#include "telset/telset.h"
#include "telset/telset_receiver.h"
#include "telset/telset_wire.h"
#include "test_servers.h"
#include "vqtrace.h"
#include "telset_support.h"
#include "wait_ticker.h"

namespace telset_test {

// A text as the test's language table holds it.
inline std::string Text(unsigned id) { return plat::LoadText(id); }

// Table lines "<id> [<id>]" for the ids the shipped table does not hold, so
// that every text a test compares is there and tells which one it is.
inline std::string MissingTexts(const std::vector<unsigned>& ids) {
  std::istringstream shipped(plat_test::ReadFile(VQ_SOURCE_ROOT "/resources/vqlang/en.txt"));
  std::set<unsigned> have;
  for (std::string line; std::getline(shipped, line);) {
    unsigned id = 0;
    if (!line.empty() && line[0] != '#' && std::sscanf(line.c_str(), "%u", &id) == 1) have.insert(id);
  }
  std::string out;
  for (unsigned id : ids)
    if (!have.count(id)) out += std::to_string(id) + " [" + std::to_string(id) + "]\n";
  return out;
}

// One record of a POST_CMDS line.
struct Posted {
  std::string tag;
  int uid = 0, part = 0;
  int code = 0, value = 0;
};

inline std::vector<Posted> PostedRecords(const std::vector<std::string>& lines) {
  std::vector<Posted> out;
  for (const std::string& l : lines) {
    char tag[16] = {}, b64[1024] = {};
    int uid = 0, part = 0, count = 0;
    if (std::sscanf(l.c_str(), "%15s X_BRISKO_TELSET_POST_CMDS %d %d %d %1023s", tag, &uid, &part, &count, b64) != 5)
      continue;
    int size = 0;
    char* bytes = rfc822_base64_1(b64, unsigned(std::strlen(b64)), &size);
    for (int i = 0; bytes && (i + 1) * int(sizeof(TelsetCommand)) <= size; ++i) {
      const auto* r = reinterpret_cast<const unsigned char*>(bytes) + i * sizeof(TelsetCommand);
      Posted p;
      p.tag = tag;
      p.uid = uid;
      p.part = part;
      p.code = r[0] | r[1] << 8;
      p.value = int(uint32_t(r[132]) | uint32_t(r[133]) << 8 | uint32_t(r[134]) << 16 | uint32_t(r[135]) << 24);
      out.push_back(p);
    }
    vqdc_Base64Free(bytes);
  }
  return out;
}

// (code, value) of the records one tag posted, in order.
inline std::vector<std::pair<int, int>> RecordsOf(const std::vector<Posted>& all, const std::string& tag) {
  std::vector<std::pair<int, int>> out;
  for (const Posted& p : all)
    if (p.tag == tag) out.emplace_back(p.code, p.value);
  return out;
}

// The lines one tag sent that are not records.
inline std::vector<std::string> LinesOf(const std::vector<std::string>& lines, const std::string& tag) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (l.compare(0, tag.size() + 1, tag + " ") == 0 && l.find("X_BRISKO_TELSET_POST_CMDS") == std::string::npos)
      out.push_back(l.substr(tag.size() + 1));
  return out;
}

// A script's client line: any POST_CMDS of one record, its tag named `name`.
inline std::string PostLine(const std::string& name = "t") {
  return "(?P<" + name + ">[A-J][0-9a-f]{8}) X_BRISKO_TELSET_POST_CMDS -?\\d+ -?\\d+ 1 \\S+";
}
inline std::string RegisterLine(const std::string& name = "t") {
  return "(?P<" + name + ">[A-J][0-9a-f]{8}) X_BRISKO_TELSET_REGISTER 5551234";
}
// The server's answers that complete a registration of tag ${t}.
inline vqtest::FakeImapServer& RegistrationAnswered(vqtest::FakeImapServer& s) {
  return s.Line("${t} OK X_BRISKO_TELSET_REGISTER")
      .Line("${t} OK_TA X_BRISKO_TELSET_REGISTER")
      .Line("${t} OK X_BRISKO_TELSET_POST_CMDS");
}

class CallTest : public CoreTest {
 protected:
  static constexpr uint32_t kStep = 1000;  // ms a wait round takes

  CallTest() {
    std::vector<unsigned> ids = {12, 25, 26, 27, 28, 29, 30, 122, 136, 155, 58263, 58268, 58269, 61523, 61546};
    for (unsigned id = 58148; id <= 58186; ++id) ids.push_back(id);
    LoadTexts(MissingTexts(ids));
    ClearTraces();
    oldSink_ = SetTraceSinkForTesting(&CaptureTrace);
    ticker_ = std::make_unique<WaitTicker>(clock_, kStep);
    g_TelsetAbortStamp = 0;
    g_TelsetLoaded = 0;
    g_TelsetRegistered = 0;
    g_TelsetTARegistered = 0;
    for (const plat::Event* e : kProcessEvents) e->Reset();
    vqdc_IMAP_Telset_SetMessage(812, 3);
    // Generous: a wait that is meant to succeed has hundreds of rounds.
    SetRto(10);
  }
  ~CallTest() override {
    Hangup();
    DropMessages();
    ticker_.reset();
    SetTraceSinkForTesting(oldSink_);
    if (HasFailure())
      for (const std::string& l : Traces()) std::fprintf(stderr, "  telset: %s\n", l.c_str());
  }

  void SetRto(int rto) { ASSERT_TRUE(WriteSettingInt(settings::kRegisterTimeOut, rto)); }

  // What a wait left in the thread's queue (a round's tick when the wait
  // ended before its pump ran, a quit) does not reach the next one.
  static void DropMessages() {
    plat::Message m;
    while (plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE)) {
    }
  }

  // Each with event names of its own, so no event outlives its test, and a
  // client id of its own (the tick moves on).
  Telset& Make(const std::string& file = "/tmp/none.vqm") {
    clock_.Advance(1);
    static int made = 0;
    telsets_.push_back(std::make_unique<Telset>("5551234", file, "call" + std::to_string(made++)));
    return *telsets_.back();
  }

  // Registered as the dispatcher leaves a set, with its message (812, 3)
  // open on the call.
  static void RegisteredAndOpen(Telset& t, bool open = true) {
    t.set_Message(812, 3);
    t.set_TelsetState(VQdc_enTelsetStateRegistered);
    t.SetFlags(Telset::kFlagRegisterOk | Telset::kFlagRegisterOkTa | Telset::kFlagRegistered);
    if (open) t.SetFlags(Telset::kFlagMessageOpen);
    g_TelsetLoaded = 1;
    g_TelsetRegistered = 1;
    g_TelsetTARegistered = 1;
    TelsetRegistered.Set();
    TelsetAgentDisconnect.Reset();
  }

  // Starts the script and connects the channel to it; the receiver's
  // current Telset is `starter`.
  void Connect(Telset& starter) {
    ASSERT_TRUE(server_.Start(10));
    started_ = true;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(server_.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    vqdc_IMAP_Telset_SetPart(nullptr);
    vqdc_IMAP_Telset_Attach(fd_);
    Telset* t = &starter;
    receiver_ = plat::Thread::Start([t]() -> uint32_t { return TelsetClientInterface(t); });
    ASSERT_TRUE(receiver_);
  }
  // A line of the test's own to the script (which then answers what it
  // holds back for it).
  void Nudge(const std::string& line) {
    const std::string data = line + "\r\n";
    ASSERT_EQ(send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  }

  // Ends the channel and the objects; the script's result (once).
  vqtest::FakeResult Hangup() {
    vqdc_IMAP_Telset_Disconnect(0);
    if (receiver_) {
      EXPECT_EQ(receiver_.Join(20000), plat::WaitStatus::kSignaled);
      receiver_.Close();
    }
    telsets_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    vqtest::FakeResult r;
    if (started_) r = server_.Finish(20);
    started_ = false;
    return r;
  }
  // Hangs up; the script must have passed.
  vqtest::FakeResult Finished() {
    vqtest::FakeResult r = Hangup();
    EXPECT_TRUE(r.ok) << r.error;
    return r;
  }

  plat_test::TestClock clock_{plat_test::TestClock::Sleeps::kPass, 0x100000};
  std::unique_ptr<WaitTicker> ticker_;
  TraceSink oldSink_ = nullptr;
  vqtest::FakeImapServer server_;
  bool started_ = false;
  int fd_ = -1;
  plat::Thread receiver_;
  std::vector<std::unique_ptr<Telset>> telsets_;
};

}  // namespace telset_test
