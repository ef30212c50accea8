// Downloads of a voice part from the scripted server over the telephone-set
// channel, with the real receiver thread and fetch reader: the commands on
// the wire, the file as the literal's blocks arrive, the waits and their
// question boxes, and downloads that break.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "computer/computer_player.h"
#include "core/settings.h"
#include "imap/net_guard.h"
#include "imap/net_limits.h"
#include "platform/audio.h"
#include "sample/tests/sample_fixture.h"
#include "mail/password.h"
#include "mail/session/tests/session_fixture.h"
#include "platform/test_clock.h"
#include "platform/uiqueue.h"
#include "platform/wait_until.h"
#include "pumped_wait.h"
#include "telset/telset.h"
#include "telset/telset_channel.h"
#include "telset/telset_wire.h"
#include "test_servers.h"
#include "vqtrace.h"
#include "logon_script.h"
#include "telset_support.h"

using plat_test::WaitUntil;
using vqtest::FakeImapServer;

namespace {

using telset_test::CaptureTrace;
using telset_test::ClearTraces;
using telset_test::CountTraces;
using telset_test::IsSet;
using telset_test::kMailbox;
using telset_test::kPassword;
using telset_test::kProcessEvents;
using telset_test::kServer;
using telset_test::kVpim;

const unsigned kTexts[] = {30,    58158, 58174, 58175, 58176, 58177, 58181,
                           58182, 58223, 58248, 58263, 58272, 58292, 58273};
std::string T(unsigned id) { return "[" + std::to_string(id) + "]"; }

const char kId[] = "[A-J][0-9a-f]{8}";
const char kTrigger[] = "X9 UID STORE \\d+ \\+FLAGS \\(\\\\Read\\)";

// Bytes that look like nothing in particular.
std::string Voice(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = char(seed >> 16);
  }
  return s;
}

// The base64 lines of the bytes, `perLine` bytes to a line, as a server
// writes a body part.
std::string Lines(const std::string& bytes, size_t perLine = 57) {
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += perLine) out += vqtest::Base64(bytes.substr(at, perLine)) + "\r\n";
  return out;
}

std::string FetchLine(const std::string& section, size_t literal, const std::string& number = "3") {
  return "* " + number + " FETCH (UID 812 BODY[" + section + "] {" + std::to_string(literal) + "}\r\n";
}
const char kCompleted[] = ")\r\n${t} OK UID FETCH completed\r\n";

off_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Runs a function every time the UI thread looks at its messages inside a
// wait: a readable pipe that the queue watches.
class PumpHook {
 public:
  explicit PumpHook(std::function<void()> f) : f_(std::move(f)) {
    if (pipe2(fds_, O_CLOEXEC) == 0 && write(fds_[1], "x", 1) == 1) plat::WatchThreadFd(fds_[0], [this] { f_(); });
  }
  ~PumpHook() {
    plat::UnwatchThreadFd(fds_[0]);
    close(fds_[0]);
    close(fds_[1]);
  }
  PumpHook(const PumpHook&) = delete;
  PumpHook& operator=(const PumpHook&) = delete;

 private:
  std::function<void()> f_;
  int fds_[2] = {-1, -1};
};

// Scripted boxes that note the tick count at which each was shown.
class TimedBoxes : public plat::ScriptedMessageBox {
 public:
  int Show(const std::string& text, const std::string& caption, unsigned style, plat::WindowHandle owner) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ticks_.push_back(plat::TickCount());
    }
    return ScriptedMessageBox::Show(text, caption, style, owner);
  }
  std::vector<uint32_t> Ticks() {
    std::lock_guard<std::mutex> lock(mu_);
    return ticks_;
  }
  void ClearAll() {
    Clear();
    std::lock_guard<std::mutex> lock(mu_);
    ticks_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<uint32_t> ticks_;
};

