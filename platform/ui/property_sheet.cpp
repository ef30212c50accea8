/*
 * Runs a dialog of several pages, each a dialog of its own whose window is made when the page is
 * first turned to. The sheet sends its pages WM_NOTIFY with a PSN_ code, and
 * PropertyPage::WindowProc turns that into a call of the matching virtual method and its answer
 * into a result code. OK and Apply first ask the page shown to let go, then have each created page
 * apply; Cancel asks the page shown, then resets the created ones. The sheet never deletes its
 * pages, so they must stay alive as long as it can reach them.
 */
#include "platform/property_sheet.h"

#include <algorithm>

#include "platform/process_resources.h"

namespace plat {

// ---- pages ----------------------------------------------------------------

void PropertyPage::SetModified(bool changed) {
  modified_ = changed;
  // The sheet looks at all its pages again, so clearing this mark does not grey Apply while
  // another page is still changed. A page not yet added has no sheet to tell.
  if (sheet_) sheet_->PageChanged();
}

bool PropertyPage::OnSetActive() {
  // The first activation follows OnInitDialog, which filled the controls.
  if (firstActive_)
    firstActive_ = false;
  else
    UpdateData(false);
  return true;
}

// False becomes 1 in WindowProc, which stops both a page change and an Apply.
bool PropertyPage::OnKillActive() { return UpdateData(true); }

bool PropertyPage::OnApply() {
  OnOK();
  return true;
}

void PropertyPage::OnReset() { OnCancel(); }

intptr_t PropertyPage::WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case WM_NOTIFY: {
      const auto* hdr = reinterpret_cast<const NotifyHeader*>(lParam);
      // The sheet's notifications name no control.
      if (!hdr || hdr->from) break;
      // For most codes 0 means agreed. A false OnApply is reported as PSNRET_INVALID_NOCHANGEPAGE,
      // which keeps the sheet on the page it shows; PSNRET_INVALID would make it turn to the
      // refusing page.
      switch (hdr->code) {
        case PSN_SETACTIVE: return OnSetActive() ? 0 : -1;
        case PSN_KILLACTIVE: return OnKillActive() ? 0 : 1;
        case PSN_APPLY: return OnApply() ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE;
        case PSN_RESET: OnReset(); return 0;
        case PSN_QUERYCANCEL: return OnQueryCancel() ? 0 : 1;
        default: break;
      }
      break;
    }
    case WM_KEYDOWN:
      // Enter and Esc on a page press the sheet's buttons.
      if ((wParam == VK_RETURN || wParam == VK_ESCAPE) && sheet_) return sheet_->Send(message, wParam, lParam);
      break;
    // Closing a page means closing the sheet, so the page's own window is not closed alone.
    case WM_CLOSE:
      if (sheet_) return sheet_->Send(message, wParam, lParam);
      break;
    default: break;
  }
  return Dialog::WindowProc(message, wParam, lParam);
}

// ---- sheets ---------------------------------------------------------------

PropertySheet::PropertySheet(const std::string& caption, WindowHandle parent, int startPage)
    : Dialog(0, parent), title_(caption), start_(startPage) {}

// Done here and not left to the base class: once this destructor has ended, a virtual call no
// longer reaches PropertySheet::OnDestroyWindow, which takes down the pages' windows.
PropertySheet::~PropertySheet() { DestroyWindow(); }

void PropertySheet::AddPage(PropertyPage* page) {
  if (!page) return;
  page->sheet_ = this;
  pages_.push_back(page);
}

PropertyPage* PropertySheet::GetPage(int index) const {
  return index >= 0 && size_t(index) < pages_.size() ? pages_[size_t(index)] : nullptr;
}

int PropertySheet::GetPageIndex(const PropertyPage* page) const {
  auto it = std::find(pages_.begin(), pages_.end(), page);
  return it == pages_.end() ? -1 : int(it - pages_.begin());
}

