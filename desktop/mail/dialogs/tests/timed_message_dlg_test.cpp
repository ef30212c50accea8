/*
 * Runs the timed message dialog against a copy of the shipped resources and checks its geometry,
 * captions, text and modal result. Steps are queued on driver_ before DoModal, because DoModal
 * returns only once the dialog has ended; the queued steps inspect the open dialog and then end it
 * by a key, a click or simulated time. The rectangles below are the unmodified layout, and the
 * growth tests compare against them shifted or stretched.
 */
#include "mail/dialogs/timed_message_dlg.h"
#include "platform/process_resources.h"

#include <filesystem>
#include <fstream>

#include "mail/dialogs/tests/dialog_fixture.h"

using plat::Dialog;
using plat::DialogDriver;

namespace {

// The shipped table plus a style without an OK caption (none ships).
constexpr unsigned kNoOkStyle = 9030;

class TimedMessageDlgTest : public DialogTest {
 protected:
  // The resources are copied and extended before the base SetUp runs, so the extra style is
  // already on disk by then.
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::copy(VQ_SOURCE_ROOT "/resources", machine_ / "resources", fs::copy_options::recursive);
    // Appending keeps the shipped entries, and the leading line break starts a new entry even if
    // the file does not end with one. The temporary stream closes at the end of this statement,
    // which flushes the entry. Its second field is empty, and that is what makes a style without
    // OK.
    std::ofstream(machine_ / "resources/vqlang/en.txt", std::ios::app)
        << "\n" << kNoOkStyle << " Lumivox Player;;Close;\n";
    DialogTest::SetUp();
  }
  // Base class members are constructed first, so machine_ can be used in this initializer.
  plat_test::ScopedEnv ownResources_{"VQ_RESOURCE_DIR", machine_ / "resources"};
};

// The layout of 1108 as shipped: text 296 px wide (42 characters of the
// fixed metric), 3 lines high.
const plat::Rect kText(12, 12, 308, 51);
// Both buttons are 80 by 24 with a gap of 16; the pair spans 72 to 248 and so is centred in the
// 320 px client width.
const plat::Rect kOk(72, 62, 152, 86);
const plat::Rect kCancel(168, 62, 248, 86);

// Takes the rectangle by value, so the shared constants stay as they are.
plat::Rect Down(plat::Rect r, int by) {
  r.Offset(0, by);
  return r;
}

