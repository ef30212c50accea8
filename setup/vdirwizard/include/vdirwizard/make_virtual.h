// vdirwizard: creates the web mail application's virtual directory and the
// secure directory "LVWSecure" on a web site the user chooses, and leaves
// "virtual.txt" (the site's path, for the uninstaller) and "errorlog.txt"
// (the last error) in the application's folder.
//
// Every step runs on after an error, as the installer expects: an error is
// remembered in the error state and only the steps that look at it react.
// Without a web site to choose the wizard ends after its report instead of
// showing an empty form; a directory that is there already is said to be so
// and left as it is.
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

  // Fills the list of web sites, shows the form modally (when there is a
  // site to choose) and unloads it.
  void ListWebSites(const std::string& computer, const std::string& name, const std::string& directory);
  // After ListWebSites: both directories are on the chosen site (made now
  // or there before).
  bool Done() const { return chosen_ && !failed_; }

  void ASTCreateVirtualWebDir(const std::string& ComputerName, const std::string& WebSiteName,
                              const std::string& DirName, const std::string& DirPath);
  void DoErrorHandling(const std::string& theError);
  // Says that the directory `name` under the root is there already.
  void Existing(plat::IDispatch* root, const std::string& rootPath, const std::string& name);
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
  bool chosen_ = false, failed_ = false;
};

// The web site of that number, server comment, first binding's IP address
// or host name; null when none.
plat::RefPtr<plat::IDispatch> findWeb(const std::string& computer, const std::string& webname);

// The program: parses the line and runs the form; 0 when both directories
// are on the chosen site, 1 otherwise.
int RunWizard(const std::string& commandLine);

}  // namespace vdirwizard
