/*
 * Sets up the player's dialog and routes its messages. The constructor copies the command line and
 * creates the events. OnInitDialog then checks the controls, fills them from the settings and
 * starts the control thread, and may leave a timer to open the first file and a posted message to
 * prepare the telephone player. Later work arrives through WindowProc, which may be entered again
 * while a handler waits, so it also decides when ended players can be deleted. UpdateControls
 * hands its refresh over by posting; the handlers that then touch the controls read m_pAudioPlayer
 * under m_csPlayer.
 */
#include "vonsal_dlg.h"

#include <sys/stat.h>

#include <clocale>
#include <cstdio>

#include "vonsal_app.h"
#include "core/settings.h"
#include "multimedia_header.h"
#include "platform/ini.h"
#include "platform/process_resources.h"
#include "telset/telset.h"
#include "telset/telset_channel.h"
#include "telset/telset_player.h"
#include "trace/trace_ui.h"
#include "wave/mixer_volume.h"

// The index is the speed slider's position. The leading space parts the label from the tip text it
// is appended to.
const char* const kSpeedLabels[6] = {" 33%", " 66%", " 100%", " 133%", " 166%", " 200%"};

namespace {

constexpr int kTraceUpdateColour = 255;
// lParam of the Tab press and release that move the focus on by one.
constexpr intptr_t kTabDownParam = 0x080F0001;
// The value does not fit a positive int32_t, so it goes through that type to become negative and
// then widens with its sign, as a 32-bit lParam does on a 64-bit build.
constexpr intptr_t kTabUpParam = intptr_t(int32_t(0xC80F0001u));
// Dividing by this turns eight equal hex digits into that one digit: 0x77777777 gives 7.
constexpr uint32_t kBothChannels = 0x11111111u;

std::shared_ptr<const plat::Surface> LoadIcon(unsigned id) {
  return plat::LoadImageSurface(plat::ProcessResources(), id);
}

// The picture stretched to the size, its first pixel's colour turned into
// the dialog's face colour so that it shows through.
std::shared_ptr<plat::Surface> StretchTransparent(const plat::Surface& in, int width, int height) {
  // Null for an empty source or target: there would be no first pixel to take as the key, or
  // nothing to draw into.
  if (width <= 0 || height <= 0 || in.Width() <= 0 || in.Height() <= 0) return nullptr;
  auto out = std::make_shared<plat::Surface>(width, height);
  const plat::Color key = in.Pixel(0, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Takes the nearest source pixel, rounding down: from width 4 to width 8, x = 7 reads column
      // 7 * 4 / 8 = 3. As x stays below width, the result stays below the source's width. The
      // 64-bit product keeps large pictures from overflowing int.
      const plat::Color c = in.Pixel(int(int64_t(x) * in.Width() / width), int(int64_t(y) * in.Height() / height));
      out->SetPixel(x, y, c == key ? plat::kDialogFaceColor : c);
    }
  return out;
}

}  // namespace

bool IsTelsetOption() { return ReadSettingString(settings::kPlaybackOption) == "Telset"; }

// A directory or device of that name answers false; a symbolic link is judged by what it points
// to, because stat follows it.
bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDownloadNeeded(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return true;
  MultimediaHeader header;
  if (!header.ReadFile(path.c_str())) return true;
  const uint64_t data = header.get_DataSize();
  if (data == 0) return true;
  // A file that is too long counts as incomplete just as a short one does: with a 44-byte header
  // and 1000 bytes of data only a size of 1044 answers false. The sum is made in 64 bits so that
  // it cannot wrap at 4 GB.
  return uint64_t(st.st_size) != uint64_t(header.get_ValidHeaderLength()) + data;
}

// The result is 1 whether or not the key exists, so a caller that must notice a missing key has to
// pass a default it can recognise, as OnInitDialog does for the volume.
int ReadIniInt(const char* section, const char* key, int def, int* out, const char* file) {
  *out = int(plat::ProfileGetInt(section, key, def, file));
  return 1;
}

