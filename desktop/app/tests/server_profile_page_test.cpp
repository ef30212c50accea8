// The server profile page and its dialog, driven in the option sheet; the
// password change logs on to the scripted server.
#include "app/server_profile_page.h"

#include <net/if.h>

#include "app/tests/options_fixture.h"
#include "kzss_e95.h"
#include "mail/dialogs/change_password_dlg.h"
#include "mail/dialogs/logon_dlg.h"
#include "mail/session/imap_session.h"
#include "mail/session/session_internal.h"
#include "test_servers.h"

namespace {

using namespace options_test;
using plat::DialogDriver;

// These are positions in the sheet counted from 0, used to fetch a page, to switch to it and to
// check which one is active.
constexpr int kProfilePage = 0, kAudioPage = 1;

// One list row held as plain values, so a single comparison of vectors checks the order, the texts
// and the default mark together.
struct Row {
  std::string server, vpim, mailbox;
  bool isDefault;
  bool operator==(const Row& o) const {
    return server == o.server && vpim == o.vpim && mailbox == o.mailbox && isDefault == o.isDefault;
  }
};
// Lets gtest print rows in a failed comparison: a default row with an empty vpim reads mail.b//200
// (default). It must stay in the same namespace as Row to be found by argument lookup.
[[maybe_unused]] std::ostream& operator<<(std::ostream& o, const Row& r) {
  return o << r.server << "/" << r.vpim << "/" << r.mailbox << (r.isDefault ? " (default)" : "");
}

// The tests script a run in advance: handlers given to OnSheet and OnDialog are registered first
// and do their work inside RunSheet. Dialog handlers are used up in the order they were
// registered, one for each dialog that opens, so that order has to match the clicks in the sheet
// handler.
class ProfilePageTest : public OptionsTest {
 protected:
  // The rows as shown, checking that the mark and the image agree.
  static std::vector<Row> Rows(ServerProfilePage& page) {
    std::vector<Row> out;
    plat::ListControl& list = *page.m_listProfiles;
    for (int i = 0; i < list.GetItemCount(); ++i) {
      const bool isDefault = page.IsDefaultRow(i);
      // The mark is kept by the page and the image by the list control, so a change to one that
      // forgets the other fails here, with the row index in the message.
      EXPECT_EQ(list.GetItemImage(i), isDefault ? kDefaultProfileImage : kProfileImage) << i;
      // The SSL column is left out of Row; ports are checked through the saved section instead.
      out.push_back({list.GetItemText(i, 0), list.GetItemText(i, 1), list.GetItemText(i, 2), isDefault});
    }
    return out;
  }
  // Selects these rows as the user would, with Ctrl for the second on.
  static void Select(ServerProfilePage& page, const std::vector<int>& rows) {
    // The first click comes without Ctrl and so replaces any earlier selection; the later ones add
    // to it. That is why Select(page, {0}) after Select(page, {0, 1}) leaves just row 0. A failed
    // ASSERT leaves only this helper, not the calling test.
    for (size_t i = 0; i < rows.size(); ++i)
      ASSERT_TRUE(DialogDriver::ClickListItem(page, IDC_PROFILE_LIST, rows[i], i ? plat::MK_CONTROL : 0));
  }
  // The profile dialog: fills what is given and presses Enter.
  void FillProfile(const char* server, const char* vpim, const char* mailbox, const char* port = nullptr) {
    // The lambda runs after this method has returned, so it copies its arguments. Only the
    // pointers are copied, not the text, which is why callers pass string literals or other text
    // that lives until RunSheet is done.
    OnDialog([=](plat::Dialog& d) {
      ASSERT_EQ(d.layoutId(), IDD_SERVER_PROFILE);
      // Null leaves the field as the dialog filled it, while "" empties it. The difference matters
      // when editing, where the fields start with the row's own values.
      if (server) d.SetItemText(IDC_PROFILE_SERVER, server);
      if (vpim) d.SetItemText(IDC_PROFILE_VPIM, vpim);
      if (mailbox) d.SetItemText(IDC_PROFILE_MAILBOX, mailbox);
      if (port) d.SetItemText(IDC_PROFILE_PORT, port);
      DialogDriver::PressEnter(d);
    });
  }
  static std::string Imap(const char* key) { return Value(settings::kImap, key); }
  static std::vector<std::string> Section() { return Lines(settings::kImapServerProfilesSection); }
  // Emptying the record after each look lets the next check list only the boxes shown since, and
  // keeps a final BoxTexts() free of messages already accounted for.
  std::vector<std::string> TakeBoxes() {
    std::vector<std::string> b = BoxTexts();
    boxes_->Clear();
    return b;
  }
};

TEST_F(ProfilePageTest, OkAfterAVisitRewritesTheSameProfilesAndDefault) {
  // The lines stand out of order and with a comment between them, so both the sorting and the
  // rewriting show. There is no default vpim key, and the default still matches mail.b//200, whose
  // vpim is empty.
  WriteIni("[imap]\ndefault mail server=mail.b\ndefault mailbox=200\n"
           "[imap server profiles]\n; note\nmail.b//200/=0\nmail.a/49/100/=993\n");
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<ServerProfilePage>(sheet, kProfilePage);
    EXPECT_EQ(Rows(page), (std::vector<Row>{{"mail.a", "49", "100", false}, {"mail.b", "", "200", true}}));
    // The fourth column has width 0: it exists but shows nothing to the user.
    plat::ListControl& list = *page.m_listProfiles;
    ASSERT_EQ(list.GetColumnCount(), 4);
    const std::pair<std::string, int> columns[] = {
        {Text(IDS_COLUMN_SERVER), 150}, {Text(IDS_COLUMN_VPIM), 95}, {Text(IDS_COLUMN_MAILBOX), 60}, {"SSL", 0}};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(list.GetColumn(i)->heading, columns[i].first);
      EXPECT_EQ(list.GetColumn(i)->width, columns[i].second);
    }
    // Each image list holds two pictures, one for an ordinary profile and one for the default,
    // which are the two indexes Rows() compares.
    ASSERT_TRUE(list.GetImageList(plat::LVSIL_NORMAL));
    EXPECT_EQ(list.GetImageList(plat::LVSIL_NORMAL)->width(), 32);
    EXPECT_EQ(list.GetImageList(plat::LVSIL_NORMAL)->GetImageCount(), 2);
    ASSERT_TRUE(list.GetImageList(plat::LVSIL_SMALL));
    EXPECT_EQ(list.GetImageList(plat::LVSIL_SMALL)->width(), 16);
    // Clicks select and do nothing more.
    DialogDriver::DoubleClickListItem(page, IDC_PROFILE_LIST, 0);
    // Neither the selection nor the double click may count as a change, so Apply stays off. No
    // dialog handler is registered in this test either.
    EXPECT_FALSE(sheet.applyEnabled());
    DialogDriver::PressSheetButton(sheet, plat::IDOK);
  });
  EXPECT_EQ(RunSheet(), plat::IDOK);
  EXPECT_TRUE(BoxTexts().empty());
  // OK writes the section anew even without a change: the lines come out sorted, the ports 993 and
  // 0 survive, and the comment is gone.
  EXPECT_EQ(Section(), (std::vector<std::string>{"mail.a/49/100/=993", "mail.b//200/=0"}));
  EXPECT_EQ(Imap("default mail server"), "mail.b");
  EXPECT_EQ(Imap("default vpim"), "");
  EXPECT_EQ(Imap("default mailbox"), "200");
  // The input had no version key; saving adds it.
  EXPECT_EQ(Imap("imap server profile version"), "1");
}

