// The player dialog run modally on the test's thread, driven through the
// dialog driver; what its control thread does is read from the trace.
#include "app/vonsal_dlg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "app/tests/trace_lines.h"
#include "app/vonsal_app.h"
#include "core/settings.h"
#include "mail/session/imap_session.h"
#include "multimedia_header.h"
#include "platform/audio.h"
#include "platform/audio_fake.h"
#include "platform/dialog_driver.h"
#include "platform/ini.h"
#include "platform/isolated_machine.h"
#include "platform/process_resources.h"
#include "platform/test_dirs.h"
#include "platform/wait_until.h"
#include "telset/telset_player.h"

namespace {

using plat_test::WaitUntil;
using Lines = app_test::TraceLines;

// A player whose answers the test sets.
class FakePlayer : public AudioPlayer {
 public:
  // Hands the prefix to the base class, which names the player's events from it. A fake made with
  // the dialog's own prefix therefore shares the dialog's events.
  explicit FakePlayer(const std::string& prefix) : AudioPlayer(prefix) {}
  int Init() override { return 1; }
  int Play() override { return 1; }
  int Record() override { return 1; }
  int Release() override { return 1; }
  int Stop() override { return 1; }
  int Back(int) override { return 1; }
  int Forward(int) override { return 1; }
  int Pause() override { return 1; }
  int Begin() override { return 1; }
  int End() override { return 1; }
  long get_Location() override { return 0; }
  long get_AudioSize() override { return 0; }
  double get_PositionSecs(long) override { return 0; }
  double get_LengthSecs(long) override { return 0; }
  int set_Location(long) override { return 1; }
  double get_ReadThroughPut() override { return 0; }
  double get_BytesPerSecond() override { return 16000; }
  std::string get_FileName() override { return "m.vbk"; }
  int SaveAudio(const std::string&) override { return 0; }
  int IsPlaybackOnly() override { return 0; }
  int CanPlay() override { return canPlay; }
  int CanStop() override { return 1; }
  // Counts each read before answering. A test that sees the count rise knows that the control
  // thread has taken one progress event and that the next value can be set.
  int get_Progress() override {
    ++progressReads;
    return progress.load();
  }
  // Counts down one pass per call: with convertingPasses at 3 it answers 1 three times and 0 from
  // then on. The comma expression lowers the count and still answers 1.
  int IsConverting() override { return convertingPasses.load() > 0 ? (--convertingPasses, 1) : 0; }
  std::string get_StatusText() override { return "Playing"; }

  int canPlay = 1;
  std::atomic<int> progress{0};
  std::atomic<int> progressReads{0};
  std::atomic<int> convertingPasses{0};
};

// Holds the control thread inside the trace line that contains `text`
// until Open: the thread is then busy without holding any lock.
class TraceGate {
 public:
  // Closes the gate for the next line with `text`. held_ is cleared too, or a hold from an earlier
  // use would be taken for a new one. Call it before the event that leads to the line, since the
  // thread could otherwise pass first.
  static void Arm(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_);
    text_ = text;
    open_ = false;
    held_ = false;
  }
  // Lets a held thread go on. text_ stays as it was, so later lines with the same text still set
  // held_ but pass without waiting.
  static void Open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Tells that a matching line has been reached since the last Arm. It stays true after Open, so
  // it does not tell whether the thread is still waiting.
  static bool Held() {
    std::lock_guard<std::mutex> lock(m_);
    return held_;
  }
  // Runs on whichever thread writes the line and blocks that thread. A held line reaches next_
  // after Open, so TraceLines does not show it while the gate is closed.
  static void Sink(const char* line, int colour) {
    {
      std::unique_lock<std::mutex> lock(m_);
      // An empty text has to be ruled out, because find of an empty string succeeds at position 0
      // of any line.
      if (!text_.empty() && std::string(line).find(text_) != std::string::npos) {
        held_ = true;
        // The wait gives m_ back while it blocks, which is what lets the UI thread call Held and
        // Open. The condition also covers wake-ups without a notify and a gate that is already
        // open.
        cv_.wait(lock, [] { return open_; });
      }
    }
    // Passed on after m_ is released, so the next sink and its own lock are not entered with the
    // gate's lock held.
    next_(line, colour);
  }
  // The sink that was in place before the gate, here that of TraceLines. SetUp stores it and
  // TearDown puts it back.
  static TraceSink next_;

