/*
 * Creates two virtual directories on a web site picked from a modal list and writes the outcome to
 * the application's folder. RunWizard parses the line, and ListWebSites stores its values,
 * collects the sites' comments and opens the form only if there are some. Next hands the picked
 * text to ASTCreateVirtualWebDir, which finds the site again through findWeb. Failed automation
 * calls are remembered in a Late object, whose error stays until it is reset. The exit code
 * depends on chosen_, set by Next, and failed_, set by DoErrorHandling.
 */
#include "vdirwizard/make_virtual.h"

#include "platform/filestore.h"
#include "platform/msgbox.h"
#include "platform/webadmin.h"

namespace vdirwizard {

using plat::HRESULT;
using plat::IDispatch;
using plat::RefPtr;
using plat::Variant;

namespace {

// The numbers must agree with the control ids in the header and the 1 after dialog with
// kFormLayout. Button 2 is the standard id of Cancel. Labels 1001 and 1002 have no text here and
// get it in OnInitDialog.
const char kLayout[] =
    "dialog 1 380 210 \"Choose Web Site\"\n"
    "static -1 0 0 380 40 \"Choose a Web Site\"\n"
    "static 1001 20 52 340 30\n"
    "static 1002 20 96 80 14\n"
    "droplist 1003 100 92 260 120\n"
    "static -1 10 160 360 2\n"
    "button 1004 115 172 80 24 \"< &Back\" disabled\n"
    "default 1005 200 172 80 24 \"&Next >\"\n"
    "button 2 290 172 80 24 \"Cancel\"\n"
    "end\n";

// The text between the first two double quotes of `text`.
std::string Quoted(const std::string& text) {
  const size_t open = text.find('"');
  if (open == std::string::npos) return std::string();
  const size_t close = text.find('"', open + 1);
  // An opening quote without a closing one gives an empty value, not the rest of the line.
  if (close == std::string::npos) return std::string();
  return text.substr(open + 1, close - open - 1);
}

// Searching from the switch on is what skips the quoted values before it. The callers' flags end
// in a blank, so -v"LVWM" is not taken as the switch.
std::string QuotedAfter(const std::string& line, const char* flag) {
  const size_t at = line.find(flag);
  return at == std::string::npos ? std::string() : Quoted(line.substr(at));
}

// A setup file: one line ended by CR LF, replacing what was there. A folder
// must be named; false when the file cannot be written.
bool WriteLine(const std::string& file, const std::string& text) {
  // Lets callers pass on the empty name that VirtualFile and ErrorLogFile return for an empty
  // folder.
  if (file.empty()) return false;
  return plat::ReplaceFile(file, text + "\r\n", 0644);
}

// Late-bound calls; the error state keeps the last failure.
struct Late {
  // A later success does not clear this, so several calls can be made in a row and checked once.
  // It has to be reset before steps that should be judged on their own.
  HRESULT err = plat::S_OK;

