/*
 * Shows one bitmap with version texts painted over it, as a splash when the show time is nonzero
 * and otherwise as a box the user closes. OnInitDialog fits the window to the picture and measures
 * the credits; OnEraseBkgnd loads the bitmap afresh and does the painting. The hidden roll passes
 * through three handlers: a double-click starts or stops the timer, OnTimer turns elapsed time
 * into m_nSteps and invalidates, and the erase that follows moves m_nScrollOffset and draws.
 */
#include "mail/dialogs/about_splash_dlg.h"
#include "platform/process_resources.h"

#include "text_format.h"
#include "platform/sync.h"

const char kAboutShortVersion[] = "1.07";
const char kAboutFullVersion[] = "1.07.09.03";
const char kAboutNotice[] = "Copyright Brisko";
// Taller than the picture, so its rectangle covers the whole client height
// and the roll shows from the bottom edge up.
const char kAboutCredits[] =
    "Lumivox Player\n"
    "\n"
    "Voice and fax messages\n"
    "on your desktop\n"
    "\n"
    "Design\n"
    "The Lumivox team\n"
    "\n"
    "Voice coding\n"
    "The audio group\n"
    "\n"
    "Messaging\n"
    "The server group\n"
    "\n"
    "Testing\n"
    "Everyone who listened\n"
    "\n"
    "Thank you";

CAboutSplashDlg::CAboutSplashDlg(unsigned showMs, unsigned templateId, plat::WindowHandle parent)
    : plat::Dialog(templateId, parent), m_nShowTime(showMs) {}

CAboutSplashDlg::~CAboutSplashDlg() {
  if (m_nTimerId) KillTimer(m_nTimerId);
  DestroyWindow();
}

std::shared_ptr<plat::Surface> CAboutSplashDlg::LoadResourceDIB(
    const plat::ResourceModule& module, unsigned id, std::optional<plat::Palette>* palette) {
  std::string file, dib;
  if (!plat::LoadImageResource(module, id, &file) || !plat::BmpFileToDib(file, &dib)) return nullptr;
  const auto* bytes = reinterpret_cast<const uint8_t*>(dib.data());
  auto picture = plat::DecodeDib(bytes, dib.size());
  if (!picture) return nullptr;
  uint32_t count = 0;
  if (palette) *palette = plat::CreateDIBPalette(bytes, dib.size(), &count);
  return picture;
}

bool CAboutSplashDlg::OnInitDialog() {
  plat::Dialog::OnInitDialog();

  std::optional<plat::Palette> palette;
  auto picture = LoadResourceDIB(plat::ProcessResources(), IDB_ABOUT_PICTURE, &palette);
  if (picture && picture->Width() > 0 && picture->Height() > 0) {
    // The client area takes the picture's size; the window is centred on the
    // desktop above everything else. The splash, which goes by itself, shows
    // the picture alone; the about box keeps its OK button, the one thing a
    // person sees to close it by.
    const plat::Rect desktop = plat::DesktopRect();
    const plat::Rect window = WindowRect();
    const plat::Rect client = ClientRect();
    // Window size less client size is the frame; the client rectangle starts at 0, so its right
    // and bottom are its size. A window 306 wide with a client of 300 and a picture of 400 becomes
    // 306 - 300 + 400 = 406.
    const int width = window.Width() - client.right + picture->Width();
    const int height = window.Height() - client.bottom + picture->Height();
    const int x = desktop.left + (desktop.Width() - width) / 2;
    const int y = desktop.top + (desktop.Height() - height) / 2;
    MoveWindow(plat::Rect(x, y, x + width, y + height));
    SetTopmost(true);
    if (plat::Control* ok = Item(plat::IDOK); ok && m_nShowTime != 0) ok->Show(false);
  }

  // Measured after MoveWindow, since centring needs the final client width. DT_CALCRECT grows the
  // empty rectangle to the text: in a client from 0 to 400, credits measured 0 to 120 shift by 200
  // - 60 = 140.
  plat::Canvas dc(nullptr);
  const plat::Rect client = ClientRect();
  plat::Rect extent(client.left, client.top, client.left, client.top);
  dc.DrawText(kAboutCredits, &extent, plat::DT_CENTER | plat::DT_CALCRECT);
  const int shift = (client.left + client.right) / 2 - (extent.left + extent.right) / 2;
  extent.Offset(shift, 0);
  m_rcCredits = extent;

  // Sleep holds OnInitDialog for the whole show time, and EndDialog is called before it returns.
  if (m_nShowTime != 0) {
    ShowWindow(plat::SW_SHOW);
    plat::Sleep(m_nShowTime);
    EndDialog(plat::IDOK);
  }
  return true;
}

