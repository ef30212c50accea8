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
std::unordered_map<uint32_t, Window*>& AllWindows() {
  static auto* m = new std::unordered_map<uint32_t, Window*>;
  return *m;
}
thread_local std::vector<Window*> t_windows;
thread_local ModalIdleHook* t_idleHook = nullptr;
std::atomic<uint64_t> g_zOrder{0};

// ---- layouts --------------------------------------------------------------

// Splits a line into words; a word in double quotes keeps its blanks and
// takes the escapes of the text tables. Quoted words come back marked.
struct Token {
  std::string text;
  bool quoted = false;
};

bool Tokenise(const std::string& line, std::vector<Token>* out, std::string* why) {
  out->clear();
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    Token t;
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
      if (i >= line.size()) return *why = "'\\' at the end of the line", false;
      if (!TakeEscape(line, &i, &t.text, why)) return false;
    }
    if (!closed) return *why = "unterminated quoted text", false;
    out->push_back(t);
  }
  return true;
}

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

bool KindOf(const std::string& word, ControlLayout* c) {
  static const std::pair<const char*, ControlKind> kinds[] = {
      {"static", ControlKind::kStatic},   {"button", ControlKind::kButton},
      {"default", ControlKind::kButton},  {"check", ControlKind::kCheckBox},
      {"radio", ControlKind::kRadioButton}, {"edit", ControlKind::kEdit},
      {"progress", ControlKind::kProgress},
  };
  for (const auto& k : kinds)
    if (word == k.first) {
      c->kind = k.second;
      c->defaultButton = word == "default";
      return true;
    }
  return false;
}

}  // namespace

Rect DesktopRect() {
  std::lock_guard<std::mutex> lock(g_desktopMutex);
  return g_desktop;
}

void SetDesktopRect(const Rect& r) {
  std::lock_guard<std::mutex> lock(g_desktopMutex);
  g_desktop = r;
}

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
      if (t.size() < 5 || !ToInt(t[1], 0, 65535, &id) || !ToInt(t[2], 1, 16384, &d.width) ||
          !ToInt(t[3], 1, 16384, &d.height) || !t[4].quoted)
        return fail("expected: dialog <number> <width> <height> \"<caption>\" [visible]");
      d.id = unsigned(id);
      d.caption = t[4].text;
      for (size_t i = 5; i < t.size(); ++i) {
        if (t[i].text != "visible" || t[i].quoted) return fail("unknown dialog flag " + t[i].text);
        d.visible = true;
      }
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
    c.rect = Rect(x, y, x + w, y + h);
    size_t i = 6;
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
      else return fail("unknown control flag " + f);
    }
    open->controls.push_back(c);
  }
  if (open) return fail("dialog " + std::to_string(open->id) + " has no \"end\"");
  return true;
}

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

bool LoadImageResource(const ResourceModule& module, unsigned id, std::string* bytes) {
  if (!module) return false;
  return ReadWholeFile(module.Folder() + "/images/" + std::to_string(id) + ".bmp", bytes) ==
         ReadResult::kOk;
}

// ---- controls -------------------------------------------------------------

void Control::SetText(const std::string& text) {
  text_ = text;
  selStart_ = selEnd_ = 0;
}

bool Control::Focusable() const {
  return visible_ && enabled_ && kind_ != ControlKind::kStatic && kind_ != ControlKind::kProgress;
}

void Control::SetSel(int start, int end) {
  if (start < 0) return;
  size_t s = std::min(size_t(start), text_.size());
  size_t e = end < 0 ? text_.size() : std::min(size_t(end), text_.size());
  if (s > e) std::swap(s, e);
  selStart_ = s;
  selEnd_ = e;
}

bool Control::InsertChar(char c) {
  if (text_.size() - (selEnd_ - selStart_) >= limit_) return false;
  text_.replace(selStart_, selEnd_ - selStart_, 1, c);
  selEnd_ = ++selStart_;
  return true;
}

bool Control::Backspace() {
  if (selEnd_ > selStart_) {
    text_.erase(selStart_, selEnd_ - selStart_);
  } else if (selStart_ > 0) {
    text_.erase(--selStart_, 1);
  } else {
    return false;
  }
  selEnd_ = selStart_;
  return true;
}

void Control::SetRange(int low, int high) {
  low_ = low;
  high_ = high;
  SetPos(pos_);
}

int Control::SetPos(int pos) {
  const int old = pos_;
  const int lo = std::min(low_, high_), hi = std::max(low_, high_);
  pos_ = std::clamp(pos, lo, hi);
  return old;
}

