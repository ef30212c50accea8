// The program started as a user starts it, in a machine of its own: what
// each process did is read back from the trace file they all append to.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/tests/reference_file.h"
#include "machine/machine_settings.h"
#include "core/settings.h"
#include "platform/isolated_machine.h"
#include "platform/registry.h"
#include "platform/test_dirs.h"
#include "platform/wait_until.h"
#include "sample/tests/sample_fixture.h"

namespace {

using plat_test::WaitUntil;

// A stored message of `samples` samples of speech, and what the PC plays
// of it.
struct Message {
  std::string file, pcm;
};
Message MakeMessage(const std::string& dir, size_t samples) {
  const sample_test::Bytes blocks =
      sample_test::Converted(sample_test::AsBytes(sample_test::SpeechLike(samples, 4)), 3, 2);
  Message m;
  m.file = sample_test::HeaderFor(blocks.size()) + blocks;
  const std::string whole = dir + "/whole.vbk";
  plat_test::WriteFile(whole, m.file);
  AudioSample decoder;
  EXPECT_TRUE(decoder.set_AudioFileFormatS(whole, 2, whole + ".pcm", 3, false));
  m.pcm = plat_test::ReadFile(whole + ".pcm");
  return m;
}

class ProgramTest : public plat_test::IsolatedMachineTest {
 protected:
  void SetUp() override {
    // The programs play on the file sound back end; the messages they get
    // are real ones.
    const Message m = MakeMessage(machine_.TempDir(), 8000);
    pcm_ = m.pcm;
    for (const char* name : {"a.vbk", "b.vbk"}) plat_test::WriteFile(machine_ / name, m.file);
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, kMachineSettingsKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->SetDword("TRACE TO FILE", 1));
    ASSERT_TRUE(key->SetString("TRACE FILE", TraceFile()));
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (HasFailure()) std::fprintf(stderr, "trace:\n%s\n", plat_test::ReadFile(TraceFile()).c_str());
  }

  std::string TraceFile() const { return machine_ / "trace.txt"; }

  // Starts the program with these parameters; with a gate, the process
  // waits until the gate's write end is closed everywhere.
  pid_t Start(const std::vector<std::string>& params, const int* gate = nullptr) {
    std::vector<std::string> args = {VQDCVA_PATH};
    args.insert(args.end(), params.begin(), params.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const std::string errors = machine_ / ("stderr-start-" + std::to_string(starts_++));
    const pid_t pid = fork();
    if (pid == 0) {
      if (gate) {
        close(gate[1]);
        char c;
        while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(gate[0]);
      }
      const int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      unsetenv("DISPLAY");  // headless, whatever the test's own screen
      execv(VQDCVA_PATH, argv.data());
      _exit(127);
    }
    if (pid > 0) {
      running_.push_back(pid);
      errors_[pid] = errors;
    }
    return pid;
  }

  bool Ended(pid_t pid, int* code) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) != pid) return false;
    running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  // The exit code, -1 when the process did not end in time.
  int WaitExit(pid_t pid) {
    int code = -1;
    return WaitUntil([&] { return Ended(pid, &code); }) ? code : -1;
  }

  // Whether the process wrote a line containing `text` from its main
  // thread (the trace names process and thread; the main thread's id is
  // the process's).
  bool TracedOnMainThread(pid_t pid, const std::string& text) const {
    std::ostringstream prefix;
    prefix << "[<" << std::hex << pid << ":" << pid << ">:";
    std::istringstream lines(plat_test::ReadFile(TraceFile()));
    for (std::string line; std::getline(lines, line);)
      if (line.find(prefix.str()) != std::string::npos && line.find(text) != std::string::npos) return true;
    return false;
  }
  bool DialogUp(pid_t pid) const { return TracedOnMainThread(pid, "CVonsalDlg::OnInitDialog()"); }
  // The console box writes "== caption ==" to the standard error.
  bool ShowedABox(pid_t pid) { return plat_test::ReadFile(errors_[pid]).find("== ") != std::string::npos; }

  static bool IgnoresBrokenPipes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGPIPE - 1)) & 1;
    return false;
  }

  std::string Path(const char* name) const { return machine_ / name; }

  plat_test::ScopedEnv audio_{"VQ_AUDIO", "file"};
  plat_test::ScopedEnv audioOut_{"VQ_AUDIO_OUT", machine_ / "out.pcm"};
  plat_test::ScopedEnv pace_{"VQ_AUDIO_PACE", "fast"};
  std::string pcm_;
  std::vector<pid_t> running_;
  std::map<pid_t, std::string> errors_;
  int starts_ = 0;
};

