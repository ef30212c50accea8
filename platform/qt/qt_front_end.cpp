#include "platform/qt_front_end.h"

#include "display_connection.h"

// glib before Qt: Qt's keyword macros collide with glib's headers.
#include <glib.h>
#include <xcb/xcb.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <qguiapplication_platform.h>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSlider>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTreeWidget>
#include <QWindow>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/dialog.h"
#include "platform/filedlg.h"
#include "platform/msgbox.h"
#include "platform/process_resources.h"
#include "platform/property_sheet.h"
#include "platform/text.h"
#include "platform/tray.h"
#include "platform/window_host.h"

namespace plat {
namespace {

// The front end's own window on the queue: each message runs one queued
// piece of user input.
constexpr unsigned kRunInput = WM_APP + 0x3F00;
// A box another thread raised, run on the display's thread (lParam: the
// BoxCall); the answer goes back as the sent message's.
constexpr unsigned kRunBox = WM_APP + 0x3F01;

struct BoxCall {
  const std::string& text;
  const std::string& caption;
  unsigned style;
  WindowHandle owner;
};
// How long a window shown by code waits for the display to expose it, so
// a dialog that then blocks (a splash window) is still seen.
constexpr int kExposeWaitMs = 500;
// The tick that serves Qt when its event dispatcher cannot be looked into.
constexpr int kFallbackTickMs = 15;
// Passes of Qt's dispatcher each time its descriptor is readable.
constexpr int kPasses = 3;

QApplication* g_app = nullptr;
std::thread::id g_appThread;
std::atomic<bool> g_open{false};

// Model texts are UTF-8 or the single-byte code page.
QString ToQt(const std::string& s) {
  return IsValidUtf8(s) ? QString::fromUtf8(s.data(), int(s.size())) : QString::fromLatin1(s.data(), int(s.size()));
}

// A label shows "&x" as x (the mnemonic), "&&" as "&".
QString WithoutMnemonic(const std::string& s) {
  QString in = ToQt(s), out;
  for (int i = 0; i < in.size(); ++i) {
    if (in[i] == '&' && i + 1 < in.size()) ++i;
    out += in[i];
  }
  return out;
}

QImage ToImage(const Surface& s) {
  QImage img(std::max(s.Width(), 1), std::max(s.Height(), 1), QImage::Format_RGB32);
  img.fill(Qt::black);
  for (int y = 0; y < s.Height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < s.Width(); ++x) {
      const Color c = s.Pixel(x, y);
      line[x] = qRgb(int(RedOf(c)), int(GreenOf(c)), int(BlueOf(c)));
    }
  }
  return img;
}

// Sends what Qt has queued for the display now: a window hidden or gone
// leaves the screen even when no wait follows (the program ending).
void FlushDisplay() {
  if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>())
    if (xcb_connection_t* c = x11->connection()) xcb_flush(c);
}

// Whether the display's connection has broken: the X server ended, or a
// remote connection dropped. Qt itself is never told (display_connection.h).
bool ConnectionBroken() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  return c && qtdisplay::ConnectionError(c) != 0;
}

// A picture of the language library: its magenta shows what lies beneath.
constexpr Color kPictureKey = Rgb(255, 0, 255);

QPixmap ToPixmap(const Surface& s) {
  QImage img(std::max(s.Width(), 1), std::max(s.Height(), 1), QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  for (int y = 0; y < s.Height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
    for (int x = 0; x < s.Width(); ++x) {
      const Color c = s.Pixel(x, y);
      line[x] = c == kPictureKey ? qRgba(0, 0, 0, 0) : qRgb(int(RedOf(c)), int(GreenOf(c)), int(BlueOf(c)));
    }
  }
  return QPixmap::fromImage(img);
}

QRect ToQt(const Rect& r) { return QRect(r.left, r.top, std::max(r.Width(), 0), std::max(r.Height(), 0)); }

unsigned MouseKeys(Qt::KeyboardModifiers mods, Qt::MouseButtons buttons) {
  unsigned k = 0;
  if (buttons & Qt::LeftButton) k |= MK_LBUTTON;
  if (buttons & Qt::RightButton) k |= MK_RBUTTON;
  if (mods & Qt::ShiftModifier) k |= MK_SHIFT;
  if (mods & Qt::ControlModifier) k |= MK_CONTROL;
  return k;
}

// The virtual key of a Qt key; 0 for keys the system has no name for here.
unsigned VirtualKey(int key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return unsigned('A' + (key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return unsigned('0' + (key - Qt::Key_0));
  switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt: return VK_MENU;
    default: return 0;
  }
}

const char* ButtonText(int id) {
  switch (id) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDABORT: return "&Abort";
    case IDRETRY: return "&Retry";
    case IDIGNORE: return "&Ignore";
    case IDYES: return "&Yes";
    case IDNO: return "&No";
    case IDTRYAGAIN: return "&Try Again";
    case IDCONTINUE: return "&Continue";
    default: return "?";
  }
}

// Whether a display can be reached, asked before Qt, which ends the
// process when it cannot open one.
bool DisplayReachable(std::string* why) {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform && std::string(platform) != "xcb") return true;  // the user's own choice
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    *why = "no display (DISPLAY is not set)";
    return false;
  }
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  const bool ok = c && !xcb_connection_has_error(c);
  if (c) xcb_disconnect(c);
  if (!ok) *why = std::string("the display ") + display + " cannot be opened";
  return ok;
}

// ---- fonts ----------------------------------------------------------------

// Real fonts, rendered once on the display's thread so that any thread may
// measure and draw with them afterwards.
class QtFontMetrics : public FontMetrics {
 public:
  QtFontMetrics() {
    QFont gui = QApplication::font();
    Render(fonts_[0], gui);
    QFont system = gui;
    system.setBold(true);
    Render(fonts_[1], system);
  }
  int CharWidth(StockFont font, unsigned char c) const override { return Of(font).width[c]; }
  int LineHeight(StockFont font) const override { return Of(font).height; }
  void DrawChar(Surface& s, StockFont font, int x, int y, unsigned char c, Color color,
                const Rect& clip) const override {
    const Font& f = Of(font);
    const std::vector<uint8_t>& alpha = f.alpha[c];
    const int w = f.width[c];
    for (int row = 0; row < f.height; ++row)
      for (int col = 0; col < w; ++col) {
        const unsigned a = alpha[size_t(row * w + col)];
        const Point p{x + col, y + row};
        if (!a || !clip.Contains(p)) continue;
        const Color under = s.Pixel(p.x, p.y);
        auto mix = [a](unsigned fg, unsigned bg) { return (fg * a + bg * (255 - a)) / 255; };
        s.SetPixel(p.x, p.y, Rgb(mix(RedOf(color), RedOf(under)), mix(GreenOf(color), GreenOf(under)),
                                 mix(BlueOf(color), BlueOf(under))));
      }
  }

 private:
  struct Font {
    int height = 0;
    int width[256] = {};
    std::vector<uint8_t> alpha[256];
  };
  const Font& Of(StockFont font) const { return fonts_[font == StockFont::kSystem ? 1 : 0]; }
  static void Render(Font& out, const QFont& font) {
    const QFontMetrics fm(font);
    out.height = std::max(fm.height(), 1);
    for (int c = 0; c < 256; ++c) {
      const QChar ch = QChar::fromLatin1(char(c < 0x20 ? ' ' : c));
      const int w = std::max(fm.horizontalAdvance(ch), 0);
      out.width[c] = w;
      out.alpha[c].assign(size_t(w * out.height), 0);
      if (w == 0 || c <= 0x20) continue;
      QImage img(w, out.height, QImage::Format_ARGB32_Premultiplied);
      img.fill(Qt::transparent);
      {
        QPainter p(&img);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(0, fm.ascent(), QString(ch));
      }
      for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < w; ++x) out.alpha[c][size_t(y * w + x)] = uint8_t(qAlpha(img.pixel(x, y)));
    }
  }
  Font fonts_[2];
};

}  // namespace

// ---- the front end --------------------------------------------------------

struct View;
class ClientWidget;
class FrameWidget;

// One window of the model on screen.
struct View {
  WindowHandle handle;
  Window* window = nullptr;
  Dialog* dialog = nullptr;
  WindowHandle sheet;             // a property page: the sheet it sits in
  FrameWidget* frame = nullptr;   // null for a page
  ClientWidget* client = nullptr;
  QMenuBar* menuBar = nullptr;
  QTabBar* tabs = nullptr;
  std::unordered_map<const Control*, QWidget*> widgets;
  std::shared_ptr<const Surface> iconShown;
  bool placed = false;
  int syncing = 0;  // changes made by the front end itself, not by the user
};

class QtMessageBox;
class QtFileDialog;

