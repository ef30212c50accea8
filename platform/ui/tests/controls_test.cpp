/*
 * Drives controls, menus and property sheets through their public calls and checks both the
 * resulting state and the notifications their owner gets. The simpler tests build a control or
 * menu by itself; the others queue a step with Then, and DoModal runs it inside the dialog's own
 * loop, where DialogDriver plays the user. Recorder and Page turn what reaches them into lines of
 * text, so a whole sequence can be compared at once. A step must be queued before DoModal and has
 * to end the dialog, and the log is cleared after setup so that it holds just the actions under
 * test.
 */
#include "platform/controls.h"

#include <gtest/gtest.h>

#include "platform/dialog.h"
#include "platform/dialog_driver.h"
#include "platform/menu.h"
#include "platform/process_resources.h"
#include "platform/property_sheet.h"
#include "platform/test_dirs.h"
#include "layout_library.h"

using namespace plat;

namespace {

// Control lines give the id, then x, y, width and height. Lists 40 and 41 share one rectangle, so
// the tests must address them by id and not by a point. 710 and 711 are the pages of the property
// sheets; their edits have different ids, 10 and 12.
const char kLayouts[] = R"(dialog 700 300 200 "Controls"
  trackbar 20 5 5 200 20 autoticks
  trackbar 21 5 30 20 100 vertical
  combo 30 5 140 100 20
  droplist 31 110 140 100 20 sort
  list 40 100 30 150 100
  list 41 100 30 150 100 single
  default 1 250 170 40 20 "OK"
  button 2 200 170 40 20 "Cancel"
end
dialog 710 100 80 "One"
  edit 10 5 5 80 20
end
dialog 711 150 100 "Two"
  edit 12 5 5 80 20
end
)";

// The driver is a member so that it exists before a test body queues its steps and outlives the
// dialogs declared in that body.
class ControlsTest : public LayoutLibraryTest {
 protected:
  ControlsTest() : LayoutLibraryTest(kLayouts) {}
  DialogDriver driver_;
};

// Notes what reaches the dialog, one line each.
class Recorder : public Dialog {
 public:
  Recorder() : Dialog(700, WindowHandle()) {}
  std::vector<std::string> log;
  // Called right after the command is logged, while the control is still in the middle of its
  // notification, so a test can look at the control's state at that moment.
  std::function<void(unsigned code)> onCommand;
  std::function<bool(CommandUi&)> onUpdate;

 protected:
  // Returning false leaves the command unhandled, so the dialog's own treatment of it still
  // applies.
  bool OnCommand(int id, unsigned code) override {
    log.push_back("command " + std::to_string(id) + " " + std::to_string(code));
    if (onCommand) onCommand(code);
    return false;
  }
  void OnHScroll(unsigned code, unsigned pos, Control* bar) override { Scroll("h", code, pos, bar); }
  void OnVScroll(unsigned code, unsigned pos, Control* bar) override { Scroll("v", code, pos, bar); }
  // The header must be the start of a ListViewNotify, which holds for the list controls of layout
  // 700. A code other than LVN_ITEMCHANGED or NM_CLICK is written as "dblclk", so a test that
  // provokes further codes has to extend this first.
  bool OnNotify(const NotifyHeader& h, intptr_t*) override {
    const auto& n = reinterpret_cast<const ListViewNotify&>(h);
    std::string what = h.code == LVN_ITEMCHANGED ? "changed" : h.code == NM_CLICK ? "click" : "dblclk";
    what += " " + std::to_string(h.idFrom) + ":" + std::to_string(n.item);
    if (h.code == LVN_ITEMCHANGED) what += " " + std::to_string(n.oldState) + "->" + std::to_string(n.newState);
    log.push_back(what);
    return true;
  }
  // The system menu is skipped, so its items keep the state they have. For other menus
  // UpdateMenuUi asks onUpdate about the items before the popup is shown.
  void OnInitMenuPopup(Menu& popup, unsigned, bool system) override {
    if (!system) UpdateMenuUi(popup, onUpdate, true);
  }

 private:
  // Reads the thumb from the control during the notification, not afterwards: that is what shows
  // the thumb had already moved. A line such as "h 1 0 at 6 from 20" means code 1, position
  // argument 0, thumb at 6, trackbar 20.
  void Scroll(const char* dir, unsigned code, unsigned pos, Control* bar) {
    // A null bar and a bar of another kind both give null here. They are logged as position -999,
    // outside the ranges used in these tests, and a null bar as id 0.
    auto* t = dynamic_cast<Trackbar*>(bar);
    log.push_back(std::string(dir) + " " + std::to_string(code) + " " + std::to_string(pos) + " at " +
                  std::to_string(t ? t->GetPos() : -999) + " from " + std::to_string(bar ? bar->id() : 0));
  }
};