TEST_F(ProgramTest, SecondStartHandsItsFileToTheFirstAndEnds) {
  const pid_t first = Start({});
  ASSERT_TRUE(WaitUntil([&] { return DialogUp(first); }));
  EXPECT_TRUE(IgnoresBrokenPipes(first));
  // Without a display it says so, once, and runs on.
  EXPECT_EQ(plat_test::ReadFile(errors_[first]), "vqdcva: no display (DISPLAY is not set): running without windows\n");

  const pid_t second = Start({"-play", Path("a.vbk")});
  EXPECT_EQ(WaitExit(second), 0);
  EXPECT_FALSE(ShowedABox(second)) << plat_test::ReadFile(errors_[second]);
  EXPECT_FALSE(DialogUp(second));
  EXPECT_TRUE(WaitUntil([&] {
    return TracedOnMainThread(first, "CVonsalDlg::OnAsyncFileOpen() takes <" + Path("a.vbk") + "> flags 1 shell 1");
  }));
  EXPECT_TRUE(TracedOnMainThread(first, "CVonsalDlg::OnFileOpen(" + Path("a.vbk") + ")"));
  EXPECT_TRUE(WaitUntil([&] { return TracedOnMainThread(first, "AudioPlayerFactory(  " + Path("a.vbk") + ")"); }));

  // Closed, the first instance lets the next start be first again.
  kill(first, SIGTERM);
  EXPECT_EQ(WaitExit(first), 0);
  const pid_t third = Start({Path("b.vbk")});
  ASSERT_TRUE(WaitUntil([&] { return DialogUp(third); }));
  EXPECT_TRUE(WaitUntil([&] { return TracedOnMainThread(third, "takes <" + Path("b.vbk") + "> flags 0 shell 1"); }));
  kill(third, SIGTERM);
  EXPECT_EQ(WaitExit(third), 0);
  EXPECT_FALSE(ShowedABox(first) || ShowedABox(third));
}

TEST_F(ProgramTest, OfTwoStartsInTheSameInstantExactlyOneBecomesTheFirst) {
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  const pid_t a = Start({"-play", Path("a.vbk")}, gate);
  const pid_t b = Start({Path("b.vbk")}, gate);
  close(gate[1]);
  close(gate[0]);

  pid_t ended = -1;
  int code = -1;
  ASSERT_TRUE(WaitUntil([&] {
    if (Ended(a, &code)) ended = a;
    else if (Ended(b, &code)) ended = b;
    return ended != -1;
  }));
  const pid_t survivor = ended == a ? b : a;
  const std::string handedOver =
      ended == a ? "takes <" + Path("a.vbk") + "> flags 1" : "takes <" + Path("b.vbk") + "> flags 0";
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(ShowedABox(ended)) << plat_test::ReadFile(errors_[ended]);
  EXPECT_TRUE(WaitUntil([&] { return TracedOnMainThread(survivor, handedOver); }));
  int survivorCode = -1;
  EXPECT_FALSE(Ended(survivor, &survivorCode));

  kill(survivor, SIGTERM);
  EXPECT_EQ(WaitExit(survivor), 0) << plat_test::ReadFile(errors_[survivor]);
  EXPECT_FALSE(ShowedABox(survivor)) << plat_test::ReadFile(errors_[survivor]);
}

TEST_F(ProgramTest, APlayCloseStartPlaysItsMessageToTheEndAndEndsByItself) {
  // Played far faster than the conversion writes: the device runs dry and
  // waits for it, and a message shorter than the conversion's first piece
  // still gets the coder's last samples.
  const Message minute = MakeMessage(machine_.TempDir(), 60 * 8000 + 333);
  plat_test::WriteFile(machine_ / "minute.vbk", minute.file);
  const std::string frames =
      sample_test::Converted(sample_test::AsBytes(sample_test::SpeechLike(8000, 9)), 3, 1).substr(0, 8 * 72);
  plat_test::WriteFile(machine_ / "short.sbc", frames);
  AudioSample decoder;
  ASSERT_TRUE(decoder.set_AudioFileFormatS(machine_ / "short.sbc", 1, machine_ / "short.pcm", 3, false));
  // A voice part as the web mail delivers it: the blocks without a header.
  plat_test::WriteFile(machine_ / "temp.vbk", minute.file.substr(sample_test::HeaderFor(0).size()));
  const struct {
    const char* name;
    std::string pcm;
  } rows[] = {{"a.vbk", pcm_},
              {"minute.vbk", minute.pcm},
              {"temp.vbk", minute.pcm},
              {"short.sbc", plat_test::ReadFile(machine_ / "short.pcm")}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_GT(row.pcm.size(), 0u);
    std::filesystem::remove(machine_ / "out.pcm");
    const pid_t pid = Start({"-play", "-close", Path(row.name)});
    EXPECT_EQ(WaitExit(pid), 0);
    const std::string played = plat_test::ReadFile(machine_ / "out.pcm");
    EXPECT_EQ(played.size(), row.pcm.size());
    EXPECT_TRUE(played == row.pcm);
    EXPECT_FALSE(ShowedABox(pid)) << plat_test::ReadFile(errors_[pid]);
  }
}

