/*
 * Builds dialogs from text layouts and runs them as message-driven windows. Build turns a parsed
 * layout into controls and a registered window; DoModal or Create then sends WM_INITDIALOG and
 * shows it. Messages go from the thread's queue to WindowProc, which hands them to the On methods
 * or the focused control, and controls send their own messages back to the same place. Painting
 * goes into the window's surface between messages, and the thread's WindowHost is told of changes.
 * The table of windows by handle is shared under a mutex, while the window list, host, idle hook
 * and modal stack are kept per thread.
 */
#include "platform/dialog.h"
#include "platform/process_resources.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/filestore.h"
#include "platform/text.h"

namespace plat {
namespace {

std::mutex g_desktopMutex;
Rect g_desktop(0, 0, 1024, 768);

// Windows by handle, and the windows of each thread in the order made.
std::mutex g_windowsMutex;
// Allocated once and not freed, so windows destroyed late at exit still find it. Hold
// g_windowsMutex while using the map.
std::unordered_map<uint32_t, Window*>& AllWindows() {
  static auto* m = new std::unordered_map<uint32_t, Window*>;
  return *m;
}
thread_local std::vector<Window*> t_windows;
thread_local ModalIdleHook* t_idleHook = nullptr;
// The modal loops of the thread, the innermost last.
thread_local std::vector<Dialog*> t_modalStack;
// Above zero, DoModal on this thread returns IDCANCEL without opening anything.
// CancelModalDialogsAbove raises it.
thread_local unsigned t_modalCancels = 0;
// Shared by all threads; the window raised last has the highest number.
std::atomic<uint64_t> g_zOrder{0};

// ---- layouts --------------------------------------------------------------

// Splits a line into words; a word in double quotes keeps its blanks and
// takes the escapes of the text tables. Quoted words come back marked.
struct Token {
  std::string text;
  bool quoted = false;
};

// Fills out with the words of one line, or returns false with the reason in why. The line static 5
// "a b" # note gives static, 5 and the quoted word a b.
bool Tokenise(const std::string& line, std::vector<Token>* out, std::string* why) {
  out->clear();
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    Token t;
    // A # starts a comment only where a word would begin; in a#b it is an ordinary character.
    if (line[i] == '#') break;
    if (line[i] != '"') {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
        t.text += line[i++];
      out->push_back(t);
      continue;
    }
    t.quoted = true;
    ++i;
    bool closed = false;
    while (i < line.size()) {
      char c = line[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c != '\\') {
        t.text += c;
        continue;
      }
      // i already stands behind the backslash. The comma operator stores the reason and makes the
      // returned value false.
      if (i >= line.size()) return *why = "'\\' at the end of the line", false;
      if (!TakeEscape(line, &i, &t.text, why)) return false;
    }
    if (!closed) return *why = "unterminated quoted text", false;
    out->push_back(t);
  }
  return true;
}

// Accepts decimal digits with an optional minus; a quoted word, a plus sign or a lone minus is
// refused. The cap of seven characters keeps std::stol from overflowing. out is written only on
// success.
bool ToInt(const Token& t, long lo, long hi, int* out) {
  if (t.quoted || t.text.empty() || t.text.size() > 7) return false;
  size_t i = t.text[0] == '-' ? 1 : 0;
  if (i == t.text.size()) return false;
  for (size_t j = i; j < t.text.size(); ++j)
    if (t.text[j] < '0' || t.text[j] > '9') return false;
  long v = std::stol(t.text);
  if (v < lo || v > hi) return false;
  *out = int(v);
  return true;
}

// The style is overwritten here, so StyleFlag has to run afterwards. "default" is a button as
// well, with defaultButton set.
bool KindOf(const std::string& word, ControlLayout* c) {
  static const struct {
    const char* word;
    ControlKind kind;
    unsigned style;
  } kinds[] = {
      {"static", ControlKind::kStatic, 0},      {"button", ControlKind::kButton, 0},
      {"default", ControlKind::kButton, 0},     {"check", ControlKind::kCheckBox, 0},
      {"radio", ControlKind::kRadioButton, 0},  {"edit", ControlKind::kEdit, 0},
      {"progress", ControlKind::kProgress, 0},  {"trackbar", ControlKind::kTrackbar, TBS_HORZ},
      {"combo", ControlKind::kComboBox, CBS_DROPDOWN},
      {"droplist", ControlKind::kComboBox, CBS_DROPDOWNLIST},
      {"list", ControlKind::kListControl, LVS_REPORT},
  };
  for (const auto& k : kinds)
    if (word == k.word) {
      c->kind = k.kind;
      c->style = k.style;
      c->defaultButton = word == "default";
      return true;
    }
  return false;
}

// The flags that set a kind's own style bits.
bool StyleFlag(const std::string& word, ControlLayout* c) {
  static const struct {
    const char* word;
    ControlKind kind;
    unsigned bit;
  } flags[] = {
      {"vertical", ControlKind::kTrackbar, TBS_VERT},
      {"autoticks", ControlKind::kTrackbar, TBS_AUTOTICKS},
      {"noticks", ControlKind::kTrackbar, TBS_NOTICKS},
      {"selrange", ControlKind::kTrackbar, TBS_ENABLESELRANGE},
      {"sort", ControlKind::kComboBox, CBS_SORT},
      {"single", ControlKind::kListControl, LVS_SINGLESEL},
  };
  // A flag must fit the kind: "sort" on a list control is not found, and the parser reports it as
  // unknown.
  for (const auto& f : flags)
    if (word == f.word && c->kind == f.kind) {
      c->style |= f.bit;
      return true;
    }
  return false;
}

std::unique_ptr<Control> MakeControl(const ControlLayout& l) {
  switch (l.kind) {
    case ControlKind::kStatic: return std::make_unique<StaticControl>(l.id);
    case ControlKind::kButton: return std::make_unique<Button>(l.id, l.defaultButton);
    case ControlKind::kCheckBox: return std::make_unique<CheckBox>(l.id);
    case ControlKind::kRadioButton: return std::make_unique<RadioButton>(l.id);
    case ControlKind::kEdit: return std::make_unique<Edit>(l.id, l.password, l.readOnly);
    case ControlKind::kProgress: return std::make_unique<ProgressBar>(l.id);
    case ControlKind::kTrackbar: return std::make_unique<Trackbar>(l.id, l.style);
    case ControlKind::kComboBox: return std::make_unique<ComboBox>(l.id, l.style);
    case ControlKind::kListControl: return std::make_unique<ListControl>(l.id, l.style);
  }
  return nullptr;
}

// Overrides nothing, so notices sent to it get the handling of the WindowHost base class.
class HeadlessHost : public WindowHost {};
thread_local WindowHost* t_host = nullptr;

}  // namespace

