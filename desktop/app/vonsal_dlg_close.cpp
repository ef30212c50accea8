// How the player dialog ends: the close request, the wait for the control
// thread on the close timer, and the release of the player and the download.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vonsal_dlg.h"
#include "process_setup.h"
#include "computer/computer_player.h"
#include "platform/process_resources.h"
#include "pumped_wait.h"
#include "sample/audio_sample.h"
#include "telset/telset.h"
#include "telset/telset_wire.h"
#include "trace/trace_ui.h"

namespace {

constexpr uint32_t kCloseWaitMs = 1000;
constexpr uint32_t kDestructorWaitMs = 30000;
constexpr int kConversionPasses = 21;
constexpr uint32_t kConversionPassMs = 100;
constexpr int kTraceDeleteColour = 16512;
constexpr int kTraceWaitColour = 255;

// How a downloaded file begins: a multimedia header, bare voice blocks, or
// nothing at all.
enum class Download { kHeader, kBare, kEmpty };
Download DownloadKind(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Download::kEmpty;
  struct stat st;
  Download kind = Download::kEmpty;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    kind = HasMultimediaHeader(fd) ? Download::kHeader : Download::kBare;
  ::close(fd);
  return kind;
}

}  // namespace

// Whether the download holds the whole voice part: a part behind a header
// says how long it is; bare voice blocks, as the server stores a voice part,
// are whole when the fetch's literal came whole. An empty one never takes
// the reference's place.
bool CVonsalDlg::DownloadWhole() const {
  switch (DownloadKind(m_strDownloadFile)) {
    case Download::kHeader: return !IsDownloadNeeded(m_strDownloadFile);
    case Download::kBare: return m_pDownloadTelset && m_pDownloadTelset->FetchVerified.load() == 1;
    case Download::kEmpty: break;
  }
  return false;
}

bool CVonsalDlg::CanExit() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::CanExit()\n");
  return true;
}

void CVonsalDlg::OnOK() { OnClose(); }

