/*
 * Keeps the state of dialog controls in plain fields and reports changes to two sides, the
 * thread's window host and the owning dialog. Setters change fields and call NotifyText,
 * NotifyState or NotifySelection, which stay silent until the owner's window exists and hold back
 * while redraw is off. User actions such as Char, Pick or ClickItem do the same and also send
 * WM_COMMAND, scroll or WM_NOTIFY messages through SendToOwner. Owner handlers run inside those
 * calls, so the order of field changes and messages matters. Edit and ComboBox share EditBuffer,
 * which holds selection and limit while the text stays in the control.
 */
#include "platform/controls.h"

#include <algorithm>
#include <sstream>

#include "platform/dialog.h"
#include "platform/text.h"
#include "platform/window_host.h"

namespace plat {
namespace {

bool BeginsNoCase(const std::string& s, const std::string& prefix) {
  return prefix.size() <= s.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// Order of the sorted combo box. Bytes are compared as unsigned, so those from 0x80 up sort after
// ASCII even where char is signed.
bool LessNoCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(AsciiLower(x)) < static_cast<unsigned char>(AsciiLower(y));
  });
}

}  // namespace

// ---- base -----------------------------------------------------------------

void Control::SetText(const std::string& text) {
  text_ = text;
  NotifyText();
}

void Control::SetImage(std::shared_ptr<const Surface> image) {
  image_ = std::move(image);
  NotifyState();
}

void Control::Enable(bool on) {
  if (enabled_ == on) return;
  enabled_ = on;
  NotifyState();
}

void Control::Show(bool on) {
  if (visible_ == on) return;
  visible_ = on;
  NotifyState();
}

void Control::Move(const Rect& r) {
  if (rect_ == r) return;
  rect_ = r;
  NotifyState();
}

// While redraw is off the Notify methods call HoldBack and leave the host alone. Turning it on
// again sends one state notification for whatever piled up, say after a hundred InsertString
// calls, and none if nothing did.
void Control::SetRedraw(bool on) {
  redraw_ = on;
  if (on && heldBack_) NotifyState();
}

void Control::Click() { SendCommand(BN_CLICKED); }

void Control::NotifyText() {
  // This test comes before HoldBack, so changes made before the owner's window exists are not
  // marked as held back; the host finds them in the control when the window is created.
  if (!owner_ || !owner_->IsCreated()) return;
  if (!redraw_) return HoldBack();
  heldBack_ = false;
  ThreadWindowHost().ControlTextChanged(*owner_, *this);
}

void Control::NotifyState() {
  if (!owner_ || !owner_->IsCreated()) return;
  if (!redraw_) return HoldBack();
  heldBack_ = false;
  ThreadWindowHost().ControlStateChanged(*owner_, *this);
}

void Control::NotifySelection() {
  if (!owner_ || !owner_->IsCreated()) return;
  if (!redraw_) return HoldBack();
  heldBack_ = false;
  ThreadWindowHost().ControlSelectionChanged(*owner_, *this);
}

intptr_t Control::SendCommand(unsigned code) {
  return SendToOwner(WM_COMMAND, MakeCommandParam(id_, code), 0);
}

intptr_t Control::SendToOwner(unsigned message, uintptr_t wParam, intptr_t lParam) {
  return owner_ ? owner_->Send(message, wParam, lParam) : 0;
}

// ---- buttons --------------------------------------------------------------

void CheckBox::SetCheck(int state) {
  if (check_ == state) return;
  check_ = state;
  NotifyState();
}

// Whatever is not BST_CHECKED, an indeterminate state included, becomes BST_CHECKED.
void CheckBox::ToggleCheck() { SetCheck(check_ == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED); }

// The state changes before BN_CLICKED goes out, so a handler that reads the check sees the value
// after the click.
void CheckBox::Click() {
  ToggleCheck();
  Control::Click();
}

std::string CheckBox::DescribeState() const { return " check " + std::to_string(check_); }

// Unchecks the radio buttons of its group, then checks itself. A group runs from a control with
// the group flag up to the next such control, in the dialog's order. With A (group), B, C, D
// (group), a click on C walks back to A and forward to C and leaves D alone.
void RadioButton::Click() {
  if (Dialog* d = owner()) {
    const auto& all = d->Controls();
    size_t at = 0;
    while (at < all.size() && all[at].get() != this) ++at;
    if (at < all.size()) {
      size_t first = at;
      while (first > 0 && !all[first]->group()) --first;
      for (size_t i = first; i < all.size(); ++i) {
        if (i > first && all[i]->group()) break;
        // Other kinds of control may stand inside a group and are passed over. This button is
        // unchecked here too and gets its check back below.
        if (auto* r = dynamic_cast<RadioButton*>(all[i].get())) r->SetCheck(BST_UNCHECKED);
      }
    }
  }
  SetCheck(BST_CHECKED);
  Control::Click();
}

