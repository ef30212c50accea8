// The Record button: a new message recorded through the PC's microphone or
// the user's telephone set, by the current player or one made for it.
#include "vonsal_dlg.h"
#include "core/message_box.h"
#include "platform/process_resources.h"
#include "trace/trace_ui.h"

namespace {

constexpr int kTraceAbortColour = 0x4080;

}  // namespace

// Gets a player, checks its registration and starts recording. The recording state is set at the
// very end, so each early return leaves m_bUnsavedRecording as it was.
void CVonsalDlg::OnRecord() {
  TraceLog(3, __FILE__, __LINE__, "void CVonsalDlg::OnRecord() \n");
  UpdateControls(0, 0);
  if (m_strFileName.empty()) {
    m_strFileName = plat::LoadText(IDS_NEW_MESSAGE);
    SetCaption(m_strTitle + " - " + m_strFileName);
  }
  if (!m_pAudioPlayer) {
    m_bSheetAllowed = 0;
    AudioPlayer* player = AudioPlayerFactory(m_strFileName, this);
    {
      std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
      m_pAudioPlayer = player;
    }
    m_bSheetAllowed = 1;
    if (m_pAudioPlayer) {
      const int ready = CallPlayer([](AudioPlayer& p) { return p.Init(); });
      // After -1 the player is not touched again, not even for an error text.
      if (ready == -1) return;
      if (ready == 0) {
        UpdateControls(0, 0);
        ReportPlayerError();
        return;
      }
      SetRegistrationWaived();
    }
  }
  if (!m_pAudioPlayer) {
    UpdateControls(0, 0);
    AppMessageBox(IDS_NO_PLAYER, kDefaultCaptionText, plat::MB_OK, handle());
    return;
  }
  if (m_bNoRegisterWait == 0 && m_pAudioPlayer->IsUnregistered() == 1) {
    // The message box lets other messages run, so the player is tested again before Register().
    // Recording does not start here in either case: the user presses Record again.
    if (AppMessageBox(IDS_REGISTER_TO_RECORD, kDefaultCaptionText, plat::MB_YESNO | plat::MB_ICONEXCLAMATION,
                      handle()) == plat::IDYES &&
        m_pAudioPlayer)
      m_pAudioPlayer->Register();
    UpdateControls(1, 0);
    return;
  }
  const int recording = CallPlayer([](AudioPlayer& p) { return p.Record(); });
  if (recording == -1) {
    TraceWrite("CVonsalDlg::OnRecord(): Operation ABORTED", kTraceAbortColour);
    return;
  }
  if (recording == 0) {
    if (m_pAudioPlayer) {
      // The text is copied and the error cleared before the box is shown, because the player may
      // be gone by the time it closes.
      const std::string text = m_pAudioPlayer->get_ErrorText();
      m_pAudioPlayer->ClearError();
      UpdateControls(0, 0);
      AppMessageBox(text, kDefaultCaptionText, plat::MB_OK | plat::MB_ICONEXCLAMATION, handle());
    }
    return;
  }
  SetFocus(IDC_STOP);
  m_bCanRecord = 0;
  UpdateControls(0, 0);
  m_bUnsavedRecording = 1;
  // Keeps the mode the recording was made in, apart from the current mode.
  m_nRecordingMode = m_nPlaybackOption;
}