// The test starts without any ini text, so the list is empty and there is no default to accept.
TEST_F(ProfilePageTest, NoDefaultRefusesTheOkOnThisPageAndCancelWritesNothing) {
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<ServerProfilePage>(sheet, kProfilePage);
    EXPECT_TRUE(Rows(page).empty());
    // Another page is put in front before OK, so the refusal has to come from a page that is not
    // showing at that moment.
    ASSERT_TRUE(DialogDriver::SwitchPage(sheet, kAudioPage));
    DialogDriver::PressSheetButton(sheet, plat::IDOK);
    EXPECT_FALSE(sheet.Ended());
    EXPECT_EQ(TakeBoxes(), std::vector<std::string>{Text(IDS_NO_DEFAULT_PROFILE)});
    // The sheet shows the page that refused.
    EXPECT_EQ(sheet.GetActiveIndex(), kProfilePage);
    // The refused OK left the sheet open, so it has to be closed here for RunSheet to return.
    DialogDriver::PressSheetButton(sheet, plat::IDCANCEL);
  });
  EXPECT_EQ(RunSheet(), plat::IDCANCEL);
  // The file is still empty, so neither the refused OK nor the cancel let any page write its
  // settings.
  EXPECT_EQ(ReadIni(), "");
}

TEST_F(ProfilePageTest, AddingAProfileChecksTheDialogsFieldsAndKeepsTheDefaultMark) {
  WriteIni("[imap]\ndefault mail server=mail.m\ndefault mailbox=5\n[imap server profiles]\nmail.m//5/=0\n");
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<ServerProfilePage>(sheet, kProfilePage);
    // The click returns only after both dialog handlers below have run: the first dialog ends with
    // a profile the store refuses, the second with one it takes. The box list that follows
    // therefore holds five port messages, the missing mailbox and the refusal, in that order.
    ASSERT_TRUE(DialogDriver::Click(page, IDC_ADD_PROFILE));
    // Back from the dialog: the new row sorts before the default one.
    EXPECT_EQ(TakeBoxes(),
              (std::vector<std::string>{Text(IDS_NOT_A_NUMBER), Text(IDS_PORT_OUT_OF_RANGE),
                                        Text(IDS_PORT_OUT_OF_RANGE), Text(IDS_PORT_OUT_OF_RANGE),
                                        Text(IDS_PORT_OUT_OF_RANGE), Text(IDS_NO_MAILBOX), Text(IDS_PROFILE_REFUSED)}));
    EXPECT_EQ(Rows(page), (std::vector<Row>{{"mail.a", "", "1", false}, {"mail.m", "", "5", true}}));
    EXPECT_TRUE(sheet.applyEnabled());
    DialogDriver::PressSheetButton(sheet, plat::IDOK);
  });
  // Registered after the sheet handler but run in the middle of it, while the click on Add is
  // still waiting.
  OnDialog([&](plat::Dialog& d) {
    ASSERT_EQ(d.layoutId(), IDD_SERVER_PROFILE);
    // A new profile: the server can be written.
    EXPECT_FALSE(d.ItemAs<plat::Edit>(IDC_PROFILE_SERVER)->readOnly());
    // A new profile starts with 143, the standard IMAP port.
    EXPECT_EQ(d.ItemText(IDC_PROFILE_PORT), "143");
    d.SetItemText(IDC_PROFILE_SERVER, "mail.a");
    // 14x is not a number and gets the first message. The other four are numbers outside 1 to
    // 65535: 0 and 65536 lie just past either end, and 14333435143 does not even fit in 32 bits
    // but gets the same range message. After each one the dialog must stay open.
    for (const char* port : {"14x", "33435143", "0", "65536", "14333435143"}) {
      d.SetItemText(IDC_PROFILE_PORT, port);
      DialogDriver::PressEnter(d);
      EXPECT_FALSE(d.Ended()) << port;
    }
    // Blanks around the number are accepted: the next message is about the mailbox, not the port.
    d.SetItemText(IDC_PROFILE_PORT, " 993 ");
    DialogDriver::PressEnter(d);
    EXPECT_FALSE(d.Ended());  // no mailbox
    // No server: the store refuses it and the dialog comes again.
    d.SetItemText(IDC_PROFILE_SERVER, "");
    d.SetItemText(IDC_PROFILE_MAILBOX, "1");
    DialogDriver::PressEnter(d);
    // The dialog itself lets an empty server through and closes. The refusal comes afterwards, so
    // the retry is a new dialog and needs its own handler.
    EXPECT_TRUE(d.Ended());
  });
  // The second dialog opens with what was typed in the first, so only the server has to be filled
  // in.
  OnDialog([&](plat::Dialog& d) {
    EXPECT_EQ(d.ItemText(IDC_PROFILE_SERVER), "");
    EXPECT_EQ(d.ItemText(IDC_PROFILE_MAILBOX), "1");
    d.SetItemText(IDC_PROFILE_SERVER, "mail.a");
    DialogDriver::PressEnter(d);
  });
  EXPECT_EQ(RunSheet(), plat::IDOK);
  // The new line carries port 0, not the number typed in the dialog.
  EXPECT_EQ(Section(), (std::vector<std::string>{"mail.a//1/=0", "mail.m//5/=0"}));
  // The new profile took row 0, where the default had been, yet the default is still mail.m: the
  // mark belongs to the profile and not to the row number.
  EXPECT_EQ(Imap("default mail server"), "mail.m");
  EXPECT_EQ(Imap("default mailbox"), "5");
}