struct QtFrontEnd::Impl : public WindowHost, public QObject {
  Impl();
  ~Impl() override;

  // WindowHost.
  void WindowCreated(Window& w) override;
  void WindowDestroyed(Window& w) override;
  void WindowShown(Window& w, bool visible) override;
  void WindowMoved(Window& w, const Rect&) override;
  void WindowInvalidated(Window& w, const Rect& r) override;
  void WindowCaptionChanged(Window& w) override;
  void ControlTextChanged(Window& w, Control& c) override { Changed(w, c); }
  void ControlStateChanged(Window& w, Control& c) override { Changed(w, c); }
  void ControlSelectionChanged(Window& w, Control& c) override { Changed(w, c); }
  void FocusChanged(Window& w, Control* lost, Control* gained) override;
  int EventFd() override { return epollFd_; }
  void ProcessEvents() override;

  bool eventFilter(QObject* o, QEvent* e) override;

  View* Find(WindowHandle h) {
    auto it = views_.find(h.value());
    return it == views_.end() ? nullptr : it->second.get();
  }
  View* Find(const Window& w) { return Find(w.handle()); }
  // The view a widget belongs to (the innermost: a page's rather than its
  // sheet's), and the control when it is one's.
  View* ViewOf(QWidget* w, const Control** control);
  // The window whose enabled state decides whether a view takes input.
  bool TakesInput(View& v);

  // Queues user input for a control (null: for the dialog), run from the
  // thread's queue so that a dialog it opens has a live modal loop.
  void Input(WindowHandle h, const Control* c, std::function<void(Dialog&, Control*)> fn);
  void RunInput();
  void PostTo(View& v, unsigned message, uintptr_t wParam, intptr_t lParam);
  void Key(View& v, QKeyEvent* k, bool down);
  void Mouse(View& v, const QWidget* from, QMouseEvent* m);

  QWidget* MakeWidget(View& v, Control& c);
  void Sync(View& v, Control& c);
  void FitText(View& v, QWidget* w);
  void SyncTips(View& v);
  void SyncTabs(View& v);
  void Place(View& v);
  void ShowFrame(View& v);
  void ExposeNow(View& v);
  void MakeMenuBar(View& v);
  void FillMenu(QMenu* menu, View& v, Menu& model, bool system);
  void PopupSystemMenu(View& v, QPoint global);
  void Changed(Window& w, Control& c);
  void Forget(View& v);

  void Kick();
  void Drain(int fd);
  void ArmTimer(int ms);
  void SyncPoll();
  void SyncWindows();
  void SyncTray();

  int RunBox(const std::string& text, const std::string& caption, unsigned style, WindowHandle owner);
  bool RunFileDialog(const FileDialogRequest& request, std::string* path);
  void RunModal(QWidget& dialog, WindowHandle owner, const std::function<bool()>& done);
  // Whether the display is gone; the first time, the front end lets go of
  // it and tells the program.
  bool DisplayLost();

  std::function<void()> onLost_;
  bool lost_ = false;

  std::unordered_map<uint32_t, std::unique_ptr<View>> views_;
  std::unordered_map<const QWidget*, std::pair<View*, const Control*>> owners_;
  int epollFd_ = -1, kickFd_ = -1, timerFd_ = -1;
  bool glib_ = false;
  std::map<int, uint32_t> polled_;
  std::vector<GPollFD> pollFds_ = std::vector<GPollFD>(16);
  WindowHandle inputWindow_;
  std::deque<std::function<void()>> inputs_;
  std::atomic<bool> trayDirty_{true};
  std::map<std::pair<uint32_t, unsigned>, std::pair<QSystemTrayIcon*, uintptr_t>> trayIcons_;

  WindowHost* previousHost_ = nullptr;
  std::shared_ptr<MessageBoxService> previousBoxes_;
  std::shared_ptr<QtMessageBox> boxes_;
  std::shared_ptr<FileDialogService> previousFiles_;
  std::shared_ptr<QtFileDialog> files_;
  std::shared_ptr<const FontMetrics> previousMetrics_;
  TrayObserver previousTray_;
};

// The client area of a window: the model's painting, and the mouse where
// no control is.
class ClientWidget : public QWidget {
 public:
  ClientWidget(QtFrontEnd::Impl& fe, View& v, QWidget* parent) : QWidget(parent), fe_(fe), v_(v) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::ClickFocus);
  }

 protected:
  void paintEvent(QPaintEvent* e) override {
    // What waits to be painted is painted now, as a paint message would.
    if (v_.window->IsVisible() && v_.window->NeedsPaint()) v_.window->UpdateWindow();
    QPainter p(this);
    p.setClipRegion(e->region());
    p.drawImage(0, 0, ToImage(v_.window->surface()));
  }
  void mousePressEvent(QMouseEvent* m) override {
    if (m->button() == Qt::RightButton && v_.frame && v_.dialog) {
      fe_.PopupSystemMenu(v_, m->globalPosition().toPoint());
      return;
    }
    fe_.Mouse(v_, this, m);
  }
  void mouseReleaseEvent(QMouseEvent* m) override { fe_.Mouse(v_, this, m); }
  void mouseDoubleClickEvent(QMouseEvent* m) override { fe_.Mouse(v_, this, m); }

 private:
  QtFrontEnd::Impl& fe_;
  View& v_;
};

// A top-level window: the close box, the user's moves and minimising.
class FrameWidget : public QWidget {
 public:
  FrameWidget(QtFrontEnd::Impl& fe, View& v) : QWidget(nullptr, Qt::Dialog), fe_(fe), v_(v) {}

 protected:
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    if (fe_.TakesInput(v_)) fe_.PostTo(v_, WM_CLOSE, 0, 0);
  }
  void changeEvent(QEvent* e) override {
    QWidget::changeEvent(e);
    if (e->type() != QEvent::WindowStateChange || v_.syncing) return;
    const bool minimised = isMinimized();
    fe_.Input(v_.handle, nullptr, [minimised](Dialog& d, Control*) {
      if (d.IsIconic() != minimised) d.ShowWindow(minimised ? SW_MINIMIZE : SW_RESTORE);
    });
  }
  void moveEvent(QMoveEvent* e) override {
    QWidget::moveEvent(e);
    if (v_.syncing || !isVisible()) return;
    const int menu = v_.menuBar ? v_.menuBar->height() : 0;
    const QPoint client = geometry().topLeft() + QPoint(0, menu);
    const Point origin = v_.window->ClientOrigin();
    if (client.x() == origin.x && client.y() == origin.y) return;
    fe_.Input(v_.handle, nullptr, [client](Dialog& d, Control*) {
      Rect r = d.WindowRect();
      r.Offset(client.x() - d.ClientOrigin().x, client.y() - d.ClientOrigin().y);
      d.MoveWindow(r);
    });
  }

 private:
  QtFrontEnd::Impl& fe_;
  View& v_;
};

// Message boxes on the display. One raised on another thread (a player's
// conversion that failed) is sent to the display's thread, which shows it
// in its next wait; a box raised after the front end closed gets the
// service it replaced.
class QtMessageBox : public MessageBoxService {
 public:
  QtMessageBox(QtFrontEnd::Impl* fe, WindowHandle input, std::shared_ptr<MessageBoxService> fallback)
      : fe_(fe), input_(input), thread_(std::this_thread::get_id()), fallback_(std::move(fallback)) {}
  int Show(const std::string& text, const std::string& caption, unsigned style, WindowHandle owner) override {
    if (std::this_thread::get_id() == thread_) {
      if (fe_) return fe_->RunBox(text, caption, style, owner);
    } else if (!closed_) {
      BoxCall call{text, caption, style, owner};
      // 0: the front end went before its thread took the box.
      if (const intptr_t answer = SendMessage(input_, kRunBox, 0, reinterpret_cast<intptr_t>(&call)))
        return int(answer);
    }
    if (!fallback_) return ConsoleMessageBox().Show(text, caption, style, owner);
    return fallback_->Show(text, caption, style, owner);
  }
  void Closed() {
    fe_ = nullptr;
    closed_ = true;
  }

 private:
  QtFrontEnd::Impl* fe_;  // the display's thread only
  std::atomic<bool> closed_{false};
  const WindowHandle input_;
  const std::thread::id thread_;
  std::shared_ptr<MessageBoxService> fallback_;
};