int Control::StepIt() {
  const int old = pos_;
  int next = pos_ + step_;
  // A bar that passes its end starts again from the other end.
  if (next > std::max(low_, high_)) next = std::min(low_, high_) + (next - std::max(low_, high_));
  SetPos(next);
  return old;
}

// ---- windows --------------------------------------------------------------

Window::~Window() { DestroyWindow(); }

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
  rect_ = Rect(0, 0, clientWidth + 2 * kFrameBorder, clientHeight + kFrameTop + kFrameBorder);
  surface_ = Surface(std::max(clientWidth, 0), std::max(clientHeight, 0), kDialogFaceColor);
  {
    std::lock_guard<std::mutex> lock(g_windowsMutex);
    AllWindows()[handle_.value()] = this;
  }
  t_windows.push_back(this);
  SetWindowHandler(handle_, [this](const Message& m) { return WindowProc(m.message, m.wParam, m.lParam); });
  return true;
}

void Window::DestroyWindow() {
  if (!handle_) return;
  OnDestroyWindow();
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
  rect_ = r;
  Rect client = ClientRect();
  if (client.Width() != surface_.Width() || client.Height() != surface_.Height()) {
    surface_ = Surface(client.Width(), client.Height(), kDialogFaceColor);
    Invalidate(nullptr, true);
  }
}

void Window::CenterWindow() {
  Rect area = DesktopRect();
  if (Window* o = FromHandle(owner_)) {
    if (o->IsVisible()) area = o->WindowRect();
  }
  const int w = rect_.Width(), h = rect_.Height();
  const int x = area.left + (area.Width() - w) / 2, y = area.top + (area.Height() - h) / 2;
  rect_ = Rect(x, y, x + w, y + h);
}

void Window::ShowWindow(int sw) {
  const bool show = sw != SW_HIDE;
  if (show && !visible_) Invalidate(nullptr, true);
  visible_ = show;
}

void Window::SetTopmost(bool on) {
  topmost_ = on;
  zOrder_ = ++g_zOrder;
}

void Window::BringToTop() { zOrder_ = ++g_zOrder; }

uintptr_t Window::SetTimer(uintptr_t id, uint32_t periodMs) {
  return plat::SetTimer(handle_, id, periodMs) ? id : 0;
}

bool Window::KillTimer(uintptr_t id) { return plat::KillTimer(handle_, id); }

void Window::Invalidate(const Rect* rect, bool erase) {
  Rect area = rect ? rect->Intersect(ClientRect()) : ClientRect();
  invalid_ = invalid_.Union(area);
  erase_ = erase_ || erase;
}

void Window::UpdateWindow() {
  if (!handle_ || !NeedsPaint()) return;
  Rect area = invalid_;
  const bool erase = erase_;
  invalid_ = Rect();
  erase_ = false;
  Canvas dc(&surface_);
  dc.SetClip(area);
  if (erase) Send(WM_ERASEBKGND, reinterpret_cast<uintptr_t>(&dc), 0);
  Send(WM_PAINT, reinterpret_cast<uintptr_t>(&dc), 0);
}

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

bool PumpMessage() {
  Message m;
  for (;;) {
    if (PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE)) break;
    if (Window::PaintPending()) continue;
    WaitMessage(INFINITE);
  }
  if (m.message == WM_QUIT) {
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
  Control* c = dialog_.Item(id);
  if (!c) return;
  if (saving_)
    value = c->check();
  else
    c->SetCheck(value);
}

Dialog::Dialog(unsigned layoutId, WindowHandle parent) : layoutId_(layoutId), parent_(parent) {}

Dialog::~Dialog() { DestroyWindow(); }

std::string Dialog::LoadString(unsigned id) { return LoadText(id); }

bool Dialog::Build() {
  std::optional<DialogLayout> layout = LoadDialogLayout(ProcessResources(), layoutId_);
  if (!layout) return false;
  if (!CreateWindowObject(parent_, layout->width, layout->height, layout->caption)) return false;
  controls_.clear();
  for (const ControlLayout& cl : layout->controls) {
    auto c = std::make_unique<Control>(cl.kind, cl.id);
    c->text_ = cl.text;
    c->rect_ = cl.rect;
    c->visible_ = !cl.hidden;
    c->enabled_ = !cl.disabled;
    c->group_ = cl.group;
    c->tabStop_ = !cl.noTab && cl.kind != ControlKind::kStatic && cl.kind != ControlKind::kProgress;
    c->default_ = cl.defaultButton;
    c->password_ = cl.password;
    c->readOnly_ = cl.readOnly;
    controls_.push_back(std::move(c));
  }
  ended_ = false;
  result_ = 0;
  focus_ = 0;
  return true;
}

