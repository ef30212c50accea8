// The audio and volume pages of the option sheet, driven in the sheet.
#include "app/config_audio_page.h"
#include "app/config_volume_page.h"
#include "app/tests/options_fixture.h"

namespace {

using namespace options_test;
using plat::DialogDriver;

// Positions of the pages in the sheet, which opens on the audio page.
constexpr int kAudioPage = 1, kVolumePage = 2;

class AudioPageTest : public OptionsTest {
 protected:
  static plat::ComboBox& Combo(DWExConfigAudio& page) { return *page.ItemAs<plat::ComboBox>(IDC_NUMBER_LIST); }
  // Returns copies in list order, so a test can compare contents and order at once.
  static std::vector<std::string> Items(DWExConfigAudio& page) {
    std::vector<std::string> out;
    for (int i = 0; i < Combo(page).GetCount(); ++i) out.push_back(Combo(page).GetLBText(i));
    return out;
  }
  static int Checked(DWExConfigAudio& page, int id) { return page.ItemAs<plat::CheckBox>(id)->check(); }
  // The numbers of [Telephone Numbers] as keys, in file order.
  static std::vector<std::string> Numbers() {
    // Reads the file and not the page, which lets a test tell an edit in the combo box from one
    // that was written.
    return plat::ProfileKeys(settings::kTelephoneNumbersSection, kSettingsFile);
  }
  // Replaces the edit field's text as the user would.
  static void TypeNumber(DWExConfigAudio& page, const std::string& text) {
    // The range 0 to -1 selects the whole text, so the typed characters replace it instead of
    // being added to it.
    Combo(page).SetEditSel(0, -1);
    ASSERT_TRUE(DialogDriver::Type(page, IDC_NUMBER_LIST, text));
  }
};

TEST_F(AudioPageTest, ShowsTheSettingsItFindsInTheFile) {
  const struct {
    const char* what;
    std::string ini;
    int telset;
    std::vector<std::string> items;
    std::string number;
    int confirmPlayback, confirmDownload;
  } cases[] = {
      {"nothing stored", "", 0, {}, "", 0, 0},
      {"telephone with its number",
       "[Audio]\nPlayback Option=Telset\nTelephone Number=5552\n[Telephone Numbers]\n5551=\n5552=\n"
       "[Confirmation]\nAudio Playback=1\nAudio Download=1\n",
       1, {"5551", "5552"}, "5552", 1, 1},
      {"an option in other letters is the computer", "[Audio]\nPlayback Option=telset\n", 0, {}, "", 0, 0},
      {"a number not in the list gives way to the first entry",
       "[Audio]\nPlayback Option=Telset\nTelephone Number=9999\n[Telephone Numbers]\n5551=\n5552=\n", 1,
       {"5551", "5552"}, "5551", 0, 0},
      {"a number with no list becomes the list", "[Audio]\nTelephone Number=777\n", 0, {"777"}, "777", 0, 0},
      // Only the number itself is selected, never one it begins.
      {"a prefix of an entry", "[Audio]\nTelephone Number=555\n[Telephone Numbers]\n555123=\n555=\n", 0,
       {"555123", "555"}, "555", 0, 0},
  };
  // Each row rewrites the file and opens a new sheet. The option must read exactly Telset to mean
  // the telephone. A stored number missing from the list gives way to the first entry, 9999 to
  // 5551, but with no list at all it becomes the only entry, as 777 does.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteIni(c.ini);
    // The steps given to OnSheet run while RunSheet has the sheet open, so they are handed over
    // first. They end by pressing a button that closes the sheet, because RunSheet returns only
    // then. What they capture by reference must live until that return.
    OnSheet([&](plat::PropertySheet& sheet) {
      EXPECT_EQ(sheet.GetActiveIndex(), kAudioPage);
      auto& page = Page<DWExConfigAudio>(sheet, kAudioPage);
      EXPECT_EQ(Checked(page, IDC_PLAYBACK_TELSET), c.telset);
      EXPECT_EQ(Checked(page, IDC_PLAYBACK_COMPUTER), 1 - c.telset);
      EXPECT_EQ(Items(page), c.items);
      EXPECT_EQ(Combo(page).text(), c.number);
      EXPECT_EQ(page.m_strTelephoneNumber, c.number);
      EXPECT_EQ(Checked(page, IDC_CONFIRM_PLAYBACK), c.confirmPlayback);
      EXPECT_EQ(Checked(page, IDC_CONFIRM_DOWNLOAD), c.confirmDownload);
      // The number controls follow the playback option and not the list: in the 777 row a number
      // is shown, yet all three are disabled.
      for (int id : {IDC_NUMBER_LIST, IDC_ADD_NUMBER, IDC_REMOVE_NUMBER})
        EXPECT_EQ(page.Item(id)->enabled(), c.telset == 1) << id;
      DialogDriver::PressSheetButton(sheet, plat::IDCANCEL);
    });
    // The result is the id of the button that closed the sheet.
    EXPECT_EQ(RunSheet(), plat::IDCANCEL);
  }
}

