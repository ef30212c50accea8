// The toolkit's message boxes and file dialogs, in place of the thread's
// services while the front end is open, each run modally over its owner.
#include "qt_front_end_impl.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QWindow>

#include <thread>

#include "platform/msgbox.h"

namespace plat {
namespace {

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

}  // namespace

// A service of the toolkit's dialogs in place of the thread's while the
// front end is open: the display's thread gets the toolkit's, and once the
// front end closed every thread gets the service it replaced.
template <class Service>
class ToolkitService : public Service {
 public:
  ToolkitService(QtFrontEnd::Impl* fe, std::shared_ptr<Service> fallback)
      : fe_(fe), thread_(std::this_thread::get_id()), fallback_(std::move(fallback)) {}
  void Closed() {
    fe_ = nullptr;
    closed_ = true;
  }
  // Puts back the service it replaced, unless another has since taken over.
  void GiveBack(std::shared_ptr<Service> (*get)(), std::shared_ptr<Service> (*set)(std::shared_ptr<Service>)) {
    Closed();
    if (get().get() == this) set(fallback_);
  }

 protected:
  bool OnDisplayThread() const { return std::this_thread::get_id() == thread_; }

  QtFrontEnd::Impl* fe_;  // the display's thread only
  std::atomic<bool> closed_{false};
  const std::thread::id thread_;
  const std::shared_ptr<Service> fallback_;
};

// Message boxes on the display. One raised on another thread (a player's
// conversion that failed) is sent to the display's thread, which shows it
// in its next wait.
class QtMessageBox : public ToolkitService<MessageBoxService> {
 public:
  QtMessageBox(QtFrontEnd::Impl* fe, WindowHandle input, std::shared_ptr<MessageBoxService> fallback)
      : ToolkitService(fe, std::move(fallback)), input_(input) {}
  int Show(const std::string& text, const std::string& caption, unsigned style, WindowHandle owner) override {
    if (OnDisplayThread()) {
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

 private:
  const WindowHandle input_;
};

// The toolkit's file dialogs on the display's thread; other threads get the
// service it replaced.
class QtFileDialog : public ToolkitService<FileDialogService> {
 public:
  using ToolkitService::ToolkitService;
  bool Show(const FileDialogRequest& request, std::string* path) override {
    if (OnDisplayThread() && fe_) return fe_->RunFileDialog(request, path);
    return fallback_ && fallback_->Show(request, path);
  }
  bool CanAsk() const override { return !closed_ || (fallback_ && fallback_->CanAsk()); }
};

void QtFrontEnd::Impl::InstallDialogs() {
  boxes_ = std::make_shared<QtMessageBox>(this, inputWindow_, GetMessageBoxService());
  SetMessageBoxService(boxes_);
  files_ = std::make_shared<QtFileDialog>(this, GetFileDialogService());
  SetFileDialogService(files_);
}

void QtFrontEnd::Impl::CloseDialogs() {
  boxes_->Closed();
  files_->Closed();
}

void QtFrontEnd::Impl::RestoreDialogs() {
  boxes_->GiveBack(GetMessageBoxService, SetMessageBoxService);
  files_->GiveBack(GetFileDialogService, SetFileDialogService);
}

// ---- message boxes --------------------------------------------------------

int QtFrontEnd::Impl::RunBox(const std::string& text, const std::string& caption, unsigned style, WindowHandle owner) {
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

}  // namespace

bool QtFrontEnd::Impl::RunFileDialog(const FileDialogRequest& request, std::string* path) {
  const bool save = request.kind == FileDialogKind::kSave;
  // The toolkit's own dialog, not the desktop's: the same everywhere, and
  // a path can be typed into it.
  QFileDialog dialog;
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  dialog.setFileMode(save || !(request.flags & OFN_FILEMUSTEXIST) ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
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

}  // namespace plat
