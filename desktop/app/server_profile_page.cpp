/*
 * Lets the person edit the stored server profiles in a list and enter a single one in a modal
 * dialog. An add, edit or removal changes the store's table and the list together, while the
 * default is only a mark on a row until SaveProfiles hands it to the store. The settings are
 * written there too, which OK and Apply reach only when some row carries the mark. The commands
 * find their profile by reading the row's texts back, so rows and table have to stay in step.
 */
#include "server_profile_page.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "core/message_box.h"
#include "mail/session/imap_session.h"
#include "platform/process_resources.h"
#include "platform/protect.h"

namespace {

constexpr plat::Color kImageMask = plat::Rgb(255, 255, 255);
// Kept as the row's item data. This mark decides which row is the default; the image only shows
// it.
constexpr uintptr_t kDefaultMark = 1;
constexpr unsigned kPasswordLogonFlags = 0x3000;  // no splash, the alternative message style
constexpr int kColumnVpim = 1, kColumnMailbox = 2, kColumnSsl = 3;

int g_passwordLogonPort = kPasswordLogonPort;

// A whole number as the dialog's port field takes it: blanks around it, an
// optional sign, digits. One beyond the range of an int answers 0, which no
// port is.
bool ParsePort(const std::string& text, int* out) {
  size_t at = text.find_first_not_of(" \t");
  if (at == std::string::npos) return false;
  const size_t end = text.find_last_not_of(" \t") + 1;
  std::string s = text.substr(at, end - at);
  size_t digits = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (digits == s.size()) return false;
  for (size_t i = digits; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  // strtoll reports overflow only through errno and never resets it, so an old ERANGE would
  // otherwise turn a good number into 0.
  errno = 0;
  const long long v = std::strtoll(s.c_str(), nullptr, 10);
  *out = errno == ERANGE || v < INT_MIN || v > INT_MAX ? 0 : int(v);
  return true;
}

}  // namespace

// ---- the dialog ----------------------------------------------------------

ServerProfileDialog::ServerProfileDialog(bool editing, plat::WindowHandle parent)
    : plat::Dialog(IDD_SERVER_PROFILE, parent), m_bEditing(editing) {}

// Once the window is gone this answers the member, which OnOK filled from the control. That is how
// the page reads the entries after DoModal has returned.
std::string ServerProfileDialog::GetServer() {
  if (IsCreated()) m_strServer = ItemText(IDC_PROFILE_SERVER);
  return m_strServer;
}
std::string ServerProfileDialog::GetVpim() {
  if (IsCreated()) m_strVpim = ItemText(IDC_PROFILE_VPIM);
  return m_strVpim;
}
std::string ServerProfileDialog::GetMailbox() {
  if (IsCreated()) m_strMailbox = ItemText(IDC_PROFILE_MAILBOX);
  return m_strMailbox;
}
void ServerProfileDialog::SetServer(const std::string& s) {
  m_strServer = s;
  if (IsCreated()) SetItemText(IDC_PROFILE_SERVER, s);
}
void ServerProfileDialog::SetVpim(const std::string& s) {
  m_strVpim = s;
  if (IsCreated()) SetItemText(IDC_PROFILE_VPIM, s);
}
void ServerProfileDialog::SetMailbox(const std::string& s) {
  m_strMailbox = s;
  if (IsCreated()) SetItemText(IDC_PROFILE_MAILBOX, s);
}

void ServerProfileDialog::DoDataExchange(plat::DataExchange& dx) {
  plat::Dialog::DoDataExchange(dx);
  m_editServer = ItemAs<plat::Edit>(IDC_PROFILE_SERVER);
  dx.Text(IDC_PROFILE_SERVER, m_strServer);
  dx.Text(IDC_PROFILE_VPIM, m_strVpim);
  dx.Text(IDC_PROFILE_MAILBOX, m_strMailbox);
  // The port is only written to its field here. OnOK reads it back itself, so that a bad number
  // gets the dialog's own message and the focus.
  if (!dx.saving()) SetItemText(IDC_PROFILE_PORT, std::to_string(m_nPort));
}

bool ServerProfileDialog::OnInitDialog() {
  plat::Dialog::OnInitDialog();
  // Only a new profile opens the server field for typing. The pointer comes from DoDataExchange,
  // so the base call has to run first.
  if (!m_bEditing && m_editServer) m_editServer->SetReadOnly(false);
  return true;
}

// Ends the dialog only when every check passes; a failed one shows its message, puts the focus on
// the field and leaves the dialog open. 0 and 65536 are out of range, 1 and 65535 are accepted. An
// empty server is not checked here: the store's Add refuses it, and the page then shows the dialog
// again.
void ServerProfileDialog::OnOK() {
  UpdateData(true);
  int port = 0;
  const bool number = ParsePort(ItemText(IDC_PROFILE_PORT), &port);
  if (!number || port < 1 || port > 65535) {
    AppMessageBox(number ? IDS_PORT_OUT_OF_RANGE : IDS_NOT_A_NUMBER, kDefaultCaptionText,
                  plat::MB_OK | plat::MB_ICONEXCLAMATION, handle());
    SetFocus(IDC_PROFILE_PORT);
    return;
  }
  m_nPort = port;
  if (m_strMailbox.empty()) {
    AppMessageBox(IDS_NO_MAILBOX, kDefaultCaptionText, plat::MB_OK, handle());
    SetFocus(IDC_PROFILE_MAILBOX);
    return;
  }
  EndDialog(plat::IDOK);
}

void ServerProfileDialog::OnCancel() { plat::Dialog::OnCancel(); }

// ---- the page ------------------------------------------------------------

void ServerProfilePage::SetPasswordLogonPortForTesting(int port) {
  // Zero or a negative port restores the standard one. The value holds for every page in the
  // process until it is set again.
  g_passwordLogonPort = port > 0 ? port : kPasswordLogonPort;
}

ServerProfilePage::ServerProfilePage()
    : plat::PropertyPage(IDD_SERVER_PROFILES),
      columnServer_(plat::LoadText(IDS_COLUMN_SERVER)),
      columnVpim_(plat::LoadText(IDS_COLUMN_VPIM)),
      columnMailbox_(plat::LoadText(IDS_COLUMN_MAILBOX)) {}

ServerProfilePage::~ServerProfilePage() = default;

void ServerProfilePage::DoDataExchange(plat::DataExchange& dx) {
  plat::PropertyPage::DoDataExchange(dx);
  m_listProfiles = ItemAs<plat::ListControl>(IDC_PROFILE_LIST);
}

bool ServerProfilePage::OnInitDialog() {
  // The base call comes first because it brings the controls into being. The columns then have to
  // exist before LoadProfileList fills in rows.
  plat::PropertyPage::OnInitDialog();
  m_imagesLarge.Create(plat::ProcessResources(), IDB_PROFILES_LARGE, 32, 1, kImageMask);
  m_imagesSmall.Create(plat::ProcessResources(), IDB_PROFILES_SMALL, 16, 1, kImageMask);
  if (m_listProfiles) {
    m_listProfiles->SetImageList(&m_imagesLarge, plat::LVSIL_NORMAL);
    m_listProfiles->SetImageList(&m_imagesSmall, plat::LVSIL_SMALL);
    m_listProfiles->InsertColumn(0, columnServer_, plat::LVCFMT_LEFT, 150);
    m_listProfiles->InsertColumn(kColumnVpim, columnVpim_, plat::LVCFMT_LEFT, 95);
    m_listProfiles->InsertColumn(kColumnMailbox, columnMailbox_, plat::LVCFMT_LEFT, 60);
    // A width of 0 keeps this column out of sight.
    m_listProfiles->InsertColumn(kColumnSsl, "SSL", plat::LVCFMT_LEFT, 0);
  }
  LoadProfileList();
  return true;
}

// Rebuilds the profile from the three visible texts, which makes these columns the key into the
// store. Text changed in a row without the same change in the table would make later removals and
// the default miss their entry.
ServerProfile ServerProfilePage::RowProfile(int row) const {
  if (!m_listProfiles) return ServerProfile();
  return ServerProfile(m_listProfiles->GetItemText(row, 0), m_listProfiles->GetItemText(row, kColumnVpim),
                       m_listProfiles->GetItemText(row, kColumnMailbox));
}

int ServerProfilePage::InsertRow(const ServerProfile& profile, int image) {
  if (!m_listProfiles) return -1;
  // Sorted by the row's text, the server, as a sorting list keeps it.
  int at = 0;
  while (at < m_listProfiles->GetItemCount() && m_listProfiles->GetItemText(at, 0) <= profile.server) ++at;
  const int row = m_listProfiles->InsertItem(at, profile.server, image);
  // The other columns are set through the index the list answered, not through the one asked for.
  if (row < 0) return row;
  m_listProfiles->SetItemText(row, kColumnVpim, profile.vpim);
  m_listProfiles->SetItemText(row, kColumnMailbox, profile.mailbox);
  return row;
}

int ServerProfilePage::FindRow(const ServerProfile& profile, int except) const {
  if (!m_listProfiles) return -1;
  for (int i = 0; i < m_listProfiles->GetItemCount(); ++i)
    if (i != except && RowProfile(i) == profile) return i;
  return -1;
}

void ServerProfilePage::SelectOnly(int row) {
  if (!m_listProfiles) return;
  // Row -1 stands for all rows, so the old selection is cleared before the one row is selected. A
  // negative row therefore just leaves nothing selected.
  m_listProfiles->SetItemState(-1, 0, plat::LVIS_SELECTED);
  if (row >= 0) m_listProfiles->SetItemState(row, plat::LVIS_SELECTED | plat::LVIS_FOCUSED,
                                             plat::LVIS_SELECTED | plat::LVIS_FOCUSED);
}

void ServerProfilePage::Box(unsigned text) {
  AppMessageBox(text, kDefaultCaptionText, plat::MB_OK, handle());
}

void ServerProfilePage::LoadProfileList() {
  m_store.Load();
  // Stays empty when the store has no valid default. No stored profile equals it then, because Add
  // refuses an empty server, and no row gets the mark.
  ServerProfile def;
  m_store.GetDefault(def);
  // An empty profile starts the walk at the first entry; each later call goes on from the one
  // before.
  ServerProfile p;
  while (m_store.GetNext(p)) {
    const bool isDefault = p == def;
    const int row = InsertRow(p, isDefault ? kDefaultProfileImage : kProfileImage);
    if (isDefault && row >= 0) SetDefaultRow(row);
  }
  UpdateData(false);
}

// Moves the mark, so that at most one row has it. The old mark is cleared before the range check,
// so -1 leaves the list without a default.
void ServerProfilePage::SetDefaultRow(int row) {
  if (!IsCreated() || !m_listProfiles) return;
  const int previous = GetDefaultRow();
  if (previous >= 0 && previous != row) {
    m_listProfiles->SetItemImage(previous, kProfileImage);
    m_listProfiles->SetItemData(previous, 0);
  }
  if (row < 0 || row >= m_listProfiles->GetItemCount()) return;
  m_listProfiles->SetItemData(row, kDefaultMark);
  m_listProfiles->SetItemImage(row, kDefaultProfileImage);
}

bool ServerProfilePage::IsDefaultRow(int row) const {
  return m_listProfiles && row >= 0 && row < m_listProfiles->GetItemCount() &&
         m_listProfiles->GetItemData(row) == kDefaultMark;
}

int ServerProfilePage::GetDefaultRow() const {
  if (!m_listProfiles) return -1;
  for (int i = 0; i < m_listProfiles->GetItemCount(); ++i)
    if (IsDefaultRow(i)) return i;
  return -1;
}

void ServerProfilePage::OnAddProfile() {
  ServerProfileDialog dlg(false, handle());
  for (;;) {
    if (dlg.DoModal() != plat::IDOK) return;
    const ServerProfile p(dlg.GetServer(), dlg.GetVpim(), dlg.GetMailbox());
    // Asked before Add, which also succeeds for a profile already stored; afterwards the two cases
    // would look the same.
    const bool stored = m_store.GetPort(p, nullptr);
    if (!m_store.Add(p, 0)) {
      Box(IDS_PROFILE_REFUSED);
      // The dialog object keeps its texts in its members, so the next DoModal shows what was
      // entered and the person can correct it.
      continue;
    }
    // A profile the list shows already gets no second row.
    const int existing = stored ? FindRow(p) : -1;
    if (existing >= 0) {
      SelectOnly(existing);
      return;
    }
    InsertRow(p, kProfileImage);
    SetModified(true);
    return;
  }
}

void ServerProfilePage::OnEditProfile() {
  if (!m_listProfiles) return;
  const int count = m_listProfiles->GetSelectedCount();
  if (count == 0) return Box(IDS_NO_PROFILE_SELECTED);
  if (count > 1) return Box(IDS_ONE_PROFILE_TO_EDIT);
  const int row = m_listProfiles->GetNextItem(-1, plat::LVNI_SELECTED);
  const ServerProfile old = RowProfile(row);
  ServerProfileDialog dlg(true, handle());
  dlg.SetServer(old.server);
  dlg.SetVpim(old.vpim);
  dlg.SetMailbox(old.mailbox);
  for (;;) {
    if (dlg.DoModal() != plat::IDOK) return;
    // The server comes from the old row, not from the dialog, so an edit cannot change it and the
    // row keeps its place in the sorted list.
    const ServerProfile fresh(old.server, dlg.GetVpim(), dlg.GetMailbox());
    if (fresh == old) return;
    // The new profile first: a refused one leaves the old one stored.
    if (!m_store.Add(fresh, 0)) {
      Box(IDS_PROFILE_REFUSED);
      continue;
    }
    m_store.Remove(old);
    // The edited row still shows its old texts here, so a match is another row that already had
    // the new profile.
    const int twin = FindRow(fresh, row);
    if (twin >= 0) {
      // Now the same profile as another row: one row stays, with the mark.
      const bool wasDefault = IsDefaultRow(row);
      m_listProfiles->DeleteItem(row);
      // Looked up again because the deletion moves later rows up: with row 1 deleted, a twin at 3
      // is now at 2.
      const int kept = FindRow(fresh);
      if (wasDefault) SetDefaultRow(kept);
      SelectOnly(kept);
    } else {
      m_listProfiles->SetItemText(row, kColumnVpim, fresh.vpim);
      m_listProfiles->SetItemText(row, kColumnMailbox, fresh.mailbox);
    }
    SetModified(true);
    return;
  }
}

void ServerProfilePage::OnRemoveProfile() {
  if (!m_listProfiles) return;
  if (m_listProfiles->GetSelectedCount() == 0) return Box(IDS_NO_PROFILE_SELECTED);
  // The selection is gathered whole before anything is deleted, since deleting during the walk
  // would shift the indexes it continues from.
  std::vector<int> rows;
  for (int i = m_listProfiles->GetNextItem(-1, plat::LVNI_SELECTED); i >= 0;
       i = m_listProfiles->GetNextItem(i, plat::LVNI_SELECTED))
    rows.push_back(i);
  // From the bottom, so that the rows still to come keep their places.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const int row = *it;
    // Answering no keeps just this row, and the other selected rows still go. Answering yes leaves
    // no default, and Apply and OK then refuse to save until another is chosen.
    if (IsDefaultRow(row) &&
        AppMessageBox(IDS_REMOVE_DEFAULT_PROFILE, kDefaultCaptionText, plat::MB_YESNO | plat::MB_ICONEXCLAMATION,
                      handle()) != plat::IDYES)
      continue;
    // The profile is read from the row, so the store's removal has to come before the row's.
    m_store.Remove(RowProfile(row));
    m_listProfiles->DeleteItem(row);
    SetModified(true);
  }
}