// ---- edits ----------------------------------------------------------------

void EditBuffer::SetSel(const std::string& text, int start, int end) {
  if (start < 0) return;
  size_t s = std::min(size_t(start), text.size());
  size_t e = end < 0 ? text.size() : std::min(size_t(end), text.size());
  if (s > e) std::swap(s, e);
  selStart_ = s;
  selEnd_ = e;
}

// The character replaces the selection, so the selected part is taken off before the limit is
// tested: limit 5, five characters and two selected give 3 < 5, and it goes in. The selection must
// lie within text, or the subtraction would wrap. A refusal changes nothing.
bool EditBuffer::InsertChar(std::string& text, char c) {
  if (text.size() - (selEnd_ - selStart_) >= limit_) return false;
  text.replace(selStart_, selEnd_ - selStart_, 1, c);
  selEnd_ = ++selStart_;
  return true;
}

// Removes the selection, or else one char before the caret. False means there was nothing to
// remove, and the callers then send no change message.
bool EditBuffer::Backspace(std::string& text) {
  if (selEnd_ > selStart_) {
    text.erase(selStart_, selEnd_ - selStart_);
  } else if (selStart_ > 0) {
    text.erase(--selStart_, 1);
  } else {
    return false;
  }
  selEnd_ = selStart_;
  return true;
}

// Takes over a complete new text and trims the inserted part to the limit. The result tells
// whether text changed, overLimit whether something was cut; both can be set. With limit 4, "ab"
// turned into "aXYZb" has head 1, tail 1 and added "XYZ"; kept is 2, room is 2, and text becomes
// "aXYb" with the caret at 3.
bool EditBuffer::Replace(std::string& text, const std::string& now, size_t selStart, size_t selEnd, bool* overLimit) {
  *overLimit = false;
  if (now == text) {
    SetSel(text, int(selStart), int(selEnd));
    return false;
  }
  // The part that changed: what lies between the common start and end.
  size_t head = 0;
  while (head < text.size() && head < now.size() && text[head] == now[head]) ++head;
  size_t tail = 0;
  // The tail may use only what the head left over, so the two cannot overlap: from "aa" to "aaa"
  // the head is 2, the tail 0 and the added part one "a".
  while (tail < text.size() - head && tail < now.size() - head &&
         text[text.size() - 1 - tail] == now[now.size() - 1 - tail])
    ++tail;
  std::string added = now.substr(head, now.size() - head - tail);
  const size_t kept = head + tail;
  // Only growth is trimmed. A text already past the limit may still be shortened or altered at the
  // same length.
  if (now.size() > limit_ && now.size() > text.size()) {
    const size_t room = kept < limit_ ? limit_ - kept : 0;
    if (added.size() > room) {
      *overLimit = true;
      // added[cut] is the first byte to go. While it is a continuation byte, cut moves back: with
      // room 2 and the bytes 61 C3 A9 it goes from 2 to 1, and only the "a" is kept.
      size_t cut = room;
      // A character of several bytes is kept whole or not at all.
      if (IsValidUtf8(added))
        while (cut > 0 && (static_cast<unsigned char>(added[cut]) & 0xC0) == 0x80) --cut;
      added.resize(cut);
    }
  }
  if (*overLimit) {
    const std::string cut = text.substr(0, head) + added + text.substr(text.size() - tail);
    // Nothing fitted and nothing was removed, so text is unchanged; overLimit stays set for the
    // caller to act on.
    if (cut == text) return false;
    text = cut;
    // The offsets passed in belong to the untrimmed text, so the caret is placed after the part
    // that was let in.
    selStart_ = selEnd_ = head + added.size();
    return true;
  }
  text = now;
  SetSel(text, int(selStart), int(selEnd));
  return true;
}

void Edit::SetText(const std::string& text) {
  text_ = text;
  // The old offsets could lie past the end of the new text, and EditBuffer relies on them being
  // inside it.
  buffer_.ResetSel();
  NotifyText();
}

void Edit::SetSel(int start, int end) {
  buffer_.SetSel(text_, start, end);
  NotifySelection();
}

void Edit::SetReadOnly(bool on) {
  readOnly_ = on;
  NotifyState();
}

// Returns whether the key was taken. That includes a Backspace with nothing to delete and a
// character stopped by the limit, which sends EN_MAXTEXT. Other control characters, and a disabled
// or read-only field, give false.
bool Edit::Char(unsigned ch) {
  if (!enabled() || readOnly_) return false;
  if (ch == VK_BACK) {
    if (!buffer_.Backspace(text_)) return true;
  } else {
    if (ch < 0x20 || ch > 0xFF) return false;
    if (!buffer_.InsertChar(text_, char(ch))) {
      SendCommand(EN_MAXTEXT);
      return true;
    }
  }
  // The host is told before the owner, so if the EN_CHANGE handler sets another text, that one
  // reaches the host last.
  NotifyText();
  SendCommand(EN_CHANGE);
  return true;
}

