/*
 * Checks tables of numbered texts from the parser up to the module the whole process shares. Load
 * finds a file by library and language under VQ_RESOURCE_DIR, parses it and hands the texts out by
 * number. One test reads the table in the source tree; the loading tests write small tables into a
 * temporary folder. Kept reads and the process module outlive a test, so the tests that set them
 * put them back.
 */
#include "platform/process_resources.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/read_cache.h"
#include "platform/test_dirs.h"
#include "platform/wait_until.h"

using namespace plat;

namespace {

class ShippedTableTest : public ::testing::Test {
 protected:
  // The two literals are joined at compile time, so the build must define VQ_SOURCE_ROOT as a
  // string literal.
  plat_test::ScopedEnv env_{"VQ_RESOURCE_DIR", VQ_SOURCE_ROOT "/resources"};
};

TEST_F(ShippedTableTest, HoldsEveryTextTheDesktopCoreUses) {
  std::string error;
  ResourceModule m = ResourceModule::Load("vqlang", "en", &error);
  ASSERT_TRUE(m) << error;
  std::vector<unsigned> ids = {3,     4,     6,     7,     8,     13,    14,    17,    22,
                               33,    119,   125,   149,   150,   162,   163,   164,   165,
                               166,   802,   58196, 58197, 58198, 58199, 58200, 58201, 58202,
                               58203, 58204, 58205, 58206, 58207, 58208, 58213, 58214, 58220,
                               61536, 61547, 61548, 61549};
  for (unsigned id = 41; id <= 89; ++id) ids.push_back(id);
  for (unsigned id = 58119; id <= 58146; ++id)
    if (id != 58131 && id != 58137) ids.push_back(id);
  for (unsigned id : ids) EXPECT_FALSE(m.String(id).empty()) << "text " << id;
  // Where the code fills texts in, the table's conversions must match.
  char buf[256];
  // The table's text serves as the format, so a conversion that does not suit an int would misread
  // the arguments. The same number goes in twice, so the check holds whichever of the two is
  // shown.
  snprintf(buf, sizeof buf, m.String(150).c_str(), 43900, 43900);
  EXPECT_NE(std::string(buf).find("43900"), std::string::npos) << buf;
  snprintf(buf, sizeof buf, m.String(58206).c_str(), 0, 5);
  EXPECT_NE(std::string(buf).find('5'), std::string::npos) << buf;
  // Values the settings compare against, and the file-name endings.
  EXPECT_EQ(m.String(58213), "Telset");
  EXPECT_EQ(m.String(58214), "Computer");
  EXPECT_EQ(m.String(4), "wav");
  EXPECT_EQ(m.String(13), "sbc");
  // Texts the code joins to a file name keep their blank.
  EXPECT_EQ(m.String(802).back(), ' ');
  EXPECT_EQ(m.String(58122).front(), ' ');
  EXPECT_EQ(m.String(12345), "");
}

TEST(ResourceTableTest, ParsesQuotesEscapesAndComments) {
  std::map<unsigned, std::string> t;
  std::string error;
  // The byte order mark, the comment and the blank line yield nothing. Entry 1 loses its trailing
  // blanks and carriage return, while the quotes in entry 2 keep the blanks. The escape \x41
  // becomes A, a number without text gives an empty string, and 65535 is the highest number, as
  // 65536 is refused below.
  ASSERT_TRUE(ParseTextTable("\xEF\xBB\xBF# comment\n"
                             "  \n"
                             "1 plain text  \r\n"
                             "2\t\" kept blanks \"\n"
                             "3 tab\\there\\nline \\\"q\\\" \\\\ \\x41\n"
                             "4 \"\"\n"
                             "5\n"
                             "65535 caf\xE9\n",
                             "t", &t, &error))
      << error;
  EXPECT_EQ(t[1], "plain text");
  EXPECT_EQ(t[2], " kept blanks ");
  EXPECT_EQ(t[3], "tab\there\nline \"q\" \\ A");
  EXPECT_EQ(t[4], "");
  EXPECT_EQ(t[5], "");
  EXPECT_EQ(t[65535], "caf\xE9");
  EXPECT_EQ(t.size(), 6u);
}

TEST(ResourceTableTest, DamagedTablesAreRefusedNamingTheLine) {
  struct Case {
    const char* content;
    const char* where;
  } cases[] = {
      {"1 a\nx b\n", "t:2:"},          {"1 a\n1 b\n", "t:2:"},         {"65536 a\n", "t:1:"},
      {"99999999999 a\n", "t:1:"},     {"12a b\n", "t:1:"},            {"1 \"open\n", "t:1:"},
      {"1 bad \\q escape\n", "t:1:"},  {"1 short \\x4\n", "t:1:"},     {"1 end\\\n", "t:1:"},
  };
  for (const Case& c : cases) {
    std::map<unsigned, std::string> t;
    std::string error;
    EXPECT_FALSE(ParseTextTable(c.content, "t", &t, &error)) << c.content;
    // Searching with rfind from position 0 matches only at the start, so the message must begin
    // with table and line.
    EXPECT_EQ(error.rfind(c.where, 0), 0u) << c.content << " -> " << error;
    EXPECT_TRUE(t.empty());
  }
}

class ResourceLoadTest : public ::testing::Test {
 protected:
  plat_test::TempFolder dir_;
  // Must follow dir_, whose path it reads; on the way out the variable is restored before the
  // folder goes.
  plat_test::ScopedEnv env_{"VQ_RESOURCE_DIR", dir_.path()};
  void Table(const std::string& lib, const std::string& file, const std::string& content) {
    std::filesystem::create_directories(dir_ / lib);
    plat_test::WriteFile(dir_ / (lib + "/" + file), content);
  }
};

TEST_F(ResourceLoadTest, LoadsPerLibraryAndLanguage) {
  Table("LVWMRSRC", "de.txt", "62 de\n");
  Table("LVWMRSRC", "default.txt", "62 neutral\n");
  ResourceModule de = ResourceModule::Load("LVWMRSRC", "de");
  // Without a language, default.txt is read.
  ResourceModule neutral = ResourceModule::Load("LVWMRSRC", "");
  ASSERT_TRUE(de);
  ASSERT_TRUE(neutral);
  EXPECT_EQ(de.String(62), "de");
  EXPECT_EQ(neutral.String(62), "neutral");
  EXPECT_EQ(de.Folder(), dir_ / "LVWMRSRC");
  EXPECT_EQ(de.Library(), "LVWMRSRC");
  EXPECT_EQ(de.Language(), "de");
  EXPECT_TRUE(de.HasString(62));
  EXPECT_FALSE(de.HasString(63));
  EXPECT_EQ(de.String(63), "");
  ResourceModule copy = de;
  EXPECT_TRUE(copy == de);
  EXPECT_TRUE(copy != neutral);
}

TEST_F(ResourceLoadTest, AKeptTableIsReadOnceAndAgainWhenItChanges) {
  struct Off {
    ~Off() { SetCachedReadsInterval(std::chrono::milliseconds(0)); }
  } off;
  Table("LVWMRSRC", "default.txt", "62 one\n");
  SetCachedReadsInterval(std::chrono::hours(1));
  ResourceModule first = ResourceModule::Load("LVWMRSRC", "");
  ASSERT_TRUE(first);
  // The folder is moved away, so a second load can succeed only from memory.
  std::filesystem::rename(dir_ / "LVWMRSRC", dir_ / "away");
  ResourceModule again = ResourceModule::Load("LVWMRSRC", "");  // from memory
  ASSERT_TRUE(again);
  EXPECT_TRUE(again == first);
  std::filesystem::rename(dir_ / "away", dir_ / "LVWMRSRC");
  Table("LVWMRSRC", "default.txt", "62 two, a longer text\n");
  // The held table may be an hour old until the interval shrinks; polling then covers the time
  // until the file is looked at again.
  SetCachedReadsInterval(std::chrono::milliseconds(20));
  EXPECT_TRUE(
      plat_test::WaitUntil([] { return ResourceModule::Load("LVWMRSRC", "").String(62) == "two, a longer text"; },
                           std::chrono::seconds(10)));
}

TEST_F(ResourceLoadTest, MissingOrBadLibrariesFailClearly) {
  Table("vqlang", "en.txt", "1 a\n1 b\n");
  Table("secret", "en.txt", "1 hidden\n");
  struct Case {
    const char* library;
    const char* language;
    const char* says;
  } cases[] = {{"nolib", "en", "not found"},      {"vqlang", "fr", "not found"},
               {"vqlang", "en", "given twice"},   {"../secret", "en", "invalid"},
               {"vqlang", "../../secret/en", "invalid"}, {"", "en", "invalid"},
               {"vq lang", "en", "invalid"}};
  // Names with path steps, a blank or nothing in them are called invalid and not missing, so the
  // name itself is judged. A failed module still answers, with empty texts.
  for (const Case& c : cases) {
    std::string error;
    ResourceModule m = ResourceModule::Load(c.library, c.language, &error);
    EXPECT_FALSE(m) << c.library << "/" << c.language;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(m.String(1), "");
  }
}

TEST_F(ResourceLoadTest, TheProcessModuleServesTextsByNumber) {
  Table("vqlang", "en.txt", "125 Caption\n");
  EXPECT_EQ(LoadText(125), "");
  SetProcessResources(ResourceModule::Load("vqlang"));
  EXPECT_EQ(LoadText(125), "Caption");
  EXPECT_EQ(LoadText(126), "");
  EXPECT_EQ(ProcessResources().Library(), "vqlang");
  // The module is shared by the process, so the empty one goes back in for later tests.
  SetProcessResources(ResourceModule());
  EXPECT_EQ(LoadText(125), "");
}

}  // namespace