TEST_F(ProfilePageTest, EditingChangesVpimAndMailboxOnlyAndKeepsTheDefaultRow) {
  WriteIni("[imap]\ndefault mail server=a\ndefault mailbox=1\n[imap server profiles]\na//1/=7\nb//2/=0\n");
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<ServerProfilePage>(sheet, kProfilePage);
    // With no row selected, and then with two, the click must end in a message before a dialog
    // opens; otherwise it would use up a handler meant for the later clicks.
    ASSERT_TRUE(DialogDriver::Click(page, IDC_EDIT_PROFILE));
    Select(page, {0, 1});
    ASSERT_TRUE(DialogDriver::Click(page, IDC_EDIT_PROFILE));
    EXPECT_EQ(TakeBoxes(), (std::vector<std::string>{Text(IDS_NO_PROFILE_SELECTED), Text(IDS_ONE_PROFILE_TO_EDIT)}));
    Select(page, {0});
    // Unchanged: nothing happens.
    ASSERT_TRUE(DialogDriver::Click(page, IDC_EDIT_PROFILE));
    EXPECT_FALSE(sheet.applyEnabled());
    // Row 0 is still selected after the unchanged edit, so this click opens the second dialog, the
    // one FillProfile answers.
    ASSERT_TRUE(DialogDriver::Click(page, IDC_EDIT_PROFILE));
    EXPECT_EQ(Rows(page), (std::vector<Row>{{"a", "49", "10", true}, {"b", "", "2", false}}));
    EXPECT_TRUE(sheet.applyEnabled());
    DialogDriver::PressSheetButton(sheet, plat::IDOK);
  });
  // Answers the first edit. The server is read-only for an existing profile, and pressing Enter at
  // once leaves the row as it was.
  OnDialog([&](plat::Dialog& d) {
    ASSERT_EQ(d.layoutId(), IDD_SERVER_PROFILE);
    EXPECT_TRUE(d.ItemAs<plat::Edit>(IDC_PROFILE_SERVER)->readOnly());
    EXPECT_EQ(d.ItemText(IDC_PROFILE_SERVER), "a");
    EXPECT_EQ(d.ItemText(IDC_PROFILE_VPIM), "");
    EXPECT_EQ(d.ItemText(IDC_PROFILE_MAILBOX), "1");
    DialogDriver::PressEnter(d);
  });
  FillProfile(nullptr, "49", "10");
  EXPECT_EQ(RunSheet(), plat::IDOK);
  // The edited profile is a new entry with port 0; the 7 stored with a//1 does not carry over. The
  // untouched row b is saved as before.
  EXPECT_EQ(Section(), (std::vector<std::string>{"a/49/10/=0", "b//2/=0"}));
  // The default keys are written from the edited row, so they move from a//1 to a/49/10 along with
  // it.
  EXPECT_EQ(Imap("default mail server"), "a");
  EXPECT_EQ(Imap("default vpim"), "49");
  EXPECT_EQ(Imap("default mailbox"), "10");
}

