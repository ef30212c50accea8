// The dialog host: windows on the UI message queues of uiqueue.h, dialogs
// built from layouts of the language library, their controls found by id,
// modal loops and modeless dialogs, timers and painting onto an off-screen
// surface. Dialog code is written against this header only; the headless
// host draws nothing but the dialog's own painting, a front end on screen
// shows the same model.
//
// Geometry is in pixels. A window's rectangle is in screen coordinates; a
// dialog has a frame (kFrameBorder on the left, right and bottom, the caption
// bar plus border, kFrameTop, on top) around its client area, whose origin is
// (0, 0). Controls sit in their dialog's client coordinates. The desktop is
// DesktopRect() (1024 x 768 until a front end sets the real one).
//
// Keyboard: Enter on a dialog presses the focused push button, else the
// default button (the layout's "default" button, else IDOK); Esc presses
// IDCANCEL; a press of a disabled button does nothing. The close box
// (WM_CLOSE) presses IDCANCEL. IDOK runs OnOK, IDCANCEL OnCancel, other
// commands OnCommand. Tab moves to the next tab stop; an edit reached so
// has its whole text selected. Characters (WM_CHAR) go to the focused edit:
// a character beyond its limit is refused with EN_MAXTEXT.
//
// Mouse (lParam a client point): WM_LBUTTONDOWN over a control focuses it
// when it can take the focus; WM_LBUTTONUP over the control the press began
// on clicks it as ClickItem does. The first control of the layout lies on
// top; statics let the mouse through to the dialog.
//
// Layouts: <library folder>/<language>.layouts holds the dialog layouts of a
// language, in the escapes of the text tables (resources.h):
//   # comment
//   dialog <number> <client width> <client height> "<caption>" [visible]
//   <kind> <id> <x> <y> <width> <height> ["<text>"] [flag ...]
//   end
// kinds: static, button, default (a default push button), check, radio,
// edit, progress, trackbar, combo (a drop-down with an edit field), droplist
// (a drop-down list), list (a list control in report view); flags: hidden,
// disabled, group, notab, and for some kinds: password, readonly (edit),
// vertical, autoticks, noticks, selrange (trackbar), sort (combo, droplist),
// single (list).
// Ids are decimal, -1 for controls the code never names. Images are
// <library folder>/images/<number>.bmp.
//
// Every change of the model is told to the thread's window host
// (window_host.h), which a front end implements; controls are in
// controls.h, menus in menu.h, property sheets in property_sheet.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/controls.h"
#include "platform/graphics.h"
#include "platform/menu.h"
#include "platform/resources.h"
#include "platform/uiqueue.h"
#include "platform/window_host.h"
#include "platform/winconst.h"

