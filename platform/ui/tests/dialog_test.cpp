/*
 * Checks the UI layer from layout text through live dialogs down to text measuring, drawing and
 * bitmap decoding. Dialog tests queue steps on a DialogDriver and then call DoModal, whose loop
 * runs them in order, also inside nested dialogs; TestDialog keeps the commands and timers that
 * arrive, to be compared after the loop has ended. The queue tests send messages between two
 * threads. The remaining ones feed plain values to MulDiv, MeasureText, Canvas and the DIB
 * functions.
 */
#include "platform/dialog.h"
#include "platform/process_resources.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/dialog_driver.h"
#include "platform/sync.h"
#include "platform/test_dirs.h"
#include "platform/winmath.h"
#include "layout_library.h"

using namespace plat;
using plat_test::ScopedEnv;
using plat_test::TempFolder;

namespace {

// In dialog 500 the word "group" starts a radio group, so 12 and 13 belong together and 14 stands
// alone. Radio 14 and the OK button overlap on purpose of the hit test further down. Dialog 501
// has no Cancel button and is marked visible.
const char kLayouts[] = R"(# test layouts
dialog 500 200 100 "Test \"one\""
  static -1 5 5 50 13 "Name:"
  edit 10 60 5 100 20
  check 11 5 30 80 16 "Check"
  radio 12 5 50 60 16 "A" group
  radio 13 70 50 60 16 "B"
  radio 14 5 70 60 16 "C" group
  default 1 20 70 50 20 "OK"
  button 2 80 70 50 20 "Cancel"
  button 3 140 70 50 20 "Off" disabled
end
dialog 501 100 50 "Nested" visible
  button 1 10 10 40 20 "OK"
end
)";

class HostTest : public LayoutLibraryTest {
 protected:
  HostTest() : LayoutLibraryTest(kLayouts) {}
};

// Records what reached the dialog.
class TestDialog : public Dialog {
 public:
  explicit TestDialog(unsigned id = 500, WindowHandle parent = WindowHandle()) : Dialog(id, parent) {}
  // Holds what controls such as the edit field send as well as button clicks, so tests that count
  // must filter by id and code.
  std::vector<std::pair<int, unsigned>> commands;
  std::vector<uintptr_t> timers;
  std::string name;
  std::function<void(TestDialog&)> onTimer;

 protected:
  void DoDataExchange(DataExchange& dx) override { dx.Text(10, name); }
  // False leaves the command unhandled, so that IDOK and IDCANCEL still end the dialog.
  bool OnCommand(int id, unsigned code) override {
    commands.push_back({id, code});
    return false;
  }
  void OnTimer(uintptr_t id) override {
    timers.push_back(id);
    if (onTimer) onTimer(*this);
  }
};

TEST_F(HostTest, LayoutBuildsControlsAndGeometry) {
  DialogDriver driver;
  TestDialog dlg;
  driver.Then([](Dialog& d) {
    EXPECT_EQ(d.caption(), "Test \"one\"");
    EXPECT_EQ(d.ClientRect(), Rect(0, 0, 200, 100));
    // The client area keeps the layout's size; the frame is added outside it, a border on both
    // sides and below and kFrameTop above.
    EXPECT_EQ(d.WindowRect().Width(), 200 + 2 * kFrameBorder);
    EXPECT_EQ(d.WindowRect().Height(), 100 + kFrameTop + kFrameBorder);
    ASSERT_NE(d.Item(10), nullptr);
    // The layout gives a position and a size, Rect holds edges: 60 + 100 = 160 and 5 + 20 = 25.
    EXPECT_EQ(d.Item(10)->rect(), Rect(60, 5, 160, 25));
    EXPECT_EQ(d.Item(-1)->text(), "Name:");
    EXPECT_FALSE(d.Item(3)->enabled());
    EXPECT_EQ(d.DefaultId(), IDOK);
    EXPECT_TRUE(d.IsVisible());
    // OnInitDialog answered true: the first control that takes the focus.
    EXPECT_EQ(d.FocusId(), 10);
    DialogDriver::PressEscape(d);
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_TRUE(driver.StepsDone());
  EXPECT_FALSE(dlg.IsCreated());
}

TEST_F(HostTest, LayoutErrorsNameTheLine) {
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"dialog 1 10 10 \"x\"\nedit 5 0 0 10\nend\n", ":2:"},
      {"dialog 1 10 10 \"x\"\n", "no \"end\""},
      {"edit 5 0 0 10 10\n", "outside a dialog"},
      {"dialog 1 10 10 \"x\"\nslider 5 0 0 10 10\nend\n", "unknown control kind"},
      {"dialog 1 10 10 \"x\nend\n", "unterminated"},
      {"dialog 1 10 10 \"x\"\nend\ndialog 1 10 10 \"y\"\nend\n", "twice"},
      {"dialog 1 10 10 \"x\"\nedit 5 0 0 10 10 sparkly\nend\n", "unknown control flag"},
      // A kind's own flags belong to that kind.
      {"dialog 1 10 10 \"x\"\ntrackbar 5 0 0 10 10 sort\nend\n", "unknown control flag"},
      {"dialog 99999 10 10 \"x\"\nend\n", ":1:"},
  };
  for (const auto& c : cases) {
    std::map<unsigned, DialogLayout> layouts;
    std::string error;
    EXPECT_FALSE(ParseDialogLayouts(c.text, "f", &layouts, &error)) << c.text;
    // Each message must hold the listed fragment; ":2:" is the line number of the faulty line.
    EXPECT_NE(error.find(c.why), std::string::npos) << c.text << " -> " << error;
    // Nothing may be left behind by a failed parse, not even the first dialog of the "twice" case,
    // which was complete before the error.
    EXPECT_TRUE(layouts.empty());
  }
  std::string error;
  EXPECT_FALSE(LoadDialogLayout(module_, 999, &error));
  EXPECT_NE(error.find("999"), std::string::npos);
  // With no layout to build from, DoModal answers -1 at once instead of entering its loop.
  TestDialog missing(999);
  EXPECT_EQ(missing.DoModal(), -1);
}

