/*
 * Reports downloads in a window that is created hidden and can be cancelled while the work runs on
 * the same thread. Start resets the figures for each download, and Progress decides when to show
 * the window, when to redraw and whether to go on. Cancelling sets a flag that is not cleared
 * again, so both then return false and the caller has to stop.
 */
#include "mail/dialogs/download_progress_dlg.h"

#include "text_format.h"
#include "platform/sync.h"
#include "platform/winmath.h"

namespace {
// Tick comparison that survives the 49-day wrap.
bool Reached(uint32_t now, uint32_t when) { return int32_t(now - when) >= 0; }
}  // namespace

CDownloadProgressDlg::CDownloadProgressDlg(plat::WindowHandle parent, unsigned showDelayMs,
                                           unsigned updateIntervalMs)
    : plat::Dialog(IDD_DOWNLOAD_PROGRESS, parent),
      m_strCountFormat(LoadString(kDownloadCountFormatText)),
      m_strSizeFormat(LoadString(kDownloadSizeFormatText)), m_nShowDelay(showDelayMs),
      m_nUpdateInterval(updateIntervalMs) {
  FillTexts();
  Create();
}

CDownloadProgressDlg::~CDownloadProgressDlg() {
  DestroyWindow();
}

void CDownloadProgressDlg::DoDataExchange(plat::DataExchange& dx) {
  dx.Text(IDC_DOWNLOAD_COUNT, m_strCount);
  dx.Text(IDC_DOWNLOAD_SIZE, m_strSize);
}

bool CDownloadProgressDlg::OnInitDialog() {
  plat::Dialog::OnInitDialog();
  if (plat::ProgressBar* bar = ItemAs<plat::ProgressBar>(IDC_DOWNLOAD_BAR)) {
    bar->SetStep(1);
    bar->SetRange(0, 100);
  }
  return true;
}

void CDownloadProgressDlg::FillTexts() {
  m_strCount = FormatText(m_strCountFormat, {m_nCount});
  m_strSize = FormatText(m_strSizeFormat, {m_nReceived, m_nTotal});
}

void CDownloadProgressDlg::Refresh(int position) {
  if (plat::ProgressBar* bar = ItemAs<plat::ProgressBar>(IDC_DOWNLOAD_BAR)) bar->SetPos(position);
  FillTexts();
  UpdateData(false);
}

bool CDownloadProgressDlg::Start(unsigned total) {
  if (m_bCancelled) return false;
  // The count runs over the dialog's whole life. The show time is not reset here, so the delay
  // spans successive downloads.
  ++m_nCount;
  m_nTotal = total;
  m_nReceived = 0;
  Refresh(plat::MulDiv(100, 0, int(m_nTotal)));
  return true;
}

bool CDownloadProgressDlg::Progress(unsigned received) {
  if (m_bCancelled) return false;
  m_nReceived = received;
  uint32_t now = plat::TickCount();
  // The delay starts at the first report: at tick 5000 with a delay of 2000, the window appears on
  // the first report from 7000 on.
  if (m_dwShowTime == 0) {
    m_dwShowTime = now + m_nShowDelay;
    if (m_dwShowTime == 0) m_dwShowTime = 1;  // 0 means "not yet set"
  }
  if (Reached(now, m_dwShowTime) && !IsVisible()) {
    CenterWindow();
    if (parent())
      BringToTop();
    else
      SetTopmost(true);
    ShowWindow(plat::SW_SHOW);
    // Makes a refresh due at once, so the window opens with current figures.
    m_dwNextRefresh = now;
  }
  if (m_dwNextRefresh == 0 || Reached(now, m_dwNextRefresh)) {
    // The bar's range is 0 to 100, so 30 of 120 gives 25.
    Refresh(plat::MulDiv(100, int(m_nReceived), int(m_nTotal)));
    m_dwNextRefresh = now + m_nUpdateInterval;
  }
  plat::Message m;
  // Cancel is handled inside this loop, so the flag is read after it. Handlers run here must not
  // destroy the dialog.
  while (plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_NOREMOVE)) {
    if (!plat::PumpMessage()) break;
  }
  return !m_bCancelled;
}

void CDownloadProgressDlg::SetCountFormat(const std::string& format) {
  if (m_bCancelled) return;
  m_strCountFormat = format;
  FillTexts();
  UpdateData(false);
}

void CDownloadProgressDlg::SetSizeFormat(const std::string& format) {
  if (m_bCancelled) return;
  m_strSizeFormat = format;
  FillTexts();
  UpdateData(false);
}

void CDownloadProgressDlg::OnCancel() {
  // The cancelled text takes the place of the count format, and the setters ignore later changes
  // so that it stays.
  m_strCountFormat = LoadString(kDownloadCancelledText);
  m_strSizeFormat.clear();
  FillTexts();
  UpdateData(false);
  m_bCancelled = 1;
}
