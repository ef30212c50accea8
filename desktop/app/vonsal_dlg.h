// The player's only window: a modal dialog that a first instance runs for
// its whole life. It owns the current player, the nine named events the
// players report through (under a prefix of its own), and the control
// thread that waits on them. UI thread only, unless a member says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "command_line.h"
#include "platform/accelerators.h"
#include "platform/dialog.h"
#include "platform/menu.h"
#include "platform/sync.h"
#include "player/audio_player.h"

class Telset;

// Controls of the dialog.
constexpr unsigned IDD_VONSAL_DIALOG = 118;
constexpr int IDC_PLAY = 762;
constexpr int IDC_STOP = 763;
constexpr int IDC_BACK = 764;
constexpr int IDC_FORWARD = 765;
constexpr int IDC_POSITION_SLIDER = 766;
constexpr int IDC_BEGIN = 767;
constexpr int IDC_END = 768;
constexpr int IDC_LENGTH = 769;
constexpr int IDC_RECORD = 770;
constexpr int IDC_POSITION = 772;
constexpr int IDC_STATUS = 787;
constexpr int IDC_TELSET = 1068;
constexpr int IDC_SPEAKER = 1069;
constexpr int IDC_SPEED_SLIDER = 1073;
constexpr int IDC_VOLUME_SLIDER = 1079;
constexpr int IDC_PANEL_BITMAP = 1101;

// The dialog's own window messages.
constexpr unsigned WM_VONSAL_RELEASE_PLAYER = 1226;
constexpr unsigned WM_VONSAL_UPDATE_STATUS = 1227;
constexpr unsigned WM_VONSAL_ENABLE_PANEL = 1228;
constexpr unsigned WM_VONSAL_PROGRESS = 1229;
constexpr unsigned WM_VONSAL_FILE_CLOSED = 1230;
constexpr unsigned WM_VONSAL_PLAYBACK_TELSET = 1231;
constexpr unsigned WM_VONSAL_PLAYBACK_COMPUTER = 1232;
constexpr unsigned WM_VONSAL_PREPARE_PLAYER = 1425;
// Steps of the control thread's handlers that run on the UI thread.
constexpr unsigned WM_VONSAL_RUN_FILE_CLOSE = plat::WM_APP + 0x30;
constexpr unsigned WM_VONSAL_END_AFTER_PLAYBACK = plat::WM_APP + 0x31;
constexpr unsigned WM_VONSAL_SIZE_CHANGE = plat::WM_APP + 0x32;
constexpr unsigned WM_VONSAL_LOCATION_CHANGE = plat::WM_APP + 0x33;
// A posted click of the control wParam names: what a mouse click on it does.
constexpr unsigned WM_VONSAL_CLICK_CONTROL = plat::WM_APP + 0x34;

// Commands beyond the controls'.
constexpr int ID_TOOLS_OPTIONS = 797;
constexpr int ID_APP_ABOUT = 117;
constexpr int ID_FILE_NEW = 57600;
constexpr int ID_FILE_OPEN = 57601;
constexpr int ID_FILE_CLOSE = 57602;
constexpr int ID_FILE_SAVE = 57603;
constexpr int ID_FILE_SAVE_AS = 57604;
constexpr int ID_RIX_SEND_QUIT = 40017;
// Menu commands that click a control.
constexpr int ID_PLAYER_PLAY = 40002;
constexpr int ID_PLAYER_STOP = 40004;
constexpr int ID_PLAYER_RECORD = 40005;
constexpr int ID_PLAYER_END = 40009;
constexpr int ID_PLAYBACK_COMPUTER = 40011;
constexpr int ID_PLAYBACK_TELSET = 40012;
constexpr int ID_PLAYER_BEGIN = 40014;
constexpr int ID_PLAYER_BACK = 40015;
constexpr int ID_PLAYER_FORWARD = 40016;
// The control each of them clicks (0 for any other command).
int ButtonOfCommand(int command);

// Timers.
constexpr uintptr_t kCloseTimer = 1;
constexpr uintptr_t kStartFileTimer = 2;
constexpr uintptr_t kRegistrationTimer0 = 10;
constexpr uintptr_t kRegistrationTimer1 = 11;
constexpr uint32_t kCloseTimerMs = 300;
constexpr uint32_t kStartFileDelayMs = 500;
constexpr uint32_t kRegistrationPollMs = 250;

// Resources.
constexpr unsigned IDR_MAINFRAME_ICON = 102;
constexpr unsigned IDI_PLAY = 504, IDI_STOP = 523, IDI_BACK = 500, IDI_FORWARD = 503, IDI_BEGIN = 501,
                   IDI_END = 502, IDI_RECORD = 522, IDI_TELSET = 222, IDI_SPEAKER = 216;
