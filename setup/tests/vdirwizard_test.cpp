// The virtual directory wizard: its command line, the site it finds, and a
// whole run through its form against the configuration store.
#include "vdirwizard/make_virtual.h"

#include "tests/setup_fixture.h"

namespace {

using namespace vdirwizard;
using plat::DialogDriver;
using plat_test::ReadFile;

// Report() builds the first message box's text from this, adding the log's path directly, so the
// blank at the end is part of the text.
const char kCreateFailed[] = "Setup is unable to create the Virtual Directory. An error log has been generated at: ";
const char kTerminate[] = "Setup will now terminate. Please complete installation manually.";

// The quotes delimit a value and the switches only say where to begin looking. With -v LVWM -d
// "/opt" the first quoted text from -v on is /opt, so the name becomes /opt as well as the
// directory. In localhost -v"LVWM" no switch matches, because the parser looks for "-v " with its
// blank, and the computer becomes LVWM as the first quoted text of the line.
TEST(VdirwizardCommandLine, EachValueIsTheFirstQuotedTextFromItsSwitchOn) {
  const struct {
    const char* line;
    CommandLine want;
  } cases[] = {
      {"\"localhost\" -v \"LVWM\" -d \"/opt/lv wm\"", {"localhost", "LVWM", "/opt/lv wm"}},
      {"\"localhost\" -d \"/opt/lvwm\"", {"localhost", "", "/opt/lvwm"}},
      {"-d \"/opt/lvwm\" -v \"LVWM\"", {"/opt/lvwm", "LVWM", "/opt/lvwm"}},
      {"\"localhost\" -v LVWM -d \"/opt\"", {"localhost", "/opt", "/opt"}},
      {"\"localhost\" -v \"LVWM", {"localhost", "", ""}},
      {"localhost -v\"LVWM\"", {"LVWM", "", ""}},
      {"", {"", "", ""}},
  };
  for (const auto& c : cases) {
    const CommandLine got = ParseCommandLine(c.line);
    EXPECT_EQ(got.computer, c.want.computer) << c.line;
    EXPECT_EQ(got.name, c.want.name) << c.line;
    EXPECT_EQ(got.directory, c.want.directory) << c.line;
  }
}

// An address in brackets is not treated specially. "[::1]:80:h" has its first colons at positions
// 1 and 2, which gives the ip "[", an empty port, and the rest, "1]:80:h", as the host.
TEST(VdirwizardBinding, SplitsAtTheFirstTwoColons) {
  const struct {
    const char* text;
    Binding want;
  } cases[] = {
      {"10.0.0.5:80:www.example.com", {"10.0.0.5", "80", "www.example.com"}},
      {":8080:", {"", "8080", ""}},
      {"[::1]:80:h", {"[", "", "1]:80:h"}},
      {"10.0.0.5:80", {"10.0.0.5", "80", ""}},
      {"name", {"name", "", ""}},
  };
  for (const auto& c : cases) {
    const Binding b = getBinding(c.text);
    EXPECT_EQ(b.ip, c.want.ip) << c.text;
    EXPECT_EQ(b.port, c.want.port) << c.text;
    EXPECT_EQ(b.host, c.want.host) << c.text;
  }
}

// Drives the real form through driver_ while the message boxes are collected in boxes_. Sites and
// directories come from the base fixture's helpers.
class VdirwizardTest : public setup_test::SetupTest {
 protected:
  // Runs the wizard on `line` with the form's steps; `code` is what it ends with.
  void Run(const std::string& line, std::vector<DialogDriver::Step> steps, int code = 0) {
    // The form is modal, so RunWizard returns only after it has closed. The steps must therefore
    // be queued before the call.
    for (auto& s : steps) driver_.Then(std::move(s));
    EXPECT_EQ(RunWizard(line), code);
    EXPECT_TRUE(driver_.StepsDone());
    EXPECT_EQ(driver_.GaveUp(), 0);
  }
  // Builds the line as the installer gives it. The folder is quoted because the parser finds no
  // value without quotes.
  std::string Line(const std::string& name = "LVWM") const {
    return "\"localhost\" -v \"" + name + "\" -d \"" + folder_.path() + "\"";
  }
  // The index counts from 0 in the order the sites are listed, so Pick(1) takes the second site.
  // The step also clicks Next, which ends the form.
  static DialogDriver::Step Pick(int index) {
    return [index](plat::Dialog& d) {
      ASSERT_TRUE(DialogDriver::PickComboItem(d, IDC_WEBSITES, index)) << DialogDriver::Describe(d);
      ASSERT_TRUE(DialogDriver::Click(d, IDC_NEXT));
    };
  }
  // Checks the log on disk as well as returning the two expected box texts in order. Each error
  // replaces the log, so call this after the run it belongs to and before the next one.
  std::vector<std::string> Report(const std::string& error) const {
    EXPECT_EQ(ReadFile(ErrorLogFile(folder_.path())), error + "\r\n");
    return {kCreateFailed + ErrorLogFile(folder_.path()) + "\n\n" + error, kTerminate};
  }
  DialogDriver driver_;
};

TEST_F(VdirwizardTest, FindsASiteByNumberCommentOrTheFirstBindingsAddressOrHostName) {
  AddSite(1, "Default Web Site", ":80:");
  AddSite(2, "Mail", "10.0.0.5:80:mail.example.com;10.0.0.6:80:second.example.com");
  AddSite(3, "Intranet", ":8080:intranet");
  const struct {
    const char* name;
    const char* site;  // "" for none
  } cases[] = {
      {"2", "IIS://localhost/W3SVC/2"},
      {"Intranet", "IIS://localhost/W3SVC/3"},
      {"10.0.0.5", "IIS://localhost/W3SVC/2"},
      {"mail.example.com", "IIS://localhost/W3SVC/2"},
      {"intranet", "IIS://localhost/W3SVC/3"},
      {"second.example.com", ""},
      {"80", ""},
      {"mail", ""},
      {"4", ""},
  };
  for (const auto& c : cases) {
    plat::RefPtr<plat::IDispatch> site = findWeb("localhost", c.name);
    // Stays unset when no site was found, and then reads as the empty string that the cases use
    // for none.
    plat::Variant path;
    if (site) plat::InvokeByName(site.get(), "ADsPath", {}, &path);
    EXPECT_EQ(path.AsString(), c.site) << c.name;
  }
  // Site 1 exists, but the computer's name has to match before a site is looked for.
  EXPECT_FALSE(findWeb("elsewhere.example.com", "1"));
}

TEST_F(VdirwizardTest, NextCreatesBothDirectoriesOnTheChosenSiteAndRecordsItsPath) {
  AddSite(1, "Default Web Site");
  AddSite(2, "Mail");
  // The first step only inspects the form and leaves it open. Pick(1) then chooses Mail and goes
  // on.
  Run(Line(), {[](plat::Dialog& d) {
                 EXPECT_EQ(d.caption(), "Choose Web Site");
                 EXPECT_EQ(d.ItemText(IDC_LABEL1),
                           "Select the web site to which you would like the Lumivox virtual directory to be added:");
                 EXPECT_EQ(d.ItemText(IDC_LABEL2), "Web Site:");
                 auto* list = d.ItemAs<plat::ComboBox>(IDC_WEBSITES);
                 ASSERT_TRUE(list);
                 EXPECT_FALSE(list->hasEdit());
                 ASSERT_EQ(list->GetCount(), 2);
                 EXPECT_EQ(list->GetLBText(1), "Mail");
                 // The item data is the position in the list of sites, from 0, not the site's
                 // number: Mail is site 2 and carries 1.
                 EXPECT_EQ(list->GetItemData(1), 1u);
                 EXPECT_EQ(list->GetCurSel(), 0);
                 EXPECT_FALSE(d.Item(IDC_BACK)->enabled());
                 EXPECT_EQ(d.DefaultId(), IDC_NEXT);
               },
               Pick(1)});
  EXPECT_TRUE(BoxTexts().empty());
  // The file holds the path of the site, not of either directory, and ends in CR LF.
  EXPECT_EQ(ReadFile(VirtualFile(folder_.path())), "IIS://localhost/W3SVC/2\r\n");
  EXPECT_FALSE(std::filesystem::exists(ErrorLogFile(folder_.path())));
  EXPECT_FALSE(Dir(1, "LVWM"));

  const struct {
    const char* alias;
    std::string path;
  } dirs[] = {{"LVWM", folder_.path()}, {"LVWSecure", folder_.path() + "/LVWSecure"}};
  for (const auto& d : dirs) {
    auto key = Dir(2, d.alias);
    ASSERT_TRUE(key) << d.alias;
    EXPECT_EQ(key->QueryString("KeyType"), std::string("IIsWebVirtualDir"));
    EXPECT_EQ(key->QueryString("Path"), d.path);
    // Read from the site's root, execute from the wizard.
    EXPECT_EQ(key->QueryDword("AccessFlags"), plat::kAccessRead | plat::kAccessExecute);
    // AppRoot and AppIsolated come from AppCreate. Its argument true asks for an application
    // inside the server's process, which is isolation 0.
    EXPECT_EQ(key->QueryString("AppRoot"), "/LM/W3SVC/2/Root/" + std::string(d.alias));
    EXPECT_EQ(key->QueryDword("AppIsolated"), 0u);
    // Nothing sets SSL here.
    EXPECT_FALSE(key->Query("AccessSSLFlags"));
  }
}

// A directory that exists does not count as a failure: the exit code stays 0, no log is written,
// and the box has the information icon instead of the stop icon.
TEST_F(VdirwizardTest, ARerunSaysPlainlyWhatIsThereAlreadyAndStillRecordsTheSiteAndMakesTheSecureOne) {
  AddSite(1, "Default Web Site");
  AddDir(1, "LVWM", "/opt/old");
  Run(Line(), {Pick(0)});
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"IIS://localhost/W3SVC/1/Root/LVWM already exists, serving /opt/old: "
                                                 "setup left it as it is."});
  EXPECT_EQ(boxes_->Boxes()[0].style, plat::MB_OK | plat::MB_ICONINFORMATION);
  EXPECT_FALSE(std::filesystem::exists(ErrorLogFile(folder_.path())));
  EXPECT_EQ(ReadFile(VirtualFile(folder_.path())), "IIS://localhost/W3SVC/1\r\n");
  EXPECT_EQ(Dir(1, "LVWM")->QueryString("Path"), std::string("/opt/old"));
  ASSERT_TRUE(Dir(1, "LVWSecure"));

  // Both there: nothing to do, and the wizard says so for each.
  boxes_->Clear();
  // The same line and choice again. The first run made LVWSecure, so now both directories are
  // reported, in the order in which they are tried.
  Run(Line(), {Pick(0)});
  EXPECT_EQ(BoxTexts(),
            (std::vector<std::string>{
                "IIS://localhost/W3SVC/1/Root/LVWM already exists, serving /opt/old: setup left it as it is.",
                "IIS://localhost/W3SVC/1/Root/LVWSecure already exists, serving " + folder_.path() +
                    "/LVWSecure: setup left it as it is."}));
  EXPECT_FALSE(std::filesystem::exists(ErrorLogFile(folder_.path())));
}