TEST_F(AudioPageTest, OkWritesThePageAndATypedNumberJoinsTheList) {
  WriteIni("[Audio]\nPlayback Option=Computer\n[Telephone Numbers]\n555123=\n");
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<DWExConfigAudio>(sheet, kAudioPage);
    // Choosing the telephone has to enable the number field first, since the number is typed into
    // it below.
    ASSERT_TRUE(DialogDriver::Click(page, IDC_PLAYBACK_TELSET));
    EXPECT_TRUE(Combo(page).enabled());
    EXPECT_TRUE(sheet.applyEnabled());
    ASSERT_TRUE(DialogDriver::Click(page, IDC_CONFIRM_PLAYBACK));
    // A number that an entry begins with is a number of its own.
    TypeNumber(page, "555");
    DialogDriver::PressSheetButton(sheet, plat::IDOK);
  });
  EXPECT_EQ(RunSheet(), plat::IDOK);
  EXPECT_EQ(boxes_->Count(), 0u);
  // The add button was not pressed: OK itself appends the typed number, behind the entries already
  // there.
  EXPECT_EQ(Numbers(), (std::vector<std::string>{"555123", "555"}));
  EXPECT_EQ(Value(settings::kAudio, "Telephone Number"), "555");
  EXPECT_EQ(Value(settings::kAudio, "Playback Option"), "Telset");
  EXPECT_EQ(Value(settings::kConfirmation, "Audio Playback"), "1");
  // This box was not touched and had no key in the file. OK writes both confirmations, so the key
  // now holds 0.
  EXPECT_EQ(Value(settings::kConfirmation, "Audio Download"), "0");
  // What the page writes is what the player takes for the telephone.
  EXPECT_EQ(ReadSettingString(settings::kPlaybackOption), "Telset");
}

TEST_F(AudioPageTest, ClickingTheOptionThatHoldsChangesNothing) {
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<DWExConfigAudio>(sheet, kAudioPage);
    // With nothing stored the computer option already holds. A click on it must leave it checked
    // and not toggle it off; the double click on the telephone below checks the same for the other
    // option.
    ASSERT_TRUE(DialogDriver::Click(page, IDC_PLAYBACK_COMPUTER));
    EXPECT_EQ(Checked(page, IDC_PLAYBACK_COMPUTER), 1);
    EXPECT_FALSE(Combo(page).enabled());
    ASSERT_TRUE(DialogDriver::Click(page, IDC_PLAYBACK_TELSET));
    ASSERT_TRUE(DialogDriver::Click(page, IDC_PLAYBACK_TELSET));
    EXPECT_TRUE(Combo(page).enabled());
    EXPECT_EQ(page.m_bTelsetOption, 1);
    EXPECT_EQ(page.m_bComputerOption, 0);
    DialogDriver::PressSheetButton(sheet, plat::IDCANCEL);
  });
  RunSheet();
  // Cancel leaves the key out of the file, although the option was changed on the page.
  EXPECT_EQ(Value(settings::kAudio, "Playback Option"), kMissing);
}

