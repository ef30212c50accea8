/*
 * Tests the three things done with a mailbox password: turning its letters into digits, XOR-ing it
 * with a repeating key, and remembering it in the INI file. The cases change the language texts,
 * registry value and INI file that these functions read, then check the result. A remembered value
 * is either sealed, beginning with "vq1:", or in the older form, only scrambled.
 */
#include "mail/password.h"

#include <filesystem>
#include <string>

#include "core/settings.h"
#include "mail/tests/fixture.h"
#include "platform/ini.h"
#include "platform/registry.h"

namespace {

using PasswordTest = MailUtilTest;

TEST_F(PasswordTest, TranslationMapsLettersThroughTheLanguageTexts) {
  struct Case {
    const char* typed;
    const char* sent;
    bool complete;
  } cases[] = {
      {"123456", "123456", true}, {"", "", true},           {"abc", "222", true},
      {"Hello9", "435569", true}, {"a-b", "202", false},    {"pw d", "7903", false},
  };
  for (const Case& c : cases) {
    // Translated in place: a character without a digit becomes "0" and makes the answer false, so
    // the length stays.
    std::string pw = c.typed;
    EXPECT_EQ(TranslatePassword(pw), c.complete) << c.typed;
    EXPECT_EQ(pw, c.sent) << c.typed;
  }

  // The from text is upper-cased too; a to text too short gives "0".
  Texts("1010 abcxyz\n1011 123\n");
  // "A" and "C" are first and third in the from text and give 1 and 3; "X" is fourth, past the end
  // of "123", and gives 0.
  std::string pw = "aCx1";
  EXPECT_FALSE(TranslatePassword(pw));
  EXPECT_EQ(pw, "1301");
  // Without the texts only digits get through.
  Texts("125 Caption\n");
  pw = "a1";
  EXPECT_FALSE(TranslatePassword(pw));
  EXPECT_EQ(pw, "01");
}

TEST_F(PasswordTest, ScrambleUndoesItselfAndRepeatsTheKey) {
  const std::string text = "abcdefghijklmnopq";  // longer than the key
  std::string s = text;
  ScramblePassword(s);
  EXPECT_NE(s, text);
  for (size_t i = 0; i < text.size(); ++i)
    EXPECT_EQ(static_cast<char>(s[i] ^ text[i]), kDefaultScrambleKey[i % 14]) << i;
  ScramblePassword(s);
  EXPECT_EQ(s, text);

  auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\BRISKO\\Lumivox\\Orvalis");
  ASSERT_TRUE(key);
  key->SetString(kScrambleKeyValue, "AbCdEfGhIjKlMn");
  EXPECT_EQ(ScrambleKey(), "AbCdEfGhIjKlMn");
  // 0x20 is the ASCII case bit, so the XOR shows the key with its case flipped; character 15
  // starts the key again.
  s = std::string(15, '\x20');
  ScramblePassword(s);
  EXPECT_EQ(s, "aBcDeFgHiJkLmNa");
  // Only a key of exactly 14 letters counts; a wrong length or a digit brings back the default.
  for (const char* bad : {"AbCdEfGhIjKlM", "AbCdEfGhIjKlMn1", "AbCdEfGh1jKlMn", ""}) {
    key->SetString(kScrambleKeyValue, bad);
    EXPECT_EQ(ScrambleKey(), kDefaultScrambleKey) << bad;
  }
}

TEST_F(PasswordTest, TheRememberedPasswordIsStoredSealed) {
  EXPECT_EQ(LoadRememberedPassword(), "");
  const std::string secret = "7362=;[x] secret";
  ASSERT_TRUE(StoreRememberedPassword(secret));
  std::string stored = plat::ProfileString("imap", "key1", "", Ini(), 1024);
  EXPECT_EQ(stored.rfind("vq1:", 0), 0u) << stored;
  EXPECT_EQ(plat_test::ReadFile(Ini()).find("secret"), std::string::npos);
  EXPECT_EQ(LoadRememberedPassword(), secret);

  // The longest password the table takes survives the file.
  const std::string longest(259, '9');
  ASSERT_TRUE(StoreRememberedPassword(longest));
  EXPECT_EQ(LoadRememberedPassword(), longest);

  // Another user's key (or a lost one) reads as nothing remembered.
  std::filesystem::remove(machine_.KeyDir() + "/user.key");
  EXPECT_EQ(LoadRememberedPassword(), "");
  ASSERT_TRUE(plat::ProfileWriteValue("imap", "key1", "vq1:damaged", Ini()));
  EXPECT_EQ(LoadRememberedPassword(), "");
}

TEST_F(PasswordTest, AnOldScrambledValueStillLoads) {
  std::string old = "4711";
  ScramblePassword(old);
  // Written past StoreRememberedPassword, so the value has no seal and loading must unscramble it.
  ASSERT_TRUE(plat::ProfileWriteValue("imap", "key1", old, Ini()));
  EXPECT_EQ(LoadRememberedPassword(), "4711");
}

}  // namespace
