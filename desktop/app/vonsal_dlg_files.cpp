// The current file of the player dialog: closing the file and its player,
// the recording that waits to be saved.
#include "app/vonsal_app.h"
#include "app/vonsal_dlg.h"
#include "core/message_box.h"
#include "platform/process_resources.h"
#include "trace/trace_ui.h"

int g_bFileClosing = 0;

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

