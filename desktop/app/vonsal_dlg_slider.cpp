// The position slider (its range stands for the message's audio, its thumb
// for the play position, its selection for what has been fetched so far),
// the two time texts, and the speed and volume sliders.
#include <cinttypes>
#include <cstdio>

#include "vonsal_dlg.h"
#include "core/settings.h"
#include "platform/process_resources.h"
#include "trace/trace_ui.h"

namespace {

// Larger audio is shown scaled down by a whole divisor.
constexpr long kLargestUnscaled = 1500000;
// One second of audio is 1000 * 16 = 16000 bytes on the slider.
constexpr long kBytesPerMs = 16;
// Used to guess a length from the stored size: 23400 bytes count as 10 seconds.
constexpr long kStoredVoiceBytesPerSecond = 2340;
// One line step moves a twentieth of a second: at 16000 bytes per second, 800 bytes.
constexpr double kLineStepsPerSecond = 20.0;
constexpr int kTraceAbortColour = 0x4080;

// The product is formed in 64 bits, because a range in the millions times 100 can exceed a 32-bit
// long. The fraction is cut off: 33 percent of 1500 is 495.
long Share(long range, int percent) { return long(double(int64_t(range) * percent) / 100.0); }

}  // namespace

// Like the getters below, it holds m_csPlayer while it tests and uses the pointer, and gives 0
// without a player. The mutex is recursive, so a caller that holds it already, such as
// OnHScrollPosition(), can get here again.
long CVonsalDlg::get_Location() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::get_Location()\n");
  std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
  return m_pAudioPlayer ? m_pAudioPlayer->get_Location() : 0;
}

double CVonsalDlg::get_PositionSecs(long position) {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::get_PositionSecs()\n");
  std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
  return m_pAudioPlayer ? m_pAudioPlayer->get_PositionSecs(position) : 0;
}

long CVonsalDlg::get_AudioSize() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::get_AudioSize()\n");
  std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
  return m_pAudioPlayer ? m_pAudioPlayer->get_AudioSize() : 0;
}

long CVonsalDlg::get_BytesPerSecond() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::get_BytesPerSecond()\n");
  std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
  return m_pAudioPlayer ? long(m_pAudioPlayer->get_BytesPerSecond()) : 0;
}

double CVonsalDlg::get_LengthSecs(long size) {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::get_LengthSecs()\n");
  std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
  return m_pAudioPlayer ? m_pAudioPlayer->get_LengthSecs(size) : 0;
}

// Cuts off fractions of a second. 3725.9 seconds become 1 hour, 2 minutes and 5 seconds, shown as
// 1:02:05 if the separators are colons. Without hours the minutes get two digits: 65 seconds give
// 01:05.
std::string CVonsalDlg::FormatTimeText(double seconds) {
  const long hours = long(seconds / 3600);
  if (hours != 0) seconds -= double(hours) * 3600;
  const long minutes = long(seconds / 60);
  if (minutes != 0) seconds -= double(minutes) * 60;
  const long whole = long(seconds);
  char buffer[256];
  if (hours != 0)
    std::snprintf(buffer, sizeof buffer, "%ld%s%02ld%s%02ld", hours, plat::LoadText(IDS_HOURS_SEPARATOR).c_str(),
                  minutes, plat::LoadText(IDS_MINUTES_SEPARATOR).c_str(), whole);
  else
    std::snprintf(buffer, sizeof buffer, "%02ld%s%02ld", minutes, plat::LoadText(IDS_MINUTES_SEPARATOR).c_str(),
                  whole);
  return buffer;
}