// Nobody can answer a box here: each takes its default answer and says so,
// and a start told to close once played ends when its file cannot play,
// with status 1. A file cut short plays its whole blocks first.
TEST_F(ProgramTest, APlayCloseStartOfAFileThatCannotPlayTellsWhyAndEnds) {
  const Message m = MakeMessage(machine_.TempDir(), 16 * 8000);
  const std::string blocks = m.file.substr(sample_test::HeaderFor(0).size());
  ASSERT_GT(blocks.size(), 4u * 8192);
  // What three whole blocks play.
  plat_test::WriteFile(machine_ / "three.vbk", sample_test::HeaderFor(3 * 8192) + blocks.substr(0, 3 * 8192));
  AudioSample decoder;
  ASSERT_TRUE(decoder.set_AudioFileFormatS(machine_ / "three.vbk", 2, machine_ / "three.pcm", 3, false));
  const std::string three = plat_test::ReadFile(machine_ / "three.pcm");

  plat_test::WriteFile(machine_ / "noise.vbk", std::string(3 * 8192, '\x55'));
  plat_test::WriteFile(machine_ / "empty.vbk", "");
  plat_test::WriteFile(machine_ / "cut.vbk", m.file.substr(0, 2000));
  plat_test::WriteFile(machine_ / "whole-blocks.vbk", m.file.substr(0, sample_test::HeaderFor(0).size() + 3 * 8192));
  plat_test::WriteFile(machine_ / "temp.vbk", blocks.substr(0, 3 * 8192 + 5000));
  const std::string incomplete =
      "The message file is damaged or incomplete: only its whole voice blocks can be played.";
  const struct {
    const char* name;
    std::string told;
    std::string played;
  } rows[] = {{"noise.vbk", Path("noise.vbk") + " could not be prepared for playing", ""},
              {"missing.vbk", "Unable to open the temporary audio file " + Path("missing.vbk"), ""},
              {"empty.vbk", "The message file holds no voice.", ""},
              {"cut.vbk", incomplete, ""},
              {"whole-blocks.vbk", incomplete, three},
              {"temp.vbk", incomplete, three}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(machine_ / "out.pcm");
    const pid_t pid = Start({"-play", "-close", Path(row.name)});
    EXPECT_EQ(WaitExit(pid), 1);
    const std::string errors = plat_test::ReadFile(errors_[pid]);
    EXPECT_NE(errors.find(row.told), std::string::npos) << errors;
    EXPECT_NE(errors.find("(nobody can answer here: OK is taken)"), std::string::npos) << errors;
    const std::string played = plat_test::ReadFile(machine_ / "out.pcm");
    EXPECT_EQ(played.size(), row.played.size());
    EXPECT_TRUE(played == row.played);
  }
}

TEST_F(ProgramTest, HelpPrintsTheCommandLineAndAnUnknownSwitchIsRefused) {
  const struct {
    std::vector<std::string> params;
    int code;
    bool toErrors;
  } rows[] = {{{"--help"}, 0, false}, {{"-h"}, 0, false}, {{"-plya", Path("a.vbk")}, 2, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.params.front());
    const pid_t pid = Start(row.params);
    EXPECT_EQ(WaitExit(pid), row.code);
    // Nothing started: no dialog, no player.
    EXPECT_FALSE(DialogUp(pid));
    const std::string out = plat_test::ReadFile(errors_[pid]);
    EXPECT_NE(out.find("Usage: vqdcva [-play] [-close] [-accessory] [FILE]"), std::string::npos) << out;
    EXPECT_EQ(out.find("unknown switch -plya") != std::string::npos, row.toErrors) << out;
  }
}

TEST_F(ProgramTest, EachEndSignalEndsThePlayerWhileTheLogonOfADownloadWaits) {
  // A reference on the server the user has set up, no password kept: the
  // download asks for the logon, which nobody can answer here.
  const std::string reference = Path("note.vbk");
  const std::string file =
      reference_test::ReferenceFile(reference_test::ReferenceRecord("1234", 812, 3, "2", 2, "49", "5551234"), 4000);
  plat_test::WriteFile(reference, file);
  ASSERT_TRUE(WriteSettingString(settings::kDefaultMailServer, "127.0.0.1"));
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const pid_t pid = Start({reference});
    ASSERT_TRUE(WaitUntil([&] { return TracedOnMainThread(pid, "CLogonDlg::OnInitDialog()"); })) << sig;
    kill(pid, sig);
    EXPECT_EQ(WaitExit(pid), 0) << sig;
    // The way the close box goes, and the reference as it was.
    EXPECT_TRUE(TracedOnMainThread(pid, "CVonsalDlg::OnClose()")) << sig;
    EXPECT_TRUE(plat_test::ReadFile(reference) == file) << sig;
  }
}

}  // namespace