bool Edit::UserEdit(const std::string& now, size_t selStart, size_t selEnd) {
  if (!enabled() || readOnly_) {
    NotifyText();  // the field shows the text again
    return false;
  }
  bool over = false;
  const bool changed = buffer_.Replace(text_, now, selStart, selEnd, &over);
  // An overrun without a change needs this too: the host's field still shows characters that text_
  // did not take.
  if (changed || over) NotifyText();
  if (changed) SendCommand(EN_CHANGE);
  if (over) SendCommand(EN_MAXTEXT);
  return changed;
}

// ---- progress bars --------------------------------------------------------

void ProgressBar::SetRange(int low, int high) {
  low_ = low;
  high_ = high;
  // Brings the old position inside the new limits: 80 becomes 50 in a range of 0 to 50. SetPos
  // reports only a changed position, so the range gets its own notification.
  SetPos(pos_);
  NotifyState();
}

int ProgressBar::SetPos(int pos) {
  const int old = pos_;
  // std::clamp needs its bounds in order, and the range may be given either way round.
  const int lo = std::min(low_, high_), hi = std::max(low_, high_);
  pos_ = std::clamp(pos, lo, hi);
  if (pos_ != old) NotifyState();
  return old;
}

// Going past the upper end wraps and carries the excess over: in 0 to 100, position 95 with step
// 10 gives 105, then 0 + 5 = 5. Exactly 100 stays. A negative step does not wrap; SetPos stops it
// at the lower end. Returns the position before the step.
int ProgressBar::StepIt() {
  const int old = pos_;
  int next = pos_ + step_;
  if (next > std::max(low_, high_)) next = std::min(low_, high_) + (next - std::max(low_, high_));
  SetPos(next);
  return old;
}

std::string ProgressBar::DescribeState() const { return " pos " + std::to_string(pos_); }

// ---- trackbars ------------------------------------------------------------

Trackbar::Trackbar(int id, unsigned style) : Control(id), style_(style) { AutoTics(); }

// An inverted range pins the position to min_; the inner max keeps the bounds in order for
// std::clamp.
int Trackbar::Clamp(int pos) const { return std::clamp(pos, min_, std::max(min_, max_)); }

void Trackbar::Changed(bool redraw) {
  if (redraw)
    NotifyState();
  else
    HoldBack();
}

// Automatic ticks are not stored: autoTics_ switches them on, and their positions are computed
// from the range and freq_. tics_ holds the ticks set one by one. Without TBS_AUTOTICKS those
// survive a new range or frequency.
void Trackbar::AutoTics() {
  if (!(style_ & TBS_AUTOTICKS)) return;
  // A new frequency or range puts the automatic ticks back in place of any.
  tics_.clear();
  autoTics_ = true;
}

int Trackbar::AutoTicCount() const {
  if (!autoTics_ || (style_ & TBS_NOTICKS) || freq_ <= 0 || max_ <= min_) return 0;
  // Positions min + k * freq, k >= 1, short of the maximum.
  return int((int64_t(max_) - min_ - 1) / freq_);
}

void Trackbar::SetRange(int min, int max, bool redraw) {
  min_ = min;
  max_ = max;
  pos_ = Clamp(pos_);
  AutoTics();
  Changed(redraw);
}

void Trackbar::SetPos(int pos, bool redraw) {
  pos_ = Clamp(pos);
  Changed(redraw);
}

int Trackbar::SetLineSize(int size) {
  const int old = line_;
  line_ = size;
  return old;
}

int Trackbar::SetPageSize(int size) {
  // Asks GetPageSize so that the caller gets the default page back if none was set before.
  const int old = GetPageSize();
  page_ = size;
  pageSet_ = true;
  return old;
}

// Until a page is set it follows the range at a fifth of it, but at least 1: 0 to 100 gives 20, 0
// to 3 gives 1.
int Trackbar::GetPageSize() const {
  if (pageSet_) return page_;
  return std::max(1, int((int64_t(max_) - min_) / 5));
}

void Trackbar::SetTicFreq(int freq) {
  freq_ = freq;
  AutoTics();
  NotifyState();
}

bool Trackbar::SetTic(int pos) {
  if ((style_ & TBS_NOTICKS) || pos < min_ || pos > max_) return false;
  // Keeps tics_ sorted, as the merge in Tics requires. A position set twice is stored and counted
  // twice.
  tics_.insert(std::upper_bound(tics_.begin(), tics_.end(), pos), pos);
  NotifyState();
  return true;
}

void Trackbar::ClearTics(bool redraw) {
  tics_.clear();
  autoTics_ = false;
  Changed(redraw);
}

int Trackbar::GetNumTics() const {
  if (style_ & TBS_NOTICKS) return 0;
  // The 2 stands for the ticks at both ends, which Tics and GetTic leave out.
  return 2 + int(tics_.size()) + AutoTicCount();
}

