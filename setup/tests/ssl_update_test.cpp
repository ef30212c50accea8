// The SSL setting update program: what Run records from the secure
// directory's flags, and its dialog.
#include "CLVWMRegUpdate/ssl_update.h"

#include "tests/setup_fixture.h"

namespace {

using namespace sslupdate;
using plat::DialogDriver;

// Both texts repeat the literals in OnRun and must change together with them.
const char kUpdated[] = "Lumivox Pellune : Registry entry successfully updated.";
const char kFailed[] = "Lumivox Pellune : Failed to update registry.";

class SslUpdateTest : public setup_test::SetupTest {
 protected:
  // Leaves out the secure directory, so each test decides whether it exists and with which flags.
  // One test also calls this again to restore the starting state.
  void SetUp() override {
    AddSite(1, "Default Web Site");
    Mirandel()->SetString("SecureAlias", "LVWSecure");
  }
  static std::optional<plat::RegKey> Mirandel() {
    // Create also brings back a deleted key, so a test that needs the key to stay missing must not
    // call this or SslEnabled before its check.
    return plat::RegKey::Create(plat::Hive::kLocalMachine, kMirandelKey);
  }
  static std::optional<plat::RegValue> SslEnabled() { return Mirandel()->Query("SSLEnabled"); }
  // Runs the dialog and clicks Run once.
  void ClickRun() {
    // The step is queued before InitInstance, which does not return until the dialog closes. The
    // second click is on Close; without it the dialog would stay open.
    driver_.Then([](plat::Dialog& d) {
      DialogDriver::Click(d, IDC_RUN);
      DialogDriver::Click(d, plat::IDCANCEL);
    });
    CSslUpdateApp app;
    EXPECT_FALSE(app.InitInstance());
    EXPECT_TRUE(driver_.StepsDone());
  }
  DialogDriver driver_;
};

TEST_F(SslUpdateTest, OnlyARequirementOfSslAloneTurnsTheSslLoginOn) {
  const struct {
    uint32_t flags;  // 0: not set
    const char* want;
  } cases[] = {
      {plat::kAccessSSL, "1"},
      {plat::kAccessSSL | plat::kAccessSSL128, "0"},
      {plat::kAccessSSL128, "0"},
      {plat::kAccessSSL | 32, "0"},
      {0, "0"},
  };
  for (const auto& c : cases) {
    // AddDir writes AccessSSLFlags only when it is not zero. Without this deletion the last case
    // would inherit the flags 8 | 32 = 40 from the case before it and no longer test an unset
    // value.
    plat::RegKey::DeleteKey(plat::Hive::kLocalMachine, ServiceKey("\\1\\Root\\LVWSecure"));
    AddDir(1, "LVWSecure", "/opt/lvwm/LVWSecure", c.flags);
    // The boxes add up over the loop, and each case expects just its own.
    boxes_->Clear();
    ClickRun();
    auto value = SslEnabled();
    ASSERT_TRUE(value) << c.flags;
    // The type is checked as well as the text, since SetSSLEnabled writes an expandable string.
    EXPECT_EQ(value->type, plat::REG_EXPAND_SZ);
    EXPECT_EQ(value->text, c.want) << c.flags;
    EXPECT_EQ(BoxTexts(), std::vector<std::string>{kUpdated}) << c.flags;
  }
}

TEST_F(SslUpdateTest, RunningTwiceWritesTheSameValueAndReportsSuccessBothTimes) {
  AddDir(1, "LVWSecure", "/opt/lvwm/LVWSecure", plat::kAccessSSL);
  ClickRun();
  ClickRun();
  EXPECT_EQ(SslEnabled()->text, "1");
  // The boxes are not cleared between the runs, so one success text from each is expected.
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{kUpdated, kUpdated}));
}