int WaitForResource(const plat::Handle& handle, uint32_t timeoutMs) {
  TraceLog(3, __FILE__, __LINE__, "Begining wait for resource.\n");
  switch (plat::WaitOne(handle, timeoutMs)) {
    case plat::WaitStatus::kSignaled:
    // An abandoned wait still gives the caller ownership, so it must be released like a normal
    // one. The former owner ended while holding it, and what it guarded may be half changed.
    case plat::WaitStatus::kAbandoned:
      TraceLog(3, __FILE__, __LINE__, "Resource acquired.\n");
      return 1;
    case plat::WaitStatus::kTimeout:
      TraceLog(3, __FILE__, __LINE__, "Wait for resource timed out.\n");
      return 2;
    default:
      TraceLog(3, __FILE__, __LINE__, "Wait for resource failed.\n");
      return 3;
  }
}

CVonsalDlg::CVonsalDlg(plat::WindowHandle parent) : plat::Dialog(IDD_VONSAL_DIALOG, parent) {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::CVonsalDlg()\n");
  m_hIcon = LoadIcon(IDR_MAINFRAME_ICON);
  m_strTitle = plat::LoadText(IDS_PLAYER_CAPTION);
  // This is a copy: a command line the application takes over later does not change m_cmdInfo by
  // itself.
  if (CVonsalApp* app = GetVonsalApp()) m_cmdInfo = app->GetCommandLineInfo();
  // The prefix keeps this dialog's event names apart from those of other players: a count of 5000
  // makes "5000EOF". Through int32_t a large count turns negative, so the prefix may begin with a
  // minus sign.
  m_strEventPrefix = std::to_string(int32_t(plat::TickCount()));

  // The two shutdown events are manual: once set they stay set, so no waiter can miss them or use
  // them up for another. The others reset themselves when one wait has taken them, so a signal is
  // handled once.
  struct {
    plat::Event* member;
    const char* suffix;
    plat::EventReset kind;
  } const events[] = {
      {&m_pShutdownEvent, "Shutdown", plat::EventReset::kManual},
      {&m_pAppShutdownEvent, "AppShutdown", plat::EventReset::kManual},
      {&m_pLocationChangeEvent, "LocationChange", plat::EventReset::kAuto},
      {&m_pSizeChangeEvent, "SizeChange", plat::EventReset::kAuto},
      {&m_pEOFEvent, "EOF", plat::EventReset::kAuto},
      {&m_pReadEvent, "READ", plat::EventReset::kAuto},
      {&m_pReadEOFEvent, "READEOF", plat::EventReset::kAuto},
      {&m_pCloseFileEvent, "CLOSEFILE", plat::EventReset::kAuto},
      {&m_pProgressChangeEvent, "ProgressChange", plat::EventReset::kAuto},
  };
  for (const auto& e : events) *e.member = plat::Event::CreateNamed(m_strEventPrefix + e.suffix, e.kind);

  // Character classes follow the user's locale; numbers stay as the
  // settings and traces write them.
  if (!std::setlocale(LC_ALL, "")) std::setlocale(LC_ALL, "C");
  // Has to follow the LC_ALL call, which would otherwise bring back the user's decimal sign, such
  // as "1,5" for "1.5".
  std::setlocale(LC_NUMERIC, "C");
  const char* locale = std::setlocale(LC_ALL, nullptr);
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::CVonsalDlg() locale: %s\n", locale ? locale : "");
}

