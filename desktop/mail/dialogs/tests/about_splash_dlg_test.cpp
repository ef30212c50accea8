/*
 * Checks the picture dialog in its two uses, as an about box that waits for the user and as a
 * splash that ends after a given time. Steps queued with driver_.Then run in order while DoModal
 * is up, and the last one has to end the dialog so that DoModal returns. The credits tests move
 * the driver's clock by hand and compare the scroll offset after each tick. The last two tests
 * build a resource library of their own and point the loader at it.
 */
#include "mail/dialogs/about_splash_dlg.h"
#include "platform/process_resources.h"

#include <filesystem>

#include "mail/dialogs/tests/dialog_fixture.h"
#include "platform/sync.h"

using plat::Dialog;
using plat::DialogDriver;
using plat::Rect;

namespace {

using AboutSplashDlgTest = DialogTest;

// Both keys must be held during a double-click to start the credits roll.
constexpr unsigned kBoth = plat::MK_SHIFT | plat::MK_CONTROL;

// Loads the picture separately from the dialog, so the tests can compare size and pixels against
// the source instead of fixed numbers.
std::shared_ptr<plat::Surface> ShippedPicture() {
  std::optional<plat::Palette> palette;
  return CAboutSplashDlg::LoadResourceDIB(plat::ProcessResources(), IDB_ABOUT_PICTURE, &palette);
}

TEST_F(AboutSplashDlgTest, ThePictureSizesAndPlacesTheAboutBox) {
  auto picture = ShippedPicture();
  ASSERT_TRUE(picture);
  CAboutSplashDlg dlg(0, IDD_ABOUT, plat::WindowHandle());
  driver_.Then([&](Dialog& d) {
    EXPECT_EQ(d.ClientRect(), Rect(0, 0, picture->Width(), picture->Height()));
    const Rect w = d.WindowRect(), desk = plat::DesktopRect();
    // Half of the space left over goes on each side, measured on the window and not on its client
    // area.
    EXPECT_EQ(w.left, desk.left + (desk.Width() - w.Width()) / 2);
    EXPECT_EQ(w.top, desk.top + (desk.Height() - w.Height()) / 2);
    EXPECT_TRUE(d.topmost());
    // Its OK button stays, inside the picture, and closes it.
    const plat::Control* ok = d.Item(plat::IDOK);
    ASSERT_TRUE(ok->visible());
    EXPECT_TRUE(d.ClientRect().Contains(plat::Point{ok->rect().left, ok->rect().top}));
    // Right and bottom lie one past the last pixel, hence the -1 to test the button's last corner.
    EXPECT_TRUE(d.ClientRect().Contains(plat::Point{ok->rect().right - 1, ok->rect().bottom - 1}));
    DialogDriver::Click(d, plat::IDOK);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
}

TEST_F(AboutSplashDlgTest, PaintsThePictureWithBothVersionLines) {
  auto picture = ShippedPicture();
  ASSERT_TRUE(picture);
  CAboutSplashDlg dlg(0, IDD_ABOUT, plat::WindowHandle());
  driver_.Then([&](Dialog& d) {
    const plat::Surface& s = d.surface();
    const int w = s.Width(), h = s.Height();
    // Away from the texts the picture shows as it is.
    for (plat::Point p : {plat::Point{0, 0}, plat::Point{w - 1, 100}, plat::Point{160, 65}})
      EXPECT_EQ(s.Pixel(p.x, p.y), picture->Pixel(p.x, p.y)) << p.x << "," << p.y;
    // "Version 1.07" left-aligned 4 px in, its line 23 px below the top.
    const std::string first = plat::LoadText(kAboutVersionText);
    ASSERT_EQ(first, "Version %s");
    // 12 characters of 7 px starting at x = 4 end at 88; the coloured pixels begin one pixel
    // inside the first cell and stop one short of the last, which gives 5 to 87.
    EXPECT_EQ(s.Find(kAboutTextColor, Rect(0, 0, w, h / 2)), Rect(5, 25, 4 + 12 * 7 - 1, 34));
    // Full version and notice right-aligned 2 px in, bottom 2 px up.
    const int len = int(std::string("1.07.09.03   Copyright Brisko").size());
    EXPECT_EQ(s.Find(kAboutTextColor, Rect(0, h / 2, w, h)),
              Rect(w - 2 - 7 * len + 1, h - 2 - 13 + 2, w - 3, h - 2 - 2));
    // The credits must not show before a roll is started.
    EXPECT_TRUE(s.Find(kCreditsColor).IsEmpty());
    DialogDriver::CloseBox(d);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDCANCEL);
}

TEST_F(AboutSplashDlgTest, CreditsRollOnlyWithShiftAndCtrlAndRiseByElapsedTime) {
  CAboutSplashDlg dlg(0, IDD_ABOUT, plat::WindowHandle());
  std::vector<int> offsets;
  driver_.Then([&](Dialog& d) {
    // No key, Shift alone and Ctrl alone must each leave the roll stopped.
    DialogDriver::DoubleClick(d, {10, 10}, 0);
    DialogDriver::DoubleClick(d, {10, 10}, plat::MK_SHIFT);
    DialogDriver::DoubleClick(d, {10, 10}, plat::MK_CONTROL);
    EXPECT_FALSE(dlg.RollRunning());
    const Rect credits = dlg.CreditsRect();
    EXPECT_EQ(credits.top, 0);
    // The credits are centred on the picture; comparing midpoints avoids relying on their width.
    EXPECT_EQ((credits.left + credits.right) / 2, d.ClientRect().Width() / 2);
    EXPECT_GT(credits.bottom, d.ClientRect().bottom);  // taller than the picture
    DialogDriver::DoubleClick(d, {10, 10}, kBoth);
    EXPECT_TRUE(dlg.RollRunning());
  });
  // Ticks 20 ms apart: the roll rises by whole 50 ms steps only.
  for (int i = 0; i < 9; ++i)
    driver_.Then([&](Dialog&) {
      offsets.push_back(dlg.ScrollOffset());
      DialogDriver::AdvanceTime(20);
    });
  // The tenth sample is taken 180 ms after the start, 40 ms after the second step.
  driver_.Then([&](Dialog& d) {
    offsets.push_back(dlg.ScrollOffset());
    EXPECT_TRUE(d.surface().Find(kCreditsColor).IsEmpty());  // still below the edge
    DialogDriver::AdvanceTime(50 * 30);
  });
  driver_.Then([&](Dialog& d) {
    // 2 + 30 pixels up (the last 40 ms had not made a step): the first line
    // shows from the bottom edge.
    EXPECT_EQ(dlg.ScrollOffset(), 32);
    const Rect white = d.surface().Find(kCreditsColor);
    ASSERT_FALSE(white.IsEmpty());
    // At offset 32 the credits' top edge is 32 px above the bottom of the client area, and the
    // first coloured row lies 2 px below that edge.
    EXPECT_EQ(white.top, d.ClientRect().bottom - 32 + 2);
    // The first line is "Lumivox Player", centred on the credits.
    const Rect credits = dlg.CreditsRect();
    // The line is 14 characters of 8 px, so 112 px wide; the 1 is the blank column before the
    // first letter's pixels.
    EXPECT_EQ(white.left, credits.left + (credits.Width() - 14 * 8) / 2 + 1);
    // A second double-click, keys or not, stops it and clears the credits.
    DialogDriver::DoubleClick(d, {10, 10}, 0);
    EXPECT_FALSE(dlg.RollRunning());
    EXPECT_EQ(dlg.ScrollOffset(), 0);
  });
  driver_.Then([&](Dialog& d) {
    EXPECT_TRUE(d.surface().Find(kCreditsColor).IsEmpty());
    // A second would be worth 20 steps if the timer were still running.
    DialogDriver::AdvanceTime(1000);
  });
  driver_.Then([&](Dialog& d) {
    EXPECT_EQ(dlg.ScrollOffset(), 0);  // no timer runs any more
    DialogDriver::PressEscape(d);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDCANCEL);
  // The tick at 20 ms only notes the time, so the first step comes at 80 ms, 60 ms later. The 10
  // ms above the step are dropped: the next step comes at 140 ms, not at 120.
  EXPECT_EQ(offsets, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 2, 2, 2}));
}

TEST_F(AboutSplashDlgTest, TheRollStartsAgainOnceOffTheTop) {
  CAboutSplashDlg dlg(0, IDD_ABOUT, plat::WindowHandle());
  int leftTop = 0;
  driver_.Then([&](Dialog& d) {
    DialogDriver::DoubleClick(d, {1, 1}, kBoth);
    DialogDriver::AdvanceTime(10);  // first tick only notes the time
  });
  driver_.Then([&](Dialog& d) {
    // The credits' top starts at the bottom of the client area, so after this many pixels their
    // bottom edge is one pixel above the top. With credits 300 px high in a client area of 200 px
    // that would be 501.
    leftTop = dlg.CreditsRect().bottom + d.ClientRect().bottom + 1;
    // One late tick makes up all the steps at once, so the whole roll needs no loop here.
    DialogDriver::AdvanceTime(50u * unsigned(leftTop));
  });
  driver_.Then([&](Dialog& d) {
    EXPECT_EQ(dlg.ScrollOffset(), leftTop);
    EXPECT_TRUE(d.surface().Find(kCreditsColor).IsEmpty());
    // The offset just reached is still kept; one more step wraps it to 0.
    DialogDriver::AdvanceTime(50);
  });
  driver_.Then([&](Dialog& d) {
    EXPECT_EQ(dlg.ScrollOffset(), 0);
    d.EndDialog(plat::IDOK);
  });
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
}

TEST_F(AboutSplashDlgTest, SplashShowsForItsTimeAndEndsAsOK) {
  CAboutSplashDlg dlg(2000, IDD_SPLASH, plat::WindowHandle());
  bool visibleWhileWaiting = false;
  // Visibility is sampled during the wait itself, because the dialog has already ended when
  // DoModal returns.
  driver_.OnSleep([&](uint32_t) { visibleWhileWaiting = dlg.IsVisible(); });
  EXPECT_EQ(dlg.DoModal(), plat::IDOK);
  EXPECT_TRUE(visibleWhileWaiting);
  // No driver step ends this dialog: the first constructor argument is its showing time in
  // milliseconds.
  EXPECT_EQ(driver_.Slept(), 2000u);
  EXPECT_EQ(driver_.GaveUp(), 0);
}

TEST_F(AboutSplashDlgTest, PalettesFollowTheBitmapsDepth) {
  std::optional<plat::Palette> palette;
  ASSERT_TRUE(CAboutSplashDlg::LoadResourceDIB(plat::ProcessResources(), IDB_ABOUT_PICTURE, &palette));
  ASSERT_TRUE(palette);  // 8 bits, colours-used 0
  EXPECT_EQ(palette->entries.size(), 256u);

  // A library whose picture is 24 bits: a picture without palette.
  namespace fs = std::filesystem;
  const std::string lib = machine_ / "res/vqlang";
  fs::create_directories(lib + "/images");
  fs::copy_file(VQ_SOURCE_ROOT "/resources/vqlang/en.txt", lib + "/en.txt");
  plat_test::WriteFile(lib + "/images/1208.bmp", plat::EncodeBmp24(plat::Surface(4, 3, 0x123456)));
  // Must be set before Load, which finds the library through this variable; the old value returns
  // when env goes out of scope.
  plat_test::ScopedEnv env("VQ_RESOURCE_DIR", machine_ / "res");
  plat::ResourceModule other = plat::ResourceModule::Load("vqlang", "en");
  ASSERT_TRUE(other);
  // Starts with a value, so the check below proves that the loader cleared it for a 24-bit
  // picture.
  std::optional<plat::Palette> none = plat::Palette();
  auto picture = CAboutSplashDlg::LoadResourceDIB(other, IDB_ABOUT_PICTURE, &none);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->Width(), 4);
  EXPECT_FALSE(none);

  // Unlike a picture without palette, a failed load leaves the caller's palette as it was.
  std::optional<plat::Palette> untouched = plat::Palette();
  EXPECT_FALSE(CAboutSplashDlg::LoadResourceDIB(other, 9999, &untouched));
  EXPECT_TRUE(untouched);
}

TEST_F(AboutSplashDlgTest, AMissingOrDamagedPictureKeepsTheLayout) {
  namespace fs = std::filesystem;
  const std::string lib = machine_ / "res/vqlang";
  fs::create_directories(lib + "/images");
  fs::copy_file(VQ_SOURCE_ROOT "/resources/vqlang/en.txt", lib + "/en.txt");
  fs::copy_file(VQ_SOURCE_ROOT "/resources/vqlang/en.layouts", lib + "/en.layouts");
  plat_test::ScopedEnv env("VQ_RESOURCE_DIR", machine_ / "res");
  std::string shipped = plat_test::ReadFile(VQ_SOURCE_ROOT "/resources/vqlang/images/1208.bmp");
  // The first round has no picture file at all, the second has one cut to half its length; both
  // must fall back to the plain layout.
  for (bool damaged : {false, true}) {
    if (damaged) plat_test::WriteFile(lib + "/images/1208.bmp", shipped.substr(0, shipped.size() / 2));
    // The dialog takes its picture from the process resources, so the library is loaded again
    // after the file has changed. TearDown puts empty resources back.
    plat::SetProcessResources(plat::ResourceModule::Load("vqlang", "en"));
    CAboutSplashDlg dlg(0, IDD_ABOUT, plat::WindowHandle());
    driver_.Then([&](Dialog& d) {
      // Without a picture the box keeps the size from its layout, and it is not made topmost.
      EXPECT_EQ(d.ClientRect(), Rect(0, 0, 320, 200)) << damaged;
      EXPECT_TRUE(d.Item(plat::IDOK)->visible());
      EXPECT_FALSE(d.topmost());
      EXPECT_EQ(d.surface().Pixel(150, 100), plat::kDialogFaceColor);
      DialogDriver::PressEnter(d);
    });
    EXPECT_EQ(dlg.DoModal(), plat::IDOK);
  }
}

}  // namespace
