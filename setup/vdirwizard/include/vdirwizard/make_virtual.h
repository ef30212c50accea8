// vdirwizard: creates the web mail application's virtual directory and the
// secure directory "LVWSecure" on a web site the user chooses, and leaves
// "virtual.txt" (the site's path, for the uninstaller) and "errorlog.txt"
// (the last error) in the application's folder.
//
// Every step runs on after an error, as the installer expects: an error is
// remembered in the error state and only the steps that look at it react.
#pragma once

#include <string>
#include <vector>

#include "platform/automation.h"
#include "platform/dialog.h"

namespace vdirwizard {

constexpr const char kCaption[] = "vdirwizard";
constexpr const char kSecureAlias[] = "LVWSecure";

// Control ids of the form.
enum : int { IDC_LABEL1 = 1001, IDC_LABEL2 = 1002, IDC_WEBSITES = 1003, IDC_BACK = 1004, IDC_NEXT = 1005 };
constexpr unsigned kFormLayout = 1;

// The command line: `"computer" -v "name" -d "folder"`, each value the text
// between the first two double quotes (from the switch on, for -v and -d);
// empty when its switch or quotes are missing.
struct CommandLine {
  std::string computer, name, directory;
};
CommandLine ParseCommandLine(const std::string& line);

// The pieces of a binding "ip:port:hostname".
struct Binding {
  std::string ip, port, host;
};
Binding getBinding(const std::string& bindstr);

// The setup files of the folder given with -d.
std::string VirtualFile(const std::string& directory);
std::string ErrorLogFile(const std::string& directory);

class frmMakeVirtual : public plat::Dialog {
 public:
  frmMakeVirtual();

  // Fills the list of web sites, shows the form modally and unloads it.
  void ListWebSites(const std::string& computer, const std::string& name, const std::string& directory);

  void ASTCreateVirtualWebDir(const std::string& ComputerName, const std::string& WebSiteName,
                              const std::string& DirName, const std::string& DirPath);
  void DoErrorHandling(const std::string& theError);
  void Printmsg(const std::string& Message);

  void Next_Click();
  void Cancel_Click();

 protected:
  std::optional<plat::DialogLayout> MakeLayout() override;
  bool OnInitDialog() override;
  void OnOK() override { Next_Click(); }
  void OnCancel() override { Cancel_Click(); }
  bool OnCommand(int id, unsigned code) override;

 private:
  std::string computer_, name_, directory_;
  std::vector<std::string> sites_;  // server comments, in the service's order
};

// The web site of that number, server comment, first binding's IP address
// or host name; null when none.
plat::RefPtr<plat::IDispatch> findWeb(const std::string& computer, const std::string& webname);

// The program: parses the line and runs the form.
int RunWizard(const std::string& commandLine);

}  // namespace vdirwizard
