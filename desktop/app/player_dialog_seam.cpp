#include "app/player_dialog_seam.h"

#include <mutex>

#include "app/vonsal_app.h"
#include "platform/dialog.h"
#include "platform/process_resources.h"
#include "vqtrace.h"

namespace {

constexpr unsigned IDD_VONSAL_DIALOG = 118;
constexpr unsigned IDS_DIALOG_CAPTION = 159;
constexpr uintptr_t kStartFileTimer = 2;
constexpr uint32_t kStartFileDelayMs = 500;

std::mutex g_takenLock;
std::vector<TakenCommandLine> g_taken;

// Stands in for the player dialog until that step replaces it.
class CPlaceholderPlayerDlg : public plat::Dialog {
 public:
  explicit CPlaceholderPlayerDlg(CVonsalApp& app)
      : plat::Dialog(IDD_VONSAL_DIALOG, plat::WindowHandle()), app_(app), cmdInfo_(app.GetCommandLineInfo()) {
    TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::CVonsalDlg()\n");
  }
  ~CPlaceholderPlayerDlg() override { TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::~CVonsalDlg()\n"); }

 protected:
  std::optional<plat::DialogLayout> MakeLayout() override {
    plat::DialogLayout layout;
    layout.id = IDD_VONSAL_DIALOG;
    layout.width = 320;
    layout.height = 120;
    layout.caption = plat::LoadText(IDS_DIALOG_CAPTION);
    if (layout.caption.empty()) layout.caption = kAppCaption;
    return layout;
  }

  bool OnInitDialog() override {
    plat::Dialog::OnInitDialog();
    TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnInitDialog()\n");
    // The handle exists from here on: the hand-over can now reach the dialog.
    plat::SetMainWindow(handle());
    // The timer lets this method return before the file is taken.
    if (cmdInfo_.shellCommand == CommandLineInfo::kFileOpen && !(cmdInfo_.m_nFlags & VONSAL_ACCESSORY))
      SetTimer(kStartFileTimer, kStartFileDelayMs);
    return true;
  }

  void OnTimer(uintptr_t id) override {
    if (id != kStartFileTimer) return;
    // A timer repeats until it is killed, so it goes first: the start file is taken once.
    KillTimer(kStartFileTimer);
    Send(WM_VONSAL_ASYNC_FILE_OPEN);
  }

  intptr_t WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam) override {
    if (message == WM_VONSAL_ASYNC_FILE_OPEN) return OnAsyncFileOpen();
    return plat::Dialog::WindowProc(message, wParam, lParam);
  }

 private:
  intptr_t OnAsyncFileOpen() {
    TraceLog(3, __FILE__, __LINE__, "void CVonsalDlg::OnAsyncFileOpen() \n");
    // Read anew, since a hand-over may have replaced the command line copied at construction.
    cmdInfo_ = app_.GetCommandLineInfo();
    TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAsyncFileOpen() takes <%s> flags %x shell %d\n",
             cmdInfo_.fileName.c_str(), cmdInfo_.m_nFlags, cmdInfo_.shellCommand);
    {
      // Noted before the event is set, so a sender that the event releases already finds its
      // entry. The inner block frees the lock before that.
      std::lock_guard<std::mutex> lock(g_takenLock);
      g_taken.push_back({cmdInfo_, std::this_thread::get_id()});
    }
    // Nothing is opened here, so a waiting sender is released at once.
    app_.InitFileEvent().Set();
    return 1;
  }

  CVonsalApp& app_;
  VonsalCommandLineInfo cmdInfo_;
};

}  // namespace

void RunPlayerDialog(CVonsalApp& app) {
  CPlaceholderPlayerDlg dlg(app);
  dlg.DoModal();
}

std::vector<TakenCommandLine> PlaceholderTakenCommandLines() {
  std::lock_guard<std::mutex> lock(g_takenLock);
  return g_taken;
}

void ClearPlaceholderTakenCommandLines() {
  std::lock_guard<std::mutex> lock(g_takenLock);
  g_taken.clear();
}