 private:
  static std::mutex m_;
  static std::condition_variable cv_;
  static std::string text_;
  static bool open_, held_;
};
TraceSink TraceGate::next_ = nullptr;
std::mutex TraceGate::m_;
std::condition_variable TraceGate::cv_;
std::string TraceGate::text_;
// Starts open and without a text, so lines written before the first Arm pass straight through.
bool TraceGate::open_ = true, TraceGate::held_ = false;

class VonsalDlgTest : public plat_test::IsolatedMachineTest {
 protected:
  // Puts the language texts, the fake mixer and the trace gate in place before a test builds its
  // dialog. The fixture's members, the trace capture among them, are already constructed by then.
  void SetUp() override {
    std::string error;
    plat::ResourceModule lang = plat::ResourceModule::Load(kLanguageLibrary, kLanguage, &error);
    ASSERT_TRUE(lang) << error;
    plat::SetProcessResources(lang);
    plat::SetAudioBackend(audio_);
    audio_->SetMixerPresent(true);
    // Each value is 6 * 0x1111 = 0x6666, step 6 on a scale whose top step 15 gives 0xFFFF. The
    // volume test expects this 6 where no stored level is used.
    audio_->SetLine(plat::MixerComponent::kSpeakers, {6 * 0x1111, 6 * 0x1111});
    // TraceLines installed its sink when the fixture was constructed, so the call answers that
    // sink and the gate sits in front of it.
    TraceGate::next_ = SetTraceSinkForTesting(&TraceGate::Sink);
  }
  // Opens the gate first, since a thread still waiting in it could not end. The sinks then come
  // off in the reverse order of their installation: the gate here, TraceLines in its destructor
  // afterwards.
  void TearDown() override {
    TraceGate::Open();
    // A telephone player's start leaves the process's mail session.
    delete g_pIMAPSession;
    // The pointer is global and outlives the fixture. Left as it was, it would give the next test
    // a deleted session.
    g_pIMAPSession = nullptr;
    SetTraceSinkForTesting(TraceGate::next_);
    plat::SetAudioBackend(nullptr);
    plat::SetProcessResources(plat::ResourceModule());
    // Empties the thread's message queue, which the tests share when they run on one thread.
    for (plat::Message m; plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE);) {
    }
  }

  // Runs the dialog with these steps, then moves time on by close-timer
  // periods until the close has waited for the control thread; answers
  // DoModal's result.
  int Run(CVonsalDlg& dlg, std::vector<std::function<void(CVonsalDlg&)>> steps) {
    // Each step is copied into its wrapper, as the driver runs it later, inside DoModal. The cast
    // holds only while the dialog being driven is a CVonsalDlg; a step for another dialog has to
    // go to driver_ directly.
    for (auto& s : steps) driver_.Then([s](plat::Dialog& d) { s(static_cast<CVonsalDlg&>(d)); });
    // Ten periods are the bound for a close that waits on its timer. They are queued behind the
    // test's steps, so they start once those are done.
    for (int i = 0; i < 10; ++i) driver_.Then([](plat::Dialog&) { plat::DialogDriver::AdvanceTime(kCloseTimerMs); });
    // Blocks until the dialog ends, so one of the steps has to close it. Expectations on the
    // closed dialog belong after Run.
    const int result = dlg.DoModal();
    // The dialog's end leaves a quit for the thread's next loop.
    for (plat::Message m; plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE);) {
    }
    return result;
  }
  // Waits (on the UI thread, running its messages) until the trace holds
  // a line with `text`.
  static bool Traced(const std::string& text) {
    // Lines written before the call count as well. A test that needs a fresh line calls
    // Lines::Clear first.
    return WaitUntil([&] {
      plat::DialogDriver::Pump();
      return !Lines::With(text).empty();
    });
  }
  static void Close(CVonsalDlg& d) { plat::DialogDriver::CloseBox(d); }
  // Waits on the UI thread while running what the control thread sends it.
  static bool PumpUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      plat::DialogDriver::Pump();
      return done();
    });
  }

  std::shared_ptr<plat::FakeAudio> audio_ = std::make_shared<plat::FakeAudio>();
  // Declared before app_ and driver_, so lines from their constructors are captured and the
  // capture is still there when they are destroyed.
  Lines trace_;
  // Its constructor makes it the application that GetVonsalApp answers. Tests set its command line
  // or switch type before they build a dialog.
  CVonsalApp app_;
  plat::DialogDriver driver_;
};

