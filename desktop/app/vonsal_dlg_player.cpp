// Which player the dialog gets, and the two playback modes: the PC's sound
// device or the user's telephone set, switched by the radio buttons, by the
// option sheet and by a reference that names its own mode.
#include <algorithm>

#include "vonsal_app.h"
#include "vonsal_dlg.h"
#include "computer/computer_player.h"
#include "core/message_box.h"
#include "core/settings.h"
#include "platform/process_resources.h"
#include "platform/text.h"
#include "telset/telset_player.h"
#include "trace/trace_ui.h"

namespace {

constexpr uint32_t kRejectedPlayerPauseMs = 100;

// Sets both buttons from one value, so that exactly one is checked. It leaves m_nPlaybackOption
// alone: callers keep the two in step.
void CheckMode(CVonsalDlg& dlg, int telset) {
  dlg.m_btnTelset->SetCheck(telset ? plat::BST_CHECKED : plat::BST_UNCHECKED);
  dlg.m_btnSpeaker->SetCheck(telset ? plat::BST_UNCHECKED : plat::BST_CHECKED);
}

// A PC player that can play its file, or none.
AudioPlayer* MakeComputerPlayer(const std::string& path, CVonsalDlg* dlg) {
  auto* player = new ComputerPlayer(path, dlg->m_strEventPrefix);
  if (player->IsValid()) return player;
  plat::Sleep(kRejectedPlayerPauseMs);
  // The rejected player is destroyed under m_csPlayer, the lock that also covers replacing the
  // dialog's player pointer.
  std::lock_guard<std::recursive_mutex> lock(dlg->m_csPlayer);
  delete player;
  return nullptr;
}

}  // namespace

// Compares the tail of the path with the dot and the loaded text, ignoring ASCII case: for the
// text wav, "a/B.WAV" matches. The size is tested first because the subtraction after it would
// wrap on a shorter path.
bool HasExtension(const std::string& path, unsigned textId) {
  const std::string ending = "." + plat::LoadText(textId);
  if (path.size() < ending.size() || path.find('/', path.size() - ending.size()) != std::string::npos) return false;
  return std::equal(ending.begin(), ending.end(), path.end() - ending.size(), [](char a, char b) {
    return plat::AsciiLower(a) == plat::AsciiLower(b);
  });
}

// Returns a new player that the caller stores, or null. Null can mean that the PC player was
// rejected, but also that a mode switch has been posted, whose handler opens the file again by its
// name.
AudioPlayer* AudioPlayerFactory(const std::string& path, CVonsalDlg* dlg) {
  TraceLog(3, __FILE__, __LINE__, "AudioPlayerFactory(  %s)\n", path.c_str());
  int mode = IsTelsetOption() ? 1 : 0;

  // A local audio file plays on the PC whatever the mode.
  if (HasExtension(path, IDS_EXT_WAV) || HasExtension(path, IDS_EXT_SBC)) {
    dlg->m_btnTelset->Enable(false);
    return MakeComputerPlayer(path, dlg);
  }

  // The mode switches and the commands for a new message clear m_bSheetAllowed around their call,
  // so the sheet does not come up in the middle of them.
  if (ReadSettingInt(settings::kAudioPlayback) == 1 && dlg->m_bSheetAllowed == 1) mode = dlg->ShowOptionSheet();

  // With the setting at telephone (1) and the dialog still at 0, the telephone message is posted
  // and no player is made; OnPlaybackTelset() then changes buttons, sliders and file together.
  if (mode != dlg->m_nPlaybackOption) {
    dlg->Post(mode == 1 ? WM_VONSAL_PLAYBACK_TELSET : WM_VONSAL_PLAYBACK_COMPUTER, 1, 0);
    return nullptr;
  }
  dlg->m_nPlaybackOption = mode;
  CheckMode(*dlg, mode);

  if (mode == 1) {
    std::string number = ReadSettingString(settings::kTelephoneNumber);
    if (number.empty()) {
      AppMessageBox(IDS_NO_TELEPHONE_NUMBER, kDefaultCaptionText, plat::MB_OK, dlg->handle());
      // The user may have entered a number or changed to the PC, so both the mode and the number
      // are read again.
      mode = dlg->ShowOptionSheet();
      number = ReadSettingString(settings::kTelephoneNumber);
      CheckMode(*dlg, mode);
      if (mode == 0) {
        // The sheet chose the PC: the dialog follows at once, so mode,
        // buttons and player agree.
        dlg->m_nPlaybackOption = 0;
        dlg->UpdateVolumeControl();
        dlg->m_sliderSpeed->Enable(true);
      }
    }
    if (mode == 1) return new TelsetPlayer(number, path, dlg->m_strEventPrefix);
  }
  return MakeComputerPlayer(path, dlg);
}

