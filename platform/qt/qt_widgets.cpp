// The widget maker: one toolkit widget for each control of a window, wired
// so that what the person does to it comes back to the model as the
// control's input.
#include "qt_front_end_impl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTreeWidget>

namespace plat {
namespace {

// What the person does in a text field goes to the model as the field's
// whole text and selection; the field itself does the editing.
void WatchField(QtFrontEnd::Impl& fe, View& v, const Control* key, QLineEdit* q) {
  // Setting text or a selection during a sync raises these same signals, and blocking a combo box
  // does not block the line edit inside it. The syncing count keeps the model's own changes from
  // coming back as the person's input.
  auto report = [&fe, &v, key, q] {
    if (!v.syncing) fe.FieldEdited(v, key, q);
  };
  // One keystroke can raise several of these signals, each queueing an edit. Typing c after ab,
  // the first report to see the new text carries ab to abc; a later one finds abc on both sides,
  // so FieldEdited passes on only the selection.
  QObject::connect(q, &QLineEdit::textEdited, q, report);
  QObject::connect(q, &QLineEdit::selectionChanged, q, report);
  QObject::connect(q, &QLineEdit::cursorPositionChanged, q, report);
}

QWidget* MakeSlider(QtFrontEnd::Impl& fe, View& v, const Trackbar& t, QWidget* parent) {
  // The handlers hand Input the handle and this address, not the objects. When the input runs,
  // both are looked up again, and it is dropped if the window or control has gone; the address is
  // only compared.
  const Control* key = &t;
  const WindowHandle h = v.handle;
  auto* s = new QSlider(t.vertical() ? Qt::Vertical : Qt::Horizontal, parent);
  // The top of a vertical trackbar is its minimum.
  s->setInvertedAppearance(t.vertical());
  QObject::connect(s, &QSlider::sliderPressed, s,
                   [&fe, h, key] { fe.Input(h, key, [](Dialog& d, Control* c) { d.SetFocus(c->id()); }); });
  // Tracks and the release share one queue, so ReleaseThumb runs after the last TrackThumb. While
  // the thumb is held, SyncSlider leaves the value alone.
  QObject::connect(s, &QSlider::sliderMoved, s, [&fe, h, key](int pos) {
    fe.Input(h, key, [pos](Dialog&, Control* c) { static_cast<Trackbar*>(c)->TrackThumb(pos); });
  });
  QObject::connect(s, &QSlider::sliderReleased, s, [&fe, h, key] {
    fe.Input(h, key, [](Dialog&, Control* c) { static_cast<Trackbar*>(c)->ReleaseThumb(); });
  });
  QObject::connect(s, &QAbstractSlider::actionTriggered, s, [&fe, h, key, &v](int action) {
    if (v.syncing) return;
    // A drag also raises this signal, as a move, but sliderMoved already reports it.
    if (action != QAbstractSlider::SliderPageStepAdd && action != QAbstractSlider::SliderPageStepSub) return;
    const bool up = action == QAbstractSlider::SliderPageStepAdd;
    fe.Input(h, key, [up](Dialog& d, Control* c) {
      d.SetFocus(c->id());
      static_cast<Trackbar*>(c)->ClickChannel(up);
    });
  });
  return s;
}

QWidget* MakeComboBox(QtFrontEnd::Impl& fe, View& v, const ComboBox& cb, QWidget* parent) {
  const Control* key = &cb;
  const WindowHandle h = v.handle;
  auto* q = new QComboBox(parent);
  // Only an editable combo box has a line edit, so this must come before the lineEdit test below.
  q->setEditable(cb.hasEdit());
  if (q->lineEdit()) {
    q->lineEdit()->setContextMenuPolicy(Qt::NoContextMenu);
    WatchField(fe, v, key, q->lineEdit());
  }
  // Raised only by the person's choice, and also when the current entry is picked again.
  QObject::connect(q, QOverload<int>::of(&QComboBox::activated), q, [&fe, h, key, &v](int index) {
    if (v.syncing) return;
    fe.Input(h, key, [index](Dialog& d, Control* c) {
      d.SetFocus(c->id());
      static_cast<ComboBox*>(c)->Pick(index);
    });
  });
  return q;
}

QWidget* MakeList(QtFrontEnd::Impl& fe, View& v, const ListControl& l, QWidget* parent) {
  const Control* key = &l;
  const WindowHandle h = v.handle;
  auto* q = new QTreeWidget(parent);
  q->setRootIsDecorated(false);
  q->setSelectionMode(l.singleSelection() ? QAbstractItemView::SingleSelection : QAbstractItemView::ExtendedSelection);
  QObject::connect(q, &QTreeWidget::itemPressed, q, [&fe, h, key, q, &v](QTreeWidgetItem* item, int) {
    if (v.syncing) return;
    // The row is taken now because SyncList deletes and rebuilds the items, so the item may be
    // gone when the input runs. The modifier keys are read now for the same reason: they may be up
    // by then.
    const int row = q->indexOfTopLevelItem(item);
    const unsigned keys = MouseKeys(QGuiApplication::keyboardModifiers(), Qt::NoButton);
    fe.Input(h, key, [row, keys](Dialog& d, Control* c) {
      d.SetFocus(c->id());
      static_cast<ListControl*>(c)->ClickItem(row, keys);
    });
  });
  // Focus needs no request here: the first press of the pair has already queued it.
  QObject::connect(q, &QTreeWidget::itemDoubleClicked, q, [&fe, h, key, q](QTreeWidgetItem* item, int) {
    const int row = q->indexOfTopLevelItem(item);
    fe.Input(h, key, [row](Dialog&, Control* c) { static_cast<ListControl*>(c)->DoubleClickItem(row); });
  });
  return q;
}

// The widget of a control's kind, in the client area of its window.
QWidget* NewWidget(QtFrontEnd::Impl& fe, View& v, Control& c) {
  QWidget* parent = v.client;
  // Sync casts the widget without a check after testing the control's kind, so each kind must get
  // the widget Sync expects: a Trackbar a QSlider, an Edit a QLineEdit.
  if (auto* t = dynamic_cast<Trackbar*>(&c)) return MakeSlider(fe, v, *t, parent);
  if (dynamic_cast<ProgressBar*>(&c)) {
    auto* p = new QProgressBar(parent);
    p->setTextVisible(false);
    return p;
  }
  if (auto* cb = dynamic_cast<ComboBox*>(&c)) return MakeComboBox(fe, v, *cb, parent);
  if (auto* l = dynamic_cast<ListControl*>(&c)) return MakeList(fe, v, *l, parent);
  if (auto* e = dynamic_cast<Edit*>(&c)) {
    auto* q = new QLineEdit(parent);
    q->setContextMenuPolicy(Qt::NoContextMenu);
    q->setDragEnabled(false);
    q->setAcceptDrops(false);
    q->setEchoMode(e->password() ? QLineEdit::Password : QLineEdit::Normal);
    WatchField(fe, v, e, q);
    return q;
  }
  if (dynamic_cast<RadioButton*>(&c)) {
    auto* q = new QRadioButton(parent);
    q->setAutoExclusive(false);  // the model keeps the groups
    return q;
  }
  if (dynamic_cast<CheckBox*>(&c)) return new QCheckBox(parent);
  if (auto* b = dynamic_cast<Button*>(&c)) {
    auto* q = new QPushButton(parent);
    // The model handles Enter, so no button may become the default by having focus.
    q->setAutoDefault(false);
    q->setDefault(b->isDefault());
    return q;
  }
  // Whatever matched no kind above is a label, as in Sync's last branch. Wrapping lets FitText
  // grow it downwards.
  auto* q = new QLabel(parent);
  q->setWordWrap(true);
  q->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return q;
}

}  // namespace

void QtFrontEnd::Impl::Changed(Window& w, Control& c) {
  View* v = Find(w);
  if (!v) return;
  // A tooltip control has no widget of its own; its texts go onto the widgets of the others.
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
  QWidget* w = NewWidget(*this, v, c);
  w->setFocusPolicy(Qt::ClickFocus);
  // Both maps are filled before Sync, which finds the widget through the first and returns at once
  // without it.
  v.widgets[&c] = w;
  owners_[w] = {&v, &c};
  Sync(v, c);
  return w;
}

}  // namespace plat