// Checks the events on the dialog object before it runs, then the state of the running dialog, and
// last a close by Enter while the control thread is busy.
TEST_F(VonsalDlgTest, StartsWithTheNamedEventsItsControlsAndTheControlThread) {
  CVonsalDlg dlg;
  ASSERT_FALSE(dlg.m_strEventPrefix.empty());
  // The round trip through a number holds only for plain decimal digits without leading zeros:
  // "0042" would come back as "42" and fail.
  EXPECT_EQ(dlg.m_strEventPrefix, std::to_string(std::stoll(dlg.m_strEventPrefix)));
  // A player made later with the prefix meets the dialog's own events.
  FakePlayer player(dlg.m_strEventPrefix);
  ASSERT_TRUE(player.EventsMade());
  // Set through the player and waited for through the dialog: the signal gets across only if both
  // opened the same named event.
  player.event(AudioPlayer::kEof).Set();
  EXPECT_EQ(plat::WaitOne(dlg.m_pEOFEvent, 0), plat::WaitStatus::kSignaled);
  EXPECT_NE(plat::WaitOne(dlg.m_pEOFEvent, 0), plat::WaitStatus::kSignaled);  // auto-reset
  player.event(AudioPlayer::kShutdown).Set();
  EXPECT_EQ(plat::WaitOne(dlg.m_pShutdownEvent, 0), plat::WaitStatus::kSignaled);
  EXPECT_EQ(plat::WaitOne(dlg.m_pShutdownEvent, 0), plat::WaitStatus::kSignaled);  // manual
  // A manual event stays set after the two waits above, so it has to be cleared by hand or the
  // dialog would start with it signalled.
  dlg.m_pShutdownEvent.Reset();

  const int result = Run(dlg, {[](CVonsalDlg& d) {
                               EXPECT_EQ(d.caption(), plat::LoadText(IDS_PLAYER_CAPTION));
                               EXPECT_TRUE(d.IsControlThreadRunning());
                               EXPECT_TRUE(Traced("Audio Control Started"));
                               // No file at start: Play waits for one, Record is for a new message
                               // (once the control thread's first refresh has run).
                               EXPECT_TRUE(PumpUntil([&] { return !d.m_btnPlay->enabled(); }));
                               EXPECT_TRUE(d.m_btnRecord->enabled());
                               for (auto* b : {d.m_btnStop, d.m_btnBegin, d.m_btnEnd, d.m_btnBack, d.m_btnForward})
                                 EXPECT_FALSE(b->enabled());
                               EXPECT_EQ(d.m_nTickFrequency, 16000);
                               // Position 2 is the normal speed: the tooltip checked below says
                               // 100% for it.
                               EXPECT_EQ(d.m_sliderSpeed->GetPos(), 2);
                               // Steps 0 to 15 cover a 16-bit level in units of 0x1111, as 15 *
                               // 0x1111 = 0xFFFF.
                               EXPECT_EQ(d.m_sliderVolume->GetRangeMax(), 15);
                               ASSERT_TRUE(d.m_pToolTip);
                               EXPECT_EQ(d.m_pToolTip->GetText(IDC_PLAY), plat::LoadText(IDS_TIP_PLAY));
                               EXPECT_EQ(d.m_pToolTip->GetText(IDC_SPEED_SLIDER), "Playback speed: 100%");
                               EXPECT_TRUE(d.m_pToolTip->HasTool(IDC_POSITION_SLIDER));
                               EXPECT_TRUE(d.m_btnPlay->image());
                               EXPECT_TRUE(d.m_staticBitmap->image());
                               EXPECT_EQ(d.GetSystemMenu().GetItemText(IDM_ABOUTBOX, plat::MF_BYCOMMAND),
                                         plat::LoadText(IDS_ABOUT_ITEM));
                               // Esc does nothing.
                               plat::DialogDriver::PressEscape(d);
                               EXPECT_FALSE(d.Ended());
                               // Enter closes as the close box does. The control thread is
                               // held in a handler, so the close finds it running and waits
                               // for it on its timer.
                               TraceGate::Arm("CVonsalDlg::OnAudioRead()");
                               // Set after Arm, so the handler's line cannot slip through before
                               // the gate is closed.
                               d.m_pReadEvent.Set();
                               ASSERT_TRUE(WaitUntil([] { return TraceGate::Held(); }));
                               plat::DialogDriver::PressEnter(d);
                               // Opened only after Enter has begun the close. The thread can then
                               // finish, and the time steps queued by Run let the close notice it.
                               TraceGate::Open();
                             }});
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(dlg.IsControlThreadRunning());
  EXPECT_FALSE(Lines::With("CVonsalDlg::OnCancel()").empty());
  // The close ends the dialog at once, or on its timer once the thread has gone.
  const auto closes = Lines::Matching({"CVonsalDlg::OnClose()", "Resource acquired."});
  EXPECT_TRUE(closes == std::vector<std::string>{"CVonsalDlg::OnClose()"} ||
              closes == (std::vector<std::string>{"CVonsalDlg::OnClose()", "Resource acquired.", "CVonsalDlg::OnClose()"}))
      << ::testing::PrintToString(closes);
}

