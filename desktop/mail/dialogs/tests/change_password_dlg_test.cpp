/*
 * Checks how the change-password dialog gets its minimum length, in which order it tests the typed
 * passwords and what it leaves in the fields after a refusal. A fake policy source answers for the
 * server and counts the calls, while the scripted message box records each refusal. The steps run
 * inside DoModal, type the fields through Fill and then look at the still open dialog or let it
 * end. Password letters become keypad digits before they are compared, so the expected results are
 * digits.
 */
#include "mail/dialogs/change_password_dlg.h"
#include "platform/process_resources.h"

#include <optional>
#include <string>
#include <vector>

#include "mail/dialogs/tests/dialog_fixture.h"
#include "mail/dialogs/text_format.h"

using plat::Dialog;
using plat::DialogDriver;

namespace {

// All digits, so the same text can also be typed as a new password to test that the mailbox number
// is refused.
const char kMailbox[] = "8005551234";

// Plays the session that the dialog asks for the minimum length. Without a minimum it returns
// false and leaves the caller's value alone; with closingFails it writes the value and still
// returns false, so a caller that trusts just the return value would lose it.
class FakePolicy : public PasswordPolicySource {
 public:
  void SuspendIdle() override { ++suspends; }
  void ResumeIdle() override { ++resumes; }
  bool GetMinPasswordLength(unsigned* length) override {
    ++asked;
    if (!minimum) return false;
    *length = *minimum;
    return !closingFails;
  }
  std::optional<unsigned> minimum;
  bool closingFails = false;  // the number came, the tagged reply failed
  int suspends = 0, resumes = 0, asked = 0;
};

// Builds the expected refusal with the minimum first and the fixed maximum of 16 second, the order
// the texts need.
std::string LengthText(unsigned id, unsigned minimum) { return FormatText(plat::LoadText(id), {minimum, 16u}); }

class ChangePasswordDlgTest : public DialogTest {
 protected:
  // Types the three fields and presses OK.
  static void Fill(Dialog& d, const std::string& oldPassword, const std::string& newPassword,
                   const std::string& confirm) {
    DialogDriver::Type(d, IDC_OLD_PASSWORD, oldPassword);
    DialogDriver::Type(d, IDC_NEW_PASSWORD, newPassword);
    DialogDriver::Type(d, IDC_CONFIRM_PASSWORD, confirm);
    DialogDriver::Click(d, plat::IDOK);
  }