Rect DesktopRect() {
  std::lock_guard<std::mutex> lock(g_desktopMutex);
  return g_desktop;
}

void SetDesktopRect(const Rect& r) {
  std::lock_guard<std::mutex> lock(g_desktopMutex);
  g_desktop = r;
}

// Reads line by line: "dialog" opens a layout, control lines add to it and "end" stores it. open
// is empty between dialogs. An error stops the reading, names the place and line, and empties
// layouts, so the caller gets the complete set or nothing.
bool ParseDialogLayouts(const std::string& content, const std::string& where,
                        std::map<unsigned, DialogLayout>* layouts, std::string* error) {
  layouts->clear();
  size_t pos = 0, lineNo = 0;
  std::optional<DialogLayout> open;
  auto fail = [&](const std::string& why) {
    if (error) *error = where + ":" + std::to_string(lineNo) + ": " + why;
    layouts->clear();
    return false;
  };
  while (pos < content.size()) {
    std::string line = NextLine(content, &pos);
    ++lineNo;
    std::vector<Token> t;
    std::string why;
    if (!Tokenise(line, &t, &why)) return fail(why);
    if (t.empty()) continue;
    if (!t[0].quoted && t[0].text == "dialog") {
      if (open) return fail("\"dialog\" before the last one's \"end\"");
      DialogLayout d;
      int id = 0;
      // The count is tested first, so t[1] to t[4] exist when they are read.
      if (t.size() < 5 || !ToInt(t[1], 0, 65535, &id) || !ToInt(t[2], 1, 16384, &d.width) ||
          !ToInt(t[3], 1, 16384, &d.height) || !t[4].quoted)
        return fail("expected: dialog <number> <width> <height> \"<caption>\" [visible]");
      d.id = unsigned(id);
      d.caption = t[4].text;
      for (size_t i = 5; i < t.size(); ++i) {
        if (t[i].text != "visible" || t[i].quoted) return fail("unknown dialog flag " + t[i].text);
        d.visible = true;
      }
      // Finished dialogs are in the map and only one can be open, so this lookup finds a repeated
      // number wherever it stands.
      if (layouts->count(d.id)) return fail("dialog " + std::to_string(d.id) + " given twice");
      open = d;
      continue;
    }
    if (!t[0].quoted && t[0].text == "end") {
      if (!open || t.size() != 1) return fail("\"end\" without a dialog");
      (*layouts)[open->id] = *open;
      open.reset();
      continue;
    }
    if (!open) return fail("control outside a dialog");
    ControlLayout c;
    int x, y, w, h;
    if (t[0].quoted || !KindOf(t[0].text, &c)) return fail("unknown control kind " + t[0].text);
    if (t.size() < 6 || !ToInt(t[1], -1, 65535, &c.id) || !ToInt(t[2], -16384, 16384, &x) ||
        !ToInt(t[3], -16384, 16384, &y) || !ToInt(t[4], 0, 16384, &w) ||
        !ToInt(t[5], 0, 16384, &h))
      return fail("expected: <kind> <id> <x> <y> <width> <height> [\"<text>\"] [flag ...]");
    // The line check 1001 10 20 80 14 "Sound" group gives Rect(10, 20, 90, 34): the file holds
    // width and height, Rect the right and bottom edges.
    c.rect = Rect(x, y, x + w, y + h);
    size_t i = 6;
    // The text may be left out, but it has to stand before the flags; a quoted word further on is
    // an error.
    if (i < t.size() && t[i].quoted) c.text = t[i++].text;
    for (; i < t.size(); ++i) {
      const std::string& f = t[i].text;
      if (t[i].quoted) return fail("text given twice");
      if (f == "hidden") c.hidden = true;
      else if (f == "disabled") c.disabled = true;
      else if (f == "group") c.group = true;
      else if (f == "notab") c.noTab = true;
      else if (f == "password") c.password = true;
      else if (f == "readonly") c.readOnly = true;
      else if (!StyleFlag(f, &c)) return fail("unknown control flag " + f);
    }
    open->controls.push_back(c);
  }
  if (open) return fail("dialog " + std::to_string(open->id) + " has no \"end\"");
  return true;
}