// The toolkit's file dialogs on the display's thread; other threads, and a
// dialog asked for after the front end closed, get the service it replaced.
class QtFileDialog : public FileDialogService {
 public:
  QtFileDialog(QtFrontEnd::Impl* fe, std::shared_ptr<FileDialogService> fallback)
      : fe_(fe), thread_(std::this_thread::get_id()), fallback_(std::move(fallback)) {}
  bool Show(const FileDialogRequest& request, std::string* path) override {
    if (std::this_thread::get_id() == thread_ && fe_) return fe_->RunFileDialog(request, path);
    return fallback_ && fallback_->Show(request, path);
  }
  bool CanAsk() const override { return !closed_ || (fallback_ && fallback_->CanAsk()); }
  void Closed() {
    fe_ = nullptr;
    closed_ = true;
  }

 private:
  QtFrontEnd::Impl* fe_;  // the display's thread only
  std::atomic<bool> closed_{false};
  const std::thread::id thread_;
  std::shared_ptr<FileDialogService> fallback_;
};

QtFrontEnd::Impl::Impl() {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  kickFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  for (int fd : {kickFd_, timerFd_}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
  }
  QAbstractEventDispatcher* dispatcher = QCoreApplication::eventDispatcher();
  glib_ = dispatcher && dispatcher->inherits("QEventDispatcherGlib");

  inputWindow_ = CreateWindowHandle();
  SetWindowHandler(inputWindow_, [this](const Message& m) -> intptr_t {
    if (m.message == kRunInput) RunInput();
    if (m.message == kRunBox) {
      const BoxCall& c = *reinterpret_cast<const BoxCall*>(m.lParam);
      return RunBox(c.text, c.caption, c.style, c.owner);
    }
    return 0;
  });

  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect a = screen->availableGeometry();
    SetDesktopRect(Rect(a.left(), a.top(), a.left() + a.width(), a.top() + a.height()));
  }
  qApp->installEventFilter(this);
  previousMetrics_ = SetFontMetrics(std::make_shared<QtFontMetrics>());
  previousBoxes_ = GetMessageBoxService();
  boxes_ = std::make_shared<QtMessageBox>(this, inputWindow_, previousBoxes_);
  SetMessageBoxService(boxes_);
  previousFiles_ = GetFileDialogService();
  files_ = std::make_shared<QtFileDialog>(this, previousFiles_);
  SetFileDialogService(files_);
  const int kick = kickFd_;
  std::atomic<bool>* dirty = &trayDirty_;
  previousTray_ = SetTrayObserver([kick, dirty] {
    dirty->store(true);
    const uint64_t one = 1;
    (void)!write(kick, &one, sizeof one);
  });
  SyncPoll();
  FlushDisplay();
  previousHost_ = SetThreadWindowHost(this);
}

QtFrontEnd::Impl::~Impl() {
  SetThreadWindowHost(previousHost_);
  SetTrayObserver(previousTray_);
  boxes_->Closed();
  if (GetMessageBoxService() == boxes_) SetMessageBoxService(previousBoxes_);
  files_->Closed();
  if (GetFileDialogService() == files_) SetFileDialogService(previousFiles_);
  SetFontMetrics(previousMetrics_);
  qApp->removeEventFilter(this);
  for (auto& t : trayIcons_) delete t.second.first;
  trayIcons_.clear();
  // Pages first: their widgets sit inside their sheets'.
  std::vector<View*> pages, tops;
  for (auto& v : views_) (v.second->sheet ? pages : tops).push_back(v.second.get());
  for (View* v : pages) delete v->client;
  for (View* v : tops) delete v->frame;
  views_.clear();
  owners_.clear();
  inputs_.clear();
  DestroyWindowHandle(inputWindow_);
  // What Qt still has to do goes with the next front end, if any.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  FlushDisplay();
  for (int fd : {epollFd_, kickFd_, timerFd_})
    if (fd >= 0) close(fd);
}

// ---- Qt's events in the thread's waits -------------------------------------

// Qt's requests go out at once, and the thread's next wait serves Qt.
void QtFrontEnd::Impl::Kick() {
  FlushDisplay();
  const uint64_t one = 1;
  (void)!write(kickFd_, &one, sizeof one);
}

void QtFrontEnd::Impl::Drain(int fd) {
  uint64_t n;
  while (read(fd, &n, sizeof n) == ssize_t(sizeof n)) {
  }
}

void QtFrontEnd::Impl::ArmTimer(int ms) {
  itimerspec t{};
  if (ms > 0) {
    t.it_value.tv_sec = ms / 1000;
    t.it_value.tv_nsec = long(ms % 1000) * 1000000L;
  }
  timerfd_settime(timerFd_, 0, &t, nullptr);
}

// Makes the descriptor readable exactly when Qt has something to do: the
// descriptors of its main context, and its next time-out.
void QtFrontEnd::Impl::SyncPoll() {
  if (!glib_) {
    ArmTimer(kFallbackTickMs);
    return;
  }
  GMainContext* ctx = g_main_context_default();
  if (!g_main_context_acquire(ctx)) {
    ArmTimer(kFallbackTickMs);
    return;
  }
  gint priority = 0, timeout = -1;
  g_main_context_prepare(ctx, &priority);
  int n = g_main_context_query(ctx, priority, &timeout, pollFds_.data(), int(pollFds_.size()));
  if (n > int(pollFds_.size())) {
    pollFds_.resize(size_t(n));
    n = g_main_context_query(ctx, priority, &timeout, pollFds_.data(), int(pollFds_.size()));
  }
  g_main_context_release(ctx);

  std::map<int, uint32_t> want;
  for (int i = 0; i < n && i < int(pollFds_.size()); ++i) {
    const GPollFD& p = pollFds_[size_t(i)];
    uint32_t ev = 0;
    if (p.events & G_IO_IN) ev |= EPOLLIN;
    if (p.events & G_IO_PRI) ev |= EPOLLPRI;
    if (p.events & G_IO_OUT) ev |= EPOLLOUT;
    if (ev && p.fd >= 0) want[p.fd] |= ev;
  }
  for (auto it = polled_.begin(); it != polled_.end();) {
    if (!want.count(it->first)) {
      epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->first, nullptr);
      it = polled_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& w : want) {
    epoll_event ev{};
    ev.events = w.second;
    ev.data.fd = w.first;
    auto it = polled_.find(w.first);
    if (it == polled_.end()) {
      if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, w.first, &ev) == 0) polled_[w.first] = w.second;
    } else if (it->second != w.second) {
      epoll_ctl(epollFd_, EPOLL_CTL_MOD, w.first, &ev);
      it->second = w.second;
    }
  }
  if (timeout == 0)
    Kick();
  else
    ArmTimer(timeout < 0 ? 0 : timeout);
}

bool QtFrontEnd::Impl::DisplayLost() {
  if (lost_) return true;
  if (!ConnectionBroken()) return false;
  lost_ = true;
  // Nothing goes to the display from now on: boxes go to the console, file
  // dialogs are cancelled, and the windows are the headless host's.
  boxes_->Closed();
  files_->Closed();
  SetThreadWindowHost(previousHost_);
  ArmTimer(0);
  Drain(kickFd_);
  if (onLost_) onLost_();
  return true;
}

void QtFrontEnd::Impl::ProcessEvents() {
  Drain(kickFd_);
  Drain(timerFd_);
  if (DisplayLost()) return;
  if (QAbstractEventDispatcher* d = QCoreApplication::eventDispatcher()) {
    // Each pass is woken first: the display's reader thread may queue an
    // event just as a pass ends, and Qt then only looks at its queue again
    // when woken. A pass of its own that comes too late leaves the
    // descriptor readable, so the next call takes it.
    for (int i = 0; i < kPasses; ++i) {
      if (DisplayLost()) return;
      d->wakeUp();
      d->processEvents(QEventLoop::AllEvents);
    }
  }
  // Outside any event loop Qt leaves these to be asked for.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  SyncWindows();
  if (trayDirty_.exchange(false)) SyncTray();
  // Qt sends its requests when it next blocks, which it never does here;
  // a request left unsent (the release of a server grab, say) would stall
  // the whole display.
  FlushDisplay();
  SyncPoll();
}

// What the model changes without telling: minimised, its icon.
void QtFrontEnd::Impl::SyncWindows() {
  for (auto& e : views_) {
    View& v = *e.second;
    if (!v.frame) continue;
    if (v.window->icon() != v.iconShown) {
      v.iconShown = v.window->icon();
      v.frame->setWindowIcon(v.iconShown ? QIcon(ToPixmap(*v.iconShown)) : QIcon());
    }
    if (!v.window->IsVisible() || !v.frame->isVisible()) continue;
    if (v.window->IsIconic() != v.frame->isMinimized()) {
      ++v.syncing;
      if (v.window->IsIconic())
        v.frame->showMinimized();
      else
        v.frame->showNormal();
      --v.syncing;
    }
  }
}