// GetNumTics counts the two ends plus the ticks between them: 0..10 with frequency 3 has 3, 6 and
// 9 inside, so 5. A range of 0..0 still has its two ends, and TBS_NOTICKS brings the count to 0
// whatever was set.
TEST(TrackbarTest, TicksCountTheEndsAndFollowTheFrequency) {
  const struct {
    unsigned style;
    int min, max, freq;
    // Ticks set by hand, added after the range and the frequency because setting the frequency
    // throws such ticks away.
    std::vector<int> set;
    int want;
  } cases[] = {
      {TBS_AUTOTICKS, 0, 10, 1, {}, 11},
      {TBS_AUTOTICKS, 0, 10, 3, {}, 5},    // 3, 6, 9
      {TBS_AUTOTICKS, 0, 10, 5, {}, 3},    // 5: the maximum has its own
      {TBS_AUTOTICKS, 0, 10, 10, {}, 2},
      {TBS_AUTOTICKS, 0, 10, 20, {}, 2},
      {TBS_AUTOTICKS, 5, 10, 2, {}, 4},    // 7, 9
      {TBS_AUTOTICKS, 0, 0, 16000, {}, 2},
      {TBS_AUTOTICKS, 0, 750000, 150000, {}, 6},
      {TBS_AUTOTICKS, 0, 1499999, 374999, {}, 6},  // the fourth, 1499996, is short of the end
      {TBS_AUTOTICKS, 0, 10, 5, {2}, 4},   // set ticks join the automatic ones
      {TBS_HORZ, 0, 10, 1, {}, 2},         // a frequency needs TBS_AUTOTICKS
      {TBS_HORZ, 0, 10, 1, {3, 7, 0}, 5},  // the ends count again when set
      {TBS_HORZ, 0, 10, 1, {11, -1}, 2},   // outside the range: refused
      {TBS_NOTICKS | TBS_AUTOTICKS, 0, 10, 1, {3}, 0},
  };
  for (const auto& c : cases) {
    Trackbar t(1, c.style);
    t.SetRange(c.min, c.max);
    t.SetTicFreq(c.freq);
    for (int p : c.set) t.SetTic(p);
    EXPECT_EQ(t.GetNumTics(), c.want) << c.min << ".." << c.max << " freq " << c.freq;
    // Tics() leaves out the two ends, hence want - 2. With {3, 7, 0} set it holds three entries,
    // the 0 included, which makes 5 in all. The max covers TBS_NOTICKS, where want is 0.
    EXPECT_EQ(int(t.Tics().size()), std::max(0, c.want - 2));
  }
  Trackbar t(1, TBS_AUTOTICKS);
  t.SetRange(0, 10);
  t.SetTicFreq(5);
  // 2 is set after the automatic 5 exists, yet Tics() lists it first: the ticks are kept in order
  // of position. GetTic indexes that same list and answers -1 past its end.
  EXPECT_TRUE(t.SetTic(2));
  EXPECT_EQ(t.Tics(), (std::vector<int>{2, 5}));
  EXPECT_EQ(t.GetTic(1), 5);
  EXPECT_EQ(t.GetTic(2), -1);
  t.SetTicFreq(5);  // recomputed: the set tick goes
  EXPECT_EQ(t.GetNumTics(), 3);
  // Takes the automatic ticks away too, so just the two ends are left in the count.
  t.ClearTics();
  EXPECT_EQ(t.GetNumTics(), 2);
  EXPECT_EQ(t.GetTic(0), -1);
}

// The page size follows the range until it is set: 100 / 5 = 20, then 15 / 5 = 3.
TEST(TrackbarTest, TheThumbStaysInTheRangeAndThePageIsAFifth) {
  Trackbar t(1);
  EXPECT_EQ(t.GetPageSize(), 20);  // 0..100
  EXPECT_EQ(t.GetLineSize(), 1);
  t.SetPos(200);
  EXPECT_EQ(t.GetPos(), 100);
  // Shrinking the range must pull the thumb along, here from 100 to 15, without a further SetPos.
  t.SetRange(0, 15);
  EXPECT_EQ(t.GetPos(), 15);
  EXPECT_EQ(t.GetPageSize(), 3);
  t.SetPos(-5);
  EXPECT_EQ(t.GetPos(), 0);
  // The setters answer the old value, here the derived 3. From now on the page no longer follows
  // the range; otherwise 0..1000 would give 200.
  EXPECT_EQ(t.SetPageSize(1), 3);
  t.SetRange(0, 1000);
  EXPECT_EQ(t.GetPageSize(), 1);  // once set, it stays
  EXPECT_EQ(t.SetLineSize(800), 1);
  t.SetSelection(0, 500);
  EXPECT_EQ(t.GetSelEnd(), 500);
  // A range with a single value, set while the selection still reaches to 500: the thumb has
  // nowhere to be but 0.
  t.SetRange(0, 0);
  EXPECT_EQ(t.GetPos(), 0);
}

