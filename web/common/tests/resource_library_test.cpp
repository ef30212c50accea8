/*
 * Checks the choice of a language table, the reading of its texts and the filling of coded
 * messages, using small tables written for each case. The fixture's Tables and Write put files
 * into the library folder, and a ResourceLibrary is created afterwards because it loads in its
 * constructor. Text 62 carries the table's own name in these files, so reading it tells which
 * table was picked. One test leaves the folder alone and reads the tables that come with it.
 */
#include "common/resource_library.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/isolated_machine.h"

namespace {

namespace fs = std::filesystem;

class ResourceLibraryTest : public plat_test::IsolatedMachineTest {
 protected:
  // The tests delete and rewrite the library folder, so they ask for a private copy of the
  // resources.
  ResourceLibraryTest() : IsolatedMachineTest(plat_test::IsolatedMachine::Resources::kPrivateCopy) {}

  std::string Folder() const { return machine_.ResourceDir() + "/LVWMRSRC"; }
  // Leaves only the given tables, each declaring its name as text 62.
  void Tables(std::initializer_list<const char*> names) {
    // Clearing the folder first keeps the tables of one case from answering in the next.
    fs::remove_all(Folder());
    fs::create_directories(Folder());
    for (const char* name : names) Write(name, std::string("62 ") + name + "\n");
  }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(Folder() + "/" + name + ".txt") << content;
  }
};

TEST_F(ResourceLibraryTest, FallsBackByDroppingTheLastUnderscorePart) {
  struct Case {
    const char* language;
    std::initializer_list<const char*> tables;
    const char* loaded;  // its text 62; null for none
  } cases[] = {
      {"fr_CA", {"fr", "default"}, "fr"},
      {"fr_CA", {"fr_CA", "fr", "default"}, "fr_CA"},
      {"en_US", {"default"}, "default"},
      {"_de", {"de", "default"}, "de"},
      {"_de", {"default"}, "default"},
      {"de_AT", {"de"}, "de"},
      {"", {"de", "default"}, "default"},
      {"fr_CA", {"fr_CA_x", "CA"}, nullptr},
      // The web server's file names ignore case.
      {"DE_at", {"de"}, "de"},
      // Names that are no table name fall back like any other.
      {"../fr_CA", {"fr", "default"}, "default"},
      {"en-US", {"en", "default"}, "default"},
  };
  // In the case with only fr_CA_x and CA, the tries are fr_CA, fr and the neutral table. Longer
  // names and tail parts are not tried, so nothing loads. "en-US" has no underscore to cut after
  // its prefix, so it goes straight to the neutral table and passes "en" by.
  for (const Case& c : cases) {
    Tables(c.tables);
    ResourceLibrary library(c.language);
    EXPECT_EQ(library.IsLoaded(), c.loaded != nullptr) << c.language;
    EXPECT_EQ(library.GetString(62), c.loaded ? c.loaded : kMissingResourceText) << c.language;
  }
}

TEST_F(ResourceLibraryTest, WithNoLibraryEveryTextIsTheMarker) {
  fs::remove_all(Folder());
  ResourceLibrary library("fr_CA");
  EXPECT_FALSE(library.IsLoaded());
  // The numbers include 0 and 65535, so the marker does not depend on the number asked for.
  for (unsigned id : {0u, 62u, 73u, 65535u}) EXPECT_EQ(library.GetString(id), "*!*!*!*");
}

TEST_F(ResourceLibraryTest, TextsComeBackWholeAtAnyLengthAndMissingOnesAsTheMarker) {
  fs::remove_all(Folder());
  fs::create_directories(Folder());
  const std::string t62(62, 'a'), t63(63, 'b'), t64(64, 'c'), t200(200, 'd');
  // Lengths 62, 63, 64 and 200 would show a cut at a small fixed buffer. Text 5 is present but
  // empty and text 6 is absent; both must read as the marker.
  Write("default", "1 " + t62 + "\n2 " + t63 + "\n3 " + t64 + "\n4 " + t200 + "\n5 \"\"\n");
  ResourceLibrary library("");
  EXPECT_EQ(library.GetString(1), t62);
  EXPECT_EQ(library.GetString(2), t63);
  EXPECT_EQ(library.GetString(3), t64);
  EXPECT_EQ(library.GetString(4), t200);
  EXPECT_EQ(library.GetString(5), kMissingResourceText);
  EXPECT_EQ(library.GetString(6), kMissingResourceText);
}

TEST_F(ResourceLibraryTest, LoadReplacesAndFreeDropsTheLibrary) {
  Tables({"de", "default"});
  ResourceLibrary library("de");
  EXPECT_EQ(library.GetString(62), "de");
  // No "it" table exists, so this load ends at the neutral one, and the German text must be gone.
  library.Load("it");
  EXPECT_EQ(library.GetString(62), "default");
  library.Free();
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(library.GetString(62), kMissingResourceText);
}

TEST_F(ResourceLibraryTest, TheShippedNeutralTableHasEveryTextTheMailboxLibraryReads) {
  ResourceLibrary library("en_US");
  ASSERT_TRUE(library.IsLoaded());
  // The request for en_US is answered by a table whose text 62 is "en".
  EXPECT_EQ(library.GetString(62), "en");
  for (unsigned id : {26u, 27u, 28u, 29u, 32u, 33u, 34u, 40u, 41u, 42u, 43u, 53u, 62u, 67u, 72u, 73u,
                      74u, 81u, 82u, 83u, 101u, 103u, 104u, 105u, 114u, 115u, 116u, 119u, 129u, 130u,
                      144u})
    EXPECT_NE(library.GetString(id), kMissingResourceText) << id;
  // Texts 73 and 74 must have equal length, so a change to one in the neutral table needs a
  // matching change to the other.
  EXPECT_EQ(library.GetString(73).size(), library.GetString(74).size());
}

TEST_F(ResourceLibraryTest, FormatResourceTextFillsTheFirstConversion) {
  fs::remove_all(Folder());
  fs::create_directories(Folder());
  // Text 58 has two conversions and a doubled percent sign, and text 59 ends in a lone one, which
  // has no kind to read.
  Write("default",
        "54 Message %s deleted\n55 Only %d left\n56 Rate 5%x\n57 No conversion\n"
        "58 %s and %s, 100%%\n59 ends with %\n");
  ResourceLibrary library("");
  struct Case {
    const char* coded;
    const char* text;
  } cases[] = {
      {"54 1234", "Message 1234 deleted"},
      {"54 two words", "Message two words deleted"},
      {"54", "Message  deleted"},
      {"55 1234", "Only 1234 left"},
      {"55 -7 rest", "Only -7 left"},
      {"55 x", "Only 0 left"},
      {"55 99999999999", "Only 2147483647 left"},
      {"56 1", "Rate 5%x"},
      {"57 1", "No conversion"},
      {"58 a", "a and %s, 100%"},
      {"59 a", "ends with %"},
      {"99 1", "*!*!*!*"},
      {"x 1", "*!*!*!*"},
  };
  // For "58 a" the first %s takes "a", the second stays as written and "100%%" becomes "100%". "x
  // 1" has no number, so it reads text 0, which this table lacks, and gives the marker.
  for (const Case& c : cases) EXPECT_EQ(FormatResourceText(library, c.coded), c.text) << c.coded;
}

}  // namespace