bool PropertySheet::applyEnabled() const {
  const Control* apply = Item(ID_APPLY_NOW);
  return apply && apply->enabled();
}

// Builds the sheet's layout in code. The layouts of all pages are read now, though their windows
// come later, because the page area must fit the largest: pages of 200x100 and 150x180 give
// 200x180. One layout that cannot be loaded fails the whole sheet.
std::optional<DialogLayout> PropertySheet::MakeLayout() {
  if (pages_.empty()) return std::nullopt;
  int w = 0, h = 0;
  for (PropertyPage* p : pages_) {
    std::optional<DialogLayout> l = LoadDialogLayout(ProcessResources(), p->layoutId());
    if (!l) return std::nullopt;
    w = std::max(w, l->width);
    h = std::max(h, l->height);
  }
  pageArea_ = Rect(kMargin, kMargin + kTabHeight, kMargin + w, kMargin + kTabHeight + h);

  struct Spec {
    int id;
    const char* text;
  };
  std::vector<Spec> buttons = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
  if (!(flags_ & PSH_NOAPPLYNOW)) buttons.push_back({ID_APPLY_NOW, "&Apply"});
  if (flags_ & PSH_HASHELP) buttons.push_back({IDHELP, "Help"});
  // Gaps lie only between buttons: three buttons take three widths plus 12.
  const int gap = 6, row = int(buttons.size()) * (kButtonWidth + gap) - gap;

  DialogLayout layout;
  layout.id = 0;
  layout.caption = title_;
  // Few or narrow pages must not cut the button row, so the wider of the two decides.
  layout.width = std::max(pageArea_.right + kMargin, row + 2 * kMargin);
  layout.height = pageArea_.bottom + kMargin + kButtonHeight + kMargin;
  // Right-aligned: the last button ends one margin from the edge.
  int x = layout.width - kMargin - row;
  const int y = pageArea_.bottom + kMargin;
  for (const Spec& b : buttons) {
    ControlLayout c;
    c.kind = ControlKind::kButton;
    c.id = b.id;
    c.text = b.text;
    c.defaultButton = b.id == IDOK;
    c.disabled = b.id == ID_APPLY_NOW;  // until a page is changed
    c.rect = Rect(x, y, x + kButtonWidth, y + kButtonHeight);
    layout.controls.push_back(c);
    x += kButtonWidth + gap;
  }
  return layout;
}

bool PropertySheet::OnInitDialog() {
  Dialog::OnInitDialog();
  // With no page active, SetActivePage cannot mistake the start page for one already shown.
  active_ = -1;
  for (PropertyPage* p : pages_) p->modified_ = false;
  const int start = start_ >= 0 && start_ < GetPageCount() ? start_ : 0;
  SetActivePage(start);
  return true;
}

// Makes the page's window once; later calls find it and return. The parent handle has to be set
// before Create.
bool PropertySheet::MakePage(int index) {
  PropertyPage* p = GetPage(index);
  if (!p) return false;
  if (p->IsCreated()) return true;
  p->SetParentHandle(handle());
  // Set for each new window, so the first OnSetActive does not refill controls that OnInitDialog
  // has just filled.
  p->firstActive_ = true;
  if (!p->Create()) return false;
  p->ShowWindow(SW_HIDE);
  // The page's client area fills the sheet's page area.
  const Point origin = ClientOrigin();
  const Rect r = p->WindowRect();
  // The page's window has a frame of its own. Moving it left and up by the frame's size puts its
  // client corner exactly on the corner of the page area.
  const int left = origin.x + pageArea_.left - kFrameBorder, top = origin.y + pageArea_.top - kFrameTop;
  p->MoveWindow(Rect(left, top, left + r.Width(), top + r.Height()));
  return true;
}