// Both parts are in order by themselves, so one merge is enough. With 0 to 10, frequency 5 and a
// tick set at 3, {5} and {3} become {3, 5}.
std::vector<int> Trackbar::Tics() const {
  std::vector<int> all;
  const int n = AutoTicCount();
  all.reserve(size_t(n) + tics_.size());
  for (int k = 1; k <= n; ++k) all.push_back(int(min_ + int64_t(k) * freq_));
  const size_t autoEnd = all.size();
  all.insert(all.end(), tics_.begin(), tics_.end());
  std::inplace_merge(all.begin(), all.begin() + autoEnd, all.end());
  return all;
}

int Trackbar::GetTic(int index) const {
  if (index < 0) return -1;
  if (tics_.empty()) {
    // Only the automatic ticks: no need to list them.
    return index < AutoTicCount() ? int(min_ + int64_t(index + 1) * freq_) : -1;
  }
  const std::vector<int> all = Tics();
  return size_t(index) < all.size() ? all[size_t(index)] : -1;
}

void Trackbar::SetSelection(int start, int end, bool redraw) {
  selStart_ = start;
  selEnd_ = end;
  if (redraw)
    NotifySelection();
  else
    HoldBack();
}

// lParam carries the address as a Control*, the type Dialog::WindowProc compares with its own
// controls to find the bar that sent the message.
void Trackbar::Scroll(unsigned code, int pos) {
  SendToOwner(vertical() ? WM_VSCROLL : WM_HSCROLL, MakeScrollParam(code, pos),
              reinterpret_cast<intptr_t>(static_cast<Control*>(this)));
}

// A move that the range reduces to nothing is silent, so a Right key at the maximum sends no
// message. Otherwise pos_ is updated first, and the handler can read the new position from the
// bar.
void Trackbar::MoveBy(unsigned code, int to) {
  const int next = Clamp(to);
  if (next == pos_) return;
  pos_ = next;
  NotifyState();
  Scroll(code);
}

namespace {
bool IsTrackbarKey(unsigned vk) {
  return vk == VK_LEFT || vk == VK_UP || vk == VK_RIGHT || vk == VK_DOWN || vk == VK_PRIOR ||
         vk == VK_NEXT || vk == VK_HOME || vk == VK_END;
}
}  // namespace

