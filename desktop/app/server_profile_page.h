// The IMAP server page of the option sheet: the server profiles of the
// store in a list, with adding, editing and removing, the choice of the
// default profile and the password change of a profile's mailbox. OK and
// Apply save the profiles and the default; Cancel drops every change.
// ServerProfileDialog is the small dialog one profile is entered in.
#pragma once

#include <string>

#include "server_profiles.h"
#include "platform/controls.h"
#include "platform/dialog.h"
#include "platform/property_sheet.h"

constexpr unsigned IDD_SERVER_PROFILES = 157;
constexpr unsigned IDD_SERVER_PROFILE = 162;
constexpr unsigned IDB_PROFILES_LARGE = 158;
constexpr unsigned IDB_PROFILES_SMALL = 159;
// The page.
constexpr int IDC_PROFILE_LIST = 815;
constexpr int IDC_ADD_PROFILE = 816;
constexpr int IDC_REMOVE_PROFILE = 817;
constexpr int IDC_EDIT_PROFILE = 818;
constexpr int IDC_DEFAULT_PROFILE = 819;
constexpr int IDC_CHANGE_PASSWORD = 822;
// The dialog.
constexpr int IDC_PROFILE_SERVER = 820;
constexpr int IDC_PROFILE_MAILBOX = 821;
constexpr int IDC_PROFILE_VPIM = 822;
constexpr int IDC_PROFILE_PORT = 825;
// Texts.
constexpr unsigned IDS_COLUMN_SERVER = 58260;
constexpr unsigned IDS_COLUMN_VPIM = 61534;
constexpr unsigned IDS_COLUMN_MAILBOX = 58261;
constexpr unsigned IDS_NO_MAILBOX = 58218;
constexpr unsigned IDS_NO_PROFILE_SELECTED = 58254;
constexpr unsigned IDS_ONE_PROFILE_TO_EDIT = 58255;
constexpr unsigned IDS_PROFILE_REFUSED = 58256;
constexpr unsigned IDS_REMOVE_DEFAULT_PROFILE = 58257;
constexpr unsigned IDS_ONE_DEFAULT_PROFILE = 58258;
constexpr unsigned IDS_NO_DEFAULT_PROFILE = 58259;
constexpr unsigned IDS_PASSWORD_LOGON_FAILED = 2005;
// A field that takes a whole number was given something else.
constexpr unsigned IDS_NOT_A_NUMBER = 61712;
constexpr unsigned IDS_PORT_OUT_OF_RANGE = 61713;
// The row images.
constexpr int kProfileImage = 0;
constexpr int kDefaultProfileImage = 1;
constexpr int kPasswordLogonPort = 143;

class ServerProfileDialog : public plat::Dialog {
 public:
  // editing: an existing profile, whose server stays as it is.
  ServerProfileDialog(bool editing, plat::WindowHandle parent);

  // While the window exists, from its controls.
  std::string GetServer();
  std::string GetVpim();
  std::string GetMailbox();
  void SetServer(const std::string& s);
  void SetVpim(const std::string& s);
  void SetMailbox(const std::string& s);

  plat::Edit* m_editServer = nullptr;
  std::string m_strServer;
  std::string m_strVpim;
  std::string m_strMailbox;
  int m_nPort = 143;
  bool m_bEditing;

 protected:
  void DoDataExchange(plat::DataExchange& dx) override;
  bool OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
};

class ServerProfilePage : public plat::PropertyPage {
 public:
  ServerProfilePage();
  ~ServerProfilePage() override;

  void LoadProfileList();
  void SaveProfiles();
  // -1: no default row.
  void SetDefaultRow(int row);
  bool IsDefaultRow(int row) const;
  int GetDefaultRow() const;

  void OnAddProfile();
  void OnEditProfile();
  void OnRemoveProfile();
  void OnSetDefaultProfile();
  void OnChangePassword();

  // The profile a row shows.
  ServerProfile RowProfile(int row) const;

  // Where the password change logs on; tests point it at their server.
  static void SetPasswordLogonPortForTesting(int port);

  plat::ListControl* m_listProfiles = nullptr;
  plat::ImageList m_imagesLarge;
  plat::ImageList m_imagesSmall;
  ServerProfileStore m_store;

 protected:
  void DoDataExchange(plat::DataExchange& dx) override;
  bool OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;
  bool OnApply() override;
  bool OnCommand(int id, unsigned code) override;
  bool OnNotify(const plat::NotifyHeader& hdr, intptr_t* result) override;
  intptr_t WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam) override;

 private:
  // Inserts a row where the server's order puts it; answers its index.
  int InsertRow(const ServerProfile& profile, int image);
  // The first row other than `except` that shows the profile; -1 when none.
  int FindRow(const ServerProfile& profile, int except = -1) const;
  void SelectOnly(int row);
  void Box(unsigned text);

  std::string columnServer_, columnVpim_, columnMailbox_;
};