TEST_F(TimedMessageDlgTest, ShortMessageKeepsTheLayoutAndStyleSetsCaptions) {
  // The last argument 0 means no timer; only the queued step ends this dialog.
  CTimedMessageDlg dlg("Short.", 1028, plat::WindowHandle(), 0);
  driver_.Then([](Dialog& d) {
    EXPECT_EQ(d.caption(), "Lumivox Player");
    EXPECT_EQ(d.Item(plat::IDOK)->text(), "Yes");
    EXPECT_EQ(d.Item(plat::IDCANCEL)->text(), "No");
    EXPECT_EQ(d.ItemText(IDC_MESSAGE_TEXT), "Short.");
    EXPECT_EQ(d.Item(IDC_MESSAGE_TEXT)->rect(), kText);
    EXPECT_EQ(d.Item(plat::IDOK)->rect(), kOk);
    EXPECT_EQ(d.Item(plat::IDCANCEL)->rect(), kCancel);
    EXPECT_EQ(d.ClientRect().Height(), 96);
    DialogDriver::Click(d, plat::IDCANCEL);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDCANCEL);
}

TEST_F(TimedMessageDlgTest, LongMessageGrowsTextButtonsAndWindowAlike) {
  // Six lines of the fixed metric: 78 px where the layout has 39.
  std::string text;
  // Lines of 40 characters stay under the 42 that fit, so the height comes from the line breaks
  // alone. The last line gets no break, which could otherwise count as a seventh line.
  for (int i = 0; i < 6; ++i) text += std::string(40, 'x') + (i < 5 ? "\n" : "");
  CTimedMessageDlg dlg(text, 1024, plat::WindowHandle(), 0);
  driver_.Then([](Dialog& d) {
    // The same 39 px must appear in the text height, both button positions and the client height,
    // which becomes 135.
    const int g = 78 - 39;
    plat::Rect grown = kText;
    grown.bottom += g;
    EXPECT_EQ(d.Item(IDC_MESSAGE_TEXT)->rect(), grown);
    EXPECT_EQ(d.Item(plat::IDOK)->rect(), Down(kOk, g));
    EXPECT_EQ(d.Item(plat::IDCANCEL)->rect(), Down(kCancel, g));
    EXPECT_EQ(d.ClientRect().Height(), 96 + g);
    // Centred on the desktop with its new height.
    const plat::Rect w = d.WindowRect(), desk = plat::DesktopRect();
    // Holds only if the dialog is centred after it has grown; centring first would leave it too
    // low by half the growth.
    EXPECT_EQ(w.top, (desk.Height() - w.Height()) / 2);
    DialogDriver::PressEnter(d);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
}

TEST_F(TimedMessageDlgTest, WordsWrapInsideTheTextWidth) {
  // 20 words of 9 characters: 4 fit a 42-character line, so 5 lines.
  std::string text;
  // Four words and three spaces take 39 characters; a fifth word would need 49. Five lines of 13
  // px make 65.
  for (int i = 0; i < 20; ++i) text += (i ? " " : "") + std::string(9, 'w');
  CTimedMessageDlg dlg(text, 1024, plat::WindowHandle(), 0);
  driver_.Then([](Dialog& d) {
    EXPECT_EQ(d.Item(IDC_MESSAGE_TEXT)->rect().Height(), 39 + (65 - 39));
    DialogDriver::PressEnter(d);
  });
  dlg.DoModal();
}

TEST_F(TimedMessageDlgTest, AServersHugeTextIsShownCut) {
  const std::string text(300000, 'x');
  CTimedMessageDlg dlg(text, 1024, plat::WindowHandle(), 0);
  driver_.Then([](Dialog& d) {
    const std::string shown = d.ItemText(IDC_MESSAGE_TEXT);
    // The three dots count towards the limit: 1021 + 3 = 1024. The cut comes before measuring,
    // otherwise the window would grow for all 300000 characters.
    EXPECT_EQ(shown, std::string(1021, 'x') + "...");
    // 1024 characters at 42 a line: 25 lines of 13 px.
    EXPECT_EQ(d.Item(IDC_MESSAGE_TEXT)->rect().Height(), 25 * 13);
    DialogDriver::PressEnter(d);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
}

TEST_F(TimedMessageDlgTest, OneButtonStylesCentreTheOtherAndDecideTheResults) {
  // Either button is 80 px wide in a client area of 320, so a lone one starts at 120.
  const int centred = (320 - 80) / 2;
  struct Case {
    unsigned style;
    bool okShown, cancelShown;
    std::function<void(Dialog&)> act;
    int result;
  } cases[] = {
      // No OK caption: Cancel alone; Enter still runs OK, which answers Cancel.
      {kNoOkStyle, false, true, [](Dialog& d) { DialogDriver::PressEnter(d); }, plat::IDCANCEL},
      {kNoOkStyle, false, true, [](Dialog& d) { DialogDriver::PressEscape(d); }, plat::IDCANCEL},
      // No Cancel caption: OK alone; Esc and the close box answer OK.
      {1025, true, false, [](Dialog& d) { DialogDriver::PressEscape(d); }, plat::IDOK},
      {1025, true, false, [](Dialog& d) { DialogDriver::CloseBox(d); }, plat::IDOK},
      {1025, true, false, [](Dialog& d) { DialogDriver::PressEnter(d); }, plat::IDOK},
      // No style: no buttons; Enter answers Cancel, Esc and close box OK.
      {0, false, false, [](Dialog& d) { DialogDriver::PressEnter(d); }, plat::IDCANCEL},
      {0, false, false, [](Dialog& d) { DialogDriver::PressEscape(d); }, plat::IDOK},
      {0, false, false, [](Dialog& d) { DialogDriver::CloseBox(d); }, plat::IDOK},
      // Both buttons: each answers for itself.
      {1024, true, true, [](Dialog& d) { DialogDriver::CloseBox(d); }, plat::IDCANCEL},
      {1024, true, true, [](Dialog& d) { DialogDriver::Click(d, plat::IDOK); }, plat::IDOK},
  };
  for (auto& c : cases) {
    CTimedMessageDlg dlg("Message", c.style, plat::WindowHandle(), 0);
    // Capturing c by reference works because DoModal runs the step within the same pass of the
    // loop.
    driver_.Then([&](Dialog& d) {
      const plat::Control* ok = d.Item(plat::IDOK);
      const plat::Control* cancel = d.Item(plat::IDCANCEL);
      EXPECT_EQ(ok->visible(), c.okShown) << c.style;
      EXPECT_EQ(cancel->visible(), c.cancelShown) << c.style;
      // The position is checked only when exactly one button shows; with two they keep the layout,
      // with none there is nothing to see.
      if (c.okShown && !c.cancelShown) {
        EXPECT_EQ(ok->rect().left, centred);
      }
      if (c.cancelShown && !c.okShown) {
        EXPECT_EQ(cancel->rect().left, centred);
      }
      if (c.style == 0) {
        EXPECT_EQ(d.caption(), "Lumivox Player");  // the layout's
      }
      c.act(d);
    });
    EXPECT_EQ(dlg.DoModal(), c.result) << c.style;
  }
}

TEST_F(TimedMessageDlgTest, RestOfTheStyleIsAppendedAfterABlankLine) {
  CTimedMessageDlg withRest("Server says hello.", 1027, plat::WindowHandle(), 0);
  driver_.Then([](Dialog& d) {
    EXPECT_EQ(d.ItemText(IDC_MESSAGE_TEXT), "Server says hello.\n\nThis notice closes itself.");
    DialogDriver::PressEnter(d);
  });
  withRest.DoModal();

  // Text 7 has no ';' at all: all of it is the rest, and no button shows.
  CTimedMessageDlg noFields(std::string("Hi"), 7, plat::WindowHandle(), 0);
  driver_.Then([](Dialog& d) {
    EXPECT_EQ(d.ItemText(IDC_MESSAGE_TEXT), "Hi\n\n" + plat::LoadText(7));
    EXPECT_FALSE(d.Item(plat::IDOK)->visible());
    EXPECT_FALSE(d.Item(plat::IDCANCEL)->visible());
    DialogDriver::PressEnter(d);
  });
  EXPECT_EQ(noFields.DoModal(), plat::IDCANCEL);

  // An unsigned first argument picks the constructor that loads the message by its number.
  CTimedMessageDlg byNumber(1002u, 1024, plat::WindowHandle(), 0);
  driver_.Then([](Dialog& d) {
    EXPECT_EQ(d.ItemText(IDC_MESSAGE_TEXT), plat::LoadText(1002));
    DialogDriver::PressEnter(d);
  });
  byNumber.DoModal();
}

TEST_F(TimedMessageDlgTest, TimerEndsTheDialogAsOK) {
  CTimedMessageDlg dlg("Closing soon", 1027, plat::WindowHandle(), 10000);
  // Time advances in two steps to pin the limit: after 9999 ms the dialog must still be open, and
  // 1 ms more ends it.
  driver_.Then([](Dialog&) { DialogDriver::AdvanceTime(9999); });
  driver_.Then([](Dialog& d) {
    EXPECT_FALSE(d.Ended());
    DialogDriver::AdvanceTime(1);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
  // A zero here shows that StopTimer ran on the way out; StepsDone shows that the dialog did not
  // end before the second step.
  EXPECT_EQ(dlg.m_nTimeoutMs, 0u);
  EXPECT_TRUE(driver_.StepsDone());

  // Without an OK button the timer's OK answers Cancel.
  CTimedMessageDlg noOk("Closing soon", kNoOkStyle, plat::WindowHandle(), 500);
  driver_.Then([](Dialog&) { DialogDriver::AdvanceTime(500); });
  EXPECT_EQ(noOk.DoModal(), plat::IDCANCEL);
}

TEST_F(TimedMessageDlgTest, AnEarlyAnswerStopsTheTimer) {
  CTimedMessageDlg dlg("Closing soon", 1024, plat::WindowHandle(), 10000);
  driver_.Then([](Dialog& d) { DialogDriver::PressEscape(d); });
  EXPECT_EQ(dlg.DoModal(), plat::IDCANCEL);
  // Cancel has to stop the timer just as OK does, although no time has passed.
  EXPECT_EQ(dlg.m_nTimeoutMs, 0u);
}

}  // namespace