namespace plat {

constexpr int kFrameBorder = 3;
constexpr int kFrameTop = 22;
// The dialog face colour the host erases a dialog's background with.
constexpr Color kDialogFaceColor = Rgb(240, 240, 240);

Rect DesktopRect();
void SetDesktopRect(const Rect& r);

// wParam of WM_COMMAND.
constexpr uintptr_t MakeCommandParam(int id, unsigned code) {
  return uintptr_t((unsigned(id) & 0xFFFF) | (code << 16));
}
// Ids run to 0xFFFE (menu commands such as 57603 among them); 0xFFFF is
// the -1 of controls the code never names.
constexpr int CommandId(uintptr_t wParam) {
  return (wParam & 0xFFFF) == 0xFFFF ? -1 : int(wParam & 0xFFFF);
}
constexpr unsigned CommandCode(uintptr_t wParam) { return unsigned((wParam >> 16) & 0xFFFF); }
// lParam of the mouse messages.
constexpr intptr_t MakePointParam(int x, int y) {
  return intptr_t((unsigned(x) & 0xFFFF) | ((unsigned(y) & 0xFFFF) << 16));
}
constexpr Point PointOfParam(intptr_t l) {
  return Point{int(int16_t(l & 0xFFFF)), int(int16_t((uintptr_t(l) >> 16) & 0xFFFF))};
}
// wParam of WM_HSCROLL / WM_VSCROLL: the scroll code, the position in the
// high word.
constexpr uintptr_t MakeScrollParam(unsigned code, int pos) {
  return uintptr_t((code & 0xFFFF) | ((unsigned(pos) & 0xFFFF) << 16));
}

// The kinds a layout can name; each becomes its class of controls.h.
enum class ControlKind {
  kStatic, kButton, kCheckBox, kRadioButton, kEdit, kProgress, kTrackbar, kComboBox, kListControl
};

struct ControlLayout {
  ControlKind kind = ControlKind::kStatic;
  bool defaultButton = false;
  int id = -1;
  Rect rect;
  std::string text;
  bool hidden = false, disabled = false, group = false, noTab = false, password = false,
       readOnly = false;
  unsigned style = 0;  // the kind's own styles (TBS_, CBS_, LVS_)
};

struct DialogLayout {
  unsigned id = 0;
  int width = 0, height = 0;  // client area
  std::string caption;
  bool visible = false;       // a modeless dialog shows itself when made
  std::vector<ControlLayout> controls;
};

// Parses a layouts file; `where` names it in the error.
bool ParseDialogLayouts(const std::string& content, const std::string& where,
                        std::map<unsigned, DialogLayout>* layouts, std::string* error);
// Layout `id` of the module's language; nothing when it is missing or the
// file is damaged (*error says why).
std::optional<DialogLayout> LoadDialogLayout(const ResourceModule& module, unsigned id,
                                             std::string* error = nullptr);
// The bytes of image `id` of the module (a BMP file); false when missing.
bool LoadImageResource(const ResourceModule& module, unsigned id, std::string* bytes);
// Image `id` of the module decoded; null when missing or damaged.
std::shared_ptr<Surface> LoadImageSurface(const ResourceModule& module, unsigned id);

// The size of a window's icon (SM_CXICON, SM_CYICON).
constexpr int kIconSize = 32;

// A window on the calling thread's queue. Its handle's messages reach
// WindowProc, whether dispatched from the queue or sent.
class Window {
 public:
  Window() = default;
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  WindowHandle handle() const { return handle_; }
  bool IsCreated() const { return static_cast<bool>(handle_); }
  // The live window of this thread behind a handle; null when none.
  static Window* FromHandle(WindowHandle h);

  // Makes the window (hidden) with its client size and owner.
  bool CreateWindowObject(WindowHandle owner, int clientWidth, int clientHeight,
                          const std::string& caption);
  void DestroyWindow();

  WindowHandle owner() const { return owner_; }
  const std::string& caption() const { return caption_; }
  void SetCaption(const std::string& c);

  Rect WindowRect() const { return rect_; }
  Rect ClientRect() const;
  // Screen position of the client area's origin.
  Point ClientOrigin() const;
  void MoveWindow(const Rect& screenRect);
  // Centres over the owner's window rectangle, or the desktop when there is
  // no visible owner.
  void CenterWindow();

  bool IsVisible() const { return visible_; }
  // SW_MINIMIZE makes the window an icon (still visible), SW_RESTORE and
  // SW_SHOW bring it back.
  void ShowWindow(int sw);
  bool IsIconic() const { return iconic_; }
  // The picture a front end shows for the window (its caption, the task
  // bar); null: none.
  void SetIcon(std::shared_ptr<const Surface> icon) { icon_ = std::move(icon); }
  const std::shared_ptr<const Surface>& icon() const { return icon_; }
  bool IsEnabled() const { return enabled_; }
  void EnableWindow(bool on);
  bool topmost() const { return topmost_; }
  void SetTopmost(bool on);
  void BringToTop();
  // Raised by every BringToTop and SetTopmost: larger is nearer the top.
  uint64_t zOrder() const { return zOrder_; }

  // Timers of this window (WM_TIMER with wParam id). Answers the id, 0 on
  // failure.
  uintptr_t SetTimer(uintptr_t id, uint32_t periodMs);
  bool KillTimer(uintptr_t id);