  // A null object counts as a failed call with E_POINTER, so a chain of calls can go on after a
  // lookup that found nothing.
  Variant Call(IDispatch* object, const char* name, const std::vector<Variant>& args = {}) {
    Variant result;
    const HRESULT hr = object ? plat::InvokeByName(object, name, args, &result) : plat::E_POINTER;
    if (plat::Failed(hr)) err = hr;
    return result;
  }
  RefPtr<IDispatch> Object(IDispatch* object, const char* name, const std::vector<Variant>& args) {
    Variant v = Call(object, name, args);
    // The reference is moved out of the variant into the pointer, so it is released once.
    return RefPtr<IDispatch>::Adopt(v.DetachObject());
  }
  std::string Text(IDispatch* object, const char* name) { return Call(object, name).AsString(); }
  // Reads a configuration value through ADSI's Get, such as ServerComment or Path. Text() is for
  // properties of the object itself, such as Class or ADsPath.
  std::string Property(IDispatch* object, const char* name) { return Call(object, "Get", {name}).AsString(); }
  // ADSI keeps the value in the object's cache, and it reaches the configuration only with
  // SetInfo.
  void Put(IDispatch* object, const char* name, const Variant& value) { Call(object, "Put", {name, value}); }
};

RefPtr<plat::AdminObject> BindService(const std::string& computer, HRESULT* err) {
  RefPtr<plat::AdminObject> service;
  *err = plat::AdsGetObject("IIS://" + computer + "/W3svc", plat::kIID_IADsContainer, service.OutVoid());
  return service;
}

}  // namespace

CommandLine ParseCommandLine(const std::string& line) {
  // The computer has no switch, so it is the first quoted text of the whole line.
  return CommandLine{Quoted(line), QuotedAfter(line, "-v "), QuotedAfter(line, "-d ")};
}

Binding getBinding(const std::string& bindstr) {
  Binding b;
  const size_t p1 = bindstr.find(':');
  if (p1 == std::string::npos) {
    b.ip = bindstr;
    return b;
  }
  b.ip = bindstr.substr(0, p1);
  const size_t p2 = bindstr.find(':', p1 + 1);
  if (p2 == std::string::npos) {
    b.port = bindstr.substr(p1 + 1);
    return b;
  }
  b.port = bindstr.substr(p1 + 1, p2 - p1 - 1);
  b.host = bindstr.substr(p2 + 1);
  return b;
}

std::string VirtualFile(const std::string& directory) {
  // An empty folder must give an empty name. Otherwise the file would end up in the root of the
  // file system.
  return directory.empty() ? std::string() : directory + "/virtual.txt";
}

std::string ErrorLogFile(const std::string& directory) {
  return directory.empty() ? std::string() : directory + "/errorlog.txt";
}

// Tries the name as a site number first, so that a number wins over a comment with the same text.
// After that the sites are searched in the service's order, each by its comment and then by its
// first binding, and the first match is returned.
RefPtr<IDispatch> findWeb(const std::string& computer, const std::string& webname) {
  HRESULT err = plat::S_OK;
  RefPtr<plat::AdminObject> service = BindService(computer, &err);
  if (plat::Failed(err) || !service) return nullptr;
  Late late;
  // Sites are named by their number.
  RefPtr<IDispatch> site = late.Object(service.get(), "GetObject", {"IIsWebServer", webname});
  // The class is checked too, so that only a web site is accepted. A failure here just means that
  // there is no such number, and the search below does not look at late.err.
  if (plat::Succeeded(late.err) && site && late.Text(site.get(), "Class") == "IIsWebServer") return site;
  for (const RefPtr<plat::AdminObject>& child : service->Children()) {
    if (child->Class() != "IIsWebServer") continue;
    if (late.Property(child.get(), "ServerComment") == webname)
      return RefPtr<IDispatch>::Share(child.get());
    std::string bindings = late.Property(child.get(), "ServerBindings");
    bindings = bindings.substr(0, bindings.find(';'));
    if (bindings.empty()) continue;
    const Binding b = getBinding(bindings);
    if (webname == b.ip || webname == b.host) return RefPtr<IDispatch>::Share(child.get());
  }
  return nullptr;
}

frmMakeVirtual::frmMakeVirtual() : Dialog(kFormLayout, plat::WindowHandle()) {}

std::optional<plat::DialogLayout> frmMakeVirtual::MakeLayout() {
  std::map<unsigned, plat::DialogLayout> layouts;
  std::string error;
  if (!plat::ParseDialogLayouts(kLayout, "vdirwizard", &layouts, &error)) return std::nullopt;
  return layouts[kFormLayout];
}

void frmMakeVirtual::ListWebSites(const std::string& computer, const std::string& name,
                                  const std::string& directory) {
  computer_ = computer;
  name_ = name;
  directory_ = directory;
  // Clears the result of an earlier call, since Done() reports on the latest one.
  sites_.clear();
  chosen_ = failed_ = false;
  HRESULT err = plat::S_OK;
  RefPtr<plat::AdminObject> service = BindService(computer, &err);
  // With nothing to choose the report's "Setup will now terminate" holds:
  // no empty form follows it.
  if (plat::Failed(err) || !service) {
    DoErrorHandling("Unable to open: IIS://" + computer + "/w3svc. Verify IIS install.");
    return;
  }
  Late late;
  // The service can hold children other than web sites, so they are filtered by class.
  for (const RefPtr<plat::AdminObject>& child : service->Children())
    if (late.Text(child.get(), "Class") == "IIsWebServer")
      sites_.push_back(late.Property(child.get(), "ServerComment"));
  if (sites_.empty()) {
    DoErrorHandling("No Web Sites were found in IIS. Create a Default Web Site and reinstall.");
    return;
  }
  // Returns when Next or Cancel has ended the dialog. By then the directories have been made or
  // the errors reported.
  DoModal();
  if (IsCreated()) DestroyWindow();
}

bool frmMakeVirtual::OnInitDialog() {
  auto* list = ItemAs<plat::ComboBox>(IDC_WEBSITES);
  if (list) {
    for (size_t i = 0; i < sites_.size(); ++i) {
      const int index = list->AddString(sites_[i]);
      // Ties the entry to its position in sites_, using the index that AddString returned.
      list->SetItemData(index, i);
      list->SetText(list->GetLBText(0));
    }
    if (list->GetCount() > 0) list->SetCurSel(0);
  }
  SetItemText(IDC_LABEL1, "Select the web site to which you would like the Lumivox virtual directory to be added:");
  SetItemText(IDC_LABEL2, "Web Site:");
  if (plat::ToolTip* tips = CreateToolTip()) tips->AddTool(IDC_WEBSITES, "Select Web Site name here");
  CenterWindow();
  return true;
}

// Handles a click on Next. OnOK leads to the same method, so confirming the dialog does the same.
bool frmMakeVirtual::OnCommand(int id, unsigned code) {
  if (id == IDC_NEXT && code == plat::BN_CLICKED) {
    Next_Click();
    return true;
  }
  return Dialog::OnCommand(id, code);
}

void frmMakeVirtual::Next_Click() {
  auto* list = ItemAs<plat::ComboBox>(IDC_WEBSITES);
  // Returns without ending the dialog, so the user can choose and try again.
  if (!list || list->GetCurSel() < 0) {
    plat::ShowMessageBox("No Web Site selected - please try again.", kCaption, plat::MB_OK, handle());
    return;
  }
  const std::string site = list->GetLBText(list->GetCurSel());
  ShowWindow(plat::SW_HIDE);
  // Only says that a site was picked. Failures while creating are recorded in failed_, and Done()
  // needs both to be right.
  chosen_ = true;
  ASTCreateVirtualWebDir(computer_, site, name_, directory_);
  EndDialog(plat::IDOK);
}

void frmMakeVirtual::Cancel_Click() { EndDialog(plat::IDCANCEL); }

// Handles the two directories one after the other, and trouble with the first does not stop the
// second. Only a missing site or root ends the work early, since neither directory can be made
// then.
void frmMakeVirtual::ASTCreateVirtualWebDir(const std::string& ComputerName, const std::string& WebSiteName,
                                            const std::string& DirName, const std::string& DirPath) {
  RefPtr<IDispatch> site = findWeb(ComputerName, WebSiteName);
  if (!site) {
    DoErrorHandling("Unable to find " + WebSiteName + " on " + ComputerName);
    return;
  }
  Late late;
  const std::string sitePath = late.Text(site.get(), "ADsPath");
  RefPtr<IDispatch> root = late.Object(site.get(), "GetObject", {"IIsWebVirtualDir", "Root"});
  // One check covers both calls above, because the error of either one is kept.
  if (plat::Failed(late.err) || !root) {
    DoErrorHandling("Unable to access root for " + sitePath);
    return;
  }
  const std::string rootPath = late.Text(root.get(), "ADsPath");

  // The application's directory.
  RefPtr<IDispatch> vdir = late.Object(root.get(), "Create", {"IIsWebVirtualDir", DirName});
  if (plat::Failed(late.err) || !vdir) {
    // The site is recorded even if the directory was not created, because the uninstaller needs
    // its path for whatever is there.
    Printmsg(sitePath);
    // An existing directory is reported without setting failed_, so a second run can still end
    // with 0.
    if (late.err == plat::E_ADS_OBJECT_EXISTS)
      Existing(root.get(), rootPath, DirName);
    else
      DoErrorHandling("Unable to create " + rootPath + "/" + DirName + ".The virtual root may already exist");
  } else {
    late.Put(vdir.get(), "AccessExecute", true);
    late.Put(vdir.get(), "Path", DirPath);
    // If either value was refused, nothing is saved for this directory: AppCreate and SetInfo are
    // skipped.
    if (plat::Failed(late.err)) {
      DoErrorHandling("Unable to bind path " + DirPath + " to " + rootPath + "/" + DirName + ". Path may be invalid.");
    } else {
      late.Call(vdir.get(), "AppCreate", {true});
      // Writes the cached values to the configuration, so it has to come after the Puts.
      late.Call(vdir.get(), "SetInfo");
      if (plat::Failed(late.err)) DoErrorHandling("Unable to save configuration for " + rootPath + "/" + DirName + ".");
      Printmsg(sitePath);
    }
  }
  // Without this reset an error from the first directory would make the second look failed even
  // when its Create succeeded.
  late.err = plat::S_OK;

  // The secure directory beside it.
  // No folder named, no folder to serve.
  const std::string securePath = DirPath.empty() ? std::string() : DirPath + "/" + kSecureAlias;
  RefPtr<IDispatch> sdir = late.Object(root.get(), "Create", {"IIsWebVirtualDir", kSecureAlias});
  if (plat::Failed(late.err) || !sdir) {
    if (late.err == plat::E_ADS_OBJECT_EXISTS)
      Existing(root.get(), rootPath, kSecureAlias);
    else
      DoErrorHandling("Unable to create " + rootPath + "/LVWSecure.  The virtual root may already exist");
  } else {
    late.Put(sdir.get(), "AccessExecute", true);
    late.Put(sdir.get(), "Path", securePath);
    if (plat::Failed(late.err)) {
      DoErrorHandling("Unable to bind path " + DirPath + " to " + rootPath + "/LVWSecure. Path may be invalid.");
    } else {
      late.Call(sdir.get(), "AppCreate", {true});
      late.Call(sdir.get(), "SetInfo");
      if (plat::Failed(late.err)) DoErrorHandling("Unable to save configuration for " + rootPath + "/LVWSecure.");
      // Writes the same line as before. The file is replaced, not extended, so it still holds one
      // path.
      Printmsg(sitePath);
    }
  }
}

void frmMakeVirtual::Existing(IDispatch* root, const std::string& rootPath, const std::string& name) {
  // Uses an error state of its own, so a failed lookup here does not touch the caller's. If the
  // path cannot be read, the box just leaves out the "serving" part.
  Late late;
  RefPtr<IDispatch> dir = late.Object(root, "GetObject", {"IIsWebVirtualDir", name});
  const std::string path = dir ? late.Property(dir.get(), "Path") : std::string();
  plat::ShowMessageBox(rootPath + "/" + name + " already exists" + (path.empty() ? "" : ", serving " + path) +
                           ": setup left it as it is.",
                       kCaption, plat::MB_OK | plat::MB_ICONINFORMATION);
}

// Can run twice in one pass, once for each directory. The log then holds only the last error,
// while the boxes show both, and failed_ stays set until the next ListWebSites.
void frmMakeVirtual::DoErrorHandling(const std::string& theError) {
  failed_ = true;
  // The box names the error too: the log may be missed, or not writable.
  const std::string file = ErrorLogFile(directory_);
  if (WriteLine(file, theError)) {
    plat::ShowMessageBox("Setup is unable to create the Virtual Directory. An error log has been generated at: " +
                             file + "\n\n" + theError,
                         kCaption, plat::MB_OK | plat::MB_ICONSTOP);
  } else {
    plat::ShowMessageBox("Setup is unable to create the Virtual Directory.\n\n" + theError + "\n\n" +
                             (file.empty() ? std::string("No folder for the error log was given (-d).")
                                           : "The error log could not be written at: " + file),
                         kCaption, plat::MB_OK | plat::MB_ICONSTOP);
  }
  plat::ShowMessageBox("Setup will now terminate. Please complete installation manually.", kCaption, plat::MB_OK);
}

void frmMakeVirtual::Printmsg(const std::string& Message) { WriteLine(VirtualFile(directory_), Message); }

int RunWizard(const std::string& commandLine) {
  const CommandLine line = ParseCommandLine(commandLine);
  frmMakeVirtual form;
  form.ListWebSites(line.computer, line.name, line.directory);
  // Cancelling also gives 1, because no site was chosen.
  return form.Done() ? 0 : 1;
}

}  // namespace vdirwizard
