/*
 * Checks AppMessageBox against a scripted message box service that records each box. Every test
 * makes its calls, then reads the recorded boxes back in the order shown and compares text,
 * caption, style and owner. Texts given by number come from the language table, which the fixture
 * loads before the test body runs.
 */
#include "core/message_box.h"
#include "platform/process_resources.h"

#include "core/tests/fixture.h"

namespace {

using plat::WindowHandle;

TEST_F(CoreTest, MessageBoxFormsLoadTextsAndFallBackToTheDefaultCaption) {
  const WindowHandle owner = WindowHandle::FromValue(42);
  // Only the first box has a scripted answer; the three after it are expected to give IDOK.
  boxes_->Answer(plat::IDNO);
  EXPECT_EQ(AppMessageBox("Wait on?", "Title", plat::MB_YESNO | plat::MB_ICONQUESTION, owner),
            plat::IDNO);
  EXPECT_EQ(AppMessageBox(41u, "", plat::MB_OK | plat::MB_ICONEXCLAMATION, owner), plat::IDOK);
  EXPECT_EQ(AppMessageBox("text", 99999u, plat::MB_OK, owner), plat::IDOK);  // unknown caption
  EXPECT_EQ(AppMessageBox(17u, 125u, plat::MB_OKCANCEL, owner), plat::IDOK);

  std::vector<plat::ScriptedMessageBox::Shown> shown = boxes_->Boxes();
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0].text, "Wait on?");
  EXPECT_EQ(shown[0].caption, "Title");
  EXPECT_EQ(shown[0].style, plat::MB_YESNO | plat::MB_ICONQUESTION);
  EXPECT_EQ(shown[0].owner, owner);
  EXPECT_EQ(shown[1].text, plat::LoadText(41));
  EXPECT_EQ(shown[1].caption, "Lumivox Player");
  EXPECT_EQ(shown[2].caption, "Lumivox Player");
  EXPECT_EQ(shown[3].text, "Untitled");
  EXPECT_EQ(shown[3].caption, "Lumivox Player");
  // All four calls gave an owner and asked for no modality, so no MB_TASKMODAL may have been
  // added.
  for (const auto& box : shown) EXPECT_EQ(box.style & plat::MB_MODEMASK, plat::MB_APPLMODAL);
}

TEST_F(CoreTest, MessageBoxWithoutOwnerIsTaskModal) {
  AppMessageBox("a", "c", plat::MB_OK | plat::MB_ICONHAND);
  // A caller's own choice of modality stays as asked.
  AppMessageBox("b", "c", plat::MB_OK | plat::MB_SYSTEMMODAL);
  AppMessageBox("c", "c", plat::MB_OK | plat::MB_TASKMODAL);
  std::vector<plat::ScriptedMessageBox::Shown> shown = boxes_->Boxes();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].style, plat::MB_OK | plat::MB_ICONHAND | plat::MB_TASKMODAL);
  EXPECT_FALSE(shown[0].owner);
  EXPECT_EQ(shown[1].style, plat::MB_OK | plat::MB_SYSTEMMODAL);
  EXPECT_EQ(shown[2].style, plat::MB_OK | plat::MB_TASKMODAL);
}

TEST_F(CoreTest, AServersLongTextIsShownCut) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + "\r\n";
  text += std::string(300000, 'x');
  AppMessageBox(text, "c", plat::MB_OK);
  std::vector<plat::ScriptedMessageBox::Shown> shown = boxes_->Boxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, text.substr(0, text.find("line 19\r\n") + 7) + "...");
}

TEST_F(CoreTest, EmptyTextShowsNothing) {
  EXPECT_EQ(AppMessageBox("", "caption", plat::MB_OK), -1);
  // A number without a text counts as empty text. The result -1 is no button's id, so a caller can
  // tell "not shown" from an answer.
  EXPECT_EQ(AppMessageBox(99999u, "caption", plat::MB_YESNO), -1);  // no such text
  EXPECT_EQ(AppMessageBox(99999u, 125u, plat::MB_OK, WindowHandle::FromValue(3)), -1);
  EXPECT_EQ(boxes_->Count(), 0u);
}

}  // namespace