// OnInitDialog relies on these pointers being filled by the time the base class's OnInitDialog
// returns, and tests each for null before it uses any of them.
void CVonsalDlg::DoDataExchange(plat::DataExchange&) {
  m_btnStop = ItemAs<plat::Button>(IDC_STOP);
  m_btnRecord = ItemAs<plat::Button>(IDC_RECORD);
  m_editPosition = ItemAs<plat::Edit>(IDC_POSITION);
  m_editLength = ItemAs<plat::Edit>(IDC_LENGTH);
  m_editStatus = ItemAs<plat::Edit>(IDC_STATUS);
  m_btnPlay = ItemAs<plat::Button>(IDC_PLAY);
  m_btnForward = ItemAs<plat::Button>(IDC_FORWARD);
  m_btnEnd = ItemAs<plat::Button>(IDC_END);
  m_btnBegin = ItemAs<plat::Button>(IDC_BEGIN);
  m_btnBack = ItemAs<plat::Button>(IDC_BACK);
  m_sliderPosition = ItemAs<plat::Trackbar>(IDC_POSITION_SLIDER);
  m_staticBitmap = ItemAs<plat::StaticControl>(IDC_PANEL_BITMAP);
  m_sliderVolume = ItemAs<plat::Trackbar>(IDC_VOLUME_SLIDER);
  m_btnTelset = ItemAs<plat::RadioButton>(IDC_TELSET);
  m_btnSpeaker = ItemAs<plat::RadioButton>(IDC_SPEAKER);
  m_sliderSpeed = ItemAs<plat::Trackbar>(IDC_SPEED_SLIDER);
}