void QtFrontEnd::Impl::SyncTray() {
  std::vector<TrayEntry> entries = TrayIcons();
  if (entries.empty() && trayIcons_.empty()) return;
  const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
  std::map<std::pair<uint32_t, unsigned>, std::pair<QSystemTrayIcon*, uintptr_t>> kept;
  for (const TrayEntry& e : entries) {
    if (!tray) break;
    const auto key = std::make_pair(e.window, e.id);
    auto it = trayIcons_.find(key);
    QSystemTrayIcon* icon = nullptr;
    uintptr_t shown = 0;
    if (it != trayIcons_.end()) {
      icon = it->second.first;
      shown = it->second.second;
      trayIcons_.erase(it);
    } else {
      icon = new QSystemTrayIcon;
      const TrayEntry target = e;
      QObject::connect(icon, &QSystemTrayIcon::activated, icon, [target](QSystemTrayIcon::ActivationReason r) {
        const intptr_t mouse = r == QSystemTrayIcon::DoubleClick ? WM_LBUTTONDBLCLK
                               : r == QSystemTrayIcon::Trigger    ? WM_LBUTTONUP
                                                                  : 0;
        if (mouse)
          PostMessage(WindowHandle::FromValue(target.window), target.callbackMessage, target.id, mouse);
      });
    }
    if (shown != e.icon || icon->icon().isNull()) {
      // The icon is the number of an image of the language library.
      std::shared_ptr<Surface> image = LoadImageSurface(ProcessResources(), unsigned(e.icon));
      if (image) icon->setIcon(QIcon(ToPixmap(*image)));
      shown = e.icon;
    }
    icon->setToolTip(ToQt(e.tip));
    icon->show();
    kept[key] = {icon, shown};
  }
  for (auto& gone : trayIcons_) delete gone.second.first;
  trayIcons_ = std::move(kept);
}

// ---- input ----------------------------------------------------------------

void QtFrontEnd::Impl::Input(WindowHandle h, const Control* c, std::function<void(Dialog&, Control*)> fn) {
  inputs_.push_back([this, h, c, fn] {
    auto* d = dynamic_cast<Dialog*>(Window::FromHandle(h));
    View* v = Find(h);
    if (!d || !v || !TakesInput(*v)) return;
    Control* control = nullptr;
    if (c) {
      for (auto& own : d->Controls())
        if (own.get() == c) control = own.get();
      if (!control) return;
    }
    fn(*d, control);
  });
  PostMessage(inputWindow_, kRunInput, 0, 0);
}

void QtFrontEnd::Impl::RunInput() {
  if (inputs_.empty()) return;
  std::function<void()> next = std::move(inputs_.front());
  inputs_.pop_front();
  next();
}

bool QtFrontEnd::Impl::TakesInput(View& v) {
  if (!v.window->IsEnabled()) return false;
  if (v.sheet) {
    View* s = Find(v.sheet);
    return s && s->window->IsEnabled();
  }
  return true;
}

void QtFrontEnd::Impl::PostTo(View& v, unsigned message, uintptr_t wParam, intptr_t lParam) {
  PostMessage(v.handle, message, wParam, lParam);
}

View* QtFrontEnd::Impl::ViewOf(QWidget* w, const Control** control) {
  for (; w; w = w->parentWidget()) {
    auto it = owners_.find(w);
    if (it != owners_.end()) {
      if (control) *control = it->second.second;
      return it->second.first;
    }
  }
  return nullptr;
}

void QtFrontEnd::Impl::Key(View& v, QKeyEvent* k, bool down) {
  const unsigned vk = VirtualKey(k->key());
  if (!down) {
    if (!k->isAutoRepeat() && vk) PostTo(v, WM_KEYUP, vk, intptr_t(0xC0000001u));
    return;
  }
  if (vk) PostTo(v, WM_KEYDOWN, vk, k->isAutoRepeat() ? intptr_t(0x40000001) : 1);
  // Characters: the printable ones and Backspace; the dialog keys make none.
  for (QChar ch : k->text()) {
    const unsigned u = ch.unicode();
    if (u == VK_BACK || (u >= 0x20 && u <= 0xFF && u != 0x7F)) PostTo(v, WM_CHAR, u, 1);
  }
}

void QtFrontEnd::Impl::Mouse(View& v, const QWidget* from, QMouseEvent* m) {
  if (m->button() != Qt::LeftButton || !TakesInput(v)) return;
  const QPoint at = from->mapTo(v.client, m->position().toPoint());
  const intptr_t where = MakePointParam(at.x(), at.y());
  const unsigned keys = MouseKeys(m->modifiers(), m->buttons());
  const bool onControl = from != v.client;
  switch (m->type()) {
    case QEvent::MouseButtonPress: PostTo(v, WM_LBUTTONDOWN, keys, where); break;
    case QEvent::MouseButtonRelease: PostTo(v, WM_LBUTTONUP, keys, where); break;
    // A control takes a double-click as a second press; the dialog as one.
    case QEvent::MouseButtonDblClick: PostTo(v, onControl ? WM_LBUTTONDOWN : WM_LBUTTONDBLCLK, keys, where); break;
    default: break;
  }
}

// The size a control's text needs at the widget's font, when it has one to
// show: a label's on one line when it is one line high, else as it wraps at
// its width (and never narrower than its longest word); a check or radio
// button's with its box; a push button's within its frame.
static bool TextNeeds(const QWidget* w, QSize* need, QString* shown) {
  const QFontMetrics fm(w->font());
  if (auto* l = qobject_cast<const QLabel*>(w)) {
    if (l->text().isEmpty() || !l->pixmap().isNull()) return false;
    *shown = l->text();
    if (w->height() < 2 * fm.height() && !l->text().contains('\n')) {
      *need = QSize(fm.horizontalAdvance(l->text()), fm.height());
      return true;
    }
    int word = 0;
    for (const QString& part : l->text().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts))
      word = std::max(word, fm.horizontalAdvance(part));
    const QRect r = fm.boundingRect(QRect(0, 0, std::max(w->width(), word), 10000),
                                    int(Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop), l->text());
    *need = QSize(std::max(word, r.width()), r.height());
    return true;
  }
  auto* b = qobject_cast<const QAbstractButton*>(w);
  if (!b || b->text().isEmpty()) return false;
  *shown = b->text();
  QString plain = b->text();
  plain.remove(QRegularExpression("&(?!&)"));
  if (qobject_cast<const QCheckBox*>(w) || qobject_cast<const QRadioButton*>(w)) {
    // The box beside the text is drawn within a line's height.
    *need = QSize(w->sizeHint().width(), fm.height());
    return true;
  }
  const int margin = w->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, w);
  *need = QSize(fm.horizontalAdvance(plain) + 2 * margin, fm.height());
  return true;
}

static bool TextFits(const QWidget* w) {
  QSize need;
  QString text;
  return !TextNeeds(w, &need, &text) || (need.width() <= w->width() && need.height() <= w->height());
}

// Which side of the slider's thumb a point is on: 1 towards its maximum, -1
// towards its minimum, 0 on the thumb. Both kinds show their minimum at the
// left or top.
static int ChannelSide(const QSlider& s, QPoint p) {
  const bool vertical = s.orientation() == Qt::Vertical;
  const int length = s.style()->pixelMetric(QStyle::PM_SliderLength, nullptr, &s);
  const int span = (vertical ? s.height() : s.width()) - length;
  const int thumb = QStyle::sliderPositionFromValue(s.minimum(), s.maximum(), s.value(), std::max(span, 0), false);
  const int at = vertical ? p.y() : p.x();
  if (at < thumb) return -1;
  if (at >= thumb + length) return 1;
  return 0;
}

