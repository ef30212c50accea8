/*
 * Exercises the trace end to end: a test stores settings under the registry key, writes lines
 * through TraceWrite, TraceLog or the box forms, and then compares what arrived in the trace file
 * and at a datagram socket standing in for the viewer. TraceTest supplies the settings writer and
 * the parser that strips banner and time stamps, while FakeViewer decodes the packets. A
 * FakeViewer has to be bound before the line is traced, because sending looks for the socket at
 * that moment and does not retry. Later tests cover files that are busy, oversized, shared between
 * processes or not regular files.
 */
#include "vqtrace.h"
#include "trace/trace_ui.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/scripted_message_box.h"
#include "platform/registry.h"
#include "platform/process_resources.h"
#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"

using plat_test::ReadFile;
using plat_test::WriteFile;

namespace {

// Settings written by these tests reach TraceWrite only if this is the key that ReadSettings
// opens.
const char kKey[] = "SOFTWARE\\BRISKO\\Lumivox\\Orvalis";
// Has to equal Banner() in trace.cpp byte for byte: Records() skips exactly this many bytes (31)
// before it looks for the first record.
const std::string kBanner = "Lumivox 1.07.09.03, trace log\r\n";
constexpr size_t kStampLength = 15;  // "hh:mm:ss:mmm - "

// Whether `line` starts with a time stamp "hh:mm:ss:mmm - ".
bool HasStamp(const std::string& line) {
  // A '9' stands for any digit and other characters must match exactly. Only the shape is checked,
  // not the ranges, so "99:99:99:999 - " itself would pass. The length test comes first so that
  // the loop never reads past a short line.
  const char* shape = "99:99:99:999 - ";
  if (line.size() < kStampLength) return false;
  for (size_t i = 0; i < kStampLength; ++i) {
    // The cast matters because isdigit is undefined for negative values, which a plain char can
    // hold.
    if (shape[i] == '9' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
      return false;
  }
  return true;
}

// The trace file's path is built from dir_, so dir_ must stay declared before file_: members are
// initialised in declaration order.
class TraceTest : public ::testing::Test {
 protected:
  plat_test::IsolatedMachine dir_;
  std::string file_ = dir_ / "trace.log";

  // Passing no component mask deletes the value, so the reader falls back to its default with all
  // bits set; passing 0 stores a mask that blocks the filtered classes. A failed ASSERT here
  // leaves only this helper, not the calling test.
  void Settings(std::optional<uint32_t> components, uint32_t toFile, const std::string& file) {
    std::optional<plat::RegKey> key = plat::RegKey::Create(plat::Hive::kLocalMachine, kKey);
    ASSERT_TRUE(key);
    if (components) key->SetDword("TRACE COMPONENTS", *components);
    else key->DeleteValue("TRACE COMPONENTS");
    key->SetDword("TRACE TO FILE", toFile);
    key->SetString("TRACE FILE", file);
  }

  // The records of the trace file without their time stamps; checks that the
  // file starts with the banner and that every record has a stamp.
  std::vector<std::string> Records() { return Records(file_); }
  // Uses EXPECT because ASSERT needs a void function. With the 31-byte banner skipped,
  // "12:00:00:000 - first\r\n" comes back as "first".
  std::vector<std::string> Records(const std::string& file) {
    std::string data = ReadFile(file);
    std::vector<std::string> out;
    EXPECT_EQ(data.compare(0, kBanner.size(), kBanner), 0) << data.substr(0, 80);
    size_t at = kBanner.size();
    while (at < data.size()) {
      size_t end = data.find("\r\n", at);
      EXPECT_NE(end, std::string::npos);
      // Without this break an unterminated last record would loop on: npos + 2 wraps round to 1
      // and the scan would start again near the top.
      if (end == std::string::npos) break;
      std::string line = data.substr(at, end - at);
      EXPECT_TRUE(HasStamp(line)) << line;
      // The min keeps substr from throwing when a line is shorter than a stamp; such a line yields
      // an empty record after the failed check above.
      out.push_back(line.substr(std::min(line.size(), kStampLength)));
      at = end + 2;
    }
    return out;
  }
};

// A trace viewer: a datagram socket at the viewer's path.
class FakeViewer {
 public:
  // A constructor cannot use ASSERT, so the result of bind is kept for the test to check through
  // bound().
  FakeViewer() {
    std::string path = TraceViewerSocketPath();
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // Close() leaves the socket's name in the file system, and bind fails on an existing name, so
    // a predecessor's entry has to go first.
    unlink(path.c_str());
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~FakeViewer() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    // Resetting the descriptor makes Close() repeatable: the destructor runs after an explicit
    // Close() and must not close a number that may have been reused.
    fd_ = -1;
  }
  bool bound() const { return bound_; }

  // The next line (colour, text), or nothing within `ms`.
  std::optional<std::pair<uint32_t, std::string>> Next(int ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::nullopt;
    // One recv takes one whole datagram; a packet longer than these 131072 bytes would be cut and
    // fail the NUL check.
    std::vector<char> buf(1 << 17);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    // The shortest valid packet is five bytes: four of colour and the NUL of an empty text.
    if (n < 5) return std::nullopt;
    // The colour travels low byte first, so 0x004080 arrives as 80 40 00 00. Going through uint8_t
    // stops a byte such as 0x80 from being sign-extended over the higher bits.
    uint32_t colour = uint32_t(uint8_t(buf[0])) | uint32_t(uint8_t(buf[1])) << 8 |
                      uint32_t(uint8_t(buf[2])) << 16 | uint32_t(uint8_t(buf[3])) << 24;
    EXPECT_EQ(buf[n - 1], '\0') << "text travels with its NUL";
    return std::make_pair(colour, std::string(buf.data() + 4, size_t(n) - 5));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Passes() compares whole colour values, not channels. Thus 0x000001 gets through with mask 0
// although 0x000000 is blocked.
TEST_F(TraceTest, ComponentMaskFiltersTheFiveClassesOnly) {
  struct Case {
    std::optional<uint32_t> mask;
    std::vector<int> pass, blocked;
  };
  const std::vector<int> always = {kTraceRed, kTraceGreen, kTraceOrange, 0x123456, 0x000001};
  const std::vector<Case> cases = {
      {std::nullopt, {0x000000, 0x800000, 0xC00000, 0xFF0000, 0x004080}, {}},
      {0u, {}, {0x000000, 0x800000, 0xC00000, 0xFF0000, 0x004080}},
      {1u, {0x000000}, {0x800000, 0xC00000, 0xFF0000, 0x004080}},
      {2u, {0x800000, 0xC00000, 0xFF0000}, {0x000000, 0x004080}},
      {4u, {0x004080}, {0x000000, 0x800000, 0xC00000, 0xFF0000}},
  };
  FakeViewer viewer;
  ASSERT_TRUE(viewer.bound());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask ? std::to_string(*c.mask) : "missing");
    // Each case starts with a new file, so Records() returns this case's lines alone.
    unlink(file_.c_str());
    Settings(c.mask, 1, file_);
    std::vector<std::string> expected;
    std::vector<int> colours = c.pass;
    colours.insert(colours.end(), c.blocked.begin(), c.blocked.end());
    colours.insert(colours.end(), always.begin(), always.end());
    // Up to ten lines queue at the socket before the first read below. The sender drops lines when
    // the queue is full, so a longer colour list may need reading in between.
    for (int colour : colours) {
      std::string text = "colour " + std::to_string(colour);
      TraceWrite(text.c_str(), colour);
      bool blocked = std::find(c.blocked.begin(), c.blocked.end(), colour) != c.blocked.end();
      if (!blocked) expected.push_back(text);
    }
    EXPECT_EQ(Records(), expected);
    for (const std::string& text : expected) {
      auto got = viewer.Next();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->second, text);
      // Skips the seven characters of "colour " and parses the decimal rest; 0x004080 was written
      // as "colour 16512".
      EXPECT_EQ(got->first, uint32_t(std::stoi(text.substr(7))));
    }
    // Sending happens inside TraceWrite, so a wrongly passed line would already be queued and a
    // short wait is enough.
    EXPECT_FALSE(viewer.Next(50)) << "a blocked line reached the viewer";
  }
}

TEST_F(TraceTest, FileOnlyWhenSwitchedOnAndNamed) {
  // With the switch at 0 the reader does not even query the file name, so the name given here has
  // no effect.
  Settings(std::nullopt, 0, file_);
  TraceWrite("not to the file", kTraceRed);
  EXPECT_FALSE(std::filesystem::exists(file_));

  Settings(std::nullopt, 1, "");
  TraceWrite("no file named", kTraceRed);
  EXPECT_FALSE(std::filesystem::exists(file_));

  // No registry key at all: every class passes, no file, nothing fails.
  plat::RegKey::Create(plat::Hive::kLocalMachine, kKey)->DeleteValue("TRACE TO FILE");
  TraceWrite("defaults", kTraceBlack);
  // A null text returns before the sink or the settings are looked at.
  TraceWrite(nullptr, kTraceRed);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(TraceTest, NewFileStartsWithTheBannerAndGetsOnlyOne) {
  Settings(std::nullopt, 1, file_);
  TraceWrite("first", kTraceRed);
  // The record ends in "\r\r\n", and the search for "\r\n" matches at the second '\r', so the
  // text's own '\r' stays part of the record.
  TraceWrite("second\r", kTraceRed);
  std::string data = ReadFile(file_);
  EXPECT_EQ(data.find(kBanner), 0u);
  // Searching from index 1 passes over the banner at 0 and finds only a repeated one.
  EXPECT_EQ(data.find(kBanner, 1), std::string::npos);
  EXPECT_EQ(Records(), (std::vector<std::string>{"first", "second\r"}));
}

TEST_F(TraceTest, EverySettingChangeTakesEffectOnTheNextLine) {
  // Each round changes one setting to a value of the same length right after
  // the last line, so that changes fall within one clock tick of each other.
  const std::string a = dir_ / "a.log", b = dir_ / "b.log";
  std::optional<plat::RegKey> key = plat::RegKey::Create(plat::Hive::kLocalMachine, kKey);
  ASSERT_TRUE(key);
  uint32_t mask = 1, toFile = 1;
  std::string file = a;
  ASSERT_TRUE(key->SetDword("TRACE COMPONENTS", mask));
  ASSERT_TRUE(key->SetDword("TRACE TO FILE", toFile));
  ASSERT_TRUE(key->SetString("TRACE FILE", file));
  std::map<std::string, std::vector<std::string>> expected;
  for (int round = 0; round < 60; ++round) {
    switch (round % 3) {
      case 0:
        file = file == a ? b : a;
        ASSERT_TRUE(key->SetString("TRACE FILE", file));
        break;
      case 1:
        mask = mask == 1 ? 2 : 1;
        ASSERT_TRUE(key->SetDword("TRACE COMPONENTS", mask));
        break;
      default:
        toFile = 1 - toFile;
        ASSERT_TRUE(key->SetDword("TRACE TO FILE", toFile));
        break;
    }
    const std::string text = "round " + std::to_string(round);
    // Black is used because the mask governs it: bit 1 lets it through and mask 2 blocks it. Red
    // would pass under both.
    TraceWrite(text.c_str(), kTraceBlack);
    // The settings repeat every six rounds. Round 0 switches to b with mask 1 and file output on,
    // so it is written; rounds 1 to 4 have the mask at 2, the output off, or both; round 5 turns
    // output on again and is written to a. Each file therefore gets ten lines.
    if (mask == 1 && toFile == 1) expected[file].push_back(text);
  }
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(Records(a), expected[a]);
  EXPECT_EQ(Records(b), expected[b]);
}

TEST_F(TraceTest, SettingsAreReadAgainOnlyWhenTheirFileChanges) {
  Settings(std::nullopt, 1, file_);
  TraceWrite("reads the settings", kTraceRed);
  // Counted after the first line, which has filled the cache for the current stamp.
  const unsigned long reads = plat::RegKey::ValuesReadsForTesting();
  for (int i = 0; i < 100; ++i) TraceWrite("cached", kTraceRed);
  EXPECT_EQ(plat::RegKey::ValuesReadsForTesting(), reads) << "a line read the unchanged store";

  // An administrator's edit written straight into the file, not through the
  // store: seen by the next line all the same.
  const std::string values = plat::RegKey::ValuesFile(plat::Hive::kLocalMachine, kKey);
  std::string data = ReadFile(values);
  const size_t on = data.find("\"TRACE TO FILE\" 1");
  ASSERT_NE(on, std::string::npos) << data;
  // Both strings are 17 characters long, so the replacement leaves the rest of the data in place.
  data.replace(on, 17, "\"TRACE TO FILE\" 0");
  // The added line changes the file's size. The stamp then differs even if both modification times
  // fall in one clock tick, and the inode cannot help because the file is rewritten in place.
  data += "# switched off\n";
  int fd = open(values.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  close(fd);
  TraceWrite("after the edit", kTraceRed);
  EXPECT_GT(plat::RegKey::ValuesReadsForTesting(), reads);

  // The key gone: the defaults (no file) from the next line on.
  Settings(std::nullopt, 1, file_);
  TraceWrite("switched on again", kTraceRed);
  ASSERT_TRUE(plat::RegKey::DeleteKey(plat::Hive::kLocalMachine, kKey));
  TraceWrite("no key", kTraceRed);
  // One first line, 100 cached ones and one after switching on again make 102; the lines traced
  // after the edit and after the key's deletion must be missing.
  std::vector<std::string> expected(102, "cached");
  expected.front() = "reads the settings";
  expected.back() = "switched on again";
  EXPECT_EQ(Records(), expected);
}

TEST_F(TraceTest, ThreadsTraceWhileTheSettingsChange) {
  const std::string a = dir_ / "a.log", b = dir_ / "b.log";
  Settings(std::nullopt, 1, a);
  std::optional<plat::RegKey> key = plat::RegKey::Create(plat::Hive::kLocalMachine, kKey);
  ASSERT_TRUE(key);
  constexpr int kThreads = 4;
  std::atomic<bool> stop{false};
  std::atomic<size_t> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Runs until told to stop but for at least 20 lines, so a thread that starts late still
      // contributes.
      for (int i = 0; !stop.load() || i < 20; ++i) {
        TraceWrite(("thread " + std::to_string(t) + " line " + std::to_string(i)).c_str(), kTraceRed);
        ++written;
      }
    });
  }
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(key->SetString("TRACE FILE", i % 2 ? a : b));
  stop = true;
  for (std::thread& t : threads) t.join();
  // The loop above ends on i = 39, which selects a. Switching to b after the joins makes the final
  // line the last record there, with no other writer left.
  ASSERT_TRUE(key->SetString("TRACE FILE", b));
  TraceWrite("after the threads", kTraceRed);

