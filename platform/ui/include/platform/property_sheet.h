// Property sheets: a modal dialog of pages, one shown at a time, with OK,
// Cancel and Apply (and Help with PSH_HASHELP). Pages are dialogs from
// layouts, made the first time they are shown. The sheet talks to them with
// WM_NOTIFY and the PSN_ codes:
//   switching pages: PSN_KILLACTIVE to the current page (which may refuse),
//     then the new page is made if need be and gets PSN_SETACTIVE;
//   Apply (enabled while some page is marked changed) and OK: PSN_KILLACTIVE
//     to the current page, then PSN_APPLY to every page made so far, in
//     order; a page that answers PSNRET_INVALID (the sheet turns to it) or
//     PSNRET_INVALID_NOCHANGEPAGE keeps the sheet open. When all accept, the
//     changed marks are cleared and Apply is disabled; OK then ends the
//     sheet with IDOK.
//   Cancel: PSN_QUERYCANCEL to the current page (which may refuse), then
//     PSN_RESET to every page made; the sheet ends with IDCANCEL.
// The pages' virtuals follow the framework's defaults: activation moves the
// members into the controls (after the first, which OnInitDialog did),
// leaving moves them back, OnApply runs OnOK, OnReset runs OnCancel.
#pragma once

#include <string>
#include <vector>

#include "platform/dialog.h"

namespace plat {

class PropertySheet;

// lParam of PSN_ notifications (PSHNOTIFY): for PSN_APPLY, whether OK (not
// Apply) sent it.
struct SheetNotify {
  NotifyHeader hdr;
  bool closing = false;
};

class PropertyPage : public Dialog {
 public:
  explicit PropertyPage(unsigned layoutId) : Dialog(layoutId, WindowHandle()) {}

  PropertySheet* sheet() const { return sheet_; }
  unsigned flags() const { return flags_; }
  void SetFlags(unsigned f) { flags_ = f; }
  // Marks the page changed (or not); the sheet's Apply follows the marks.
  void SetModified(bool changed = true);
  bool IsModified() const { return modified_; }

 protected:
  virtual bool OnSetActive();
  // False keeps the page.
  virtual bool OnKillActive();
  // False refuses the changes and keeps the sheet open on this page.
  virtual bool OnApply();
  virtual void OnReset();
  virtual bool OnQueryCancel() { return true; }
  // A page's OK and Cancel end nothing: the sheet does.
  void OnOK() override {}
  void OnCancel() override {}

  intptr_t WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam) override;

 private:
  friend class PropertySheet;
  PropertySheet* sheet_ = nullptr;
  unsigned flags_ = 0;
  bool modified_ = false, firstActive_ = true;
};

class PropertySheet : public Dialog {
 public:
  // The gap around a page and the size of the sheet's buttons.
  static constexpr int kMargin = 7, kTabHeight = 21, kButtonWidth = 75, kButtonHeight = 23;

  PropertySheet(const std::string& caption, WindowHandle parent, int startPage = 0);
  ~PropertySheet() override;

  // The pages are not owned; add them before DoModal.
  void AddPage(PropertyPage* page);
  int GetPageCount() const { return int(pages_.size()); }
  PropertyPage* GetPage(int index) const;
  int GetPageIndex(const PropertyPage* page) const;
  int GetActiveIndex() const { return active_; }
  PropertyPage* GetActivePage() const { return GetPage(active_); }
  // Before DoModal: the page it opens on; while it runs: a switch as a tab
  // click makes it (false when refused).
  bool SetActivePage(int index);
  unsigned flags() const { return flags_; }
  void SetFlags(unsigned f) { flags_ = f; }
  bool applyEnabled() const;

  // PSM_PRESSBUTTON: IDOK, IDCANCEL or ID_APPLY_NOW as the user would.
  bool PressButton(int id);

 protected:
  std::optional<DialogLayout> MakeLayout() override;
  bool OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  bool OnCommand(int id, unsigned code) override;
  void OnDestroyWindow() override;

 private:
  friend class PropertyPage;
  void PageChanged();
  bool MakePage(int index);
  intptr_t Notify(PropertyPage& page, unsigned code, bool closing = false);
  bool Apply(bool closing);

  std::string title_;
  std::vector<PropertyPage*> pages_;
  int start_, active_ = -1;
  unsigned flags_ = 0;
  Rect pageArea_;
};

}  // namespace plat