// Shows the sheet and returns the mode it left, without letting the dialog switch by itself.
// ShowOptions() may have changed the member and posted a switch; the posted messages are drained,
// and the old mode is put back so that callers can still compare old with new.
int CVonsalDlg::ShowOptionSheet() {
  const int mode = m_nPlaybackOption;
  ShowOptions();
  // The command that showed the sheet acts on the new mode itself.
  for (plat::Message m;
       plat::PeekMessage(&m, handle(), WM_VONSAL_PLAYBACK_TELSET, WM_VONSAL_PLAYBACK_COMPUTER, plat::PM_REMOVE);) {
  }
  m_nPlaybackOption = mode;
  return IsTelsetOption() ? 1 : 0;
}

void CVonsalDlg::OnToolsOptions() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnToolsOptions()\n");
  ShowOptions();
}

void CVonsalDlg::UpdateVolumeControl() { m_sliderVolume->Enable(!IsTelsetOption()); }

// Switches to the telephone set: stop the player, refuse while a recording is unsaved, make sure
// of a number, then store the mode and reopen the file.
void CVonsalDlg::OnTelset() {
  if (m_nPlaybackOption == 1) return;
  // A stop that fails does not prevent the switch; its error is cleared instead of shown.
  if (m_pAudioPlayer && !m_pAudioPlayer->Stop()) m_pAudioPlayer->ClearError();
  if (m_bUnsavedRecording) {
    AppMessageBox(IDS_MODE_LOCKED, kDefaultCaptionText, plat::MB_OK, handle());
    CheckMode(*this, 0);
    return;
  }
  if (ReadSettingString(settings::kTelephoneNumber).empty()) {
    AppMessageBox(IDS_NO_TELEPHONE_NUMBER, kDefaultCaptionText, plat::MB_OK, handle());
    if (ShowOptionSheet() == 0) {
      CheckMode(*this, 0);
      return;
    }
  }
  // The member and the stored option are both set before the file is reopened.
  // AudioPlayerFactory() compares IsTelsetOption() with this member and returns no player when
  // they differ.
  m_nPlaybackOption = 1;
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnTelset()\n");
  CheckMode(*this, 1);
  m_sliderVolume->Enable(false);
  m_sliderSpeed->Enable(false);
  WriteSettingString(settings::kPlaybackOption, "Telset");
  m_bSheetAllowed = 0;
  // A copy is passed, so the argument stays intact whatever the open does to m_strFileName.
  if (!m_strFileName.empty()) OnFileOpen(std::string(m_strFileName));
  m_bSheetAllowed = 1;
  Invalidate(&m_sliderPosition->rect(), false);
}

// The counterpart of OnTelset(): no number is needed, and the volume and speed sliders become
// usable again.
void CVonsalDlg::OnSpeaker() {
  if (m_nPlaybackOption == 0) return;
  if (m_pAudioPlayer && !m_pAudioPlayer->Stop()) m_pAudioPlayer->ClearError();
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnSpeaker()\n");
  if (m_bUnsavedRecording) {
    AppMessageBox(IDS_MODE_LOCKED, kDefaultCaptionText, plat::MB_OK, handle());
    CheckMode(*this, 1);
    return;
  }
  CheckMode(*this, 0);
  m_sliderVolume->Enable(true);
  m_sliderSpeed->Enable(true);
  WriteSettingString(settings::kPlaybackOption, "Computer");
  m_nPlaybackOption = 0;
  m_bSheetAllowed = 0;
  if (!m_strFileName.empty()) OnFileOpen(std::string(m_strFileName));
  m_bSheetAllowed = 1;
  Invalidate(&m_sliderPosition->rect(), false);
}

intptr_t CVonsalDlg::OnPlaybackTelset(uintptr_t force, intptr_t) {
  // After ShowOptions() the member is already 1; setting it to 0 gets OnTelset() past its first
  // test.
  if (force) m_nPlaybackOption = 0;
  OnTelset();
  return 1;
}

intptr_t CVonsalDlg::OnPlaybackComputer(uintptr_t force, intptr_t) {
  if (force) m_nPlaybackOption = 1;
  OnSpeaker();
  return 1;
}

// Makes sure there is an initialised player, creating one for a new message if needed. Returns 1
// when it is ready and 0 otherwise.
intptr_t CVonsalDlg::OnPreparePlayer(uintptr_t, intptr_t) {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnPreparePlayer()\n");
  m_bSkipRequested = 0;
  if (!m_pAudioPlayer) {
    m_bSheetAllowed = 0;
    m_strFileName = plat::LoadText(IDS_NEW_MESSAGE);
    AudioPlayer* player = AudioPlayerFactory(m_strFileName, this);
    {
      // The lock covers the pointer's change and not the factory call, which can show dialogs.
      std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
      m_pAudioPlayer = player;
    }
    m_bSheetAllowed = 1;
  }
  if (!m_pAudioPlayer) {
    AppMessageBox(IDS_NO_PLAYER, kDefaultCaptionText, plat::MB_OK | plat::MB_ICONEXCLAMATION, handle());
    return 0;
  }
  const int ready = CallPlayer([](AudioPlayer& p) { return p.Init(); });
  // A result of -1 ends the command without a message, while 0 is a failure the player can
  // explain.
  if (ready == -1) return 0;
  if (ready == 0) {
    ReportPlayerError();
    return 0;
  }
  UpdateControls(m_bNoRegisterWait == 0 ? 1 : 0, 1);
  return 1;
}