  // Every line whole in one of the two files, the last one where it was sent.
  auto records = [&](const std::string& f) {
    // A thread may not have seen one of the names while it was set, so that file may not exist;
    // Records() would report a missing banner.
    return std::filesystem::exists(f) ? Records(f) : std::vector<std::string>();
  };
  std::vector<std::string> inA = records(a), inB = records(b);
  ASSERT_FALSE(inB.empty());
  // The extra one is the line written after the joins. The sum holds only while neither file
  // passes kTraceFileLimit, since a trim removes records.
  EXPECT_EQ(inA.size() + inB.size(), written.load() + 1);
  EXPECT_EQ(inB.back(), "after the threads");
}

TEST_F(TraceTest, FileNamesThatAreNoRegularFileAreLeftAlone) {
  std::filesystem::create_directory(dir_ / "folder");
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // A folder cannot be opened for writing, a FIFO without a reader fails at once because of
  // O_NONBLOCK, and a missing parent folder is not created even when the open asks for a new file.
  for (const std::string& path : {dir_ / "folder", dir_ / "fifo", dir_ / "missing/trace.log"}) {
    Settings(std::nullopt, 1, path);
    TraceWrite("goes nowhere", kTraceRed);  // must neither block nor fail
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(TraceTest, FileAboveOneMebibyteKeepsBannerAndTail) {
  Settings(std::nullopt, 1, file_);
  const std::string text = "the line that crosses the limit";
  // Stamp, text and line end: 15 + 31 + 2 = 48 bytes.
  const size_t record = kStampLength + text.size() + 2;
  for (size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    // Lines of filler that a record brings to exactly 1 MiB (+ extra).
    std::string old = kBanner;
    while (old.size() + record + extra < kTraceFileLimit - 100) old += "12:00:00:000 - filler line\r\n";
    // Brings the old content to the limit plus extra minus 48. Filler lines are 28 bytes, so the
    // loop stops 73 to 100 bytes short of its target and the count of 'x' stays positive.
    old += std::string(kTraceFileLimit + extra - record - old.size() - 2, 'x') + "\r\n";
    WriteFile(file_, old);
    TraceWrite(text.c_str(), kTraceRed);
    std::string now = ReadFile(file_);
    // The trim needs a size greater than the limit, so a file of exactly the limit is only
    // appended to.
    if (extra == 0) {
      EXPECT_EQ(now.size(), size_t(kTraceFileLimit));
      EXPECT_EQ(now.compare(0, old.size(), old), 0);
    } else {
      const size_t before = kTraceFileLimit + 1;
      // The trim writes a new banner followed by everything after the first kTraceTrimBytes bytes,
      // counted on the file with the new record already in it.
      ASSERT_EQ(now.size(), kBanner.size() + before - kTraceTrimBytes);
      EXPECT_EQ(now.compare(0, kBanner.size(), kBanner), 0);
      EXPECT_EQ(now.compare(kBanner.size(), old.size() - kTraceTrimBytes, old, kTraceTrimBytes,
                            std::string::npos),
                0);
      EXPECT_EQ(now.substr(now.size() - text.size() - 2), text + "\r\n");
    }
  }
}

TEST_F(TraceTest, TraceLogBuildsTheStandardLine) {
  Settings(std::nullopt, 1, file_);
  FakeViewer viewer;
  ASSERT_TRUE(viewer.bound());
  char head[64];
  // Process and thread numbers are printed in hex; taking them here works because TraceLog runs on
  // this same thread.
  snprintf(head, sizeof head, "[<%lx:%lx>:", (unsigned long)getpid(),
           (unsigned long)syscall(SYS_gettid));

  // Both kinds of slash end a folder name, each '\n' becomes a space, and '\r' is kept.
  EXPECT_EQ(TraceLog(2, "C:\\work\\vqdc\\Telset", 12, "one\ntwo %d\r", 7), 1);
  EXPECT_EQ(TraceLog(0, "/src/common/player.cpp", 345, "%s", "done\n"), 1);
  // 2000 characters exceed FormatV's 512-byte buffer, so this line goes through its second,
  // exactly sized formatting pass.
  EXPECT_EQ(TraceLog(0, "plain", 1, "%s", std::string(2000, 'z').c_str()), 1);
  // A null source name and a null format each count as empty, leaving ":0] " after the head.
  EXPECT_EQ(TraceLog(0, nullptr, 0, nullptr), 1);

  const std::vector<std::string> expected = {
      std::string(head) + "Telset:12] one two 7\r",
      std::string(head) + "player.cpp:345] done ",
      std::string(head) + "plain:1] " + std::string(2000, 'z'),
      std::string(head) + ":0] ",
  };
  for (const std::string& line : expected) {
    auto got = viewer.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, uint32_t(kTraceBrown));
    EXPECT_EQ(got->second, line);
  }
  EXPECT_EQ(Records(), expected);
}

TEST_F(TraceTest, BoxAndTextNumberForms) {
  auto boxes = std::make_shared<plat::ScriptedMessageBox>();
  // Box service and language library are process-wide, so the previous ones are kept and put back
  // at the end for the tests that follow.
  auto old = plat::SetMessageBoxService(boxes);
  plat::ResourceModule oldRes = plat::ProcessResources();
  plat::SetProcessResources(plat::ResourceModule::Load("vqlang", "en"));
  Settings(std::nullopt, 1, file_);

  EXPECT_EQ(TraceLogBox(0, "app\\vqdcva", 9, "Server DdeInitialize: %x\n", 0x4002), 1);
  EXPECT_EQ(TraceLogId(1, "x", 2, 125), 1);
  EXPECT_EQ(TraceLogBoxId(1, "x", 3, 99999), 1);  // no such text: an empty message
  EXPECT_EQ(TraceInit(plat::ProcessResources()), 1);

  std::vector<std::string> records = Records();
  // Three records from four calls: TraceInit traces nothing.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find(">:vqdcva:9] Server DdeInitialize: 4002 "), std::string::npos);
  EXPECT_NE(records[1].find(">:x:2] Lumivox Player"), std::string::npos);
  EXPECT_EQ(records[2].substr(records[2].size() - 7), ">:x:3] ");
  std::vector<plat::ScriptedMessageBox::Shown> shown = boxes->Boxes();
  // Two boxes, because TraceLogId traces its text without showing it.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, records[0]);
  EXPECT_EQ(shown[0].style, plat::MB_OK);
  EXPECT_FALSE(shown[0].owner);
  EXPECT_EQ(shown[1].text, records[2]);

  plat::SetProcessResources(oldRes);
  plat::SetMessageBoxService(old);
}

// The sink is a plain function that carries no state of its own, so captured lines go to a global,
// which the test clears before installing it.
std::vector<std::pair<std::string, int>> g_captured;
void Capture(const char* text, int colour) { g_captured.emplace_back(text, colour); }

TEST_F(TraceTest, ACapturingSinkTakesEveryLineInsteadOfViewerAndFile) {
  Settings(0u, 1, file_);  // would block every filtered class
  FakeViewer viewer;
  ASSERT_TRUE(viewer.bound());
  g_captured.clear();
  ASSERT_EQ(SetTraceSinkForTesting(&Capture), nullptr);
  // TraceWrite hands the line to the sink before it reads the settings, so mask 0 does not stop a
  // black line here.
  TraceWrite("routine", kTraceBlack);
  TraceLog(3, "src/wave_device.cpp", 7, "Init(%d)\n", 1);
  // The exchange returns the sink just removed. Leaving it installed would keep later tests' lines
  // from viewer and file.
  EXPECT_EQ(SetTraceSinkForTesting(nullptr), &Capture);
  TraceWrite("for real", kTraceRed);

  ASSERT_EQ(g_captured.size(), 2u);
  EXPECT_EQ(g_captured[0], std::make_pair(std::string("routine"), kTraceBlack));
  EXPECT_EQ(g_captured[1].second, kTraceBrown);
  EXPECT_NE(g_captured[1].first.find(">:wave_device.cpp:7] Init(1) "), std::string::npos) << g_captured[1].first;
  EXPECT_EQ(Records(), std::vector<std::string>{"for real"});
  // The first packet to arrive is the last line traced, which shows that the captured ones were
  // not sent.
  auto got = viewer.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, "for real");
}