TEST_F(ControlsTest, TrackbarsReportUserMovesAfterTheThumbMoved) {
  Recorder dlg;
  driver_.Then([&](Dialog& d) {
    Trackbar* t = d.ItemAs<Trackbar>(20);
    ASSERT_NE(t, nullptr);
    // Range, start and page are chosen so that the moves are easy to tell apart: 5 + 1 = 6, a page
    // of 3 back to 3, then 0.
    t->SetRange(0, 10);
    t->SetPos(5);
    t->SetPageSize(3);
    dlg.log.clear();
    DialogDriver::PressKey(d, 20, VK_RIGHT);
    DialogDriver::PressKey(d, 20, VK_PRIOR);
    DialogDriver::PressKey(d, 20, VK_HOME);
    DialogDriver::PressKey(d, 20, VK_LEFT);  // at the minimum: no move, only the end
    DialogDriver::PressKey(d, 20, VK_END);
    // The second drag point lies past the maximum, so it is reported as 10 and the thumb stops
    // there.
    DialogDriver::DragTrackbar(d, 20, {7, 12});
    // Passing false clicks on the side towards the minimum: one page of 3 takes the thumb from 10
    // to 7.
    DialogDriver::ClickTrackbarChannel(d, 20, false);
    DialogDriver::PressKey(d, 21, VK_DOWN);
    // A disabled trackbar refuses the drag and reports nothing, which is why the expected list
    // ends with the lines from trackbar 21.
    d.Item(20)->Enable(false);
    EXPECT_FALSE(DialogDriver::DragTrackbar(d, 20, {1}));
    d.EndDialog(IDOK);
  });
  dlg.DoModal();
  // Only the two thumb codes, 5 while dragging and 4 on release, carry a position. The other codes
  // carry 0, so a handler has to ask the bar where the thumb is. Code 8 closes each action, even
  // one that moved nothing.
  const std::vector<std::string> want = {
      "h 1 0 at 6 from 20",   "h 8 0 at 6 from 20",  // line down, end
      "h 2 0 at 3 from 20",   "h 8 0 at 3 from 20",  // page up
      "h 6 0 at 0 from 20",   "h 8 0 at 0 from 20",  // top
      "h 8 0 at 0 from 20",                          // left at the minimum
      "h 7 0 at 10 from 20",  "h 8 0 at 10 from 20",  // bottom
      "h 5 7 at 7 from 20",   "h 5 10 at 10 from 20", "h 4 10 at 10 from 20", "h 8 0 at 10 from 20",
      "h 2 0 at 7 from 20",   "h 8 0 at 7 from 20",  // a click in the channel: a page
      "v 1 0 at 1 from 21",   "v 8 0 at 1 from 21",
  };
  EXPECT_EQ(dlg.log, want);
}