bool QtFrontEnd::Impl::eventFilter(QObject* o, QEvent* e) {
  const QEvent::Type t = e->type();
  const bool key = t == QEvent::KeyPress || t == QEvent::KeyRelease || t == QEvent::ShortcutOverride;
  const bool mouse = t == QEvent::MouseButtonPress || t == QEvent::MouseButtonRelease ||
                     t == QEvent::MouseButtonDblClick || t == QEvent::Wheel;
  if (!key && !mouse) return false;
  auto* w = qobject_cast<QWidget*>(o);
  if (!w || w->window()->windowType() == Qt::Popup) return false;  // an open list or menu
  // An open menu hands the menu bar the arrow keys that move to the next.
  if (qobject_cast<QMenuBar*>(w)) return false;
  if (key) {
    // The model does all the keyboard: focus, Tab, Enter, Esc, editing.
    View* v = nullptr;
    for (QWidget* p = w; p && !v; p = p->parentWidget()) {
      v = ViewOf(p, nullptr);
      if (!v)
        for (auto& e2 : views_)
          if (e2.second->client == p || e2.second->frame == p) v = e2.second.get();
    }
    if (!v) return false;
    if (t == QEvent::ShortcutOverride) {
      e->accept();
      return true;
    }
    if (TakesInput(*v)) Key(*v, static_cast<QKeyEvent*>(e), t == QEvent::KeyPress);
    return true;
  }
  const Control* c = nullptr;
  View* v = ViewOf(w, &c);
  if (!v || !c) return false;
  // Trackbars, combo boxes and lists take the mouse themselves and report
  // what the user did to the model; a press gives them the model's focus,
  // so the keys that follow (a number typed into a combo box's edit field,
  // a trackbar's arrows) reach them.
  if (dynamic_cast<const Trackbar*>(c) || dynamic_cast<const ComboBox*>(c) || dynamic_cast<const ListControl*>(c)) {
    if (t == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton &&
        c->Focusable() && TakesInput(*v)) {
      Input(v->handle, c, [](Dialog& d, Control* control) { d.SetFocus(control->id()); });
      // Anywhere in a trackbar beside its thumb is its channel: a page
      // towards the click (the toolkit's slider takes only its thin groove).
      if (auto* slider = qobject_cast<QSlider*>(w); slider && dynamic_cast<const Trackbar*>(c)) {
        const int at = ChannelSide(*slider, static_cast<QMouseEvent*>(e)->position().toPoint());
        if (at != 0) {
          Input(v->handle, c, [at](Dialog&, Control* control) { static_cast<Trackbar*>(control)->ClickChannel(at > 0); });
          return true;
        }
      }
    }
    return t == QEvent::Wheel;
  }
  if (t == QEvent::Wheel) return true;
  auto* m = static_cast<QMouseEvent*>(e);
  // The keys follow the click: to this control's dialog (a page, say).
  if (t == QEvent::MouseButtonPress && m->button() == Qt::LeftButton && c->Focusable() && TakesInput(*v))
    w->setFocus(Qt::MouseFocusReason);
  if (auto* b = qobject_cast<QPushButton*>(owners_.count(w) ? w : nullptr); b && m->button() == Qt::LeftButton)
    b->setDown(t != QEvent::MouseButtonRelease && TakesInput(*v) && c->enabled());
  Mouse(*v, w, m);
  return true;
}

// ---- windows --------------------------------------------------------------

void QtFrontEnd::Impl::WindowCreated(Window& w) {
  auto owned = std::make_unique<View>();
  View& v = *owned;
  v.handle = w.handle();
  v.window = &w;
  v.dialog = dynamic_cast<Dialog*>(&w);
  View* sheet = nullptr;
  if (auto* page = dynamic_cast<PropertyPage*>(&w); page && page->sheet()) sheet = Find(page->sheet()->handle());
  if (sheet) {
    v.sheet = sheet->handle;
    v.client = new ClientWidget(*this, v, sheet->client);
    v.client->hide();
  } else {
    v.frame = new FrameWidget(*this, v);
    v.client = new ClientWidget(*this, v, v.frame);
    v.frame->setWindowTitle(ToQt(w.caption()));
  }
  if (v.dialog)
    for (auto& c : v.dialog->Controls()) MakeWidget(v, *c);
  if (dynamic_cast<PropertySheet*>(&w)) {
    v.tabs = new QTabBar(v.client);
    QObject::connect(v.tabs, &QTabBar::currentChanged, v.tabs, [this, &v](int index) {
      if (v.syncing) return;
      Input(v.handle, nullptr, [this, index](Dialog& d, Control*) {
        static_cast<PropertySheet&>(d).SetActivePage(index);
        if (View* s = Find(d)) SyncTabs(*s);
      });
    });
    SyncTabs(v);
  }
  views_[v.handle.value()] = std::move(owned);
  Place(v);
  SyncTips(v);
  Kick();
}

void QtFrontEnd::Impl::Forget(View& v) {
  for (auto& c : v.widgets) owners_.erase(c.second);
  v.widgets.clear();
}

void QtFrontEnd::Impl::WindowDestroyed(Window& w) {
  auto it = views_.find(w.handle().value());
  if (it == views_.end()) return;
  std::unique_ptr<View> v = std::move(it->second);
  views_.erase(it);
  // Pages left in a sheet that goes go with it.
  for (auto p = views_.begin(); p != views_.end();) {
    if (p->second->sheet == v->handle) {
      Forget(*p->second);
      delete p->second->client;
      p = views_.erase(p);
    } else {
      ++p;
    }
  }
  Forget(*v);
  if (v->frame)
    delete v->frame;
  else
    delete v->client;
  FlushDisplay();
  Kick();
}

void QtFrontEnd::Impl::Place(View& v) {
  const Rect c = v.window->ClientRect();
  ++v.syncing;
  if (v.frame) {
    const int menu = v.menuBar ? v.menuBar->sizeHint().height() : 0;
    const Point o = v.window->ClientOrigin();
    if (v.menuBar) v.menuBar->setGeometry(0, 0, c.Width(), menu);
    v.client->setGeometry(0, menu, c.Width(), c.Height());
    v.frame->setFixedSize(c.Width(), c.Height() + menu);
    v.frame->setGeometry(o.x, o.y - menu, c.Width(), c.Height() + menu);
  } else if (View* s = Find(v.sheet)) {
    const Point o = v.window->ClientOrigin(), so = s->window->ClientOrigin();
    v.client->setGeometry(o.x - so.x, o.y - so.y, c.Width(), c.Height());
  }
  --v.syncing;
}

void QtFrontEnd::Impl::WindowMoved(Window& w, const Rect&) {
  if (View* v = Find(w)) Place(*v);
}

void QtFrontEnd::Impl::WindowInvalidated(Window& w, const Rect& r) {
  if (View* v = Find(w)) v->client->update(ToQt(r));
  Kick();
}

void QtFrontEnd::Impl::WindowCaptionChanged(Window& w) {
  View* v = Find(w);
  if (!v) return;
  if (v->frame) v->frame->setWindowTitle(ToQt(w.caption()));
  if (View* s = Find(v->sheet)) SyncTabs(*s);
}

void QtFrontEnd::Impl::WindowShown(Window& w, bool visible) {
  View* v = Find(w);
  if (!v) return;
  if (!v->frame) {
    v->client->setVisible(visible);
    if (View* s = Find(v->sheet)) SyncTabs(*s);
  } else if (!visible) {
    ++v->syncing;
    v->frame->hide();
    --v->syncing;
    FlushDisplay();
  } else {
    ShowFrame(*v);
  }
  Kick();
}

void QtFrontEnd::Impl::ShowFrame(View& v) {
  Window& w = *v.window;
  if (!v.placed) {
    v.placed = true;
    // A window nobody placed opens centred over its owner.
    if (w.WindowRect().left == 0 && w.WindowRect().top == 0) w.CenterWindow();
  }
  ++v.syncing;
  v.frame->setWindowFlag(Qt::WindowStaysOnTopHint, w.topmost());
  if (v.dialog && v.dialog->GetMenu() && !v.menuBar) MakeMenuBar(v);
  Place(v);
  v.frame->winId();
  if (View* owner = Find(w.owner()); owner && owner->frame && owner->frame->windowHandle())
    v.frame->windowHandle()->setTransientParent(owner->frame->windowHandle());
  if (w.IsIconic())
    v.frame->showMinimized();
  else
    v.frame->show();
  v.frame->raise();
  v.frame->activateWindow();
  --v.syncing;
  SyncWindows();
  ExposeNow(v);
}

// Waits, up to a bound, for the display to expose the window, and paints it.
void QtFrontEnd::Impl::ExposeNow(View& v) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExposeWaitMs);
  QAbstractEventDispatcher* d = QCoreApplication::eventDispatcher();
  while (d && v.frame->windowHandle() && !v.frame->windowHandle()->isExposed()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    SyncPoll();
    pollfd p{epollFd_, POLLIN, 0};
    poll(&p, 1, int(left));
    Drain(kickFd_);
    Drain(timerFd_);
    if (DisplayLost()) return;
    // All of them: input that Qt holds back it only looks at again when
    // woken. The handlers only post it to the queue.
    d->wakeUp();
    d->processEvents(QEventLoop::AllEvents);
  }
  if (v.frame->isVisible()) v.frame->repaint();
  FlushDisplay();
  Kick();
}

void QtFrontEnd::Impl::FocusChanged(Window& w, Control*, Control* gained) {
  View* v = Find(w);
  if (!v) return;
  auto it = gained ? v->widgets.find(gained) : v->widgets.end();
  if (it != v->widgets.end())
    it->second->setFocus(Qt::OtherFocusReason);
  else
    v->client->setFocus(Qt::OtherFocusReason);
  Kick();
}

// ---- controls -------------------------------------------------------------