// Known keys return true even if the thumb cannot move. Sums are made in 64 bits and clamped to
// int, so a huge line or page size cannot overflow before MoveBy applies the range.
bool Trackbar::KeyDown(unsigned vk) {
  const int64_t pos = pos_;
  auto to = [](int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  switch (vk) {
    case VK_LEFT:
    case VK_UP: MoveBy(TB_LINEUP, to(pos - line_)); return true;
    case VK_RIGHT:
    case VK_DOWN: MoveBy(TB_LINEDOWN, to(pos + line_)); return true;
    case VK_PRIOR: MoveBy(TB_PAGEUP, to(pos - GetPageSize())); return true;
    case VK_NEXT: MoveBy(TB_PAGEDOWN, to(pos + GetPageSize())); return true;
    case VK_HOME: MoveBy(TB_TOP, min_); return true;
    case VK_END: MoveBy(TB_BOTTOM, max_); return true;
    default: return false;
  }
}

bool Trackbar::KeyUp(unsigned vk) {
  if (!IsTrackbarKey(vk)) return false;
  Scroll(TB_ENDTRACK);
  return true;
}

// Plays a whole drag. For 3 and 7, both in range, the owner gets TB_THUMBTRACK with 3, then 7,
// then TB_THUMBPOSITION with 7 and TB_ENDTRACK.
void Trackbar::DragThumb(const std::vector<int>& positions) {
  for (int p : positions) TrackThumb(p);
  ReleaseThumb();
}

void Trackbar::TrackThumb(int pos) {
  pos_ = Clamp(pos);
  NotifyState();
  Scroll(TB_THUMBTRACK, pos_);
}

void Trackbar::ReleaseThumb() {
  Scroll(TB_THUMBPOSITION, pos_);
  Scroll(TB_ENDTRACK);
}

void Trackbar::ClickChannel(bool towardsMax) {
  const int64_t page = GetPageSize();
  const int64_t to = std::clamp<int64_t>(towardsMax ? pos_ + page : pos_ - page, INT32_MIN, INT32_MAX);
  MoveBy(towardsMax ? TB_PAGEDOWN : TB_PAGEUP, int(to));
  Scroll(TB_ENDTRACK);
}

std::string Trackbar::DescribeState() const {
  std::ostringstream out;
  out << " pos " << pos_ << " range " << min_ << ".." << max_ << " ticks " << GetNumTics();
  return out.str();
}

// ---- combo boxes ----------------------------------------------------------

ComboBox::ComboBox(int id, unsigned style) : Control(id), style_(style) {}

// In a sorted box upper_bound puts the string after its equals. The search needs items_ to be in
// order already; InsertString with a chosen index does not see to that.
int ComboBox::AddString(const std::string& s) {
  size_t at = items_.size();
  if (style_ & CBS_SORT)
    at = size_t(std::upper_bound(items_.begin(), items_.end(), s,
                                 [](const std::string& v, const Item& i) { return LessNoCase(v, i.text); }) -
                items_.begin());
  return InsertString(int(at), s);
}

int ComboBox::InsertString(int index, const std::string& s) {
  if (index == -1) index = int(items_.size());
  if (index < 0 || size_t(index) > items_.size()) return CB_ERR;
  items_.insert(items_.begin() + index, Item{s, 0});
  // Keeps sel_ on the same item: with sel_ 2, an insert at 2 pushes that item to 3.
  if (sel_ != CB_ERR && index <= sel_) ++sel_;
  NotifyState();
  return index;
}

int ComboBox::DeleteString(int index) {
  if (index < 0 || size_t(index) >= items_.size()) return CB_ERR;
  items_.erase(items_.begin() + index);
  if (index == sel_) {
    sel_ = CB_ERR;
    // The text of a drop-down list is that of its selected item and goes with it; an edit field
    // keeps what it shows.
    if (!hasEdit()) text_.clear();
    NotifySelection();
  } else if (sel_ != CB_ERR && index < sel_) {
    --sel_;
  }
  NotifyState();
  return int(items_.size());
}

void ComboBox::ResetContent() {
  items_.clear();
  sel_ = CB_ERR;
  text_.clear();
  edit_.ResetSel();
  NotifyState();
  NotifyText();
}

std::string ComboBox::GetLBText(int index) const {
  return index >= 0 && size_t(index) < items_.size() ? items_[size_t(index)].text : std::string();
}

bool ComboBox::SetItemData(int index, uintptr_t data) {
  if (index < 0 || size_t(index) >= items_.size()) return false;
  items_[size_t(index)].data = data;
  return true;
}

uintptr_t ComboBox::GetItemData(int index) const {
  return index >= 0 && size_t(index) < items_.size() ? items_[size_t(index)].data : 0;
}

// Searches round the list, beginning after start and trying start itself last. With 4 items and
// start 2 the order is 3, 0, 1, 2. A start of -1 or past the end begins at 0.
int ComboBox::Find(int start, const std::string& s, bool exact) const {
  const size_t n = items_.size();
  if (n == 0) return CB_ERR;
  const size_t first = start < 0 || size_t(start) >= n ? 0 : size_t(start) + 1;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (first + k) % n;
    const std::string& t = items_[i].text;
    if (exact ? EqualsNoCase(t, s) : BeginsNoCase(t, s)) return int(i);
  }
  return CB_ERR;
}

int ComboBox::FindString(int start, const std::string& prefix) const { return Find(start, prefix, false); }

int ComboBox::FindStringExact(int start, const std::string& s) const { return Find(start, s, true); }

int ComboBox::SelectString(int start, const std::string& prefix) {
  const int i = FindString(start, prefix);
  return i == CB_ERR ? CB_ERR : SetCurSel(i);
}

void ComboBox::ShowSelectionText() {
  text_ = sel_ == CB_ERR ? std::string() : items_[size_t(sel_)].text;
  // The edit field shows the item's text all selected.
  edit_.SetSel(text_, 0, -1);
  NotifyText();
}

// An index outside the list clears the selection and returns CB_ERR. No CBN_SELCHANGE goes out
// from here; Char sends it itself after calling this.
int ComboBox::SetCurSel(int index) {
  const bool valid = index >= 0 && size_t(index) < items_.size();
  sel_ = valid ? index : CB_ERR;
  NotifySelection();
  ShowSelectionText();
  return sel_;
}

void ComboBox::SetText(const std::string& text) {
  if (!hasEdit()) {
    // A drop-down list can show only its items, so a text that matches none of them is ignored.
    const int i = FindStringExact(-1, text);
    if (i != CB_ERR) SetCurSel(i);
    return;
  }
  text_ = text;
  edit_.ResetSel();
  NotifyText();
}

void ComboBox::SetEditSel(int start, int end) {
  edit_.SetSel(text_, start, end);
  NotifySelection();
}

// Cuts the rectangle, which may include room for the open list, down to the closed field: one line
// plus 10, or 23 without font metrics. A box 120 high then ends 23 below its top.
// Dialog::ControlAt uses this for hit tests.
Rect ComboBox::FieldRect() const {
  Rect r = rect();
  const std::shared_ptr<const FontMetrics> fonts = GetFontMetrics();
  const int field = (fonts ? fonts->LineHeight(StockFont::kDefaultGui) : 13) + 10;
  if (r.Height() > field) r.bottom = r.top + field;
  return r;
}

