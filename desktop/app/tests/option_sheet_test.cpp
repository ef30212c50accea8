// The player dialog's option sheet: its pages, where it opens, and the mode
// switch the dialog asks of itself afterwards.
#include <gtest/gtest.h>

#include "app/config_audio_page.h"
#include "app/config_volume_page.h"
#include "app/server_profile_page.h"
#include "app/tests/options_fixture.h"
#include "app/tests/trace_lines.h"
#include "app/vonsal_dlg.h"

namespace {

using namespace options_test;
using plat::DialogDriver;

class OptionSheetTest : public OptionsTest {
 protected:
  void TearDown() override {
    for (plat::Message m; plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE);) {
    }
    OptionsTest::TearDown();
  }
  // Runs the player dialog: `step` with it, then the close as the user
  // makes it, with the close timer's periods until the dialog ends.
  void RunDialog(std::function<void(CVonsalDlg&)> step, std::vector<SheetStep> sheetSteps) {
    CVonsalDlg dlg;
    driver_.Then([step](plat::Dialog& d) {
      step(static_cast<CVonsalDlg&>(d));
      DialogDriver::CloseBox(d);
    });
    for (auto& s : sheetSteps) OnSheet(s);
    for (int i = 0; i < 10; ++i) driver_.Then([](plat::Dialog&) { DialogDriver::AdvanceTime(kCloseTimerMs); });
    dlg.DoModal();
  }
  // The mode switch the dialog posted to itself, taken off its queue:
  // {message, wParam}, or {0, 0} when none.
  static std::pair<unsigned, uintptr_t> PostedSwitch(CVonsalDlg& d) {
    plat::Message m;
    if (!plat::PeekMessage(&m, d.handle(), WM_VONSAL_PLAYBACK_TELSET, WM_VONSAL_PLAYBACK_COMPUTER, plat::PM_REMOVE))
      return {0, 0};
    return {m.message, m.wParam};
  }

  app_test::TraceLines trace_;
  CVonsalApp app_;
};

TEST_F(OptionSheetTest, ShowsTheThreePagesOnTheAudioPageWithoutHelpOwnedByTheDialog) {
  WriteIni("[Audio]\nPlayback Option=Computer\n");
  plat::WindowHandle owner;
  RunDialog(
      [&](CVonsalDlg& d) {
        owner = d.handle();
        d.ShowOptions();
        // The sheet made the telephone the mode: the dialog switches to it.
        EXPECT_EQ(d.m_nPlaybackOption, 1);
        EXPECT_EQ(PostedSwitch(d), std::make_pair(WM_VONSAL_PLAYBACK_TELSET, uintptr_t(1)));
        EXPECT_EQ(PostedSwitch(d), std::make_pair(0u, uintptr_t(0)));
      },
      {[&](plat::PropertySheet& sheet) {
        EXPECT_EQ(sheet.caption(), Text(IDS_OPTIONS_CAPTION));
        EXPECT_EQ(sheet.parent(), owner);
        ASSERT_EQ(sheet.GetPageCount(), 3);
        EXPECT_TRUE(dynamic_cast<ServerProfilePage*>(sheet.GetPage(0)));
        EXPECT_TRUE(dynamic_cast<DWExConfigAudio*>(sheet.GetPage(1)));
        EXPECT_TRUE(dynamic_cast<DWExConfigVolume*>(sheet.GetPage(2)));
        EXPECT_EQ(sheet.GetActiveIndex(), kOptionsStartPage);
        EXPECT_FALSE(sheet.GetPage(0)->IsCreated());  // made when first shown
        EXPECT_EQ(sheet.flags() & plat::PSH_HASHELP, 0u);
        EXPECT_EQ(sheet.Item(plat::IDHELP), nullptr);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(sheet.GetPage(i)->flags() & plat::PSP_HASHELP, 0u) << i;
        auto& audio = Page<DWExConfigAudio>(sheet, kOptionsStartPage);
        ASSERT_TRUE(DialogDriver::Click(audio, IDC_PLAYBACK_TELSET));
        ASSERT_TRUE(DialogDriver::Type(audio, IDC_NUMBER_LIST, "5551"));
        DialogDriver::PressSheetButton(sheet, plat::IDOK);
      }});
  EXPECT_EQ(Value(settings::kAudio, "Playback Option"), "Telset");
  EXPECT_EQ(app_test::TraceLines::With("CVonsalDlg::ShowOptions()").size(), 1u);
}

TEST_F(OptionSheetTest, TheDialogFollowsTheSettingsWhateverTheSheetsResult) {
  const struct {
    const char* what;
    const char* option;
    int modeBefore;
    int button;
    int modeAfter;
    unsigned posted;
  } cases[] = {
      {"nothing changed", "Computer", 0, plat::IDCANCEL, 0, 0},
      {"telephone kept", "Telset", 1, plat::IDOK, 1, 0},
      // Changed elsewhere: even a cancelled sheet brings the dialog in line.
      {"changed outside", "Computer", 1, plat::IDCANCEL, 0, WM_VONSAL_PLAYBACK_COMPUTER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteIni(std::string("[Audio]\nTelephone Number=1\nPlayback Option=") + c.option + "\n");
    RunDialog(
        [&](CVonsalDlg& d) {
          d.m_nPlaybackOption = c.modeBefore;
          d.ShowOptions();
          EXPECT_EQ(d.m_nPlaybackOption, c.modeAfter);
          EXPECT_EQ(PostedSwitch(d).first, c.posted);
        },
        {[&](plat::PropertySheet& sheet) { DialogDriver::PressSheetButton(sheet, c.button); }});
  }
}

}  // namespace