TEST_F(TraceTest, ViewersThatCannotTakeLinesNeverHoldTheCallerUp) {
  Settings(std::nullopt, 1, file_);
  // A "stuck" record is at most 15 + 210 + 2 = 227 bytes, so 3000 of them take about 681,000
  // bytes. That stays below the 1 MiB limit, and no trim disturbs the count checked at the end.
  const int kLines = 3000;  // far beyond any socket queue
  const std::string pad(200, 'p');
  {
    FakeViewer stuck;  // bound, never reads
    ASSERT_TRUE(stuck.bound());
    for (int i = 0; i < kLines; ++i) TraceWrite(("stuck " + std::to_string(i) + pad).c_str(), 0);
  }
  {
    // A socket left behind by a viewer that is gone.
    FakeViewer gone;
    ASSERT_TRUE(gone.bound());
    // The name still leads to a socket, so the sender's stat check passes and it is sendto that
    // fails.
    gone.Close();
    TraceWrite("after the viewer went", kTraceRed);
  }
  {
    // Something that is no datagram socket at the viewer's name.
    std::string path = TraceViewerSocketPath();
    unlink(path.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(s, 1), 0);
    // This also passes the socket check but refuses a datagram; the plain file below is already
    // turned away by the check.
    TraceWrite("stream socket", kTraceRed);
    close(s);
    unlink(path.c_str());
    WriteFile(path, "not a socket");
    TraceWrite("plain file", kTraceRed);
  }
  std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), size_t(kLines) + 3);
  EXPECT_EQ(records[kLines - 1], "stuck " + std::to_string(kLines - 1) + pad);
  EXPECT_EQ(records.back(), "plain file");
}