// The first dialog checks both sides of the start delay, the second that the accessory flag keeps
// the file closed.
TEST_F(VonsalDlgTest, AFileOnTheCommandLineOpensHalfASecondAfterTheStartAndAccessoryOpensNothing) {
  const std::string file = machine_ / "a.vqm";
  // The content is no valid message, which does not matter here: the test checks that the open is
  // tried and when, not that the file plays.
  plat_test::WriteFile(file, "not audio");
  app_.m_cmdInfo.shellCommand = CommandLineInfo::kFileOpen;
  app_.m_cmdInfo.fileName = file;
  {
    CVonsalDlg dlg;
    Run(dlg, {[&](CVonsalDlg& d) {
                EXPECT_FALSE(d.m_btnRecord->enabled());
                EXPECT_TRUE(d.m_btnPlay->enabled());
                // One millisecond short of the delay nothing may have been opened; the single
                // millisecond added below makes the timer due.
                plat::DialogDriver::AdvanceTime(kStartFileDelayMs - 1);
                plat::DialogDriver::Pump();
                EXPECT_TRUE(Lines::With("CVonsalDlg::OnFileOpen(").empty());
                plat::DialogDriver::AdvanceTime(1);
                plat::DialogDriver::Pump();
                EXPECT_EQ(d.m_strFileName, file);
                Close(d);
              }});
    EXPECT_EQ(Lines::With("CVonsalDlg::OnFileOpen(" + file + ")").size(), 1u);
  }
  // The checks after the second dialog count lines from zero, so those of the first dialog have to
  // go.
  Lines::Clear();
  // shellCommand is still kFileOpen and a file name is set below, so the flag alone is what
  // prevents the opening.
  app_.m_cmdInfo.m_nFlags = VONSAL_ACCESSORY;
  app_.m_cmdInfo.fileName = machine_ / "out.vbk";
  CVonsalDlg dlg;
  Run(dlg, {[](CVonsalDlg& d) {
              EXPECT_EQ(d.m_bNoStartFile, 1);
              plat::DialogDriver::AdvanceTime(kStartFileDelayMs);
              plat::DialogDriver::Pump();
              Close(d);
            }});
  EXPECT_TRUE(Lines::With("CVonsalDlg::OnFileOpen(").empty());
  // The close ran twice (before and after the thread ended); the quit once.
  EXPECT_EQ(Lines::With("CVonsalDlg::OnClose()").size(), 2u);
  EXPECT_EQ(Lines::With("CVonsalDlg::OnRIXSendQuit()").size(), 1u);
}

// Each row writes both settings, builds a new dialog and compares the slider, the mode and the two
// radio buttons with the row.
TEST_F(VonsalDlgTest, VolumeSliderShowsTheStoredLevelOrTheMixersAndTheModeFollowsTheExactSetting) {
  const struct {
    const char* stored;  // nullptr: no key
    const char* option;
    int volume;
    int telset;
  } cases[] = {
      {nullptr, nullptr, 6, 0},
      {"1", "telset", 6, 0},  // lower case is not the telephone
      {"-1", "Computer", 15, 0},
      {"-2004318072", "Telset", 8, 1},  // 8 * 0x11111111 as a signed word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "missing");
    // Written before the dialog is built, so that its start reads them. A null value leaves the
    // file without the key.
    plat::ProfileWriteString(settings::kAudio, "Speaker Volume", c.stored, kSettingsFile);
    plat::ProfileWriteString(settings::kAudio, "Playback Option", c.option, kSettingsFile);
    CVonsalDlg dlg;
    Run(dlg, {[&](CVonsalDlg& d) {
                EXPECT_EQ(d.m_sliderVolume->GetPos(), c.volume);
                EXPECT_EQ(d.m_nPlaybackOption, c.telset);
                // The two buttons are opposites: the one for the current mode is checked, the
                // other is not. The speed slider works in computer mode only.
                EXPECT_EQ(d.m_btnTelset->check(), c.telset ? plat::BST_CHECKED : plat::BST_UNCHECKED);
                EXPECT_EQ(d.m_btnSpeaker->check(), c.telset ? plat::BST_UNCHECKED : plat::BST_CHECKED);
                EXPECT_EQ(d.m_sliderSpeed->enabled(), c.telset == 0);
                Close(d);
              }});
  }
}