void ServerProfilePage::OnSetDefaultProfile() {
  if (!m_listProfiles) return;
  const int count = m_listProfiles->GetSelectedCount();
  if (count == 0) return Box(IDS_NO_PROFILE_SELECTED);
  if (count > 1) return Box(IDS_ONE_DEFAULT_PROFILE);
  // Only the mark moves; the store learns of the new default in SaveProfiles.
  SetDefaultRow(m_listProfiles->GetNextItem(-1, plat::LVNI_SELECTED));
  SetModified(true);
}

void ServerProfilePage::OnChangePassword() {
  if (!m_listProfiles) return;
  const int count = m_listProfiles->GetSelectedCount();
  if (count == 0) return Box(IDS_NO_PROFILE_SELECTED);
  if (count > 1) return Box(IDS_ONE_PROFILE_TO_EDIT);
  ServerProfile p = RowProfile(m_listProfiles->GetNextItem(-1, plat::LVNI_SELECTED));
  // A session of the command's own: the player's stays as it is.
  CIMAPSession session;
  std::string password;
  int remember = 0;
  const int ok = session.Logon(handle(), p.server, p.vpim, p.mailbox, password, &remember, g_passwordLogonPort,
                               kPasswordLogonFlags, 1);
  // The session keeps what it needs.
  plat::WipeSecret(password);
  // Checked after the wipe, so the password is cleared from this variable whether or not the logon
  // succeeded.
  if (!ok) {
    Box(IDS_PASSWORD_LOGON_FAILED);
    return;
  }
  session.ChangePassword(handle());
  session.Logoff(0);
}