// The search begins after the start index, runs round the end and tests the start item last: "alp"
// from 0 finds 2, from 2 finds 0, and "BETA" from 1 comes back to 1. A start beyond the last item
// works like -1, and an empty text is a prefix of the first item.
TEST(ComboBoxTest, SearchesAreCaseInsensitiveAndWrapAround) {
  ComboBox c(1);
  EXPECT_EQ(c.FindString(-1, "a"), CB_ERR);
  for (const char* s : {"Alpha", "beta", "Alphabet", "Gamma"}) c.AddString(s);
  const struct {
    int start;
    const char* text;
    bool exact;
    int want;
  } cases[] = {
      {-1, "alp", false, 0},    {0, "alp", false, 2},    {2, "alp", false, 0},  // wraps
      {-1, "ALPHAB", false, 2}, {-1, "x", false, CB_ERR}, {1, "BETA", false, 1},  // back to the start
      {99, "g", false, 3},      {-1, "", false, 0},      {-1, "alpha", true, 0},
      {0, "alpha", true, 0},    {-1, "alph", true, CB_ERR}, {-1, "GAMMA", true, 3},
  };
  for (const auto& k : cases)
    EXPECT_EQ(k.exact ? c.FindStringExact(k.start, k.text) : c.FindString(k.start, k.text), k.want)
        << k.start << " " << k.text;

  // A prefix is enough to select, and the edit field then takes the item's whole text. A failed
  // search leaves the selection alone.
  EXPECT_EQ(c.SelectString(-1, "be"), 1);
  EXPECT_EQ(c.text(), "beta");
  EXPECT_EQ(c.SelectString(-1, "zz"), CB_ERR);
  EXPECT_EQ(c.GetCurSel(), 1);  // kept
  // The list is now first, Alpha, beta, Alphabet, Gamma, so the selected "beta" moves from index 1
  // to 2. An index past the end is refused, not treated as an append.
  EXPECT_EQ(c.InsertString(0, "first"), 0);
  EXPECT_EQ(c.GetCurSel(), 2);  // follows its item
  EXPECT_EQ(c.InsertString(9, "x"), CB_ERR);
  // Deleting answers how many items remain. Since the deleted item was the selected one, the
  // selection goes with it.
  EXPECT_EQ(c.DeleteString(2), 4);
  EXPECT_EQ(c.GetCurSel(), CB_ERR);
  EXPECT_EQ(c.text(), "beta");  // an edit field keeps its text
  EXPECT_EQ(c.DeleteString(7), CB_ERR);
  // Unlike a failed SelectString, a bad index here still clears the selection, and the edit text
  // with it.
  EXPECT_EQ(c.SetCurSel(7), CB_ERR);
  EXPECT_EQ(c.text(), "");
  c.ResetContent();
  EXPECT_EQ(c.GetCount(), 0);

  ComboBox list(2, CBS_DROPDOWNLIST | CBS_SORT);
  for (const char* s : {"b", "A", "c"}) list.AddString(s);
  EXPECT_EQ(list.GetLBText(0), "A");
  EXPECT_EQ(list.GetLBText(2), "c");
  // After this the order is z, A, b, c, so SetText("C") below lands on index 3. A text that
  // matches no item leaves that selection in place.
  EXPECT_EQ(list.InsertString(0, "z"), 0);  // inserting never sorts
  list.SetText("C");  // a list selects the item with that text
  EXPECT_EQ(list.GetCurSel(), 3);
  EXPECT_EQ(list.text(), "c");
  list.SetText("nothing");
  EXPECT_EQ(list.GetCurSel(), 3);
}

TEST_F(ControlsTest, ComboBoxPicksAndTypingNotifyAsWindowsDoes) {
  Recorder dlg;
  std::string textAtSelChange;
  // -2 is neither an index nor CB_ERR, so it shows up if CBN_SELCHANGE never arrives.
  int selAtSelChange = -2;
  driver_.Then([&](Dialog& d) {
    ComboBox* c = d.ItemAs<ComboBox>(30);
    c->AddString("555-1234");
    c->AddString("555-9999");
    dlg.onCommand = [&](unsigned code) {
      if (code == CBN_SELCHANGE) {
        textAtSelChange = c->text();
        selAtSelChange = c->GetCurSel();
      }
    };
    dlg.log.clear();
    EXPECT_TRUE(DialogDriver::PickComboItem(d, 30, 1));
    EXPECT_EQ(c->text(), "555-9999");
    // There is no item 5: the pick fails and sends no notifications, so it leaves no trace in the
    // expected log.
    EXPECT_FALSE(DialogDriver::PickComboItem(d, 30, 5));
    EXPECT_TRUE(DialogDriver::Type(d, 30, "0"));  // replaces the selected text
    EXPECT_EQ(c->text(), "0");
    EXPECT_EQ(c->GetCurSel(), CB_ERR);
    // The field holds "0", so of "123" just the "1" fits and the text becomes "01".
    c->LimitText(2);
    DialogDriver::Type(d, 30, "123");
    EXPECT_EQ(c->text(), "01");
    EXPECT_FALSE(DialogDriver::Type(d, 31, "a"));  // a list has no edit field

    std::string value = "555-9";
    // False means from the variable into the control. ComboText first looks for an item beginning
    // with the value, so "555-9" selects "555-9999"; "new" matches none and goes into the edit
    // field as it is. It is three characters long under a limit of 2: the limit holds for typing,
    // not for text set by code.
    DataExchange load(d, false);
    load.ComboText(30, value);
    EXPECT_EQ(c->GetCurSel(), 1);
    value = "new";
    load.ComboText(30, value);
    EXPECT_EQ(c->text(), "new");
    d.EndDialog(IDOK);
  });
  dlg.DoModal();
  EXPECT_EQ(textAtSelChange, "");  // the edit field still held the old text
  EXPECT_EQ(selAtSelChange, 1);
  const std::string id = "command 30 ";
  const std::vector<std::string> want = {
      id + std::to_string(CBN_DROPDOWN),   id + std::to_string(CBN_SELCHANGE),
      id + std::to_string(CBN_SELENDOK),   id + std::to_string(CBN_CLOSEUP),
      id + std::to_string(CBN_EDITUPDATE), id + std::to_string(CBN_EDITCHANGE),
      id + std::to_string(CBN_EDITUPDATE), id + std::to_string(CBN_EDITCHANGE),  // "1"; "2", "3" refused
  };
  EXPECT_EQ(dlg.log, want);
}