// Puts an unregistered telephone player into the running dialog and counts the trace line that
// each registration check writes.
TEST_F(VonsalDlgTest, TelephoneModeFollowsTheRegistrationEveryQuarterSecond) {
  plat::ProfileWriteString(settings::kAudio, "Playback Option", "Telset", kSettingsFile);
  plat::ProfileWriteString(settings::kAudio, "Telephone Number", "5551234", kSettingsFile);
  app_.m_nSwitchType = 1;
  CVonsalDlg dlg;
  // The start-up preparation of a telephone player logs on first: cancelled.
  driver_.Then([](plat::Dialog& d) {
    // Queued before Run adds its steps, so it meets the logon that comes up first. It takes a
    // plain plat::Dialog because Run's cast to CVonsalDlg would be wrong for this one.
    EXPECT_EQ(d.layoutId(), 1100u);  // the logon dialog
    d.EndDialog(plat::IDCANCEL);
  });
  Run(dlg, {[](CVonsalDlg& d) {
              EXPECT_EQ(d.m_bNoRegisterWait, 0);
              EXPECT_TRUE(Traced("CVonsalDlg::OnPreparePlayer()"));
              {
                // The player is shared with the control thread, so it is exchanged under its
                // mutex. Otherwise the thread could use the object while it is being deleted.
                std::lock_guard<std::recursive_mutex> lock(d.m_csPlayer);
                delete d.m_pAudioPlayer;
                // The added "x" gives this player event names of its own, so it does not signal
                // the events of the dialog.
                d.m_pAudioPlayer = new TelsetPlayer("", "", d.m_strEventPrefix + "x");
              }
              const std::string waiting = "Player IS NOT Registered yet";
              // Checks made for the player that was just replaced must not enter the count.
              Lines::Clear();
              d.UpdateControls(1, 1);
              EXPECT_EQ(Lines::With(waiting).size(), 1u);
              // UpdateControls made the first check and each period adds one, so the count equals
              // `tick`: 2, 3 and then 4.
              for (int tick = 2; tick <= 4; ++tick) {
                plat::DialogDriver::AdvanceTime(kRegistrationPollMs);
                plat::DialogDriver::Pump();
                EXPECT_EQ(Lines::With(waiting).size(), size_t(tick));
              }
              // Waived once the switch type says so: no more checks.
              d.m_bNoRegisterWait = 1;
              // Two periods leave room for a check already due and for one after it. The count
              // still has to stay at the 4 reached above.
              plat::DialogDriver::AdvanceTime(kRegistrationPollMs);
              plat::DialogDriver::Pump();
              plat::DialogDriver::AdvanceTime(kRegistrationPollMs);
              plat::DialogDriver::Pump();
              EXPECT_EQ(Lines::With(waiting).size(), 4u);
              Close(d);
            }});
}

// Calls the dialog's message handlers directly on the UI thread, so their effect on the controls
// can be read as soon as they return.
TEST_F(VonsalDlgTest, APlayerDecidesTheButtonsAndTheStatusLine) {
  CVonsalDlg dlg;
  Run(dlg, {[](CVonsalDlg& d) {
              // Allocated with new because the dialog takes it over: closing deletes the player
              // and clears the pointer, as the last check shows.
              auto* player = new FakePlayer(d.m_strEventPrefix);
              {
                std::lock_guard<std::recursive_mutex> lock(d.m_csPlayer);
                d.m_pAudioPlayer = player;
              }
              d.EnableControlPanel(0, 0);
              d.OnUpdateStatusText(0, 0);
              EXPECT_TRUE(d.m_btnPlay->enabled());
              EXPECT_TRUE(d.m_btnStop->enabled());
              EXPECT_FALSE(d.m_btnBegin->enabled());
              EXPECT_EQ(d.m_editStatus->text(), "Playing");
              // With 1 as the first argument Play and Stop go off, although the player still
              // answers 1 to CanPlay and CanStop.
              d.EnableControlPanel(1, 0);
              EXPECT_FALSE(d.m_btnPlay->enabled());
              EXPECT_FALSE(d.m_btnStop->enabled());
              // The last recording's mode keeps the other radio button off.
              d.m_nRecordingMode = 0;
              d.EnableControlPanel(0, 0);
              // Mode 0 is the speaker's: its button stays usable and the telephone's goes off.
              EXPECT_FALSE(d.m_btnTelset->enabled());
              EXPECT_TRUE(d.m_btnSpeaker->enabled());
              Close(d);
            }});
  EXPECT_EQ(dlg.m_pAudioPlayer, nullptr);
}