TEST_F(ProfilePageTest, RemovingSeveralRowsAsksOnlyForTheDefaultOne) {
  WriteIni("[imap]\ndefault mail server=b\ndefault mailbox=2\n[imap server profiles]\na//1/=0\nb//2/=0\nc//3/=0\n");
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<ServerProfilePage>(sheet, kProfilePage);
    ASSERT_TRUE(DialogDriver::Click(page, IDC_REMOVE_PROFILE));
    EXPECT_EQ(TakeBoxes(), std::vector<std::string>{Text(IDS_NO_PROFILE_SELECTED)});
    Select(page, {0, 1, 2});
    // The answer has to be set before the click, because the box opens and closes within it.
    boxes_->Answer(plat::IDNO);
    ASSERT_TRUE(DialogDriver::Click(page, IDC_REMOVE_PROFILE));
    const auto boxes = boxes_->Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, Text(IDS_REMOVE_DEFAULT_PROFILE));
    EXPECT_EQ(boxes[0].style, plat::MB_YESNO | plat::MB_ICONEXCLAMATION);
    // Rows a and c went without a question. No spares only the default row and does not call off
    // the whole removal.
    EXPECT_EQ(Rows(page), (std::vector<Row>{{"b", "", "2", true}}));
    // Yes takes the default row too; OK then wants a new default.
    boxes_->Clear();
    boxes_->Answer(plat::IDYES);
    // With a and c gone, b has moved from row 1 to row 0.
    Select(page, {0});
    ASSERT_TRUE(DialogDriver::Click(page, IDC_REMOVE_PROFILE));
    EXPECT_TRUE(Rows(page).empty());
    // The list is empty and so has no default, which makes the page refuse OK, as it does for a
    // list that was empty from the start.
    DialogDriver::PressSheetButton(sheet, plat::IDOK);
    EXPECT_FALSE(sheet.Ended());
    DialogDriver::PressSheetButton(sheet, plat::IDCANCEL);
  });
  EXPECT_EQ(RunSheet(), plat::IDCANCEL);
  // All three profiles are still in the file: removals stay within the page until an OK goes
  // through.
  EXPECT_EQ(Section(), (std::vector<std::string>{"a//1/=0", "b//2/=0", "c//3/=0"}));
}