// Without -v the name is empty, so the path in the error ends in "Root/" followed directly by the
// full stop. The exit code is 1 although the secure directory was made, because one failure is
// enough.
TEST_F(VdirwizardTest, WithoutANameTheServerRefusesTheDirectoryAndTheSecureOneIsStillMade) {
  AddSite(1, "Default Web Site");
  Run("\"localhost\" -d \"" + folder_.path() + "\"", {Pick(0)}, 1);
  EXPECT_EQ(BoxTexts(), Report("Unable to create IIS://localhost/W3SVC/1/Root/.The virtual root may already exist"));
  EXPECT_TRUE(Dir(1, "LVWSecure"));
}

TEST_F(VdirwizardTest, ANameThatWouldReachAnotherKeyIsRefusedLikeAnyBadName) {
  AddSite(1, "Default Web Site");
  AddDir(1, "other", "/srv/other");
  // The name holds a single backslash, which in the registry would lead to a key LVWM below the
  // existing key other.
  Run(Line("other\\LVWM"), {Pick(0)}, 1);
  EXPECT_EQ(BoxTexts().size(), 2u);
  EXPECT_FALSE(Dir(1, "other\\LVWM"));
  EXPECT_TRUE(Dir(1, "other")->SubKeyNames().empty());
}

TEST_F(VdirwizardTest, WithNoSiteToChooseTheReportEndsTheWizardAndNoFormFollows) {
  // An empty web server, and none at all.
  EmptyService();
  // No steps are queued because ListWebSites returns before it opens the form.
  Run(Line(), {}, 1);
  EXPECT_EQ(BoxTexts(), Report("No Web Sites were found in IIS. Create a Default Web Site and reinstall."));
  // The site's path is written only while directories are being created, and this run never gets
  // that far.
  EXPECT_FALSE(std::filesystem::exists(VirtualFile(folder_.path())));
  EXPECT_TRUE(plat::RegKey::Open(plat::Hive::kLocalMachine, ServiceKey())->SubKeyNames().empty());

  boxes_->Clear();
  Run("\"otherhost\" -v \"LVWM\" -d \"" + folder_.path() + "\"", {}, 1);
  EXPECT_EQ(BoxTexts(), Report("Unable to open: IIS://otherhost/w3svc. Verify IIS install."));
}