TEST_F(AudioPageTest, RemovingNumbersMovesTheSelectionAndAnEmptyNumberIsRefusedForTheTelephone) {
  // The stored number is the middle one of three, so the first removal has an entry on either side
  // of the gap.
  WriteIni("[Audio]\nPlayback Option=Telset\nTelephone Number=2\n[Telephone Numbers]\n1=\n2=\n3=\n");
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<DWExConfigAudio>(sheet, kAudioPage);
    ASSERT_TRUE(DialogDriver::Click(page, IDC_REMOVE_NUMBER));
    EXPECT_EQ(Items(page), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(Combo(page).text(), "3");  // the one now at the same place
    EXPECT_FALSE(sheet.applyEnabled());  // removing marks nothing
    ASSERT_TRUE(DialogDriver::Click(page, IDC_REMOVE_NUMBER));
    EXPECT_EQ(Combo(page).text(), "1");  // the last went: the one before it
    ASSERT_TRUE(DialogDriver::Click(page, IDC_REMOVE_NUMBER));
    EXPECT_TRUE(Items(page).empty());
    EXPECT_EQ(Combo(page).text(), "");
    EXPECT_EQ(page.m_strTelephoneNumber, "");
    // With the telephone and no number the sheet stays open.
    DialogDriver::PressSheetButton(sheet, plat::IDOK);
    // The refused OK must keep the sheet open, because the steps below go on using the same page.
    EXPECT_FALSE(sheet.Ended());
    ASSERT_EQ(boxes_->Count(), 1u);
    const auto box = boxes_->Boxes()[0];
    EXPECT_EQ(box.text, Text(IDS_ENTER_TELEPHONE_NUMBER));
    EXPECT_EQ(box.caption, kAppCaption);
    // The mask leaves only the icon bits of the style, so the kind of buttons does not matter to
    // this check.
    EXPECT_EQ(box.style & plat::MB_ICONMASK, plat::MB_ICONSTOP);
    EXPECT_EQ(box.owner, page.handle());
    // The page's list is empty by now while the file still has all three numbers: removals reach
    // the file only with an accepted OK.
    EXPECT_EQ(Numbers(), (std::vector<std::string>{"1", "2", "3"}));
    // The computer takes an empty number.
    ASSERT_TRUE(DialogDriver::Click(page, IDC_PLAYBACK_COMPUTER));
    DialogDriver::PressSheetButton(sheet, plat::IDOK);
  });
  EXPECT_EQ(RunSheet(), plat::IDOK);
  // Still the one box from the refused OK, so the second OK passed without a message.
  EXPECT_EQ(boxes_->Count(), 1u);
  EXPECT_TRUE(Numbers().empty());
  // An empty value, not a missing key: the page writes the number even when there is none.
  EXPECT_EQ(Value(settings::kAudio, "Telephone Number"), "");
  EXPECT_EQ(Value(settings::kAudio, "Playback Option"), "Computer");
}

TEST_F(AudioPageTest, APickedNumberIsWrittenAtOnceAndCancelWritesNothingElse) {
  WriteIni("[Audio]\nPlayback Option=Telset\nTelephone Number=1\n[Telephone Numbers]\n1=\n2=\n");
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<DWExConfigAudio>(sheet, kAudioPage);
    // Index 1 is the second entry, 2. Picking it writes the number while the sheet is still open,
    // which is why Cancel cannot take it back.
    ASSERT_TRUE(DialogDriver::PickComboItem(page, IDC_NUMBER_LIST, 1));
    EXPECT_EQ(Value(settings::kAudio, "Telephone Number"), "2");
    TypeNumber(page, "3");
    ASSERT_TRUE(DialogDriver::Click(page, IDC_ADD_NUMBER));
    EXPECT_EQ(Items(page), (std::vector<std::string>{"1", "2", "3"}));
    ASSERT_TRUE(DialogDriver::Click(page, IDC_CONFIRM_DOWNLOAD));
    DialogDriver::PressSheetButton(sheet, plat::IDCANCEL);
  });
  EXPECT_EQ(RunSheet(), plat::IDCANCEL);
  // The added 3 was only in the page's list and is lost with Cancel, while the picked 2 stays
  // stored as the number.
  EXPECT_EQ(Numbers(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Value(settings::kAudio, "Telephone Number"), "2");
  EXPECT_EQ(Value(settings::kConfirmation, "Audio Download"), kMissing);
}

TEST_F(AudioPageTest, TheListIsWrittenAnewFromTheEntriesInTheirOrder) {
  WriteIni("[Audio]\nPlayback Option=Telset\n[Telephone Numbers]\n; mine\nB7=\nb7=\n9=\n");
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<DWExConfigAudio>(sheet, kAudioPage);
    // Entries that differ in letter case are two entries; a comment is none.
    EXPECT_EQ(Items(page), (std::vector<std::string>{"B7", "b7", "9"}));
    // Selects the 9, the last of the three entries, so that the removal below leaves b7 as the
    // selection.
    Combo(page).SetCurSel(2);
    ASSERT_TRUE(DialogDriver::Click(page, IDC_REMOVE_NUMBER));
    DialogDriver::PressSheetButton(sheet, plat::IDOK);
  });
  EXPECT_EQ(RunSheet(), plat::IDOK);
  // The section is rebuilt from the list entries, so the comment line that stood in it is gone.
  EXPECT_EQ(Lines(settings::kTelephoneNumbersSection), (std::vector<std::string>{"B7=", "b7="}));
  // No number was stored at the start. This one comes from the selection, which moved to the entry
  // before the removed last one.
  EXPECT_EQ(Value(settings::kAudio, "Telephone Number"), "b7");
}