  // Painting: the client area is kept on an off-screen surface. Invalidate
  // marks a part (null: all) for the next paint; painting runs when the
  // thread's queue has nothing else, or at once by UpdateWindow.
  void Invalidate(const Rect* rect, bool erase);
  bool NeedsPaint() const { return !invalid_.IsEmpty(); }
  void UpdateWindow();
  const Surface& surface() const { return surface_; }

  intptr_t Send(unsigned message, uintptr_t wParam = 0, intptr_t lParam = 0);
  bool Post(unsigned message, uintptr_t wParam = 0, intptr_t lParam = 0);

  // Paints every window of the calling thread that waits for it; true when
  // one was painted.
  static bool PaintPending();

 protected:
  // Default handling: WM_ERASEBKGND (wParam a Canvas*) fills with the face
  // colour and answers 1; everything else answers 0.
  virtual intptr_t WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam);
  // The window is going away (the handle is still valid).
  virtual void OnDestroyWindow() {}

 private:
  WindowHandle handle_, owner_;
  std::string caption_;
  Rect rect_;
  bool visible_ = false, enabled_ = true, topmost_ = false, iconic_ = false;
  std::shared_ptr<const Surface> icon_;
  uint64_t zOrder_ = 0;
  Rect invalid_;
  bool erase_ = false;
  Surface surface_;
};

class Dialog;

// Exchanges control states with members (OnInitDialog fills the controls,
// UpdateData(true) reads them back).
class DataExchange {
 public:
  DataExchange(Dialog& dialog, bool saving) : dialog_(dialog), saving_(saving) {}
  bool saving() const { return saving_; }
  void Text(int id, std::string& value);
  void Check(int id, int& value);
  // A combo box's text; loading selects the first item it begins, else
  // writes the edit field.
  void ComboText(int id, std::string& value);

 private:
  Dialog& dialog_;
  bool saving_;
};

// Called by a modal loop when its queue has nothing to do; true when the hook
// did something (the loop then looks again), false to let the loop wait.
class ModalIdleHook {
 public:
  virtual ~ModalIdleHook() = default;
  virtual bool OnModalIdle(Dialog& modal) = 0;
};
// For the calling thread; null removes it. Answers the one replaced.
ModalIdleHook* SetModalIdleHook(ModalIdleHook* hook);

// The calling thread is on its way out: every modal dialog it runs above
// `keep` (all of them when `keep` is none or not among them) ends as if
// cancelled, and every modal dialog it opens from now on answers IDCANCEL at
// once, so `keep` can close as its close box would close it.
void CancelModalDialogsAbove(WindowHandle keep);
// How many times CancelModalDialogsAbove was called on this thread: a
// front end's own modal window open at the time ends when it changes.
unsigned ModalDialogCancels();

// Takes one message (waiting for it), dispatches it and paints what waits;
// false on WM_QUIT, which is posted again so the application's own loop
// still ends.
bool PumpMessage();

class Dialog : public Window {
 public:
  Dialog(unsigned layoutId, WindowHandle parent);
  ~Dialog() override;

  unsigned layoutId() const { return layoutId_; }
  WindowHandle parent() const { return parent_; }

  // Runs the dialog until EndDialog and answers its result; -1 when its
  // layout cannot be loaded, or when the loop meets WM_QUIT (posted again).
  // The owner is disabled meanwhile.
  int DoModal();
  // Makes the dialog modeless; shown when its layout says so.
  bool Create();

  void EndDialog(int result);
  bool Ended() const { return ended_; }
  int Result() const { return result_; }

  Control* Item(int id);
  const Control* Item(int id) const;
  // The control of that id when it is of kind T.
  template <class T>
  T* ItemAs(int id) {
    return dynamic_cast<T*>(Item(id));
  }
  template <class T>
  const T* ItemAs(int id) const {
    return dynamic_cast<const T*>(Item(id));
  }
  // Places a control made by code (after the layout's); answers it.
  Control* AddControl(std::unique_ptr<Control> control);
  // The dialog's tool tips (made on first use).
  ToolTip* CreateToolTip();
  const std::vector<std::unique_ptr<Control>>& Controls() const { return controls_; }
  std::string ItemText(int id) const;
  void SetItemText(int id, const std::string& text);