// Reads and parses the whole layout file of the language on each call, then copies out one dialog.
// An error in another dialog of that file therefore makes this one fail too.
std::optional<DialogLayout> LoadDialogLayout(const ResourceModule& module, unsigned id,
                                             std::string* error) {
  if (!module) {
    if (error) *error = "no resource library";
    return std::nullopt;
  }
  const std::string file =
      module.Folder() + "/" + (module.Language().empty() ? "default" : module.Language()) + ".layouts";
  std::string content;
  if (ReadWholeFile(file, &content) != ReadResult::kOk) {
    if (error) *error = "dialog layouts cannot be read: " + file;
    return std::nullopt;
  }
  std::map<unsigned, DialogLayout> layouts;
  if (!ParseDialogLayouts(content, file, &layouts, error)) return std::nullopt;
  auto it = layouts.find(id);
  if (it == layouts.end()) {
    if (error) *error = "no dialog layout " + std::to_string(id) + " in " + file;
    return std::nullopt;
  }
  return it->second;
}

std::shared_ptr<Surface> LoadImageSurface(const ResourceModule& module, unsigned id) {
  std::string file, dib;
  if (!LoadImageResource(module, id, &file) || !BmpFileToDib(file, &dib)) return nullptr;
  return DecodeDib(reinterpret_cast<const uint8_t*>(dib.data()), dib.size());
}

bool LoadImageResource(const ResourceModule& module, unsigned id, std::string* bytes) {
  if (!module) return false;
  return ReadWholeFile(module.Folder() + "/images/" + std::to_string(id) + ".bmp", bytes) ==
         ReadResult::kOk;
}

// ---- window hosts ---------------------------------------------------------

WindowHost& HeadlessWindowHost() {
  static HeadlessHost* host = new HeadlessHost;
  return *host;
}

// A thread that has set no host gets the headless one, so callers need no null test.
WindowHost& ThreadWindowHost() { return t_host ? *t_host : HeadlessWindowHost(); }

// Swaps the thread's host and returns the former one, or null. The event watch moves along; a
// descriptor below zero means there is nothing to watch. The watch keeps the bare pointer, so a
// host must stay alive until it is replaced here.
WindowHost* SetThreadWindowHost(WindowHost* host) {
  WindowHost* old = t_host;
  if (old && old->EventFd() >= 0) UnwatchThreadFd(old->EventFd());
  t_host = host;
  if (host && host->EventFd() >= 0) WatchThreadFd(host->EventFd(), [host] { host->ProcessEvents(); });
  return old;
}

// ---- windows --------------------------------------------------------------

Window::~Window() { DestroyWindow(); }

// Gives null once a window is gone, which lets callers keep a handle where a pointer could dangle.
// CenterWindow and DoModal look up their owner this way.
Window* Window::FromHandle(WindowHandle h) {
  std::lock_guard<std::mutex> lock(g_windowsMutex);
  auto it = AllWindows().find(h.value());
  if (it == AllWindows().end()) return nullptr;
  // Only a window of the calling thread is safe to touch.
  if (std::find(t_windows.begin(), t_windows.end(), it->second) == t_windows.end()) return nullptr;
  return it->second;
}

