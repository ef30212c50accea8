/*
 * Shows two vertical sliders for the speaker and microphone levels and turns their positions into
 * stored settings. Opening the page takes each position from the stored level or, when none is
 * set, from the mixer, and keeps it as a baseline. Slider moves and the two mixer buttons just set
 * flags; OnOK and OnApply then call SaveVolumes, which compares flags and baselines to decide what
 * to write. Positions run opposite to levels, so each conversion subtracts from kVolumeSteps.
 */
#include "config_volume_page.h"

#include "core/settings.h"
#include "wave/mixer_volume.h"

namespace {

void SetUpSlider(plat::Trackbar* bar) {
  if (!bar) return;
  bar->SetRange(0, kVolumeSteps, true);
  bar->SetTicFreq(1);
  bar->SetPageSize(1);
  bar->SetLineSize(1);
}

// The slider position for a stored level, or for the mixer's own when the
// setting says "not set".
int StartPosition(const SettingKey& key, int (*mixerLevel)()) {
  const int stored = ReadSettingInt(key);
  // The "not set" value has to be caught before VolumeLevel, because it stands for no level at
  // all.
  const int level = stored == settings::kVolumeNotSet ? mixerLevel() : settings::VolumeLevel(stored);
  // A level of 12 gives position 15 - 12 = 3, near the top of the slider.
  return kVolumeSteps - level;
}

}  // namespace

DWExConfigVolume::DWExConfigVolume() : plat::PropertyPage(IDD_CONFIG_VOLUME) {}

DWExConfigVolume::~DWExConfigVolume() = default;

void DWExConfigVolume::DoDataExchange(plat::DataExchange& dx) {
  plat::PropertyPage::DoDataExchange(dx);
  m_sliderSpeaker = ItemAs<plat::Trackbar>(IDC_SPEAKER_LEVEL);
  m_btnSpeakerMixer = ItemAs<plat::Button>(IDC_SPEAKER_FROM_MIXER);
  m_sliderMicrophone = ItemAs<plat::Trackbar>(IDC_MICROPHONE_LEVEL);
  m_btnMicrophoneMixer = ItemAs<plat::Button>(IDC_MICROPHONE_FROM_MIXER);
}

bool DWExConfigVolume::OnInitDialog() {
  plat::PropertyPage::OnInitDialog();
  SetUpSlider(m_sliderSpeaker);
  m_nSpeakerPos = StartPosition(settings::kSpeakerVolume, &GetSpeakerVolume);
  SetUpSlider(m_sliderMicrophone);
  m_nMicrophonePos = StartPosition(settings::kMicrophoneVolume, &GetMicrophoneVolume);
  SetSliderPositions();
  return true;
}

void DWExConfigVolume::SetSliderPositions() {
  if (m_sliderSpeaker) m_sliderSpeaker->SetPos(m_nSpeakerPos, true);
  if (m_sliderMicrophone) m_sliderMicrophone->SetPos(m_nMicrophonePos, true);
}

void DWExConfigVolume::SaveVolumes() {
  if (!m_bModified) return;
  if (m_sliderSpeaker) {
    const int pos = m_sliderSpeaker->GetPos();
    // The mixer choice wins over the position, so it is saved even when the slider ends up where
    // it started. The wave key follows the speaker key in both branches.
    if (m_bSpeakerUseMixer) {
      WriteVolumeLevel(settings::kSpeakerVolume, std::nullopt);
      WriteVolumeLevel(settings::kWaveVolume, std::nullopt);
      // What the slider shows now is what a later move is measured from.
      m_nSpeakerPos = pos;
    } else if (pos != m_nSpeakerPos) {
      // Moving from 3 to 5 stores level 15 - 5 = 10 under both keys; an unmoved slider leaves the
      // stored values alone.
      m_nSpeakerPos = pos;
      WriteVolumeLevel(settings::kSpeakerVolume, kVolumeSteps - pos);
      WriteVolumeLevel(settings::kWaveVolume, kVolumeSteps - pos);
    }
  }
  if (m_sliderMicrophone) {
    const int pos = m_sliderMicrophone->GetPos();
    if (m_bMicrophoneUseMixer) {
      WriteVolumeLevel(settings::kMicrophoneVolume, std::nullopt);
      m_nMicrophonePos = pos;
    } else if (pos != m_nMicrophonePos) {
      m_nMicrophonePos = pos;
      WriteVolumeLevel(settings::kMicrophoneVolume, kVolumeSteps - pos);
    }
  }
  // Clearing the flags makes a second save write nothing until the user touches a control again.
  m_bModified = 0;
  m_bSpeakerUseMixer = 0;
  m_bMicrophoneUseMixer = 0;
}

void DWExConfigVolume::OnOK() {
  if (ValidateVolumes()) SaveVolumes();
}

void DWExConfigVolume::OnCancel() { plat::PropertyPage::OnCancel(); }

bool DWExConfigVolume::OnApply() {
  if (!ValidateVolumes()) return false;
  SaveVolumes();
  return plat::PropertyPage::OnApply();
}

bool DWExConfigVolume::OnCommand(int id, unsigned code) {
  if (code == plat::BN_CLICKED && id == IDC_SPEAKER_FROM_MIXER) {
    OnSpeakerFromMixer();
    return true;
  }
  if (code == plat::BN_CLICKED && id == IDC_MICROPHONE_FROM_MIXER) {
    OnMicrophoneFromMixer();
    return true;
  }
  return plat::PropertyPage::OnCommand(id, code);
}

void DWExConfigVolume::OnVScroll(unsigned, unsigned, plat::Control* bar) {
  m_bModified = 1;
  // A move after the mixer button withdraws that choice, so the position counts again. The null
  // test keeps a missing bar from matching a missing slider.
  if (bar && bar == m_sliderSpeaker) m_bSpeakerUseMixer = 0;
  if (bar && bar == m_sliderMicrophone) m_bMicrophoneUseMixer = 0;
  SetModified(true);
}

void DWExConfigVolume::OnHScroll(unsigned, unsigned, plat::Control*) {
  m_bModified = 1;
  SetModified(true);
}

void DWExConfigVolume::OnSpeakerFromMixer() {
  if (m_sliderSpeaker) m_sliderSpeaker->SetPos(kVolumeSteps - GetSpeakerVolume(), true);
  m_bSpeakerUseMixer = 1;
  m_bModified = 1;
  SetModified(true);
}

void DWExConfigVolume::OnMicrophoneFromMixer() {
  if (m_sliderMicrophone) m_sliderMicrophone->SetPos(kVolumeSteps - GetMicrophoneVolume(), true);
  m_bMicrophoneUseMixer = 1;
  m_bModified = 1;
  SetModified(true);
}