bool ServerProfilePage::OnApply() {
  UpdateData(true);
  // Without a default nothing is written, and the false answer becomes PSNRET_INVALID in
  // WindowProc.
  if (GetDefaultRow() < 0) {
    Box(IDS_NO_DEFAULT_PROFILE);
    return false;
  }
  SaveProfiles();
  return plat::PropertyPage::OnApply();
}

void ServerProfilePage::OnOK() {
  if (GetDefaultRow() < 0) {
    Box(IDS_NO_DEFAULT_PROFILE);
    return;
  }
  SaveProfiles();
}

// Nothing needs undoing: the edits are in the store's table in memory, and the settings change
// only through SaveProfiles. What an earlier Apply saved stays saved.
void ServerProfilePage::OnCancel() {}

void ServerProfilePage::SaveProfiles() {
  const int row = GetDefaultRow();
  // The default has to reach the store before Save, which writes the default settings from it.
  if (row >= 0) m_store.SetDefault(RowProfile(row));
  m_store.Save();
}

bool ServerProfilePage::OnCommand(int id, unsigned code) {
  if (code != plat::BN_CLICKED) return plat::PropertyPage::OnCommand(id, code);
  switch (id) {
    case IDC_ADD_PROFILE: OnAddProfile(); return true;
    case IDC_EDIT_PROFILE: OnEditProfile(); return true;
    case IDC_REMOVE_PROFILE: OnRemoveProfile(); return true;
    case IDC_DEFAULT_PROFILE: OnSetDefaultProfile(); return true;
    case IDC_CHANGE_PASSWORD: OnChangePassword(); return true;
    default: return plat::PropertyPage::OnCommand(id, code);
  }
}

bool ServerProfilePage::OnNotify(const plat::NotifyHeader& hdr, intptr_t* result) {
  // Clicks in the list are answered here and do nothing more; a double click does not open the
  // edit dialog.
  if (hdr.idFrom == IDC_PROFILE_LIST && (hdr.code == plat::NM_CLICK || hdr.code == plat::NM_DBLCLK)) {
    *result = 0;
    return true;
  }
  return plat::PropertyPage::OnNotify(hdr, result);
}

intptr_t ServerProfilePage::WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam) {
  // A refused apply turns the sheet to this page, where the list is.
  if (message == plat::WM_NOTIFY && lParam) {
    const auto* hdr = reinterpret_cast<const plat::NotifyHeader*>(lParam);
    // Other notifications, and an apply that names a sending window, take the base class's way.
    if (!hdr->from && hdr->code == plat::PSN_APPLY)
      return OnApply() ? plat::PSNRET_NOERROR : plat::PSNRET_INVALID;
  }
  return plat::PropertyPage::WindowProc(message, wParam, lParam);
}