TEST_F(HostTest, KeysClicksAndCloseBoxReachTheDialog) {
  struct Case {
    std::function<void(Dialog&)> act;
    int result;
  } cases[] = {
      {[](Dialog& d) { DialogDriver::PressEnter(d); }, IDOK},
      {[](Dialog& d) { DialogDriver::PressEscape(d); }, IDCANCEL},
      {[](Dialog& d) { DialogDriver::CloseBox(d); }, IDCANCEL},
      {[](Dialog& d) { EXPECT_TRUE(DialogDriver::Click(d, IDCANCEL)); }, IDCANCEL},
      // Enter presses the focused push button.
      {[](Dialog& d) { d.SetFocus(IDCANCEL); DialogDriver::PressEnter(d); }, IDCANCEL},
  };
  for (auto& c : cases) {
    DialogDriver driver;
    TestDialog dlg;
    driver.Then(c.act);
    EXPECT_EQ(dlg.DoModal(), c.result);
    // Shows that the action itself ended the dialog, not the driver for want of further steps.
    EXPECT_EQ(driver.GaveUp(), 0);
  }
}

// The mouse as a front end reports it: a press and a release at client
// points, the release clicking only the control the press began on.
TEST_F(HostTest, MousePressesFocusAndReleasesOverTheSameControlClick) {
  struct Case {
    const char* what;
    Point down, up;
    // Focus starts on edit 10. A disabled button and a label leave it there, while a press on an
    // enabled control moves it even if the release clicks nothing.
    int focus;  // afterwards
    std::vector<std::pair<int, unsigned>> commands;
    int check;  // of 11
  } cases[] = {
      {"a check box", {10, 35}, {12, 37}, 11, {{11, BN_CLICKED}}, BST_CHECKED},
      {"released beside it", {10, 35}, {150, 35}, 11, {}, BST_UNCHECKED},
      {"a disabled button", {150, 75}, {150, 75}, 10, {}, BST_UNCHECKED},
      {"a label lets it through", {10, 10}, {10, 10}, 10, {}, BST_UNCHECKED},
      {"from Cancel onto OK", {85, 75}, {68, 80}, IDCANCEL, {}, BST_UNCHECKED},
      {"a radio button", {10, 55}, {10, 55}, 12, {{12, BN_CLICKED}}, BST_UNCHECKED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DialogDriver driver;
    TestDialog dlg;
    driver.Then([&](Dialog& d) {
      // Send handles the message before it returns, so the checks below see its effect.
      d.Send(WM_LBUTTONDOWN, MK_LBUTTON, MakePointParam(c.down.x, c.down.y));
      d.Send(WM_LBUTTONUP, 0, MakePointParam(c.up.x, c.up.y));
      EXPECT_EQ(d.FocusId(), c.focus);
      EXPECT_EQ(d.ItemAs<CheckBox>(11)->check(), c.check);
      // 7 is no button's id in the layout, so a press that wrongly ended the dialog would give
      // another result.
      d.EndDialog(7);
    });
    EXPECT_EQ(dlg.DoModal(), 7);
    EXPECT_EQ(dlg.commands, c.commands);
  }
  // A click on OK ends the dialog as the button does.
  DialogDriver driver;
  TestDialog dlg;
  driver.Then([](Dialog& d) {
    // OK spans x 20 to 70 and radio 14 spans 5 to 65, both from y 70. A point at 68 is therefore
    // on OK alone, while (25, 75) lies in both and goes to the radio button, which comes first in
    // the layout.
    EXPECT_EQ(d.ControlAt(Point{68, 80}), d.Item(IDOK));
    EXPECT_EQ(d.ControlAt(Point{25, 75}), d.Item(14));  // the radio button above it
    d.Send(WM_LBUTTONDOWN, MK_LBUTTON, MakePointParam(68, 80));
    d.Send(WM_LBUTTONUP, 0, MakePointParam(68, 80));
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
}

TEST_F(HostTest, HiddenAndDisabledControlsTakeNoInput) {
  DialogDriver driver;
  TestDialog dlg;
  driver.Then([&](Dialog& d) {
    EXPECT_FALSE(DialogDriver::Click(d, 3));  // disabled
    // Hiding must block input just as disabling does: the click is refused and the check state
    // stays.
    d.Item(11)->Show(false);
    EXPECT_FALSE(DialogDriver::Click(d, 11));
    EXPECT_EQ(d.ItemAs<CheckBox>(11)->check(), BST_UNCHECKED);
    d.Item(10)->Enable(false);
    EXPECT_FALSE(DialogDriver::Type(d, 10, "x"));
    d.Item(IDCANCEL)->Enable(false);
    DialogDriver::PressEscape(d);  // a disabled Cancel is not pressed
    EXPECT_FALSE(d.Ended());
    // OK is still enabled, so Enter ends the dialog after the refused Escape.
    DialogDriver::PressEnter(d);
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  for (auto& c : dlg.commands) EXPECT_NE(c.first, 3);
}

TEST_F(HostTest, EditLimitRefusesWithMaxTextAndExchangeReadsBack) {
  DialogDriver driver;
  TestDialog dlg;
  dlg.name = "preset";
  driver.Then([&](Dialog& d) {
    EXPECT_EQ(d.ItemText(10), "preset");
    Edit* e = d.ItemAs<Edit>(10);
    // Selects the whole preset text, so the first typed character replaces it. The six letters
    // then fill the limit of 4 and the last two are refused.
    e->SetSel(0, -1);
    e->LimitText(4);
    EXPECT_TRUE(DialogDriver::Type(d, 10, "abcdef"));
    EXPECT_EQ(e->text(), "abcd");
    DialogDriver::Type(d, 10, "\b\bX");
    EXPECT_EQ(e->text(), "abX");
    DialogDriver::PressEnter(d);
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  int maxText = 0, changes = 0;
  for (auto& c : dlg.commands) {
    if (c.first == 10 && c.second == EN_MAXTEXT) ++maxText;
    if (c.first == 10 && c.second == EN_CHANGE) ++changes;
  }
  EXPECT_EQ(maxText, 2);  // "e" and "f"
  // Four letters accepted, two backspaces and the X. Loading "preset" at the start adds nothing to
  // the count.
  EXPECT_EQ(changes, 4 + 2 + 1);
  // OK ran the data exchange in the other direction, from the edit field into the member.
  EXPECT_EQ(dlg.name, "abX");
}

// An on-screen field hands over its whole new text: held to the limit as
// typed characters are, a character of several bytes never cut in two.
TEST_F(HostTest, AFieldsWholeEditIsHeldToTheLimitAndTold) {
  struct Case {
    const char* start;
    // Counted in bytes, 0 for no limit. With 4, "a" and one é take 3 bytes; the second é would
    // need 5, so it is dropped whole and the text stays at 3.
    size_t limit;
    bool readOnly;
    // The field's entire text after the user's change, not just what was added.
    const char* now;
    const char* text;
    int changes, maxTexts;
  };
  const Case cases[] = {
      {"143", 0, false, "23143", "23143", 1, 0},
      {"12", 5, false, "123456789", "12345", 1, 1},             // a long paste
      {"12345", 5, false, "123456", "12345", 0, 1},             // one key too many
      {"a", 4, false, "a\xC3\xA9\xC3\xA9", "a\xC3\xA9", 1, 1},  // "aéé": one é fits
      {"abcdef", 3, false, "abcde", "abcde", 1, 0},             // over by code: deleting is fine
      {"fixed", 0, true, "fixedx", "fixed", 0, 0},
  };
  for (const Case& c : cases) {
    DialogDriver driver;
    TestDialog dlg;
    driver.Then([&](Dialog& d) {
      Edit* e = d.ItemAs<Edit>(10);
      // Set before the limit, so a text may start out longer than the limit, as "abcdef" does with
      // 3. An edit that shortens it is then accepted though 5 is still over.
      e->SetText(c.start);
      e->LimitText(c.limit);
      e->SetReadOnly(c.readOnly);
      e->UserEdit(c.now, 1, 1);
      EXPECT_EQ(e->text(), c.text) << c.now;
      DialogDriver::PressEnter(d);
    });
    dlg.DoModal();
    // SetText above sends no EN_CHANGE: the rows where the edit is refused expect 0.
    int changes = 0, maxTexts = 0;
    for (auto& cmd : dlg.commands) {
      if (cmd.first == 10 && cmd.second == EN_CHANGE) ++changes;
      if (cmd.first == 10 && cmd.second == EN_MAXTEXT) ++maxTexts;
    }
    EXPECT_EQ(changes, c.changes) << c.now;
    EXPECT_EQ(maxTexts, c.maxTexts) << c.now;
  }
}

TEST_F(HostTest, CheckBoxesToggleAndRadiosStayInTheirGroup) {
  DialogDriver driver;
  TestDialog dlg;
  driver.Then([&](Dialog& d) {
    DialogDriver::Click(d, 11);
    EXPECT_EQ(d.ItemAs<CheckBox>(11)->check(), BST_CHECKED);
    DialogDriver::Click(d, 11);
    EXPECT_EQ(d.ItemAs<CheckBox>(11)->check(), BST_UNCHECKED);
    // Clicked first, so that the clicks on 12 and 13 would clear it if the groups ran together.
    DialogDriver::Click(d, 14);
    DialogDriver::Click(d, 12);
    DialogDriver::Click(d, 13);
    EXPECT_EQ(d.ItemAs<CheckBox>(12)->check(), BST_UNCHECKED);
    EXPECT_EQ(d.ItemAs<CheckBox>(13)->check(), BST_CHECKED);
    EXPECT_EQ(d.ItemAs<CheckBox>(14)->check(), BST_CHECKED);  // its own group
    DialogDriver::PressEscape(d);
  });
  dlg.DoModal();
  ASSERT_GE(dlg.commands.size(), 5u);
  EXPECT_EQ(dlg.commands[0], std::make_pair(11, BN_CLICKED));
}

// AdvanceTime moves the driver's clock, so no real waiting is involved. The counts are checked in
// the following step, after the modal loop has had its turn to deliver the timers.
TEST_F(HostTest, TimersFireByTheTickClockAtTheirPeriod) {
  DialogDriver driver;
  TestDialog dlg;
  std::vector<uint32_t> firedAt;
  // Notes the clock at delivery, which shows that a late timer is handled at the time reached, 99,
  // and not back-dated to when it was due.
  dlg.onTimer = [&](TestDialog&) { firedAt.push_back(DialogDriver::Now()); };
  driver.Then([&](Dialog& d) {
    EXPECT_EQ(d.SetTimer(7, 100), 7u);
    EXPECT_EQ(d.SetTimer(8, 0), 8u);  // raised to the minimum
    DialogDriver::AdvanceTime(99);
  });
  driver.Then([&](Dialog& d) {
    // 99 ms: only timer 8 (10 ms), once: missed periods do not pile up.
    EXPECT_EQ(dlg.timers, std::vector<uintptr_t>{8});
    d.KillTimer(8);
    DialogDriver::AdvanceTime(1);
  });
  driver.Then([&](Dialog&) {
    EXPECT_EQ(dlg.timers, (std::vector<uintptr_t>{8, 7}));
    // The clock goes from 100 to 350. Timer 7 was due at 200 and at 300 but fires once, which
    // makes three calls with the two before.
    DialogDriver::AdvanceTime(250);
  });
  driver.Then([&](Dialog& d) {
    EXPECT_EQ(dlg.timers.size(), 3u);
    EXPECT_TRUE(d.KillTimer(7));
    EXPECT_FALSE(d.KillTimer(7));
    // Ten periods pass after the kill, and the count must stay at 3.
    DialogDriver::AdvanceTime(1000);
  });
  driver.Then([&](Dialog& d) {
    EXPECT_EQ(dlg.timers.size(), 3u);
    d.EndDialog(5);
  });
  EXPECT_EQ(dlg.DoModal(), 5);
  EXPECT_EQ(firedAt[0], DialogDriver::kStartTick + 99);
}

// The first step does not return until the nested dialog has closed, so the second one runs in the
// middle of it. Swapping the two would run the checks for dialog 501 against dialog 500.
TEST_F(HostTest, NestedModalLoopsAndTheOwnerIsDisabledMeanwhile) {
  DialogDriver driver;
  TestDialog outer;
  int inner = 0;
  driver.Then([&](Dialog& d) {
    TestDialog nested(501, d.handle());
    inner = nested.DoModal();  // the next step runs in the nested loop
    // By the time the nested DoModal returns, its owner must be enabled again, or the Enter below
    // would have nothing to act on.
    EXPECT_TRUE(d.IsEnabled());
    DialogDriver::PressEnter(d);
  });
  driver.Then([&](Dialog& d) {
    EXPECT_EQ(d.layoutId(), 501u);
    Window* owner = Window::FromHandle(d.owner());
    ASSERT_NE(owner, nullptr);
    EXPECT_FALSE(owner->IsEnabled());
    // Centred over its owner.
    d.CenterWindow();
    // Half the difference in size goes on either side, measured on the whole windows with their
    // frames.
    const Rect o = owner->WindowRect(), n = d.WindowRect();
    EXPECT_EQ(n.left, o.left + (o.Width() - n.Width()) / 2);
    EXPECT_EQ(n.top, o.top + (o.Height() - n.Height()) / 2);
    DialogDriver::PressEscape(d);  // no Cancel button: IDCANCEL all the same
  });
  EXPECT_EQ(outer.DoModal(), IDOK);
  EXPECT_EQ(inner, IDCANCEL);
}

// A test that forgets to close its dialog fails with kGaveUp instead of blocking the run.
TEST_F(HostTest, ADriverWithoutStepsEndsTheDialogInsteadOfHanging) {
  DialogDriver driver;
  TestDialog dlg;
  EXPECT_EQ(dlg.DoModal(), DialogDriver::kGaveUp);
  EXPECT_EQ(driver.GaveUp(), 1);
}

TEST_F(HostTest, QuitEndsTheModalLoopAndStaysPosted) {
  DialogDriver driver;
  TestDialog dlg;
  // The quit is meant for the whole thread: this loop ends with -1 but must leave WM_QUIT for the
  // loops outside it.
  driver.Then([](Dialog&) { PostQuitMessage(3); });
  EXPECT_EQ(dlg.DoModal(), -1);
  Message m;
  // Taking the message out also keeps it from ending the loop of a later test on the same thread.
  ASSERT_TRUE(PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 3u);
}

TEST_F(HostTest, ModelessDialogRunsByPumpAndPaintsItsBackground) {
  DialogDriver driver;
  TestDialog dlg(501);
  ASSERT_TRUE(dlg.Create());
  EXPECT_TRUE(dlg.IsVisible());  // its layout says "visible"
  // Post puts the command in the queue, so nothing has arrived until Pump runs. 42 is no control
  // of the layout, which shows that the id is passed on as given.
  ASSERT_TRUE(dlg.Post(WM_COMMAND, MakeCommandParam(42, BN_CLICKED), 0));
  EXPECT_TRUE(dlg.commands.empty());
  DialogDriver::Pump();
  ASSERT_EQ(dlg.commands.size(), 1u);
  EXPECT_EQ(dlg.commands[0].first, 42);
  EXPECT_FALSE(dlg.NeedsPaint());
  // Pump has painted too. The point (5, 5) lies outside the button, which starts at (10, 10), so
  // it shows the bare background.
  EXPECT_EQ(dlg.surface().Pixel(5, 5), kDialogFaceColor);
  DialogDriver::PressEnter(dlg);
  EXPECT_TRUE(dlg.Ended());
  EXPECT_FALSE(dlg.IsVisible());
}

TEST(UiQueueSendTest, SendRunsOnTheWindowsThreadAndAnswers) {
  // 0 stands for "not ready"; the main thread spins until the window's value appears.
  std::atomic<uint32_t> target{0};
  std::atomic<bool> stop{false};
  std::thread::id handlerThread;
  std::thread owner([&] {
    WindowHandle w = CreateWindowHandle();
    SetWindowHandler(w, [&](const Message& m) -> intptr_t {
      handlerThread = std::this_thread::get_id();
      return intptr_t(m.wParam * 2);
    });
    // Stored after the handler is in place, so the main thread cannot send to a window that would
    // not answer yet.
    target = w.value();
    while (!stop) WaitMessage(20);
    // The window is destroyed by the thread that made it, before join returns, so the last
    // SendMessage finds it gone and gets 0.
    DestroyWindowHandle(w);
  });
  while (!target) std::this_thread::yield();
  WindowHandle w = WindowHandle::FromValue(target);
  EXPECT_EQ(SendMessage(w, WM_USER, 21, 0), 42);
  // Has to come before join: a joined std::thread reports an empty id.
  EXPECT_EQ(handlerThread, owner.get_id());
  stop = true;
  owner.join();
  EXPECT_EQ(SendMessage(w, WM_USER, 21, 0), 0);  // gone
}

// The main thread sends and waits; the other thread's handler sends back to the main thread before
// it answers. This ends only if a waiting sender still handles messages sent to its own windows.
TEST(UiQueueSendTest, TwoThreadsSendingToEachOtherDoNotLockUp) {
  WindowHandle mine = CreateWindowHandle();
  std::atomic<uint32_t> theirs{0};
  SetWindowHandler(mine, [](const Message& m) -> intptr_t { return intptr_t(m.wParam + 1); });
  std::atomic<intptr_t> inner{0};
  std::thread other([&] {
    WindowHandle w = CreateWindowHandle();
    SetWindowHandler(w, [&](const Message&) -> intptr_t {
      inner = SendMessage(mine, WM_USER, 1, 0);  // back to the waiting sender
      return 7;
    });
    theirs = w.value();
    // At most 500 waits of 20 ms, so a failure ends after about ten seconds and does not leave the
    // thread running. The test for a non-zero inner works because the answer expected is 1 + 1 =
    // 2.
    for (int i = 0; i < 500 && !inner; ++i) WaitMessage(20);
    DestroyWindowHandle(w);
  });
  while (!theirs) std::this_thread::yield();
  EXPECT_EQ(SendMessage(WindowHandle::FromValue(theirs), WM_USER, 0, 0), 7);
  other.join();
  EXPECT_EQ(inner, 2);
  DestroyWindowHandle(mine);
}

// Halves round away from zero: 1 * 1 / 2 gives 1 and -5 * 1 / 2 gives -3. The product is formed
// wider than 32 bits, so 65536 * 65536 / 4 comes out right. A zero divisor and a result that does
// not fit both give -1, which a caller cannot tell from a true -1.
TEST(MulDivTest, RoundsAndRefuses) {
  const struct {
    int a, b, c, want;
  } cases[] = {
      {100, 0, 0, -1},          {100, 50, 0, -1},        {100, 0, 200, 0},
      {100, 1, 3, 33},          {100, 2, 3, 67},         {1, 1, 2, 1},
      {-1, 1, 2, -1},           {3, 1, -2, -2},          {-5, 1, 2, -3},
      {100, 512, 1024, 50},     {100, 1023, 1024, 100},  {0x7FFFFFFF, 2, 2, 0x7FFFFFFF},
      {0x7FFFFFFF, 3, 2, -1},   {65536, 65536, 1, -1},   {65536, 65536, 4, 0x40000000},
      {-0x7FFFFFFF - 1, 1, 1, -0x7FFFFFFF - 1},          {100, 7, 7, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MulDiv(c.a, c.b, c.c), c.want) << c.a << "*" << c.b << "/" << c.c;
}

// The default font counts 7 px per character and 13 px per line, so "hello" is 35 wide. A line
// break takes no width: "a\nbb" on a single line is 21. Empty text still counts as one line.
TEST(TextMeasureTest, FixedMetricBreaksWordsAndLines) {
  const struct {
    const char* text;
    int width;
    unsigned format;
    int lines, widest;
  } cases[] = {
      {"hello", 100, 0, 1, 35},
      {"a\nbb\r\nccc", 100, 0, 3, 21},
      {"a\nbb", 100, DT_SINGLELINE, 1, 21},
      {"aaa bbb ccc", 50, DT_WORDBREAK, 2, 49},  // "aaa bbb" = 49 fits, "ccc" wraps
      {"aaa bbb ccc", 48, DT_WORDBREAK, 3, 21},
      {"abcdefghij", 35, DT_WORDBREAK, 1, 70},                   // a long word overflows
      {"abcdefghij", 35, DT_WORDBREAK | DT_EDITCONTROL, 2, 35},  // or breaks
      {"", 100, DT_WORDBREAK, 1, 0},
  };
  for (const auto& c : cases) {
    // Starts away from the origin and with no height, to show that measuring moves the right and
    // bottom edges and leaves left and top alone.
    Rect r(10, 20, 10 + c.width, 20);
    int h = MeasureText(c.text, &r, c.format | DT_CALCRECT, StockFont::kDefaultGui);
    EXPECT_EQ(h, 13 * c.lines) << c.text;
    EXPECT_EQ(r, Rect(10, 20, 10 + c.widest, 20 + 13 * c.lines)) << c.text;
  }
  Rect r(0, 0, 0, 0);
  // The system font uses 8 by 16 px cells: two lines make 32, two characters 16. The zero width
  // does not matter, as no word breaking was asked for.
  EXPECT_EQ(MeasureText("ab\ncd", &r, DT_CALCRECT, StockFont::kSystem), 32);
  EXPECT_EQ(r.right, 16);
}

TEST(CanvasTest, TextIsAlignedAndClippedToItsRectangle) {
  Surface s(100, 40, Rgb(0, 0, 64));
  Canvas dc(&s);
  dc.SelectFont(StockFont::kDefaultGui);
  // Each text gets a colour of its own, so Find can give the bounds of just what that call drew.
  dc.SetTextColor(Rgb(1, 2, 3));
  dc.SetBkTransparent(true);
  Rect right(0, 0, 100, 13);
  dc.DrawText("ab", &right, DT_RIGHT);
  // Two 7 px cells ending at 100; each block 1 px in from both sides.
  EXPECT_EQ(s.Find(Rgb(1, 2, 3)), Rect(87, 2, 99, 11));
  Rect clipped(0, 20, 100, 25);  // shorter than a line
  dc.SetTextColor(Rgb(4, 5, 6));
  dc.DrawText("x", &clipped, DT_LEFT);
  // Unclipped, the block would run from 22 to 31, as 2 to 11 above; the rectangle cuts it off at
  // 25.
  EXPECT_EQ(s.Find(Rgb(4, 5, 6)), Rect(1, 22, 6, 25));
  EXPECT_EQ(s.Pixel(0, 30), Rgb(0, 0, 64));
}

// A packed DIB: header, table, bits.
std::string MakeDib(int32_t w, int32_t h, uint16_t bits, uint32_t used, uint32_t tableEntries,
                    size_t bitBytes, uint32_t headerSize = 40) {
  // Zero-filled, so fields not set below, such as the compression at offset 16, read as 0. The
  // colours used and the entries really written are separate arguments, so that a test can make
  // them disagree. A header shorter than 36 bytes would not hold the last field written.
  std::string d(headerSize, '\0');
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&d[at], &v, 4); };
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&d[at], &v, 2); };
  put32(0, headerSize);
  put32(4, uint32_t(w));
  put32(8, uint32_t(h));
  put16(12, 1);
  put16(14, bits);
  put32(32, used);
  for (uint32_t i = 0; i < tableEntries; ++i) {
    // Entry i has blue i, green 2i and red 3i, cut to a byte. Entry 1 is therefore Rgb(3, 2, 1),
    // and a swap of channels shows.
    d += char(i & 0xFF);        // blue
    d += char((i * 2) & 0xFF);  // green
    d += char((i * 3) & 0xFF);  // red
    d += '\0';
  }
  d += std::string(bitBytes, '\x01');
  return d;
}

// With no colours used given, depths up to 8 have a full table of 2 to the power of the depth; a
// given count such as 12 replaces that. At 24 bits a table exists only if a count is given.
TEST(DibTest, PaletteCountsFollowBitDepthAndColoursUsed) {
  const struct {
    uint16_t bits;
    uint32_t used;
    uint32_t want;
    bool palette;
  } cases[] = {
      {1, 0, 2, true}, {4, 0, 16, true}, {8, 0, 256, true}, {8, 12, 12, true},
      {24, 0, 0, false}, {24, 5, 5, true}, {32, 0, 0, false},
  };
  for (const auto& c : cases) {
    std::string d = MakeDib(4, 2, c.bits, c.used, c.want, 64);
    // A value no case expects, so the test sees that the count is written even when there is no
    // palette.
    uint32_t count = 99;
    auto pal = CreateDIBPalette(reinterpret_cast<const uint8_t*>(d.data()), d.size(), &count);
    EXPECT_EQ(count, c.want) << c.bits;
    ASSERT_EQ(pal.has_value(), c.palette) << c.bits;
    if (pal) {
      EXPECT_EQ(pal->version, 0x300);
      ASSERT_EQ(pal->entries.size(), c.want);
      // The last entry is the one that goes wrong if entries are read at the wrong spacing. For
      // 256 entries its blue is 255 and its red 765 cut to a byte, 253.
      const PaletteEntry& e = pal->entries[c.want - 1];
      EXPECT_EQ(e.blue, uint8_t(c.want - 1));
      EXPECT_EQ(e.red, uint8_t((c.want - 1) * 3));
      EXPECT_EQ(e.flags, 0);
    }
    EXPECT_NE(DecodeDib(reinterpret_cast<const uint8_t*>(d.data()), d.size()), nullptr) << c.bits;
  }
}

TEST(DibTest, DecodesRowsBottomUpAndTopDown) {
  // 2 x 2, 24 bits: bottom-up rows of 8 bytes (6 + padding).
  std::string d = MakeDib(2, 2, 24, 0, 0, 0);
  // Pixels are stored as blue, green, red, and rows are padded to a multiple of four bytes, hence
  // the two zeros after six bytes.
  const unsigned char rows[] = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
  d.append(reinterpret_cast<const char*>(rows), sizeof rows);
  auto s = DecodeDib(reinterpret_cast<const uint8_t*>(d.data()), d.size());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Pixel(0, 1), Rgb(3, 2, 1));   // first stored row is the bottom
  EXPECT_EQ(s->Pixel(1, 0), Rgb(12, 11, 10));
  // A negative height means the first stored row is the top one. The same bytes now give the first
  // pixel at (0, 0) instead of (0, 1).
  int32_t negative = -2;
  std::memcpy(&d[8], &negative, 4);
  s = DecodeDib(reinterpret_cast<const uint8_t*>(d.data()), d.size());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Pixel(0, 0), Rgb(3, 2, 1));
  // A 4-bit index beyond a short table reads black.
  std::string p = MakeDib(2, 1, 4, 2, 2, 0);
  // The high half of the byte is the left pixel. Index 1 is the last entry of the two-entry table,
  // and 15 lies beyond it.
  p += "\x1F";  // pixel 0 = 1, pixel 1 = 15
  p += std::string(3, '\0');
  s = DecodeDib(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Pixel(0, 0), Rgb(3, 2, 1));
  EXPECT_EQ(s->Pixel(1, 0), Rgb(0, 0, 0));
}

TEST(DibTest, CraftedBitmapsAreRefusedWithoutOverreading) {
  // The block contradicts its header in different ways. For instance, 8 bits with no count needs
  // 256 table entries where 10 are present, and 100 x 100 at 24 bits needs 30000 bytes where 100
  // are present. The height 0x80000000 has no positive counterpart in 32 bits.
  const struct {
    const char* name;
    std::string dib;
  } cases[] = {
      {"short header", std::string(20, '\0')},
      {"header size past the block", [] { auto d = MakeDib(2, 2, 8, 0, 256, 8); uint32_t v = 0x7FFFFFFF; std::memcpy(&d[0], &v, 4); return d; }()},
      {"colour table past the end", MakeDib(2, 2, 8, 0, 10, 0)},
      {"huge colours used", MakeDib(2, 2, 8, 0x40000000, 4, 8)},
      {"bits past the end", MakeDib(100, 100, 24, 0, 0, 100)},
      {"zero width", MakeDib(0, 2, 24, 0, 0, 64)},
      {"height overflow", MakeDib(1, int32_t(0x80000000u), 24, 0, 0, 64)},
      {"width too large", MakeDib(0x7FFFFFFF, 1, 1, 0, 2, 64)},
      {"bad depth", MakeDib(2, 2, 7, 0, 0, 64)},
      {"compressed", [] { auto d = MakeDib(2, 2, 8, 0, 256, 16); d[16] = 1; return d; }()},
  };
  for (const auto& c : cases) {
    // An exact-size copy, so ASan sees any read past the block.
    std::vector<uint8_t> exact(c.dib.begin(), c.dib.end());
    std::string error;
    EXPECT_EQ(DecodeDib(exact.data(), exact.size(), &error), nullptr) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    // Called for the way it reads the block; its result is not checked. The count pointer may be
    // null.
    CreateDIBPalette(exact.data(), exact.size(), nullptr);
  }
  std::string dib;
  EXPECT_FALSE(BmpFileToDib("BM", &dib));
  // A file header is 14 bytes: "BM" and 12 more, with the offset of the pixel bits at byte 10. The
  // offset written below points far beyond the end, so the file must be refused although the DIB
  // behind it is sound.
  std::string file = "BM" + std::string(12, '\0') + MakeDib(2, 2, 24, 0, 0, 16);
  uint32_t off = 0xFFFFFF;
  std::memcpy(&file[10], &off, 4);
  EXPECT_FALSE(BmpFileToDib(file, &dib));
}

TEST(DibTest, BmpFilesRoundTrip) {
  Surface s(3, 2, Rgb(10, 20, 30));
  // One odd pixel in a corner, with three different channels, shows a flipped row order, mirrored
  // columns or swapped colours. The width of 3 makes rows of 9 bytes, so padding is exercised too.
  s.SetPixel(2, 1, Rgb(200, 100, 50));
  std::string file = EncodeBmp24(s), dib;
  ASSERT_TRUE(BmpFileToDib(file, &dib));
  auto back = DecodeDib(reinterpret_cast<const uint8_t*>(dib.data()), dib.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Width(), 3);
  EXPECT_EQ(back->Pixel(0, 0), Rgb(10, 20, 30));
  EXPECT_EQ(back->Pixel(2, 1), Rgb(200, 100, 50));
}

}  // namespace