constexpr unsigned IDB_PANEL = 207;
constexpr unsigned IDR_ACCELERATORS = 116;
constexpr unsigned IDS_PLAYER_CAPTION = 159;
constexpr unsigned IDS_CLOSING = 15;
constexpr unsigned IDS_ABOUT_ITEM = 58217;
constexpr unsigned IDS_TIP_PLAY = 61524, IDS_TIP_RECORD = 61525, IDS_TIP_BACK = 61526,
                   IDS_TIP_FORWARD = 61527, IDS_TIP_BEGIN = 61528, IDS_TIP_END = 61529,
                   IDS_TIP_STOP = 61530, IDS_TIP_POSITION = 61531, IDS_TIP_VOLUME = 61537,
                   IDS_TIP_SPEED = 61541, IDS_TIP_TELSET = 58213, IDS_TIP_SPEAKER = 58214;
constexpr unsigned IDM_ABOUTBOX = 16;

// Texts of the player's commands.
constexpr unsigned IDS_EXT_VBK = 3, IDS_EXT_WAV = 4, IDS_EXT_SBC = 13;
constexpr unsigned IDS_NEW_MESSAGE = 17;
constexpr unsigned IDS_SAVE_FAILED = 123, IDS_SAVE_FAILED_END = 124;
constexpr unsigned IDS_FILTER_VBK = 127, IDS_FILTER_WAV = 128;
constexpr unsigned IDS_NO_PLAYER = 154;
constexpr unsigned IDS_CANNOT_OPEN = 802;
constexpr unsigned IDS_SAVE_RECORDING = 58193;
constexpr unsigned IDS_SEND_QUIT_ITEM = 58242;
constexpr unsigned IDS_HOURS_SEPARATOR = 58251, IDS_MINUTES_SEPARATOR = 58252;
constexpr unsigned IDS_MENU_ITEM_MISSING = 58262;
constexpr unsigned IDS_REGISTER_TO_PLAY = 58277, IDS_REGISTER_TO_RECORD = 58278;
constexpr unsigned IDS_NO_TELEPHONE_NUMBER = 61540;
constexpr unsigned IDS_MODE_LOCKED = 61550;

// The speed slider's labels, by index.
extern const char* const kSpeedLabels[6];

// [Audio] "Playback Option" is exactly "Telset".
bool IsTelsetOption();
// False only for a complete multimedia file: its header reads, its data size
// is not 0 and the file is exactly header plus data long.
bool IsDownloadNeeded(const std::string& path);
bool FileExists(const std::string& path);
// Whether the path's file name ends in "." + text textId, in any letter case.
bool HasExtension(const std::string& path, unsigned textId);
// The integer setting into *out (the default when the key is missing); 1.
int ReadIniInt(const char* section, const char* key, int def, int* out, const char* file);
// 1 acquired, 2 timed out, 3 failed; traced.
int WaitForResource(const plat::Handle& handle, uint32_t timeoutMs);

class CVonsalDlg;
// The player for the path: a PC player for a local audio file, else the
// player of the dialog's playback mode; null when none could be made or the
// mode must be switched first (the switch is posted and opens the file
// again). The caller owns the player.
AudioPlayer* AudioPlayerFactory(const std::string& path, CVonsalDlg* dialog);

class CVonsalDlg : public plat::Dialog {
 public:
  explicit CVonsalDlg(plat::WindowHandle parent = plat::WindowHandle());
  ~CVonsalDlg() override;

  // Refreshes the control panel and the status line (by posting); with
  // check 1 it also follows the telephone set's registration. Any thread.
  void UpdateControls(int check, int which);
  intptr_t EnableControlPanel(uintptr_t disable, intptr_t);
  intptr_t OnUpdateStatusText(uintptr_t, intptr_t);
  void SetRegistrationWaived();

  // The control thread.
  bool IsControlThreadRunning() const;
  bool StartAudioControl();
  // The handlers it calls, on its own thread.
  void OnAudioSizeChange();
  void OnLocationChange();
  void OnAudioEOF();
  void OnAudioRead();
  void OnAudioReadEOF();
  void OnAudioCloseFile();
  void ProgressChange();

  // Playback mode.
  void OnTelset();
  void OnSpeaker();
  intptr_t OnPlaybackTelset(uintptr_t force, intptr_t);
  intptr_t OnPlaybackComputer(uintptr_t force, intptr_t);
  void OnToolsOptions();
  void UpdateVolumeControl();

