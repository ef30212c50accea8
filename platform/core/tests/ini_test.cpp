/*
 * Pins down how the INI profile functions find, parse, change and protect files, following the
 * conventions of the Windows profile calls. Most tests write a file's raw text, call the library,
 * then compare either the returned value or the whole file byte for byte, so unwanted edits show
 * as well as missing ones. The file lies inside an isolated machine folder that the base fixture
 * provides. Later tests cover replacement through a symbolic link and several processes writing at
 * once, where each write has to read, change and replace the file as one step.
 */
#include "platform/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"

using namespace plat;
using plat_test::ReadFile;
using plat_test::WriteFile;

namespace {

class IniTest : public plat_test::IsolatedMachineTest {
 protected:
  // The base class is constructed first, so machine_ is ready when this initializer runs.
  std::string file_ = machine_.Ini("test.ini");

  // The default "dflt" lets a test tell a missing key from one that is present but empty.
  std::string Get(const char* s, const char* k, const char* def = "dflt") {
    return ProfileString(s, k, def, file_);
  }
};

TEST_F(IniTest, BareNamesLieInTheWindowsFolderOthersAsGiven) {
  EXPECT_EQ(ProfilePath("vqdc.ini"), machine_.WindowsDir() + "/vqdc.ini");
  EXPECT_EQ(ProfilePath("./vqdc.ini"), "./vqdc.ini");
  // A name that denotes a folder rather than a file yields an empty path.
  EXPECT_EQ(ProfilePath(".."), "");
  // Written by bare name and read back by full path, which shows that both lead to the same file.
  ASSERT_TRUE(ProfileWriteValue("Audio", "Channels", "1", "vqdc.ini"));
  EXPECT_NE(ReadFile(machine_.Ini()).find("Channels=1"), std::string::npos);
  EXPECT_EQ(ProfileGetInt("audio", "channels", 7, machine_.Ini()), 1u);
}

TEST_F(IniTest, NamesIgnoreCaseAndBlanksValuesAreTrimmedAndUnquoted) {
  WriteFile(file_,
            "; leading comment\r\n"
            "[Audio]\r\n"
            "  SamplesPerSec = 11025  \r\n"
            ";Channels=2\r\n"
            "Quoted=\"  spaced \"\r\n"
            "Single='x'\r\n"
            "Half=\"open\r\n"
            "Bare\r\n"
            "SamplesPerSec=22050\r\n"
            "[ imap ]\r\n"
            "default mail server=mail.example\r\n");
  EXPECT_EQ(Get("AUDIO", "samplespersec"), "11025");  // first of equal keys
  EXPECT_EQ(Get("Audio", "Channels"), "dflt");        // comments are no keys
  // Blanks are trimmed outside the quotes before the pair is removed, so those inside survive.
  EXPECT_EQ(Get("Audio", "Quoted"), "  spaced ");
  EXPECT_EQ(Get("Audio", "Single"), "x");
  // A quote without its partner is part of the value.
  EXPECT_EQ(Get("Audio", "Half"), "\"open");
  EXPECT_EQ(Get("Audio", "Bare"), "");  // present, no value
  EXPECT_EQ(Get("IMAP", "Default Mail Server"), "mail.example");
}

TEST_F(IniTest, MissingFileSectionOrKeyGiveTheDefault) {
  EXPECT_EQ(Get("Audio", "Channels", "1"), "1");
  WriteFile(file_, "[Audio]\nChannels=2\n");
  EXPECT_EQ(Get("Other", "Channels", "x"), "x");
  EXPECT_EQ(Get("Audio", "Pitch", "0  "), "0");  // trailing blanks of a default go
  char buf[8] = "zzzzzzz";
  // A null default acts as an empty string: the buffer is still terminated and the count is 0.
  EXPECT_EQ(ProfileGetString("Audio", "Pitch", nullptr, buf, sizeof buf, file_), 0u);
  EXPECT_STREQ(buf, "");
}

TEST_F(IniTest, ValuesAreCutToTheCallersBuffer) {
  WriteFile(file_, "[s]\nk=abcdef\n");
  // The size includes the closing NUL while the count does not: size 4 holds "abc" and returns 3.
  // Size 7 is the first that holds all six letters.
  struct Case {
    unsigned size;
    unsigned count;
    const char* text;
  } cases[] = {{1, 0, ""}, {4, 3, "abc"}, {6, 5, "abcde"}, {7, 6, "abcdef"}, {100, 6, "abcdef"}};
  for (const Case& c : cases) {
    // One byte larger than the biggest size, so that buf[c.size] exists for the overrun check in
    // the last case too.
    char buf[101];
    memset(buf, 'z', sizeof buf);
    EXPECT_EQ(ProfileGetString("s", "k", "", buf, c.size, file_), c.count) << c.size;
    EXPECT_STREQ(buf, c.text) << c.size;
    EXPECT_EQ(buf[c.size], 'z') << "wrote past the buffer, size " << c.size;
  }
  char untouched = 'z';
  // With size 0 there is no room even for a NUL, so nothing may be written.
  EXPECT_EQ(ProfileGetString("s", "k", "", &untouched, 0, file_), 0u);
  EXPECT_EQ(untouched, 'z');
  // The limit again includes the NUL, and it cuts defaults as well as stored values.
  EXPECT_EQ(ProfileString("s", "k", "", file_, 4), "abc");
  EXPECT_EQ(ProfileString("s", "missing", "longdefault", file_, 5), "long");
}

TEST_F(IniTest, KeyAndSectionListsEndInTwoNulsAndCountLikeThePlatform) {
  WriteFile(file_, "[one]\na=1\n;c=3\nbb=2\nA=dup\n[Two]\n[ONE]\nz=9\n");
  char buf[32];
  memset(buf, 'z', sizeof buf);
  // "a", NUL, "bb", NUL make 5; the final NUL that ends the list is not counted. The comment, the
  // repeated key in other case and the keys of the second [ONE] are left out.
  EXPECT_EQ(ProfileGetString("one", nullptr, "", buf, sizeof buf, file_), 5u);
  EXPECT_EQ(std::string(buf, 6), std::string("a\0bb\0\0", 6));
  // [ONE] repeats [one], so it is listed once, in the spelling that comes first.
  EXPECT_EQ(ProfileGetString(nullptr, nullptr, "", buf, sizeof buf, file_), 8u);
  EXPECT_EQ(std::string(buf, 9), std::string("one\0Two\0\0", 9));
  // Too small: cut, two NULs, size - 2.
  memset(buf, 'z', sizeof buf);
  // Size 4 leaves two bytes for content, "a" and its NUL, followed by the two closing NULs. The
  // fifth byte must keep its 'z'.
  EXPECT_EQ(ProfileGetString("one", nullptr, "", buf, 4, file_), 2u);
  EXPECT_EQ(std::string(buf, 5), std::string("a\0\0\0z", 5));
  EXPECT_EQ(ProfileGetString("none", nullptr, "", buf, sizeof buf, file_), 0u);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(ProfileKeys("ONE", file_), (std::vector<std::string>{"a", "bb"}));
  EXPECT_EQ(ProfileSections(file_), (std::vector<std::string>{"one", "Two"}));
}

TEST_F(IniTest, IntegersParseLikeThePlatform) {
  struct Case {
    const char* value;
    // Parsing stops at the first character that is not a digit, and a sign must touch its digits,
    // so "- 5" gives 0. Values wrap to 32 bits: 4294967296 is 2^32 and becomes 0, and -286331153
    // becomes 0xEEEEEEEF.
    unsigned expected;
  } cases[] = {{"42", 42},          {"  -1", 0xFFFFFFFFu}, {"+7", 7},
               {"102abc", 102},     {"abc", 0},            {"- 5", 0},
               {"-286331153", 0xEEEEEEEFu}, {"4294967296", 0}, {"\"12\"", 12}};
  for (const Case& c : cases) {
    ASSERT_TRUE(ProfileWriteValue("s", "k", c.value, file_));
    // The default 99 differs from all expected values, so text without digits is shown to give 0,
    // not the default.
    EXPECT_EQ(ProfileGetInt("s", "k", 99, file_), c.expected) << c.value;
  }
  ASSERT_TRUE(ProfileWriteValue("s", "k", "", file_));
  EXPECT_EQ(ProfileGetInt("s", "k", 99, file_), 99u);  // empty value: default
  EXPECT_EQ(ProfileGetInt("s", "missing", -3, file_), unsigned(-3));
  // -1 wraps to 0xFFFFFFFF, which is 15 times 0x11111111.
  EXPECT_EQ(ProfileParseInt("-1") / 0x11111111u, 15u);  // packed volume level 15
}

TEST_F(IniTest, WritingChangesOnlyWhatItMustAndKeepsTheFilesLineEndings) {
  const std::string before =
      "; settings\r\n[Audio]\r\nPitch = 0\r\n; note\r\n\r\n[imap]\r\ndefault vpim=1\r\n";
  WriteFile(file_, before);
  // The new key goes after the section's last line that is not blank, here the note, so the empty
  // line before [imap] stays where it was.
  ASSERT_TRUE(ProfileWriteValue("AUDIO", "Channels", "2", file_));
  // The line is rewritten without blanks around '=', but the key keeps the spelling it had in the
  // file.
  ASSERT_TRUE(ProfileWriteValue("audio", "PITCH", "3", file_));
  // An unknown section is appended at the end of the file, with the CR LF endings already in use.
  ASSERT_TRUE(ProfileWriteValue("Streaming", "CheckThread", "0", file_));
  EXPECT_EQ(ReadFile(file_),
            "; settings\r\n[Audio]\r\nPitch=3\r\n; note\r\nChannels=2\r\n\r\n[imap]\r\n"
            "default vpim=1\r\n[Streaming]\r\nCheckThread=0\r\n");
  // A file without a final line break gets one before new lines.
  WriteFile(file_, "[a]\nx=1");
  ASSERT_TRUE(ProfileWriteValue("a", "y", "2", file_));
  EXPECT_EQ(ReadFile(file_), "[a]\nx=1\ny=2\n");
}

TEST_F(IniTest, NoValueDeletesTheKeyNoKeyTheWholeSection) {
  WriteFile(file_, "[Telephone Numbers]\n; mine\n555=\n556=\n[Audio]\nPitch=0\n[telephone numbers]\n557=\n");
  ASSERT_TRUE(ProfileWriteString("Audio", "pitch", nullptr, file_));
  EXPECT_EQ(Get("Audio", "Pitch"), "dflt");
  // Deleting a key that is not there counts as success, so callers need not look first.
  ASSERT_TRUE(ProfileWriteString("Audio", "pitch", nullptr, file_));  // nothing left to delete
  // Sections with the same name in any case all go, along with the comments inside them.
  ASSERT_TRUE(ProfileWriteString("TELEPHONE NUMBERS", nullptr, nullptr, file_));
  EXPECT_EQ(ReadFile(file_), "[Audio]\n");
  EXPECT_TRUE(ProfileWriteString(nullptr, nullptr, nullptr, file_));  // flush only
}

TEST_F(IniTest, PaddedNamesFindWhatTheyWrote) {
  // Names are trimmed before they are stored as well as before they are looked up; otherwise a
  // padded name could be written and never found again.
  ASSERT_TRUE(ProfileWriteValue(" Audio\t", "Key ", "7", file_));
  ASSERT_TRUE(ProfileWriteValue("Audio", "\tOther", "8", file_));
  EXPECT_EQ(ReadFile(file_), "[Audio]\nKey=7\nOther=8\n");

  EXPECT_EQ(Get(" Audio\t", "Key "), "7");
  EXPECT_EQ(Get("Audio", "Key "), "7");
  EXPECT_EQ(Get(" audio ", " other\t"), "8");
  EXPECT_EQ(ProfileGetInt("Audio ", " Key", 0, file_), 7u);
  char buf[32];
  // "Key" and "Other" with one NUL each make 4 + 6 = 10.
  EXPECT_EQ(ProfileGetString(" Audio", nullptr, "", buf, sizeof buf, file_), 10u);
  EXPECT_EQ(std::string(buf, 11), std::string("Key\0Other\0\0", 11));
  // "Key=7" and "Other=8" with one NUL each make 6 + 8 = 14.
  EXPECT_EQ(ProfileGetSection("Audio  ", buf, sizeof buf, file_), 14u);
  EXPECT_EQ(ProfileKeys(" Audio ", file_), (std::vector<std::string>{"Key", "Other"}));
  EXPECT_EQ(ProfileSectionLines("\tAudio", file_), (std::vector<std::string>{"Key=7", "Other=8"}));

  ASSERT_TRUE(ProfileWriteValue(" Audio", " Key ", "9", file_));  // the same key, changed
  EXPECT_EQ(ReadFile(file_), "[Audio]\nKey=9\nOther=8\n");
  ASSERT_TRUE(ProfileWriteString(" Audio ", "Key\t", nullptr, file_));
  EXPECT_EQ(Get("Audio", "Key"), "dflt");
  // A null section text removes the header too, which leaves the file empty but present.
  ASSERT_TRUE(ProfileWriteSection("Audio ", nullptr, file_));
  EXPECT_EQ(ReadFile(file_), "");
}

TEST_F(IniTest, WholeSectionsReadWithCommentsAndRewrite) {
  WriteFile(file_,
            "[imap server profiles]\n"
            "; server/vpim/mailbox/=port\n"
            "mail.example/1/100/ = 143\n"
            "\n"
            "odd line\n"
            "[Audio]\nPitch=0\n");
  // Comments and lines without '=' are kept as they stand, blank lines are dropped, and blanks
  // around '=' are removed.
  EXPECT_EQ(ProfileSectionLines("IMAP SERVER PROFILES", file_),
            (std::vector<std::string>{"; server/vpim/mailbox/=port", "mail.example/1/100/=143",
                                      "odd line"}));
  char buf[64];
  // The lines hold 27, 23 and 8 characters; with a NUL each that is 28 + 24 + 9 = 61.
  EXPECT_EQ(ProfileGetSection("imap server profiles", buf, sizeof buf, file_), 61u);
  EXPECT_EQ(std::string(buf, 62), std::string("; server/vpim/mailbox/=port\0mail.example/1/100/=143\0odd line\0\0", 62));
  EXPECT_EQ(ProfileGetSection("imap server profiles", buf, 40, file_), 38u);  // cut: size - 2
  EXPECT_EQ(buf[38], '\0');
  EXPECT_EQ(buf[39], '\0');
  char small[8];
  // "Pitch=0" with its NUL fills all 8 bytes and leaves none for the NUL that ends the list. The
  // text is therefore cut to 6 characters.
  EXPECT_EQ(ProfileGetSection("Audio", small, sizeof small, file_), 8u - 2);
  EXPECT_EQ(std::string(small, 8), std::string("Pitch=\0\0", 8));
  char fit[16];
  EXPECT_EQ(ProfileGetSection("Audio", fit, sizeof fit, file_), 8u);
  EXPECT_EQ(std::string(fit, 9), std::string("Pitch=0\0\0", 9));

  // The literal is split because "\0556" would be read as the octal escape \055 followed by '6'.
  // The string's own closing NUL ends the list.
  ASSERT_TRUE(ProfileWriteSection("Telephone Numbers", "555=\0" "556=\0", file_));
  // An existing section is replaced where it stands, whereas the one written just before was new
  // and went to the end.
  ASSERT_TRUE(ProfileWriteSectionLines("imap server profiles", {"a/b/c/=993"}, file_));
  EXPECT_EQ(ReadFile(file_),
            "[imap server profiles]\na/b/c/=993\n[Audio]\nPitch=0\n[Telephone Numbers]\n555=\n556=\n");
  EXPECT_EQ(ProfileKeys("telephone numbers", file_), (std::vector<std::string>{"555", "556"}));
  ASSERT_TRUE(ProfileWriteSection("Telephone Numbers", nullptr, file_));
  EXPECT_TRUE(ProfileSectionLines("Telephone Numbers", file_).empty());
}

TEST_F(IniTest, WritesThatWouldBreakTheLineStructureAreRefused) {
  WriteFile(file_, "[Audio]\nTelephone Number=1\n");
  const std::string before = ReadFile(file_);
  // Written as given, this value would end its line and start a section of its own.
  EXPECT_FALSE(ProfileWriteValue("Audio", "Telephone Number", "1\n[imap]\nkey1=x", file_));
  EXPECT_FALSE(ProfileWriteValue("Audio", "Telephone Number", "1\r2", file_));
  // A reader would split this line at the first '=', and find key "a" instead.
  EXPECT_FALSE(ProfileWriteValue("Audio", "a=b", "1", file_));
  // A leading ';' would turn the entry into a comment.
  EXPECT_FALSE(ProfileWriteValue("Audio", ";x", "1", file_));
  // Trimming leaves no name at all.
  EXPECT_FALSE(ProfileWriteValue("Audio", " ", "1", file_));
  // The ']' would close the header early and change the section's name.
  EXPECT_FALSE(ProfileWriteValue("Au]dio", "k", "1", file_));
  // One bad line refuses the whole call, so the valid line before it is not written either.
  EXPECT_FALSE(ProfileWriteSectionLines("Audio", {"a=1", "[imap]"}, file_));
  EXPECT_EQ(ReadFile(file_), before);
  // Missing folders are not created; the write fails.
  EXPECT_FALSE(ProfileWriteValue("Audio", "k", "v", machine_.Ini("no/such/folder.ini")));
}

TEST_F(IniTest, EveryCallReadsTheFileAfresh) {
  WriteFile(file_, "[s]\nk=1\n");
  EXPECT_EQ(Get("s", "k"), "1");
  WriteFile(file_, "[s]\nk=2\n");
  EXPECT_EQ(Get("s", "k"), "2");
  // Even removal takes effect at once: no earlier contents may be served from memory.
  std::filesystem::remove(file_);
  EXPECT_EQ(Get("s", "k"), "dflt");
}

TEST_F(IniTest, ReplacementKeepsModeFollowsLinksAndLeavesNoTemporaryFile) {
  WriteFile(file_, "[s]\nk=1\n");
  chmod(file_.c_str(), 0640);
  std::string link = machine_.Ini("link.ini");
  ASSERT_EQ(symlink(file_.c_str(), link.c_str()), 0);
  // Writing through the link must replace the target's contents. Replacing the link itself would
  // leave the real file at the old value.
  ASSERT_TRUE(ProfileWriteValue("s", "k", "2", link));
  struct stat st;
  // lstat looks at the link itself, while the stat below it looks at the file behind.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Get("s", "k"), "2");
  for (const auto& e : std::filesystem::directory_iterator(machine_.WindowsDir()))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(IniTest, ProcessesWritingTheSameFileLoseNoUpdate) {
  constexpr int kProcs = 3, kKeys = 40;
  pid_t pids[kProcs];
  for (int p = 0; p < kProcs; ++p) {
    // The children inherit file_ and compete for it, each with its own key names, so that a lost
    // key can only come from one process overwriting another's update.
    pids[p] = fork();
    ASSERT_GE(pids[p], 0);
    if (pids[p] == 0) {
      bool ok = true;
      // The call stands before "&& ok", so the remaining keys are still written after a failure.
      for (int i = 0; i < kKeys; ++i)
        ok = ProfileWriteValue("Shared", "p" + std::to_string(p) + "_" + std::to_string(i),
                               std::to_string(i), file_) && ok;
      // _exit skips the fixture's destructors and the test runner's own shutdown, which belong to
      // the parent.
      _exit(ok ? 0 : 1);
    }
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 3 processes with 40 keys each must leave 120. Two writers that read the same old contents
  // would drop one of the new keys.
  EXPECT_EQ(ProfileKeys("Shared", file_).size(), size_t(kProcs * kKeys));
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kKeys; ++i)
      EXPECT_EQ(ProfileGetInt("Shared", ("p" + std::to_string(p) + "_" + std::to_string(i)).c_str(), -1, file_),
                unsigned(i));
}

}  // namespace