bool CVonsalDlg::OnInitDialog() {
  plat::Dialog::OnInitDialog();
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::OnInitDialog()\n");
  // Every control of the layout is there: a damaged layout ends the dialog
  // instead of running with controls missing.
  for (const void* c : {static_cast<const void*>(m_btnStop), static_cast<const void*>(m_btnRecord),
                        static_cast<const void*>(m_editPosition), static_cast<const void*>(m_editLength),
                        static_cast<const void*>(m_editStatus), static_cast<const void*>(m_btnPlay),
                        static_cast<const void*>(m_btnForward), static_cast<const void*>(m_btnEnd),
                        static_cast<const void*>(m_btnBegin), static_cast<const void*>(m_btnBack),
                        static_cast<const void*>(m_sliderPosition), static_cast<const void*>(m_staticBitmap),
                        static_cast<const void*>(m_sliderVolume), static_cast<const void*>(m_btnTelset),
                        static_cast<const void*>(m_btnSpeaker), static_cast<const void*>(m_sliderSpeed)}) {
    if (!c) {
      TraceLogBox(0, __FILE__, __LINE__, "CVonsalDlg::OnInitDialog() the dialog layout lacks a control\n");
      EndDialog(-1);
      return false;
    }
  }
  // The hand-over reaches the dialog from here on.
  plat::SetMainWindow(handle());
  m_nEndRequestsAtStart = plat::ModalDialogCancels();

  SetCaption(plat::LoadText(IDS_PLAYER_CAPTION));
  // Must come before the end of this method, where the flag decides whether the telephone player
  // is prepared.
  SetRegistrationWaived();

  m_nPlaybackOption = IsTelsetOption() ? 1 : 0;
  m_btnTelset->SetCheck(m_nPlaybackOption == 1 ? plat::BST_CHECKED : plat::BST_UNCHECKED);
  m_btnSpeaker->SetCheck(m_nPlaybackOption == 1 ? plat::BST_UNCHECKED : plat::BST_CHECKED);
  // Volume and speed can be set only for playback on the computer; in telephone mode both sliders
  // start disabled.
  m_sliderVolume->Enable(m_nPlaybackOption == 0);
  m_sliderSpeed->Enable(m_nPlaybackOption == 0);

  const std::string about = plat::LoadText(IDS_ABOUT_ITEM);
  // Without the text the separator is left out too, so the system menu does not end in a bare
  // line.
  if (!about.empty()) {
    GetSystemMenu().AppendSeparator();
    GetSystemMenu().AppendItem(plat::MF_STRING, IDM_ABOUTBOX, about);
  }

  BuildMenu();
  m_hAccel = plat::LoadAcceleratorTable(plat::ProcessResources(), IDR_ACCELERATORS);
  SetIcon(m_hIcon);

  m_sliderPosition->SetRange(0, 0, false);
  m_sliderVolume->SetRange(0, 15, true);
  m_sliderVolume->SetTicFreq(1);
  m_sliderVolume->SetPageSize(1);
  m_sliderVolume->SetLineSize(1);
  int stored = 1;
  ReadIniInt(settings::kAudio, settings::kSpeakerVolume.key, 1, &stored, kSettingsFile);
  // The default 1 stands for "nothing stored" and takes the current speaker volume instead. Other
  // values are reduced to one hex digit, which fits the slider's 0 to 15: 0xFFFFFFFF gives 15. The
  // unsigned cast matters from 0x80000000 up, where the stored int is negative and would divide to
  // a wrong position.
  m_sliderVolume->SetPos(stored == 1 ? GetSpeakerVolume() : int(uint32_t(stored) / kBothChannels));

  m_hIconStop = LoadIcon(IDI_STOP);
  m_hIconPlay = LoadIcon(IDI_PLAY);
  m_hIconBack = LoadIcon(IDI_BACK);
  m_hIconForward = LoadIcon(IDI_FORWARD);
  m_hIconEnd = LoadIcon(IDI_END);
  m_hIconBegin = LoadIcon(IDI_BEGIN);
  m_hIconRecord = LoadIcon(IDI_RECORD);
  m_hIconTelset = LoadIcon(IDI_TELSET);
  m_hIconSpeaker = LoadIcon(IDI_SPEAKER);

  m_pToolTip = CreateToolTip();
  if (!m_pToolTip) TraceLog(0, __FILE__, __LINE__, "CVonsalDlg::OnInitDialog() unable to create tooltip\n");
  m_strSpeedTip = plat::LoadText(IDS_TIP_SPEED) + kSpeedLabels[m_nSpeedIndex];
  // The image column points at the members, so the icons must be loaded before the loop below
  // reads them. The sliders have no picture and pass null.
  struct {
    plat::Control* control;
    const std::shared_ptr<const plat::Surface>* image;
    std::string tip;
    const char* word;
  } const tools[] = {
      {m_btnPlay, &m_hIconPlay, plat::LoadText(IDS_TIP_PLAY), "play"},
      {m_btnBack, &m_hIconBack, plat::LoadText(IDS_TIP_BACK), "back"},
      {m_btnForward, &m_hIconForward, plat::LoadText(IDS_TIP_FORWARD), "forward"},
      {m_btnBegin, &m_hIconBegin, plat::LoadText(IDS_TIP_BEGIN), "begin"},
      {m_btnEnd, &m_hIconEnd, plat::LoadText(IDS_TIP_END), "end"},
      {m_btnRecord, &m_hIconRecord, plat::LoadText(IDS_TIP_RECORD), "record"},
      {m_btnStop, &m_hIconStop, plat::LoadText(IDS_TIP_STOP), "stop"},
      {m_sliderVolume, nullptr, plat::LoadText(IDS_TIP_VOLUME), "volume"},
      {m_btnTelset, &m_hIconTelset, plat::LoadText(IDS_TIP_TELSET), "telset"},
      {m_btnSpeaker, &m_hIconSpeaker, plat::LoadText(IDS_TIP_SPEAKER), "computer"},
      {m_sliderSpeed, nullptr, m_strSpeedTip, "speed"},
  };
  for (const auto& t : tools) {
    // A missing icon or tooltip is not fatal: the control stays usable, and a tip that cannot be
    // added is only traced.
    if (t.image && *t.image) t.control->SetImage(*t.image);
    if (!m_pToolTip || !m_pToolTip->AddTool(t.control->id(), t.tip))
      TraceLog(0, __FILE__, __LINE__, "CVonsalDlg::OnInitDialog() unable to add %s to tooltip\n", t.word);
  }

  LoadPanelBitmap();

  EnableControlPanel(0, 0);
  OnUpdateStatusText(0, 0);
  m_btnRecord->Enable(false);

  m_nTickFrequency = 16000;
  m_sliderPosition->SetTicFreq(m_nTickFrequency);
  if (!m_pToolTip || !m_pToolTip->AddTool(IDC_POSITION_SLIDER, plat::LoadText(IDS_TIP_POSITION)))
    TraceLog(0, __FILE__, __LINE__, "CVonsalDlg::OnInitDialog() unable to add slider to tooltip\n");
  if (m_pToolTip) m_pToolTip->Activate(true);

  m_bUnsavedRecording = 0;
  m_sliderSpeed->SetRange(0, 5, true);
  // Position 2 is " 100%" and matches m_nSpeedIndex's initial value, from which the speed tip was
  // built above; the range 0 to 5 covers the six labels. Change them together.
  m_sliderSpeed->SetPos(2);

  g_DefaultMailServer = ReadSettingString(settings::kDefaultMailServer);
  g_DefaultVpim = ReadSettingString(settings::kDefaultVpim);
  g_DefaultMailbox = ReadSettingString(settings::kDefaultMailbox);

  // Comes after the controls are bound and filled, since from here on the control thread can
  // report to the dialog.
  StartAudioControl();

  // A file on the command line is opened at start only without the accessory flag; with
  // VONSAL_ACCESSORY set, even a file-open command leaves this at 1 and no timer starts.
  m_bNoStartFile = (m_cmdInfo.shellCommand != CommandLineInfo::kFileOpen || (m_cmdInfo.m_nFlags & VONSAL_ACCESSORY))
                       ? 1
                       : 0;
  if (m_bNoStartFile == 0) SetTimer(kStartFileTimer, kStartFileDelayMs);
  // Posted, not called, so that the preparation runs only after this method has returned.
  if (m_bNoRegisterWait == 0 && m_nPlaybackOption == 1) Post(WM_VONSAL_PREPARE_PLAYER, 0, 0);
  return true;
}

