/*
 * Checks the path of a command line from argv words to a VonsalCommandLineInfo, and from there to
 * a flat byte block and back. Parse builds the infos and Flat turns them into byte vectors, which
 * the later tests compare, cut short or damage one byte at a time. The switch check is tested
 * apart from parsing, on argv arrays of its own. Together the tests fix the byte layout of the
 * block and the rule that a refused block leaves its target as it was.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The vector is taken by value, so putting the program name in front as argv[0] does not touch the
// caller's table.
VonsalCommandLineInfo Parse(std::vector<const char*> params) {
  params.insert(params.begin(), "vqdcva");
  VonsalCommandLineInfo info;
  ParseCommandLine(info, static_cast<int>(params.size()), params.data());
  return info;
}

// Copies the bytes out before the owning pointer frees the block at the end of the function.
std::vector<unsigned char> Flat(const VonsalCommandLineInfo& info) {
  size_t length = 0;
  std::unique_ptr<unsigned char[]> block = info.Flatten(&length);
  return std::vector<unsigned char>(block.get(), block.get() + length);
}

TEST(CommandLine, FlagWordsFileAndFrameworkSwitches) {
  const struct {
    std::vector<const char*> params;
    uint32_t flags;
    int shell;
    std::string file;
  } cases[] = {
      {{}, 0, CommandLineInfo::kFileNew, ""},
      {{"-play", "/home/u/msg.vqm"}, VONSAL_PLAY, CommandLineInfo::kFileOpen, "/home/u/msg.vqm"},
      {{"/home/u/msg.vqm", "-PLAY"}, VONSAL_PLAY, CommandLineInfo::kFileOpen, "/home/u/msg.vqm"},
      {{"-Close", "-accessory", "out.vbk"}, VONSAL_CLOSE | VONSAL_ACCESSORY, CommandLineInfo::kFileOpen,
       "out.vbk"},
      // Without the hyphen the word is the file; with a slash it is a path.
      {{"play"}, 0, CommandLineInfo::kFileOpen, "play"},
      {{"/play"}, 0, CommandLineInfo::kFileOpen, "/play"},
      {{"-playing", "-clo", "x"}, 0, CommandLineInfo::kFileOpen, "x"},
      {{"-play"}, VONSAL_PLAY, CommandLineInfo::kFileNew, ""},
      {{"-p", "f"}, 0, CommandLineInfo::kFilePrint, "f"},
      {{"-dde"}, 0, CommandLineInfo::kFileDde, ""},
      {{"first", "second"}, 0, CommandLineInfo::kFileOpen, "first"},
  };
  // Flag words match in any letter case but only as a whole: -PLAY counts, while -playing and -clo
  // set nothing and do not become the file either. The first plain word is the file and a second
  // one is dropped. Without a file the shell command stays kFileNew, even with -play.
  for (const auto& c : cases) {
    const VonsalCommandLineInfo info = Parse(c.params);
    std::string label;
    for (const char* p : c.params) label += std::string(p) + " ";
    EXPECT_EQ(info.m_nFlags, c.flags) << label;
    EXPECT_EQ(info.shellCommand, c.shell) << label;
    EXPECT_EQ(info.fileName, c.file) << label;
    EXPECT_EQ(info.showSplash, 1) << label;
  }

  // The four words after -pt are taken by position, as file, printer, driver and port. Joining
  // three of them shows a swapped pair in one comparison.
  const VonsalCommandLineInfo printTo = Parse({"-pt", "f", "printer", "driver", "port"});
  EXPECT_EQ(printTo.shellCommand, CommandLineInfo::kFilePrintTo);
  EXPECT_EQ(printTo.printerName + "|" + printTo.driverName + "|" + printTo.portName, "printer|driver|port");
  const VonsalCommandLineInfo embedded = Parse({"-embedding", "-Automation"});
  EXPECT_EQ(embedded.runEmbedded, 1);
  EXPECT_EQ(embedded.runAutomated, 1);
  EXPECT_EQ(embedded.showSplash, 0);
}

TEST(CommandLine, HelpAndUnknownSwitchesAreFoundBeforeAnythingRuns) {
  const struct {
    std::vector<const char*> params;
    CommandLineCheck check;
    std::string unknown;
  } cases[] = {
      {{}, CommandLineCheck::kRun, ""},
      {{"-PLAY", "-close", "-accessory", "-pt", "-p", "-dde", "-embedding", "-Automation", "f"},
       CommandLineCheck::kRun,
       ""},
      {{"/path/of/a.vbk", "help"}, CommandLineCheck::kRun, ""},
      {{"--help"}, CommandLineCheck::kHelp, ""},
      {{"-h", "f"}, CommandLineCheck::kHelp, ""},
      {{"-playing", "--help"}, CommandLineCheck::kHelp, ""},
      {{"f", "-playing", "-x"}, CommandLineCheck::kUnknownSwitch, "-playing"},
      {{"-P"}, CommandLineCheck::kUnknownSwitch, "-P"},
      {{"-"}, CommandLineCheck::kUnknownSwitch, "-"},
  };
  // Help wins over an unknown switch even when it comes later, and then no switch is reported.
  // Otherwise the first unknown one is named, so -playing is reported and not -x. -P is unknown
  // although -p and -PLAY are accepted: letter case is free for the flag words but not for -p.
  for (const auto& c : cases) {
    std::vector<const char*> argv = c.params;
    argv.insert(argv.begin(), "vqdcva");
    std::string unknown;
    std::string label;
    for (const char* p : c.params) label += std::string(p) + " ";
    EXPECT_EQ(CheckSwitches(int(argv.size()), argv.data(), &unknown), c.check) << label;
    EXPECT_EQ(unknown, c.unknown) << label;
  }
  // The text names every switch a person may give.
  for (const char* word : {"-play", "-close", "-accessory", "--help"})
    EXPECT_NE(UsageText().find(word), std::string::npos) << word;
}

TEST(CommandLine, FlattensToTheLittleEndianBlockAndBack) {
  VonsalCommandLineInfo flagsOnly = Parse({"-play", "-accessory"});
  const std::vector<unsigned char> small = Flat(flagsOnly);
  // Flags take bytes 0 to 3, here 5 for play and accessory together, show splash starts at 4 and
  // the shell command at 16. The last four bytes are the terminators of four empty strings, so the
  // smallest block has 20 + 4 = 24 bytes.
  const std::vector<unsigned char> expected = {5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(small, expected);

  const VonsalCommandLineInfo full = Parse({"-close", "-pt", "/m/a b.vqm", "lp0", "drv", "usb1"});
  const std::vector<unsigned char> block = Flat(full);
  // Each string adds its length and a terminator: /m/a b.vqm has 10 characters and takes 11 bytes.
  ASSERT_EQ(block.size(), 20u + 11 + 4 + 4 + 5);
  EXPECT_EQ(block[16], CommandLineInfo::kFilePrintTo);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()) + 20), "/m/a b.vqm");
  VonsalCommandLineInfo back;
  back.m_nFlags = 0x100;  // not a flag bit: kept as it is
  ASSERT_EQ(back.Unflatten(block.data(), block.size()), kUnflattenRead);
  EXPECT_EQ(back.m_nFlags, 0x100u | VONSAL_CLOSE);
  // The foreign bit survived the read, so it is masked off before comparing with an info that
  // never had it.
  back.m_nFlags &= kVonsalFlagMask;
  EXPECT_EQ(back, full);
}

TEST(CommandLine, UnflattenRefusesDamagedBlocksAndChangesNothing) {
  VonsalCommandLineInfo sent = Parse({"-play", "/m/msg.vqm"});
  const std::vector<unsigned char> good = Flat(sent);
  const VonsalCommandLineInfo before = Parse({"-close", "/kept.vqm"});

  // Covers each shorter length, from an empty block through cuts inside the fixed fields to the
  // loss of just the last terminator. The target must stay equal to its old value, so no field may
  // change before the whole block has passed.
  for (size_t n = 0; n < good.size(); ++n) {
    VonsalCommandLineInfo target = before;
    EXPECT_EQ(target.Unflatten(good.data(), n), kUnflattenRefused) << "cut to " << n;
    EXPECT_EQ(target, before) << "cut to " << n;
  }
  std::vector<std::pair<std::string, std::vector<unsigned char>>> bad;
  std::vector<unsigned char> trailing = good;
  trailing.push_back('x');
  bad.emplace_back("trailing byte", trailing);
  std::vector<unsigned char> unterminated = good;
  // The final byte ends the empty fourth string; overwriting it keeps the length valid and removes
  // only the terminator.
  unterminated.back() = 'x';
  bad.emplace_back("last string unterminated", unterminated);
  std::vector<unsigned char> shell = good;
  shell[16] = 9;
  bad.emplace_back("shell command 9", shell);
  std::vector<unsigned char> negative = good;
  // Byte 19 is the top byte of the little-endian shell command, so 0x80 sets its sign bit.
  negative[19] = 0x80;
  bad.emplace_back("negative shell command", negative);
  std::vector<unsigned char> splash = good;
  splash[4] = 2;
  bad.emplace_back("show splash 2", splash);
  std::vector<unsigned char> huge(VonsalCommandLineInfo::kMaxFlattenedSize + 1, 0);
  bad.emplace_back("oversized", huge);

  for (const auto& b : bad) {
    VonsalCommandLineInfo target = before;
    std::string why;
    EXPECT_EQ(target.Unflatten(b.second.data(), b.second.size(), &why), kUnflattenRefused) << b.first;
    EXPECT_FALSE(why.empty()) << b.first;
    EXPECT_EQ(target, before) << b.first;
  }

  VonsalCommandLineInfo target = before;
  // A null pointer has its own result, distinct from a refusal, whatever length comes with it.
  EXPECT_EQ(target.Unflatten(nullptr, 40), kUnflattenNoBlock);
  EXPECT_EQ(target, before);
  // Bits above the three flags carry nothing.
  std::vector<unsigned char> high = good;
  // The target still carries close from before, yet ends up equal to the sent info with play
  // alone: the three flag bits are replaced, not merged.
  high[3] = 0xFF;
  ASSERT_EQ(target.Unflatten(high.data(), high.size()), kUnflattenRead);
  EXPECT_EQ(target, sent);
}

}  // namespace