bool ComboBox::Char(unsigned ch) {
  if (!enabled()) return false;
  if (!hasEdit()) {
    // A drop-down list goes to the next item that begins with the key.
    if (ch < 0x20 || ch > 0xFF) return false;
    // Searching from sel_ lets a repeated key step on: with Red, Rose, Blue and Red selected, "r"
    // goes to Rose and then back to Red.
    const int i = FindString(sel_, std::string(1, char(ch)));
    if (i != CB_ERR && i != sel_) {
      SetCurSel(i);
      SendCommand(CBN_SELCHANGE);
    }
    return true;
  }
  if (ch == VK_BACK) {
    if (!edit_.Backspace(text_)) return true;
  } else {
    if (ch < 0x20 || ch > 0xFF) return false;
    if (!edit_.InsertChar(text_, char(ch))) return true;
  }
  NotifyText();
  SendCommand(CBN_EDITUPDATE);
  SendCommand(CBN_EDITCHANGE);
  // A typed text is no longer the item picked (while the list is closed).
  if (sel_ != CB_ERR) {
    sel_ = CB_ERR;
    NotifySelection();
  }
  return true;
}

bool ComboBox::UserEdit(const std::string& now, size_t selStart, size_t selEnd) {
  bool over = false;
  const bool changed = hasEdit() && enabled() && edit_.Replace(text_, now, selStart, selEnd, &over);
  if (!changed) {
    NotifyText();
    return false;
  }
  NotifyText();
  SendCommand(CBN_EDITUPDATE);
  SendCommand(CBN_EDITCHANGE);
  if (sel_ != CB_ERR) {
    sel_ = CB_ERR;
    NotifySelection();
  }
  return true;
}

// Plays a choice from the dropped list with its whole series of messages, even if the item was
// selected already.
bool ComboBox::Pick(int index) {
  if (!enabled() || !visible() || index < 0 || size_t(index) >= items_.size()) return false;
  SendCommand(CBN_DROPDOWN);
  sel_ = index;
  NotifySelection();
  // The edit field still shows the old text while the dialog hears of it.
  SendCommand(CBN_SELCHANGE);
  // A CBN_SELCHANGE handler may have chosen another item or emptied the list. The text then stays
  // as the handler left it, and items_ is not indexed with a stale number.
  if (sel_ == index) ShowSelectionText();
  SendCommand(CBN_SELENDOK);
  SendCommand(CBN_CLOSEUP);
  return true;
}

std::string ComboBox::DescribeState() const {
  return " sel " + std::to_string(sel_) + " items " + std::to_string(items_.size());
}

// ---- image lists ----------------------------------------------------------

bool ImageList::Create(int width, int height, Color mask, int grow) {
  if (width <= 0 || height <= 0) return false;
  width_ = width;
  height_ = height;
  mask_ = mask;
  grow_ = grow;
  images_.clear();
  return true;
}

// The image height is that of the strip. grow and mask come in the opposite order to the overload
// above, hence the exchange in the call.
bool ImageList::Create(const Surface& strip, int width, int grow, Color mask) {
  return Create(width, strip.Height(), mask, grow) && Add(strip) >= 0;
}

bool ImageList::Create(const ResourceModule& module, unsigned bitmapId, int width, int grow,
                       Color mask) {
  std::string file, dib;
  if (!LoadImageResource(module, bitmapId, &file) || !BmpFileToDib(file, &dib)) return false;
  auto surface = DecodeDib(reinterpret_cast<const uint8_t*>(dib.data()), dib.size());
  return surface && Create(*surface, width, grow, mask);
}

// Cuts the strip from left to right and returns the index of the first new image, or -1 if the
// sizes do not fit. A strip 50 wide with images 16 wide gives 3; the last 2 columns are dropped.
int ImageList::Add(const Surface& strip) {
  if (width_ <= 0 || strip.Height() != height_ || strip.Width() < width_) return -1;
  const int first = int(images_.size());
  for (int n = 0; n < strip.Width() / width_; ++n) {
    Surface image(width_, height_);
    for (int y = 0; y < height_; ++y)
      for (int x = 0; x < width_; ++x) image.SetPixel(x, y, strip.Pixel(n * width_ + x, y));
    images_.push_back(std::move(image));
  }
  return first;
}

const Surface* ImageList::Image(int index) const {
  return index >= 0 && size_t(index) < images_.size() ? &images_[size_t(index)] : nullptr;
}

// ---- list controls --------------------------------------------------------

int ListControl::InsertColumn(int index, const std::string& heading, int format, int width) {
  if (index < 0) return -1;
  index = std::min(index, int(columns_.size()));
  columns_.insert(columns_.begin() + index, Column{heading, format, std::max(width, 0)});
  NotifyState();
  return index;
}

bool ListControl::DeleteColumn(int index) {
  if (index < 0 || size_t(index) >= columns_.size()) return false;
  columns_.erase(columns_.begin() + index);
  NotifyState();
  return true;
}