// The notification lives on this stack frame, which is enough because Send returns only with the
// answer. WindowProc takes it as the sheet's only while hdr.from is 0.
intptr_t PropertySheet::Notify(PropertyPage& page, unsigned code, bool closing) {
  SheetNotify n;
  n.hdr.code = code;
  n.closing = closing;
  return page.Send(WM_NOTIFY, 0, reinterpret_cast<intptr_t>(&n.hdr));
}

// Before the sheet has a window this only records the start page. Afterwards the old page is asked
// first, and its refusal leaves everything as it was.
bool PropertySheet::SetActivePage(int index) {
  if (!IsCreated()) {
    if (!GetPage(index)) return false;
    start_ = index;
    return true;
  }
  if (!GetPage(index)) return false;
  if (index == active_) return true;
  PropertyPage* old = GetActivePage();
  if (old && Notify(*old, PSN_KILLACTIVE) != 0) return false;
  if (!MakePage(index)) return false;
  PropertyPage* page = GetPage(index);
  // Set before PSN_SETACTIVE, so a handler that asks for the active page gets the new one. The
  // page is shown after that call, with its controls up to date.
  active_ = index;
  Notify(*page, PSN_SETACTIVE);
  if (old) old->ShowWindow(SW_HIDE);
  page->ShowWindow(SW_SHOW);
  return true;
}

void PropertySheet::PageChanged() {
  const bool any = std::any_of(pages_.begin(), pages_.end(), [](PropertyPage* p) { return p->modified_; });
  // With PSH_NOAPPLYNOW there is no Apply button to find.
  if (Control* apply = Item(ID_APPLY_NOW)) apply->Enable(any);
}

// Applies the pages in order and stops at the first refusal; pages before it have applied by then,
// and no modified mark is cleared. Pages never opened have no window and are skipped.
bool PropertySheet::Apply(bool closing) {
  PropertyPage* current = GetActivePage();
  if (current && Notify(*current, PSN_KILLACTIVE) != 0) return false;
  for (size_t i = 0; i < pages_.size(); ++i) {
    PropertyPage* p = pages_[i];
    if (!p->IsCreated()) continue;
    const intptr_t r = Notify(*p, PSN_APPLY, closing);
    if (r == PSNRET_INVALID) {
      // The sheet turns to the page that refused.
      if (int(i) != active_ && current) {
        // The page shown has already agreed to PSN_KILLACTIVE above, so it is just hidden and not
        // asked again.
        active_ = -1;
        current->ShowWindow(SW_HIDE);
      }
      if (int(i) != active_) {
        active_ = int(i);
        Notify(*p, PSN_SETACTIVE);
        p->ShowWindow(SW_SHOW);
      }
      return false;
    }
    if (r == PSNRET_INVALID_NOCHANGEPAGE) return false;
  }
  for (PropertyPage* p : pages_) p->modified_ = false;
  PageChanged();
  return true;
}

void PropertySheet::OnOK() {
  if (Apply(true)) EndDialog(IDOK);
}

// Only the page shown can refuse the cancel. Once it agrees, every created page is told to reset
// before the dialog ends.
void PropertySheet::OnCancel() {
  PropertyPage* current = GetActivePage();
  if (current && Notify(*current, PSN_QUERYCANCEL) != 0) return;
  for (PropertyPage* p : pages_)
    if (p->IsCreated()) Notify(*p, PSN_RESET);
  EndDialog(IDCANCEL);
}

bool PropertySheet::OnCommand(int id, unsigned code) {
  if (code != BN_CLICKED) return false;
  if (id == ID_APPLY_NOW) {
    // The sheet stays open, so the pages are told that it is not closing.
    Apply(false);
    return true;
  }
  return id == IDHELP;
}

bool PropertySheet::PressButton(int id) { return ClickItem(id); }

void PropertySheet::OnDestroyWindow() {
  // The pages' windows go with the sheet's; the page objects stay.
  for (PropertyPage* p : pages_) p->DestroyWindow();
  active_ = -1;
  Dialog::OnDestroyWindow();
}

}  // namespace plat