TEST_F(ProfilePageTest, TheDefaultMarkFollowsItsProfileAndMovesOnlyWhenChosen) {
  WriteIni("[imap]\ndefault mail server=m\ndefault mailbox=1\n[imap server profiles]\nm//1/=0\nz//2/=0\n");
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<ServerProfilePage>(sheet, kProfilePage);
    // The dialog adds a//9, which sorts to the front, so m moves to row 1 and z to row 2. The row
    // numbers below count from there.
    ASSERT_TRUE(DialogDriver::Click(page, IDC_ADD_PROFILE));
    Select(page, {2});
    ASSERT_TRUE(DialogDriver::Click(page, IDC_REMOVE_PROFILE));
    EXPECT_EQ(Rows(page), (std::vector<Row>{{"a", "", "9", false}, {"m", "", "1", true}}));
    // Removing z took the selection with it, so this click finds no row and gives the first of the
    // two messages.
    ASSERT_TRUE(DialogDriver::Click(page, IDC_DEFAULT_PROFILE));
    Select(page, {0, 1});
    ASSERT_TRUE(DialogDriver::Click(page, IDC_DEFAULT_PROFILE));
    EXPECT_EQ(TakeBoxes(), (std::vector<std::string>{Text(IDS_NO_PROFILE_SELECTED), Text(IDS_ONE_DEFAULT_PROFILE)}));
    Select(page, {0});
    ASSERT_TRUE(DialogDriver::Click(page, IDC_DEFAULT_PROFILE));
    // Choosing a new default moves the mark alone; the order of the rows stays the same.
    EXPECT_EQ(Rows(page), (std::vector<Row>{{"a", "", "9", true}, {"m", "", "1", false}}));
    // Only OK writes it.
    EXPECT_EQ(Imap("default mail server"), "m");
    DialogDriver::PressSheetButton(sheet, plat::IDOK);
  });
  FillProfile("a", nullptr, "9");
  EXPECT_EQ(RunSheet(), plat::IDOK);
  EXPECT_EQ(Section(), (std::vector<std::string>{"a//9/=0", "m//1/=0"}));
  EXPECT_EQ(Imap("default mail server"), "a");
  EXPECT_EQ(Imap("default mailbox"), "9");
}