bool Window::CreateWindowObject(WindowHandle owner, int clientWidth, int clientHeight,
                                const std::string& caption) {
  if (handle_) return false;
  handle_ = CreateWindowHandle();
  if (!handle_) return false;
  owner_ = owner;
  caption_ = caption;
  // The size given is that of the client area. The frame is added around it here and taken off
  // again in ClientRect.
  rect_ = Rect(0, 0, clientWidth + 2 * kFrameBorder, clientHeight + kFrameTop + kFrameBorder);
  surface_ = Surface(std::max(clientWidth, 0), std::max(clientHeight, 0), kDialogFaceColor);
  {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    AllWindows()[handle_.value()] = this;
  }
  t_windows.push_back(this);
  // The handler captures this, so the object must stay where it is until DestroyWindow has run.
  SetWindowHandler(handle_, [this](const Message& m) { return WindowProc(m.message, m.wParam, m.lParam); });
  // Told last, when the handle can be looked up and messages reach WindowProc.
  ThreadWindowHost().WindowCreated(*this);
  return true;
}

// Undoes CreateWindowObject. OnDestroyWindow and the host are called first, while the handle still
// works; then the window leaves both tables and the handle is destroyed. A second call finds no
// handle and does nothing, which matters because ~Dialog and ~Window both call this.
void Window::DestroyWindow() {
  if (!handle_) return;
  OnDestroyWindow();
  ThreadWindowHost().WindowDestroyed(*this);
  const WindowHandle h = handle_;
  {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    AllWindows().erase(h.value());
  }
  t_windows.erase(std::remove(t_windows.begin(), t_windows.end(), this), t_windows.end());
  DestroyWindowHandle(h);
  handle_ = WindowHandle();
  visible_ = false;
}

Rect Window::ClientRect() const {
  return Rect(0, 0, std::max(0, rect_.Width() - 2 * kFrameBorder),
              std::max(0, rect_.Height() - kFrameTop - kFrameBorder));
}

Point Window::ClientOrigin() const { return Point{rect_.left + kFrameBorder, rect_.top + kFrameTop}; }

void Window::MoveWindow(const Rect& r) {
  const bool moved = rect_ != r;
  rect_ = r;
  if (moved && handle_) ThreadWindowHost().WindowMoved(*this, rect_);
  Rect client = ClientRect();
  // Only a new client size replaces the surface. Its picture is lost with it, so the whole area is
  // marked for painting; a plain move keeps it.
  if (client.Width() != surface_.Width() || client.Height() != surface_.Height()) {
    surface_ = Surface(client.Width(), client.Height(), kDialogFaceColor);
    Invalidate(nullptr, true);
  }
}

void Window::SetCaption(const std::string& c) {
  if (caption_ == c) return;
  caption_ = c;
  if (handle_) ThreadWindowHost().WindowCaptionChanged(*this);
}

void Window::EnableWindow(bool on) {
  if (enabled_ == on) return;
  enabled_ = on;
  if (handle_) ThreadWindowHost().WindowEnabled(*this, on);
}

// Centres over a visible owner of this thread, else over the desktop. A window of 200 by 100 on
// 1024 by 768 goes to (412, 334). The size stays the same, so the surface is kept.
void Window::CenterWindow() {
  Rect area = DesktopRect();
  if (Window* o = FromHandle(owner_)) {
    if (o->IsVisible()) area = o->WindowRect();
  }
  const int w = rect_.Width(), h = rect_.Height();
  const int x = area.left + (area.Width() - w) / 2, y = area.top + (area.Height() - h) / 2;
  const Rect r(x, y, x + w, y + h);
  if (r == rect_) return;
  rect_ = r;
  if (handle_) ThreadWindowHost().WindowMoved(*this, rect_);
}

// A minimised window still counts as shown: visible_ is true and iconic_ marks the difference.
// Hiding leaves iconic_ alone, and the host hears only of a change in visibility.
void Window::ShowWindow(int sw) {
  const bool show = sw != SW_HIDE;
  if (sw == SW_MINIMIZE) {
    if (!iconic_) Invalidate(nullptr, true);
    iconic_ = true;
  } else if (sw == SW_RESTORE || sw == SW_SHOW || sw == SW_SHOWNORMAL) {
    if (iconic_) Invalidate(nullptr, true);
    iconic_ = false;
  }
  if (show && !visible_) Invalidate(nullptr, true);
  const bool changed = show != visible_;
  visible_ = show;
  if (changed && handle_) ThreadWindowHost().WindowShown(*this, show);
}

void Window::SetTopmost(bool on) {
  topmost_ = on;
  zOrder_ = ++g_zOrder;
}

void Window::BringToTop() { zOrder_ = ++g_zOrder; }

uintptr_t Window::SetTimer(uintptr_t id, uint32_t periodMs) {
  // The plat:: is needed because the member of the same name hides the free function.
  return plat::SetTimer(handle_, id, periodMs) ? id : 0;
}