const ListControl::Column* ListControl::GetColumn(int index) const {
  return index >= 0 && size_t(index) < columns_.size() ? &columns_[size_t(index)] : nullptr;
}

// The swap leaves the former list in the parameter, which is returned for the caller to deal with.
ImageList* ListControl::SetImageList(ImageList* list, int which) {
  ImageList*& slot = which == LVSIL_SMALL ? smallImages_ : normalImages_;
  std::swap(slot, list);
  NotifyState();
  return list;
}

ImageList* ListControl::GetImageList(int which) const {
  return which == LVSIL_SMALL ? smallImages_ : normalImages_;
}

int ListControl::InsertItem(int index, const std::string& text, int image) {
  if (index < 0) return -1;
  index = std::min(index, int(rows_.size()));
  Row r;
  r.texts.push_back(text);
  r.image = image;
  rows_.insert(rows_.begin() + index, std::move(r));
  // mark_ is the row a Shift click extends from, so it follows its row. Without a mark it is -1
  // and below index.
  if (mark_ >= index) ++mark_;
  NotifyState();
  return index;
}

bool ListControl::DeleteItem(int index) {
  if (index < 0 || size_t(index) >= rows_.size()) return false;
  rows_.erase(rows_.begin() + index);
  if (mark_ == index) mark_ = -1;
  else if (mark_ > index) --mark_;
  NotifyState();
  return true;
}

bool ListControl::DeleteAllItems() {
  rows_.clear();
  mark_ = -1;
  NotifyState();
  return true;
}

bool ListControl::SetItemText(int item, int subItem, const std::string& text) {
  if (item < 0 || size_t(item) >= rows_.size() || subItem < 0) return false;
  // Column 0 is the item's own text and needs no column; the others must exist.
  if (subItem > 0 && size_t(subItem) >= columns_.size()) return false;
  auto& texts = rows_[size_t(item)].texts;
  if (texts.size() <= size_t(subItem)) texts.resize(size_t(subItem) + 1);
  texts[size_t(subItem)] = text;
  NotifyState();
  return true;
}

std::string ListControl::GetItemText(int item, int subItem) const {
  if (item < 0 || size_t(item) >= rows_.size() || subItem < 0) return std::string();
  const auto& texts = rows_[size_t(item)].texts;
  return size_t(subItem) < texts.size() ? texts[size_t(subItem)] : std::string();
}

bool ListControl::SetItemImage(int item, int image) {
  if (item < 0 || size_t(item) >= rows_.size()) return false;
  rows_[size_t(item)].image = image;
  NotifyState();
  return true;
}

int ListControl::GetItemImage(int item) const {
  return item >= 0 && size_t(item) < rows_.size() ? rows_[size_t(item)].image : -1;
}

bool ListControl::SetItemData(int item, uintptr_t data) {
  if (item < 0 || size_t(item) >= rows_.size()) return false;
  rows_[size_t(item)].data = data;
  return true;
}

uintptr_t ListControl::GetItemData(int item) const {
  return item >= 0 && size_t(item) < rows_.size() ? rows_[size_t(item)].data : 0;
}

unsigned ListControl::GetItemState(int item, unsigned mask) const {
  return item >= 0 && size_t(item) < rows_.size() ? rows_[size_t(item)].state & mask : 0;
}

// In a single-selection list, selecting with -1 ends with the last row selected, as each row takes
// the bit from the one before.
bool ListControl::SetItemState(int item, unsigned state, unsigned mask) {
  if (item == -1) {
    for (size_t i = 0; i < rows_.size(); ++i) ChangeState(int(i), state, mask);
    return true;
  }
  if (item < 0 || size_t(item) >= rows_.size()) return false;
  ChangeState(item, state, mask);
  return true;
}

// Bits in mask come from state, the others are kept. If row 1 has the focus and row 4 gets it, row
// 1 is cleared and reported first, then row 4.
void ListControl::ChangeState(int item, unsigned state, unsigned mask) {
  const unsigned old = rows_[size_t(item)].state;
  const unsigned now = (old & ~mask) | (state & mask);
  if (now == old) return;
  // The others give up the focus (always one at most) and, in a
  // single-selection list, the selection, before this one takes it.
  const unsigned taken = now & ~old & ((singleSelection() ? LVIS_SELECTED : 0) | LVIS_FOCUSED);
  if (taken)
    for (size_t i = 0; i < rows_.size(); ++i)
      if (int(i) != item && (rows_[i].state & taken)) ChangeState(int(i), 0, taken);
  rows_[size_t(item)].state = now;
  NotifySelection();
  NotifyItem(LVN_ITEMCHANGED, item, now, old, LVIF_STATE);
}

