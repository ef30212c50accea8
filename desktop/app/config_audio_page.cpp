/*
 * Settings page for audio playback: telephone set or computer, the list of telephone numbers, and
 * two confirmation switches. LoadSettings fills the members and the list, DoDataExchange carries
 * values between members and controls, and the click handlers keep the members current. OnApply
 * and OnOK both validate before SaveSettings writes. The edit field of the combo box can hold a
 * number that is not in its list, so several methods look it up there and add it if needed.
 */
#include "config_audio_page.h"

#include <vector>

#include "vonsal_app.h"
#include "core/message_box.h"
#include "core/settings.h"
#include "platform/ini.h"
#include "platform/process_resources.h"

namespace {

constexpr size_t kEntryMax = 255;

std::string Cut(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

}  // namespace

DWExConfigAudio::DWExConfigAudio() : plat::PropertyPage(IDD_CONFIG_AUDIO) {}

DWExConfigAudio::~DWExConfigAudio() = default;

void DWExConfigAudio::DoDataExchange(plat::DataExchange& dx) {
  plat::PropertyPage::DoDataExchange(dx);
  m_btnAdd = ItemAs<plat::Button>(IDC_ADD_NUMBER);
  m_btnRemove = ItemAs<plat::Button>(IDC_REMOVE_NUMBER);
  m_cbNumbers = ItemAs<plat::ComboBox>(IDC_NUMBER_LIST);
  dx.Check(IDC_PLAYBACK_TELSET, m_bTelsetOption);
  dx.Check(IDC_PLAYBACK_COMPUTER, m_bComputerOption);
  dx.Check(IDC_CONFIRM_PLAYBACK, m_bConfirmPlayback);
  dx.Check(IDC_CONFIRM_DOWNLOAD, m_bConfirmDownload);
  if (m_cbNumbers) {
    if (dx.saving()) {
      m_strTelephoneNumber = m_cbNumbers->text();
    } else {
      // Only the number itself is selected: a longer number that merely
      // begins with it would take its place in the edit field.
      const int at = m_cbNumbers->FindStringExact(-1, m_strTelephoneNumber);
      if (at != plat::CB_ERR) m_cbNumbers->SetCurSel(at);
      else m_cbNumbers->SetText(m_strTelephoneNumber);
    }
  }
  EnableNumberControls();
}

void DWExConfigAudio::EnableNumberControls() {
  const bool on = m_bTelsetOption != 0;
  if (m_cbNumbers) m_cbNumbers->Enable(on);
  if (m_btnAdd) m_btnAdd->Enable(on);
  if (m_btnRemove) m_btnRemove->Enable(on);
}

bool DWExConfigAudio::OnInitDialog() {
  // The controls first, so that the settings can fill the list.
  m_cbNumbers = ItemAs<plat::ComboBox>(IDC_NUMBER_LIST);
  // A number longer than the readers' buffer would not read back.
  if (m_cbNumbers) m_cbNumbers->LimitText(settings::kAudioPageTextSize - 1);
  // Must come after the combo box is fetched: without it LoadSettings stops after the playback
  // option, and the numbers and confirmation switches go unread.
  LoadSettings();
  plat::PropertyPage::OnInitDialog();
  return true;
}

void DWExConfigAudio::LoadSettings() {
  const std::string option = ReadSettingString(settings::kPlaybackOption, settings::kAudioPageTextSize);
  // The setting holds the resource text itself, as SaveSettings wrote it. A missing or different
  // text counts as the computer option, so changing the resource makes stored telephone choices
  // read as computer.
  if (option == plat::LoadText(IDS_OPTION_TELSET))
    m_bTelsetOption = 1;
  else
    m_bComputerOption = 1;

  if (!m_cbNumbers) return;
  m_cbNumbers->ResetContent();
  // Lines have the form "number="; the part before '=' is the entry, and a line without '=' is
  // taken whole. Lines that begin with ';' are skipped.
  for (const std::string& line :
       ReadSettingSection(settings::kTelephoneNumbers, settings::kTelephoneNumbersSize))
    if (line[0] != ';') m_cbNumbers->AddString(Cut(line.substr(0, line.find('=')), kEntryMax));

  m_strTelephoneNumber = ReadSettingString(settings::kTelephoneNumber, settings::kAudioPageTextSize);
  // A stored number that is not in the list gives way to the first entry; if the list is empty,
  // the number itself becomes its one entry. With no stored number nothing is selected.
  if (!m_strTelephoneNumber.empty()) {
    const int at = m_cbNumbers->FindStringExact(-1, m_strTelephoneNumber);
    if (at != plat::CB_ERR) {
      m_cbNumbers->SetCurSel(at);
    } else if (m_cbNumbers->GetCount() > 0) {
      m_cbNumbers->SetCurSel(0);
      m_strTelephoneNumber = m_cbNumbers->GetLBText(0);
    } else {
      m_cbNumbers->SetCurSel(m_cbNumbers->AddString(m_strTelephoneNumber));
    }
  }

  m_bConfirmPlayback = ReadSettingInt(settings::kAudioPlayback);
  m_bConfirmDownload = ReadSettingInt(settings::kAudioDownload);
}

bool DWExConfigAudio::ValidateSettings() {
  // Looks at the member, not at the edit field, so typed text must already have been copied by
  // DoDataExchange or OnAddNumber. The computer option needs no number.
  if (m_bTelsetOption && m_strTelephoneNumber.empty()) {
    AppMessageBox(IDS_ENTER_TELEPHONE_NUMBER, kAppCaption, plat::MB_OK | plat::MB_ICONSTOP, handle());
    return false;
  }
  return true;
}

void DWExConfigAudio::SaveSettings() {
  // Cleared first so that removed numbers do not survive in the file. With an empty list nothing
  // is written afterwards and the section stays empty.
  ClearSettingSection(settings::kTelephoneNumbers);
  std::vector<std::string> lines;
  if (m_cbNumbers) {
    m_strTelephoneNumber = m_cbNumbers->text();
    // A number typed but never added joins the list here, so it is saved with the others.
    if (!m_strTelephoneNumber.empty() && m_cbNumbers->FindStringExact(-1, m_strTelephoneNumber) == plat::CB_ERR)
      m_cbNumbers->AddString(Cut(m_strTelephoneNumber, kEntryMax));
    // In one write: numbers that differ only in letter case stay two keys.
    for (int i = 0; i < m_cbNumbers->GetCount(); ++i) {
      const std::string entry = m_cbNumbers->GetLBText(i);
      if (!entry.empty()) lines.push_back(entry + "=");
    }
  }
  if (!lines.empty())
    plat::ProfileWriteSectionLines(settings::kTelephoneNumbersSection, lines, kSettingsFile);
  WriteSettingString(settings::kPlaybackOption,
                     plat::LoadText(m_bTelsetOption ? IDS_OPTION_TELSET : IDS_OPTION_COMPUTER));
  WriteSettingString(settings::kTelephoneNumber, m_strTelephoneNumber);
  WriteSettingInt(settings::kAudioPlayback, m_bConfirmPlayback);
  WriteSettingInt(settings::kAudioDownload, m_bConfirmDownload);
}

bool DWExConfigAudio::OnApply() {
  if (!ValidateSettings()) return false;
  SaveSettings();
  return plat::PropertyPage::OnApply();
}

void DWExConfigAudio::OnOK() {
  // There is no result to return, so a failed check shows its message and leaves the stored
  // settings as they were.
  if (ValidateSettings()) SaveSettings();
}

void DWExConfigAudio::OnCancel() { plat::PropertyPage::OnCancel(); }

// Other notifications from this page's own controls are answered with false here; unknown ids go
// to the base class.
bool DWExConfigAudio::OnCommand(int id, unsigned code) {
  switch (id) {
    case IDC_PLAYBACK_TELSET:
    case IDC_PLAYBACK_COMPUTER:
      if (code != plat::BN_CLICKED) return false;
      OnPlaybackOptionClicked();
      return true;
    case IDC_CONFIRM_PLAYBACK:
      if (code != plat::BN_CLICKED) return false;
      OnConfirmPlaybackClicked();
      return true;
    case IDC_CONFIRM_DOWNLOAD:
      if (code != plat::BN_CLICKED) return false;
      OnConfirmDownloadClicked();
      return true;
    case IDC_NUMBER_LIST:
      if (code != plat::CBN_SELCHANGE) return false;
      OnNumberSelChange();
      return true;
    case IDC_ADD_NUMBER:
      if (code != plat::BN_CLICKED) return false;
      OnAddNumber();
      return true;
    case IDC_REMOVE_NUMBER:
      if (code != plat::BN_CLICKED) return false;
      OnRemoveNumber();
      return true;
    default: return plat::PropertyPage::OnCommand(id, code);
  }
}

void DWExConfigAudio::OnPlaybackOptionClicked() {
  // The buttons say which option holds: a click on the one already checked
  // changes nothing.
  const auto* telset = ItemAs<plat::CheckBox>(IDC_PLAYBACK_TELSET);
  const auto* computer = ItemAs<plat::CheckBox>(IDC_PLAYBACK_COMPUTER);
  if (telset && computer) {
    m_bTelsetOption = telset->check() == plat::BST_CHECKED;
    m_bComputerOption = computer->check() == plat::BST_CHECKED;
  }
  EnableNumberControls();
  SetModified(true);
}

// Flips the member without reading the check box, so the two must start out equal; DoDataExchange
// sees to that when it fills the controls.
void DWExConfigAudio::OnConfirmPlaybackClicked() {
  m_bConfirmPlayback = !m_bConfirmPlayback;
  SetModified(true);
}

void DWExConfigAudio::OnConfirmDownloadClicked() {
  m_bConfirmDownload = !m_bConfirmDownload;
  SetModified(true);
}

void DWExConfigAudio::OnNumberSelChange() {
  if (!m_cbNumbers) return;
  const int sel = m_cbNumbers->GetCurSel();
  if (sel == plat::CB_ERR) return;
  m_strTelephoneNumber = m_cbNumbers->GetLBText(sel);
  // Stored at once, without waiting for OK or Apply.
  WriteSettingString(settings::kTelephoneNumber, m_strTelephoneNumber);
  SetModified(true);
}

void DWExConfigAudio::OnAddNumber() {
  if (!m_cbNumbers) return;
  m_strTelephoneNumber = m_cbNumbers->text();
  if (!m_strTelephoneNumber.empty() && m_cbNumbers->FindStringExact(-1, m_strTelephoneNumber) == plat::CB_ERR) {
    const int at = m_cbNumbers->AddString(Cut(m_strTelephoneNumber, kEntryMax));
    // An existing selection stays; the new entry is selected just when there was none.
    if (m_cbNumbers->GetCurSel() == plat::CB_ERR) m_cbNumbers->SetCurSel(at);
  }
  SetModified(true);
}

void DWExConfigAudio::OnRemoveNumber() {
  if (!m_cbNumbers) return;
  const int sel = m_cbNumbers->GetCurSel();
  if (sel == plat::CB_ERR) return;
  m_cbNumbers->DeleteString(sel);
  const int count = m_cbNumbers->GetCount();
  // The edit field is emptied too, since SaveSettings would otherwise read the removed number from
  // it and add it again.
  if (count == 0) {
    m_strTelephoneNumber.clear();
    m_cbNumbers->SetText("");
    return;
  }
  // After the deletion the same index names the following entry. Of three entries, removing index
  // 1 selects the former third, now at 1; removing index 2 leaves a count of 2, so the last one,
  // index 1, is selected.
  const int next = sel < count ? sel : count - 1;
  m_cbNumbers->SetCurSel(next);
  m_strTelephoneNumber = m_cbNumbers->GetLBText(next);
}