bool Window::KillTimer(uintptr_t id) { return plat::KillTimer(handle_, id); }

// A null rect means the whole client area. Requests are joined into one rectangle until the next
// paint, and one request to erase is enough to set erase_ for all of it.
void Window::Invalidate(const Rect* rect, bool erase) {
  Rect area = rect ? rect->Intersect(ClientRect()) : ClientRect();
  invalid_ = invalid_.Union(area);
  erase_ = erase_ || erase;
  if (handle_ && !area.IsEmpty()) ThreadWindowHost().WindowInvalidated(*this, area);
}

void Window::UpdateWindow() {
  if (!handle_ || !NeedsPaint()) return;
  Rect area = invalid_;
  const bool erase = erase_;
  // Cleared before the messages go out, so that an Invalidate made by a paint handler counts for
  // the next pass and is not wiped afterwards.
  invalid_ = Rect();
  erase_ = false;
  Canvas dc(&surface_);
  dc.SetClip(area);
  // The background comes before the content. Both messages carry the address of a canvas on this
  // stack frame, which handlers must not keep.
  if (erase) Send(WM_ERASEBKGND, reinterpret_cast<uintptr_t>(&dc), 0);
  Send(WM_PAINT, reinterpret_cast<uintptr_t>(&dc), 0);
}

// Paint handlers may create or destroy windows, so this walks a copy of the list and looks each
// pointer up in t_windows before using it. Returns whether a window was painted.
bool Window::PaintPending() {
  std::vector<Window*> windows = t_windows;
  bool painted = false;
  for (Window* w : windows) {
    if (std::find(t_windows.begin(), t_windows.end(), w) == t_windows.end()) continue;
    if (w->IsVisible() && w->NeedsPaint()) {
      w->UpdateWindow();
      painted = true;
    }
  }
  return painted;
}

intptr_t Window::Send(unsigned message, uintptr_t wParam, intptr_t lParam) {
  return handle_ ? SendMessage(handle_, message, wParam, lParam) : 0;
}

bool Window::Post(unsigned message, uintptr_t wParam, intptr_t lParam) {
  return handle_ && PostMessage(handle_, message, wParam, lParam);
}

intptr_t Window::WindowProc(unsigned message, uintptr_t wParam, intptr_t) {
  if (message == WM_ERASEBKGND && wParam) {
    Canvas* dc = reinterpret_cast<Canvas*>(wParam);
    dc->FillRect(ClientRect(), kDialogFaceColor);
    return 1;
  }
  return 0;
}

ModalIdleHook* SetModalIdleHook(ModalIdleHook* hook) {
  std::swap(hook, t_idleHook);
  return hook;
}

// Handles one message, returning false on WM_QUIT. Queued messages go before painting, and the
// thread sleeps only when there is neither.
bool PumpMessage() {
  Message m;
  for (;;) {
    if (PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE)) break;
    if (Window::PaintPending()) continue;
    WaitMessage(INFINITE);
  }
  if (m.message == WM_QUIT) {
    // Posted again so that a loop further out also sees the quit and ends.
    PostQuitMessage(int(intptr_t(m.wParam)));
    return false;
  }
  DispatchMessage(m);
  Window::PaintPending();
  return true;
}

// ---- dialogs --------------------------------------------------------------

void DataExchange::Text(int id, std::string& value) {
  if (saving_)
    value = dialog_.ItemText(id);
  else
    dialog_.SetItemText(id, value);
}

void DataExchange::Check(int id, int& value) {
  CheckBox* c = dialog_.ItemAs<CheckBox>(id);
  if (!c) return;
  if (saving_)
    value = c->check();
  else
    c->SetCheck(value);
}

// Loading takes the first item that begins with value, ignoring case. If there is none, SetText
// puts value into the edit field; a drop-down list keeps what it had.
void DataExchange::ComboText(int id, std::string& value) {
  ComboBox* c = dialog_.ItemAs<ComboBox>(id);
  if (!c) return;
  if (saving_)
    value = c->text();
  else if (c->SelectString(-1, value) == CB_ERR)
    c->SetText(value);
}

Dialog::Dialog(unsigned layoutId, WindowHandle parent) : layoutId_(layoutId), parent_(parent) {}

// Called here because in ~Window the Dialog part is already gone, and virtual calls made while
// closing would no longer reach it.
Dialog::~Dialog() { DestroyWindow(); }

std::string Dialog::LoadString(unsigned id) { return LoadText(id); }

std::optional<DialogLayout> Dialog::MakeLayout() {
  return LoadDialogLayout(ProcessResources(), layoutId_);
}