TEST_F(VonsalDlgTest, MinimisedTheDialogPaintsItsIconInTheMiddle) {
  CVonsalDlg dlg;
  Run(dlg, {[](CVonsalDlg& d) {
              ASSERT_TRUE(d.m_hIcon);
              d.ShowWindow(plat::SW_MINIMIZE);
              // Paints at once, so the surface read below already holds the icon.
              d.UpdateWindow();
              const plat::Rect c = d.ClientRect();
              // The same rounding as the painting has to be used, or the pixels compared would be
              // off by one. For a client 100 wide and an icon of 32, x would be 69 / 2 = 34.
              const int x = (c.Width() - plat::kIconSize + 1) / 2, y = (c.Height() - plat::kIconSize + 1) / 2;
              // The icon's blue square sits 4 pixels inside its corner.
              EXPECT_EQ(d.surface().Pixel(x + 10, y + 10), d.m_hIcon->Pixel(10, 10));
              // One pixel outside the icon's corner the background must be untouched, which rules
              // out an icon drawn too far up and left.
              EXPECT_EQ(d.surface().Pixel(x - 1, y - 1), plat::kDialogFaceColor);
              Close(d);
            }});
}

// Holds the control thread in its READ handler while `set` fires events,
// so that they all wait for its next pass.
void WhileTheThreadIsHeld(CVonsalDlg& d, const std::function<void()>& set) {
  // Armed before the event is set, for the thread may reach its READ line at once.
  TraceGate::Arm("CVonsalDlg::OnAudioRead()");
  d.m_pReadEvent.Set();
  // Messages are run while waiting, because the thread may need the UI thread to answer it before
  // it gets to the READ event.
  ASSERT_TRUE(WaitUntil([] {
    plat::DialogDriver::Pump();
    return TraceGate::Held();
  }));
  set();
  // By now all the events from `set` are pending, so the order in which they are handled is the
  // thread's choice and not that of the Set calls.
  TraceGate::Open();
}