// Does its work once: a second call finds m_hBitmap and returns. After a failure the member is
// still null, so a later call tries again. The picture takes the control's present size and is not
// stretched again.
void CVonsalDlg::LoadPanelBitmap() {
  if (m_hBitmap) return;
  auto picture = LoadIcon(IDB_PANEL);
  if (!picture) return;
  const plat::Rect r = m_staticBitmap->rect();
  m_hBitmap = StretchTransparent(*picture, r.Width(), r.Height());
  if (m_hBitmap) m_staticBitmap->SetImage(m_hBitmap);
}

// Only sets the flag and never clears it. Registration is waited for only when an application
// object exists and its switch type is 1, so the type must be known before this is called.
void CVonsalDlg::SetRegistrationWaived() {
  CVonsalApp* app = GetVonsalApp();
  if (!app || app->m_nSwitchType != 1) m_bNoRegisterWait = 1;
}

void CVonsalDlg::UpdateControls(int check, int which) {
  if (check == 1 && m_bNoRegisterWait == 0 && m_nPlaybackOption == 1) {
    // Keeps the player from being deleted between the cast and the IsRegistered call. The cast
    // gives null for any other kind of player, and then there is nothing to wait for.
    std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
    if (auto* player = dynamic_cast<TelsetPlayer*>(m_pAudioPlayer)) {
      if (player->IsRegistered()) {
        TraceWrite("CVonsalDlg::UpdateControls(): Player IS Registered now. Let's continue.", kTraceUpdateColour);
      } else {
        TraceWrite("CVonsalDlg::UpdateControls(): Player IS NOT Registered yet. Let's wait.", kTraceUpdateColour);
        // Polling works by re-arming: OnTimer kills the timer and calls UpdateControls(1, which)
        // again, every 250 ms until the player is registered or the mode changes. The timer's
        // number carries which: 1 uses timer 11, anything else timer 10.
        plat::SetTimer(handle(), which == 1 ? kRegistrationTimer1 : kRegistrationTimer0, kRegistrationPollMs);
      }
    }
  }
  plat::PostMessage(handle(), WM_VONSAL_ENABLE_PANEL, uintptr_t(which), 0);
  plat::PostMessage(handle(), WM_VONSAL_UPDATE_STATUS, 0, 0);
}

