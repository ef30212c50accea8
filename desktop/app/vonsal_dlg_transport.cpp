// The transport buttons: what Play, Stop, Back, Forward, Begin and End do
// to the current player in each of its states, and the menu commands that
// click them.
#include "vonsal_dlg.h"
#include "core/message_box.h"
#include "trace/trace_ui.h"

namespace {

constexpr int kTraceAbortColour = 0x4080;

void Aborted(const char* line) { TraceWrite(line, kTraceAbortColour); }

}  // namespace

int ButtonOfCommand(int command) {
  switch (command) {
    case ID_PLAYER_PLAY: return IDC_PLAY;
    case ID_PLAYER_STOP: return IDC_STOP;
    case ID_PLAYER_RECORD: return IDC_RECORD;
    case ID_PLAYER_BACK: return IDC_BACK;
    case ID_PLAYER_FORWARD: return IDC_FORWARD;
    case ID_PLAYER_BEGIN: return IDC_BEGIN;
    case ID_PLAYER_END: return IDC_END;
    case ID_PLAYBACK_COMPUTER: return IDC_SPEAKER;
    case ID_PLAYBACK_TELSET: return IDC_TELSET;
    default: return 0;
  }
}

void CVonsalDlg::PressButton(int controlId) { Post(WM_VONSAL_CLICK_CONTROL, uintptr_t(controlId), 0); }

void CVonsalDlg::ReportPlayerError() {
  if (!m_pAudioPlayer) return;
  AppMessageBox(m_pAudioPlayer->get_ErrorText(), kDefaultCaptionText, plat::MB_OK | plat::MB_ICONEXCLAMATION,
                handle());
  // The box ran a loop of its own: the player may have gone meanwhile.
  if (m_pAudioPlayer) m_pAudioPlayer->ClearError();
}

void CVonsalDlg::OnPlay() {
  m_btnPlay->Enable(false);
  UpdateControls(0, 0);
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnPlay()\n");
  if (!m_pAudioPlayer && !m_strFileName.empty()) {
    // The open must not start a second play of its own for a "play" start.
    inPlay_ = true;
    OnFileOpen(std::string(m_strFileName));
    inPlay_ = false;
  }
  if (!m_pAudioPlayer) {
    TraceWrite("CVonsalDlg::OnPlay(): pAudioPlayer == NULL", kTraceAbortColour);
    UpdateControls(0, 0);
    return;
  }
  if (m_nPlaybackOption == 1) {
    const int ready = CallPlayer([](AudioPlayer& p) { return p.Init(); });
    if (ready == -1) return;
    if (ready == 0) {
      ReportPlayerError();
      UpdateControls(0, 0);
      return;
    }
    if (!m_pAudioPlayer) return;
  }
  if (m_bNoRegisterWait == 0 && m_pAudioPlayer->IsUnregistered() == 1) {
    if (AppMessageBox(IDS_REGISTER_TO_PLAY, kDefaultCaptionText, plat::MB_YESNO | plat::MB_ICONEXCLAMATION,
                      handle()) == plat::IDYES &&
        m_pAudioPlayer)
      m_pAudioPlayer->Register();
    UpdateControls(1, 0);
    return;
  }
  const int played = CallPlayer([](AudioPlayer& p) { return p.Play(); });
  if (played == -1) {
    Aborted("CVonsalDlg::OnPlay(): Operation ABORTED");
    return;
  }
  if (played == 0) {
    if (m_pAudioPlayer) {
      AppMessageBox(m_pAudioPlayer->get_ErrorText(), kDefaultCaptionText, plat::MB_OK | plat::MB_ICONEXCLAMATION,
                    handle());
      OnFileClose();
    }
    UpdateControls(0, 0);
    EndUnplayed();
    return;
  }
  // A message whose conversion failed is an empty one: nothing comes.
  if (m_pAudioPlayer && m_pAudioPlayer->IsConverting() == 0 && m_pAudioPlayer->get_AudioSize() <= 0) EndUnplayed();
  SetFocus(IDC_STOP);
  UpdateControls(0, 0);
}

void CVonsalDlg::OnStop() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnStop()\n");
  UpdateControls(0, 0);
  m_bSkipRequested = 1;
  if (!m_pAudioPlayer) {
    UpdateControls(0, 0);
    return;
  }
  const int state = m_pAudioPlayer->get_State();
  if (state == VQdc_enPlayerPlaying || state == VQdc_enPlayerRecording) {
    if (m_pAudioPlayer->Stop())
      SetFocus(state == VQdc_enPlayerPlaying ? IDC_PLAY : IDC_RECORD);
    else
      ReportPlayerError();
  } else {
    TraceLog(3, __FILE__, __LINE__, "OnStop unexpected state=%d\n", state);
  }
  UpdateControls(0, 0);
  m_bCanRecord = 1;
}

namespace {

enum class Move { kBack, kForward, kBegin };

}  // namespace

// Back, Forward and Begin: a paused player is stopped first, a playing one
// plays on from the new place.
static void MoveAndResume(CVonsalDlg& d, Move move, const char* abortLine) {
  const int state = d.m_pAudioPlayer->get_State();
  if (state == VQdc_enPlayerPaused && !d.m_pAudioPlayer->Stop()) d.ReportPlayerError();
  if (!d.m_pAudioPlayer) return;
  // The skip is a page of the slider in bytes of audio, whatever the
  // slider's scale.
  const int unit = d.m_sliderPosition->GetPageSize() * d.m_nSliderScale;
  int moved = 0;
  switch (move) {
    case Move::kBack: moved = d.m_pAudioPlayer->Back(unit); break;
    case Move::kForward: moved = d.m_pAudioPlayer->Forward(unit); break;
    case Move::kBegin: moved = d.m_pAudioPlayer->Begin(); break;
  }
  if (!moved) d.ReportPlayerError();
  if (state != VQdc_enPlayerPlaying || !d.m_pAudioPlayer) return;
  const int played = d.CallPlayer([](AudioPlayer& p) { return p.Play(); });
  if (played == -1)
    Aborted(abortLine);
  else if (played == 0)
    d.ReportPlayerError();
}

void CVonsalDlg::OnBack() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnBack()\n");
  if (!m_pAudioPlayer) return;
  m_bSkipRequested = 1;
  m_btnBack->Enable(false);
  MoveAndResume(*this, Move::kBack, "CVonsalDlg::OnBack(): Operation ABORTED");
}

void CVonsalDlg::OnForward() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnForward()\n");
  if (!m_pAudioPlayer) return;
  m_btnForward->Enable(false);
  m_bSkipRequested = 1;
  MoveAndResume(*this, Move::kForward, "CVonsalDlg::OnForward(): Operation ABORTED");
}

void CVonsalDlg::OnBegin() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnBegin()\n");
  m_bSkipRequested = 1;
  if (!m_pAudioPlayer) return;
  MoveAndResume(*this, Move::kBegin, "CVonsalDlg::OnBegin(): Operation ABORTED");
}

void CVonsalDlg::OnEnd() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnEnd()\n");
  if (!m_pAudioPlayer) return;
  if (m_pAudioPlayer->get_State() == VQdc_enPlayerPaused && !m_pAudioPlayer->Stop()) ReportPlayerError();
  if (m_pAudioPlayer && !m_pAudioPlayer->End()) ReportPlayerError();
}