TEST_F(ControlsTest, ListControlsSelectLikeWindowsAndTellEveryStateChange) {
  Recorder dlg;
  // Declared outside the step because the list refers to this very object, as GetImageList shows,
  // and the list lives until the dialog's window goes.
  ImageList large;
  driver_.Then([&](Dialog& d) {
    ListControl* l = d.ItemAs<ListControl>(40);
    EXPECT_EQ(l->InsertColumn(0, "Server", LVCFMT_LEFT, 150), 0);
    EXPECT_EQ(l->InsertColumn(1, "VPIM", LVCFMT_LEFT, 95), 1);
    // A column index past the end appends, so 9 becomes 2.
    EXPECT_EQ(l->InsertColumn(9, "SSL", LVCFMT_LEFT, 0), 2);
    EXPECT_EQ(l->GetColumn(0)->width, 150);
    // 64 pixels in images of 32 make two. The marked pixel at x 40 must turn up in image 1 at 40 -
    // 32 = 8.
    Surface strip(64, 32, Rgb(255, 255, 255));
    strip.SetPixel(40, 3, Rgb(1, 2, 3));
    ASSERT_TRUE(large.Create(strip, 32, 1, Rgb(255, 255, 255)));
    EXPECT_EQ(large.GetImageCount(), 2);
    EXPECT_EQ(large.Image(1)->Pixel(8, 3), Rgb(1, 2, 3));
    EXPECT_EQ(l->SetImageList(&large, LVSIL_NORMAL), nullptr);
    EXPECT_EQ(l->GetImageList(LVSIL_NORMAL), &large);
    for (const char* s : {"a", "b", "c"}) l->InsertItem(l->GetItemCount(), s, 0);
    EXPECT_TRUE(l->SetItemImage(2, 1));
    EXPECT_TRUE(l->SetItemText(1, 1, "vpim"));
    EXPECT_FALSE(l->SetItemText(1, 5, "no such column"));
    EXPECT_EQ(l->GetItemText(1, 1), "vpim");
    EXPECT_EQ(l->GetItemText(1, 2), "");
    EXPECT_EQ(l->GetItemImage(2), 1);
    dlg.log.clear();
    DialogDriver::ClickListItem(d, 40, 1);
    DialogDriver::ClickListItem(d, 40, 1);  // nothing changes: only the click
    // Ctrl adds item 2 to the selection and takes the focus there, while item 1 stays selected.
    DialogDriver::ClickListItem(d, 40, 2, MK_CONTROL);
    EXPECT_EQ(l->GetSelectedCount(), 2);
    // GetNextItem looks after the given index, so -1 starts at the top and passing the last hit
    // continues the walk.
    EXPECT_EQ(l->GetNextItem(-1, LVNI_SELECTED), 1);
    EXPECT_EQ(l->GetNextItem(1, LVNI_SELECTED), 2);
    EXPECT_EQ(l->GetNextItem(2, LVNI_SELECTED), -1);
    EXPECT_EQ(l->GetNextItem(-1, LVNI_FOCUSED), 2);
    DialogDriver::ClickListItem(d, 40, 0);
    // Shift selects from the item of the last plain click, 0, up to 2, which gives three.
    DialogDriver::ClickListItem(d, 40, 2, MK_SHIFT);
    EXPECT_EQ(l->GetSelectedCount(), 3);
    DialogDriver::DoubleClickListItem(d, 40, -1);  // below the rows: nothing selected
    EXPECT_EQ(l->GetSelectedCount(), 0);

    ListControl* single = d.ItemAs<ListControl>(41);
    single->InsertItem(0, "x");
    single->InsertItem(1, "y");
    single->SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    // In a single list, selecting item 1 from code also deselects item 0, and both changes are
    // told.
    single->SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_EQ(single->GetSelectedCount(), 1);
    DialogDriver::ClickListItem(d, 41, 0, MK_CONTROL);  // no toggling in a single list
    EXPECT_EQ(single->GetNextItem(-1, LVNI_SELECTED), 0);
    EXPECT_TRUE(single->DeleteAllItems());
    EXPECT_EQ(single->GetItemCount(), 0);
    // The list is empty, so index 0 no longer exists and the call fails. Neither this nor
    // DeleteAllItems adds to the expected log.
    EXPECT_FALSE(single->SetItemState(0, LVIS_SELECTED, LVIS_SELECTED));
    d.EndDialog(IDOK);
  });
  dlg.DoModal();
  const unsigned S = LVIS_SELECTED, F = LVIS_FOCUSED, SF = S | F;
  // Builds the same text as Recorder::OnNotify; the two formats must change together.
  auto ch = [](int id, int item, unsigned from, unsigned to) {
    return "changed " + std::to_string(id) + ":" + std::to_string(item) + " " + std::to_string(from) +
           "->" + std::to_string(to);
  };
  // The order matters as much as the content. On a plain click the other items lose their
  // selection, then the old focus goes, then the clicked item gains both at once, and the click
  // itself comes last. A double click sends a click first.
  const std::vector<std::string> want = {
      ch(40, 1, 0, SF), "click 40:1",
      "click 40:1",
      ch(40, 1, SF, S), ch(40, 2, 0, SF), "click 40:2",        // the focus moves first
      ch(40, 1, S, 0), ch(40, 2, SF, F), ch(40, 2, F, 0), ch(40, 0, 0, SF), "click 40:0",
      ch(40, 1, 0, S), ch(40, 2, 0, S), ch(40, 0, SF, S), ch(40, 2, S, SF), "click 40:2",
      ch(40, 0, S, 0), ch(40, 1, S, 0), ch(40, 2, SF, F), "click 40:-1", "dblclk 40:-1",
      ch(41, 0, 0, S), ch(41, 0, S, 0), ch(41, 1, 0, S),
      ch(41, 1, S, 0), ch(41, 0, 0, SF), "click 41:0",
  };
  EXPECT_EQ(dlg.log, want);
}