class VolumePageTest : public OptionsTest {
 protected:
  static plat::Trackbar& Speaker(DWExConfigVolume& p) { return *p.ItemAs<plat::Trackbar>(IDC_SPEAKER_LEVEL); }
  static plat::Trackbar& Microphone(DWExConfigVolume& p) { return *p.ItemAs<plat::Trackbar>(IDC_MICROPHONE_LEVEL); }
  // Order is speaker, wave, microphone. There is no slider for wave; it is stored along with the
  // speaker, so it shows whether the speaker was written.
  static std::vector<std::string> Stored() {
    return {Value(settings::kAudio, "Speaker Volume"), Value(settings::kAudio, "Wave Volume"),
            Value(settings::kAudio, "Microphone Volume")};
  }
};

TEST_F(VolumePageTest, SlidersShowTheStoredLevelsOrTheMixersAndAnUnchangedOkWritesNothing) {
  const struct {
    const char* ini;
    int speaker, microphone;  // slider positions: 15 - level
  } cases[] = {
      {"", 15 - 6, 15 - 3},
      {"[Audio]\nSpeaker Volume=1\nMicrophone Volume=1\n", 15 - 6, 15 - 3},
      {"[Audio]\nSpeaker Volume=-1\nMicrophone Volume=0\n", 0, 15},
      {"[Audio]\nSpeaker Volume=-2004318072\nMicrophone Volume=286331153\n", 15 - 8, 15 - 1},
  };
  // A stored level fills all eight hex digits of a 32-bit value: -2004318072 is 0x88888888, level
  // 8, and the slider stands at 15 - 8 = 7. A missing value and the value 1 both show the mixer's
  // level, 6 for the speaker and 3 for the microphone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    WriteIni(c.ini);
    OnSheet([&](plat::PropertySheet& sheet) {
      auto& page = Page<DWExConfigVolume>(sheet, kVolumePage);
      // Sixteen levels from 0 to 15 give sixteen tics, and a page step moves by one level like a
      // single step.
      for (plat::Trackbar* bar : {&Speaker(page), &Microphone(page)}) {
        EXPECT_TRUE(bar->vertical());
        EXPECT_EQ(bar->GetRangeMin(), 0);
        EXPECT_EQ(bar->GetRangeMax(), 15);
        EXPECT_EQ(bar->GetNumTics(), 16);
        EXPECT_EQ(bar->GetPageSize(), 1);
      }
      EXPECT_EQ(Speaker(page).GetPos(), c.speaker);
      EXPECT_EQ(Microphone(page).GetPos(), c.microphone);
      DialogDriver::PressSheetButton(sheet, plat::IDOK);
    });
    // Taken before the sheet opens. In the first row all three keys are missing, and OK must not
    // create them from the mixer levels shown.
    const std::vector<std::string> before = Stored();
    EXPECT_EQ(RunSheet(), plat::IDOK);
    EXPECT_EQ(Stored(), before);
  }
}

TEST_F(VolumePageTest, AMovedSliderStoresItsLevelForSpeakerAndWaveAlike) {
  const struct {
    int position;
    const char* stored;
  } cases[] = {{0, "-1"}, {15, "0"}, {7, "-2004318072"}, {14, "286331153"}};
  // Position 7 means level 15 - 7 = 8, stored as 0x88888888, which is -2004318072 as a signed
  // number. Position 0 is level 15 with all bits set, hence -1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.position);
    WriteIni("[Audio]\nSpeaker Volume=1145324612\nMicrophone Volume=1145324612\n");  // level 4
    OnSheet([&](plat::PropertySheet& sheet) {
      auto& page = Page<DWExConfigVolume>(sheet, kVolumePage);
      // The drag passes through 5 and ends at the row's position. The sliders start at 15 - 4 =
      // 11, which no row uses as its end, so each drag is a real change.
      ASSERT_TRUE(DialogDriver::DragTrackbar(page, IDC_SPEAKER_LEVEL, {5, c.position}));
      ASSERT_TRUE(DialogDriver::DragTrackbar(page, IDC_MICROPHONE_LEVEL, {3, c.position}));
      EXPECT_TRUE(sheet.applyEnabled());
      DialogDriver::PressSheetButton(sheet, plat::IDOK);
    });
    EXPECT_EQ(RunSheet(), plat::IDOK);
    EXPECT_EQ(Stored(), (std::vector<std::string>{c.stored, c.stored, c.stored}));
    // Read back as the level it was stored from.
    EXPECT_EQ(settings::VolumeLevel(ReadSettingInt(settings::kSpeakerVolume)), 15 - c.position);
  }
}

