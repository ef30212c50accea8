// The profile store against a vqdc.ini of the test's own.
#include "app/server_profiles.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "core/settings.h"
#include "platform/ini.h"
#include "platform/isolated_machine.h"

// Failure messages show a profile as its key in the file.
static std::ostream& operator<<(std::ostream& o, const ServerProfile& p) {
  // The trailing slash belongs to the key, which in the file is followed by = and the port, as in
  // mail.b//200/=0. The operator stands outside the unnamed namespace because ServerProfile is a
  // global type and gtest finds it by argument lookup.
  return o << p.server << "/" << p.vpim << "/" << p.mailbox << "/";
}

namespace {

using Entry = std::pair<ServerProfile, int>;

// Gives each test a settings file of its own, which it can write as raw text and read back either
// through the ini functions or as a whole.
class ServerProfilesTest : public plat_test::IsolatedMachineTest {
 protected:
  // Opening the stream replaces the whole file, and the temporary closes at the end of the
  // statement, so the text is on disk before the next call reads it.
  void WriteIni(const std::string& text) {
    std::ofstream(machine_.Ini()) << text;
  }
  // The raw text shows whether a section exists at all, which a list of its lines cannot. A file
  // that is not there reads as "".
  std::string ReadIni() const {
    std::ifstream in(machine_.Ini());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::vector<Entry> Entries(const ServerProfileStore& store) {
    std::vector<Entry> out;
    // The walk starts from an empty profile. GetNext replaces p with the next stored one in order,
    // so p is both the position and the result.
    ServerProfile p;
    while (store.GetNext(p)) {
      // A value no test stores, so a port that GetPort failed to fill in would stand out in the
      // comparison.
      int port = -999;
      EXPECT_TRUE(store.GetPort(p, &port));
      out.emplace_back(p, port);
    }
    EXPECT_EQ(p, ServerProfile());  // the end empties the fields
    return out;
  }
  static std::string Imap(const char* key) { return plat::ProfileString(settings::kImap, key, "<none>", kSettingsFile); }
  static std::vector<std::string> Section() {
    return plat::ProfileSectionLines(settings::kImapServerProfilesSection, kSettingsFile);
  }
};

TEST_F(ServerProfilesTest, SaveWritesOrderedLinesAndTheDefaultAndLoadReadsThemBack) {
  {
    // This store has to be gone before the second one loads. The table is shared, and entries left
    // in it would hide a failing Load.
    ServerProfileStore store;
    ASSERT_TRUE(store.Add({"mail.b", "", "200"}, 0));
    ASSERT_TRUE(store.Add({"mail.a", "49", "100"}, 993));
    // Letter case makes two entries, upper case first.
    ASSERT_TRUE(store.Add({"mail.a", "49", "Box"}, 143));
    // Ports are stored as given, without a range check; -7 comes back unchanged.
    ASSERT_TRUE(store.Add({"mail.a", "49", "box"}, -7));
    ASSERT_TRUE(store.SetDefault({"mail.b", "", "200"}));
    // Written after the profiles were added, so that Save meets a section with foreign content. It
    // must replace the whole section: neither the comment nor old/1/2 remains.
    WriteIni("[imap server profiles]\n; kept by nobody\nold/1/2/=3\n");
    ASSERT_TRUE(store.Save());
  }
  EXPECT_EQ(Section(), (std::vector<std::string>{"mail.a/49/100/=993", "mail.a/49/Box/=143", "mail.a/49/box/=-7",
                                                  "mail.b//200/=0"}));
  EXPECT_EQ(Imap("default mail server"), "mail.b");
  EXPECT_EQ(Imap("default vpim"), "");
  EXPECT_EQ(Imap("default mailbox"), "200");
  EXPECT_EQ(Imap("imap server profile version"), "1");

  ServerProfileStore store;
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(Entries(store), (std::vector<Entry>{{{"mail.a", "49", "100"}, 993},
                                                {{"mail.a", "49", "Box"}, 143},
                                                {{"mail.a", "49", "box"}, -7},
                                                {{"mail.b", "", "200"}, 0}}));
  ServerProfile def;
  ASSERT_TRUE(store.GetDefault(def));
  EXPECT_EQ(def, ServerProfile("mail.b", "", "200"));
}

TEST_F(ServerProfilesTest, AddRemoveAndWalkingTheTable) {
  ServerProfileStore store;
  // The server and the mailbox are required; the vpim may be empty, as other tests show.
  EXPECT_FALSE(store.Add({"", "49", "100"}, 0));
  EXPECT_FALSE(store.Add({"mail", "49", ""}, 0));
  ASSERT_TRUE(store.Add({"mail", "49", "100"}, 1));
  // An equal profile: accepted, the first port stays.
  EXPECT_TRUE(store.Add({"mail", "49", "100"}, 2));
  ASSERT_TRUE(store.Add({"mail", "49", "300"}, 3));
  EXPECT_EQ(Entries(store), (std::vector<Entry>{{{"mail", "49", "100"}, 1}, {{"mail", "49", "300"}, 3}}));

  // After a profile that is not stored comes the next one that is.
  ServerProfile p("mail", "49", "200");
  // p need not be stored itself: the search takes the first entry that sorts after it, here 300
  // after 200.
  ASSERT_TRUE(store.GetNext(p));
  EXPECT_EQ(p, ServerProfile("mail", "49", "300"));

  // Filled with other values to show that a failed GetDefault leaves its argument alone.
  ServerProfile def("x", "y", "z");
  EXPECT_FALSE(store.GetDefault(def));
  EXPECT_EQ(def, ServerProfile("x", "y", "z"));
  // Only a stored profile can become the default.
  EXPECT_FALSE(store.SetDefault({"mail", "49", "999"}));
  ASSERT_TRUE(store.SetDefault({"mail", "49", "300"}));

  // Removing a profile that is not stored counts as success.
  EXPECT_TRUE(store.Remove({"nowhere", "", "1"}));
  EXPECT_TRUE(store.Remove({"mail", "49", "300"}));
  EXPECT_EQ(Entries(store), (std::vector<Entry>{{{"mail", "49", "100"}, 1}}));
  // The default went with its profile.
  EXPECT_FALSE(store.GetDefault(def));
}

TEST_F(ServerProfilesTest, TheTableIsTheProcesssAndGoesWithTheStore) {
  {
    ServerProfileStore one;
    ASSERT_TRUE(one.Add({"mail", "", "1"}, 0));
    ServerProfileStore other;
    // The second store sees the entry it never added, because both work on the same table.
    EXPECT_EQ(Entries(other).size(), 1u);
    // The default is the store's own.
    ASSERT_TRUE(one.SetDefault({"mail", "", "1"}));
    ServerProfile def;
    EXPECT_FALSE(other.GetDefault(def));
  }
  // Both stores above are gone, and the table with them, so a new one starts empty.
  ServerProfileStore later;
  EXPECT_TRUE(Entries(later).empty());
}

TEST_F(ServerProfilesTest, LoadReadsWhatItCanAndSaysWhatWentWrong) {
  // The default named here is mail/49/100. Cases whose lines leave that profile out end without a
  // default.
  const std::string defaults = "[imap]\ndefault mail server=mail\ndefault vpim=49\ndefault mailbox=100\n";
  // A failed Load keeps the entries read before the bad line but sets no default, even when the
  // named profile is among them, as in the case of the line without a server. Ports follow the
  // usual integer reading: leading blanks and a sign are taken, reading stops at the first other
  // character, and text without digits gives 0. In that case all three lines are read and Load
  // still returns false, with the named default not among them.
  const struct {
    const char* what;
    std::string ini;
    bool result;
    std::vector<Entry> entries;
    bool hasDefault;
  } cases[] = {
      {"no section", defaults, false, {}, false},
      {"empty section", defaults + "[imap server profiles]\n", false, {}, false},
      {"comments and a default", defaults + "[imap server profiles]\n;mail/49/999/=1\nmail/49/100/=143\n", true,
       {{{"mail", "49", "100"}, 143}}, true},
      {"first line without a mailbox", defaults + "[imap server profiles]\nmail/49//=1\nmail/49/100/=2\n", false, {},
       false},
      {"a line without a server stops the reading",
       defaults + "[imap server profiles]\nmail/49/100/=1\n/49/200/=2\nmail/49/300/=3\n", false,
       {{{"mail", "49", "100"}, 1}}, false},
      {"the first three slashes end the fields", defaults + "[imap server profiles]\nmail/49/100/extra/=5\nh/v/m/x/y/=6\n",
       true, {{{"h", "v", "m"}, 6}, {{"mail", "49", "100"}, 5}}, true},
      {"ports as the integer reading takes them",
       defaults + "[imap server profiles]\na//1/=  -12x\nb//1/=abc\nc//1/junk=+7\n", false,
       {{{"a", "", "1"}, -12}, {{"b", "", "1"}, 0}, {{"c", "", "1"}, 7}}, false},
      // A line short of a separator is passed over and lends nothing.
      {"lines out of form", defaults + "[imap server profiles]\nmail/49/100/=1\nlonely/300=2\nnoport/1/2/\nx//9/=3\n",
       true, {{{"mail", "49", "100"}, 1}, {{"x", "", "9"}, 3}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteIni(c.ini);
    // A new store in each round empties the shared table, so no case sees the entries of the one
    // before.
    ServerProfileStore store;
    EXPECT_EQ(store.Load(), c.result);
    EXPECT_EQ(Entries(store), c.entries);
    ServerProfile def;
    EXPECT_EQ(store.GetDefault(def), c.hasDefault);
  }
}

TEST_F(ServerProfilesTest, LoadAddsToTheTableAndKeepsWhatIsThere) {
  WriteIni("[imap]\ndefault mail server=mail\ndefault mailbox=1\n[imap server profiles]\nmail//1/=143\nmail//2/=0\n");
  ServerProfileStore store;
  // The file lists the same profile with 143. The port already in the table wins, as it does when
  // an equal profile is added twice.
  ASSERT_TRUE(store.Add({"mail", "", "1"}, 993));
  ASSERT_TRUE(store.Add({"other", "", "5"}, 1));
  ASSERT_TRUE(store.Load());
  EXPECT_EQ(Entries(store), (std::vector<Entry>{{{"mail", "", "1"}, 993}, {{"mail", "", "2"}, 0}, {{"other", "", "5"}, 1}}));
  // A section that is gone changes nothing, not even the default.
  WriteIni("[imap]\ndefault mail server=other\ndefault mailbox=5\n");
  // The file now names other//5, which is in the table and would be a valid default. The old
  // default surviving shows that the default keys are not taken up without the section.
  EXPECT_FALSE(store.Load());
  ServerProfile def;
  ASSERT_TRUE(store.GetDefault(def));
  EXPECT_EQ(def, ServerProfile("mail", "", "1"));
}

TEST_F(ServerProfilesTest, SaveWithoutADefaultOrProfilesWritesEmptyDefaults) {
  WriteIni("[imap]\ndefault mail server=gone\ndefault vpim=1\ndefault mailbox=2\n"
           "[imap server profiles]\n;note\ngone/1/2/=0\n");
  {
    // Defaults that name no stored profile: loaded, but no default.
    ServerProfileStore store;
    // The file is not loaded here, so gone/1/2 stands only in it. The removal below finds nothing
    // and still succeeds, and Save then replaces the old section and empties the default keys.
    ASSERT_TRUE(store.Add({"kept", "", "3"}, 0));
    ASSERT_TRUE(store.Remove({"gone", "1", "2"}));
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(Section(), (std::vector<std::string>{"kept//3/=0"}));
    EXPECT_EQ(Imap("default mail server"), "");
    EXPECT_EQ(Imap("default mailbox"), "");
  }
  ServerProfileStore empty;
  ASSERT_TRUE(empty.Save());
  const std::string ini = ReadIni();
  // Without profiles the section is removed altogether, not left empty. The search does not hit
  // the version key, which has profile without an s.
  EXPECT_EQ(ini.find("imap server profiles"), std::string::npos) << ini;
  // The default keys are still written, as empty values.
  EXPECT_EQ(Imap("default vpim"), "");
  EXPECT_EQ(Imap("imap server profile version"), "1");
}

TEST_F(ServerProfilesTest, LongFieldsAreCutAsTheReadingIsSized) {
  // 300 characters are more than a field may hold, so both the default and the profile line have
  // to be shortened.
  const std::string server(300, 's');
  WriteIni("[imap]\ndefault mail server=" + server + "\ndefault mailbox=1\n[imap server profiles]\n" + server +
           "//1/=0\n");
  ServerProfileStore store;
  // Cut alike, the default still names the profile.
  ASSERT_TRUE(store.Load());
  const std::vector<Entry> entries = Entries(store);
  // An ASSERT, because the next line reads entries[0].
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first.server, server.substr(0, kProfileFieldMax));
}

}  // namespace