// A nonzero first argument turns off the six transport buttons, but only when there is a player.
// Record does not depend on it, and without a player m_bNoStartFile alone chooses the state.
intptr_t CVonsalDlg::EnableControlPanel(uintptr_t disable, intptr_t) {
  TraceLog(3, __FILE__, __LINE__, "CVonsalDlg::EnableControlPanel():%d\n", int(reinterpret_cast<uintptr_t>(this)));
  // Held to the end, so the player reference below stays valid through all the queries. The mutex
  // is recursive, so a caller that already holds it can come here.
  std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
  if (!m_pAudioPlayer) {
    if (m_bNoStartFile == 1) {
      m_btnPlay->Enable(false);
      m_btnRecord->Enable(IsRecordAllowed());
    } else {
      m_btnPlay->Enable(true);
      m_btnRecord->Enable(false);
    }
    for (plat::Button* b : {m_btnBegin, m_btnEnd, m_btnForward, m_btnBack, m_btnStop}) b->Enable(false);
  } else {
    AudioPlayer& p = *m_pAudioPlayer;
    const bool on = disable == 0;
    m_btnPlay->Enable(on && p.CanPlay());
    m_btnStop->Enable(on && p.CanStop());
    m_btnBegin->Enable(on && p.CanBegin());
    m_btnEnd->Enable(on && p.CanEnd());
    m_btnForward->Enable(on && p.CanForward());
    m_btnBack->Enable(on && p.CanBack());
    m_btnRecord->Enable(IsRecordAllowed());
    if (m_nPlaybackOption == 0 && !m_sliderVolume->enabled()) m_sliderVolume->Enable(true);
    // Must follow the line above, which turns the slider on for computer playback; in the other
    // order it would be usable during a recording.
    if (p.get_State() == VQdc_enPlayerRecording) m_sliderVolume->Enable(false);
    // Turning buttons off can leave the keyboard focus on a control that cannot take it. The focus
    // then goes to the position slider, and the posted Tab moves it on after this method has
    // finished.
    if (!Focus() || !Focus()->Focusable()) {
      SetFocus(IDC_POSITION_SLIDER);
      Post(plat::WM_KEYDOWN, plat::VK_TAB, kTabDownParam);
      Post(plat::WM_KEYUP, plat::VK_TAB, kTabUpParam);
    }
  }
  // Modes 0 and 1 are numbered like m_nPlaybackOption and leave only the matching choice enabled;
  // the initial -1 allows both.
  switch (m_nRecordingMode) {
    case 0:
      m_btnTelset->Enable(false);
      m_btnSpeaker->Enable(true);
      break;
    case 1:
      m_btnTelset->Enable(true);
      m_btnSpeaker->Enable(false);
      break;
    default:
      m_btnTelset->Enable(true);
      m_btnSpeaker->Enable(true);
  }
  return 1;
}

intptr_t CVonsalDlg::OnUpdateStatusText(uintptr_t, intptr_t) {
  const std::string shown = m_editStatus->text();
  std::string now;
  {
    std::lock_guard<std::recursive_mutex> lock(m_csPlayer);
    if (m_pAudioPlayer) now = m_pAudioPlayer->get_StatusText();
  }
  // Writing only a changed text spares the field needless redraws. Without a player the new text
  // is empty, which clears the line. The lock is already released here.
  if (now != shown) m_editStatus->SetText(now);
  return 1;
}

bool CVonsalDlg::PreTranslateMessage(const plat::Message& m) {
  // Shortcuts are tried first, because the dialog's own key handling could otherwise consume the
  // key.
  if (m_hAccel && plat::TranslateAccelerator(handle(), *m_hAccel, m)) return true;
  return plat::Dialog::PreTranslateMessage(m);
}

void CVonsalDlg::OnSysCommand(unsigned id, intptr_t lParam) {
  // The low four bits of a system command are reserved for the system and are masked off: 0x0012
  // becomes 0x0010, which is IDM_ABOUTBOX (16).
  if ((id & 0xFFF0) == IDM_ABOUTBOX)
    OnAbout();
  else
    plat::Dialog::OnSysCommand(id, lParam);
}