TEST_F(ControlsTest, ToolTipsHoldATextPerControl) {
  Recorder dlg;
  driver_.Then([&](Dialog& d) {
    // A dialog has one tooltip control: asking again gives the same one, so tools added through
    // either pointer share it.
    ToolTip* tip = d.CreateToolTip();
    ASSERT_NE(tip, nullptr);
    EXPECT_EQ(d.CreateToolTip(), tip);
    EXPECT_FALSE(tip->Focusable());
    EXPECT_FALSE(tip->visible());
    EXPECT_TRUE(tip->AddTool(20, "Position"));
    EXPECT_TRUE(tip->AddTool(21, "Speed 100%"));
    EXPECT_FALSE(tip->AddTool(999, "no such control"));
    tip->UpdateTipText(21, "Speed 133%");
    EXPECT_EQ(tip->ShownText(21), "Speed 133%");
    EXPECT_EQ(tip->ShownText(30), "");
    // Switching the tooltip off hides the texts without forgetting them: ShownText is empty but
    // GetText still answers.
    tip->Activate(false);
    EXPECT_EQ(tip->ShownText(20), "");
    EXPECT_EQ(tip->GetText(20), "Position");
    tip->DelTool(20);
    EXPECT_FALSE(tip->HasTool(20));
    d.EndDialog(IDOK);
  });
  dlg.DoModal();
}

TEST(MenuTest, ItemsByCommandOrPositionKeepTheirState) {
  Menu m;
  m.AppendItem(MF_STRING, 100, "One");
  m.AppendSeparator();
  Menu* sub = m.AppendPopup("More");
  sub->AppendItem(MF_CHECKED, 200, "Two");
  EXPECT_EQ(m.GetItemCount(), 3u);
  // A separator has id 0 and a sub-menu kPopupId; a position past the end gives kNoItem.
  EXPECT_EQ(m.GetItemId(1), 0u);
  EXPECT_EQ(m.GetItemId(2), Menu::kPopupId);
  EXPECT_EQ(m.GetItemId(3), Menu::kNoItem);
  EXPECT_EQ(m.GetItemState(200, MF_BYCOMMAND), MF_CHECKED);  // found in the sub-menu
  // EnableItem and CheckItem answer the state before the call, so greying an enabled item yields
  // MF_ENABLED and enabling it again yields MF_GRAYED.
  EXPECT_EQ(m.EnableItem(100, MF_BYCOMMAND | MF_GRAYED), MF_ENABLED);
  EXPECT_EQ(m.EnableItem(0, MF_BYPOSITION | MF_ENABLED), MF_GRAYED);
  EXPECT_EQ(m.CheckItem(200, MF_BYCOMMAND | MF_UNCHECKED), MF_CHECKED);
  EXPECT_EQ(m.EnableItem(999, MF_BYCOMMAND), Menu::kNoItem);
  EXPECT_EQ(m.GetItemText(2, MF_BYPOSITION), "More");
  // Called on the outer menu, but a command is also looked for in sub-menus, so the item leaves
  // sub.
  EXPECT_TRUE(m.RemoveItem(200, MF_BYCOMMAND));
  EXPECT_EQ(sub->GetItemCount(), 0u);
}