bool CAboutSplashDlg::OnEraseBkgnd(plat::Canvas& dc) {
  std::optional<plat::Palette> palette;
  auto picture = LoadResourceDIB(plat::ProcessResources(), IDB_ABOUT_PICTURE, &palette);
  if (!picture) return plat::Dialog::OnEraseBkgnd(dc);

  const plat::Rect client = ClientRect();
  // Composed off screen and copied in one go, so the roll does not flicker.
  plat::Surface composed(client.Width(), client.Height(), 0);
  plat::Canvas mem(&composed);
  mem.BitBlt(0, 0, picture->Width(), picture->Height(), *picture, 0, 0);
  const plat::Palette* pal = palette ? &*palette : nullptr;
  const plat::Palette* oldScreen = dc.SelectPalette(pal, false);
  dc.RealizePalette();
  mem.SelectPalette(pal, false);
  mem.RealizePalette();

  const plat::StockFont oldFont = mem.SelectFont(plat::StockFont::kDefaultGui);
  mem.SetTextColor(kAboutTextColor);
  mem.SetBkTransparent(true);

  const std::string version = FormatText(LoadString(kAboutVersionText), {kAboutShortVersion});
  plat::Rect first(client.left + 4, client.top + 23, client.right - 4, client.top + 23);
  plat::Rect measure = first;
  first.bottom = first.top + mem.DrawText(version, &measure, plat::DT_LEFT | plat::DT_CALCRECT);
  mem.DrawText(version, &first, plat::DT_LEFT);

  const std::string notice =
      FormatText(LoadString(kAboutNoticeText), {kAboutFullVersion, kAboutNotice});
  // Built upward from the bottom margin: with client.bottom 200 and a notice 26 high, it runs from
  // 172 to 198.
  plat::Rect second(client.left + 2, client.bottom - 2, client.right - 2, client.bottom - 2);
  measure = second;
  second.top = second.bottom - mem.DrawText(notice, &measure, plat::DT_RIGHT | plat::DT_CALCRECT);
  mem.DrawText(notice, &second, plat::DT_RIGHT);

  if (m_nTimerId) {
    mem.SelectFont(plat::StockFont::kSystem);
    mem.SetTextColor(kCreditsColor);
    // Restarts once the text has left the top. With client.top 0, client.bottom 200 and credits
    // 300 high, the text ends at 200 - offset + 300, so the test first holds when the offset
    // passes 500.
    if (m_rcCredits.bottom - m_nScrollOffset < 2 * client.top - client.bottom)
      m_nScrollOffset = 0;
    else
      m_nScrollOffset += m_nSteps;
    plat::Rect roll(m_rcCredits.left, client.bottom - m_nScrollOffset, m_rcCredits.right,
                    client.bottom);
    mem.DrawText(kAboutCredits, &roll, plat::DT_CENTER);
  }

  dc.BitBlt(client.left, client.top, client.Width(), client.Height(), composed, 0, 0);
  mem.SelectFont(oldFont);
  mem.SelectPalette(nullptr, false);
  // The palette is local to this call and dc outlives it, so the old one must go back.
  dc.SelectPalette(oldScreen, false);
  return true;
}

void CAboutSplashDlg::OnLButtonDblClk(unsigned flags, plat::Point) {
  // Any double-click stops the roll; only starting needs Shift and Ctrl. The timer id is cleared
  // so that the coming erase leaves the credits out, and the zeroed counters let a later roll
  // begin at the bottom without a jump.
  if (m_nTimerId) {
    KillTimer(m_nTimerId);
    m_nTimerId = 0;
    m_nScrollOffset = 0;
    m_nSteps = 0;
    m_dwLastTick = 0;
    Invalidate(&m_rcCredits, true);
  } else if ((flags & plat::MK_SHIFT) && (flags & plat::MK_CONTROL)) {
    // Period 0 asks for the shortest; the host raises it to its minimum.
    m_nTimerId = SetTimer(kCreditsTimer, 0);
  }
}

void CAboutSplashDlg::OnTimer(uintptr_t) {
  const uint32_t now = plat::TickCount();
  // Zero means no tick yet, and a count that wrapped restarts the measure. Below 50 ms the old
  // tick is kept so that time adds up; 120 ms gives 2 steps and drops the odd 20.
  if (m_dwLastTick == 0 || m_dwLastTick > now) m_dwLastTick = now;
  m_nSteps = int((now - m_dwLastTick) / 50);
  if (m_nSteps != 0) {
    Invalidate(&m_rcCredits, true);
    m_dwLastTick = now;
  }
}