  // Transport.
  void OnPlay();
  void OnStop();
  void OnBack();
  void OnForward();
  void OnBegin();
  void OnEnd();
  // Posts a click of the control: what the menu commands that stand for a
  // button do.
  void PressButton(int controlId);
  // The player's error text in a box, then the error cleared.
  void ReportPlayerError();

  // Position, size, progress, speed and volume. The accessors take the
  // player lock and answer 0 without a player; any thread.
  long get_Location();
  double get_PositionSecs(long position);
  long get_AudioSize();
  long get_BytesPerSecond();
  double get_LengthSecs(long size);
  static std::string FormatTimeText(double seconds);
  void ConfigureSlider(long size);
  void ChangeAudioSize(long size, double seconds);
  void UpdateProgressSelection();
  void ShowReferenceLength();
  void OnAudioClearSlider();
  void OnHScrollPosition(unsigned code, unsigned position, plat::Control* control);
  void OnHScrollSpeed(unsigned code, unsigned position, plat::Control* control);
  void OnHScrollVolume(unsigned code, unsigned position, plat::Control* control);

  // Recording.
  void OnRecord();

  // Closing and releasing.
  bool CanExit();
  void OnClose();
  void DeleteAudioPlayer();
  bool FinishDownload();
  bool DownloadWhole() const;
  // A call into the player whose waits pump this thread's messages: a
  // message handled meanwhile may close the file and let the player go.
  // Answers -1 (the call was aborted) when the player it called is no
  // longer the dialog's once it returns.
  template <class Call>
  int CallPlayer(Call call) {
    AudioPlayer* player = m_pAudioPlayer;
    if (!player) return 0;
    ++m_nPlayerCalls;
    const int r = call(*player);
    --m_nPlayerCalls;
    const bool replaced = m_pAudioPlayer != player;
    if (m_nPlayerCalls == 0 && m_nHandlerDepth <= 1) DeleteEndedPlayers();
    return replaced ? -1 : r;
  }
  void DeleteEndedPlayers();

  // The player's file commands.
  intptr_t OnAsyncFileOpen(uintptr_t, intptr_t);
  intptr_t OnReleasePlayer(uintptr_t, intptr_t);
  void OnFileOpen(const std::string& path);
  void OnFileOpen();
  void PreprocessAudioFile();
  // False when the user kept an unsaved recording open (its save was
  // cancelled or failed).
  bool FileClose();
  bool OnFileClose();
  void OnFileNew();
  void OnRIXSendQuit();
  void OnFileSave();
  void OnFileSaveAs();
  std::string PromptSaveFileName();
  // Told to end with no one to name a file: where a new recording is kept
  // instead (the prompt's own default, beside any file already there),
  // made empty so that nothing takes the name meanwhile; empty when none.
  bool EndingWithNobodyToAsk() const;
  std::string ReserveKeepingName();
  // Saves the player's audio to path and updates the caption; a telephone
  // recording is then closed, and reopened later when reopenLater.
  void SaveRecordingTo(const std::string& path, bool reopenLater);
  std::string GetAudioFileFilter();
  std::string GetAudioFileExtension();
  bool CanSave();
  bool CanSaveAs();
  void OnUpdateFileSave(plat::CommandUi* ui);
  void OnUpdateFileSaveAs(plat::CommandUi* ui);
  void OnUpdateButtonCommand(plat::CommandUi* ui);
  // True when nothing is left unsaved.
  bool SaveModifiedRecording(bool ask);
  bool IsRecordAllowed();
  intptr_t OnProgressChange(uintptr_t, intptr_t);
  intptr_t OnPreparePlayer(uintptr_t, intptr_t);
  virtual void ShowOptions();
  // The option sheet as a step of a command that then acts on what the
  // user chose: a mode switch the sheet would post is left to the command.
  // Answers the settings' mode afterwards.
  int ShowOptionSheet();

  // The player lock: guards m_pAudioPlayer against deletion while another
  // thread uses it.
  std::recursive_mutex m_csPlayer;
  int m_nPlaybackOption = 0;
  int m_bSheetAllowed = 1;
  std::string m_strEventPrefix;
  int m_nRecordingMode = -1;
  plat::ToolTip* m_pToolTip = nullptr;

  plat::Button* m_btnStop = nullptr;
  plat::Button* m_btnRecord = nullptr;
  plat::Edit* m_editPosition = nullptr;
  plat::Edit* m_editLength = nullptr;
  plat::Edit* m_editStatus = nullptr;
  plat::Button* m_btnPlay = nullptr;
  plat::Button* m_btnForward = nullptr;
  plat::Button* m_btnEnd = nullptr;
  plat::Button* m_btnBegin = nullptr;
  plat::Button* m_btnBack = nullptr;
  plat::Trackbar* m_sliderPosition = nullptr;
  plat::StaticControl* m_staticBitmap = nullptr;
  plat::Trackbar* m_sliderVolume = nullptr;
  plat::RadioButton* m_btnTelset = nullptr;
  plat::RadioButton* m_btnSpeaker = nullptr;
  plat::Trackbar* m_sliderSpeed = nullptr;