  // A fixture member, so it outlives the dialogs in the test bodies, which call it again when they
  // are destroyed.
  FakePolicy policy_;
};

TEST_F(ChangePasswordDlgTest, AsksTheMinimumOnceAndHoldsIdleForItsWholeLife) {
  policy_.minimum = 6;
  {
    CChangePasswordDlg dlg(&policy_, kMailbox, plat::WindowHandle());
    EXPECT_EQ(policy_.suspends, 1);
    EXPECT_EQ(policy_.asked, 1);  // before it is shown
    EXPECT_EQ(dlg.m_nMinLength, 6u);
    EXPECT_EQ(dlg.m_nMaxLength, 16u);
    EXPECT_EQ(dlg.m_strMailbox, kMailbox);
    // Showing the same object twice must neither ask the server again nor release the idle hold in
    // between.
    for (int showing = 0; showing < 2; ++showing) {
      driver_.Then([](Dialog& d) {
        for (int id : {IDC_OLD_PASSWORD, IDC_NEW_PASSWORD, IDC_CONFIRM_PASSWORD}) {
          EXPECT_EQ(d.ItemAs<plat::Edit>(id)->limit(), 16u) << id;
          EXPECT_TRUE(d.ItemAs<plat::Edit>(id)->password()) << id;
        }
        EXPECT_EQ(d.FocusId(), IDC_OLD_PASSWORD);
        DialogDriver::PressEscape(d);
      });
      EXPECT_EQ(dlg.DoModal(), plat::IDCANCEL);
    }
    EXPECT_EQ(policy_.asked, 1);
    EXPECT_EQ(policy_.resumes, 0);
  }
  // The hold is released by the destructor, not by the end of DoModal.
  EXPECT_EQ(policy_.resumes, 1);

  // The server named its minimum but its closing reply failed: it counts.
  policy_.closingFails = true;
  CChangePasswordDlg failedAfter(&policy_, kMailbox, plat::WindowHandle());
  EXPECT_EQ(failedAfter.m_nMinLength, 6u);

  // No answer from the server: no minimum.
  policy_.minimum.reset();
  CChangePasswordDlg none(&policy_, kMailbox, plat::WindowHandle());
  EXPECT_EQ(none.m_nMinLength, 0u);
  // A null source is allowed and counts as no minimum.
  CChangePasswordDlg noSession(nullptr, kMailbox, plat::WindowHandle());
  EXPECT_EQ(noSession.m_nMinLength, 0u);
}

TEST_F(ChangePasswordDlgTest, ChecksOfTheNewPassword) {
  // Each row is one press of OK. A row with a refusal expects that text and has no result; a row
  // without one expects the translated new password. For example abcXyz and ABCxYZ both become
  // 222999, so they match although their case differs.
  const struct {
    const char* name;
    std::optional<unsigned> minimum;
    const char *oldPassword, *newPassword, *confirm;
    std::string refusal;  // empty: IDOK
    const char* result;   // the new password after IDOK
  } cases[] = {
      {"case-differing confirmation", 6u, "1234", "abcXyz", "ABCxYZ", "", "222999"},
      {"empty old password", 6u, "", "246813", "246813", "", "246813"},
      {"16 characters", std::nullopt, "1", "1357924680135792", "1357924680135792", "", "1357924680135792"},
      {"5 digits under 6", 6u, "1234", "13579", "13579", LengthText(1021, 6), nullptr},
      {"no minimum, empty", std::nullopt, "1234", "", "", plat::LoadText(1009), nullptr},
      {"all equal", std::nullopt, "1234", "777777", "777777", plat::LoadText(1009), nullptr},
      {"the mailbox", std::nullopt, "1234", kMailbox, kMailbox, plat::LoadText(1009), nullptr},
      {"confirmation differs", std::nullopt, "1234", "246813", "246814", plat::LoadText(1006), nullptr},
      // Each check comes before the next one.
      {"untranslatable before mismatch", 6u, "1234", "24!813", "9", plat::LoadText(1013), nullptr},
      {"untranslatable confirmation", 6u, "1234", "246813", "246813!", plat::LoadText(1013), nullptr},
      {"mismatch before length", 6u, "1234", "135", "246", plat::LoadText(1006), nullptr},
      {"length before trivial", 8u, "1234", "111111", "111111", LengthText(1021, 8), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The box list is shared by the rows, and the count below is meant for one row.
    boxes_->Clear();
    // Set before the dialog is made, because the constructor reads the minimum.
    policy_.minimum = c.minimum;
    CChangePasswordDlg dlg(&policy_, kMailbox, plat::WindowHandle());
    driver_.Then([&](Dialog& d) {
      Fill(d, c.oldPassword, c.newPassword, c.confirm);
      // An accepted row has already ended the dialog, so there is nothing left to inspect or
      // cancel.
      if (c.refusal.empty()) return;
      EXPECT_FALSE(d.Ended());
      ASSERT_EQ(boxes_->Count(), 1u);
      const auto box = boxes_->Boxes()[0];
      EXPECT_EQ(box.text, c.refusal);
      EXPECT_EQ(box.style & plat::MB_TYPEMASK, plat::MB_OK);
      EXPECT_EQ(box.owner, d.handle());
      // A refusal empties both new fields and puts the focus on the first, but keeps the old
      // password as it was typed, not translated.
      EXPECT_EQ(d.ItemText(IDC_NEW_PASSWORD), "");
      EXPECT_EQ(d.ItemText(IDC_CONFIRM_PASSWORD), "");
      EXPECT_EQ(d.ItemText(IDC_OLD_PASSWORD), c.oldPassword);
      EXPECT_EQ(d.FocusId(), IDC_NEW_PASSWORD);
      // The refused dialog is still open and would keep DoModal from returning.
      DialogDriver::PressEscape(d);
    });
    const int result = dlg.DoModal();
    if (c.refusal.empty()) {
      EXPECT_EQ(result, plat::IDOK);
      EXPECT_EQ(boxes_->Count(), 0u);
      EXPECT_EQ(dlg.m_strNewPassword, c.result);
      EXPECT_EQ(dlg.m_strOldPassword, c.oldPassword);  // digits stay as typed
    } else {
      EXPECT_EQ(result, plat::IDCANCEL);
    }
  }
}

TEST_F(ChangePasswordDlgTest, RefusedThenAcceptedWithTranslatedPasswords) {
  policy_.minimum = 4;
  CChangePasswordDlg dlg(&policy_, kMailbox, plat::WindowHandle());
  driver_.Then([&](Dialog& d) {
    // 2468 and 2469 differ in the last digit, so this first OK is refused.
    Fill(d, "old", "2468", "2469");
    ASSERT_EQ(boxes_->Count(), 1u);
    // The old password stays; only the new ones are typed again.
    DialogDriver::Type(d, IDC_NEW_PASSWORD, "walk");
    DialogDriver::Type(d, IDC_CONFIRM_PASSWORD, "WALK");
    DialogDriver::Click(d, plat::IDOK);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
  // On the keypad o, l, d are 6, 5, 3 and w, a, l, k are 9, 2, 5, 5. The old password went through
  // two presses of OK and still comes out translated once from the typed text.
  EXPECT_EQ(dlg.m_strOldPassword, "653");
  EXPECT_EQ(dlg.m_strNewPassword, "9255");
  EXPECT_EQ(dlg.m_strConfirmPassword, "9255");
}

TEST_F(ChangePasswordDlgTest, TranslationsRunInOrderAndStopAtTheFirstFailure) {
  std::vector<std::string> seen;
  // The setter is the way to get at the current translation; the slot stays empty until the next
  // call fills it with the recording wrapper.
  PasswordTranslation real = SetPasswordTranslation(nullptr);
  SetPasswordTranslation([&](std::string& p) {
    // Recorded before the call, since the translation changes its argument in place.
    seen.push_back(p);
    return real(p);
  });
  CChangePasswordDlg dlg(&policy_, kMailbox, plat::WindowHandle());
  driver_.Then([&](Dialog& d) {
    Fill(d, "1", "2#", "3");
    // The # cannot be translated, so the confirmation 3 is not reached.
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2#"}));
    seen.clear();
    DialogDriver::Type(d, IDC_NEW_PASSWORD, "4");
    DialogDriver::Type(d, IDC_CONFIRM_PASSWORD, "5");
    DialogDriver::Click(d, plat::IDOK);
    // The next OK starts again with the old password. This time all three translate, and the
    // difference between 4 and 5 keeps the dialog open.
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "4", "5"}));
    DialogDriver::PressEscape(d);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDCANCEL);
  // The slot belongs to the process and the wrapper refers to locals of this test, so it has to be
  // replaced before they go.
  SetPasswordTranslation(real);
}

TEST_F(ChangePasswordDlgTest, A17thCharacterInTheNewFieldsRaisesTheMaximumText) {
  policy_.minimum = 6;
  CChangePasswordDlg dlg(&policy_, kMailbox, plat::WindowHandle());
  const std::string seventeen = "13579246801357924";
  driver_.Then([&](Dialog& d) {
    // The old field drops the extra character silently, while the new fields also raise a box.
    DialogDriver::Type(d, IDC_OLD_PASSWORD, seventeen);
    EXPECT_EQ(boxes_->Count(), 0u);  // the old password has no such box
    EXPECT_EQ(d.ItemText(IDC_OLD_PASSWORD), seventeen.substr(0, 16));
    for (int id : {IDC_NEW_PASSWORD, IDC_CONFIRM_PASSWORD}) {
      boxes_->Clear();
      DialogDriver::Type(d, id, seventeen);
      EXPECT_EQ(d.ItemText(id), seventeen.substr(0, 16)) << id;
      ASSERT_EQ(boxes_->Count(), 1u) << id;
      EXPECT_EQ(boxes_->Boxes()[0].text, LengthText(1022, 6));
      EXPECT_EQ(boxes_->Boxes()[0].style & plat::MB_TYPEMASK, plat::MB_OK);
    }
    boxes_->Clear();
    // The 16 characters that were kept are equal in both fields and exactly at the maximum, so OK
    // accepts them without another box.
    DialogDriver::Click(d, plat::IDOK);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
  EXPECT_EQ(boxes_->Count(), 0u);
  EXPECT_EQ(dlg.m_strNewPassword, seventeen.substr(0, 16));
}

TEST_F(ChangePasswordDlgTest, LengthTextsTakeMinimumThenMaximum) {
  for (unsigned id : {1021u, 1022u}) {
    std::string out;
    EXPECT_TRUE(FormatChecked(plat::LoadText(id), {6u, 16u}, &out)) << id;
    // If the maximum came first, the first 6 found would be the one inside 16, one place after the
    // start of 16, and the comparison would fail.
    EXPECT_LT(out.find('6'), out.find("16")) << out;
  }
  // These texts are loaded by number, so a missing one would otherwise show up as an empty box.
  for (unsigned id : {1004u, 1005u, 1006u, 1009u, 1013u, 1040u}) EXPECT_FALSE(plat::LoadText(id).empty()) << id;
}

}  // namespace