  void SetFocus(int id);
  int FocusId() const { return focus_; }
  Control* Focus() { return Item(focus_); }
  // The id Enter presses when no push button has the focus.
  int DefaultId() const;
  // Tab: the focus moves to the next control that takes it and is a tab
  // stop, after the last one back to the first.
  void NextTabStop();

  bool UpdateData(bool save);

  // What a mouse click on the control does: nothing when it is hidden or
  // disabled (false); the control takes the focus when it can, then reacts
  // as its kind does (Control::Click: a button sends BN_CLICKED, a check box
  // toggles first, a radio button checks itself and clears its group).
  bool ClickItem(int id);
  // The control a mouse message at a client point reaches; null for the
  // dialog itself.
  Control* ControlAt(Point client);

  // The menu bar (none until set) and the system menu (Close at first).
  void SetMenu(std::unique_ptr<Menu> menu) { menu_ = std::move(menu); }
  Menu* GetMenu() const { return menu_.get(); }
  Menu& GetSystemMenu();

  // Text from the process's language library.
  static std::string LoadString(unsigned id);

 protected:
  // Default: UpdateData(false), true (the host then focuses the first
  // control that can take it).
  virtual bool OnInitDialog();
  // Every message the dialog's modal loop takes, before it is dispatched;
  // true when the dialog used it (it is then not dispatched).
  virtual bool PreTranslateMessage(const Message&) { return false; }
  virtual void DoDataExchange(DataExchange&) {}
  // Default: UpdateData(true), then EndDialog(IDOK) when it succeeds.
  virtual void OnOK();
  // Default: EndDialog(IDCANCEL).
  virtual void OnCancel();
  // Any command but IDOK and IDCANCEL; true when handled.
  virtual bool OnCommand(int id, unsigned code);
  virtual void OnTimer(uintptr_t) {}
  virtual void OnLButtonDblClk(unsigned, Point) {}
  // WM_HSCROLL / WM_VSCROLL from a trackbar (null when lParam names no
  // control of this dialog).
  virtual void OnHScroll(unsigned /*code*/, unsigned /*pos*/, Control* /*bar*/) {}
  virtual void OnVScroll(unsigned /*code*/, unsigned /*pos*/, Control* /*bar*/) {}
  // WM_NOTIFY; true when handled, with the answer in *result.
  virtual bool OnNotify(const NotifyHeader&, intptr_t* /*result*/) { return false; }
  // WM_INITMENUPOPUP (wParam the Menu*, lParam index | is-system-menu << 16).
  virtual void OnInitMenuPopup(Menu&, unsigned /*index*/, bool /*systemMenu*/) {}
  // WM_SYSCOMMAND; default: SC_CLOSE closes as the close box does.
  virtual void OnSysCommand(unsigned id, intptr_t lParam);
  // The layout the dialog is made from; default: layout layoutId() of the
  // process's language library.
  virtual std::optional<DialogLayout> MakeLayout();
  void SetParentHandle(WindowHandle parent) { parent_ = parent; }
  // The background; default fills the face colour. True when painted.
  virtual bool OnEraseBkgnd(Canvas& dc);

  intptr_t WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam) override;

 private:
  bool Build();
  void Initialise();
  void Press(int id);
  void ClickControl(Control& c);

  bool showOnCreate_ = false;
  unsigned layoutId_;
  WindowHandle parent_;
  std::vector<std::unique_ptr<Control>> controls_;
  std::unique_ptr<Menu> menu_, systemMenu_;
  int focus_ = 0;
  Control* pressed_ = nullptr;  // where the left button went down
  bool modal_ = false, ended_ = false, inModalLoop_ = false;
  int result_ = 0;
};

}  // namespace plat
