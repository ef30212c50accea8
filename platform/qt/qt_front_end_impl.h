// What the pieces of the on-screen front end share: each model window's
// view, the front end's state (QtFrontEnd::Impl) and the widgets of a
// window's frame and client area. The pieces:
//   qt_front_end.cpp  the public face, the front end's life, Qt's events in
//                     the thread's waits, the tray
//   qt_windows.cpp    model windows on screen: made, placed, shown, gone;
//                     their menus
//   qt_input.cpp      the person's keys and mouse back to the model
//   qt_widgets.cpp    the widget maker: one toolkit widget per control
//   qt_sync.cpp       the sync: a control's state onto its widget, and
//                     texts grown to fit
//   qt_dialogs.cpp    message boxes and file dialogs, run modally
//   qt_convert.cpp    texts, pictures, mouse keys and fonts in the
//                     toolkit's terms
#pragma once

// glib before Qt: Qt's keyword macros collide with glib's headers.
#include <glib.h>

#include <QCloseEvent>
#include <QImage>
#include <QMenuBar>
#include <QMouseEvent>
#include <QObject>
#include <QPainter>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dialog.h"
#include "platform/filedlg.h"
#include "platform/qt_front_end.h"
#include "platform/tray.h"
#include "platform/window_host.h"

class QKeyEvent;
class QLineEdit;
class QMenu;
class QSystemTrayIcon;
class QTabBar;

namespace plat {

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

// Model texts are UTF-8 or the single-byte code page; back to UTF-8.
QString ToQt(const std::string& s);
std::string FromQt(const QString& s);
QRect ToQt(const Rect& r);
// A label shows "&x" as x (the mnemonic), "&&" as "&".
QString WithoutMnemonic(const std::string& s);
// A field's text in the model's terms: the single-byte code page typed
// characters have always had, unless the model's text was UTF-8 or the
// page cannot hold it; ToQt gives the same text back. Offsets follow.
std::string ToModelText(const QString& s, const std::string& was, bool* utf8);
size_t ToModelOffset(const QString& s, int pos, bool utf8);
int ToQtOffset(const std::string& text, size_t offset);
QImage ToImage(const Surface& s);
// A picture of the language library: its magenta shows what lies beneath.
QPixmap ToPixmap(const Surface& s);
unsigned MouseKeys(Qt::KeyboardModifiers mods, Qt::MouseButtons buttons);
// Real fonts, rendered once on the display's thread so that any thread may
// measure and draw with them afterwards.
std::shared_ptr<const FontMetrics> MakeQtFontMetrics();
// Sends what Qt has queued for the display now: a window hidden or gone
// leaves the screen even when no wait follows (the program ending).
void FlushDisplay();
// The size a control's text needs at the widget's font and the text, when
// it has one to show (qt_sync.cpp); whether it fits the widget.
bool TextNeeds(const QWidget* w, QSize* need, QString* shown);
bool TextFits(const QWidget* w);

struct View;
class ClientWidget;
class FrameWidget;

// One window of the model on screen.
struct View {
  WindowHandle handle;
  Window* window = nullptr;
  Dialog* dialog = nullptr;
  WindowHandle sheet;            // a property page: the sheet it sits in
  FrameWidget* frame = nullptr;  // null for a page
  ClientWidget* client = nullptr;
  QMenuBar* menuBar = nullptr;
  QTabBar* tabs = nullptr;
  std::unordered_map<const Control*, QWidget*> widgets;
  std::shared_ptr<const Surface> iconShown;
  bool placed = false;
  int syncing = 0;  // changes made by the front end itself, not by the user
  // A text field's edits on their way to the model: until the last has
  // arrived the field, not the model, holds the newest text.
  struct Field {
    int pending = 0;
    QString shown;  // the text as of the last edit sent or state synced
  };
  std::unordered_map<const Control*, Field> fields;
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
  void Key(View& v, QKeyEvent* k, bool down, bool chars = true);
  void Mouse(View& v, const QWidget* from, QMouseEvent* m);
  // The person changed a text field's text or selection: the model hears
  // of it from the thread's queue, in order.
  void FieldEdited(View& v, const Control* c, QLineEdit* q);
  // The text field of a control's widget (an edit's, an editable combo
  // box's), or null.
  QLineEdit* TextField(QWidget* w);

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

  // The toolkit's message boxes and file dialogs in place of the thread's
  // services while the front end is open (qt_dialogs.cpp).
  void InstallDialogs();
  void CloseDialogs();
  void RestoreDialogs();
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
  std::shared_ptr<QtMessageBox> boxes_;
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

}  // namespace plat