TEST_F(ControlsTest, OpeningAMenuRunsTheUpdateHandlersBeforeItIsShown) {
  Recorder dlg;
  auto bar = std::make_unique<Menu>();
  Menu* file = bar->AppendPopup("&File");
  file->AppendItem(MF_STRING, 57603, "&Save");
  file->AppendItem(MF_STRING, 57604, "Save &As");  // no handler
  file->AppendSeparator();
  Menu* play = file->AppendPopup("&Play");
  play->AppendItem(MF_STRING, 40002, "Play");
  file->AppendItem(MF_STRING, 40017, "Send and quit");  // its handler removes it
  file->AppendItem(MF_STRING, 40004, "Stop");
  file->AppendItem(MF_STRING, 0xF100, "A system command");
  // Only the owning pointer moves; the menus stay where they are, so file can still be used in the
  // step below.
  dlg.SetMenu(std::move(bar));
  std::vector<unsigned> updated;
  // Notes the id before deciding, so items without a handler are recorded too. Answering false is
  // what marks an item as having none.
  dlg.onUpdate = [&](CommandUi& ui) {
    updated.push_back(ui.id());
    switch (ui.id()) {
      case 57603: ui.Enable(true); ui.SetCheck(1); return true;
      case 40002: ui.Enable(false); return true;
      // Removes the item while the update is walking the menu. The items after it shift down by
      // one, and the walk must still reach 40004.
      case 40017: ui.menu().RemoveItem(ui.index(), MF_BYPOSITION); return true;
      case 40004: ui.Enable(true); return true;
      default: return false;
    }
  };
  driver_.Then([&](Dialog& d) {
    Menu* popup = DialogDriver::OpenMenu(d, 0);
    ASSERT_EQ(popup, file);
    // The separator is not asked about, and the sub-menu is represented by its first item, 40002.
    EXPECT_EQ(updated, (std::vector<unsigned>{57603, 57604, 40002, 40017, 40004, 0xF100}));
    EXPECT_EQ(file->GetItemState(57603, MF_BYCOMMAND), MF_CHECKED);
    EXPECT_FALSE(file->IsEnabled(57604, MF_BYCOMMAND));
    EXPECT_FALSE(file->IsEnabled(3, MF_BYPOSITION));  // the sub-menu, through 40002
    EXPECT_TRUE(file->IsEnabled(40004, MF_BYCOMMAND));
    EXPECT_TRUE(file->IsEnabled(0xF100, MF_BYCOMMAND));  // the system's: left alone
    EXPECT_EQ(DialogDriver::OpenMenu(d, 1), nullptr);
    EXPECT_FALSE(DialogDriver::ChooseMenuItem(d, 57604));
    dlg.log.clear();
    EXPECT_TRUE(DialogDriver::ChooseMenuItem(d, 57603));
    EXPECT_EQ(dlg.log, std::vector<std::string>{"command 57603 0"});
    // Choosing SC_CLOSE ends the dialog with IDCANCEL, so this step needs no EndDialog.
    DialogDriver::OpenSystemMenu(d);
    EXPECT_TRUE(DialogDriver::ChooseMenuItem(d, SC_CLOSE));  // closes as the close box does
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
}

// ---- property sheets ------------------------------------------------------

class Page : public PropertyPage {
 public:
  // The log belongs to the test and is shared by both pages, which is what makes the order of
  // calls between them visible.
  Page(unsigned layout, int edit, std::vector<std::string>* log) : PropertyPage(layout), edit_(edit), log_(log) {}
  std::string value;
  bool refuseApply = false, refuseLeave = false;

 protected:
  void DoDataExchange(DataExchange& dx) override { dx.Text(edit_, value); }
  bool OnInitDialog() override {
    Note("init");
    return PropertyPage::OnInitDialog();
  }
  bool OnSetActive() override {
    Note("setactive");
    return PropertyPage::OnSetActive();
  }
  bool OnKillActive() override {
    Note("killactive");
    // A refusal skips the base class altogether; the call is logged either way. OnApply works the
    // same with its own flag.
    return !refuseLeave && PropertyPage::OnKillActive();
  }
  bool OnApply() override {
    Note("apply");
    return !refuseApply && PropertyPage::OnApply();
  }
  void OnReset() override { Note("reset"); }

 private:
  void Note(const char* what) { log_->push_back(std::string(what) + " " + std::to_string(layoutId())); }
  int edit_;
  std::vector<std::string>* log_;
};

TEST_F(ControlsTest, ASheetOpensOnItsPageAppliesEveryPageMadeAndClosesOnOk) {
  // Order of declaration matters: the sheet holds pointers to the pages and the pages to the log,
  // so the log must be destroyed last.
  std::vector<std::string> log;
  Page one(710, 10, &log), two(711, 12, &log);
  PropertySheet sheet("Options", WindowHandle(), 1);
  sheet.AddPage(&one);
  sheet.AddPage(&two);
  driver_.Then([&](Dialog& d) {
    EXPECT_EQ(&d, &sheet);
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    EXPECT_FALSE(one.IsCreated());  // made when first shown
    EXPECT_TRUE(two.IsVisible());
    EXPECT_FALSE(sheet.applyEnabled());
    EXPECT_EQ(sheet.Item(IDOK)->text(), "OK");
    two.SetModified();
    EXPECT_TRUE(sheet.applyEnabled());
    DialogDriver::Type(two, 12, "abc");
    EXPECT_TRUE(DialogDriver::SwitchPage(d, 0));
    EXPECT_EQ(two.value, "abc");  // leaving moved the controls into the members
    EXPECT_FALSE(two.IsVisible());
    // Changed while the page is hidden, to show that activating it loads the member into the
    // control again and does not keep the old "abc".
    two.value = "zzz";
    EXPECT_TRUE(DialogDriver::SwitchPage(d, 1));
    EXPECT_EQ(two.ItemText(12), "zzz");  // coming back moved them out again
    EXPECT_TRUE(DialogDriver::SwitchPage(d, 0));
    EXPECT_FALSE(DialogDriver::SwitchPage(d, 5));
    log.clear();
    // The active page has to agree to be left before the pages are applied. Page 711 is applied as
    // well, though another page is showing.
    EXPECT_TRUE(DialogDriver::PressSheetButton(d, ID_APPLY_NOW));
    EXPECT_FALSE(sheet.applyEnabled());
    EXPECT_FALSE(two.IsModified());
    EXPECT_FALSE(DialogDriver::PressSheetButton(d, ID_APPLY_NOW));  // disabled now
    EXPECT_EQ(log, (std::vector<std::string>{"killactive 710", "apply 710", "apply 711"}));
    log.clear();
    DialogDriver::PressEnter(one);  // Enter on a page presses the sheet's OK
  });
  EXPECT_EQ(sheet.DoModal(), IDOK);
  // OK applies both pages again even though Apply had just cleared the modified state.
  EXPECT_EQ(log, (std::vector<std::string>{"killactive 710", "apply 710", "apply 711"}));
  EXPECT_FALSE(one.IsCreated());  // the pages' windows went with the sheet's
}

TEST_F(ControlsTest, ARefusingPageKeepsTheSheetOpenAndCancelResetsThePages) {
  std::vector<std::string> log;
  Page one(710, 10, &log), two(711, 12, &log);
  PropertySheet sheet("Options", WindowHandle());
  sheet.AddPage(&one);
  sheet.AddPage(&two);
  driver_.Then([&](Dialog& d) {
    // Page 711 has no entries yet, as a page gets its window when it is first shown.
    EXPECT_EQ(log, (std::vector<std::string>{"init 710", "setactive 710"}));
    one.refuseLeave = true;
    EXPECT_FALSE(DialogDriver::SwitchPage(d, 1));
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
    one.refuseLeave = false;
    EXPECT_TRUE(DialogDriver::SwitchPage(d, 1));
    // Set on the page that is not showing: 711 agrees to be left, 710 refuses, and the run stops
    // before 711 is applied.
    one.refuseApply = true;
    log.clear();
    DialogDriver::PressSheetButton(d, IDOK);
    EXPECT_FALSE(d.Ended());
    EXPECT_EQ(log, (std::vector<std::string>{"killactive 711", "apply 710"}));
    log.clear();
    DialogDriver::PressEscape(two);
  });
  EXPECT_EQ(sheet.DoModal(), IDCANCEL);
  // Cancelling asks no page for permission and applies nothing; the pages made so far are reset in
  // their order.
  EXPECT_EQ(log, (std::vector<std::string>{"reset 710", "reset 711"}));
}

}  // namespace
