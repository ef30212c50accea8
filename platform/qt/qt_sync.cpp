// The sync: a control's state in the model onto its widget, each time the
// model says it changed, and a text that would be cut grown to fit.
#include "qt_front_end_impl.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSlider>
#include <QStyle>
#include <QTabBar>
#include <QTreeWidget>

#include "platform/process_resources.h"
#include "platform/property_sheet.h"

namespace plat {

// The size a control's text needs at the widget's font, when it has one to
// show: a label's on one line when it is one line high, else as it wraps at
// its width (and never narrower than its longest word); a check or radio
// button's with its box; a push button's within its frame.
bool TextNeeds(const QWidget* w, QSize* need, QString* shown) {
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

bool TextFits(const QWidget* w) {
  QSize need;
  QString text;
  return !TextNeeds(w, &need, &text) || (need.width() <= w->width() && need.height() <= w->height());
}

namespace {

void SyncSlider(QSlider& s, const Trackbar& t) {
  s.setRange(t.GetRangeMin(), std::max(t.GetRangeMin(), t.GetRangeMax()));
  s.setSingleStep(t.GetLineSize());
  s.setPageStep(std::max(t.GetPageSize(), 1));
  if (!s.isSliderDown()) s.setValue(t.GetPos());
  const std::vector<int> tics = t.Tics();
  const int range = t.GetRangeMax() - t.GetRangeMin();
  if ((t.style() & TBS_NOTICKS) || range <= 0) {
    s.setTickPosition(QSlider::NoTicks);
  } else {
    s.setTickPosition(t.vertical() ? QSlider::TicksRight : QSlider::TicksBelow);
    s.setTickInterval(tics.empty() ? range : std::max(tics.front() - t.GetRangeMin(), 1));
  }
}

// The model's text and selection onto a text field, unless the person's
// newest edits are still on their way to it; a field that already shows
// them keeps its caret, its selection's direction and its undo.
void SyncField(QLineEdit& q, const std::string& text, size_t selStart, size_t selEnd, View::Field& field) {
  if (field.pending > 0) return;
  const QString shown = ToQt(text);
  field.shown = shown;
  if (q.text() != shown) q.setText(shown);
  const int start = ToQtOffset(text, selStart), end = ToQtOffset(text, selEnd);
  const int hasStart = q.hasSelectedText() ? q.selectionStart() : q.cursorPosition();
  const int hasEnd = q.hasSelectedText() ? q.selectionEnd() : hasStart;
  if (start == hasStart && end == hasEnd) return;
  if (end > start)
    q.setSelection(start, end - start);
  else
    q.setCursorPosition(start);
}

void SyncComboBox(QComboBox& q, const ComboBox& cb, View::Field& field) {
  // A layout's combo box is as high as with its list dropped; closed it is
  // the height of its field.
  q.setGeometry(ToQt(cb.FieldRect()));
  bool same = q.count() == cb.GetCount();
  for (int i = 0; same && i < cb.GetCount(); ++i) same = q.itemText(i) == ToQt(cb.GetLBText(i));
  if (!same) {
    q.clear();
    for (int i = 0; i < cb.GetCount(); ++i) q.addItem(ToQt(cb.GetLBText(i)));
  }
  // The index is the list's alone: the field keeps what the person typed.
  const QSignalBlocker block(q.lineEdit());
  if (q.currentIndex() != cb.GetCurSel()) {
    const QString typed = q.lineEdit() ? q.lineEdit()->text() : QString();
    q.setCurrentIndex(cb.GetCurSel());
    if (q.lineEdit()) q.lineEdit()->setText(typed);
  }
  if (q.isEditable()) SyncField(*q.lineEdit(), cb.text(), cb.editSelStart(), cb.editSelEnd(), field);
}

void SyncList(QTreeWidget& q, const ListControl& l) {
  q.clear();
  QStringList heads;
  q.setColumnCount(std::max(l.GetColumnCount(), 1));
  for (int i = 0; i < l.GetColumnCount(); ++i) {
    heads << ToQt(l.GetColumn(i)->heading);
    if (l.GetColumn(i)->width > 0) q.setColumnWidth(i, l.GetColumn(i)->width);
  }
  q.setHeaderLabels(heads);
  const ImageList* images = l.GetImageList(LVSIL_SMALL);
  if (!images) images = l.GetImageList(LVSIL_NORMAL);
  for (int r = 0; r < l.GetItemCount(); ++r) {
    auto* item = new QTreeWidgetItem(&q);
    for (int col = 0; col < std::max(l.GetColumnCount(), 1); ++col) item->setText(col, ToQt(l.GetItemText(r, col)));
    if (images && images->Image(l.GetItemImage(r)))
      item->setIcon(0, QIcon(ToPixmap(*images->Image(l.GetItemImage(r)))));
    item->setSelected((l.GetItemState(r, LVIS_SELECTED) & LVIS_SELECTED) != 0);
    if (l.GetItemState(r, LVIS_FOCUSED) & LVIS_FOCUSED) q.setCurrentItem(item, 0, QItemSelectionModel::NoUpdate);
  }
}

// A button shows its picture, or without one its text.
void SyncFace(QAbstractButton& q, const Control& c, bool image, const QPixmap& picture) {
  q.setText(image ? QString() : ToQt(c.text()));
  q.setIcon(picture.isNull() ? QIcon() : QIcon(picture));
  if (image) q.setIconSize(picture.size());
}

void SyncCheck(QAbstractButton& q, const CheckBox& ch) {
  if (auto* box = qobject_cast<QCheckBox*>(&q)) {
    box->setTristate(ch.check() == BST_INDETERMINATE);
    box->setCheckState(ch.check() == BST_CHECKED         ? Qt::Checked
                       : ch.check() == BST_INDETERMINATE ? Qt::PartiallyChecked
                                                         : Qt::Unchecked);
  } else {
    q.setChecked(ch.check() == BST_CHECKED);
  }
}

// A check or radio button with a picture looks like a push button that
// stays in: its widget is replaced by one.
QWidget* PictureButton(QtFrontEnd::Impl& fe, View& v, Control& c, QWidget* w, QSignalBlocker& block) {
  auto* b = new QPushButton(w->parentWidget());
  b->setCheckable(true);
  b->setAutoDefault(false);
  b->setFocusPolicy(Qt::ClickFocus);
  b->setToolTip(w->toolTip());
  fe.owners_.erase(w);
  block.unblock();
  delete w;
  w = b;
  v.widgets[&c] = w;
  fe.owners_[w] = {&v, &c};
  w->setGeometry(ToQt(c.rect()));
  w->setEnabled(c.enabled());
  return w;
}

}  // namespace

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
    SyncSlider(*static_cast<QSlider*>(w), *t);
  } else if (auto* p = dynamic_cast<ProgressBar*>(&c)) {
    auto* q = static_cast<QProgressBar*>(w);
    q->setRange(std::min(p->rangeLow(), p->rangeHigh()), std::max(p->rangeLow(), p->rangeHigh()));
    q->setValue(p->pos());
  } else if (auto* cb = dynamic_cast<ComboBox*>(&c)) {
    SyncComboBox(*static_cast<QComboBox*>(w), *cb, v.fields[&c]);
  } else if (auto* l = dynamic_cast<ListControl*>(&c)) {
    SyncList(*static_cast<QTreeWidget*>(w), *l);
  } else if (auto* e = dynamic_cast<Edit*>(&c)) {
    auto* q = static_cast<QLineEdit*>(w);
    q->setReadOnly(e->readOnly());
    SyncField(*q, e->text(), e->selStart(), e->selEnd(), v.fields[&c]);
  } else if (auto* ch = dynamic_cast<CheckBox*>(&c)) {
    if (image && !qobject_cast<QPushButton*>(w)) w = PictureButton(*this, v, c, w, block);
    auto* q = static_cast<QAbstractButton*>(w);
    SyncFace(*q, c, image != nullptr, picture);
    SyncCheck(*q, *ch);
  } else if (dynamic_cast<Button*>(&c)) {
    SyncFace(*static_cast<QPushButton*>(w), c, image != nullptr, picture);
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

}  // namespace plat