bool Dialog::Build() {
  std::optional<DialogLayout> layout = MakeLayout();
  if (!layout) return false;
  // The controls first: a window host told of the window finds them there.
  pressed_ = nullptr;
  // Frees the controls of an earlier run along with controls added before Build, so older pointers
  // to them become invalid; pressed_ is cleared above for the same reason.
  controls_.clear();
  for (const ControlLayout& cl : layout->controls) {
    std::unique_ptr<Control> c = MakeControl(cl);
    // Fields are set directly, as there is no window yet whose host could be told.
    c->text_ = cl.text;
    c->rect_ = cl.rect;
    c->visible_ = !cl.hidden;
    c->enabled_ = !cl.disabled;
    c->group_ = cl.group;
    // Static texts and progress bars are no Tab stops, whatever the layout says.
    c->tabStop_ = !cl.noTab && cl.kind != ControlKind::kStatic && cl.kind != ControlKind::kProgress;
    c->owner_ = this;
    controls_.push_back(std::move(c));
  }
  showOnCreate_ = layout->visible;
  if (!CreateWindowObject(parent_, layout->width, layout->height, layout->caption)) {
    controls_.clear();
    return false;
  }
  ended_ = false;
  result_ = 0;
  focus_ = 0;
  return true;
}

// A nonzero reply to WM_INITDIALOG asks for the focus to go to the first Tab stop; zero means the
// handler has placed it. The handler may also have ended the dialog, and then no focus is set.
void Dialog::Initialise() {
  if (Send(WM_INITDIALOG, 0, 0) && !ended_) {
    for (auto& c : controls_)
      if (c->Focusable() && c->tabStop()) {
        SetFocus(c->id());
        break;
      }
  }
}

// Runs a message loop until EndDialog and returns its result. -1 means the dialog could not be
// built, is open already, or was cut short by WM_QUIT. The controls outlive the window, so their
// texts can still be read after the return.
int Dialog::DoModal() {
  if (t_modalCancels) return IDCANCEL;
  if (IsCreated() || !Build()) return -1;
  // Set before WM_INITDIALOG, so an EndDialog in that handler only marks the end, and the loop
  // below does not start.
  modal_ = true;
  Window* owner = FromHandle(parent_);
  // An owner that was disabled before, perhaps by another dialog, must not be enabled at the end.
  const bool ownerWasEnabled = owner && owner->IsEnabled();
  if (owner) owner->EnableWindow(false);
  Initialise();
  if (!ended_) ShowWindow(SW_SHOW);
  inModalLoop_ = true;
  t_modalStack.push_back(this);
  while (!ended_) {
    Message m;
    if (PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(int(intptr_t(m.wParam)));
        result_ = -1;
        break;
      }
      if (!PreTranslateMessage(m)) DispatchMessage(m);
      continue;
    }
    if (PaintPending()) continue;
    // A hook that returns true has done some work, so the queue is looked at again before
    // sleeping.
    if (t_idleHook && t_idleHook->OnModalIdle(*this)) continue;
    // The hook may end the dialog and still return false; waiting then could block although the
    // loop is due to finish.
    if (!ended_) WaitMessage(INFINITE);
  }
  inModalLoop_ = false;
  t_modalStack.erase(std::find(t_modalStack.begin(), t_modalStack.end(), this));
  const int result = result_;
  ShowWindow(SW_HIDE);
  // The owner may have been destroyed during the loop, so its handle is looked up again before the
  // pointer is used.
  if (owner && FromHandle(parent_) == owner && ownerWasEnabled) owner->EnableWindow(true);
  DestroyWindow();
  modal_ = false;
  return result;
}

// Opens the dialog without a loop of its own; the thread's message loop serves it. The result is
// true even if the WM_INITDIALOG handler ended it, and it then stays hidden.
bool Dialog::Create() {
  if (IsCreated() || !Build()) return false;
  modal_ = false;
  Initialise();
  if (showOnCreate_ && !ended_) ShowWindow(SW_SHOW);
  return true;
}

// Ends the thread's modal dialogs opened after keep, or all of them if keep is null or not in the
// stack. With A, B and C open and keep B, only C ends. The dialogs are only marked here; their
// loops return one by one from the inside.
void CancelModalDialogsAbove(WindowHandle keep) {
  ++t_modalCancels;
  size_t from = 0;
  for (size_t i = 0; i < t_modalStack.size(); ++i)
    if (keep && t_modalStack[i]->handle() == keep) from = i + 1;
  for (size_t i = from; i < t_modalStack.size(); ++i) t_modalStack[i]->EndDialog(IDCANCEL);
}

unsigned ModalDialogCancels() { return t_modalCancels; }

