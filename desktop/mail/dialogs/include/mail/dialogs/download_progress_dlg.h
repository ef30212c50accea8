// A modeless window showing the progress of body-part downloads, with a
// Cancel button. It appears only when a download outlasts the show delay,
// refreshes at most once per update interval, and pumps the thread's
// messages on every progress report so the window stays responsive while the
// download runs on the same thread.
#pragma once

#include <cstdint>
#include <string>

#include "mail/imap/mail_callbacks.h"
#include "platform/dialog.h"

constexpr unsigned IDD_DOWNLOAD_PROGRESS = 1109;
constexpr int IDC_DOWNLOAD_BAR = 1211;
constexpr int IDC_DOWNLOAD_COUNT = 1212;
constexpr int IDC_DOWNLOAD_SIZE = 1213;
constexpr unsigned kDownloadSizeFormatText = 1032;
constexpr unsigned kDownloadCountFormatText = 1033;
constexpr unsigned kDownloadCancelledText = 1036;

// The library's download callback feeds the dialog that is the process's
// g_pDownloadProgressDlg (mail_callbacks.h), in kilobytes.
class CDownloadProgressDlg : public plat::Dialog, public mailimap::DownloadProgress {
 public:
  // Made at once, hidden.
  CDownloadProgressDlg(plat::WindowHandle parent, unsigned showDelayMs, unsigned updateIntervalMs);
  ~CDownloadProgressDlg() override;

  // A new download of `total` units; FALSE once cancelled.
  bool Start(unsigned total) override;
  // `received` units of the current download so far; FALSE once cancelled.
  bool Progress(unsigned received) override;
  bool IsCancelled() const { return m_bCancelled != 0; }
  // Ignored once cancelled.
  void SetCountFormat(const std::string& format);
  void SetSizeFormat(const std::string& format);

 protected:
  bool OnInitDialog() override;
  void DoDataExchange(plat::DataExchange& dx) override;
  void OnCancel() override;

 private:
  void FillTexts();
  void Refresh(int position);

  std::string m_strCount;
  std::string m_strSize;
  std::string m_strCountFormat;
  std::string m_strSizeFormat;
  uint32_t m_nShowDelay;
  uint32_t m_nUpdateInterval;
  uint32_t m_dwShowTime = 0;
  uint32_t m_dwNextRefresh = 0;
  uint32_t m_nTotal = 0;
  uint32_t m_nReceived = 0;
  uint32_t m_nCount = 0;
  int m_bCancelled = 0;
};