TEST_F(TraceTest, BusyFileWaitsBoundedThenDropsTheLineForTheFile) {
  Settings(std::nullopt, 1, file_);
  TraceWrite("before", kTraceRed);
  FakeViewer viewer;
  ASSERT_TRUE(viewer.bound());

  // Opened without O_CREAT: the line "before" has already made the lock file. flock belongs to the
  // open file, so this descriptor shuts out TraceWrite even within one process.
  int holder = open((file_ + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  TraceWrite("while busy", kTraceRed);  // gives up after its wait
  // The viewer is served before the file is tried, so the line is there although the file dropped
  // it.
  auto got = viewer.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, "while busy") << "the viewer still gets the line";

  // Released during the wait: the line is written.
  std::thread release([holder] {
    // Well inside the 5000 ms that a line waits for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flock(holder, LOCK_UN);
  });
  TraceWrite("after release", kTraceRed);
  release.join();
  close(holder);
  EXPECT_EQ(Records(), (std::vector<std::string>{"before", "after release"}));
}

TEST_F(TraceTest, SeveralProcessesShareOneFileLineByLine) {
  Settings(std::nullopt, 1, file_);
  const int kProcs = 4, kLines = 2500;
  const std::string pad(100, '.');  // 4 x 2500 x ~130 bytes: several trims
  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char text[256];
      for (int i = 0; i < kLines; ++i) {
        snprintf(text, sizeof text, "P%d L%05d %s", p, i, pad.c_str());
        TraceWrite(text, kTraceRed);
      }
      // _exit leaves without running destructors or exit handlers, so the child does not tear down
      // the fixture its parent still uses.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string data = ReadFile(file_);
  // The slack covers records that other processes append under the shared lock before the one that
  // saw the excess gets the exclusive lock.
  ASSERT_LE(data.size(), size_t(kTraceFileLimit) + 4096);
  ASSERT_EQ(data.compare(0, kBanner.size(), kBanner), 0);
  EXPECT_EQ(data.find(kBanner, 1), std::string::npos);
  // After a trim the first record is cut; every other one must be whole and
  // each process's records a gap-free run up to its last line.
  size_t at = data.find("\r\n", kBanner.size()) + 2;
  std::map<int, std::vector<int>> seen;
  int whole = 0;
  while (at < data.size()) {
    size_t end = data.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    std::string record = data.substr(at, end - at);
    int proc = -1, seq = -1;
    char expected[256];
    ASSERT_TRUE(HasStamp(record)) << record;
    ASSERT_EQ(sscanf(record.c_str() + kStampLength, "P%d L%d", &proc, &seq), 2) << record;
    // Rebuilding the full text from the two numbers reveals records that were cut or mixed with
    // another process's bytes.
    snprintf(expected, sizeof expected, "P%d L%05d %s", proc, seq, pad.c_str());
    ASSERT_EQ(record.substr(kStampLength), expected);
    seen[proc].push_back(seq);
    ++whole;
    at = end + 2;
  }
  EXPECT_GT(whole, 5000);
  for (auto& [proc, seqs] : seen) {
    SCOPED_TRACE(proc);
    // Trims remove only from the front, so a gap in the numbers would mean a lost line.
    for (size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1);
    EXPECT_EQ(seqs.back(), kLines - 1);
  }
}

}  // namespace
