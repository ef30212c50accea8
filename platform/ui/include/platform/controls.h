// The controls of a dialog, one class per kind, found by id (Dialog::Item,
// Dialog::ItemAs<T>). Each keeps the state its Windows counterpart keeps,
// with the same rules, and reports to its dialog what a user does to it: a
// command (WM_COMMAND with a notification code), a scroll (WM_HSCROLL /
// WM_VSCROLL, lParam the Control*) or a notification (WM_NOTIFY, lParam a
// NotifyHeader*). Programmatic changes notify nobody but the window host,
// unless a kind says otherwise (a list's LVN_ITEMCHANGED).
//
// A control placed on a dialog reports its changes to the thread's window
// host (window_host.h) once the dialog's window exists. SetRedraw(false)
// holds those reports back until SetRedraw(true), which sends one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics.h"
#include "platform/resources.h"
#include "platform/winconst.h"

namespace plat {

class Dialog;

// The text limit of an edit nobody limited.
constexpr size_t kEditDefaultLimit = 30000;

// The header of every WM_NOTIFY (NMHDR): the control it comes from.
struct NotifyHeader {
  class Control* from = nullptr;
  int idFrom = 0;
  unsigned code = 0;
};

class Control {
 public:
  explicit Control(int id) : id_(id) {}
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  int id() const { return id_; }
  // The dialog it sits on; null until placed.
  Dialog* owner() const { return owner_; }

  const std::string& text() const { return text_; }
  // Programmatic text (WM_SETTEXT): no notification to the dialog.
  virtual void SetText(const std::string& text);
  bool enabled() const { return enabled_; }
  void Enable(bool on);
  bool visible() const { return visible_; }
  void Show(bool on);
  // In the dialog's client coordinates.
  const Rect& rect() const { return rect_; }
  void Move(const Rect& r);
  bool tabStop() const { return tabStop_; }
  bool group() const { return group_; }
  // Can take the focus: visible, enabled, and of a kind that takes it.
  bool Focusable() const { return visible_ && enabled_ && TakesFocus(); }
  // WM_SETREDRAW: while off, changes are not reported to the window host.
  void SetRedraw(bool on);
  bool redraw() const { return redraw_; }

  // User input, called by the dialog (a click, a key at the focused
  // control, a character). Click's default sends BN_CLICKED.
  virtual void Click();
  // True when the control used the key.
  virtual bool KeyDown(unsigned) { return false; }
  virtual bool KeyUp(unsigned) { return false; }
  virtual bool Char(unsigned) { return false; }

  // The state beyond text and geometry, for failure messages.
  virtual std::string DescribeState() const { return std::string(); }

  // The picture a button or static shows instead of its text (null: none).
  void SetImage(std::shared_ptr<const Surface> image);
  const std::shared_ptr<const Surface>& image() const { return image_; }

 protected:
  virtual bool TakesFocus() const { return true; }
  void NotifyText();
  void NotifyState();
  void NotifySelection();
  // A change made without redraw: reported with the next one.
  void HoldBack() { heldBack_ = true; }
  // To the owning dialog; 0 without one.
  intptr_t SendCommand(unsigned code);
  intptr_t SendToOwner(unsigned message, uintptr_t wParam, intptr_t lParam);

  std::string text_;

 private:
  friend class Dialog;
  int id_;
  Dialog* owner_ = nullptr;
  bool enabled_ = true, visible_ = true, tabStop_ = true, group_ = false, redraw_ = true;
  bool heldBack_ = false;
  Rect rect_;
  std::shared_ptr<const Surface> image_;
};

class StaticControl : public Control {
 public:
  explicit StaticControl(int id) : Control(id) {}

 protected:
  bool TakesFocus() const override { return false; }
};

// A push button; the layout's "default" one is pressed by Enter.
class Button : public Control {
 public:
  explicit Button(int id, bool isDefault = false) : Control(id), default_(isDefault) {}
  bool isDefault() const { return default_; }