// Fits range, tics and steps to the audio size and sets m_nSliderScale, the bytes per slider unit.
// A size of zero or less leaves the slider as it is.
void CVonsalDlg::ConfigureSlider(long size) {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::ConfigureSlider() size=%ld\n", size);
  if (size <= 0) return;
  m_sliderPosition->SetRedraw(false);
  if (size < kLargestUnscaled) {
    m_sliderPosition->SetTicFreq(int(size / 4));
    m_sliderPosition->SetPageSize(int(size / 4));
    m_sliderPosition->SetLineSize(int(double(get_BytesPerSecond()) / kLineStepsPerSecond));
    m_sliderPosition->SetRangeMax(int(size), true);
    // LocationChanged() divides by this scale and OnHScrollPosition() multiplies by it, so it must
    // be set together with the range.
    m_nSliderScale = 1;
  } else {
    // A size of 3200000 gives 3200000 / 1500000 + 1 = 3 and a range of 1066666. Adding one keeps
    // the range below the limit, also when the size is an exact multiple of it.
    long divisor = size / kLargestUnscaled + 1;
    for (;;) {
      const long range = size / divisor;
      m_sliderPosition->SetRangeMax(int(range), false);
      m_sliderPosition->SetSelection(0, int(Share(range, m_nLastProgress.load())), false);
      m_sliderPosition->SetTicFreq(int(range / 5));
      m_sliderPosition->SetPageSize(int(range / 5));
      // With two tics or fewer the next larger divisor is tried. The test for a range above 2
      // makes sure the loop ends.
      if (m_sliderPosition->GetNumTics() <= 2 && range > 2) {
        ++divisor;
        continue;
      }
      break;
    }
    m_nSliderScale = int(divisor);
  }
  m_sliderPosition->SetRedraw(true);
  // The selection is a share of the range, so it is computed again now that the range has changed.
  UpdateProgressSelection();
}

// Shows a new length on the slider and in the text. Setting m_bSizeKnown stops OnProgressChange()
// and ShowReferenceLength() from replacing it with an estimate.
void CVonsalDlg::ChangeAudioSize(long size, double seconds) {
  m_bSizeKnown = 1;
  TraceLog(3, __FILE__, __LINE__, "Change Audio Size: %ld, %ld\n", size, long(seconds));
  const std::string text = FormatTimeText(seconds) + " ";
  ConfigureSlider(size);
  m_editLength->SetText(text);
  TraceLog(3, __FILE__, __LINE__, "exiting Change Audio Size  cs\n");
}

// The control thread's handlers hand their work to the UI thread, which
// owns the controls, and wait for it.
void CVonsalDlg::OnAudioSizeChange() { plat::SendMessage(handle(), WM_VONSAL_SIZE_CHANGE, 0, 0); }

void CVonsalDlg::OnLocationChange() { plat::SendMessage(handle(), WM_VONSAL_LOCATION_CHANGE, 0, 0); }

// A negative size is ignored. Zero goes through: the length text is updated, while
// ConfigureSlider() leaves the range alone.
void CVonsalDlg::AudioSizeChanged() {
  if (!m_pAudioPlayer) return;
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAudioSizeChange()\n");
  const long size = get_AudioSize();
  if (size < 0) {
    TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAudioSizeChange(): Invalid audio size\n");
    return;
  }
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAudioSizeChange(): Audio size = %ld\n", size);
  ChangeAudioSize(size, get_LengthSecs(size));
}

void CVonsalDlg::LocationChanged() {
  // While the user drags the thumb, the player's own position must not pull it away or overwrite
  // the time shown for it.
  if (!m_pAudioPlayer || m_nSliderTracking.load() > 0) return;
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnLocationChange(), %d\n", m_nSliderTracking.load());
  const long position = get_Location();
  const double seconds = get_PositionSecs(position);
  m_editPosition->SetText(FormatTimeText(seconds) + " ");
  // A recording is as long as its position.
  if (m_pAudioPlayer->get_State() == VQdc_enPlayerRecording) ChangeAudioSize(position, seconds);
  // At a scale of 3, byte 3000000 is slider position 1000000. A scale that is not positive counts
  // as 1, which rules out a division by zero.
  m_sliderPosition->SetPos(int(position / (m_nSliderScale > 0 ? m_nSliderScale : 1)), true);
  UpdateControls(0, 0);
  TraceLog(3, __FILE__, __LINE__, "Player Location Change: %ld, %d\n", position, m_nSliderTracking.load());
}

