/*
 * Shows a dialog whose Run button copies one fact from the web server's configuration into the
 * registry. A click goes from OnCommand to OnRun, which reads the alias, looks up that directory's
 * SSL flags and writes the answer, each step feeding the next. A lookup that fails at any point
 * counts as no SSL, so the write is still tried and the closing box reports on the write alone.
 * Both dialogs take their layout from one text, picked by id.
 */
#include "CLVWMRegUpdate/ssl_update.h"

#include "platform/msgbox.h"
#include "platform/registry.h"
#include "platform/webadmin.h"

namespace sslupdate {

namespace {

// A value of up to 279 bytes is accepted; one of 280 or more is treated like a missing one.
constexpr size_t kValueBuffer = 280;  // bytes, the terminating zero among them
constexpr size_t kAliasLimit = 49;

// The main window says what Run does where its picture would be.
const std::string kLayouts = std::string(
                                 "dialog 100 235 55 \"About CLVWMRegUpdate\"\n"
                                 "static -1 11 17 20 20\n"
                                 "static -1 40 10 119 8 \"CLVWMRegUpdate Version 1.0\"\n"
                                 "default 1 178 7 50 14 \"OK\" group\n"
                                 "end\n"
                                 "dialog 102 240 150 \"Lumivox Pellune SSL Update\"\n"
                                 "static -1 20 10 200 90 \"") +
                             kWhatItDoes +
                             "\"\n"
                             "default 1000 40 115 70 24 \"Run\"\n"
                             "button 2 130 115 70 24 \"Close\"\n"
                             "end\n";

std::optional<plat::DialogLayout> Layout(unsigned id) {
  std::map<unsigned, plat::DialogLayout> layouts;
  std::string error;
  // The count check comes first because operator[] would add an empty layout for an unknown id.
  if (!plat::ParseDialogLayouts(kLayouts, "CLVWMRegUpdate", &layouts, &error) || !layouts.count(id))
    return std::nullopt;
  return layouts[id];
}

}  // namespace

std::string GetSecureAlias() {
  auto key = plat::RegKey::Open(plat::Hive::kLocalMachine, kMirandelKey);
  auto value = key ? key->QueryString("SecureAlias") : std::nullopt;
  return value && value->size() < kValueBuffer ? *value : std::string();
}

bool IsSecureAliasSSL(const std::string& alias) {
  plat::RefPtr<plat::IDispatch> root;
  // Without site 1 the answer is false and no box is shown, unlike an alias that is not found.
  if (plat::Failed(plat::AdsGetObject("IIS://LocalHost/W3SVC/1/ROOT", plat::kIID_IADsContainer, root.OutVoid())))
    return false;
  // An alias of 60 characters is looked up, and named in the box below, by its first 49.
  const std::string name = alias.substr(0, kAliasLimit);
  plat::Variant child;
  const plat::HRESULT hr = plat::InvokeByName(root.get(), "GetObject", {"", name}, &child);
  root.Reset();
  auto dir = plat::RefPtr<plat::IDispatch>::Adopt(child.DetachObject());
  if (plat::Failed(hr) || !dir) {
    plat::ShowMessageBox("Unable to locate secure directory alias : " + name, kCaption, plat::MB_OK);
    return false;
  }
  plat::RefPtr<plat::IDispatch> ads;
  if (plat::Failed(dir->QueryInterface(plat::kIID_IADs, ads.OutVoid()))) return false;
  plat::Variant flags;
  if (plat::Failed(plat::InvokeByName(ads.get(), "Get", {"AccessSSLFlags"}, &flags))) return false;
  // Equality, not a bit test: 8 gives true, while 8 | 32 = 40 gives false.
  return flags.type() == plat::Variant::Type::kLong && flags.AsLong() == long(plat::kAccessSSL);
}

bool SetSSLEnabled(bool flag) {
  // Open does not create the key, so a missing one makes the update fail instead of appearing
  // anew.
  auto key = plat::RegKey::Open(plat::Hive::kLocalMachine, kMirandelKey);
  return key && key->SetExpandString("SSLEnabled", flag ? "1" : "0");
}

std::optional<plat::DialogLayout> CAboutDlg::MakeLayout() { return Layout(IDD_ABOUTBOX); }

std::optional<plat::DialogLayout> CSslUpdateDlg::MakeLayout() { return Layout(IDD_SSLUPDATE_DIALOG); }

bool CSslUpdateDlg::OnInitDialog() {
  Dialog::OnInitDialog();
  const std::string about = "&About CLVWMRegUpdate...";
  if (!about.empty()) {
    plat::Menu& menu = GetSystemMenu();
    menu.AppendSeparator();
    menu.AppendItem(plat::MF_STRING, IDM_ABOUTBOX, about);
  }
  return true;
}

bool CSslUpdateDlg::OnCommand(int id, unsigned code) {
  if (id == IDC_RUN && code == plat::BN_CLICKED) {
    OnRun();
    return true;
  }
  return Dialog::OnCommand(id, code);
}

void CSslUpdateDlg::OnSysCommand(unsigned id, intptr_t lParam) {
  // Windows uses the low four bits of a system command id itself, so they are masked off: 0x0013
  // still matches 0x0010.
  if ((id & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg about;
    about.DoModal();
    return;
  }
  Dialog::OnSysCommand(id, lParam);
}

void CSslUpdateDlg::OnRun() {
  const std::string alias = GetSecureAlias();
  const bool ssl = IsSecureAliasSSL(alias);
  const bool ok = SetSSLEnabled(ssl);
  plat::ShowMessageBox(ok ? "Lumivox Pellune : Registry entry successfully updated."
                          : "Lumivox Pellune : Failed to update registry.",
                       kCaption, plat::MB_OK, handle());
}

bool CSslUpdateApp::InitInstance() {
  CSslUpdateDlg dlg;
  dlg.DoModal();
  return false;
}

}  // namespace sslupdate
