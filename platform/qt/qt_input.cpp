// The person's keys and mouse on the front end's widgets, back to the model:
// messages posted to the windows, or a control's input run from the
// thread's queue.
#include "qt_front_end_impl.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStyle>

namespace plat {
namespace {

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

// Which side of the slider's thumb a point is on: 1 towards its maximum, -1
// towards its minimum, 0 on the thumb. Both kinds show their minimum at the
// left or top.
int ChannelSide(const QSlider& s, QPoint p) {
  const bool vertical = s.orientation() == Qt::Vertical;
  const int length = s.style()->pixelMetric(QStyle::PM_SliderLength, nullptr, &s);
  const int span = (vertical ? s.height() : s.width()) - length;
  const int thumb = QStyle::sliderPositionFromValue(s.minimum(), s.maximum(), s.value(), std::max(span, 0), false);
  const int at = vertical ? p.y() : p.x();
  if (at < thumb) return -1;
  if (at >= thumb + length) return 1;
  return 0;
}

// The keys the dialog takes even from a text field: focus, Enter, Esc, and
// whatever the field leaves (arrows up and down, function keys, the
// modifiers themselves).
bool DialogKey(const QKeyEvent& k) {
  switch (k.key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Escape: return true;
    default: return (k.modifiers() & Qt::AltModifier) != 0;
  }
}

}  // namespace

void QtFrontEnd::Impl::FieldEdited(View& v, const Control* c, QLineEdit* q) {
  View::Field& field = v.fields[c];
  const QString before = field.shown, after = q->text();
  const int start = q->hasSelectedText() ? q->selectionStart() : q->cursorPosition();
  const int end = q->hasSelectedText() ? q->selectionEnd() : start;
  field.shown = after;
  ++field.pending;
  const WindowHandle h = v.handle;
  inputs_.push_back([this, h, c, before, after, start, end] {
    View* view = Find(h);
    if (!view) return;
    auto f = view->fields.find(c);
    if (f != view->fields.end() && f->second.pending > 0) --f->second.pending;
    auto* d = dynamic_cast<Dialog*>(Window::FromHandle(h));
    Control* control = nullptr;
    if (d)
      for (auto& own : d->Controls())
        if (own.get() == c) control = own.get();
    if (!control) return;
    // Code changed the text meanwhile, or the window takes no input: the
    // field shows the model's text again.
    if (!TakesInput(*view) || ToQt(control->text()) != before) {
      Sync(*view, *control);
      return;
    }
    bool utf8 = false;
    const std::string now = ToModelText(after, control->text(), &utf8);
    const size_t s = ToModelOffset(after, start, utf8), e = ToModelOffset(after, end, utf8);
    if (auto* edit = dynamic_cast<Edit*>(control)) {
      if (now == edit->text())
        edit->UserSelect(s, e);
      else
        edit->UserEdit(now, s, e);
    } else if (auto* combo = dynamic_cast<ComboBox*>(control)) {
      if (now == combo->text())
        combo->UserSelect(s, e);
      else
        combo->UserEdit(now, s, e);
    }
    // The model may have answered by changing the text (or closed it all).
    if ((view = Find(h)) && view->fields[c].pending == 0) Sync(*view, *control);
  });
  PostMessage(inputWindow_, kRunInput, 0, 0);
}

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

void QtFrontEnd::Impl::Key(View& v, QKeyEvent* k, bool down, bool chars) {
  const unsigned vk = VirtualKey(k->key());
  if (!down) {
    if (!k->isAutoRepeat() && vk) PostTo(v, WM_KEYUP, vk, intptr_t(0xC0000001u));
    return;
  }
  if (vk) PostTo(v, WM_KEYDOWN, vk, k->isAutoRepeat() ? intptr_t(0x40000001) : 1);
  if (!chars) return;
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

QLineEdit* QtFrontEnd::Impl::TextField(QWidget* w) {
  const Control* c = nullptr;
  if (!ViewOf(w, &c) || !c) return nullptr;
  if (dynamic_cast<const Edit*>(c)) return qobject_cast<QLineEdit*>(w);
  auto* combo = dynamic_cast<const ComboBox*>(c);
  if (!combo || !combo->hasEdit()) return nullptr;
  if (auto* q = qobject_cast<QComboBox*>(w)) return q->lineEdit();
  return qobject_cast<QLineEdit*>(w);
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
    if (!TakesInput(*v)) return true;
    auto* k = static_cast<QKeyEvent*>(e);
    // A text field edits with the keys it knows; the dialog still hears of
    // each key (its accelerators come first), but the characters of the
    // field's own keys are the field's.
    bool chars = true;
    if (QLineEdit* field = TextField(w); field && t == QEvent::KeyPress && !DialogKey(*k)) {
      k->accept();
      static_cast<QObject*>(field)->event(k);
      chars = !k->isAccepted();
    }
    Key(*v, k, t == QEvent::KeyPress, chars);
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
    if (t == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton && c->Focusable() &&
        TakesInput(*v)) {
      Input(v->handle, c, [](Dialog& d, Control* control) { d.SetFocus(control->id()); });
      // Anywhere in a trackbar beside its thumb is its channel: a page
      // towards the click (the toolkit's slider takes only its thin groove).
      if (auto* slider = qobject_cast<QSlider*>(w); slider && dynamic_cast<const Trackbar*>(c)) {
        const int at = ChannelSide(*slider, static_cast<QMouseEvent*>(e)->position().toPoint());
        if (at != 0) {
          Input(v->handle, c,
                [at](Dialog&, Control* control) { static_cast<Trackbar*>(control)->ClickChannel(at > 0); });
          return true;
        }
      }
    }
    return t == QEvent::Wheel;
  }
  if (t == QEvent::Wheel) return true;
  auto* m = static_cast<QMouseEvent*>(e);
  // A text field takes the mouse itself: the caret, selections, the
  // middle button's paste. The model hears of the left button for focus.
  if (TextField(w)) {
    if (!TakesInput(*v) || !c->enabled()) return true;
    if (t == QEvent::MouseButtonPress && m->button() == Qt::LeftButton && c->Focusable())
      w->setFocus(Qt::MouseFocusReason);
    Mouse(*v, w, m);
    return false;
  }
  // The keys follow the click: to this control's dialog (a page, say).
  if (t == QEvent::MouseButtonPress && m->button() == Qt::LeftButton && c->Focusable() && TakesInput(*v))
    w->setFocus(Qt::MouseFocusReason);
  if (auto* b = qobject_cast<QPushButton*>(owners_.count(w) ? w : nullptr); b && m->button() == Qt::LeftButton)
    b->setDown(t != QEvent::MouseButtonRelease && TakesInput(*v) && c->enabled());
  Mouse(*v, w, m);
  return true;
}

}  // namespace plat