void CVonsalDlg::OnCancel() { TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnCancel()\n"); }

void CVonsalDlg::OnClose() {
  // A close asked for again while this one asks about the recording is
  // this close: no second question.
  if (inClose_) {
    TraceLog(3, __FILE__, __LINE__, "CVonsalDlg: a second close while closing is ignored\n");
    return;
  }
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnClose()\n");
  m_editStatus->SetText(plat::LoadText(IDS_CLOSING));

  // The file's commands below are part of this close: they do not ask
  // for another.
  inClose_ = true;
  if (m_cmdInfo.m_nFlags & VONSAL_ACCESSORY) {
    if (m_bQuitSent != 1) OnRIXSendQuit();
  } else {
    const CloseUnderWay asking;
    // A recording whose save was cancelled or failed keeps the window open.
    if (!SaveModifiedRecording(true) || !FileClose()) {
      inClose_ = false;
      OnUpdateStatusText(0, 0);
      UpdateControls(0, 0);
      return;
    }
  }
  inClose_ = false;
  // Any wait that pumps this thread's messages ends when it meets this.
  Post(WM_ABORTWAIT, 0, 0);

  if (!CanExit()) return;

  m_pShutdownEvent.Set();
  m_pAppShutdownEvent.Set();
  m_bClosing = 1;

  if (g_TelsetRegistered.load()) {
    g_TelsetRegistered = 0;
    g_TelsetTARegistered = 0;
  }
  if (g_TelsetLoaded.load()) {
    vqdc_IMAP_Telset_UnRegister("X0");
    g_TelsetLoaded = 0;
  }
  vqdc_IMAP_Telset_Disconnect(0);

  if (IsControlThreadRunning()) {
    SetTimer(kCloseTimer, kCloseTimerMs);
    return;
  }
  EndDialog(0);
}

void CVonsalDlg::CloseTimerExpired() {
  const int waited = WaitForResource(m_hControlThread, kCloseWaitMs);
  if (waited == 2) {
    m_pShutdownEvent.Set();
    m_pAppShutdownEvent.Set();
    m_bClosing = 1;
    return;
  }
  Send(plat::WM_CLOSE, 0, 0);
  KillTimer(kCloseTimer);
}

void CVonsalDlg::OnDestroyWindow() { OnDestroy(); }

void CVonsalDlg::OnDestroy() {
  // No help window runs beside the player, so there is none to close.
  DeleteAudioPlayer();
  FinishDownload();
  if (plat::MainWindow() == handle()) plat::SetMainWindow(plat::WindowHandle());
  plat::PostQuitMessage(0);
}

void CVonsalDlg::DeleteAudioPlayer() {
  TraceWrite("CVonsalDlg::DeleteAudioPlayer()", kTraceDeleteColour);
  char line[128];
  for (int n = 1; n <= kConversionPasses; ++n) {
    plat::Sleep(kConversionPassMs);
    AudioPlayer* player = m_pAudioPlayer;
    if (player && player->IsConverting() == 1) {
      std::snprintf(line, sizeof line, "CVonsalDlg::DeleteAudioPlayer(%d): Conversion is in Progress. Let's Wait", n);
      TraceWrite(line, kTraceWaitColour);
      if (auto* computer = dynamic_cast<ComputerPlayer*>(player)) computer->MakeTempFileAbortEvent.Set();
      continue;
    }
    std::snprintf(line, sizeof line, "CVonsalDlg::DeleteAudioPlayer(%d): Conversion Stoped. Don't Wait", n);
    TraceWrite(line, kTraceWaitColour);
    break;
  }
  std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
  // Inside a handler that a pumped wait dispatched, a call of this player
  // may still be under way further up the stack.
  if ((m_nHandlerDepth > 1 || m_nPlayerCalls > 0) && m_pAudioPlayer)
    m_endedPlayers.push_back(m_pAudioPlayer);
  else
    delete m_pAudioPlayer;
  m_pAudioPlayer = nullptr;
}

void CVonsalDlg::DeleteEndedPlayers() {
  std::vector<AudioPlayer*> ended;
  {
    std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
    ended.swap(m_endedPlayers);
  }
  for (AudioPlayer* player : ended) delete player;
}

bool CVonsalDlg::FinishDownload() {
  if (m_bFinishDownloadOnClose != 1 || m_strDownloadFile.empty()) return false;
  bool replaced = false;
  if (m_strDownloadFile != m_strFileName && DownloadWhole()) {
    if (m_pDownloadTelset && m_pDownloadTelset->hMessageFile.load() >= 0) m_pDownloadTelset->CloseMessageFile();
    // The rename replaces the reference in one step; when it cannot, the
    // whole message stays beside it rather than being thrown away.
    replaced = std::rename(m_strDownloadFile.c_str(), m_strFileName.c_str()) == 0;
    if (!replaced)
      TraceLog(3, __FILE__, __LINE__, "FinishDownload() kept %s: %s\n", m_strDownloadFile.c_str(), std::strerror(errno));
  }
  m_strDownloadFile.clear();
  m_bDownloadStarted = 0;
  m_nMessageLengthMs = 0;
  return replaced;
}

CVonsalDlg::~CVonsalDlg() {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::~CVonsalDlg()\n");
  m_pShutdownEvent.Set();
  m_pAppShutdownEvent.Set();
  m_bClosing = 1;
  bool threadGone = true;
  if (IsControlThreadRunning()) {
    TraceLog(3, __FILE__, __LINE__, "~CVonsalDlg() waiting for control thread\n");
    const int waited = WaitForResource(m_hControlThread, kDestructorWaitMs);
    TraceLog(3, __FILE__, __LINE__, "~CVonsalDlg() wait returned: %d\n", waited);
    threadGone = !IsControlThreadRunning();
  }
  if (!threadGone) {
    // The thread still uses this object: waiting is all that is safe.
    TraceLog(0, __FILE__, __LINE__, "~CVonsalDlg() control thread still running, waiting for it\n");
    m_hControlThread.Join();
  }
  m_hControlThread.Close();
  // A window still up (the dialog never ran its close) lets go of the
  // player here.
  if (IsCreated()) DestroyWindow();
  {
    std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
    delete m_pAudioPlayer;
    m_pAudioPlayer = nullptr;
  }
  DeleteEndedPlayers();
  delete m_pDownloadTelset;
  m_pDownloadTelset = nullptr;
}
