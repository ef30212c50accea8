#include "platform/qt_front_end.h"

// The front end's state first: glib before Qt.
#include "qt_front_end_impl.h"

#include "display_connection.h"

#include <xcb/xcb.h>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QGuiApplication>
#include <qguiapplication_platform.h>
#include <QScreen>
#include <QSystemTrayIcon>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <thread>

#include "platform/process_resources.h"

namespace plat {
namespace {

// The tick that serves Qt when its event dispatcher cannot be looked into.
constexpr int kFallbackTickMs = 15;
// Passes of Qt's dispatcher each time its descriptor is readable.
constexpr int kPasses = 3;

QApplication* g_app = nullptr;
std::thread::id g_appThread;
std::atomic<bool> g_open{false};

// Whether the display's connection has broken: the X server ended, or a
// remote connection dropped. Qt itself is never told (display_connection.h).
bool ConnectionBroken() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  return c && qtdisplay::ConnectionError(c) != 0;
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

}  // namespace

// Sends what Qt has queued for the display now: a window hidden or gone
// leaves the screen even when no wait follows (the program ending).
void FlushDisplay() {
  if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>())
    if (xcb_connection_t* c = x11->connection()) xcb_flush(c);
}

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
  previousMetrics_ = SetFontMetrics(MakeQtFontMetrics());
  InstallDialogs();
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
  RestoreDialogs();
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
  CloseDialogs();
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

// ---- the tray ---------------------------------------------------------------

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
                               : r == QSystemTrayIcon::Trigger   ? WM_LBUTTONUP
                                                                 : 0;
        if (mouse) PostMessage(WindowHandle::FromValue(target.window), target.callbackMessage, target.id, mouse);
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
