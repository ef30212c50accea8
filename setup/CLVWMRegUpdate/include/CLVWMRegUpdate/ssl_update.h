// CLVWMRegUpdate: one click on Run reads whether the secure virtual
// directory of web site 1 requires SSL and records it in `SSLEnabled`,
// which the web session object takes its SSL login mode from.
#pragma once

#include <string>

#include "platform/dialog.h"

namespace sslupdate {

constexpr const char kMirandelKey[] = "SOFTWARE\\Brisko\\Lumivox\\Mirandel";
constexpr const char kCaption[] = "CLVWMRegUpdate";
constexpr unsigned IDD_ABOUTBOX = 100, IDD_SSLUPDATE_DIALOG = 102;
constexpr int IDC_RUN = 1000;
// The line of the main window that says what the program does.
constexpr const char kWhatItDoes[] =
    "Run reads whether the secure web directory requires SSL and records the answer for the web mail's "
    "login page. Run it again whenever SSL is required there or no longer required.";
constexpr unsigned IDM_ABOUTBOX = 0x0010;

// The `SecureAlias` text; empty when the key or value is missing.
std::string GetSecureAlias();
// True exactly when the directory's AccessSSLFlags is 8: SSL required and
// nothing else (128-bit encryption on top gives false).
bool IsSecureAliasSSL(const std::string& alias);
// Writes `SSLEnabled` "1" or "0"; false when the key cannot be opened or
// the value not written.
bool SetSSLEnabled(bool flag);

class CAboutDlg : public plat::Dialog {
 public:
  CAboutDlg() : Dialog(IDD_ABOUTBOX, plat::WindowHandle()) {}

 protected:
  std::optional<plat::DialogLayout> MakeLayout() override;
};

class CSslUpdateDlg : public plat::Dialog {
 public:
  CSslUpdateDlg() : Dialog(IDD_SSLUPDATE_DIALOG, plat::WindowHandle()) {}
  void OnRun();

 protected:
  std::optional<plat::DialogLayout> MakeLayout() override;
  bool OnInitDialog() override;
  bool OnCommand(int id, unsigned code) override;
  void OnSysCommand(unsigned id, intptr_t lParam) override;
};

class CSslUpdateApp {
 public:
  // Runs the dialog; false, so the program ends when it closes.
  bool InitInstance();
};

}  // namespace sslupdate
