/*
 * Checks how message boxes are shown, answered and recorded. Most tests run on a fixture that
 * makes a scripted responder the process's service; ShowMessageBox then reaches it, and the test
 * reads back what it recorded. The style test asks the button helpers directly, and the last test
 * drives a ConsoleMessageBox of its own with standard input redirected, so neither needs the
 * fixture.
 */
#include "platform/scripted_message_box.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "platform/text.h"

using namespace plat;

namespace {

// Installs a scripted responder for one test and puts the old one back.
class MsgBoxTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedMessageBox> boxes_ = std::make_shared<ScriptedMessageBox>();
  // Initialized after boxes_, which it installs; swapping the two declarations would pass an
  // unconstructed pointer.
  std::shared_ptr<MessageBoxService> old_ = SetMessageBoxService(boxes_);
  ~MsgBoxTest() override { SetMessageBoxService(old_); }
};

TEST_F(MsgBoxTest, RecordsEveryBoxAndAnswersFromTheScript) {
  WindowHandle owner = WindowHandle::FromValue(77);
  boxes_->Answer(IDNO);
  boxes_->Answer(IDCANCEL);
  EXPECT_EQ(ShowMessageBox("Wait on?", "Lumivox", MB_YESNO | MB_ICONQUESTION, owner), IDNO);
  EXPECT_EQ(ShowMessageBox("second", "c", MB_OKCANCEL), IDCANCEL);
  EXPECT_EQ(ShowMessageBox("third", "c", MB_SETFOREGROUND | MB_SYSTEMMODAL), IDOK);  // script used up
  // Applies once the scripted answers are gone; until it is set, the third box above got IDOK.
  boxes_->SetDefaultAnswer(IDYES);
  EXPECT_EQ(ShowMessageBox("fourth", "c", MB_YESNO), IDYES);

  std::vector<ScriptedMessageBox::Shown> shown = boxes_->Boxes();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].text, "Wait on?");
  EXPECT_EQ(shown[0].caption, "Lumivox");
  EXPECT_EQ(shown[0].style, MB_YESNO | MB_ICONQUESTION);
  EXPECT_EQ(shown[0].owner, owner);
  EXPECT_FALSE(shown[1].owner);
  // 0x10000 for MB_SETFOREGROUND plus 0x1000 for MB_SYSTEMMODAL: the style is recorded whole, not
  // just its button bits.
  EXPECT_EQ(shown[2].style, 0x11000u);
  boxes_->Clear();
  EXPECT_EQ(boxes_->Count(), 0u);
}

TEST_F(MsgBoxTest, LongTextsAreShownCut) {
  const std::string text(300000, 'x');
  ShowMessageBox(text, "caption", MB_OK);
  ShowMessageBox("short\r\ntext", "caption", MB_OK);
  std::vector<ScriptedMessageBox::Shown> shown = boxes_->Boxes();
  ASSERT_EQ(shown.size(), 2u);
  // The cut happens before the service sees the text, and the same CutForDisplay gives the
  // expected value, so no length is fixed here.
  EXPECT_EQ(shown[0].text, CutForDisplay(text));
  EXPECT_EQ(shown[0].text.substr(shown[0].text.size() - 3), "...");
  EXPECT_EQ(shown[1].text, "short\r\ntext");
}

TEST_F(MsgBoxTest, BoxesFromSeveralThreadsAreAllRecorded) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 25; ++i) ShowMessageBox("x", "c", MB_OK);
    });
  // All threads must end before the count is read: 4 threads x 25 boxes = 100.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(boxes_->Count(), 100u);
}

TEST_F(MsgBoxTest, InstallingReplacesTheProcessService) {
  auto other = std::make_shared<ScriptedMessageBox>();
  EXPECT_EQ(SetMessageBoxService(other), boxes_);
  EXPECT_EQ(GetMessageBoxService(), other);
  ShowMessageBox("to other", "c", MB_OK);
  EXPECT_EQ(other->Count(), 1u);
  EXPECT_EQ(boxes_->Count(), 0u);
  // Null brings back the console service rather than leaving none; the fixture's destructor then
  // reinstates the old one.
  SetMessageBoxService(nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<ConsoleMessageBox>(GetMessageBoxService()), nullptr);
}

TEST(MsgBoxStyleTest, ButtonsAndDefaultButtonFollowTheStyle) {
  struct Case {
    unsigned style;
    std::vector<int> buttons;
    // The default is picked by position: MB_YESNOCANCEL with MB_DEFBUTTON3 takes the third button,
    // IDCANCEL, and a position past the last falls back to the first.
    int def;
  } cases[] = {
      {MB_OK, {IDOK}, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, {IDOK, IDCANCEL}, IDCANCEL},
      {MB_YESNO | MB_ICONEXCLAMATION, {IDYES, IDNO}, IDYES},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, {IDYES, IDNO, IDCANCEL}, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON2, {IDABORT, IDRETRY, IDIGNORE}, IDRETRY},
      {MB_RETRYCANCEL, {IDRETRY, IDCANCEL}, IDRETRY},
      {MB_CANCELTRYCONTINUE, {IDCANCEL, IDTRYAGAIN, IDCONTINUE}, IDCANCEL},
      {MB_YESNO | MB_DEFBUTTON4, {IDYES, IDNO}, IDYES},  // no fourth button
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MessageBoxButtons(c.style), c.buttons) << c.style;
    EXPECT_EQ(MessageBoxDefaultButton(c.style), c.def) << c.style;
  }
}

TEST(ConsoleMsgBoxTest, WithoutATerminalShowsOnStderrAndAnswersTheDefault) {
  int saved = dup(STDIN_FILENO);
  int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  // Descriptor 0 now reads /dev/null, which is no terminal and ends at once, so Show cannot wait
  // for a key. The duplicate keeps the file open after the close below.
  dup2(null, STDIN_FILENO);
  close(null);
  ConsoleMessageBox console;
  testing::internal::CaptureStderr();
  int answer = console.Show("Delete it?", "Question", MB_YESNO | MB_DEFBUTTON2, WindowHandle());
  std::string err = testing::internal::GetCapturedStderr();
  // Descriptor 0 belongs to the whole process, so it is put back before anything is checked.
  dup2(saved, STDIN_FILENO);
  close(saved);
  EXPECT_EQ(answer, IDNO);
  EXPECT_NE(err.find("Question"), std::string::npos);
  EXPECT_NE(err.find("Delete it?"), std::string::npos);
  EXPECT_NE(err.find("[No]"), std::string::npos);
  EXPECT_NE(err.find("No is taken"), std::string::npos) << err;
}

}  // namespace
