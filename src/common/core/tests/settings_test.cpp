/*
 * Exercises the settings functions against the ini file of the fixture's temporary machine. The
 * tests put content into the file directly or through the setters and read it back through the
 * typed getters. Where the stored form matters they fetch the raw text with plat::ProfileString,
 * which does not pass through the conversions under test. Between them they pin the defaults, the
 * volume encoding, the handling of whole sections and a read that also writes.
 */
#include "core/settings.h"

#include <set>

#include "core/tests/fixture.h"
#include "platform/ini.h"

namespace {

using namespace settings;

TEST_F(CoreTest, MissingOrEmptyFileGivesTheDefaults) {
  // The round without a file must come first, because the second round creates the file and it
  // stays for the rest of the test.
  for (bool empty : {false, true}) {
    SCOPED_TRACE(empty);
    if (empty) plat_test::WriteFile(Ini(), "");
    EXPECT_EQ(ReadSettingInt(kSamplesPerSec), 8000);
    EXPECT_EQ(ReadSettingInt(kBitsPerSample), 16);
    EXPECT_EQ(ReadSettingInt(kChannels), 1);
    EXPECT_EQ(ReadSettingInt(kSlowFillAlgorithm), 2);
    EXPECT_EQ(ReadSettingInt(kBasicFrameLength), 128);
    EXPECT_EQ(ReadSettingString(kPlaybackRate), "0");
    EXPECT_EQ(ReadSettingString(kPlaybackOption), "Computer");
    EXPECT_EQ(ReadSettingString(kTelephoneNumber), "");
    // A volume that was not stored is an empty optional, which is not the same as level 0.
    EXPECT_FALSE(ReadVolumeLevel(kSpeakerVolume));
    EXPECT_FALSE(ReadVolumeLevel(kWaveVolume));
    EXPECT_FALSE(ReadVolumeLevel(kMicrophoneVolume));
    EXPECT_EQ(ReadSettingInt(kAudioPlayback), 0);
    EXPECT_EQ(ReadSettingInt(kAudioDownload), 0);
    EXPECT_EQ(ReadSettingString(kDefaultSsl), "default SSL");
    EXPECT_EQ(ReadSettingString(kDefaultMailServer), "");
    EXPECT_EQ(ReadSettingInt(kPasswordSaved), 0);
    EXPECT_EQ(ReadSettingInt(kRegisterTimeOut), 2);
    EXPECT_EQ(ReadSettingString(kLocation), "");
    EXPECT_TRUE(ReadSettingSection(kTelephoneNumbers, kTelephoneNumbersSize).empty());
  }
}

TEST_F(CoreTest, TableHasOneRecordPerKey) {
  std::set<std::pair<std::string, std::string>> keys;
  for (const SettingKey& r : kTable) {
    EXPECT_EQ(r.reserved, 0u);
    // A null pointer has to stop the test here, since the next line builds std::string objects
    // from section and key.
    ASSERT_TRUE(r.section && r.key && r.def);
    EXPECT_TRUE(keys.insert({r.section, r.key}).second) << r.section << "/" << r.key;
  }
  // A setting added to kTable or taken from it needs this count changed as well.
  EXPECT_EQ(keys.size(), 30u);
}

TEST_F(CoreTest, ValuesAreReadAfreshAndKeptAsWritten) {
  plat_test::WriteFile(Ini(),
                       "[Audio]\r\nPlayback Option=telset\r\nSamplesPerSec=11025\r\n"
                       "[imap]\r\ndefault SSL=yes\r\n");
  EXPECT_EQ(ReadSettingString(kPlaybackOption), "telset");  // not folded to "Telset"
  EXPECT_EQ(ReadSettingInt(kSamplesPerSec), 11025);
  EXPECT_EQ(ReadSettingString(kDefaultSsl), "yes");

  EXPECT_TRUE(WriteSettingString(kPlaybackOption, "Telset"));
  EXPECT_TRUE(WriteSettingInt(kRegisterTimeOut, -3));
  EXPECT_TRUE(WriteSettingString(kTelephoneNumber, std::string(300, '5')));
  EXPECT_EQ(ReadSettingString(kPlaybackOption), "Telset");
  EXPECT_EQ(ReadSettingInt(kRegisterTimeOut), -3);
  // The 300 digits come back as 255 with the default size, and as 79 with kAudioPageTextSize
  // below.
  EXPECT_EQ(ReadSettingString(kTelephoneNumber), std::string(255, '5'));
  EXPECT_EQ(ReadSettingString(kTelephoneNumber, kAudioPageTextSize), std::string(79, '5'));
  EXPECT_EQ(plat::ProfileString("TELSET_DEBUG", "RegisterTimeOut", "", kSettingsFile), "-3");
}

TEST_F(CoreTest, VolumesUseThePackedEncoding) {
  struct Case {
    int level;
    const char* stored;
  };
  // The level is repeated in all eight hex digits, which is level * 0x11111111, and stored as
  // signed decimal. Level 7 is 0x77777777, or 2004318071; level 8 is 0x88888888, whose top bit
  // makes it -2004318072; level 15 is 0xFFFFFFFF, or -1.
  const Case cases[] = {{0, "0"},          {1, "286331153"},   {7, "2004318071"},
                        {8, "-2004318072"}, {15, "-1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    ASSERT_TRUE(WriteVolumeLevel(kSpeakerVolume, c.level));
    EXPECT_EQ(plat::ProfileString("Audio", "Speaker Volume", "", kSettingsFile), c.stored);
    EXPECT_EQ(ReadVolumeLevel(kSpeakerVolume), c.level);
  }
  // Levels outside 0 to 15 are clamped to the nearer end before they are encoded.
  EXPECT_EQ(EncodeVolume(16), EncodeVolume(15));
  EXPECT_EQ(EncodeVolume(-2), 0);

  // "No level" is stored as 1, which is not the encoding of any level: 0 gives 0 and 1 already
  // gives 286331153.
  ASSERT_TRUE(WriteVolumeLevel(kMicrophoneVolume, std::nullopt));
  EXPECT_EQ(plat::ProfileString("Audio", "Microphone Volume", "", kSettingsFile), "1");
  EXPECT_FALSE(ReadVolumeLevel(kMicrophoneVolume));
  // A hand-edited value that is no multiple still gives a level in range.
  plat::ProfileWriteValue("Audio", "Wave Volume", "300000000", kSettingsFile);
  // 300000000 is 0x11E1A300: its top hex digit is 1, and dividing by 286331153 also gives 1.
  EXPECT_EQ(ReadVolumeLevel(kWaveVolume), 1);
}

TEST_F(CoreTest, WholeSectionsAreReadClearedAndRewritten) {
  plat_test::WriteFile(Ini(),
                       "[Telephone Numbers]\r\n; kept\r\n111=\r\n222=\r\n"
                       "[imap server profiles]\r\nold/v/1/=143\r\n[Audio]\r\nChannels=1\r\n");
  // The lines come back as they stand in the file, comment lines included.
  EXPECT_EQ(ReadSettingSection(kTelephoneNumbers, kTelephoneNumbersSize),
            (std::vector<std::string>{"; kept", "111=", "222="}));

  // A rewrite replaces the whole section: the old numbers and the comment line go, and the new
  // entries keep the order given.
  ASSERT_TRUE(RewriteSettingSection(kTelephoneNumbers, {{"333", ""}, {"+49 30 1234", ""}}));
  EXPECT_EQ(ReadSettingSection(kTelephoneNumbers, kTelephoneNumbersSize),
            (std::vector<std::string>{"333=", "+49 30 1234="}));

  ASSERT_TRUE(ClearSettingSection(kImapServerProfiles));
  EXPECT_TRUE(ReadSettingSection(kImapServerProfiles, kImapServerProfilesSize).empty());
  ASSERT_TRUE(WriteSettingEntry(kImapServerProfiles, "mail.example/vpim/4711/", "993"));
  EXPECT_EQ(ReadSettingSection(kImapServerProfiles, kImapServerProfilesSize),
            (std::vector<std::string>{"mail.example/vpim/4711/=993"}));
  EXPECT_EQ(ReadSettingInt(kChannels), 1);  // other sections untouched

  // A buffer too small for the section keeps what fits.
  std::vector<std::string> cut = ReadSettingSection(kTelephoneNumbers, 8);
  // Only the first entry is pinned; what becomes of the one that does not fit whole is left open.
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut[0], "333=");
  // An entry that would break the file is refused; the rest is written.
  EXPECT_FALSE(RewriteSettingSection(kTelephoneNumbers, {{"1\r\n[Audio]", ""}, {"444", ""}}));
  // A false result does not mean that nothing changed: the earlier entries are gone and 444 is
  // stored. The refused key holds a line break, so its second half would have become an [Audio]
  // section line.
  EXPECT_EQ(ReadSettingSection(kTelephoneNumbers, kTelephoneNumbersSize),
            (std::vector<std::string>{"444="}));
}

TEST_F(CoreTest, CheckThreadIsWrittenBackWhenItReadsZero) {
  EXPECT_EQ(ReadStreamingCheckThread(), 0);
  // The fallback "missing" would show up if the key were absent, so this proves that the read
  // itself stored the 0.
  EXPECT_EQ(plat::ProfileString("Streaming", "CheckThread", "missing", kSettingsFile), "0");

  plat::ProfileWriteValue("Streaming", "CheckThread", "junk", kSettingsFile);
  EXPECT_EQ(ReadStreamingCheckThread(), 0);
  // Text that is no number reads as 0, and the write-back then replaces it in the file.
  EXPECT_EQ(plat::ProfileString("Streaming", "CheckThread", "", kSettingsFile), "0");

  plat::ProfileWriteValue("Streaming", "CheckThread", "1", kSettingsFile);
  EXPECT_EQ(ReadStreamingCheckThread(), 1);
  EXPECT_EQ(plat::ProfileString("Streaming", "CheckThread", "", kSettingsFile), "1");
}

}  // namespace
