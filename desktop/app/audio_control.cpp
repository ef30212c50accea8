// The control thread: it waits on the player's events and calls the
// dialog's handler of each one that fires. Handlers that must touch the
// dialog's windows post to the dialog, so its controls stay on the UI
// thread.
#include <functional>

#include "vonsal_dlg.h"
#include "player/play_outcome.h"
#include "trace/trace_ui.h"

namespace {

constexpr uint32_t kPassMs = 100;
// A Windows commit size; the platform gives every thread at least its own
// minimum on top.
constexpr size_t kControlThreadStack = 16384;
constexpr int kTraceFailureColour = 255;

enum ControlEvent {
  kSizeChange,
  kLocationChange,
  kEof,
  kRead,
  kReadEof,
  kCloseFile,
  kProgressChange,
  kAppShutdown,
  kControlEventCount
};

}  // namespace

bool CVonsalDlg::IsControlThreadRunning() const {
  return static_cast<bool>(m_hControlThread) && m_hControlThread.IsRunning();
}

bool CVonsalDlg::StartAudioControl() {
  if (IsControlThreadRunning()) return true;
  CVonsalDlg* self = this;
  m_hControlThread = plat::Thread::Start([self] { return AudioControl(self); }, kControlThreadStack);
  if (!m_hControlThread) {
    TraceWrite("StartAudioControl(): AudioControl Thread FAILED to start", kTraceFailureColour);
    TraceLog(3, __FILE__, __LINE__, "_beginthread failed\n");
    return false;
  }
  return true;
}

uint32_t AudioControl(CVonsalDlg* dlg) {
  const plat::Handle handles[kControlEventCount] = {
      dlg->m_pSizeChangeEvent, dlg->m_pLocationChangeEvent, dlg->m_pEOFEvent,
      dlg->m_pReadEvent,       dlg->m_pReadEOFEvent,        dlg->m_pCloseFileEvent,
      dlg->m_pProgressChangeEvent, dlg->m_pAppShutdownEvent,
  };
  TraceLog(3, __FILE__, __LINE__, "Audio Control Started\n");
  dlg->m_pAppShutdownEvent.Reset();
  dlg->UpdateControls(0, 0);
  for (;;) {
    const plat::WaitResult r = plat::WaitAny(handles, kControlEventCount, kPassMs);
    const bool signalled = r.status == plat::WaitStatus::kSignaled;
    if (signalled && r.index == kAppShutdown) {
      TraceLog(3, __FILE__, __LINE__, "Audio Control Shutdown\n");
      return 0;
    }
    if (dlg->m_bClosing.load()) return 0;
    if (!signalled) continue;
    switch (r.index) {
      case kSizeChange: dlg->OnAudioSizeChange(); break;
      case kLocationChange:
        if (dlg->m_nSliderTracking.load() <= 0) dlg->OnLocationChange();
        break;
      case kEof: dlg->OnAudioEOF(); break;
      case kRead: dlg->OnAudioRead(); break;
      case kReadEof: dlg->OnAudioReadEOF(); break;
      case kCloseFile: dlg->OnAudioCloseFile(); break;
      case kProgressChange: {
        std::lock_guard<std::recursive_mutex> lock(dlg->m_csPlayer);
        if (dlg->m_pAudioPlayer) {
          const int progress = dlg->m_pAudioPlayer->get_Progress();
          if (progress != 0 && progress != dlg->m_nLastProgress.load()) dlg->ProgressChange();
        }
        break;
      }
      default: break;
    }
  }
}

void CVonsalDlg::OnAudioRead() { TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAudioRead()\n"); }

void CVonsalDlg::OnAudioReadEOF() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAudioReadEOF()\n");
  plat::PostMessage(handle(), WM_VONSAL_RELEASE_PLAYER, 0, 0);
}

void CVonsalDlg::OnAudioCloseFile() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAudioCloseFile()\n");
  // The file's close touches the controls: it runs on the UI thread while
  // this thread waits for it.
  plat::SendMessage(handle(), WM_VONSAL_RUN_FILE_CLOSE, 0, 0);
  plat::PostMessage(handle(), WM_VONSAL_FILE_CLOSED, 0, 0);
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAudioCloseFile() exiting\n");
}

void CVonsalDlg::OnAudioEOF() {
  UpdateControls(0, 0);
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAudioEOF()\n");
  // The command line and the user-moved flag belong to the UI thread: the
  // test runs there.
  plat::SendMessage(handle(), WM_VONSAL_END_AFTER_PLAYBACK, 0, 0);
}

void CVonsalDlg::EndAfterPlayback() {
  if (!(m_cmdInfo.m_nFlags & VONSAL_CLOSE) || m_bSkipRequested != 0) return;
  FileClose();
  m_pShutdownEvent.Set();
  m_pAppShutdownEvent.Set();
  m_bClosing = 1;
  EndDialog(0);
}

void CVonsalDlg::EndUnplayed() {
  NoteFileNotPlayedWhole();
  if (!(m_cmdInfo.m_nFlags & VONSAL_CLOSE)) return;
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::EndUnplayed()\n");
  CloseDialog();
}

void CVonsalDlg::ProgressChange() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::ProgressChange()\n");
  plat::PostMessage(handle(), WM_VONSAL_PROGRESS, 0, 0);
}
