// The audio page of the option sheet: telephone set or computer playback,
// the list of telephone numbers with the current one, and the two
// confirmation switches. It reads and writes vqdc.ini itself; the player
// dialog and its factory read the same keys.
#pragma once

#include <string>

#include "platform/controls.h"
#include "platform/property_sheet.h"

constexpr unsigned IDD_CONFIG_AUDIO = 128;
constexpr int IDC_PLAYBACK_TELSET = 805;
constexpr int IDC_PLAYBACK_COMPUTER = 806;
constexpr int IDC_CONFIRM_PLAYBACK = 808;
constexpr int IDC_CONFIRM_DOWNLOAD = 809;
constexpr int IDC_ADD_NUMBER = 811;
constexpr int IDC_REMOVE_NUMBER = 812;
constexpr int IDC_NUMBER_LIST = 813;
// The two playback options as the page writes them.
constexpr unsigned IDS_OPTION_TELSET = 58213;
constexpr unsigned IDS_OPTION_COMPUTER = 58214;
constexpr unsigned IDS_ENTER_TELEPHONE_NUMBER = 58215;

class DWExConfigAudio : public plat::PropertyPage {
 public:
  DWExConfigAudio();
  ~DWExConfigAudio() override;

  static const char* GetRuntimeClassName() { return "DWExConfigAudio"; }

  plat::Button* m_btnAdd = nullptr;
  plat::Button* m_btnRemove = nullptr;
  plat::ComboBox* m_cbNumbers = nullptr;
  int m_bTelsetOption = 0;
  int m_bComputerOption = 0;
  int m_bConfirmPlayback = 0;
  int m_bConfirmDownload = 0;
  std::string m_strTelephoneNumber;

 protected:
  void DoDataExchange(plat::DataExchange& dx) override;
  bool OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  bool OnApply() override;
  bool OnCommand(int id, unsigned code) override;

 private:
  void OnPlaybackOptionClicked();
  void OnConfirmPlaybackClicked();
  void OnConfirmDownloadClicked();
  void OnNumberSelChange();
  void OnAddNumber();
  void OnRemoveNumber();

  void LoadSettings();
  void SaveSettings();
  bool ValidateSettings();
  void EnableNumberControls();
};