 private:
  bool default_;
};

// A check box toggles when clicked.
class CheckBox : public Control {
 public:
  explicit CheckBox(int id) : Control(id) {}
  int check() const { return check_; }
  void SetCheck(int state);
  void Click() override;
  std::string DescribeState() const override;

 protected:
  void ToggleCheck();
  int check_ = BST_UNCHECKED;
};

// A radio button is checked when clicked and clears the others of its group:
// from the last "group" control at or before it up to the next one.
class RadioButton : public CheckBox {
 public:
  explicit RadioButton(int id) : CheckBox(id) {}
  void Click() override;
};

// The caret, selection and limit of an edit field over its text.
class EditBuffer {
 public:
  size_t limit() const { return limit_; }
  // 0 sets the default limit.
  void SetLimit(size_t n) { limit_ = n ? n : kEditDefaultLimit; }
  // -1 as end: to the end of the text; start -1: no change.
  void SetSel(const std::string& text, int start, int end);
  void ResetSel() { selStart_ = selEnd_ = 0; }
  size_t selStart() const { return selStart_; }
  size_t selEnd() const { return selEnd_; }
  // Replaces the selection with `c`; false when the limit leaves no room.
  bool InsertChar(std::string& text, char c);
  bool Backspace(std::string& text);
  // An edit the person made in an on-screen field: `now` in place of
  // `text`, with its selection. What it adds beyond the limit is cut off
  // (*overLimit then set). False when the text stays as it was.
  bool Replace(std::string& text, const std::string& now, size_t selStart, size_t selEnd, bool* overLimit);

 private:
  size_t limit_ = kEditDefaultLimit, selStart_ = 0, selEnd_ = 0;
};

// A one-line edit. Characters beyond its limit are refused with EN_MAXTEXT;
// each accepted change sends EN_CHANGE.
class Edit : public Control {
 public:
  Edit(int id, bool password = false, bool readOnly = false)
      : Control(id), password_(password), readOnly_(readOnly) {}

  // Not held to the limit; the selection goes to the start.
  void SetText(const std::string& text) override;
  size_t limit() const { return buffer_.limit(); }
  // Limit 0 sets the default limit.
  void LimitText(size_t n) { buffer_.SetLimit(n); }
  void SetSel(int start, int end);
  size_t selStart() const { return buffer_.selStart(); }
  size_t selEnd() const { return buffer_.selEnd(); }
  std::string SelectedText() const {
    return text_.substr(selStart(), selEnd() - selStart());
  }
  bool password() const { return password_; }
  bool readOnly() const { return readOnly_; }
  void SetReadOnly(bool on);
  // Counts EM_SCROLLCARET requests (nothing scrolls in a one-line layout).
  void ScrollCaret() { ++caretScrolls_; }
  int caretScrolls() const { return caretScrolls_; }

  bool Char(unsigned ch) override;
  // The person's edit in an on-screen field, told as typed characters are:
  // EN_CHANGE, and EN_MAXTEXT when the limit cut it short. The selection
  // the person made is kept without notification.
  bool UserEdit(const std::string& now, size_t selStart, size_t selEnd);
  void UserSelect(size_t selStart, size_t selEnd) { buffer_.SetSel(text_, int(selStart), int(selEnd)); }

 private:
  EditBuffer buffer_;
  bool password_, readOnly_;
  int caretScrolls_ = 0;
};

// A progress bar: the position is held inside the range.
class ProgressBar : public Control {
 public:
  explicit ProgressBar(int id) : Control(id) {}
  void SetRange(int low, int high);
  int rangeLow() const { return low_; }
  int rangeHigh() const { return high_; }
  int SetPos(int pos);  // answers the old position
  int pos() const { return pos_; }
  void SetStep(int step) { step_ = step; }
  int step() const { return step_; }
  // A bar that passes its end starts again from the other end.
  int StepIt();
  std::string DescribeState() const override;

 protected:
  bool TakesFocus() const override { return false; }