// A download shows the length its reference gives from the start: bare
// voice blocks, as the server stores a voice part, have no header that the
// progress could take it from before the download ends.
void CVonsalDlg::ShowReferenceLength() {
  // Nothing is shown if a length is already known, if no download has started or if the reference
  // gave no length.
  if (m_bSizeKnown != 0 || !m_bDownloadStarted || m_nMessageLengthMs <= 0) return;
  const long ms = long(unsigned(m_nMessageLengthMs));
  // The size keeps the milliseconds, but the text gets whole seconds: 2500 ms give 40000 bytes and
  // 2 seconds.
  ChangeAudioSize(ms * kBytesPerMs, double(ms / 1000));
}

// Takes up the player's download progress and, as long as no size is known, estimates one first.
// Returns 0 without a player and 1 otherwise, also when the progress has not changed.
intptr_t CVonsalDlg::OnProgressChange(uintptr_t, intptr_t) {
  if (!m_pAudioPlayer) return 0;
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnProgressChange()\n");
  if (m_bSizeKnown == 0) {
    if (m_bDownloadStarted) {
      // A length from the reference has priority; the player is asked when there is none.
      if (m_nMessageLengthMs == 0) m_nMessageLengthMs = int(m_pAudioPlayer->get_MSofVoice());
      const long ms = long(unsigned(m_nMessageLengthMs));
      ChangeAudioSize(ms * kBytesPerMs, double(ms / 1000));
    } else {
      long ms = m_pAudioPlayer->get_MSofVoice();
      // Without a duration the stored size has to do: 23400 / 2340 = 10, so 10000 ms. The division
      // drops a partial second.
      if (ms == 0) ms = (m_pAudioPlayer->get_VbkTotal() / kStoredVoiceBytesPerSecond) * 1000;
      ChangeAudioSize(ms * kBytesPerMs, double(ms / 1000));
    }
  }
  {
    std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
    // The first test was made without the lock, so the pointer is tested again under it.
    if (!m_pAudioPlayer) return 0;
    const int progress = m_pAudioPlayer->get_Progress();
    if (progress == m_nLastProgress.load()) {
      TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnProgressChange() - no change\n");
      return 1;
    }
    m_nLastProgress = progress;
  }
  UpdateProgressSelection();
  TraceLog(3, __FILE__, __LINE__, "OnProgressChange: %ld\n", long(m_nLastProgress.load()));
  return 1;
}

// Marks the fetched part from the lowest position to the progress percentage of the highest. That
// is the right share of the range as long as the minimum is 0, which OnAudioClearSlider() sets.
void CVonsalDlg::UpdateProgressSelection() {
  const int low = m_sliderPosition->GetRangeMin();
  const int high = m_sliderPosition->GetRangeMax();
  m_sliderPosition->SetSelection(low, int(Share(high, m_nLastProgress.load())), false);
  Invalidate(&m_sliderPosition->rect(), false);
}

void CVonsalDlg::OnAudioClearSlider() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnAudioClearSlider()\n");
  m_sliderPosition->ClearTics(true);
  m_sliderPosition->SetPos(0, true);
  m_sliderPosition->SetRangeMin(0, false);
  m_sliderPosition->SetRangeMax(0, true);
  m_editPosition->SetText("");
  m_editLength->SetText("");
  TraceLog(3, __FILE__, __LINE__, "exiting OnAudioClearSlider()\n");
}

// Whatever is not the volume or speed slider, a null control included, is treated as the position
// slider.
void CVonsalDlg::OnHScroll(unsigned code, unsigned position, plat::Control* control) {
  if (control && control == m_sliderVolume)
    OnHScrollVolume(code, position, control);
  else if (control && control == m_sliderSpeed)
    OnHScrollSpeed(code, position, control);
  else
    OnHScrollPosition(code, position, control);
}