TEST_F(ProfilePageTest, AProfileTheListShowsAlreadyGetsNoSecondRow) {
  WriteIni("[imap]\ndefault mail server=a\ndefault mailbox=1\n[imap server profiles]\na//1/=5\na//2/=0\n");
  OnSheet([&](plat::PropertySheet& sheet) {
    auto& page = Page<ServerProfilePage>(sheet, kProfilePage);
    // The dialog asks for a//2, which row 1 already shows. No row is added, the existing one is
    // selected instead, and Apply stays off because nothing changed.
    ASSERT_TRUE(DialogDriver::Click(page, IDC_ADD_PROFILE));
    EXPECT_EQ(Rows(page).size(), 2u);
    // The search starts at -1, before the first row, and returns the first selected one. The
    // answer 1 therefore also says that row 0 is not selected.
    EXPECT_EQ(page.m_listProfiles->GetNextItem(-1, plat::LVNI_SELECTED), 1);
    EXPECT_FALSE(sheet.applyEnabled());
    // Editing the default row into the other one leaves one row, the default.
    Select(page, {0});
    ASSERT_TRUE(DialogDriver::Click(page, IDC_EDIT_PROFILE));
    // The edit turns a//1 into a//2, which exists already, so the two rows become one. The mark
    // comes from the edited row and must not be lost with it.
    EXPECT_EQ(Rows(page), (std::vector<Row>{{"a", "", "2", true}}));
    DialogDriver::PressSheetButton(sheet, plat::IDOK);
  });
  // Answers the click on Add; the next one answers the edit.
  FillProfile("a", "", "2");
  // The server stays the row's, whatever its field holds.
  FillProfile("elsewhere", nullptr, "2");
  EXPECT_EQ(RunSheet(), plat::IDOK);
  EXPECT_EQ(Section(), (std::vector<std::string>{"a//2/=0"}));
  EXPECT_EQ(Imap("default mail server"), "a");
  EXPECT_EQ(Imap("default mailbox"), "2");
}

// Adds what a logon needs: a fixed network interface and two profiles, of which the first points
// at this machine, where the tests run their scripted server.
class PasswordChangeTest : public ProfilePageTest {
 protected:
  void SetUp() override {
    ProfilePageTest::SetUp();
    // The session code sees one interface that is up and running, whatever the test machine has.
    // The former lister is kept for TearDown.
    oldLister_ = mailsession::SetInterfaceListerForTesting([](std::vector<mailsession::NetInterface>* out) {
      *out = {{"eth0", IFF_UP | IFF_RUNNING}};
      return true;
    });
    WriteIni("[imap]\ndefault mail server=127.0.0.1\ndefault vpim=49\ndefault mailbox=1234\n"
             "[imap server profiles]\n127.0.0.1/49/1234/=0\nother//9/=0\n");
  }
  // The port and the lister are set through static or free functions and would outlive the
  // fixture, so both are put back before the base class cleans up.
  void TearDown() override {
    ServerProfilePage::SetPasswordLogonPortForTesting(0);
    mailsession::SetInterfaceListerForTesting(oldLister_);
    ProfilePageTest::TearDown();
  }
  // Selects the first row and asks for the change; then OK.
  void ChangeOnFirstRow() {
    // This lambda runs after the method has returned. It may reach the fixture through this, but
    // it must not capture a local variable of the method by reference.
    OnSheet([&](plat::PropertySheet& sheet) {
      auto& page = Page<ServerProfilePage>(sheet, kProfilePage);
      ASSERT_TRUE(DialogDriver::Click(page, IDC_CHANGE_PASSWORD));
      Select(page, {0, 1});
      ASSERT_TRUE(DialogDriver::Click(page, IDC_CHANGE_PASSWORD));
      EXPECT_EQ(TakeBoxes(), (std::vector<std::string>{Text(IDS_NO_PROFILE_SELECTED), Text(IDS_ONE_PROFILE_TO_EDIT)}));
      Select(page, {0});
      ASSERT_TRUE(DialogDriver::Click(page, IDC_CHANGE_PASSWORD));
      // The password change must leave no session behind in the global pointer, whether it
      // succeeded, failed or was cancelled.
      EXPECT_EQ(g_pIMAPSession, nullptr);
      DialogDriver::PressSheetButton(sheet, plat::IDOK);
    });
  }
  // The logon dialog: shows the row's profile; answers with the password,
  // or cancels without one.
  void AnswerLogon(const char* password) {
    // Copies only the pointer, so the caller's password array has to live until RunSheet returns.
    OnDialog([=](plat::Dialog& d) {
      ASSERT_EQ(d.layoutId(), IDD_LOGON);
      EXPECT_EQ(d.ItemText(IDC_LOGON_SERVER), "127.0.0.1");
      EXPECT_EQ(d.ItemText(IDC_LOGON_VPIM), "49");
      EXPECT_EQ(d.ItemText(IDC_LOGON_MAILBOX), "1234");
      // Null stands for the user pressing Cancel; the checks above run in both cases.
      if (!password) return d.EndDialog(plat::IDCANCEL);
      d.SetItemText(IDC_LOGON_PASSWORD, password);
      DialogDriver::PressEnter(d);
    });
  }