 private:
  int low_ = 0, high_ = 100, pos_ = 0, step_ = 10;
};

// A trackbar (slider). Its thumb stays inside [min, max]. Ticks: the first
// and the last position always have one (unless TBS_NOTICKS), plus the ticks
// set one by one, or with TBS_AUTOTICKS one every tick frequency from the
// minimum (recomputed when the range or the frequency changes).
// GetNumTics counts them all, the two ends included.
//
// The user moves it by keys (arrows a line, Page Up/Down a page, Home/End to
// the ends; the key's release ends the move), by dragging the thumb (each
// move TB_THUMBTRACK with the position, the release TB_THUMBPOSITION), or by
// clicking the channel (a page); every move ends with TB_ENDTRACK. Each is
// reported to the dialog as WM_HSCROLL (WM_VSCROLL when vertical): wParam
// the code, with the position in the high word for the two thumb codes;
// lParam the Trackbar as Control*. The thumb has moved when it comes.
class Trackbar : public Control {
 public:
  explicit Trackbar(int id, unsigned style = TBS_HORZ);

  unsigned style() const { return style_; }
  bool vertical() const { return (style_ & TBS_VERT) != 0; }

  int GetRangeMin() const { return min_; }
  int GetRangeMax() const { return max_; }
  void SetRange(int min, int max, bool redraw = true);
  void SetRangeMin(int min, bool redraw = true) { SetRange(min, max_, redraw); }
  void SetRangeMax(int max, bool redraw = true) { SetRange(min_, max, redraw); }
  int GetPos() const { return pos_; }
  void SetPos(int pos, bool redraw = true);
  // Both answer the previous size. The page size is a fifth of the range
  // until one is set.
  int SetLineSize(int size);
  int GetLineSize() const { return line_; }
  int SetPageSize(int size);
  int GetPageSize() const;

  void SetTicFreq(int freq);
  int ticFreq() const { return freq_; }
  // False outside the range or with TBS_NOTICKS.
  bool SetTic(int pos);
  void ClearTics(bool redraw = true);
  int GetNumTics() const;
  // The ticks between the ends, in order; GetTic answers -1 past them.
  std::vector<int> Tics() const;
  int GetTic(int index) const;

  // The selection range (the shaded part of the channel).
  void SetSelection(int start, int end, bool redraw = true);
  int GetSelEnd() const { return selEnd_; }

  bool KeyDown(unsigned vk) override;
  bool KeyUp(unsigned vk) override;
  void Click() override {}
  // Mouse: a drag of the thumb through `positions`, released at the last;
  // a click in the channel on the side of the higher positions or the lower.
  void DragThumb(const std::vector<int>& positions);
  void ClickChannel(bool towardsMax);
  // The same drag one step at a time, as a front end sees the mouse move:
  // each move of the held thumb, then its release.
  void TrackThumb(int pos);
  void ReleaseThumb();

  std::string DescribeState() const override;

 private:
  int Clamp(int pos) const;
  void AutoTics();
  int AutoTicCount() const;
  void Changed(bool redraw);
  void Scroll(unsigned code, int pos = 0);
  void MoveBy(unsigned code, int to);

  unsigned style_;
  int min_ = 0, max_ = 100, pos_ = 0, line_ = 1, page_ = 0, freq_ = 1;
  bool pageSet_ = false;
  std::vector<int> tics_;  // set one by one
  bool autoTics_ = false;  // plus one every freq_ from min_
  int selStart_ = 0, selEnd_ = 0;
};

// A combo box: a list of strings and, unless it is a drop-down list
// (CBS_DROPDOWNLIST), an edit field. Searches are case-insensitive and go
// from the item after `start` to the end, then from the top back to
// `start` (-1, or an index outside the list, searches it all); CB_ERR when
// nothing matches. A user's pick sends CBN_SELCHANGE while the edit field
// still holds the old text, then takes the item's text; typing clears the
// selection and sends CBN_EDITUPDATE and CBN_EDITCHANGE.
class ComboBox : public Control {
 public:
  explicit ComboBox(int id, unsigned style = CBS_DROPDOWN);