void QtFrontEnd::Impl::Changed(Window& w, Control& c) {
  View* v = Find(w);
  if (!v) return;
  if (dynamic_cast<ToolTip*>(&c)) {
    SyncTips(*v);
    return;
  }
  auto it = v->widgets.find(&c);
  if (it == v->widgets.end()) {
    // A control placed by code after the layout's.
    if (MakeWidget(*v, c)) SyncTips(*v);
  } else {
    Sync(*v, c);
  }
  Kick();
}

QWidget* QtFrontEnd::Impl::MakeWidget(View& v, Control& c) {
  if (dynamic_cast<ToolTip*>(&c)) return nullptr;
  QWidget* parent = v.client;
  QWidget* w = nullptr;
  const Control* key = &c;
  const WindowHandle h = v.handle;
  if (auto* t = dynamic_cast<Trackbar*>(&c)) {
    auto* s = new QSlider(t->vertical() ? Qt::Vertical : Qt::Horizontal, parent);
    // The top of a vertical trackbar is its minimum.
    s->setInvertedAppearance(t->vertical());
    QObject::connect(s, &QSlider::sliderPressed, s, [this, h, key] {
      Input(h, key, [](Dialog& d, Control* c) { d.SetFocus(c->id()); });
    });
    QObject::connect(s, &QSlider::sliderMoved, s, [this, h, key](int pos) {
      Input(h, key, [pos](Dialog&, Control* c) { static_cast<Trackbar*>(c)->TrackThumb(pos); });
    });
    QObject::connect(s, &QSlider::sliderReleased, s, [this, h, key] {
      Input(h, key, [](Dialog&, Control* c) { static_cast<Trackbar*>(c)->ReleaseThumb(); });
    });
    QObject::connect(s, &QAbstractSlider::actionTriggered, s, [this, h, key, &v](int action) {
      if (v.syncing) return;
      if (action != QAbstractSlider::SliderPageStepAdd && action != QAbstractSlider::SliderPageStepSub) return;
      const bool up = action == QAbstractSlider::SliderPageStepAdd;
      Input(h, key, [up](Dialog& d, Control* c) {
        d.SetFocus(c->id());
        static_cast<Trackbar*>(c)->ClickChannel(up);
      });
    });
    w = s;
  } else if (dynamic_cast<ProgressBar*>(&c)) {
    auto* p = new QProgressBar(parent);
    p->setTextVisible(false);
    w = p;
  } else if (auto* cb = dynamic_cast<ComboBox*>(&c)) {
    auto* q = new QComboBox(parent);
    q->setEditable(cb->hasEdit());
    if (q->lineEdit()) q->lineEdit()->setContextMenuPolicy(Qt::NoContextMenu);
    QObject::connect(q, QOverload<int>::of(&QComboBox::activated), q, [this, h, key, &v](int index) {
      if (v.syncing) return;
      Input(h, key, [index](Dialog& d, Control* c) {
        d.SetFocus(c->id());
        static_cast<ComboBox*>(c)->Pick(index);
      });
    });
    w = q;
  } else if (auto* l = dynamic_cast<ListControl*>(&c)) {
    auto* q = new QTreeWidget(parent);
    q->setRootIsDecorated(false);
    q->setSelectionMode(l->singleSelection() ? QAbstractItemView::SingleSelection
                                             : QAbstractItemView::ExtendedSelection);
    QObject::connect(q, &QTreeWidget::itemPressed, q, [this, h, key, q, &v](QTreeWidgetItem* item, int) {
      if (v.syncing) return;
      const int row = q->indexOfTopLevelItem(item);
      const unsigned keys = MouseKeys(QGuiApplication::keyboardModifiers(), Qt::NoButton);
      Input(h, key, [row, keys](Dialog& d, Control* c) {
        d.SetFocus(c->id());
        static_cast<ListControl*>(c)->ClickItem(row, keys);
      });
    });
    QObject::connect(q, &QTreeWidget::itemDoubleClicked, q, [this, h, key, q](QTreeWidgetItem* item, int) {
      const int row = q->indexOfTopLevelItem(item);
      Input(h, key, [row](Dialog&, Control* c) { static_cast<ListControl*>(c)->DoubleClickItem(row); });
    });
    w = q;
  } else if (auto* e = dynamic_cast<Edit*>(&c)) {
    auto* q = new QLineEdit(parent);
    q->setContextMenuPolicy(Qt::NoContextMenu);
    q->setDragEnabled(false);
    q->setAcceptDrops(false);
    q->setEchoMode(e->password() ? QLineEdit::Password : QLineEdit::Normal);
    w = q;
  } else if (dynamic_cast<RadioButton*>(&c)) {
    auto* q = new QRadioButton(parent);
    q->setAutoExclusive(false);  // the model keeps the groups
    w = q;
  } else if (dynamic_cast<CheckBox*>(&c)) {
    w = new QCheckBox(parent);
  } else if (auto* b = dynamic_cast<Button*>(&c)) {
    auto* q = new QPushButton(parent);
    q->setAutoDefault(false);
    q->setDefault(b->isDefault());
    w = q;
  } else {
    auto* q = new QLabel(parent);
    q->setWordWrap(true);
    q->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    w = q;
  }
  w->setFocusPolicy(Qt::ClickFocus);
  v.widgets[&c] = w;
  owners_[w] = {&v, &c};
  Sync(v, c);
  return w;
}

void QtFrontEnd::Impl::Sync(View& v, Control& c) {
  auto it = v.widgets.find(&c);
  if (it == v.widgets.end()) return;
  QWidget* w = it->second;
  ++v.syncing;
  QSignalBlocker block(w);
  w->setGeometry(ToQt(c.rect()));
  w->setEnabled(c.enabled());
  const std::shared_ptr<const Surface>& image = c.image();
  const QPixmap picture = image ? ToPixmap(*image) : QPixmap();
  if (auto* t = dynamic_cast<Trackbar*>(&c)) {
    auto* s = static_cast<QSlider*>(w);
    s->setRange(t->GetRangeMin(), std::max(t->GetRangeMin(), t->GetRangeMax()));
    s->setSingleStep(t->GetLineSize());
    s->setPageStep(std::max(t->GetPageSize(), 1));
    if (!s->isSliderDown()) s->setValue(t->GetPos());
    const std::vector<int> tics = t->Tics();
    const int range = t->GetRangeMax() - t->GetRangeMin();
    if ((t->style() & TBS_NOTICKS) || range <= 0) {
      s->setTickPosition(QSlider::NoTicks);
    } else {
      s->setTickPosition(t->vertical() ? QSlider::TicksRight : QSlider::TicksBelow);
      s->setTickInterval(tics.empty() ? range : std::max(tics.front() - t->GetRangeMin(), 1));
    }
  } else if (auto* p = dynamic_cast<ProgressBar*>(&c)) {
    auto* q = static_cast<QProgressBar*>(w);
    q->setRange(std::min(p->rangeLow(), p->rangeHigh()), std::max(p->rangeLow(), p->rangeHigh()));
    q->setValue(p->pos());
  } else if (auto* cb = dynamic_cast<ComboBox*>(&c)) {
    auto* q = static_cast<QComboBox*>(w);
    // A layout's combo box is as high as with its list dropped; closed it is
    // the height of its field.
    w->setGeometry(ToQt(cb->FieldRect()));
    bool same = q->count() == cb->GetCount();
    for (int i = 0; same && i < cb->GetCount(); ++i) same = q->itemText(i) == ToQt(cb->GetLBText(i));
    if (!same) {
      q->clear();
      for (int i = 0; i < cb->GetCount(); ++i) q->addItem(ToQt(cb->GetLBText(i)));
    }
    q->setCurrentIndex(cb->GetCurSel());
    if (q->isEditable() && q->lineEdit()->text() != ToQt(cb->text())) q->lineEdit()->setText(ToQt(cb->text()));
  } else if (auto* l = dynamic_cast<ListControl*>(&c)) {
    auto* q = static_cast<QTreeWidget*>(w);
    q->clear();
    QStringList heads;
    q->setColumnCount(std::max(l->GetColumnCount(), 1));
    for (int i = 0; i < l->GetColumnCount(); ++i) {
      heads << ToQt(l->GetColumn(i)->heading);
      if (l->GetColumn(i)->width > 0) q->setColumnWidth(i, l->GetColumn(i)->width);
    }
    q->setHeaderLabels(heads);
    const ImageList* images = l->GetImageList(LVSIL_SMALL);
    if (!images) images = l->GetImageList(LVSIL_NORMAL);
    for (int r = 0; r < l->GetItemCount(); ++r) {
      auto* item = new QTreeWidgetItem(q);
      for (int col = 0; col < std::max(l->GetColumnCount(), 1); ++col) item->setText(col, ToQt(l->GetItemText(r, col)));
      if (images && images->Image(l->GetItemImage(r)))
        item->setIcon(0, QIcon(ToPixmap(*images->Image(l->GetItemImage(r)))));
      item->setSelected((l->GetItemState(r, LVIS_SELECTED) & LVIS_SELECTED) != 0);
      if (l->GetItemState(r, LVIS_FOCUSED) & LVIS_FOCUSED) q->setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
    }
  } else if (auto* e = dynamic_cast<Edit*>(&c)) {
    auto* q = static_cast<QLineEdit*>(w);
    if (q->text() != ToQt(c.text())) q->setText(ToQt(c.text()));
    q->setReadOnly(e->readOnly());
    if (e->selEnd() > e->selStart())
      q->setSelection(int(e->selStart()), int(e->selEnd() - e->selStart()));
    else
      q->setCursorPosition(int(e->selStart()));
  } else if (auto* ch = dynamic_cast<CheckBox*>(&c)) {
    if (image && !qobject_cast<QPushButton*>(w)) {
      // A check or radio button with a picture looks like a push button
      // that stays in.
      auto* b = new QPushButton(w->parentWidget());
      b->setCheckable(true);
      b->setAutoDefault(false);
      b->setFocusPolicy(Qt::ClickFocus);
      b->setToolTip(w->toolTip());
      owners_.erase(w);
      block.unblock();
      delete w;
      w = b;
      v.widgets[&c] = w;
      owners_[w] = {&v, &c};
      w->setGeometry(ToQt(c.rect()));
      w->setEnabled(c.enabled());
    }
    auto* q = static_cast<QAbstractButton*>(w);
    q->setText(image ? QString() : ToQt(c.text()));
    q->setIcon(picture.isNull() ? QIcon() : QIcon(picture));
    if (image) q->setIconSize(picture.size());
    if (auto* box = qobject_cast<QCheckBox*>(q)) {
      box->setTristate(ch->check() == BST_INDETERMINATE);
      box->setCheckState(ch->check() == BST_CHECKED         ? Qt::Checked
                         : ch->check() == BST_INDETERMINATE ? Qt::PartiallyChecked
                                                            : Qt::Unchecked);
    } else {
      q->setChecked(ch->check() == BST_CHECKED);
    }
  } else if (dynamic_cast<Button*>(&c)) {
    auto* q = static_cast<QPushButton*>(w);
    q->setText(image ? QString() : ToQt(c.text()));
    q->setIcon(picture.isNull() ? QIcon() : QIcon(picture));
    if (image) q->setIconSize(picture.size());
  } else {
    auto* q = static_cast<QLabel*>(w);
    if (image)
      q->setPixmap(picture);
    else
      q->setText(WithoutMnemonic(c.text()));
  }
  FitText(v, w);
  w->setVisible(c.visible());
  --v.syncing;
}