// For a modal dialog this only leaves a mark, and DoModal hides and destroys it. A modeless one is
// hidden at once but keeps its window and controls.
void Dialog::EndDialog(int result) {
  result_ = result;
  ended_ = true;
  if (!modal_) ShowWindow(SW_HIDE);
}

Control* Dialog::Item(int id) {
  for (auto& c : controls_)
    if (c->id() == id) return c.get();
  return nullptr;
}

const Control* Dialog::Item(int id) const {
  for (auto& c : controls_)
    if (c->id() == id) return c.get();
  return nullptr;
}

std::string Dialog::ItemText(int id) const {
  const Control* c = Item(id);
  return c ? c->text() : std::string();
}

void Dialog::SetItemText(int id, const std::string& text) {
  if (Control* c = Item(id)) c->SetText(text);
}

void Dialog::SetFocus(int id) {
  Control* gained = Item(id);
  if (!gained || id == focus_) return;
  Control* lost = Item(focus_);
  focus_ = id;
  if (IsCreated()) ThreadWindowHost().FocusChanged(*this, lost, gained);
}

// Tries the controls after the focused one, wraps round and ends with that one: with 4 controls
// and the focus at index 2 the order is 3, 0, 1, 2. If no control has the focus, start is n and
// the walk begins at 0.
void Dialog::NextTabStop() {
  const size_t n = controls_.size();
  size_t start = n;
  for (size_t i = 0; i < n; ++i)
    if (controls_[i]->id() == focus_) start = i;
  for (size_t step = 1; step <= n; ++step) {
    const Control& c = *controls_[(start == n ? step - 1 : start + step) % n];
    if (c.Focusable() && c.tabStop()) {
      SetFocus(c.id());
      return;
    }
  }
}

int Dialog::DefaultId() const {
  for (auto& c : controls_)
    if (auto* b = dynamic_cast<const Button*>(c.get()); b && b->isDefault()) return c->id();
  return IDOK;
}

// Takes ownership and returns a pointer that holds while the control stays in controls_. Build
// empties that list, so controls have to be added after it, for example in OnInitDialog.
Control* Dialog::AddControl(std::unique_ptr<Control> control) {
  if (!control) return nullptr;
  control->owner_ = this;
  controls_.push_back(std::move(control));
  Control* c = controls_.back().get();
  if (IsCreated()) ThreadWindowHost().ControlStateChanged(*this, *c);
  return c;
}

// One tool tip serves the whole dialog, and later calls return the same. Being invisible and no
// Tab stop, it is passed over by ControlAt and NextTabStop.
ToolTip* Dialog::CreateToolTip() {
  for (auto& c : controls_)
    if (auto* t = dynamic_cast<ToolTip*>(c.get())) return t;
  auto tip = std::make_unique<ToolTip>();
  tip->visible_ = false;
  tip->tabStop_ = false;
  return static_cast<ToolTip*>(AddControl(std::move(tip)));
}

Menu& Dialog::GetSystemMenu() {
  if (!systemMenu_) {
    systemMenu_ = std::make_unique<Menu>();
    systemMenu_->AppendItem(MF_STRING, SC_CLOSE, "&Close");
  }
  return *systemMenu_;
}

void Dialog::OnSysCommand(unsigned id, intptr_t) {
  // The low four bits of a system command are used by the system itself and are masked off before
  // comparing.
  if ((id & 0xFFF0) == SC_CLOSE) Send(WM_CLOSE, 0, 0);
}

bool Dialog::UpdateData(bool save) {
  DataExchange dx(*this, save);
  DoDataExchange(dx);
  return true;
}

bool Dialog::OnInitDialog() {
  UpdateData(false);
  return true;
}

void Dialog::OnOK() {
  if (UpdateData(true)) EndDialog(IDOK);
}

void Dialog::OnCancel() { EndDialog(IDCANCEL); }

// False means not handled, and WindowProc goes on to its own treatment of IDOK and IDCANCEL. True
// keeps those from running.
bool Dialog::OnCommand(int, unsigned) { return false; }

bool Dialog::OnEraseBkgnd(Canvas& dc) {
  dc.FillRect(ClientRect(), kDialogFaceColor);
  return true;
}

bool Dialog::ClickItem(int id) {
  Control* c = Item(id);
  if (!c || !c->visible() || !c->enabled()) return false;
  ClickControl(*c);
  return true;
}

void Dialog::ClickControl(Control& c) {
  if (!c.visible() || !c.enabled()) return;
  // The focus moves first, so a click handler already finds it on this control.
  if (c.Focusable()) SetFocus(c.id());
  c.Click();
}

