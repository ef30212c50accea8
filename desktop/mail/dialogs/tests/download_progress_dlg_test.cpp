/*
 * Drives the modeless download dialog directly, without DoModal: Start opens a download, Progress
 * reports kilobytes, and both return false once the user has cancelled. The constructor's two
 * numbers are the delay before the window shows and the shortest time between refreshes, in
 * milliseconds, and the tests move the clock by hand to check them. Progress also serves the
 * message queue, which is how a waiting cancel reaches the dialog. The last test goes through the
 * mail library's callback, which finds its dialog in a global pointer.
 */
#include "mail/dialogs/download_progress_dlg.h"
#include "mail/imap/mail_callbacks.h"
#include "platform/process_resources.h"

#include "mail/dialogs/tests/dialog_fixture.h"

using plat::DialogDriver;

namespace {

using DownloadProgressDlgTest = DialogTest;

int BarPos(CDownloadProgressDlg& d) { return d.ItemAs<plat::ProgressBar>(IDC_DOWNLOAD_BAR)->pos(); }

TEST_F(DownloadProgressDlgTest, MadeHiddenWithItsFormatsFilled) {
  CDownloadProgressDlg dlg(plat::WindowHandle(), 1000, 200);
  ASSERT_TRUE(dlg.IsCreated());
  // The window exists from construction on but stays hidden until a report finds the delay over.
  EXPECT_FALSE(dlg.IsVisible());
  const plat::ProgressBar* bar = dlg.ItemAs<plat::ProgressBar>(IDC_DOWNLOAD_BAR);
  EXPECT_EQ(bar->rangeLow(), 0);
  EXPECT_EQ(bar->rangeHigh(), 100);
  EXPECT_EQ(bar->step(), 1);
  EXPECT_EQ(dlg.ItemText(IDC_DOWNLOAD_COUNT), "Download 0");
  EXPECT_EQ(dlg.ItemText(IDC_DOWNLOAD_SIZE), "0 KB of 0 KB received");

  EXPECT_TRUE(dlg.Start(200));
  // Start raises the download count and takes the new total, here 200 KB.
  EXPECT_EQ(dlg.ItemText(IDC_DOWNLOAD_COUNT), "Download 1");
  EXPECT_EQ(dlg.ItemText(IDC_DOWNLOAD_SIZE), "0 KB of 200 KB received");
  EXPECT_EQ(BarPos(dlg), 0);
}

TEST_F(DownloadProgressDlgTest, ADownloadShorterThanTheDelayNeverShows) {
  CDownloadProgressDlg dlg(plat::WindowHandle(), 1000, 100);
  ASSERT_TRUE(dlg.Start(100));
  // The eleventh and last report comes at 990 ms. The clock then moves on to 1089 ms, past the
  // delay, yet the window stays hidden because no further report arrives to show it.
  for (unsigned kb = 0; kb <= 100; kb += 10) {
    EXPECT_TRUE(dlg.Progress(kb));
    DialogDriver::AdvanceTime(99);  // 990 ms in all
  }
  EXPECT_FALSE(dlg.IsVisible());
}

TEST_F(DownloadProgressDlgTest, ShowsAfterTheDelayAndRefreshesAtMostPerInterval) {
  CDownloadProgressDlg dlg(plat::WindowHandle(), 300, 500);
  ASSERT_TRUE(dlg.Start(1000));
  std::vector<uint32_t> refreshes;
  std::string lastSize = dlg.ItemText(IDC_DOWNLOAD_SIZE);
  uint32_t shownAt = 0;
  for (unsigned i = 1; i <= 200; ++i) {  // every 10 ms for 2 s
    // Report i comes at (i - 1) * 10 ms with i * 5 KB, so the window is due at report 31, after
    // 300 ms.
    ASSERT_TRUE(dlg.Progress(i * 5));
    if (dlg.IsVisible() && !shownAt) shownAt = DialogDriver::Now();
    // A changed text is the sign of a refresh; changes made before the window shows are not
    // counted.
    if (dlg.ItemText(IDC_DOWNLOAD_SIZE) != lastSize) {
      lastSize = dlg.ItemText(IDC_DOWNLOAD_SIZE);
      if (shownAt) refreshes.push_back(DialogDriver::Now());
    }
    DialogDriver::AdvanceTime(10);
  }
  EXPECT_EQ(shownAt, DialogDriver::kStartTick + 300);
  ASSERT_FALSE(refreshes.empty());
  EXPECT_EQ(refreshes.front(), shownAt);
  // The reports come every 10 ms, so the dialog itself has to hold back the ones in between.
  for (size_t i = 1; i < refreshes.size(); ++i) EXPECT_GE(refreshes[i] - refreshes[i - 1], 500u);
  EXPECT_LE(refreshes.size(), 4u);  // 1.7 s shown: at 0, 500, 1000, 1500 ms
  // The bar and the texts agree with the last refresh: 905 of 1000, rounded.
  EXPECT_EQ(BarPos(dlg), 91);
  EXPECT_EQ(lastSize, "905 KB of 1000 KB received");
}

TEST_F(DownloadProgressDlgTest, TheShowTimeHoldsForLaterDownloads) {
  CDownloadProgressDlg dlg(plat::WindowHandle(), 100, 0);
  dlg.Start(10);
  dlg.Progress(1);
  DialogDriver::AdvanceTime(100);
  dlg.Progress(10);
  ASSERT_TRUE(dlg.IsVisible());
  // Hidden by hand, so the later visibility check proves that a report showed it again.
  dlg.ShowWindow(plat::SW_HIDE);
  // A new Start counts up but does not begin a new delay.
  dlg.Start(50);
  EXPECT_EQ(dlg.ItemText(IDC_DOWNLOAD_COUNT), "Download 2");
  dlg.Progress(25);  // due long ago: shown at once
  EXPECT_TRUE(dlg.IsVisible());
  EXPECT_EQ(BarPos(dlg), 50);
}

TEST_F(DownloadProgressDlgTest, ATotalOfZeroLeavesTheBarEmpty) {
  CDownloadProgressDlg dlg(plat::WindowHandle(), 0, 0);
  // Moved off zero first, so that the check proves the call reset the bar.
  dlg.ItemAs<plat::ProgressBar>(IDC_DOWNLOAD_BAR)->SetPos(40);
  EXPECT_TRUE(dlg.Start(0));  // MulDiv answers -1: below the range
  EXPECT_EQ(BarPos(dlg), 0);
  dlg.ItemAs<plat::ProgressBar>(IDC_DOWNLOAD_BAR)->SetPos(40);
  EXPECT_TRUE(dlg.Progress(7));
  EXPECT_EQ(BarPos(dlg), 0);
  EXPECT_EQ(dlg.ItemText(IDC_DOWNLOAD_SIZE), "7 KB of 0 KB received");
}

TEST_F(DownloadProgressDlgTest, CancelIsStickyAndPumpedFromTheQueue) {
  // Escape and the Cancel button must have the same effect.
  for (bool byKey : {false, true}) {
    CDownloadProgressDlg dlg(plat::WindowHandle(), 0, 0);
    ASSERT_TRUE(dlg.Start(100));
    ASSERT_TRUE(dlg.Progress(10));
    // The user's press waits in the queue until the download's next report.
    if (byKey)
      dlg.Post(plat::WM_KEYDOWN, plat::VK_ESCAPE, 0);
    else
      dlg.Post(plat::WM_COMMAND, plat::MakeCommandParam(plat::IDCANCEL, plat::BN_CLICKED), 0);
    EXPECT_FALSE(dlg.IsCancelled());
    // This report takes the press from the queue and already answers false, so the caller can stop
    // at once.
    EXPECT_FALSE(dlg.Progress(20));
    EXPECT_TRUE(dlg.IsCancelled());
    EXPECT_EQ(dlg.ItemText(IDC_DOWNLOAD_COUNT), plat::LoadText(kDownloadCancelledText));
    EXPECT_EQ(dlg.ItemText(IDC_DOWNLOAD_SIZE), "");
    EXPECT_TRUE(dlg.IsVisible());  // stays open for its creator to destroy
    // Neither another report nor a new Start clears the cancel.
    EXPECT_FALSE(dlg.Progress(30));
    EXPECT_FALSE(dlg.Start(100));
    // After a cancel, new formats must not write over the cancelled text.
    dlg.SetCountFormat("Again %d");
    dlg.SetSizeFormat("%d/%d");
    EXPECT_EQ(dlg.ItemText(IDC_DOWNLOAD_COUNT), plat::LoadText(kDownloadCancelledText));
    EXPECT_EQ(dlg.ItemText(IDC_DOWNLOAD_SIZE), "");
  }
}

TEST_F(DownloadProgressDlgTest, FormatSettersRefreshTheirLine) {
  CDownloadProgressDlg dlg(plat::WindowHandle(), 0, 0);
  dlg.Start(40);
  dlg.SetCountFormat("Part %d of 3");
  EXPECT_EQ(dlg.ItemText(IDC_DOWNLOAD_COUNT), "Part 1 of 3");
  dlg.SetSizeFormat("%d/%d kilobytes");
  EXPECT_EQ(dlg.ItemText(IDC_DOWNLOAD_SIZE), "0/40 kilobytes");
  // A format that does not match its numbers is shown as it is.
  dlg.SetSizeFormat("%s of %s");
  EXPECT_EQ(dlg.ItemText(IDC_DOWNLOAD_SIZE), "%s of %s");
}

TEST_F(DownloadProgressDlgTest, TopmostWithoutParentBroughtToTopWithOne) {
  CDownloadProgressDlg alone(plat::WindowHandle(), 0, 0);
  alone.Start(1);
  alone.Progress(1);
  ASSERT_TRUE(alone.IsVisible());
  EXPECT_TRUE(alone.topmost());

  // A plain dialog made from the same layout serves as owner; its own behaviour does not matter
  // here.
  plat::Dialog owner(IDD_DOWNLOAD_PROGRESS, plat::WindowHandle());
  ASSERT_TRUE(owner.Create());
  owner.MoveWindow(plat::Rect(200, 150, 800, 550));
  owner.ShowWindow(plat::SW_SHOW);
  owner.BringToTop();
  CDownloadProgressDlg child(owner.handle(), 0, 0);
  child.Start(1);
  child.Progress(1);
  ASSERT_TRUE(child.IsVisible());
  EXPECT_FALSE(child.topmost());
  // With an owner the window is raised above it instead of being made topmost over other windows.
  EXPECT_GT(child.zOrder(), owner.zOrder());
  const plat::Rect r = child.WindowRect();
  // The owner spans x from 200 to 800, so the window is centred within those 600 px.
  EXPECT_EQ(r.left, 200 + (600 - r.Width()) / 2);  // centred on its owner
}

TEST_F(DownloadProgressDlgTest, ProgressKeepsOtherWindowsServed) {
  CDownloadProgressDlg dlg(plat::WindowHandle(), 0, 0);
  plat::WindowHandle other = plat::CreateWindowHandle();
  int served = 0;
  plat::SetWindowProc(other, [&](const plat::Message&) { ++served; });
  // Posted and not sent, so the messages wait until something serves the queue.
  plat::PostMessage(other, plat::WM_USER + 5, 0, 0);
  plat::PostMessage(other, plat::WM_USER + 6, 0, 0);
  dlg.Start(10);
  EXPECT_TRUE(dlg.Progress(1));
  EXPECT_EQ(served, 2);
  plat::DestroyWindowHandle(other);

  // A quit ends the pumping and stays for the application's own loop.
  plat::PostQuitMessage(0);
  EXPECT_TRUE(dlg.Progress(2));
  plat::Message m;
  // Removes the quit as well, so that it does not stay in the queue.
  ASSERT_TRUE(plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE));
  EXPECT_EQ(m.message, plat::WM_QUIT);
}