TEST_F(SslUpdateTest, AnAliasNotFoundIsShownAndRecordedAsNoSsl) {
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> boxes;
  } cases[] = {
      {"no secure directory", [] {}, {"Unable to locate secure directory alias : LVWSecure", kUpdated}},
      {"no SecureAlias", [] { Mirandel()->DeleteValue("SecureAlias"); },
       {"Unable to locate secure directory alias : ", kUpdated}},
      {"an alias that would reach another key", [] { Mirandel()->SetString("SecureAlias", "..\\1"); },
       {"Unable to locate secure directory alias : ..\\1", kUpdated}},
      {"no site 1",
       [] {
         // The child key goes before its parent, so the order also suits a store that refuses to
         // delete a key with subkeys.
         plat::RegKey::DeleteKey(plat::Hive::kLocalMachine, ServiceKey("\\1\\Root"));
         plat::RegKey::DeleteKey(plat::Hive::kLocalMachine, ServiceKey("\\1"));
       },
       {kUpdated}},
  };
  for (const auto& c : cases) {
    // Undoes what the case before changed: the alias may be deleted or altered.
    SetUp();
    // Starts from "1", so the "0" expected below can only come from this run.
    Mirandel()->SetExpandString("SSLEnabled", "1");
    c.arrange();
    boxes_->Clear();
    ClickRun();
    EXPECT_EQ(BoxTexts(), c.boxes) << c.what;
    EXPECT_EQ(SslEnabled()->text, "0") << c.what;
  }
}

TEST_F(SslUpdateTest, TheAliasIsLookedUpByItsFirst49Characters) {
  const std::string alias(60, 's');
  Mirandel()->SetString("SecureAlias", alias);
  // The directory bears the 49-character name, so a lookup by all 60 characters would miss it and
  // give false.
  AddDir(1, alias.substr(0, 49), "/opt/s", plat::kAccessSSL);
  EXPECT_TRUE(IsSecureAliasSSL(alias));
}

TEST_F(SslUpdateTest, AMissingSettingsKeyFailsTheUpdate) {
  plat::RegKey::DeleteKey(plat::Hive::kLocalMachine, kMirandelKey);
  // The directory exists and requires SSL, so the failure comes from the missing settings key
  // alone.
  AddDir(1, "LVWSecure", "/opt/lvwm/LVWSecure", plat::kAccessSSL);
  ClickRun();
  // The alias went with the key.
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{"Unable to locate secure directory alias : ", kFailed}));
  // Opened directly, because Mirandel() would create the key and hide whether Run had done so.
  EXPECT_FALSE(plat::RegKey::Open(plat::Hive::kLocalMachine, kMirandelKey));
}

TEST_F(SslUpdateTest, TheDialogSaysWhatRunDoesAndHasRunCloseAndAnAboutBoxOnItsSystemMenu) {
  bool aboutShown = false;
  // This step is still running when the second one starts: choosing the menu item opens the About
  // box, whose own modal loop takes the next step. That is why aboutShown is already true once
  // ChooseMenuItem returns.
  driver_.Then([&](plat::Dialog& d) {
    EXPECT_EQ(d.caption(), "Lumivox Pellune SSL Update");
    bool saysWhat = false;
    for (const auto& c : d.Controls()) saysWhat |= c->text() == kWhatItDoes;
    EXPECT_TRUE(saysWhat) << DialogDriver::Describe(d);
    EXPECT_EQ(d.DefaultId(), IDC_RUN);
    EXPECT_EQ(d.ItemText(IDC_RUN), "Run");
    EXPECT_EQ(d.ItemText(plat::IDCANCEL), "Close");
    plat::Menu* menu = DialogDriver::OpenSystemMenu(d);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->GetItemText(IDM_ABOUTBOX, plat::MF_BYCOMMAND), "&About CLVWMRegUpdate...");
    ASSERT_TRUE(DialogDriver::ChooseMenuItem(d, IDM_ABOUTBOX));
    EXPECT_TRUE(aboutShown);
    // Closing the About box must leave the main dialog open.
    EXPECT_FALSE(d.Ended());
    DialogDriver::CloseBox(d);
  });
  driver_.Then([&](plat::Dialog& about) {
    aboutShown = true;
    EXPECT_EQ(about.layoutId(), IDD_ABOUTBOX);
    EXPECT_EQ(about.caption(), "About CLVWMRegUpdate");
    bool hasVersion = false;
    for (const auto& c : about.Controls()) hasVersion |= c->text() == "CLVWMRegUpdate Version 1.0";
    EXPECT_TRUE(hasVersion);
    DialogDriver::PressEnter(about);
  });
  CSslUpdateApp app;
  EXPECT_FALSE(app.InitInstance());
  EXPECT_TRUE(driver_.StepsDone());
  EXPECT_EQ(driver_.GaveUp(), 0);
  EXPECT_EQ(boxes_->Count(), 0u);
  // Run was never clicked, so opening and closing the dialog must neither show a box nor write the
  // value.
  EXPECT_FALSE(SslEnabled());
}

}  // namespace