  mailsession::InterfaceLister oldLister_;
};

TEST_F(PasswordChangeTest, ACancelledLogonSaysTheChangeCannotBeMade) {
  // No scripted server is started here, because the logon dialog is cancelled before it is given a
  // password.
  ServerProfilePage::SetPasswordLogonPortForTesting(vqtest::FreePort());
  ChangeOnFirstRow();
  AnswerLogon(nullptr);
  EXPECT_EQ(RunSheet(), plat::IDOK);
  // The two selection messages were already taken in ChangeOnFirstRow, so this is the only box
  // left.
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{Text(IDS_PASSWORD_LOGON_FAILED)});
}

TEST_F(PasswordChangeTest, TheRowsMailboxLogsOnAndChangesItsPasswordOnASessionOfItsOwn) {
  const char kPassword[] = "4321", kNew[] = "572946", kChallenge[] = "<1f.2a@host.example.com>";
  unsigned char key[8];
  short error = 0;
  // The server script needs the key made from the same password to check the client's answer to
  // the challenge. The function takes a char*, hence the cast, and 1 means success.
  ASSERT_EQ(KZss_PwdEncrypt(const_cast<char*>(kPassword), key, &error), 1);
  vqtest::FakeImapServer server;
  // Each Expect is a pattern that captures the client's tag by name, and the matching Line sends
  // it back as ${name}. The client asks for the capabilities, logs on by challenge as 491234,
  // which is the vpim 49 followed by the mailbox 1234, asks again, selects INBOX, and fetches the
  // minimum password length before it changes the password. The minimum is 4, so the six digits of
  // the new password pass. A client that changes this order fails the script.
  server.Line("* OK host.example.com Lumivox IMAP v2.05.12 ready")
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 AUTH=X_BRISKO_HMAC_MD5")
      .Line("${c} OK done")
      .Expect("(?P<a>\\w+) AUTHENTICATE X_BRISKO_HMAC_MD5")
      .Line("+ " + vqtest::Base64(kChallenge))
      .ExpectAuth("491234", key, kChallenge)
      .Line("${a} OK welcome")
      .Expect("(?P<c2>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1")
      .Line("${c2} OK done")
      .Expect("(?P<s>\\w+) SELECT INBOX")
      .Line("* 0 EXISTS")
      .Line("${s} OK [READ-WRITE] selected")
      .Expect("(?P<t>[0-9a-f]{8}) X_BRISKO_FETCH_ZYN_SYSTEM MIN_PSSWDLEN")
      .Line("* MIN_PSSWDLEN 4")
      .Line("${t} OK done")
      .Expect("(?P<u>[0-9a-f]{8}) X_BRISKO_CHANGEPSSWD")
      .Line("+ go ahead")
      .ExpectChangePassword(kPassword, kNew)
      .Line("${u} OK password changed")
      .ServeRest();
  // The server has to be running before its port is handed to the page in the next step.
  ASSERT_TRUE(server.Start());
  ServerProfilePage::SetPasswordLogonPortForTesting(server.port());
  ChangeOnFirstRow();
  AnswerLogon(kPassword);
  // The third handler in line, after the sheet and the logon, because this dialog opens only once
  // the logon has succeeded.
  OnDialog([&](plat::Dialog& d) {
    ASSERT_EQ(d.layoutId(), IDD_CHANGE_PASSWORD);
    d.SetItemText(IDC_OLD_PASSWORD, kPassword);
    d.SetItemText(IDC_NEW_PASSWORD, kNew);
    d.SetItemText(IDC_CONFIRM_PASSWORD, kNew);
    DialogDriver::PressEnter(d);
  });
  EXPECT_EQ(RunSheet(), plat::IDOK);
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{Text(1004)});
  // Checked again after the sheet has closed, so that closing it does not leave a session behind
  // either.
  EXPECT_EQ(g_pIMAPSession, nullptr);
  // The result tells whether the client kept to the script, and the error text says where it did
  // not. The dialogs alone would not show a wrong command.
  const vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

