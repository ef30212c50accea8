// The current file of the player dialog: taking a command line, closing
// the file and its player, the recording that waits to be saved.
#include "app/vonsal_app.h"
#include "app/vonsal_dlg.h"
#include "core/message_box.h"
#include "platform/process_resources.h"
#include "trace/trace_ui.h"

int g_bFileClosing = 0;

namespace {

constexpr unsigned IDS_SAVE_RECORDING = 58193;

}  // namespace

intptr_t CVonsalDlg::OnAsyncFileOpen(uintptr_t, intptr_t) {
  TraceLog(3, __FILE__, __LINE__, "void CVonsalDlg::OnAsyncFileOpen() \n");
  // What waits in the queue (the rest of a hand-over, a close) goes first.
  for (plat::Message m; plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_NOREMOVE);) {
    if (m.message == plat::WM_QUIT || !plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE)) break;
    plat::DispatchMessage(m);
  }
  CVonsalApp* app = GetVonsalApp();
  if (app) m_cmdInfo = app->GetCommandLineInfo();
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAsyncFileOpen() takes <%s> flags %x shell %d\n",
           m_cmdInfo.fileName.c_str(), m_cmdInfo.m_nFlags, m_cmdInfo.shellCommand);
  if (m_cmdInfo.shellCommand == CommandLineInfo::kFileOpen && !(m_cmdInfo.m_nFlags & VONSAL_ACCESSORY))
    OnFileOpen(m_cmdInfo.fileName);
  else if (app)
    app->InitFileEvent().Set();
  return 1;
}

intptr_t CVonsalDlg::OnReleasePlayer(uintptr_t, intptr_t) {
  std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
  if (m_pAudioPlayer) m_pAudioPlayer->Release();
  return 1;
}

void CVonsalDlg::FileClose() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::FileClose()\n");
  AudioPlayer* noted = m_pAudioPlayer;
  g_bFileClosing = 1;
  SaveModifiedRecording(true);
  if (m_pAudioPlayer == noted) {
    if (m_pAudioPlayer) {
      if (!m_pAudioPlayer->Stop()) m_pAudioPlayer->ClearError();
      UpdateControls(0, 0);
      m_pShutdownEvent.Set();
      TraceLog(3, __FILE__, __LINE__, " FileClose() deleting player\n");
      DeleteAudioPlayer();
    }
    FinishDownload();
    TraceLog(3, __FILE__, __LINE__, " exiting FileClose() deleting player\n");
    m_btnTelset->Enable(true);
    SetCaption(m_strTitle);
    m_bSizeKnown = 0;
    for (const plat::Event* e : {&m_pShutdownEvent, &m_pLocationChangeEvent, &m_pSizeChangeEvent, &m_pEOFEvent,
                                 &m_pReadEvent, &m_pReadEOFEvent, &m_pCloseFileEvent, &m_pProgressChangeEvent})
      e->Reset();
    m_nLastProgress = 0;
  }
  UpdateControls(0, 0);
  g_bFileClosing = 0;
  TraceLog(3, __FILE__, __LINE__, "File Close exiting\n");
}

void CVonsalDlg::SaveModifiedRecording(bool ask) {
  if (m_bUnsavedRecording == 0) return;
  if (ask && AppMessageBox(IDS_SAVE_RECORDING, kDefaultCaptionText, plat::MB_YESNO | plat::MB_ICONQUESTION,
                           handle()) == plat::IDNO) {
    m_bUnsavedRecording = 0;
    return;
  }
  OnFileSave();
  m_bUnsavedRecording = 0;
}

bool CVonsalDlg::IsRecordAllowed() {
  std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
  if (!m_pAudioPlayer) return m_bNoStartFile == 1;
  if (m_pAudioPlayer->IsPlaybackOnly() == 1) return false;
  if (m_pAudioPlayer->get_State() == VQdc_enPlayerPlaying) return false;
  return m_bCanRecord != 0;
}

// The player's own commands come with the player factory; until then the
// dialog takes the file's name and lets a waiting sender go.
void CVonsalDlg::OnFileOpen(const std::string& path) {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnFileOpen(%s)\n", path.c_str());
  m_strFileName = path;
  if (CVonsalApp* app = GetVonsalApp()) app->InitFileEvent().Set();
}

void CVonsalDlg::OnFileSave() { TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnFileSave()\n"); }

void CVonsalDlg::OnRIXSendQuit() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnRIXSendQuit()\n");
  m_bQuitSent = 1;
}

intptr_t CVonsalDlg::OnProgressChange(uintptr_t, intptr_t) {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnProgressChange()\n");
  return 1;
}

intptr_t CVonsalDlg::OnPreparePlayer(uintptr_t, intptr_t) {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnPreparePlayer()\n");
  return 1;
}


void CVonsalDlg::OnAudioSizeChange() { TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAudioSizeChange()\n"); }

void CVonsalDlg::OnLocationChange() { TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnLocationChange()\n"); }

void CVonsalDlg::OnAbout() { TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAbout()\n"); }