TEST_F(DownloadProgressDlgTest, TheTargetIsClearedWhenItsDialogGoes) {
  {
    CDownloadProgressDlg dlg(plat::WindowHandle(), 0, 0);
    // The destructor has to clear this pointer, or the download callback would reach a dialog that
    // is gone.
    g_pDownloadProgressDlg = &dlg;
  }
  EXPECT_EQ(g_pDownloadProgressDlg, nullptr);
}

}  // namespace

// The IMAP library's download callback feeds the process's target dialog
// in kilobytes, and a cancel in the dialog stops the transfer.
TEST_F(DownloadProgressDlgTest, TheLibrarysDownloadCallbackDrivesIt) {
  {
    CDownloadProgressDlg dlg(plat::WindowHandle(), 0, 0);
    g_pDownloadProgressDlg = &dlg;
    // The callback counts in bytes: 20480 is a total of 20 KB, and the chunk of 10240 is 10 KB,
    // half of the bar.
    EXPECT_EQ(mm_download(20480, mailimap::kDownloadStart), 1);
    EXPECT_EQ(mm_download(10240, mailimap::kDownloadChunk), 1);
    EXPECT_EQ(BarPos(dlg), 50);
    dlg.Post(plat::WM_COMMAND, plat::MakeCommandParam(plat::IDCANCEL, plat::BN_CLICKED), 0);
    // Zero tells the library to stop; the closing call after it gets the same answer.
    EXPECT_EQ(mm_download(15360, mailimap::kDownloadChunk), 0);
    EXPECT_EQ(mm_download(15360, mailimap::kDownloadEnd), 0);
    EXPECT_TRUE(dlg.IsCancelled());
  }
  // A dialog that goes away while it is the target stops being it.
  EXPECT_EQ(g_pDownloadProgressDlg, nullptr);
  // Without a target dialog the download goes on, so the callback answers 1.
  EXPECT_EQ(mm_download(1024, mailimap::kDownloadStart), 1);
}