// The first match in layout order wins. Static texts let the click through to what lies below;
// disabled controls do not, and ClickControl then refuses them.
Control* Dialog::ControlAt(Point client) {
  for (auto& c : controls_) {
    if (!c->visible() || dynamic_cast<StaticControl*>(c.get())) continue;
    // A closed combo box leaves what lies below its field to the others.
    const auto* combo = dynamic_cast<const ComboBox*>(c.get());
    if ((combo ? combo->FieldRect() : c->rect()).Contains(client)) return c.get();
  }
  return nullptr;
}

// Sends the command without calling Click, so a check box would not change. The control need not
// exist: Escape works in a dialog that has no Cancel button, while a disabled one blocks it.
void Dialog::Press(int id) {
  Control* c = Item(id);
  if (c && !c->enabled()) return;
  Send(WM_COMMAND, MakeCommandParam(id, BN_CLICKED), 0);
}

intptr_t Dialog::WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam) {
  switch (message) {
    case WM_INITDIALOG: return OnInitDialog() ? 1 : 0;
    case WM_COMMAND: {
      const int id = CommandId(wParam);
      const unsigned code = CommandCode(wParam);
      if (OnCommand(id, code)) return 0;
      if (code == BN_CLICKED) {
        if (id == IDOK) OnOK();
        else if (id == IDCANCEL) OnCancel();
      }
      return 0;
    }
    case WM_CLOSE: Press(IDCANCEL); return 0;
    case WM_KEYDOWN:
      if (wParam == VK_RETURN) {
        Control* f = Focus();
        // Return goes to the focused push button, or to the default one if the focus is elsewhere.
        // Without a focus the cast gives null and f is not read.
        const bool push = dynamic_cast<Button*>(f) != nullptr;
        Press(push && f->Focusable() ? f->id() : DefaultId());
      } else if (wParam == VK_ESCAPE) {
        Press(IDCANCEL);
      } else if (wParam == VK_TAB) {
        NextTabStop();
        // A field reached by Tab offers its whole text to be typed over.
        if (auto* e = dynamic_cast<Edit*>(Focus()))
          e->SetSel(0, -1);
        else if (auto* cb = dynamic_cast<ComboBox*>(Focus()); cb && cb->hasEdit())
          cb->SetEditSel(0, -1);
      } else if (Control* f = Focus(); f && f->Focusable()) {
        f->KeyDown(unsigned(wParam));
      }
      return 0;
    case WM_KEYUP:
      if (Control* f = Focus(); f && f->Focusable()) f->KeyUp(unsigned(wParam));
      return 0;
    case WM_CHAR:
      if (Control* f = Focus()) f->Char(unsigned(wParam));
      return 0;
    case WM_HSCROLL:
    case WM_VSCROLL: {
      // lParam is only compared with the addresses of this dialog's controls and not followed, so
      // a value that matches none gives the handler a null bar.
      Control* bar = nullptr;
      for (auto& c : controls_)
        if (reinterpret_cast<intptr_t>(c.get()) == lParam) bar = c.get();
      const unsigned code = unsigned(wParam & 0xFFFF), pos = unsigned((wParam >> 16) & 0xFFFF);
      if (message == WM_HSCROLL)
        OnHScroll(code, pos, bar);
      else
        OnVScroll(code, pos, bar);
      return 0;
    }
    case WM_NOTIFY: {
      intptr_t result = 0;
      if (lParam) OnNotify(*reinterpret_cast<const NotifyHeader*>(lParam), &result);
      return result;
    }
    case WM_INITMENUPOPUP:
      if (wParam)
        OnInitMenuPopup(*reinterpret_cast<Menu*>(wParam), unsigned(lParam & 0xFFFF),
                        ((lParam >> 16) & 0xFFFF) != 0);
      return 0;
    case WM_SYSCOMMAND: OnSysCommand(unsigned(wParam), lParam); return 0;
    case WM_TIMER: OnTimer(wParam); return 0;
    case WM_LBUTTONDOWN: {
      // The press only remembers the control and moves the focus. The click follows on release,
      // and only over the same control, so sliding off before letting go cancels it.
      pressed_ = ControlAt(PointOfParam(lParam));
      if (pressed_ && pressed_->Focusable()) SetFocus(pressed_->id());
      return 0;
    }
    case WM_LBUTTONUP: {
      Control* pressed = pressed_;
      // Cleared before the click, as its handler may run further messages that should not find the
      // old press.
      pressed_ = nullptr;
      if (pressed && ControlAt(PointOfParam(lParam)) == pressed) ClickControl(*pressed);
      return 0;
    }
    case WM_LBUTTONDBLCLK: OnLButtonDblClk(unsigned(wParam), PointOfParam(lParam)); return 0;
    case WM_ERASEBKGND:
      return wParam && OnEraseBkgnd(*reinterpret_cast<Canvas*>(wParam)) ? 1 : 0;
    default: return Window::WindowProc(message, wParam, lParam);
  }
}

}  // namespace plat
