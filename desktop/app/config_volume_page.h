// The volume page of the option sheet: the speaker and microphone levels
// the wave device gives the mixer. The page only reads the mixer (when no
// level is stored, or when asked); it stores levels in vqdc.ini.
#pragma once

#include "platform/controls.h"
#include "platform/property_sheet.h"

constexpr unsigned IDD_CONFIG_VOLUME = 211;
constexpr int IDC_SPEAKER_LEVEL = 1046;
constexpr int IDC_MICROPHONE_LEVEL = 1048;
constexpr int IDC_SPEAKER_FROM_MIXER = 1049;
constexpr int IDC_MICROPHONE_FROM_MIXER = 1051;
// Slider positions: 0 at the top is the loudest, 15 the quietest.
constexpr int kVolumeSteps = 15;

class DWExConfigVolume : public plat::PropertyPage {
 public:
  DWExConfigVolume();
  ~DWExConfigVolume() override;

  static const char* GetRuntimeClassName() { return "DWExConfigVolume"; }

  plat::Button* m_btnSpeakerMixer = nullptr;
  plat::Trackbar* m_sliderSpeaker = nullptr;
  plat::Button* m_btnMicrophoneMixer = nullptr;
  plat::Trackbar* m_sliderMicrophone = nullptr;
  int m_bModified = 0;
  int m_nSpeakerPos = 0;
  int m_nMicrophonePos = 0;
  int m_bSpeakerUseMixer = 0;
  int m_bMicrophoneUseMixer = 0;

 protected:
  void DoDataExchange(plat::DataExchange& dx) override;
  bool OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  bool OnApply() override;
  bool OnCommand(int id, unsigned code) override;
  void OnVScroll(unsigned code, unsigned pos, plat::Control* bar) override;
  void OnHScroll(unsigned code, unsigned pos, plat::Control* bar) override;

 private:
  void OnSpeakerFromMixer();
  void OnMicrophoneFromMixer();
  void SaveVolumes();
  void SetSliderPositions();
  bool ValidateVolumes() const { return true; }
};