void ListControl::NotifyItem(unsigned code, int item, unsigned newState, unsigned oldState,
                             unsigned changed) {
  // The notice lives on this stack frame and lParam holds its address, so a handler must not keep
  // the pointer.
  ListViewNotify n;
  n.hdr.from = this;
  n.hdr.idFrom = id();
  n.hdr.code = code;
  n.item = item;
  n.newState = newState;
  n.oldState = oldState;
  n.changed = changed;
  SendToOwner(WM_NOTIFY, uintptr_t(id()), reinterpret_cast<intptr_t>(&n.hdr));
}

int ListControl::GetSelectedCount() const {
  return int(std::count_if(rows_.begin(), rows_.end(),
                           [](const Row& r) { return (r.state & LVIS_SELECTED) != 0; }));
}

// Starts after start, so feeding each result back in walks through the matches, and -1 begins at
// the top. With both flags a row needs both bits; with neither, the next row fits.
int ListControl::GetNextItem(int start, unsigned flags) const {
  const unsigned want = ((flags & LVNI_SELECTED) ? LVIS_SELECTED : 0) | ((flags & LVNI_FOCUSED) ? LVIS_FOCUSED : 0);
  for (size_t i = start < 0 ? 0 : size_t(start) + 1; i < rows_.size(); ++i)
    if ((rows_[i].state & want) == want) return int(i);
  return -1;
}

void ListControl::ClickItem(int item, unsigned keys) {
  const bool multi = !singleSelection();
  if (item < 0 || size_t(item) >= rows_.size()) {
    // A click beside the rows clears the selection unless Ctrl is held, but leaves the focus and
    // mark_.
    if (!(keys & MK_CONTROL))
      for (size_t i = 0; i < rows_.size(); ++i) ChangeState(int(i), 0, LVIS_SELECTED);
    NotifyItem(NM_CLICK, -1, 0, 0, 0);
    return;
  }
  // Shift selects from mark_ to the clicked row and leaves mark_ in place: with the mark at 2,
  // clicks on 5 and then 0 select 2 to 5 and then 0 to 2. With Ctrl as well, rows outside the
  // range stay selected.
  if (multi && (keys & MK_SHIFT) && mark_ >= 0) {
    const int lo = std::min(mark_, item), hi = std::max(mark_, item);
    for (int i = 0; i < int(rows_.size()); ++i)
      if ((i < lo || i > hi) && !(keys & MK_CONTROL)) ChangeState(i, 0, LVIS_SELECTED);
    for (int i = lo; i <= hi; ++i) ChangeState(i, LVIS_SELECTED, LVIS_SELECTED);
    ChangeState(item, LVIS_FOCUSED, LVIS_FOCUSED);
  } else if (multi && (keys & MK_CONTROL)) {
    const unsigned selected = rows_[size_t(item)].state & LVIS_SELECTED;
    ChangeState(item, (selected ^ LVIS_SELECTED) | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    mark_ = item;
  } else {
    // Needed in a multiple-selection list, where ChangeState does not take the selection from the
    // other rows.
    for (int i = 0; i < int(rows_.size()); ++i)
      if (i != item) ChangeState(i, 0, LVIS_SELECTED);
    ChangeState(item, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    mark_ = item;
  }
  NotifyItem(NM_CLICK, item, 0, 0, 0);
}

void ListControl::DoubleClickItem(int item) {
  ClickItem(item);
  // Handlers run by ClickItem may have removed rows, so the index is checked again.
  NotifyItem(NM_DBLCLK, item < 0 || size_t(item) >= rows_.size() ? -1 : item, 0, 0, 0);
}

std::string ListControl::DescribeState() const {
  return " items " + std::to_string(rows_.size()) + " selected " + std::to_string(GetSelectedCount());
}

// ---- tool tips ------------------------------------------------------------

bool ToolTip::AddTool(int controlId, const std::string& text) {
  // A tool has to belong to a control already in the dialog. Adding the same id again replaces its
  // text, so an id appears once in tools_ and GetText can stop at the first match.
  if (!owner() || !owner()->Item(controlId)) return false;
  for (auto& t : tools_)
    if (t.first == controlId) {
      t.second = text;
      NotifyState();
      return true;
    }
  tools_.emplace_back(controlId, text);
  NotifyState();
  return true;
}

void ToolTip::UpdateTipText(int controlId, const std::string& text) {
  for (auto& t : tools_)
    if (t.first == controlId) {
      t.second = text;
      NotifyText();
    }
}

void ToolTip::DelTool(int controlId) {
  tools_.erase(std::remove_if(tools_.begin(), tools_.end(),
                              [&](const auto& t) { return t.first == controlId; }),
               tools_.end());
  NotifyState();
}

bool ToolTip::HasTool(int controlId) const {
  return std::any_of(tools_.begin(), tools_.end(), [&](const auto& t) { return t.first == controlId; });
}

std::string ToolTip::GetText(int controlId) const {
  for (const auto& t : tools_)
    if (t.first == controlId) return t.second;
  return std::string();
}

void ToolTip::Activate(bool on) {
  if (active_ == on) return;
  active_ = on;
  NotifyState();
}

}  // namespace plat
