// The model's windows on screen: made, placed, shown and gone, and their
// menus.
#include "qt_front_end_impl.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMenu>
#include <QTabBar>
#include <QWindow>

#include <poll.h>

#include <chrono>

#include "platform/property_sheet.h"

namespace plat {
namespace {

// How long a window shown by code waits for the display to expose it, so
// a dialog that then blocks (a splash window) is still seen.
constexpr int kExposeWaitMs = 500;

}  // namespace

// A property page whose sheet already has a view becomes a frameless client widget inside the
// sheet's client, and stays hidden until WindowShown. Other windows get a top-level frame. The
// rest of the code tells the two apart by whether v.frame is null.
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
    // The lambda may keep v by reference because the View lives on the heap: moving its unique_ptr
    // into views_ below does not move the object. With the tab bar as context, the connection ends
    // when the bar is deleted.
    QObject::connect(v.tabs, &QTabBar::currentChanged, v.tabs, [this, &v](int index) {
      // While syncing is raised, code is moving the tabs, and the change must not go back to the
      // sheet as a person's choice.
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

// Must run before the widgets are deleted, since owners_ is keyed by their pointers. It deletes no
// widget itself.
void QtFrontEnd::Impl::Forget(View& v) {
  for (auto& c : v.widgets) owners_.erase(c.second);
  v.widgets.clear();
  v.fields.clear();
}

// The view leaves views_ first but lives until the end of the function, so its widgets are deleted
// while the View they refer to still exists.
void QtFrontEnd::Impl::WindowDestroyed(Window& w) {
  auto it = views_.find(w.handle().value());
  if (it == views_.end()) return;
  std::unique_ptr<View> v = std::move(it->second);
  views_.erase(it);
  // Pages left in a sheet that goes go with it.
  for (auto p = views_.begin(); p != views_.end();) {
    // Pages go before the sheet's own widgets: a Qt parent deletes its children, so deleting the
    // frame first would leave these client pointers dangling.
    if (p->second->sheet == v->handle) {
      Forget(*p->second);
      delete p->second->client;
      p = views_.erase(p);
    } else {
      ++p;
    }
  }
  Forget(*v);
  // The frame deletes the client as its child. A page has no frame, so its client is deleted
  // directly.
  if (v->frame)
    delete v->frame;
  else
    delete v->client;
  FlushDisplay();
  Kick();
}

// The model's rectangle leaves out the menu bar, so the frame grows upwards by the bar's height
// and the client stays where the model has it. A 260x120 client at (100, 100) with a 22 high bar
// gives a 260x142 frame at (100, 78).
void QtFrontEnd::Impl::Place(View& v) {
  const Rect c = v.window->ClientRect();
  // A counter, not a flag, because ShowFrame calls this with syncing already raised.
  ++v.syncing;
  if (v.frame) {
    const int menu = v.menuBar ? v.menuBar->sizeHint().height() : 0;
    const Point o = v.window->ClientOrigin();
    if (v.menuBar) v.menuBar->setGeometry(0, 0, c.Width(), menu);
    v.client->setGeometry(0, menu, c.Width(), c.Height());
    // The fixed size goes first, as Qt would hold setGeometry to the old one.
    v.frame->setFixedSize(c.Width(), c.Height() + menu);
    v.frame->setGeometry(o.x, o.y - menu, c.Width(), c.Height() + menu);
  } else if (View* s = Find(v.sheet)) {
    // Both origins are subtracted to get a position inside the sheet: a page at (110, 140) in a
    // sheet at (100, 100) lands at (10, 40).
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
  // A page has no title bar, so its new caption has to reach the sheet's tabs.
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
  // Centring is tried on the first showing only, so a window moved later to the corner stays
  // there.
  if (!v.placed) {
    v.placed = true;
    // A window nobody placed opens centred over its owner.
    if (w.WindowRect().left == 0 && w.WindowRect().top == 0) w.CenterWindow();
  }
  ++v.syncing;
  // Changing a window flag hides a visible Qt window, so this comes before the show below.
  v.frame->setWindowFlag(Qt::WindowStaysOnTopHint, w.topmost());
  // The bar must exist before Place, which adds its height to the frame.
  if (v.dialog && v.dialog->GetMenu() && !v.menuBar) MakeMenuBar(v);
  Place(v);
  // Asking for the id makes Qt create the native window; until then windowHandle() is null and
  // could not take a transient parent.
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
    // The bound covers the whole wait, not each round: after 120 ms of the 500, the next poll gets
    // at most 380.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    SyncPoll();
    pollfd p{epollFd_, POLLIN, 0};
    poll(&p, 1, int(left));
    // Left undrained, old kicks and timer expiries could make the next poll return at once and
    // turn the wait into a spin.
    Drain(kickFd_);
    Drain(timerFd_);
    if (DisplayLost()) return;
    // All of them: input that Qt holds back it only looks at again when
    // woken. The handlers only post it to the queue.
    d->wakeUp();
    d->processEvents(QEventLoop::AllEvents);
  }
  // repaint() paints now, where update() would wait for an event loop that a blocked dialog may
  // not run.
  if (v.frame->isVisible()) v.frame->repaint();
  FlushDisplay();
  Kick();
}

void QtFrontEnd::Impl::FocusChanged(Window& w, Control*, Control* gained) {
  View* v = Find(w);
  if (!v) return;
  // When no control gained the focus, or it has no widget here, the client takes it.
  auto it = gained ? v->widgets.find(gained) : v->widgets.end();
  if (it != v->widgets.end())
    it->second->setFocus(Qt::OtherFocusReason);
  else
    v->client->setFocus(Qt::OtherFocusReason);
  Kick();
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
    // Hidden frames are left alone; ShowFrame chooses the minimised state itself when it shows
    // one.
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

// ---- menus ----------------------------------------------------------------

void QtFrontEnd::Impl::FillMenu(QMenu* menu, View& v, Menu& model, bool system) {
  menu->clear();
  // The actions keep the handle rather than the View, so a choice made after the window has gone
  // touches no freed view.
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
    // The choice is posted, not sent, so the dialog handles it after Qt has left the menu's
    // signal.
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
    // Items without a popup are left off the bar, but i stays the model's index: if item 1 is
    // skipped, item 2 is second on the bar and is still looked up as 2.
    if (!bar->GetSubMenu(i)) continue;
    QMenu* m = v.menuBar->addMenu(ToQt(bar->GetItemText(i, MF_BYPOSITION)));
    const WindowHandle h = v.handle;
    // Popups start empty and are refilled at each opening, so they show the state the dialog has
    // just set.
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
    // A high word of 1 marks the window menu, where the bar's popups send 0. The message goes
    // before FillMenu so that the dialog's changes are shown.
    d.Send(WM_INITMENUPOPUP, reinterpret_cast<uintptr_t>(&sys), intptr_t(1) << 16);
    auto* menu = new QMenu(view->frame);
    // popup() returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    FillMenu(menu, *view, sys, true);
    menu->popup(global);
    Kick();
  });
}

}  // namespace plat