// While the thumb moves, this counts the movements and shows the time; at the end of the track it
// stops, seeks and, if the PC was playing, plays on. A count above 0 means that a drag is under
// way.
void CVonsalDlg::OnHScrollPosition(unsigned code, unsigned position, plat::Control*) {
  TraceLog(3, __FILE__, __LINE__,
           "CVonsalDlg::OnHScroll(UINT nSBCode = %d, UINT nPos = %d, CScrollBar* pScrollBar) \n", int(code),
           int(position));
  std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
  AudioPlayer* const player = m_pAudioPlayer;
  if (!player) {
    m_nSliderTracking = 0;
    return;
  }
  const int state = player->get_State();
  // A recording cannot be sought, so any drag is dropped.
  if (state == VQdc_enPlayerRecording) {
    m_nSliderTracking = 0;
    m_nScrollState = state;
    return;
  }
  long target = long(m_sliderPosition->GetPos()) * m_nSliderScale;
  if (code != plat::TB_ENDTRACK) {
    ++m_nSliderTracking;
    // The state is remembered from the movement, because at the end of the track it decides
    // whether playback resumes.
    m_nScrollState = state;
    // The time follows the thumb while it moves; the player seeks at its end.
    m_editPosition->SetText(FormatTimeText(player->get_PositionSecs(target)) + " ");
    return;
  }
  // Stop, seek and play wait with the UI's messages running: a command
  // among them may have replaced the player, and the seek is then over.
  const bool computer = m_nPlaybackOption == 0;
  // Only PC playback is stopped for the seek; a telephone player is sent the new location as it
  // is.
  if (state == VQdc_enPlayerPlaying && computer && !player->Stop()) ReportPlayerError();
  if (m_pAudioPlayer != player) return;
  // A whole sample within the audio, also when its size is odd.
  const long size = player->get_AudioSize();
  if (target > size) target = size;
  // Rounds down to an even byte: with a size of 4001, a target of 4001 becomes 4000.
  target = target / 2 * 2;
  if (target < 0) target = 0;
  TraceLog(3, __FILE__, __LINE__, "Scroll Location Change: %ld\n", target);
  if (player->set_Location(target) == -1) {
    TraceWrite("CVonsalDlg::OnHScrollPosition(1): Operation ABORTED", kTraceAbortColour);
    return;
  }
  if (m_pAudioPlayer != player) return;
  m_bSkipRequested = 1;
  if (m_nSliderTracking.load() > 0) {
    // The count must be 0 before the call below, or LocationChanged() would return without showing
    // the new position.
    m_nSliderTracking = 0;
    OnLocationChange();
    if (m_nScrollState == VQdc_enPlayerPlaying && computer) {
      const int played = player->Play();
      if (played == -1) {
        TraceWrite("CVonsalDlg::OnHScrollPosition(2): Operation ABORTED", kTraceAbortColour);
        return;
      }
      if (played == 0) ReportPlayerError();
      m_nScrollState = state;
    }
  } else {
    OnLocationChange();
  }
}

// Takes one of the speed steps 0 to 5. The range is tested before the index reaches kSpeedLabels,
// and an unchanged step is ignored, as the slider can report the same position repeatedly. The
// step is kept in m_nSpeedIndex even without a player.
void CVonsalDlg::OnHScrollSpeed(unsigned code, unsigned position, plat::Control*) {
  TraceLog(3, __FILE__, __LINE__,
           "CVonsalDlg::OnHScrollSpeed(UINT nSBCode = %d, UINT nPos = %d, CScrollBar* pScrollBar) \n", int(code),
           int(position));
  const int index = m_sliderSpeed->GetPos();
  if (index == m_nSpeedIndex || index < 0 || index > 5) return;
  m_nSpeedIndex = index;
  m_strSpeedTip = plat::LoadText(IDS_TIP_SPEED) + kSpeedLabels[index];
  if (m_pToolTip) m_pToolTip->UpdateTipText(IDC_SPEED_SLIDER, m_strSpeedTip);
  if (m_pAudioPlayer) m_pAudioPlayer->set_AudioSpeed(index);
}

// Applies the level to the player at once and stores it, encoded, under both volume settings.
// Without a player nothing is stored either.
void CVonsalDlg::OnHScrollVolume(unsigned, unsigned, plat::Control*) {
  if (!m_pAudioPlayer) return;
  const int level = m_sliderVolume->GetPos();
  m_pAudioPlayer->set_AudioVolume(level);
  WriteSettingInt(settings::kSpeakerVolume, settings::EncodeVolume(level));
  WriteSettingInt(settings::kWaveVolume, settings::EncodeVolume(level));
}