// Reads the order of handling from the trace, in four rounds on one dialog: two events at once, a
// dragged slider, progress values, and the two ways the thread ends.
TEST_F(VonsalDlgTest, ControlThreadTakesEventsLowestFirstAndEndsOnShutdownOrClosing) {
  // Serves as a filter: Matching leaves out lines with none of these texts, such as the READ line
  // that holds the thread, and answers the rest in the order they were written.
  const std::vector<std::string> handlers = {"OnAudioSizeChange(): Audio size", "OnLocationChange()", "OnAudioEOF()",
                                             "ProgressChange()", "Audio Control Shutdown"};
  CVonsalDlg dlg;
  Run(dlg, {[&](CVonsalDlg& d) {
              auto* player = new FakePlayer(d.m_strEventPrefix);
              d.m_pAudioPlayer = player;
              ASSERT_TRUE(Traced("Audio Control Started"));

              // The location event is set first and the size event second, yet the size has to be
              // handled first. This shows that rank decides and not age.
              WhileTheThreadIsHeld(d, [&] {
                d.m_pLocationChangeEvent.Set();
                d.m_pSizeChangeEvent.Set();
              });
              // Waits for the later of the two lines, so that the earlier one is in the trace when
              // the order is compared.
              ASSERT_TRUE(Traced("OnLocationChange()"));
              EXPECT_EQ(Lines::Matching(handlers),
                        (std::vector<std::string>{"OnAudioSizeChange(): Audio size", "OnLocationChange()"}));

              // While the slider is dragged, position events are taken, not shown.
              Lines::Clear();
              d.m_nSliderTracking = 1;
              d.m_pLocationChangeEvent.Set();
              // The gate is still armed with this handler's text but open, so the READ passes. Its
              // line shows that the thread has got beyond the location event set before it.
              d.m_pReadEvent.Set();
              ASSERT_TRUE(Traced("OnAudioRead()"));
              // A timeout means that the thread consumed the event. Still signalled, it would be
              // handled late, after the dragging.
              EXPECT_EQ(plat::WaitOne(d.m_pLocationChangeEvent, 0), plat::WaitStatus::kTimeout);
              EXPECT_TRUE(Lines::With("OnLocationChange()").empty());
              d.m_nSliderTracking = 0;

              // Progress: 0 and the shown value do nothing; a new value is posted.
              d.m_nLastProgress = 40;
              for (int p : {0, 40, 41}) {
                // Read before the event is set, so a higher count can only come from a pass made
                // after this point.
                const int reads = player->progressReads.load();
                // Stored before the event is set, or the thread could wake and still read the
                // previous value.
                player->progress = p;
                d.m_pProgressChangeEvent.Set();
                // Each value needs its own pass. Setting the event again before it was taken would
                // merge two values into one.
                ASSERT_TRUE(PumpUntil([&] { return player->progressReads.load() > reads; }));
              }
              ASSERT_TRUE(Traced("CVonsalDlg::OnProgressChange()"));
              // Of 0, 40 and 41 only the last gets this line. The class name in the text keeps the
              // line of OnProgressChange out of the count.
              EXPECT_EQ(Lines::With("CVonsalDlg::ProgressChange()").size(), 1u);

              // EOF before AppShutdown: EOF is handled, then the thread ends.
              Lines::Clear();
              WhileTheThreadIsHeld(d, [&] {
                // Set before EOF on purpose: the expected order below is EOF and then the
                // shutdown.
                d.m_pAppShutdownEvent.Set();
                d.m_pEOFEvent.Set();
              });
              ASSERT_TRUE(PumpUntil([&] { return !d.IsControlThreadRunning(); }));
              EXPECT_EQ(Lines::Matching(handlers), (std::vector<std::string>{"OnAudioEOF()", "Audio Control Shutdown"}));

              // Started again; closing with EOF waiting ends it without EOF.
              Lines::Clear();
              ASSERT_TRUE(d.StartAudioControl());
              ASSERT_TRUE(Traced("Audio Control Started"));
              // Here both an event and the closing flag wait for the thread. The flag has to win,
              // so EOF stays unhandled.
              WhileTheThreadIsHeld(d, [&] {
                d.m_pEOFEvent.Set();
                d.m_bClosing = 1;
              });
              ASSERT_TRUE(PumpUntil([&] { return !d.IsControlThreadRunning(); }));
              // Not even "Audio Control Shutdown" may appear: that line belongs to the end by
              // event, not to the end by m_bClosing.
              EXPECT_TRUE(Lines::Matching(handlers).empty());
              // Set by hand above, so it is taken back, and the Close below meets a dialog that is
              // not yet closing.
              d.m_bClosing = 0;
              // Without a thread the close needs no timer.
              Close(d);
            }});
  EXPECT_TRUE(dlg.Ended());
  EXPECT_EQ(dlg.Result(), 0);
}

// Keeps the thread in the gate beyond the first timer period, so the close has to try at least
// twice.
TEST_F(VonsalDlgTest, CloseWaitsOnItsTimerForAControlThreadThatEndsLate) {
  CVonsalDlg dlg;
  const int result = Run(dlg, {[](CVonsalDlg& d) {
                               ASSERT_TRUE(Traced("Audio Control Started"));
                               TraceGate::Arm("CVonsalDlg::OnAudioRead()");
                               d.m_pReadEvent.Set();
                               ASSERT_TRUE(PumpUntil([] { return TraceGate::Held(); }));
                               Close(d);
                               // The close has marked the dialog as closing and returned without
                               // ending it, since the thread is still held.
                               EXPECT_EQ(d.m_bClosing.load(), 1);
                               EXPECT_FALSE(d.Ended());
                               // The first expiry waits a second for the thread in vain.
                               plat::DialogDriver::AdvanceTime(kCloseTimerMs);
                               plat::DialogDriver::Pump();
                               EXPECT_FALSE(d.Ended());
                               EXPECT_EQ(Lines::With("Wait for resource timed out.").size(), 1u);
                               // The close signals this event besides setting m_bClosing. The held
                               // thread cannot have taken it yet.
                               EXPECT_EQ(plat::WaitOne(d.m_pAppShutdownEvent, 0), plat::WaitStatus::kSignaled);
                               // The thread can now end. The periods queued by Run bring the timer
                               // round again, and that try finds it gone.
                               TraceGate::Open();
                             }});
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(dlg.IsControlThreadRunning());
  EXPECT_EQ(Lines::With("Resource acquired.").size(), 1u);
}