  unsigned style() const { return style_; }
  bool hasEdit() const { return (style_ & 0x3) != CBS_DROPDOWNLIST; }

  // CBS_SORT keeps the list in order on AddString; InsertString never sorts.
  // Both answer the new item's index, CB_ERR for an index past the end.
  int AddString(const std::string& s);
  int InsertString(int index, const std::string& s);  // -1: at the end
  // Answers the number left, CB_ERR when there is no such item.
  int DeleteString(int index);
  // Empties the list and the edit field.
  void ResetContent();
  int GetCount() const { return int(items_.size()); }
  // The item's text; empty for no such item.
  std::string GetLBText(int index) const;
  bool SetItemData(int index, uintptr_t data);
  uintptr_t GetItemData(int index) const;

  int FindString(int start, const std::string& prefix) const;
  int FindStringExact(int start, const std::string& s) const;
  // Selects the first item that FindString finds; CB_ERR (selection kept)
  // when none.
  int SelectString(int start, const std::string& prefix);
  int GetCurSel() const { return sel_; }
  // The item's text goes to the edit field; -1 clears both and, like an
  // index out of range, answers CB_ERR.
  int SetCurSel(int index);

  // The edit field (a drop-down list: the selected item's text). SetText on
  // a drop-down list selects the item with exactly that text, if any.
  void SetText(const std::string& text) override;
  void LimitText(size_t n) { edit_.SetLimit(n); }
  size_t limit() const { return edit_.limit(); }
  void SetEditSel(int start, int end);
  size_t editSelStart() const { return edit_.selStart(); }
  size_t editSelEnd() const { return edit_.selEnd(); }

  // The closed box: a layout gives the height with the list dropped, the
  // field itself is a line of the dialog font high and its frame.
  Rect FieldRect() const;

  bool Char(unsigned ch) override;
  // The person's edit in the on-screen field, told as typed characters are.
  bool UserEdit(const std::string& now, size_t selStart, size_t selEnd);
  void UserSelect(size_t selStart, size_t selEnd) { edit_.SetSel(text_, int(selStart), int(selEnd)); }
  void Click() override {}
  // The user opens the list and picks item `index`.
  bool Pick(int index);

  std::string DescribeState() const override;

 private:
  struct Item {
    std::string text;
    uintptr_t data = 0;
  };
  int Find(int start, const std::string& s, bool exact) const;
  void ShowSelectionText();

  unsigned style_;
  std::vector<Item> items_;
  int sel_ = CB_ERR;
  EditBuffer edit_;
};

// Images of one size, cut from a strip of bitmaps; `mask` is the
// transparent colour.
class ImageList {
 public:
  bool Create(int width, int height, Color mask, int grow = 1);
  // Cuts `strip` into images `width` wide.
  bool Create(const Surface& strip, int width, int grow, Color mask);
  // Bitmap `bitmapId` of the module, cut the same way.
  bool Create(const ResourceModule& module, unsigned bitmapId, int width, int grow, Color mask);
  // Answers the index of the first image added; -1 when none fits.
  int Add(const Surface& strip);
  int GetImageCount() const { return int(images_.size()); }
  const Surface* Image(int index) const;
  int width() const { return width_; }
  int height() const { return height_; }
  Color mask() const { return mask_; }
  int grow() const { return grow_; }

