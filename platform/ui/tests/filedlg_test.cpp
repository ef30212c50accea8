/*
 * Checks the process-wide file dialog service and the filter parser. Two tests install a service,
 * ask through ShowFileDialog and put back the one that SetFileDialogService returned, so later
 * tests find the process as it was. The filter test calls ParseFileFilter directly and touches no
 * shared state.
 */
#include "platform/filedlg.h"

#include <gtest/gtest.h>

#include "platform/scripted_file_dialog.h"

using namespace plat;

namespace {

TEST(FileDialogTest, WithoutAFrontEndEveryDialogIsCancelled) {
  std::shared_ptr<FileDialogService> old = SetFileDialogService(nullptr);
  // Starts non-empty, so the check below proves that a cancelled dialog clears the caller's path.
  std::string path = "left over";
  FileDialogRequest request;
  request.kind = FileDialogKind::kSave;
  EXPECT_FALSE(ShowFileDialog(request, &path));
  EXPECT_TRUE(path.empty());
  SetFileDialogService(old);
}

TEST(FileDialogTest, TheScriptedOneRecordsTheRequestsAndAnswersInTurnThenCancels) {
  auto scripted = std::make_shared<ScriptedFileDialog>();
  std::shared_ptr<FileDialogService> old = SetFileDialogService(scripted);
  scripted->Choose("/m/a.vbk");
  scripted->Cancel();
  scripted->Choose("");  // an empty answer is no choice
  FileDialogRequest request;
  request.filter = "Voice (*.vbk)|*.vbk||";
  request.folder = "/m";
  request.defaultExtension = "vbk";
  request.flags = OFN_HIDEREADONLY | OFN_FILEMUSTEXIST;
  std::string path;
  EXPECT_TRUE(ShowFileDialog(request, &path));
  EXPECT_EQ(path, "/m/a.vbk");
  EXPECT_FALSE(ShowFileDialog(request, &path));
  EXPECT_TRUE(path.empty());
  // The third call meets the empty answer and the fourth a used-up script; both come back as
  // cancelled.
  EXPECT_FALSE(ShowFileDialog(request, &path));
  EXPECT_FALSE(ShowFileDialog(request, &path));
  const std::vector<FileDialogRequest> asked = scripted->Requests();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].filter, request.filter);
  EXPECT_EQ(asked[0].folder, "/m");
  EXPECT_EQ(asked[0].defaultExtension, "vbk");
  // 0x1000 for OFN_FILEMUSTEXIST plus 0x4 for OFN_HIDEREADONLY.
  EXPECT_EQ(asked[0].flags, 0x1004u);
  SetFileDialogService(old);
}

TEST(FileDialogTest, FiltersSplitIntoDescriptionsAndPatterns) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ParseFileFilter("Voice (*.vbk)|*.vbk|Wave (*.wav)|*.wav||"),
            (Pairs{{"Voice (*.vbk)", "*.vbk"}, {"Wave (*.wav)", "*.wav"}}));
  EXPECT_EQ(ParseFileFilter("All|*.vbk;*.wav|"), (Pairs{{"All", "*.vbk;*.wav"}}));
  // A pair cut short ends the list.
  EXPECT_EQ(ParseFileFilter("Voice|*.vbk|Wave|"), (Pairs{{"Voice", "*.vbk"}}));
  // A description with an empty pattern gives no pair.
  EXPECT_EQ(ParseFileFilter("Voice||"), Pairs{});
  EXPECT_EQ(ParseFileFilter(""), Pairs{});
}

}  // namespace