  // Read by the control thread in each pass.
  std::atomic<int> m_bClosing{0};
  int m_bNoStartFile = 0;
  int m_bNoRegisterWait = 0;
  int m_bAutoMenuEnable = 1;
  int m_bMenuAppended = 0;
  int m_bQuitSent = 0;
  int m_bUnsavedRecording = 0;
  int m_bCanRecord = 1;
  int m_bFetchMessage = 0;
  std::atomic<int> m_nSliderTracking{0};
  int m_bSkipRequested = 0;
  int m_nTickFrequency = 0;
  plat::Thread m_hControlThread;

  std::shared_ptr<const plat::Surface> m_hIcon;
  std::shared_ptr<const plat::Surface> m_hIconStop, m_hIconPlay, m_hIconBack, m_hIconForward, m_hIconEnd,
      m_hIconBegin, m_hIconRecord, m_hIconTelset, m_hIconSpeaker;
  std::optional<plat::AcceleratorTable> m_hAccel;
  std::shared_ptr<const plat::Surface> m_hBitmap;

  std::string m_strFileName;
  std::string m_strDownloadFile;
  AudioPlayer* m_pAudioPlayer = nullptr;
  // Players let go while a message handler further up this thread's stack
  // may still be in one of their calls; deleted once the outermost handler
  // has returned.
  std::vector<AudioPlayer*> m_endedPlayers;
  int m_nHandlerDepth = 0;
  int m_nPlayerCalls = 0;
  VonsalCommandLineInfo m_cmdInfo;
  std::string m_strTitle;
  int m_nScrollState = 1;

  plat::Event m_pProgressChangeEvent, m_pShutdownEvent, m_pAppShutdownEvent, m_pLocationChangeEvent,
      m_pSizeChangeEvent, m_pEOFEvent, m_pReadEvent, m_pReadEOFEvent, m_pCloseFileEvent;

  int m_nSliderScale = 1;
  int m_nSpeedIndex = 2;
  std::string m_strSpeedTip;
  Telset* m_pDownloadTelset = nullptr;
  int m_bDownloadStarted = 0;
  int m_bSizeKnown = 0;
  int m_nMessageLengthMs = 0;
  int m_bFinishDownloadOnClose = 1;
  std::atomic<int> m_nLastProgress{0};

 protected:
  void DoDataExchange(plat::DataExchange& dx) override;
  bool OnInitDialog() override;
  bool PreTranslateMessage(const plat::Message& m) override;
  void OnOK() override;
  void OnCancel() override;
  void OnSysCommand(unsigned id, intptr_t lParam) override;
  bool OnCommand(int id, unsigned code) override;
  void OnHScroll(unsigned code, unsigned position, plat::Control* control) override;
  void OnInitMenuPopup(plat::Menu& popup, unsigned index, bool systemMenu) override;
  void OnTimer(uintptr_t id) override;
  void OnDestroyWindow() override;
  intptr_t WindowProc(unsigned message, uintptr_t wParam, intptr_t lParam) override;

  void OnPaint(plat::Canvas& dc);
  std::shared_ptr<const plat::Surface> OnQueryDragIcon() const { return m_hIcon; }
  void OnAbout();

 private:
  void LoadPanelBitmap();
  // The player's menu bar, its texts from the language library.
  void BuildMenu();
  // The work of the control thread's size and position handlers, on the UI
  // thread.
  void AudioSizeChanged();
  void LocationChanged();
  // The end of playback: with "close" on the command line and no move by
  // the user, closes the file and ends the dialog.
  void EndAfterPlayback();
  // A start told to close once its file has played ends when the file
  // cannot be played: it never will be.
  void EndUnplayed();
  void CloseTimerExpired();
  void OnDestroy();
  // Ends the dialog as the close box does, unless a close is already
  // running (which then goes on to its end).
  void CloseDialog();

  bool inClose_ = false;
  // The thread's count of end requests when the dialog started.
  unsigned m_nEndRequestsAtStart = 0;
  // Inside OnPlay's own open of the file.
  bool inPlay_ = false;
};

// 1 while CVonsalDlg::FileClose runs.
extern int g_bFileClosing;

// The control thread's procedure.
uint32_t AudioControl(CVonsalDlg* dlg);