 private:
  int width_ = 0, height_ = 0, grow_ = 1;
  Color mask_ = 0;
  std::vector<Surface> images_;
};

// The header of LVN_ITEMCHANGED and the list's NM_CLICK / NM_DBLCLK
// (NMLISTVIEW).
struct ListViewNotify {
  NotifyHeader hdr;
  int item = -1, subItem = 0;
  unsigned newState = 0, oldState = 0, changed = 0;
};

// A list control in report view: columns, rows of an item text with sub-item
// texts, an image and item data, and item states (LVIS_SELECTED,
// LVIS_FOCUSED; one focused item at most, one selected with LVS_SINGLESEL).
// Every change of an item's state, by code or by the user, sends
// LVN_ITEMCHANGED (one per item) to the dialog. A user's click selects the
// row alone (with MK_CONTROL, toggles it in a multiple-selection list; with
// MK_SHIFT, selects the run from the last clicked row), focuses it, then
// sends NM_CLICK.
class ListControl : public Control {
 public:
  struct Column {
    std::string heading;
    int format = LVCFMT_LEFT;
    int width = 0;
  };

  explicit ListControl(int id, unsigned style = LVS_REPORT) : Control(id), style_(style) {}
  unsigned style() const { return style_; }
  bool singleSelection() const { return (style_ & LVS_SINGLESEL) != 0; }

  // Answers the column's index, -1 on failure (an index past the end
  // appends).
  int InsertColumn(int index, const std::string& heading, int format = LVCFMT_LEFT, int width = -1);
  bool DeleteColumn(int index);
  int GetColumnCount() const { return int(columns_.size()); }
  const Column* GetColumn(int index) const;

  // Answers the previous list of that kind; not owned.
  ImageList* SetImageList(ImageList* list, int which);
  ImageList* GetImageList(int which) const;

  // Answers the row's index (past the end appends), -1 on failure.
  int InsertItem(int index, const std::string& text, int image = -1);
  bool DeleteItem(int index);
  bool DeleteAllItems();
  int GetItemCount() const { return int(rows_.size()); }
  bool SetItemText(int item, int subItem, const std::string& text);
  std::string GetItemText(int item, int subItem) const;
  bool SetItemImage(int item, int image);
  int GetItemImage(int item) const;
  bool SetItemData(int item, uintptr_t data);
  uintptr_t GetItemData(int item) const;

  unsigned GetItemState(int item, unsigned mask) const;
  // `item` -1: every row.
  bool SetItemState(int item, unsigned state, unsigned mask);
  int GetSelectedCount() const;
  // The next row after `start` (-1: from the top) with every state of
  // `flags` (LVNI_ALL: any row); -1 when none.
  int GetNextItem(int start, unsigned flags) const;

  // The user clicks row `item` (-1: below the rows) with MK_* keys held.
  void ClickItem(int item, unsigned keys = 0);
  void DoubleClickItem(int item);
  void Click() override {}

  std::string DescribeState() const override;

 private:
  struct Row {
    std::vector<std::string> texts;
    int image = -1;
    uintptr_t data = 0;
    unsigned state = 0;
  };
  void ChangeState(int item, unsigned state, unsigned mask);
  void NotifyItem(unsigned code, int item, unsigned newState, unsigned oldState, unsigned changed);

  unsigned style_;
  std::vector<Column> columns_;
  std::vector<Row> rows_;
  ImageList* normalImages_ = nullptr;
  ImageList* smallImages_ = nullptr;
  int mark_ = -1;
};

// Tool tips of a dialog's controls: one text per control id, shown by a
// front end while the pointer rests on that control and the tips are
// active. Made by Dialog::CreateToolTip; never visible as a control.
class ToolTip : public Control {
 public:
  ToolTip() : Control(-1) {}
  // False when the dialog has no such control.
  bool AddTool(int controlId, const std::string& text);
  void UpdateTipText(int controlId, const std::string& text);
  void DelTool(int controlId);
  bool HasTool(int controlId) const;
  std::string GetText(int controlId) const;
  void Activate(bool on);
  bool active() const { return active_; }
  // What a front end shows over the control: its text while active.
  std::string ShownText(int controlId) const { return active_ ? GetText(controlId) : std::string(); }
  void Click() override {}

 protected:
  bool TakesFocus() const override { return false; }

 private:
  std::vector<std::pair<int, std::string>> tools_;
  bool active_ = true;
};

}  // namespace plat