// A server without password changes (both commands unknown to it) is told
// once, and the dialog does not come back to ask again.
TEST_F(PasswordChangeTest, AServerWithoutPasswordChangesSaysSoAndDoesNotAskAgain) {
  const char kPassword[] = "4321", kNew[] = "572946";
  vqtest::FakeImapServer server;
  // This server does not offer the challenge scheme, so the client logs on with a plain LOGIN. The
  // refused query for the minimum length does not end the attempt: the client still sends the
  // change command, and that is refused as well.
  server.Line("* OK server ready")
      .Expect("(?P<c>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 LITERAL+ ID ENABLE IDLE AUTH=PLAIN")
      .Line("${c} OK Completed")
      .Expect("(?P<a>\\w+) LOGIN .*")
      .Line("${a} OK User logged in")
      .Expect("(?P<c2>\\w+) CAPABILITY")
      .Line("* CAPABILITY IMAP4rev1 LITERAL+ ID ENABLE IDLE")
      .Line("${c2} OK Completed")
      .Expect("(?P<s>\\w+) SELECT INBOX")
      .Line("* 0 EXISTS")
      .Line("${s} OK [READ-WRITE] Completed")
      .Expect("(?P<t>[0-9a-f]{8}) X_BRISKO_FETCH_ZYN_SYSTEM MIN_PSSWDLEN")
      .Line("${t} BAD Unrecognized command")
      .Expect("(?P<u>[0-9a-f]{8}) X_BRISKO_CHANGEPSSWD")
      .Line("${u} BAD Unrecognized command")
      .ServeRest();
  ASSERT_TRUE(server.Start());
  ServerProfilePage::SetPasswordLogonPortForTesting(server.port());
  ChangeOnFirstRow();
  AnswerLogon(kPassword);
  // The handler counts through a reference, so the variable has to outlive RunSheet.
  int shown = 0;
  OnDialog([&](plat::Dialog& d) {
    ASSERT_EQ(d.layoutId(), IDD_CHANGE_PASSWORD);
    ++shown;
    d.SetItemText(IDC_OLD_PASSWORD, kPassword);
    d.SetItemText(IDC_NEW_PASSWORD, kNew);
    d.SetItemText(IDC_CONFIRM_PASSWORD, kNew);
    DialogDriver::PressEnter(d);
  });
  RunSheet();
  EXPECT_EQ(shown, 1);
  // Two commands were refused but just one box appears, so the failed length query stays silent.
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{Text(1041)});
  const vqtest::FakeResult r = server.Finish();
  EXPECT_TRUE(r.ok) << r.error;
}

}  // namespace
