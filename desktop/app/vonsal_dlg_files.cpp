// The current file of the player dialog: closing the file and its player,
// the recording that waits to be saved.
#include <cstdio>

#include "vonsal_app.h"
#include "vonsal_dlg.h"
#include "core/message_box.h"
#include "platform/process_resources.h"
#include "trace/trace_ui.h"

int g_bFileClosing = 0;

bool CVonsalDlg::FileClose() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::FileClose()\n");
  AudioPlayer* noted = m_pAudioPlayer;
  g_bFileClosing = 1;
  if (!SaveModifiedRecording(true)) {
    // The save was cancelled or failed: the recording stays open.
    g_bFileClosing = 0;
    TraceLog(3, __FILE__, __LINE__, "File Close kept the unsaved recording\n");
    return false;
  }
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
  return true;
}

bool CVonsalDlg::SaveModifiedRecording(bool ask) {
  if (m_bUnsavedRecording == 0) return true;
  if (ask && AppMessageBox(IDS_SAVE_RECORDING, kDefaultCaptionText, plat::MB_YESNO | plat::MB_ICONQUESTION,
                           handle()) == plat::IDNO) {
    m_bUnsavedRecording = 0;
    return true;
  }
  // A save that did not happen leaves the recording unsaved, unless the
  // program was told to end and nobody is there to try again.
  OnFileSave();
  if (m_bUnsavedRecording && inClose_ && EndingWithNobodyToAsk()) {
    TraceLog(1, __FILE__, __LINE__, "CVonsalDlg::SaveModifiedRecording() the recording could not be kept\n");
    std::fprintf(stderr, "vqdcva: the recording could not be kept\n");
    m_bUnsavedRecording = 0;
  }
  return m_bUnsavedRecording == 0;
}

bool CVonsalDlg::IsRecordAllowed() {
  std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
  if (!m_pAudioPlayer) return m_bNoStartFile == 1;
  if (m_pAudioPlayer->IsPlaybackOnly() == 1) return false;
  if (m_pAudioPlayer->get_State() == VQdc_enPlayerPlaying) return false;
  return m_bCanRecord != 0;
}