class FetchTest : public sessiontest::SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The shipped table with the texts the tests compare marked by number.
    std::istringstream shipped(plat_test::ReadFile(VQ_SOURCE_ROOT "/resources/vqlang/en.txt"));
    std::string table;
    for (std::string line; std::getline(shipped, line);) {
      unsigned id = 0;
      const bool marked = std::sscanf(line.c_str(), "%u", &id) == 1 &&
                          std::find(std::begin(kTexts), std::end(kTexts), id) != std::end(kTexts);
      if (!marked) table += line + "\n";
    }
    for (unsigned id : kTexts) table += std::to_string(id) + " " + T(id) + "\n";
    const std::string res = machine_ / "res";
    std::filesystem::create_directories(res + "/vqlang");
    plat_test::WriteFile(res + "/vqlang/en.txt", table);
    {
      plat_test::ScopedEnv env("VQ_RESOURCE_DIR", res);
      std::string error;
      plat::ResourceModule lang = plat::ResourceModule::Load("vqlang", "en", &error);
      ASSERT_TRUE(lang) << error;
      plat::SetProcessResources(lang);
    }
    plat::SetMessageBoxService(boxes_);
    oldSink_ = SetTraceSinkForTesting(&CaptureTrace);
    ClearTraces();
    for (const plat::Event* e : kProcessEvents) e->Reset();
    g_TelsetAbortStamp = 0;
    g_TelsetLoaded = 0;
    g_TelsetRegistered = 0;
    g_TelsetTARegistered = 0;
    g_DefaultMailServer = kServer;
    g_DefaultVpim = kVpim;
    path_ = machine_.TempDir() + "/message.vbk";
  }

  void TearDown() override {
    if (HasFailure())
      for (const std::string& l : telset_test::Traces()) std::fprintf(stderr, "  telset: %s", l.c_str());
    EndChannel();
    SetTelsetChannelPortsForTesting(0, 0);
    SetTraceSinkForTesting(oldSink_);
    SessionTest::TearDown();
  }

  static FakeImapServer& LoggedOn(FakeImapServer& s) { return telset_test::LoggedOn(s); }
  // The channel's SELECT, answered; ${t} is the Telset's tag from here on.
  static FakeImapServer& Selected(FakeImapServer& s) {
    return s.Expect(std::string("(?P<t>") + kId + ") SELECT \"INBOX\"")
        .Line("* 3 EXISTS")
        .Line("${t} OK [READ-WRITE] SELECT completed");
  }
  // The refresh record of a new recording, answered with the recording's
  // UID 900 and part 2.
  static FakeImapServer& Refreshed(FakeImapServer& s) {
    return s.Expect(std::string("(?P<t>") + kId + ") X_BRISKO_TELSET_POST_CMDS 812 3 1 \\S+")
        .Line("${t} OK X_BRISKO_TELSET_POST_CMDS 900 2");
  }

  // The channel up on the server, for a Telset whose message is UID 812,
  // part 3 (body section 2).
  std::unique_ptr<Telset> StartOn(FakeImapServer& server) {
    EXPECT_TRUE(server.Start());
    SetTelsetChannelPortsForTesting(server.port(), vqtest::FreePort());
    EXPECT_TRUE(WriteSettingInt(settings::kPasswordSaved, 1));
    EXPECT_TRUE(WriteSettingString(settings::kPassword, std::string(kServer) + kMailbox));
    EXPECT_TRUE(StoreRememberedPassword(kPassword));
    auto t = std::make_unique<Telset>("5551234", "/tmp/none.vqm", "fetch");
    t->set_Mailbox(kMailbox);
    EXPECT_EQ(t->start_TelsetInterface(), 1) << t->get_ErrorString();
    vqdc_IMAP_Telset_SetMessage(812, 3);
    vqdc_IMAP_Telset_SetPart(nullptr);
    return t;
  }
  void EndChannel() {
    vqdc_IMAP_Telset_Disconnect(1);
    EXPECT_TRUE(WaitUntil([] { return IsSet(TelsetRPCInterfaceStopped); }));
    delete g_pIMAPSession;
    g_pIMAPSession = nullptr;
  }
  // Ends the row's channel and server; the lines the server received.
  std::vector<std::string> Finish(std::unique_ptr<Telset>& t, FakeImapServer& server) {
    EndChannel();
    t.reset();
    vqtest::FakeResult r = server.Finish(10);
    EXPECT_TRUE(r.ok) << r.error;
    return r.received;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }
  void SetRto(int rto) { ASSERT_TRUE(WriteSettingInt(settings::kRegisterTimeOut, rto)); }
  static bool Ended(const Telset& t) { return t.FetchDone.load() == 1 && IsSet(t.FetchErrorEvent); }

  TraceSink oldSink_ = nullptr;
  std::string path_;
};

// --- the file as the literal's blocks arrive ---------------------------------