TEST_F(VdirwizardTest, CancelMakesNothing) {
  AddSite(1, "Default Web Site");
  // The exit code is 1 without any error: no site was chosen, so Done() is false, and nothing is
  // reported or logged.
  Run(Line(), {[](plat::Dialog& d) { DialogDriver::Click(d, plat::IDCANCEL); }}, 1);
  EXPECT_TRUE(BoxTexts().empty());
  EXPECT_FALSE(Dir(1, "LVWM"));
  EXPECT_FALSE(Dir(1, "LVWSecure"));
  EXPECT_FALSE(std::filesystem::exists(VirtualFile(folder_.path())));
}

// The first folder does not exist, so writing the log fails. The second is empty, so there is no
// file name to write to. Either way the box must carry the error itself and the reason why there
// is no log.
TEST_F(VdirwizardTest, AReportWhoseLogCannotBeWrittenStillNamesTheError) {
  const std::string error = "Unable to open: IIS://otherhost/w3svc. Verify IIS install.";
  const struct {
    std::string dir, why;
  } cases[] = {
      {folder_ / "missing", "The error log could not be written at: " + ErrorLogFile(folder_ / "missing")},
      {"", "No folder for the error log was given (-d)."},
  };
  for (const auto& c : cases) {
    boxes_->Clear();
    vdirwizard::frmMakeVirtual form;
    form.ListWebSites("otherhost", "LVWM", c.dir);
    EXPECT_FALSE(form.Done());
    EXPECT_EQ(BoxTexts(),
              (std::vector<std::string>{"Setup is unable to create the Virtual Directory.\n\n" + error + "\n\n" + c.why,
                                        kTerminate}))
        << c.dir;
  }
  EXPECT_EQ(driver_.GaveUp(), 0);
}

TEST_F(VdirwizardTest, ASiteThatVanishesBeforeNextIsReportedByName) {
  AddSite(1, "Default Web Site");
  Run(Line(), {[](plat::Dialog& d) {
        // Root lies below the site's key, so it is deleted first. The form already holds the
        // site's comment in its list, so Next still passes on a name that findWeb can no longer
        // find.
        ASSERT_TRUE(plat::RegKey::DeleteKey(plat::Hive::kLocalMachine, ServiceKey("\\1\\Root")));
        ASSERT_TRUE(plat::RegKey::DeleteKey(plat::Hive::kLocalMachine, ServiceKey("\\1")));
        DialogDriver::Click(d, IDC_NEXT);
      }},
      1);
  EXPECT_EQ(BoxTexts(), Report("Unable to find Default Web Site on localhost"));
}

}  // namespace