void CVonsalDlg::OnPaint(plat::Canvas& dc) {
  if (!IsIconic() || !m_hIcon) return;
  const plat::Rect client = ClientRect();
  dc.FillRect(client, plat::kDialogFaceColor);
  // Centres the icon, rounding an odd gap up: 3 spare pixels put it at 2.
  const int x = (client.Width() - plat::kIconSize + 1) / 2;
  const int y = (client.Height() - plat::kIconSize + 1) / 2;
  // The smaller of the two sizes is copied, so an icon below the standard size is not read past
  // its edge.
  dc.BitBlt(x, y, std::min(plat::kIconSize, m_hIcon->Width()), std::min(plat::kIconSize, m_hIcon->Height()),
            *m_hIcon, 0, 0);
}

void CVonsalDlg::OnTimer(uintptr_t id) {
  switch (id) {
    case kCloseTimer:
      CloseTimerExpired();
      return;
    case kStartFileTimer:
      // Timers repeat, so this one is stopped before the open: Send returns only when the open is
      // done, and a tick handled meanwhile would start a second one.
      KillTimer(kStartFileTimer);
      m_btnRecord->Enable(false);
      Send(WM_VONSAL_ASYNC_FILE_OPEN, 0, 0);
      return;
    case kRegistrationTimer0:
    case kRegistrationTimer1:
      // Has to come before UpdateControls, which may set the same timer again; killing it
      // afterwards would end the polling.
      KillTimer(id);
      UpdateControls(1, id == kRegistrationTimer1 ? 1 : 0);
      return;
    default:
      plat::Dialog::OnTimer(id);
  }
}

intptr_t CVonsalDlg::WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam) {
  // Counts the WindowProc calls on the stack. The destructor covers every return below and runs
  // after the handler has finished.
  struct Depth {
    CVonsalDlg& d;
    explicit Depth(CVonsalDlg& dlg) : d(dlg) { ++d.m_nHandlerDepth; }
    ~Depth() {
      // If a handler at depth 1 waits and a nested message at depth 2 lets the player go, the
      // count only falls to 1 and the player survives until the outer handler returns. A player
      // call still in progress also holds the deletion back.
      if (--d.m_nHandlerDepth == 0 && d.m_nPlayerCalls == 0) d.DeleteEndedPlayers();
    }
  } depth(*this);
  switch (message) {
    case plat::WM_CLOSE: OnClose(); return 0;
    case plat::WM_PAINT:
      // wParam carries the address of the canvas to draw on; with 0 there is none and the message
      // counts as handled.
      if (wParam) OnPaint(*reinterpret_cast<plat::Canvas*>(wParam));
      return 0;
    case WM_VONSAL_ASYNC_FILE_OPEN: return OnAsyncFileOpen(wParam, lParam);
    case WM_VONSAL_RELEASE_PLAYER: return OnReleasePlayer(wParam, lParam);
    case WM_VONSAL_UPDATE_STATUS: return OnUpdateStatusText(wParam, lParam);
    case WM_VONSAL_ENABLE_PANEL: return EnableControlPanel(wParam, lParam);
    case WM_VONSAL_PROGRESS: return OnProgressChange(wParam, lParam);
    case WM_VONSAL_PREPARE_PLAYER: return OnPreparePlayer(wParam, lParam);
    case WM_VONSAL_PLAYBACK_TELSET: return OnPlaybackTelset(wParam, lParam);
    case WM_VONSAL_PLAYBACK_COMPUTER: return OnPlaybackComputer(wParam, lParam);
    case WM_VONSAL_SIZE_CHANGE: AudioSizeChanged(); return 1;
    case WM_VONSAL_LOCATION_CHANGE: LocationChanged(); return 1;
    case WM_VONSAL_CLICK_CONTROL: ClickItem(int(wParam)); return 1;
    case WM_VONSAL_RUN_FILE_CLOSE: FileClose(); return 1;
    case WM_VONSAL_END_AFTER_PLAYBACK: EndAfterPlayback(); return 1;
    default: return plat::Dialog::WindowProc(message, wParam, lParam);
  }
}
