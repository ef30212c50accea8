/*
 * Checks the logon dialog from preset members through typing to the values left after DoModal. The
 * fixture installs a simple password translation and records what it is given, so the tests can
 * tell typed from translated text. A counting session shows whether the suspend and resume calls
 * balance. Members and the registry value are set before DoModal, then the queued driver steps
 * inspect and operate the open dialog.
 */
#include "mail/dialogs/logon_dlg.h"
#include "platform/process_resources.h"

#include "mail/dialogs/timed_message_dlg.h"

#include <cctype>

#include "mail/dialogs/tests/dialog_fixture.h"
#include "platform/registry.h"

using plat::Dialog;
using plat::DialogDriver;

namespace {

// Keeps a balance instead of two counters: 1 while one dialog holds idle work back, 0 once it has
// let go.
class CountingSession : public IdleSuspender {
 public:
  void SuspendIdle() override { ++suspended; }
  void ResumeIdle() override { --suspended; }
  int suspended = 0;
};

class LogonDlgTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    // A stand-in translation: upper case, letters shifted by one.
    old_ = SetPasswordTranslation([this](std::string& p) {
      // Stores the text before the loop below changes it in place.
      translated.push_back(p);
      // Letters move up by one in upper case and Z wraps round to A, while digits stay: abc123xyz
      // becomes BCD123YZA.
      for (char& c : p)
        if (std::isalpha(static_cast<unsigned char>(c))) c = char(std::toupper(c) == 'Z' ? 'A' : std::toupper(c) + 1);
      return true;
    });
  }
  void TearDown() override {
    // The installed function refers to this fixture, so the previous one has to be back before the
    // fixture is destroyed.
    SetPasswordTranslation(old_);
    DialogTest::TearDown();
  }
  // Call it before making the dialog, whose constructor reads the value.
  void SetShowRemember(uint32_t v) {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, "SOFTWARE\\BRISKO\\Lumivox\\Orvalis");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->SetDword("SHOW REMEMBER", v));
  }
  // Fills the fields that OnOK insists on, so a test can press OK at once and the focus starts in
  // the password field.
  static void Preset(CLogonDlg& d) {
    d.m_strServer = "mail.example";
    d.m_strVpim = "49";
    d.m_strMailbox = "1234";
  }

  CountingSession session;
  std::vector<std::string> translated;
  PasswordTranslation old_;
};