TEST_F(FetchTest, LiteralsAreDecodedIntoTheFileWholeWhateverTheirBlocks) {
  // A receive ends at a CR LF or when it holds 6600 bytes; pieces of 6600
  // bytes, or that end with CR LF, fix where the blocks of a reply end.
  //
  // 255 lines of 76 characters and one of 108: a literal of 20000 bytes.
  const std::string voice = Voice(255 * 57 + 81);
  const std::string big = Lines(voice.substr(0, 255 * 57)) + Lines(voice.substr(255 * 57), 81);
  ASSERT_EQ(big.size(), 20000u);
  const size_t header = FetchLine("2", 20000).size();
  // 19756 bytes: the third block of 6600 ends five bytes into the tag of
  // the completion line.
  const std::string tagCut = Voice(253 * 57 + 15, 17);
  const std::string tagCutLiteral = Lines(tagCut.substr(0, 253 * 57)) + Lines(tagCut.substr(253 * 57), 15);
  ASSERT_EQ(header + tagCutLiteral.size() + 3 + 5, 19800u);
  // After a header of 37 bytes, the CR of the 84th line is the first
  // block's last byte.
  const std::string crCut = Voice(83 * 57 + 66 + 100 * 57, 19);
  const std::string crCutLiteral =
      Lines(crCut.substr(0, 83 * 57)) + Lines(crCut.substr(83 * 57, 66), 66) + Lines(crCut.substr(83 * 57 + 66));
  ASSERT_EQ(FetchLine("2", crCutLiteral.size(), "30").size() + 83 * 78 + 88, 6599u);
  const std::string small = Voice(200, 3);
  const std::string smallLiteral = Lines(small);
  struct Row {
    const char* name;
    const char* section;  // null: none, the part number's
    const std::string* voice;
    std::string literal;
    std::string after;            // what follows the literal
    std::vector<size_t> pieces;   // of the whole reply
    const char* number = "3";     // the message number in the reply
  };
  const Row rows[] = {
      {"20000 bytes in blocks of 6564, 6600, 6600 and 236 with the completion", nullptr, &voice, big, kCompleted,
       {6600, 6600, 6600}},
      {"a literal smaller than the data with the reply's first line", nullptr, &small, smallLiteral, kCompleted, {}},
      {"a block that ends at a line end", nullptr, &voice, big, kCompleted, {header + 78 * 40}},
      {"a block that ends between CR and LF", nullptr, &crCut, crCutLiteral, kCompleted, {6600}, "30"},
      {"a block that ends inside the next reply's tag", nullptr, &tagCut, tagCutLiteral, kCompleted,
       {6600, 6600, 6600}},
      {"the literal ends with its block", nullptr, &voice, big, kCompleted, {header + 20000}},
      {"more fetch items after the literal, by section text", "1.2", &small, smallLiteral,
       " FLAGS (\\Seen))\r\n${t} OK UID FETCH completed\r\n", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearTraces();
    const std::string section = row.section ? row.section : "2";
    const std::string reply = FetchLine(section, row.literal.size(), row.number) + row.literal + row.after;
    FakeImapServer server;
    Selected(LoggedOn(server))
        .Expect(std::string(kId) + " UID FETCH 812 \\(BODY\\.PEEK\\[" + (row.section ? "1\\.2" : "2") + "\\]\\)")
        .SendPieces(reply, row.pieces)
        .ServeRest();
    auto t = StartOn(server);
    ASSERT_NE(t, nullptr);
    if (row.section) vqdc_IMAP_Telset_SetPart(row.section);
    const std::string id = t->get_ClientId();

    ASSERT_EQ(t->fetch_AudioData(path_, 0), 1) << t->get_ErrorString();
    ASSERT_TRUE(WaitUntil([&] { return Ended(*t); }));
    EXPECT_EQ(plat_test::ReadFile(path_), *row.voice);
    EXPECT_EQ(t->FetchVerified.load(), 1);
    EXPECT_EQ(t->get_TelsetState(), VQdc_enTelsetStateStopped);
    EXPECT_EQ(t->get_ErrorString(), "");
    EXPECT_FALSE(t->HasFlags(Telset::kFlagErrorText | Telset::kFlagInCommand));
    EXPECT_EQ(CountTraces("return state VQdc_enFetchStarted"), 1);
    EXPECT_EQ(CountTraces("return state VQdc_enFetchCompleted"), 1);
    const auto wire = Finish(t, server);
    EXPECT_TRUE(Has(wire, id + " SELECT \"INBOX\""));
    EXPECT_TRUE(Has(wire, id + " UID FETCH 812 (BODY.PEEK[" + section + "])"));
  }
}

TEST_F(FetchTest, AStreamingFetchReturnsWithTheFirstBlockAndTheRestFollows) {
  const std::string voice = Voice(100 * 57);
  const std::string literal = Lines(voice);
  // A first receive of 6600 bytes: the reply's line, 84 lines and a part of
  // the next.
  const size_t firstPart = 6600 - FetchLine("2", literal.size()).size();
  FakeImapServer server;
  Selected(LoggedOn(server))
      .Expect(std::string(kId) + " UID FETCH 812 \\(BODY\\.PEEK\\[2\\]\\)")
      .Delay(0.2)
      .Send(FetchLine("2", literal.size()) + literal.substr(0, firstPart))
      .Expect(kTrigger)
      .Send(literal.substr(firstPart) + kCompleted)
      .ServeRest();
  auto t = StartOn(server);
  ASSERT_NE(t, nullptr);

  ASSERT_EQ(t->fetch_AudioData(path_, 0), 1) << t->get_ErrorString();
  // Whole lines of the first block only; the cut line waits for its rest.
  const std::string first = plat_test::ReadFile(path_);
  EXPECT_GT(first.size(), 0u);
  EXPECT_LE(first.size(), 84u * 57);
  EXPECT_EQ(first.size() % 57, 0u);
  EXPECT_EQ(first, voice.substr(0, first.size()));
  EXPECT_TRUE(IsSet(t->DataWrittenEvent));
  EXPECT_FALSE(IsSet(t->FetchErrorEvent));
  EXPECT_EQ(t->FetchDone.load(), 0);
  EXPECT_EQ(t->FetchVerified.load(), 0);
  EXPECT_TRUE(IsSet(t->event(Telset::kRead)));
  EXPECT_FALSE(t->HasFlags(Telset::kFlagInCommand));
  // Measured on the first block, which came after at least 200 ms.
  EXPECT_GT(t->FetchSpeed.load(), 0);
  EXPECT_EQ(CountTraces("TelsetFetchMsg fetch speed: " + std::to_string(t->FetchSpeed.load())), 1);

  ASSERT_EQ(vqdc_IMAP_Telset_MarkRead("X9"), 0);
  ASSERT_TRUE(WaitUntil([&] { return Ended(*t); }));
  EXPECT_EQ(plat_test::ReadFile(path_), voice);
  EXPECT_EQ(t->FetchVerified.load(), 1);
  Finish(t, server);
}

TEST_F(FetchTest, AFetchOfANewRecordingRefreshesAndWaitsForTheWholeBody) {
  const std::string voice = Voice(80 * 57, 11);
  const std::string literal = Lines(voice);
  FakeImapServer server;
  Selected(Refreshed(LoggedOn(server)))
      .Expect(std::string(kId) + " UID FETCH 900 \\(BODY\\.PEEK\\[1\\]\\)")
      .Send(FetchLine("1", literal.size()) + literal.substr(0, 20 * 78))
      .Expect(kTrigger)
      .Send(literal.substr(20 * 78) + kCompleted)
      .ServeRest();
  auto t = StartOn(server);
  ASSERT_NE(t, nullptr);
  const std::string id = t->get_ClientId();
  // The rest is asked for only from inside the wait, once the first block
  // is in the file.
  bool asked = false;
  PumpHook hook([&] {
    if (!asked && FileSize(path_) > 0) asked = vqdc_IMAP_Telset_MarkRead("X9") == 0;
  });

  ASSERT_EQ(t->fetch_AudioData(path_, 1), 1) << t->get_ErrorString();
  EXPECT_TRUE(asked);
  EXPECT_EQ(plat_test::ReadFile(path_), voice);
  EXPECT_EQ(t->FetchVerified.load(), 1);
  EXPECT_EQ(t->FetchDone.load(), 1);
  EXPECT_FALSE(t->HasFlags(Telset::kFlagInCommand | Telset::kFlagErrorText));
  EXPECT_EQ(CountTraces("Posting close and refresh commands"), 1);
  const auto wire = Finish(t, server);
  std::string refresh(136, '\0');
  refresh[0] = char(TELSET_CMD_REFRESH);
  EXPECT_TRUE(Has(wire, id + " X_BRISKO_TELSET_POST_CMDS 812 3 1 " + vqtest::Base64(refresh)));
  EXPECT_TRUE(Has(wire, id + " UID FETCH 900 (BODY.PEEK[1])"));
}

// --- downloads that break -------------------------------------------------------

TEST_F(FetchTest, ABrokenDownloadIsNeverReportedWhole) {
  const std::string voice = Voice(60 * 57, 5);
  const std::string literal = Lines(voice);
  // Whole lines: a receive that the close cuts inside a line is lost to
  // the receiver, not to the fetch.
  const std::string firstPart = FetchLine("2", literal.size()) + literal.substr(0, 20 * 78);
  struct Row {
    const char* name;
    int newRecording;
    std::string path;  // empty: the test's message file
    std::function<void(FakeImapServer&)> script;  // after the fetch line
    int result;
    std::string text;
    bool goesOn;  // the receiver reads on and completes the fetch
    bool prefix;  // the file holds the voice up to where it broke
    bool nothing = false;  // nothing of the body reaches the file
  };
  // A literal the client does not take: what follows is no voice for it.
  const auto refused = [&](const std::string& size) {
    return [&, size](FakeImapServer& s) {
      s.Send("* 3 FETCH (UID 812 BODY[2] {" + size + "}\r\n" + literal + kCompleted).ServeRest();
    };
  };
  const std::string aboveTheLimit = std::to_string(imapnet::kMaxLiteralBytes + 1);
  const Row rows[] = {
      {"the connection drops inside the literal", 1, "", [&](FakeImapServer& s) { s.Send(firstPart).Drop(); }, 0,
       T(58292), false, true},
      {"the connection drops inside a streaming download", 0, "", [&](FakeImapServer& s) { s.Send(firstPart).Drop(); },
       1, T(58292), false, true},
      {"the message file cannot be written", 1, "/dev/full",
       [&](FakeImapServer& s) { s.Send(FetchLine("2", literal.size()) + literal + kCompleted).ServeRest(); }, 0,
       T(58182) + "28\n", true, false},
      {"a line longer than the carry", 1, "",
       [&](FakeImapServer& s) { s.SendLarge(FetchLine("2", 30000), 30000, 'Q', kCompleted).ServeRest(); }, 0, T(58292),
       true, true},
      {"a line that does not decode", 1, "",
       [&](FakeImapServer& s) {
         const std::string bad = literal.substr(0, 78) + "QU=DREVG\r\n" + literal.substr(78);
         s.Send(FetchLine("2", bad.size()) + bad + kCompleted).ServeRest();
       },
       0, T(58292), true, false},
      // A refused literal leaves the channel up: the user is told the size,
      // or that the reply made no sense, never that the connection was lost.
      {"a streaming download whose literal is above the limit", 0, "", refused(aboveTheLimit), 0,
       T(58181) + aboveTheLimit + "\n", true, true, true},
      {"a new recording whose literal is above the limit", 1, "", refused(aboveTheLimit), 0,
       T(58181) + aboveTheLimit + "\n", true, true, true},
      {"a literal size beyond an int", 0, "", refused("99999999999"), 0, T(58181) + "99999999999\n", true, true, true},
      {"a negative literal size", 0, "", refused("-5"), 0, T(30), true, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearTraces();
    TelsetRegisterFailed.Reset();
    TelsetRPCInterfaceStopped.Reset();
    FakeImapServer server;
    if (row.newRecording) Refreshed(LoggedOn(server));
    else LoggedOn(server);
    Selected(server).Expect(std::string(kId) + " UID FETCH \\d+ \\(BODY\\.PEEK\\[\\d\\]\\)");
    row.script(server);
    auto t = StartOn(server);
    ASSERT_NE(t, nullptr);

    EXPECT_EQ(t->fetch_AudioData(row.path.empty() ? path_ : row.path, row.newRecording), row.result);
    ASSERT_TRUE(WaitUntil([&] { return IsSet(t->FetchErrorEvent); }));
    if (row.goesOn) {
      // A refused fetch start never marks the fetch as running: its end is
      // the completion's line.
      ASSERT_TRUE(WaitUntil(
          [&] { return t->FetchDone.load() == 1 && CountTraces("return state VQdc_enFetchCompleted") > 0; }));
      EXPECT_EQ(CountTraces("return state VQdc_enFetchCompleted"), 1);
    } else {
      ASSERT_TRUE(WaitUntil([] { return IsSet(TelsetRPCInterfaceStopped); }));
      EXPECT_EQ(t->get_TelsetState(), VQdc_enTelsetStateUnregistered);
      EXPECT_TRUE(IsSet(TelsetRegisterFailed));
    }
    EXPECT_EQ(t->FetchVerified.load(), 0);
    EXPECT_EQ(t->get_ErrorString(), row.text);
    EXPECT_TRUE(t->HasFlags(Telset::kFlagErrorText));
    EXPECT_FALSE(t->HasFlags(Telset::kFlagInCommand));
    if (row.prefix) {
      const std::string got = plat_test::ReadFile(path_);
      EXPECT_EQ(got, voice.substr(0, got.size()));
    }
    if (row.nothing) {
      EXPECT_EQ(FileSize(path_), 0);
    }
    Finish(t, server);
  }
}

TEST_F(FetchTest, AChannelLostBeforeTheAnswerEndsTheWaitAtOnce) {
  // Nothing is signalled to the object when the channel goes down outside a
  // literal; the wait must not sit out its ten minutes for it.
  SetRto(10);
  struct Row {
    const char* name;
    std::function<void(FakeImapServer&)> script;
  };
  const Row rows[] = {
      {"before the select is answered",
       [](FakeImapServer& s) { s.Expect(std::string(kId) + " SELECT \"INBOX\"").Drop(); }},
      {"before the first block",
       [](FakeImapServer& s) {
         Selected(s).Expect(std::string(kId) + " UID FETCH \\d+ \\(BODY\\.PEEK\\[\\d\\]\\)").Drop();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearTraces();
    TelsetRPCInterfaceStopped.Reset();
    FakeImapServer server;
    LoggedOn(server);
    row.script(server);
    auto t = StartOn(server);
    ASSERT_NE(t, nullptr);
    {
      // The test's own time: 100 ms pass each time the wait looks at its
      // messages.
      plat_test::TestClock clock(plat_test::TestClock::Sleeps::kPass);
      PumpHook tick([&] { clock.Advance(100); });
      const uint32_t from = clock.Now();
      EXPECT_EQ(t->fetch_AudioData(path_, 0), 0);
      EXPECT_LT(clock.Now() - from, 60000u) << "the wait went on long after the channel was gone";
    }
    EXPECT_EQ(t->get_ErrorString(), T(58292));
    EXPECT_TRUE(IsSet(t->FetchErrorEvent));
    EXPECT_FALSE(t->HasFlags(Telset::kFlagInCommand));
    EXPECT_EQ(t->FetchVerified.load(), 0);
    EXPECT_EQ(boxes_->Count(), 0u) << "no time-out question for a channel that is gone";
    Finish(t, server);
  }
}

TEST_F(FetchTest, CommandsThatCannotGoOutFailTheFetch) {
  struct Row {
    const char* name;
    bool channel;
    int newRecording;
    std::string path;
    std::string text;
  };
  const std::string missing = machine_.TempDir() + "/no such folder/message.vbk";
  const Row rows[] = {
      {"the message file cannot be made", false, 0, missing, T(58174) + missing + T(58175) + "2\n"},
      {"the select cannot be sent", false, 0, "", T(58176)},
      {"the refresh cannot be posted", false, 1, "", T(58158)},
      {"the server named no new recording", true, 1, "", T(58176)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeImapServer server;
    std::unique_ptr<Telset> t;
    if (row.channel) {
      // The refresh is not answered with a recording: there is none to fetch.
      Selected(LoggedOn(server).Expect(std::string(kId) + " X_BRISKO_TELSET_POST_CMDS .*")).ServeRest();
      t = StartOn(server);
    } else {
      t = std::make_unique<Telset>("5551234", "/tmp/none.vqm", "nochannel");
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->fetch_AudioData(row.path.empty() ? path_ : row.path, row.newRecording), 0);
    EXPECT_EQ(t->get_ErrorString(), row.text);
    EXPECT_TRUE(t->HasFlags(Telset::kFlagErrorText));
    EXPECT_FALSE(t->HasFlags(Telset::kFlagInCommand));
    EXPECT_TRUE(IsSet(t->FetchErrorEvent));
    EXPECT_EQ(t->hMessageFile.load(), -1);
    if (row.channel) {
      const auto wire = Finish(t, server);
      for (const std::string& l : wire) EXPECT_EQ(l.find("UID FETCH"), std::string::npos) << l;
    }
  }
}

TEST_F(FetchTest, DestroyingTheTelsetDuringAStreamingDownloadStopsItsFileAndTheReceiverGoesOn) {
  const std::string voice = Voice(100 * 57, 9);
  const std::string literal = Lines(voice);
  FakeImapServer server;
  Selected(LoggedOn(server))
      .Expect(std::string(kId) + " UID FETCH 812 \\(BODY\\.PEEK\\[2\\]\\)")
      .Send(FetchLine("2", literal.size()) + literal.substr(0, 30 * 78))
      // The second Telset names itself, and the rest comes.
      .Expect(std::string("(?P<u>") + kId + ") UID STORE 812 \\+FLAGS \\(\\\\Read\\)")
      .Send(literal.substr(30 * 78) + kCompleted + "${u} OK_TA X_BRISKO_STATUS 13 30\r\n")
      .ServeRest();
  auto t = StartOn(server);
  ASSERT_NE(t, nullptr);
  auto u = std::make_unique<Telset>("5551234", "/tmp/none.vqm", "other");
  ASSERT_EQ(t->fetch_AudioData(path_, 0), 1) << t->get_ErrorString();
  t.reset();
  const off_t kept = FileSize(path_);
  EXPECT_GT(kept, 0);

  ASSERT_EQ(vqdc_IMAP_Telset_MarkRead(u->get_ClientId()), 0);
  ASSERT_TRUE(WaitUntil([&] { return u->get_TelsetState() == VQdc_enTelsetStateOpened; }));
  EXPECT_EQ(FileSize(path_), kept);
  EXPECT_EQ(plat_test::ReadFile(path_), voice.substr(0, size_t(kept)));
  EXPECT_EQ(CountTraces("TelsetFetchMsg: the Telset is gone"), 1);
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 1);
  Finish(u, server);
}

// --- the waits ----------------------------------------------------------------------

TEST_F(FetchTest, EachWaitAsksWhetherToWaitOnOnceItsTimeIsUpAndEndsWhenCutShort) {
  auto timed = std::make_shared<TimedBoxes>();
  plat::SetMessageBoxService(timed);
  const std::string voice = Voice(60 * 57, 13);
  const std::string literal = Lines(voice);
  const std::string firstBlock = FetchLine("2", literal.size()) + literal.substr(0, 20 * 78);
  const std::string firstBlockOfRecording = FetchLine("1", literal.size()) + literal.substr(0, 20 * 78);

  struct Row {
    const char* name;
    int rto;
    int newRecording;
    uint64_t dataSize;
    std::function<void(FakeImapServer&)> script;  // after the logon
    // The test's clock moves on inside the waits once this holds; null: the
    // real clock.
    std::function<bool(Telset&)> clockFrom;
    // The wait's length in ms (from the Telset once the clock moves).
    std::function<uint64_t(Telset&)> waitMs;
    std::vector<int> answers;
    std::vector<unsigned> captions;
    // Inside the waits until it answers true; null: nothing.
    std::function<bool(Telset&)> cutShort;
    int result;
    std::string trace;
    std::string text;
  };
  auto noAnswer = [](FakeImapServer& s) { s.Expect(std::string(kId) + " SELECT \"INBOX\"").ServeRest(); };
  auto noBlock = [](FakeImapServer& s) {
    Selected(s).Expect(std::string(kId) + " UID FETCH 812 .*").ServeRest();
  };
  auto firstBlockOnly = [&](FakeImapServer& s) {
    Selected(Refreshed(s)).Expect(std::string(kId) + " UID FETCH 900 .*").Delay(0.2).Send(firstBlockOfRecording);
    s.ExpectEof();
  };
  auto always = [](Telset&) { return true; };
  auto fetchSent = [](Telset& t) { return t.get_FetchStartTime().time != 0; };
  auto firstBlockIn = [](Telset& t) { return t.FetchSpeed.load() != 0; };
  auto fixed = [](uint64_t ms) { return [ms](Telset&) { return ms; }; };
  auto sessionTimeOut = [](Telset&) { return uint64_t(imapnet::SessionTimeoutMs()); };
  auto newPlayer = [](Telset&) {
    g_TelsetAbortStamp = 4321;
    return plat::PostMessage(plat::WindowHandle(), WM_ABORTWAIT, 0, 0);
  };
  const Row rows[] = {
      {"select: the user waits once more, then stops",
       0,
       0,
       0,
       noAnswer,
       always,
       sessionTimeOut,
       {plat::IDYES, plat::IDNO},
       {58273, 58273},
       nullptr,
       1,
       "Wait timed out - 2.",
       ""},
      {"select waits the session's time-out, whatever the RTO",
       2,
       0,
       0,
       noAnswer,
       always,
       sessionTimeOut,
       {plat::IDNO},
       {58273},
       nullptr,
       1,
       "Wait timed out - 2.",
       ""},
      {"the first block waits RTO x 60000 ms",
       2,
       0,
       0,
       noBlock,
       fetchSent,
       fixed(120000),
       {plat::IDNO},
       {58273},
       nullptr,
       1,
       "Wait timed out - 3.",
       ""},
      {"a recording without a data size waits RTO x 600000 ms for its body",
       2,
       1,
       0,
       firstBlockOnly,
       firstBlockIn,
       fixed(1200000),
       {plat::IDNO},
       {58223},
       nullptr,
       1,
       "Wait timed out - 4.",
       ""},
      {"a recording waits for its data size at the first block's speed",
       2,
       1,
       1000000000,
       firstBlockOnly,
       firstBlockIn,
       [](Telset& t) {
         const uint64_t ms = uint64_t(1000000000) * 1000 / uint64_t(t.FetchSpeed.load());
         return std::max<uint64_t>(std::min<uint64_t>(ms, 0xfffffffe), 1200000);
       },
       {plat::IDNO},
       {58223},
       nullptr,
       1,
       "Wait timed out - 4.",
       ""},
      {"a new player cuts the wait short",
       2,
       0,
       0,
       noAnswer,
       nullptr,
       nullptr,
       {},
       {},
       newPlayer,
       1,
       "fetch_AudioData() 1 aborted: 1 0 0",
       ""},
      {"an error the server reports cuts the wait short",
       2,
       0,
       0,
       [](FakeImapServer& s) {
         s.Expect(std::string(kId) + " SELECT \"INBOX\"").Line("* OK_TA X_BRISKO_STATUS 9 30").ServeRest();
       },
       nullptr,
       nullptr,
       {},
       {},
       [](Telset& t) {
         return t.HasFlags(Telset::kFlagErrorText) && plat::PostMessage(plat::WindowHandle(), WM_ABORTWAIT, 0, 0);
       },
       0,
       "fetch_AudioData() 1 aborted: 0 0 -1",
       T(58248)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClearTraces();
    timed->ClearAll();
    for (int a : row.answers) timed->Answer(a);
    SetRto(row.rto);
    g_TelsetAbortStamp = 0;
    FakeImapServer server;
    row.script(LoggedOn(server));
    auto t = StartOn(server);
    ASSERT_NE(t, nullptr);
    t->multimediaHeader().set_DataSize(row.dataSize);

    std::optional<plat_test::TestClock> clock;
    if (row.clockFrom) clock.emplace(plat_test::TestClock::Sleeps::kPass);
    std::optional<uint32_t> from;
    uint64_t waitMs = 0;
    bool cut = false;
    PumpHook hook([&] {
      if (row.cutShort && !cut) cut = row.cutShort(*t);
      if (!row.clockFrom || !row.clockFrom(*t)) return;
      if (!from) {
        from = clock->Now();
        waitMs = row.waitMs(*t);
      }
      // Twenty steps to the end of the wait.
      clock->Advance(uint32_t(std::max<uint64_t>(waitMs / 20, 1)));
    });

    EXPECT_EQ(t->fetch_AudioData(path_, row.newRecording), row.result);
    const auto shown = timed->Boxes();
    ASSERT_EQ(shown.size(), row.captions.size());
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(shown[i].text, T(58272));
      EXPECT_EQ(shown[i].caption, T(row.captions[i]));
      EXPECT_EQ(shown[i].style, plat::MB_YESNO | plat::MB_ICONQUESTION | plat::MB_TASKMODAL | plat::MB_SETFOREGROUND);
      EXPECT_FALSE(shown[i].owner);
    }
    if (from) {
      ASSERT_EQ(timed->Ticks().size(), row.captions.size());
      const uint64_t waited = uint32_t(timed->Ticks()[0] - *from);
      EXPECT_GE(waited, waitMs);
      EXPECT_LT(waited, waitMs + std::max<uint64_t>(waitMs / 20, 1));
      EXPECT_GT(waitMs, 0u);
    }
    EXPECT_EQ(CountTraces(row.trace), int(std::max<size_t>(row.captions.size(), 1)));
    EXPECT_EQ(t->get_ErrorString(), row.text);
    EXPECT_EQ(t->FetchVerified.load(), 0);
    EXPECT_TRUE(IsSet(t->FetchErrorEvent));
    EXPECT_EQ(t->hMessageFile.load(), -1);
    EXPECT_FALSE(t->HasFlags(Telset::kFlagInCommand));
    clock.reset();
    Finish(t, server);
  }
  plat::SetMessageBoxService(boxes_);
}

// --- end to end: the PC plays a message while it is still being fetched ------------

TEST_F(FetchTest, ThePcPlaysAStoredMessageWhileItIsFetchedAndHearsExactlyItsVoice) {
  const std::string out = machine_ / "out.pcm";
  plat_test::ScopedEnv audio("VQ_AUDIO", "file");
  plat_test::ScopedEnv audioOut("VQ_AUDIO_OUT", out);
  plat_test::ScopedEnv pace("VQ_AUDIO_PACE", "fast");
  plat::SetAudioBackend(nullptr);
  // About eight voice blocks behind their header, as the server keeps the
  // voice part; what the converter makes of the whole file is the truth.
  const sample_test::Bytes blocks =
      sample_test::Converted(sample_test::AsBytes(sample_test::SpeechLike(60 * 8000 + 333, 3)), 3, 2);
  const std::string voice = sample_test::HeaderFor(blocks.size()) + blocks;
  const std::string whole = machine_ / "whole.vbk";
  plat_test::WriteFile(whole, voice);
  AudioSample decoder;
  ASSERT_TRUE(decoder.set_AudioFileFormatS(whole, 2, whole + ".pcm", 3, false));
  const std::string expected = plat_test::ReadFile(whole + ".pcm");
  ASSERT_GT(expected.size(), 0u);

  // The first quarter of the literal comes at once, the rest only when the
  // test asks for it, after the PC has begun to play.
  const std::string literal = Lines(voice);
  const size_t firstPart = (literal.size() / 4) / 78 * 78;
  FakeImapServer server;
  Selected(LoggedOn(server))
      .Expect(std::string(kId) + " UID FETCH 812 \\(BODY\\.PEEK\\[2\\]\\)")
      .Send(FetchLine("2", literal.size()) + literal.substr(0, firstPart))
      .Expect(kTrigger)
      .Send(literal.substr(firstPart) + kCompleted)
      .ServeRest();
  auto t = StartOn(server);
  ASSERT_NE(t, nullptr);
  vqdc_IMAP_Telset_SetPart("2");

  ASSERT_EQ(t->fetch_AudioData(path_, 0), 1) << t->get_ErrorString();
  EXPECT_LT(FileSize(path_), off_t(voice.size()));
  {
    // As the dialog hands the download's events to the PC player.
    plat::Handle handles[2] = {t->DataWrittenEvent, t->FetchErrorEvent};
    const plat::Event eof = plat::Event::CreateNamed("pcfetchEOF", plat::EventReset::kAuto);
    ComputerPlayer p(path_, "pcfetch");
    p.set_WaitHandles(handles, 2);
    p.set_FetchSpeed(t->FetchSpeed.load());
    ASSERT_EQ(p.Init(), 1) << p.get_ErrorText();
    ASSERT_EQ(p.Play(), 1) << p.get_ErrorText();
    ASSERT_TRUE(WaitUntil([&] { return FileSize(out) > 0; }));

    // The rest of the download; the conversion follows it to its end.
    ASSERT_EQ(vqdc_IMAP_Telset_MarkRead("X9"), 0);
    ASSERT_TRUE(WaitUntil([&] { return Ended(*t); }, std::chrono::seconds(60)));
    EXPECT_EQ(t->FetchVerified.load(), 1);
    EXPECT_EQ(plat_test::ReadFile(path_), voice);
    ASSERT_TRUE(WaitUntil([&] { return !p.IsConverting(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(plat_test::ReadFile(p.TempFileName()) == expected);

    // From the start, the whole message reaches the output sample for sample.
    ASSERT_TRUE(WaitUntil([&] { return p.get_State() == VQdc_enPlayerStopped; }, std::chrono::seconds(60)));
    ASSERT_EQ(p.Begin(), 1);
    std::filesystem::remove(out);
    eof.Reset();
    ASSERT_EQ(p.Play(), 1) << p.get_ErrorText();
    ASSERT_TRUE(WaitUntil([&] { return IsSet(eof); }, std::chrono::seconds(60)));
    ASSERT_TRUE(WaitUntil([&] { return p.get_State() == VQdc_enPlayerStopped; }, std::chrono::seconds(60)));
    const std::string played = plat_test::ReadFile(out);
    EXPECT_EQ(played.size(), expected.size());
    EXPECT_TRUE(played == expected);
  }
  plat::SetAudioBackend(nullptr);
  Finish(t, server);
}

}  // namespace