void Dialog::Initialise() {
  if (Send(WM_INITDIALOG, 0, 0) && !ended_) {
    for (auto& c : controls_)
      if (c->Focusable() && c->tabStop()) {
        SetFocus(c->id());
        break;
      }
  }
}

int Dialog::DoModal() {
  if (IsCreated() || !Build()) return -1;
  modal_ = true;
  Window* owner = FromHandle(parent_);
  const bool ownerWasEnabled = owner && owner->IsEnabled();
  if (owner) owner->EnableWindow(false);
  Initialise();
  if (!ended_) ShowWindow(SW_SHOW);
  inModalLoop_ = true;
  while (!ended_) {
    Message m;
    if (PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(int(intptr_t(m.wParam)));
        result_ = -1;
        break;
      }
      DispatchMessage(m);
      continue;
    }
    if (PaintPending()) continue;
    if (t_idleHook && t_idleHook->OnModalIdle(*this)) continue;
    if (!ended_) WaitMessage(INFINITE);
  }
  inModalLoop_ = false;
  const int result = result_;
  ShowWindow(SW_HIDE);
  if (owner && FromHandle(parent_) == owner && ownerWasEnabled) owner->EnableWindow(true);
  DestroyWindow();
  modal_ = false;
  return result;
}

bool Dialog::Create() {
  if (IsCreated() || !Build()) return false;
  modal_ = false;
  Initialise();
  std::optional<DialogLayout> layout = LoadDialogLayout(ProcessResources(), layoutId_);
  if (layout && layout->visible && !ended_) ShowWindow(SW_SHOW);
  return true;
}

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
  if (Item(id)) focus_ = id;
}

int Dialog::DefaultId() const {
  for (auto& c : controls_)
    if (c->IsPushButton() && c->isDefault()) return c->id();
  return IDOK;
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

bool Dialog::OnCommand(int, unsigned) { return false; }

bool Dialog::OnEraseBkgnd(Canvas& dc) {
  dc.FillRect(ClientRect(), kDialogFaceColor);
  return true;
}

bool Dialog::ClickItem(int id) {
  Control* c = Item(id);
  if (!c || !c->visible() || !c->enabled()) return false;
  switch (c->kind()) {
    case ControlKind::kCheckBox:
      c->SetCheck(c->check() == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
      break;
    case ControlKind::kRadioButton: {
      // The radio buttons of one group: from the last "group" control at or
      // before this one up to the next.
      size_t at = 0;
      while (controls_[at].get() != c) ++at;
      size_t first = at;
      while (first > 0 && !controls_[first]->group()) --first;
      for (size_t i = first; i < controls_.size(); ++i) {
        if (i > first && controls_[i]->group()) break;
        if (controls_[i]->kind() == ControlKind::kRadioButton) controls_[i]->SetCheck(BST_UNCHECKED);
      }
      c->SetCheck(BST_CHECKED);
      break;
    }
    default: break;
  }
  if (c->Focusable()) SetFocus(id);
  Send(WM_COMMAND, MakeCommandParam(id, BN_CLICKED), 0);
  return true;
}

void Dialog::Press(int id) {
  Control* c = Item(id);
  if (c && !c->enabled()) return;
  Send(WM_COMMAND, MakeCommandParam(id, BN_CLICKED), 0);
}

void Dialog::TypeChar(unsigned ch) {
  Control* c = Focus();
  if (!c || c->kind() != ControlKind::kEdit || !c->enabled() || c->readOnly()) return;
  const int id = c->id();
  bool changed;
  if (ch == VK_BACK) {
    changed = c->Backspace();
  } else {
    if (ch < 0x20 || ch > 0xFF) return;
    changed = c->InsertChar(char(ch));
    if (!changed) {
      Send(WM_COMMAND, MakeCommandParam(id, EN_MAXTEXT), 0);
      return;
    }
  }
  if (changed) Send(WM_COMMAND, MakeCommandParam(id, EN_CHANGE), 0);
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
        Press(f && f->IsPushButton() && f->Focusable() ? f->id() : DefaultId());
      } else if (wParam == VK_ESCAPE) {
        Press(IDCANCEL);
      }
      return 0;
    case WM_CHAR: TypeChar(unsigned(wParam)); return 0;
    case WM_TIMER: OnTimer(wParam); return 0;
    case WM_LBUTTONDBLCLK: OnLButtonDblClk(unsigned(wParam), PointOfParam(lParam)); return 0;
    case WM_ERASEBKGND:
      return wParam && OnEraseBkgnd(*reinterpret_cast<Canvas*>(wParam)) ? 1 : 0;
    default: return Window::WindowProc(message, wParam, lParam);
  }
}

}  // namespace plat