TEST_F(LogonDlgTest, TypedFieldsComeBackWithTheTranslatedPasswordAndRemember) {
  CLogonDlg dlg(&session, 0, plat::WindowHandle());
  EXPECT_EQ(dlg.m_bShowRemember, 1);  // no registry value: shown
  driver_.Then([](Dialog& d) {
    EXPECT_EQ(d.FocusId(), IDC_LOGON_SERVER);
    EXPECT_TRUE(d.Item(IDC_LOGON_REMEMBER)->visible());
    EXPECT_EQ(d.ItemAs<plat::CheckBox>(IDC_LOGON_REMEMBER)->check(), plat::BST_UNCHECKED);
    EXPECT_EQ(d.Item(plat::IDCANCEL)->text(), "Cancel");  // the layout's caption
    DialogDriver::Type(d, IDC_LOGON_SERVER, "mail.example");
    DialogDriver::Type(d, IDC_LOGON_VPIM, "49");
    DialogDriver::Type(d, IDC_LOGON_MAILBOX, "1234");
    DialogDriver::Type(d, IDC_LOGON_PASSWORD, "abc123xyz");
    DialogDriver::Click(d, IDC_LOGON_REMEMBER);
    DialogDriver::PressEnter(d);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
  EXPECT_EQ(dlg.m_strServer, "mail.example");
  EXPECT_EQ(dlg.m_strVpim, "49");
  EXPECT_EQ(dlg.m_strMailbox, "1234");
  // Exactly one entry: a single OK translates the password once.
  EXPECT_EQ(translated, std::vector<std::string>{"abc123xyz"});
  EXPECT_EQ(dlg.m_strPassword, "BCD123YZA");
  EXPECT_EQ(dlg.m_bRemember, 1);
  EXPECT_EQ(boxes_->Count(), 0u);
}

TEST_F(LogonDlgTest, PasswordOfDigitsStaysAsTypedAndIsLimitedTo16) {
  CLogonDlg dlg(&session, 0, plat::WindowHandle());
  Preset(dlg);
  driver_.Then([](Dialog& d) {
    // Of the 20 digits typed, the field keeps the first 16.
    DialogDriver::Type(d, IDC_LOGON_PASSWORD, "12345678901234567890");
    EXPECT_EQ(d.ItemText(IDC_LOGON_PASSWORD), "1234567890123456");
    DialogDriver::Click(d, plat::IDOK);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
  EXPECT_EQ(dlg.m_strPassword, "1234567890123456");
}

TEST_F(LogonDlgTest, HiddenRememberBoxIsNeverChecked) {
  SetShowRemember(0);
  CLogonDlg dlg(&session, 0, plat::WindowHandle());
  EXPECT_EQ(dlg.m_bShowRemember, 0);
  Preset(dlg);
  // Preset on purpose, to show that a hidden box overrides a remembered choice.
  dlg.m_bRemember = 1;
  driver_.Then([](Dialog& d) {
    EXPECT_FALSE(d.Item(IDC_LOGON_REMEMBER)->visible());
    EXPECT_EQ(d.ItemAs<plat::CheckBox>(IDC_LOGON_REMEMBER)->check(), plat::BST_UNCHECKED);
    // The driver cannot click a hidden control, so the box stays unchecked and OK stores 0.
    EXPECT_FALSE(DialogDriver::Click(d, IDC_LOGON_REMEMBER));
    DialogDriver::PressEnter(d);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
  EXPECT_EQ(dlg.m_bRemember, 0);
}

TEST_F(LogonDlgTest, PresetRememberIsCheckedWhenShown) {
  SetShowRemember(1);
  CLogonDlg dlg(&session, 0, plat::WindowHandle());
  Preset(dlg);
  dlg.m_bRemember = 1;
  driver_.Then([](Dialog& d) {
    EXPECT_EQ(d.ItemAs<plat::CheckBox>(IDC_LOGON_REMEMBER)->check(), plat::BST_CHECKED);
    // One click turns the preset check off, and the member must follow the box.
    DialogDriver::Click(d, IDC_LOGON_REMEMBER);
    DialogDriver::PressEnter(d);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
  EXPECT_EQ(dlg.m_bRemember, 0);
}

TEST_F(LogonDlgTest, AllPresetFocusesThePasswordWithItsTextSelected) {
  CLogonDlg dlg(&session, 0, plat::WindowHandle());
  Preset(dlg);
  dlg.m_strPassword = "secret";
  driver_.Then([](Dialog& d) {
    EXPECT_EQ(d.FocusId(), IDC_LOGON_PASSWORD);
    const plat::Edit* p = d.ItemAs<plat::Edit>(IDC_LOGON_PASSWORD);
    EXPECT_EQ(p->SelectedText(), "secret");
    // The caret is scrolled into view once, after the whole text has been selected.
    EXPECT_EQ(p->caretScrolls(), 1);
    // Typing replaces the selected text.
    DialogDriver::Type(d, IDC_LOGON_PASSWORD, "42");
    EXPECT_EQ(p->text(), "42");
    DialogDriver::PressEnter(d);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
  // Digits pass the translation unchanged, so the result is the text that replaced the selection.
  EXPECT_EQ(dlg.m_strPassword, "42");
}

TEST_F(LogonDlgTest, FocusGoesToTheFirstEmptyField) {
  // The second row leaves two fields empty, which shows that the earlier one gets the focus.
  const struct {
    const char *server, *vpim, *mailbox;
    int focus;
  } cases[] = {
      {"", "49", "1", IDC_LOGON_SERVER},
      {"s", "", "", IDC_LOGON_VPIM},
      {"s", "49", "", IDC_LOGON_MAILBOX},
  };
  for (const auto& c : cases) {
    CLogonDlg dlg(&session, 0, plat::WindowHandle());
    dlg.m_strServer = c.server;
    dlg.m_strVpim = c.vpim;
    dlg.m_strMailbox = c.mailbox;
    driver_.Then([&](Dialog& d) {
      EXPECT_EQ(d.FocusId(), c.focus) << c.server << "/" << c.vpim << "/" << c.mailbox;
      DialogDriver::PressEscape(d);
    });
    EXPECT_EQ(dlg.DoModal(), plat::IDCANCEL);
  }
}

TEST_F(LogonDlgTest, MissingFieldsAreRefusedWithBox1002AndTheFocusThere) {
  CLogonDlg dlg(&session, 0, plat::WindowHandle());
  dlg.m_strServer = "mail.example";
  driver_.Then([&](Dialog& d) {
    // The server is preset, so the first field found missing is the VPIM one.
    DialogDriver::PressEnter(d);
    // A refusal leaves the dialog open, so the same step can correct the fields and try again.
    EXPECT_FALSE(d.Ended());
    ASSERT_EQ(boxes_->Count(), 1u);
    const auto box = boxes_->Boxes()[0];
    EXPECT_EQ(box.text, plat::LoadText(1002));
    EXPECT_EQ(box.style & plat::MB_TYPEMASK, plat::MB_OK);
    EXPECT_EQ(box.owner, d.handle());
    EXPECT_EQ(d.FocusId(), IDC_LOGON_VPIM);
    DialogDriver::Type(d, IDC_LOGON_VPIM, "49");
    DialogDriver::PressEnter(d);
    // The second Enter gets past the VPIM field and is refused for the mailbox, with one more box.
    EXPECT_EQ(boxes_->Count(), 2u);
    EXPECT_EQ(d.FocusId(), IDC_LOGON_MAILBOX);
    DialogDriver::Type(d, IDC_LOGON_MAILBOX, "7");
    // An empty password is not refused.
    DialogDriver::PressEnter(d);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
  EXPECT_EQ(boxes_->Count(), 2u);
  EXPECT_EQ(dlg.m_strPassword, "");
}

TEST_F(LogonDlgTest, AlternativeLayoutsTakeTheCancelCaptionFromText1037) {
  // The expected caption is split from the text in the same way as the dialog does it, so the test
  // does not depend on the wording.
  const std::string wanted = SplitStyleText(plat::LoadText(kLogonAltStyleText)).cancel;
  // An empty caption would let the comparison below pass without proving much.
  ASSERT_FALSE(wanted.empty());
  // Either of the two flags is enough, and adding LOGON_QUIET does not change that.
  for (unsigned flags : {LOGON_ALT_LAYOUT, LOGON_NO_REMEMBER, LOGON_QUIET | LOGON_ALT_LAYOUT}) {
    CLogonDlg dlg(&session, flags, plat::WindowHandle());
    driver_.Then([&](Dialog& d) {
      EXPECT_EQ(d.Item(plat::IDCANCEL)->text(), wanted) << flags;
      DialogDriver::Click(d, plat::IDCANCEL);
    });
    EXPECT_EQ(dlg.DoModal(), plat::IDCANCEL);
  }
  // Flags outside those two leave the caption from the layout in place.
  CLogonDlg plain(&session, LOGON_QUIET | LOGON_PRIME, plat::WindowHandle());
  driver_.Then([](Dialog& d) {
    EXPECT_EQ(d.Item(plat::IDCANCEL)->text(), "Cancel");
    DialogDriver::CloseBox(d);
  });
  EXPECT_EQ(plain.DoModal(), plat::IDCANCEL);
}

TEST_F(LogonDlgTest, IdleStaysSuspendedForTheDialogsWholeLife) {
  {
    CLogonDlg dlg(&session, 0, plat::WindowHandle());
    EXPECT_EQ(session.suspended, 1);
    // The same object is shown twice; ending a showing must not release the hold, and showing it
    // again must not add a second one.
    for (int round = 0; round < 2; ++round) {
      driver_.Then([](Dialog& d) { DialogDriver::PressEscape(d); });
      EXPECT_EQ(dlg.DoModal(), plat::IDCANCEL);
      EXPECT_EQ(session.suspended, 1);
    }
    // Both queued steps were used, so the dialog really opened twice.
    EXPECT_TRUE(driver_.StepsDone());
  }
  // The destructor at the end of the block gives the hold back.
  EXPECT_EQ(session.suspended, 0);
}

TEST_F(LogonDlgTest, CentredOnItsOwnerAndOnTop) {
  plat::Dialog owner(IDD_LOGON, plat::WindowHandle());
  ASSERT_TRUE(owner.Create());
  // The owner is moved off the middle of the desktop, so centring on the screen instead of the
  // owner would be noticed.
  owner.MoveWindow(plat::Rect(100, 100, 700, 500));
  owner.ShowWindow(plat::SW_SHOW);
  CLogonDlg dlg(&session, 0, owner.handle());
  driver_.Then([&](Dialog& d) {
    const plat::Rect r = d.WindowRect();
    // The owner is 600 px wide and 400 px high from (100, 100); a dialog 300 px wide would start
    // at x = 250.
    EXPECT_EQ(r.left, 100 + (600 - r.Width()) / 2);
    EXPECT_EQ(r.top, 100 + (400 - r.Height()) / 2);
    EXPECT_GT(d.zOrder(), owner.zOrder());
    DialogDriver::PressEscape(d);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDCANCEL);
}

}  // namespace