// Works on a dialog that was never run, so no control thread uses the player at the same time.
TEST_F(VonsalDlgTest, DeletingThePlayerWaitsAtMostTwentyOnePassesForItsConversion) {
  for (const int passes : {3, 1000}) {
    SCOPED_TRACE(passes);
    Lines::Clear();
    CVonsalDlg dlg;
    auto* player = new FakePlayer(dlg.m_strEventPrefix);
    player->convertingPasses = passes;
    dlg.m_pAudioPlayer = player;
    dlg.DeleteAudioPlayer();
    EXPECT_EQ(dlg.m_pAudioPlayer, nullptr);
    // With 3 passes the wait is traced three times and its end once. With 1000 it is given up
    // after 21 lines, and the line for the end is missing.
    EXPECT_EQ(Lines::With("Conversion is in Progress. Let's Wait").size(), size_t(std::min(passes, 21)));
    EXPECT_EQ(Lines::With("Conversion Stoped. Don't Wait").size(), passes < 21 ? 1u : 0u);
  }
}

// A multimedia file: its header and `data` bytes of the `declared` ones.
void WriteMessage(const std::string& path, uint64_t declared, size_t data) {
  MultimediaHeader h;
  // The declared size goes into the header whatever is written afterwards. A difference from
  // `data` is what makes the file a partial download.
  h.set_DataSize(declared);
  ASSERT_TRUE(h.Finalize());
  unsigned char bytes[1100];
  int length = 0;
  // Write reports how much of the buffer the header takes; only that much goes to the file.
  ASSERT_TRUE(h.Write(bytes, sizeof bytes, &length));
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes), length);
  out << std::string(data, 'v');
}

TEST_F(VonsalDlgTest, ACompleteDownloadReplacesTheReferenceAndAPartialOneStaysBeside) {
  const std::string reference = machine_ / "msg.vqm", download = machine_ / "msg_1.vqm";
  for (const bool complete : {false, true}) {
    SCOPED_TRACE(complete);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // dialog looks at the file.
    std::ofstream(reference) << "reference";
    // Either all 100 declared bytes or 60 of them, so that IsDownloadNeeded and FinishDownload
    // come to opposite answers.
    WriteMessage(download, 100, complete ? 100 : 60);
    EXPECT_EQ(IsDownloadNeeded(download), !complete);
    CVonsalDlg dlg;
    dlg.m_strFileName = reference;
    dlg.m_strDownloadFile = download;
    dlg.m_bDownloadStarted = 1;
    dlg.m_nMessageLengthMs = 5000;
    EXPECT_EQ(dlg.FinishDownload(), complete);
    // A complete download takes the reference's place and leaves its old name. A partial one
    // stays, and the reference keeps its text.
    EXPECT_EQ(FileExists(download), !complete);
    EXPECT_EQ(plat_test::ReadFile(reference) == "reference", !complete);
    // The record of the download is cleared in both cases, whether or not the file was moved.
    EXPECT_TRUE(dlg.m_strDownloadFile.empty());
    EXPECT_EQ(dlg.m_bDownloadStarted, 0);
    EXPECT_EQ(dlg.m_nMessageLengthMs, 0);
  }
  // Nothing to finish: no download, or finishing switched off.
  CVonsalDlg dlg;
  EXPECT_FALSE(dlg.FinishDownload());
  dlg.m_strDownloadFile = download;
  dlg.m_bFinishDownloadOnClose = 0;
  EXPECT_FALSE(dlg.FinishDownload());
  // When finishing is switched off the name is kept, unlike after a partial download, where it is
  // cleared.
  EXPECT_EQ(dlg.m_strDownloadFile, download);
  // Damaged or empty files always need their download.
  std::ofstream(download) << "short";
  EXPECT_TRUE(IsDownloadNeeded(download));
  EXPECT_TRUE(IsDownloadNeeded(machine_ / "none.vqm"));
  // The header is valid but declares 0 bytes. Having 0 of 0 does not count as complete.
  WriteMessage(download, 0, 0);
  EXPECT_TRUE(IsDownloadNeeded(download));
}

}  // namespace