// A control whose text does not fit at the font in use grows to the right
// (a label downwards too, when it wraps) as far as its window's client
// area, so that nothing it says is cut.
void QtFrontEnd::Impl::FitText(View& v, QWidget* w) {
  QSize need;
  QString text;
  if (!TextNeeds(w, &need, &text) || TextFits(w)) return;
  // The model's client area: the widget's own parent may not be placed yet.
  const Rect client = v.window->ClientRect();
  const QRect r = w->geometry();
  const int width = std::min(std::max(r.width(), need.width()), std::max(client.Width() - r.x(), r.width()));
  int height = r.height();
  if (qobject_cast<QLabel*>(w)) {
    QSize wrapped;
    w->resize(width, height);
    if (TextNeeds(w, &wrapped, &text) && wrapped.height() > height)
      height = std::min(wrapped.height(), std::max(client.Height() - r.y(), height));
  }
  w->setGeometry(r.x(), r.y(), width, height);
}

void QtFrontEnd::Impl::SyncTips(View& v) {
  if (!v.dialog) return;
  const ToolTip* tips = nullptr;
  for (auto& c : v.dialog->Controls())
    if (auto* t = dynamic_cast<const ToolTip*>(c.get())) tips = t;
  for (auto& w : v.widgets) w.second->setToolTip(tips ? ToQt(tips->ShownText(w.first->id())) : QString());
}

void QtFrontEnd::Impl::SyncTabs(View& v) {
  auto* sheet = dynamic_cast<PropertySheet*>(v.dialog);
  if (!sheet || !v.tabs) return;
  ++v.syncing;
  const QSignalBlocker block(v.tabs);
  while (v.tabs->count() > sheet->GetPageCount()) v.tabs->removeTab(v.tabs->count() - 1);
  for (int i = 0; i < sheet->GetPageCount(); ++i) {
    PropertyPage* page = sheet->GetPage(i);
    std::string caption = page->caption();
    if (!page->IsCreated())
      if (auto layout = LoadDialogLayout(ProcessResources(), page->layoutId())) caption = layout->caption;
    if (i >= v.tabs->count()) v.tabs->addTab(QString());
    v.tabs->setTabText(i, WithoutMnemonic(caption));
  }
  const Rect c = v.window->ClientRect();
  v.tabs->setGeometry(PropertySheet::kMargin, PropertySheet::kMargin, c.Width() - 2 * PropertySheet::kMargin,
                      PropertySheet::kTabHeight);
  v.tabs->setCurrentIndex(sheet->GetActiveIndex());
  v.tabs->show();
  --v.syncing;
}

// ---- menus ----------------------------------------------------------------

void QtFrontEnd::Impl::FillMenu(QMenu* menu, View& v, Menu& model, bool system) {
  menu->clear();
  const WindowHandle h = v.handle;
  for (unsigned i = 0; i < model.GetItemCount(); ++i) {
    const unsigned state = model.GetItemState(i, MF_BYPOSITION);
    const unsigned id = model.GetItemId(i);
    if (state & MF_SEPARATOR) {
      menu->addSeparator();
      continue;
    }
    if (Menu* sub = model.GetSubMenu(i)) {
      FillMenu(menu->addMenu(ToQt(model.GetItemText(i, MF_BYPOSITION))), v, *sub, system);
      continue;
    }
    QAction* a = menu->addAction(ToQt(model.GetItemText(i, MF_BYPOSITION)));
    a->setEnabled(!(state & (MF_GRAYED | MF_DISABLED)));
    if (state & MF_CHECKED) {
      a->setCheckable(true);
      a->setChecked(true);
    }
    QObject::connect(a, &QAction::triggered, a, [h, id, system] {
      if (system)
        PostMessage(h, WM_SYSCOMMAND, id, 0);
      else
        PostMessage(h, WM_COMMAND, MakeCommandParam(int(id), 0), 0);
    });
  }
}

void QtFrontEnd::Impl::MakeMenuBar(View& v) {
  v.menuBar = new QMenuBar(v.frame);
  Menu* bar = v.dialog->GetMenu();
  for (unsigned i = 0; i < bar->GetItemCount(); ++i) {
    if (!bar->GetSubMenu(i)) continue;
    QMenu* m = v.menuBar->addMenu(ToQt(bar->GetItemText(i, MF_BYPOSITION)));
    const WindowHandle h = v.handle;
    QObject::connect(m, &QMenu::aboutToShow, m, [this, h, i, m] {
      // The dialog updates the popup before it opens, as the system asks it.
      auto* d = dynamic_cast<Dialog*>(Window::FromHandle(h));
      View* view = Find(h);
      Menu* popup = d && d->GetMenu() ? d->GetMenu()->GetSubMenu(i) : nullptr;
      if (!popup || !view) return;
      d->Send(WM_INITMENUPOPUP, reinterpret_cast<uintptr_t>(popup), intptr_t(i & 0xFFFF));
      FillMenu(m, *view, *popup, false);
    });
  }
}

void QtFrontEnd::Impl::PopupSystemMenu(View& v, QPoint global) {
  Input(v.handle, nullptr, [this, global](Dialog& d, Control*) {
    View* view = Find(d);
    if (!view || !view->frame) return;
    Menu& sys = d.GetSystemMenu();
    d.Send(WM_INITMENUPOPUP, reinterpret_cast<uintptr_t>(&sys), intptr_t(1) << 16);
    auto* menu = new QMenu(view->frame);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    FillMenu(menu, *view, sys, true);
    menu->popup(global);
    Kick();
  });
}

// ---- message boxes --------------------------------------------------------