TEST_F(VolumePageTest, MixerButtonsKeepTheMixerUntilTheSliderMovesAgain) {
  WriteIni("[Audio]\nSpeaker Volume=-1\nMicrophone Volume=-1\n");
  // Differs from the stored level 15 on both sides, so a slider that follows the mixer visibly
  // moves.
  SetMixer(9, 2);
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<DWExConfigVolume>(sheet, kVolumePage);
    ASSERT_TRUE(DialogDriver::Click(page, IDC_SPEAKER_FROM_MIXER));
    EXPECT_EQ(Speaker(page).GetPos(), 15 - 9);
    ASSERT_TRUE(DialogDriver::Click(page, IDC_MICROPHONE_FROM_MIXER));
    EXPECT_EQ(Microphone(page).GetPos(), 15 - 2);
    // The shown level is not what is stored: the mixer keeps its own.
    ASSERT_TRUE(DialogDriver::PressSheetButton(sheet, plat::ID_APPLY_NOW));
    EXPECT_EQ(Stored(), (std::vector<std::string>{"1", "1", "1"}));
    // Apply takes the new state as saved, so the button is disabled again until the next change.
    EXPECT_FALSE(sheet.applyEnabled());
    // Back to where the page started: that is a level of its own again.
    ASSERT_TRUE(DialogDriver::DragTrackbar(page, IDC_SPEAKER_LEVEL, {3, 0}));
    // Pressed once more before the drag, to show that the later action decides: position 4 is
    // stored as level 11 and not as the mixer value 1.
    ASSERT_TRUE(DialogDriver::Click(page, IDC_MICROPHONE_FROM_MIXER));
    ASSERT_TRUE(DialogDriver::DragTrackbar(page, IDC_MICROPHONE_LEVEL, {4}));
    DialogDriver::PressSheetButton(sheet, plat::IDOK);
  });
  EXPECT_EQ(RunSheet(), plat::IDOK);
  EXPECT_EQ(Stored(), (std::vector<std::string>{"-1", "-1", std::to_string(settings::EncodeVolume(11))}));
}

TEST_F(VolumePageTest, ASliderMovedBackWritesNothingForItButTheOtherIsStill) {
  WriteIni("[Audio]\nSpeaker Volume=-1\nMicrophone Volume=-1\n");
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<DWExConfigVolume>(sheet, kVolumePage);
    // Ends at position 0, where it started, so there is nothing to store for the speaker.
    ASSERT_TRUE(DialogDriver::DragTrackbar(page, IDC_SPEAKER_LEVEL, {6, 0}));
    // One key press moves the slider from 0 to 1, which is level 14.
    ASSERT_TRUE(DialogDriver::PressKey(page, IDC_MICROPHONE_LEVEL, plat::VK_DOWN));
    DialogDriver::PressSheetButton(sheet, plat::ID_APPLY_NOW);
    // The file began without a wave value. That it is still missing proves the speaker was skipped
    // and not just rewritten with the same -1.
    EXPECT_EQ(Stored(), (std::vector<std::string>{"-1", kMissing, std::to_string(settings::EncodeVolume(14))}));
    // Nothing changed since: a second apply writes nothing.
    plat::ProfileWriteString(settings::kAudio, "Microphone Volume", "1", kSettingsFile);
    // The value 1 was put into the file behind the page's back. If this OK wrote the microphone
    // again, level 14 would replace it.
    DialogDriver::PressSheetButton(sheet, plat::IDOK);
  });
  EXPECT_EQ(RunSheet(), plat::IDOK);
  EXPECT_EQ(Value(settings::kAudio, "Microphone Volume"), "1");
}

TEST_F(VolumePageTest, CancelWritesNothing) {
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<DWExConfigVolume>(sheet, kVolumePage);
    ASSERT_TRUE(DialogDriver::DragTrackbar(page, IDC_SPEAKER_LEVEL, {2}));
    ASSERT_TRUE(DialogDriver::Click(page, IDC_MICROPHONE_FROM_MIXER));
    DialogDriver::PressSheetButton(sheet, plat::IDCANCEL);
  });
  EXPECT_EQ(RunSheet(), plat::IDCANCEL);
  // The file was empty at the start, so even a section header left by Cancel would show here.
  EXPECT_EQ(ReadIni(), "");
}

}  // namespace