int QtFrontEnd::Impl::RunBox(const std::string& text, const std::string& caption, unsigned style,
                             WindowHandle owner) {
  QMessageBox box;
  box.setWindowTitle(ToQt(caption));
  box.setText(ToQt(text));
  switch (style & MB_ICONMASK) {
    case MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONASTERISK: box.setIcon(QMessageBox::Information); break;
    default: break;
  }
  std::map<QAbstractButton*, int> ids;
  const std::vector<int> buttons = MessageBoxButtons(style);
  const int def = MessageBoxDefaultButton(style);
  for (int id : buttons) {
    QPushButton* b = box.addButton(QString::fromLatin1(ButtonText(id)), QMessageBox::ActionRole);
    ids[b] = id;
    if (id == def) box.setDefaultButton(b);
    // Esc and the close box: Cancel, or the only button.
    if (id == IDCANCEL || buttons.size() == 1) box.setEscapeButton(b);
  }
  if (style & (MB_TOPMOST | MB_SYSTEMMODAL)) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  int answer = 0;
  QObject::connect(&box, &QMessageBox::buttonClicked, &box, [&](QAbstractButton* b) {
    auto it = ids.find(b);
    if (it != ids.end()) answer = it->second;
  });
  // A program told to end takes a box up then as cancelled, or an only
  // button as pressed; a question of its own (yes or no) is left to the
  // person.
  int onEnd = 0;
  for (int id : buttons)
    if (id == IDCANCEL || buttons.size() == 1) onEnd = id;
  const unsigned cancels = ModalDialogCancels();
  RunModal(box, owner, [&] {
    if (!answer && onEnd && ModalDialogCancels() != cancels) answer = onEnd;
    return answer != 0;
  });
  if (!answer && box.clickedButton() && ids.count(box.clickedButton())) answer = ids[box.clickedButton()];
  if (!answer) answer = def;
  return answer;
}

// Shows a toolkit dialog until `done` or until it hides itself; its owner
// takes no input meanwhile and the thread's own messages run, as under a
// modal loop.
void QtFrontEnd::Impl::RunModal(QWidget& dialog, WindowHandle owner, const std::function<bool()>& done) {
  Window* ownerWindow = Window::FromHandle(owner);
  const bool ownerEnabled = ownerWindow && ownerWindow->IsEnabled();
  if (ownerWindow) ownerWindow->EnableWindow(false);
  // Not a child widget of the owner: the model would take its keys.
  dialog.winId();
  if (View* v = Find(owner); v && v->frame && v->frame->windowHandle())
    dialog.windowHandle()->setTransientParent(v->frame->windowHandle());
  dialog.setWindowModality(Qt::ApplicationModal);
  dialog.show();
  dialog.raise();
  dialog.activateWindow();
  Kick();
  while (!lost_ && !done() && dialog.isVisible()) {
    Message m;
    if (PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) {
        PostQuitMessage(int(intptr_t(m.wParam)));
        break;
      }
      DispatchMessage(m);
      continue;
    }
    if (Window::PaintPending()) continue;
    WaitMessage(INFINITE);
  }
  dialog.hide();
  if (ownerWindow && Window::FromHandle(owner) == ownerWindow && ownerEnabled) ownerWindow->EnableWindow(true);
  Kick();
}

// ---- file dialogs ---------------------------------------------------------

namespace {

// "Voice (*.vbk)" and "*.vbk;*.vb" become "Voice (*.vbk *.vb)": the toolkit
// reads the patterns from the last parentheses.
QStringList NameFilters(const std::string& filter) {
  QStringList out;
  for (const auto& f : ParseFileFilter(filter)) {
    QString description = ToQt(f.first).trimmed();
    if (description.endsWith(')') && description.lastIndexOf('(') > 0)
      description = description.left(description.lastIndexOf('(')).trimmed();
    const QString patterns = ToQt(f.second).split(';', Qt::SkipEmptyParts).join(' ');
    out << description + " (" + patterns + ")";
  }
  return out;
}

std::string FromQt(const QString& s) {
  const QByteArray b = s.toUtf8();
  return std::string(b.constData(), size_t(b.size()));
}

}  // namespace

bool QtFrontEnd::Impl::RunFileDialog(const FileDialogRequest& request, std::string* path) {
  const bool save = request.kind == FileDialogKind::kSave;
  // The toolkit's own dialog, not the desktop's: the same everywhere, and
  // a path can be typed into it.
  QFileDialog dialog;
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save || !(request.flags & OFN_FILEMUSTEXIST) ? QFileDialog::AnyFile
                                                                   : QFileDialog::ExistingFile);
  dialog.setOption(QFileDialog::DontConfirmOverwrite, !(request.flags & OFN_OVERWRITEPROMPT));
  if (!request.title.empty()) dialog.setWindowTitle(ToQt(request.title));
  const QStringList filters = NameFilters(request.filter);
  if (!filters.isEmpty()) dialog.setNameFilters(filters);
  if (!request.defaultExtension.empty()) dialog.setDefaultSuffix(ToQt(request.defaultExtension));
  // It opens in the folder it is given (the one the caller remembered), the
  // current one without; the name it offers is only the name.
  dialog.setDirectory(request.folder.empty() ? QDir::currentPath() : ToQt(request.folder));
  if (!request.initialName.empty()) {
    const std::string& n = request.initialName;
    const size_t slash = n.find_last_of('/');
    dialog.selectFile(ToQt(slash == std::string::npos ? n : n.substr(slash + 1)));
  }
  // A program told to end takes the dialog open then as cancelled.
  const unsigned cancels = ModalDialogCancels();
  RunModal(dialog, request.owner, [cancels] { return ModalDialogCancels() != cancels; });
  const QStringList chosen = dialog.selectedFiles();
  if (dialog.result() != QDialog::Accepted || chosen.isEmpty()) return false;
  *path = FromQt(chosen.front());
  return !path->empty();
}

// ---- the public face ------------------------------------------------------

QtFrontEnd::QtFrontEnd() = default;

QtFrontEnd::~QtFrontEnd() {
  impl_.reset();
  g_open = false;
}

std::unique_ptr<QtFrontEnd> QtFrontEnd::Open(std::string* why) {
  std::string reason;
  if (g_app && g_appThread != std::this_thread::get_id()) {
    reason = "the display serves another thread";
  } else if (g_open.exchange(true)) {
    reason = "a front end is already open";
  } else if (!g_app && !DisplayReachable(&reason)) {
    g_open = false;
  } else {
    if (!g_app) {
      if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "xcb", 1);
      static int argc = 1;
      static char name[] = "vqdc";
      static char* argv[] = {name, nullptr};
      // Qt takes the environment's locale; the program keeps its own.
      const std::string locale = std::setlocale(LC_ALL, nullptr) ? std::setlocale(LC_ALL, nullptr) : "C";
      g_app = new QApplication(argc, argv);
      std::setlocale(LC_ALL, locale.c_str());
      g_appThread = std::this_thread::get_id();
      auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
      qtdisplay::KeepBreakFromToolkit(x11 ? x11->display() : nullptr);
      QApplication::setQuitOnLastWindowClosed(false);
      // The layouts are made for the 8-point dialog font: 13 px lines.
      QFont font = QApplication::font();
      font.setPixelSize(11);
      QApplication::setFont(font);
    }
    std::unique_ptr<QtFrontEnd> fe(new QtFrontEnd);
    fe->impl_ = std::make_unique<Impl>();
    return fe;
  }
  if (why) *why = reason;
  return nullptr;
}

void QtFrontEnd::SetDisplayLostHandler(std::function<void()> handler) { impl_->onLost_ = std::move(handler); }

bool QtFrontEnd::DisplayLost() const { return impl_->lost_; }

uint64_t QtFrontEnd::NativeWindow(WindowHandle window) const {
  View* v = impl_->Find(window);
  if (!v || !v->frame || !v->frame->isVisible()) return 0;
  return uint64_t(v->frame->winId());
}

std::vector<std::string> QtFrontEnd::CutTexts(WindowHandle window) const {
  std::vector<std::string> cut;
  for (auto& e : impl_->views_) {
    const View& v = *e.second;
    if (v.handle != window && v.sheet != window) continue;
    for (const auto& c : v.widgets) {
      QSize need;
      QString text;
      if (!c.second->isVisible() || !TextNeeds(c.second, &need, &text) || TextFits(c.second)) continue;
      cut.push_back(std::to_string(c.first->id()) + " \"" + FromQt(text) + "\": needs " + std::to_string(need.width()) +
                    "x" + std::to_string(need.height()) + ", has " + std::to_string(c.second->width()) + "x" +
                    std::to_string(c.second->height()));
    }
  }
  return cut;
}

bool QtFrontEnd::HasSystemTray() const {
  const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
  FlushDisplay();  // the question grabs the display
  return tray;
}

int QtFrontEnd::TrayIconsShown() const {
  int n = 0;
  for (auto& t : impl_->trayIcons_)
    if (t.second.first->isVisible()) ++n;
  return n;
}

}  // namespace plat
