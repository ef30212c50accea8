// The player dialog's commands against a player whose answers the test
// sets and which notes every command it is given: transport in each state,
// the sliders, recording, the playback modes, saving and the menus.
#include <atomic>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/tests/trace_lines.h"
#include "app/vonsal_app.h"
#include "app/vonsal_dlg.h"
#include "computer/computer_player.h"
#include "core/settings.h"
#include "mail/session/imap_session.h"
#include "platform/audio.h"
#include "platform/audio_fake.h"
#include "platform/dialog_driver.h"
#include "platform/ini.h"
#include "platform/isolated_machine.h"
#include "platform/process_resources.h"
#include "platform/scripted_file_dialog.h"
#include "platform/scripted_message_box.h"
#include "platform/test_dirs.h"
#include "platform/wait_until.h"
#include "telset/telset_player.h"

namespace {

using plat_test::WaitUntil;
using Lines = app_test::TraceLines;

// Notes each command as a word ("Back(250)"); answers 1 unless told
// otherwise by the command's name, and fails with the error text
// "<name> failed".
class ScriptedPlayer : public AudioPlayer {
 public:
  explicit ScriptedPlayer(const std::string& prefix) : AudioPlayer(prefix) {}
  // The flag belongs to the test and has to outlive the player. A test that sets the pointer can
  // tell the moment the dialog deletes its player, without touching the player itself.
  ~ScriptedPlayer() override {
    if (deleted) *deleted = true;
  }

  int Init() override { return Call("Init"); }
  // The second argument is the state a successful command leaves behind. Only Play, Record, Stop
  // and Pause pass one. Back, Forward, Begin, End and Seek leave the state as it was, so whether a
  // Play follows them is the dialog's decision.
  int Play() override { return Call("Play", VQdc_enPlayerPlaying); }
  int Record() override { return Call("Record", VQdc_enPlayerRecording); }
  int Release() override { return Call("Release"); }
  int Stop() override { return Call("Stop", VQdc_enPlayerStopped); }
  int Back(int unit) override { return Call("Back", 0, unit); }
  int Forward(int unit) override { return Call("Forward", 0, unit); }
  int Pause() override { return Call("Pause", VQdc_enPlayerPaused); }
  int Begin() override { return Call("Begin"); }
  int End() override { return Call("End"); }
  // A seek is logged under the word Seek and does not change `location`. A test that needs the
  // player at a new position sets that field itself.
  int set_Location(long position) override { return Call("Seek", 0, position); }
  // The path is noted before the answer is known, so `saved` lists attempts, refused ones
  // included.
  int SaveAudio(const std::string& path) override {
    saved.push_back(path);
    return Call("Save");
  }
  int Register() override { return Call("Register"); }
  int IsUnregistered() override { return unregistered; }
  int IsPlaybackOnly() override { return playbackOnly; }
  AudioPlayerState get_State() override { return state; }
  long get_Location() override { return location; }
  long get_AudioSize() override { return size; }
  // The scale is fixed at 16000 bytes a second, the same as get_BytesPerSecond: position 640000
  // reads as 40 seconds.
  double get_PositionSecs(long position) override { return double(position) / 16000; }
  double get_LengthSecs(long bytes) override { return double(bytes) / 16000; }
  double get_ReadThroughPut() override { return 0; }
  double get_BytesPerSecond() override { return 16000; }
  std::string get_FileName() override { return "scripted"; }
  int CanPlay() override { return 1; }
  int CanStop() override { return 1; }
  int CanBegin() override { return 1; }
  int CanEnd() override { return 1; }
  int CanForward() override { return 1; }
  int CanBack() override { return canBack.load(); }
  int get_Progress() override { return progress; }
  long get_VbkTotal() override { return vbkTotal; }
  long get_MSofVoice() override { return msOfVoice; }
  // The base class keeps the level, so get_AudioVolume answers what was set. The log entry comes
  // on top of that.
  void set_AudioVolume(int level) override {
    AudioPlayer::set_AudioVolume(level);
    log.push_back("Volume(" + std::to_string(level) + ")");
  }
  int set_AudioSpeed(int index) override {
    log.push_back("Speed(" + std::to_string(index) + ")");
    return AudioPlayer::set_AudioSpeed(index);
  }
  // Counts the calls as well as clearing, which lets a test tell an error that was shown and
  // cleared from one that was shown and left standing.
  void ClearError() override {
    AudioPlayer::ClearError();
    ++cleared;
  }

  // Keyed by the logged word without its argument, so "Back" covers each distance and "Seek"
  // covers set_Location. 1 is success and 0 is failure with an error text. Another value, such as
  // -1, is returned as it is, with no error text and no change of state.
  std::map<std::string, int> answers;
  std::vector<std::string> log;
  std::vector<std::string> saved;
  AudioPlayerState state = VQdc_enPlayerStopped;
  long location = 0, size = 320000, vbkTotal = 0, msOfVoice = 0;
  int progress = 0, unregistered = 0, playbackOnly = 0, cleared = 0;
  // Read by the control thread's refreshes too.
  std::atomic<int> canBack{1};
  // Run inside a command, as the messages a waiting command pumps are.
  std::map<std::string, std::function<void()>> meanwhile;
  // Stays null in tests that do not care when the player dies; the destructor checks for that.
  bool* deleted = nullptr;

 private:
  // The command is logged first, then the `meanwhile` callback runs, and only then are the answer,
  // the error text and the new state settled. A `newState` of 0 means no change, and a negative
  // `arg` means no argument: Call("Back", 0, 80000) logs "Back(80000)" while Call("Stop",
  // VQdc_enPlayerStopped) logs "Stop".
  int Call(const std::string& name, int newState = 0, long arg = -1) {
    log.push_back(arg < 0 ? name : name + "(" + std::to_string(arg) + ")");
    const auto during = meanwhile.find(name);
    // The callback may make the dialog close its file. The lines below still read `answers` and
    // write `state`, so the dialog has to keep this object alive until the call has returned.
    if (during != meanwhile.end()) during->second();
    const auto it = answers.find(name);
    const int answer = it == answers.end() ? 1 : it->second;
    if (answer == 0) SetError(name + " failed");
    if (answer == 1 && newState) state = AudioPlayerState(newState);
    return answer;
  }
};

// The dialog with the option sheet scripted.
class TestDlg : public CVonsalDlg {
 public:
  // No sheet comes up. The call is counted, and `onSheet` plays the user's part by writing the
  // settings that the dialog reads afterwards.
  void ShowOptions() override {
    ++sheets;
    if (onSheet) onSheet();
  }
  int sheets = 0;
  std::function<void()> onSheet;
};

// Each test builds a TestDlg and hands Run its steps, which execute inside DoModal on the dialog's
// own thread. Most steps put a ScriptedPlayer into the dialog with Install and then compare its
// log, the message boxes and the trace with what is expected. The services are process-wide, so
// SetUp replaces them and TearDown puts them back.
class PlayerCommandsTest : public plat_test::IsolatedMachineTest {
 protected:
  void SetUp() override {
    std::string error;
    plat::ResourceModule lang = plat::ResourceModule::Load(kLanguageLibrary, kLanguage, &error);
    // A fatal failure here makes gtest skip the test body, though TearDown still runs.
    ASSERT_TRUE(lang) << error;
    plat::SetProcessResources(lang);
    plat::SetAudioBackend(audio_);
    audio_->SetMixerPresent(true);
    // The setter hands back the service it replaces. It is kept so that TearDown can restore it
    // for the tests that follow in this process.
    oldBoxes_ = plat::SetMessageBoxService(boxes_);
    oldFiles_ = plat::SetFileDialogService(files_);
  }
  void TearDown() override {
    // The trace is printed only for a failed test, as the order of the dialog's calls is often the
    // quickest way to see what went wrong.
    if (HasFailure())
      for (const auto& l : Lines::Lines()) std::fprintf(stderr, "  trace: %s\n", l.text.c_str());
    plat::SetFileDialogService(oldFiles_);
    plat::SetMessageBoxService(oldBoxes_);
    plat::SetAudioBackend(nullptr);
    // The session is a global that the dialog's work may have left behind. It is deleted and set
    // to null so that the next test starts without one and does not hold a dead pointer.
    delete g_pIMAPSession;
    g_pIMAPSession = nullptr;
    plat::SetProcessResources(plat::ResourceModule());
    // Takes off whatever is still posted to this thread. Otherwise a message meant for this test's
    // dialog could be pumped in the next test.
    for (plat::Message m; plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE);) {
    }
  }

  // Runs the dialog through the steps, then closes it and lets its close
  // timer wait for the control thread.
  void Run(TestDlg& dlg, std::vector<std::function<void(TestDlg&)>> steps) {
    // Each step is copied into its driver entry, but what the step captured by reference is not.
    // That works because DoModal runs the steps before Run returns, while the test's locals are
    // still there.
    for (auto& s : steps)
      driver_.Then([s](plat::Dialog& d) {
        auto* v = dynamic_cast<TestDlg*>(&d);
        // The driver passes whichever modal dialog is in front. If an unexpected one came up, the
        // step fails with that dialog's layout id instead of treating it as the player dialog.
        ASSERT_NE(v, nullptr) << "a modal dialog " << d.layoutId() << " came up";
        s(*v);
        // Delivers what the step posted, so that the next step sees its effects. A step that needs
        // them sooner pumps for itself.
        plat::DialogDriver::Pump();
      });
    // The close is queued behind the steps. A step should therefore leave the dialog without an
    // unsaved recording, since closing with one asks whether to save it; this is why several tests
    // clear m_bUnsavedRecording at their end.
    driver_.Then([](plat::Dialog& d) { plat::DialogDriver::CloseBox(d); });
    // Allows the close timer up to ten periods, one for each entry. Run does not check how many of
    // them were needed.
    for (int i = 0; i < 10; ++i) driver_.Then([](plat::Dialog&) { plat::DialogDriver::AdvanceTime(kCloseTimerMs); });
    dlg.DoModal();
    for (plat::Message m; plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE);) {
    }
  }
  // Puts a fresh player, stopped and with an empty log, in place of the present one. The dialog
  // owns it from then on: the returned pointer is for looking and scripting and is dead after the
  // next Install, Remove or close of the file. The file name, the unsaved flag and the slider's
  // range are left alone, so a test sets those it depends on.
  static ScriptedPlayer* Install(CVonsalDlg& d) {
    auto* p = new ScriptedPlayer(d.m_strEventPrefix);
    // The control thread refreshes the buttons from the player, so the old one may be deleted and
    // replaced only under the lock.
    std::lock_guard<std::recursive_mutex> lock(d.m_csPlayer);
    delete d.m_pAudioPlayer;
    d.m_pAudioPlayer = p;
    return p;
  }
  static void Remove(CVonsalDlg& d) {
    std::lock_guard<std::recursive_mutex> lock(d.m_csPlayer);
    delete d.m_pAudioPlayer;
    d.m_pAudioPlayer = nullptr;
  }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> v;
    for (const auto& b : boxes_->Boxes()) v.push_back(b.text);
    return v;
  }
  static std::string T(unsigned id) { return plat::LoadText(id); }
  static void Write(const std::string& path, const std::string& bytes) { plat_test::WriteFile(path, bytes); }

  std::shared_ptr<plat::FakeAudio> audio_ = std::make_shared<plat::FakeAudio>();
  std::shared_ptr<plat::ScriptedMessageBox> boxes_ = std::make_shared<plat::ScriptedMessageBox>();
  std::shared_ptr<plat::ScriptedFileDialog> files_ = std::make_shared<plat::ScriptedFileDialog>();
  std::shared_ptr<plat::MessageBoxService> oldBoxes_;
  std::shared_ptr<plat::FileDialogService> oldFiles_;
  Lines trace_;
  CVonsalApp app_;
  plat::DialogDriver driver_;
};

using Strings = std::vector<std::string>;

// --- transport -------------------------------------------------------------

TEST_F(PlayerCommandsTest, TransportCommandsStopAPausedPlayerAndResumeAPlayingOne) {
  // A paused player gets Stop first, which leaves it stopped, and so no Play follows the move. A
  // playing one is moved without Stop and then told to Play. Stop on a paused player sends nothing
  // at all, yet still counts as a move of the user's.
  const struct {
    const char* what;
    int command;
    AudioPlayerState state;
    Strings calls;
    int moved;  // the user-moved flag afterwards
  } cases[] = {
      {"back paused", IDC_BACK, VQdc_enPlayerPaused, {"Stop", "Back(80000)"}, 1},
      {"back playing", IDC_BACK, VQdc_enPlayerPlaying, {"Back(80000)", "Play"}, 1},
      {"back stopped", IDC_BACK, VQdc_enPlayerStopped, {"Back(80000)"}, 1},
      {"forward paused", IDC_FORWARD, VQdc_enPlayerPaused, {"Stop", "Forward(80000)"}, 1},
      {"forward playing", IDC_FORWARD, VQdc_enPlayerPlaying, {"Forward(80000)", "Play"}, 1},
      {"begin playing", IDC_BEGIN, VQdc_enPlayerPlaying, {"Begin", "Play"}, 1},
      {"begin paused", IDC_BEGIN, VQdc_enPlayerPaused, {"Stop", "Begin"}, 1},
      // End never resumes and is no move of the user's.
      {"end playing", IDC_END, VQdc_enPlayerPlaying, {"End"}, 0},
      {"end paused", IDC_END, VQdc_enPlayerPaused, {"Stop", "End"}, 0},
      {"stop playing", IDC_STOP, VQdc_enPlayerPlaying, {"Stop"}, 1},
      {"stop recording", IDC_STOP, VQdc_enPlayerRecording, {"Stop"}, 1},
      {"stop paused", IDC_STOP, VQdc_enPlayerPaused, {}, 1},
  };
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // A new player for each case keeps the calls of the case before out of the log.
      ScriptedPlayer* p = Install(d);
      p->state = c.state;
      d.ConfigureSlider(p->size);  // a page is a quarter of 320000 bytes
      // Cleared each time, as a 1 left by an earlier case would hide whether this command set the
      // flag and would break the End cases, which expect 0.
      d.m_bSkipRequested = 0;
      // Goes in as the button's click notification, so the route from command id to handler is
      // tested too, not just the handler.
      d.Send(plat::WM_COMMAND, plat::MakeCommandParam(c.command, plat::BN_CLICKED), 0);
      EXPECT_EQ(p->log, c.calls);
      EXPECT_EQ(d.m_bSkipRequested, c.moved);
    }
    // Stop moves the focus to the button that starts again.
    ScriptedPlayer* p = Install(d);
    p->state = VQdc_enPlayerRecording;
    d.OnStop();
    EXPECT_EQ(d.FocusId(), IDC_RECORD);
    // A paused player is not expected here: OnStop writes a trace line with the state's number and
    // shows the user nothing.
    p->state = VQdc_enPlayerPaused;
    d.OnStop();
    EXPECT_FALSE(Lines::With("OnStop unexpected state=6").empty());
    EXPECT_EQ(boxes_->Count(), 0u);
  }});
}

TEST_F(PlayerCommandsTest, AFailedCommandShowsThePlayersErrorAndAnAbortedOneShowsNothing) {
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    // A failed skip is reported and cleared; playing goes on as before.
    ScriptedPlayer* p = Install(d);
    // Back skips by the slider's page, so the range has to be set first. 320000 bytes give a page
    // of 80000, the distance in the log below.
    d.ConfigureSlider(p->size);
    p->state = VQdc_enPlayerPlaying;
    p->answers["Back"] = 0;
    d.OnBack();
    EXPECT_EQ(BoxTexts(), Strings{"Back failed"});
    EXPECT_EQ(boxes_->Boxes()[0].style, unsigned(plat::MB_OK | plat::MB_ICONEXCLAMATION));
    EXPECT_EQ(p->cleared, 1);
    // The failed Back left the state at playing, and so the dialog still sends Play after it.
    EXPECT_EQ(p->log, (Strings{"Back(80000)", "Play"}));

    // A failed Play shows its text uncleared and closes the file.
    boxes_->Clear();
    p = Install(d);
    p->answers["Play"] = 0;
    d.OnPlay();
    EXPECT_EQ(BoxTexts(), Strings{"Play failed"});
    // Closing the file took the player away, so `p` is not to be used after this point. The check
    // goes through the dialog's own pointer.
    EXPECT_EQ(d.m_pAudioPlayer, nullptr);
    EXPECT_FALSE(Lines::With("CVonsalDlg::FileClose()").empty());

    // Aborted: one trace line, no box.
    boxes_->Clear();
    p = Install(d);
    p->answers["Play"] = -1;
    d.OnPlay();
    EXPECT_EQ(boxes_->Count(), 0u);
    EXPECT_EQ(Lines::With("CVonsalDlg::OnPlay(): Operation ABORTED").size(), 1u);
    EXPECT_NE(d.m_pAudioPlayer, nullptr);
  }});
}

// A command waits with the messages running; one of them (a hand-over, the
// close box) closes the file. The player lives until the command is back and
// the command ends there as aborted.
TEST_F(PlayerCommandsTest, AFileClosedWhileACommandWaitsEndsThatCommandAndOnlyThenItsPlayer) {
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    for (const char* command : {"Init", "Play", "Record"}) {
      SCOPED_TRACE(command);
      ScriptedPlayer* p = Install(d);
      // `deletedWhileCalled` starts as true so that the test also fails if the callback never
      // runs. The callback alone can turn it to false.
      bool deleted = false, deletedWhileCalled = true;
      p->deleted = &deleted;
      p->meanwhile[command] = [&] {
        // SendMessage returns only when the close has been handled, so the whole close happens
        // inside the player's call. Reading `deleted` straight after shows whether the player was
        // destroyed under its own command.
        plat::SendMessage(d.handle(), WM_VONSAL_RUN_FILE_CLOSE, 0, 0);
        deletedWhileCalled = deleted;
      };
      d.m_strFileName = machine_ / "a.vbk";
      // Play sends Init only in the telephone mode (1). In PC mode it goes straight to Play, so
      // each command needs its own mode to be reached.
      d.m_nPlaybackOption = std::string(command) == "Init" ? 1 : 0;
      if (std::string(command) == "Record") {
        p->state = VQdc_enPlayerStopped;
        d.OnRecord();
      } else {
        d.OnPlay();
      }
      EXPECT_FALSE(deletedWhileCalled);
      // By now the handler has returned and let go of the player. This also has to hold for the
      // test itself, since `deleted` ends with this pass of the loop.
      EXPECT_TRUE(deleted);
      EXPECT_EQ(d.m_pAudioPlayer, nullptr);
      EXPECT_EQ(boxes_->Count(), 0u);
    }
    d.m_nPlaybackOption = 0;
  }});
  EXPECT_EQ(Lines::With("CVonsalDlg::OnRecord(): Operation ABORTED").size(), 1u);
}

TEST_F(PlayerCommandsTest, PlayWithAnUnregisteredTelephoneSetAsksToRegisterAndNeverPlays) {
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    for (const int answer : {plat::IDYES, plat::IDNO}) {
      SCOPED_TRACE(answer);
      boxes_->Clear();
      ScriptedPlayer* p = Install(d);
      p->unregistered = 1;
      d.m_nPlaybackOption = 1;
      d.m_bNoRegisterWait = 0;
      // Answers are queued before the command, because the box is shown and answered inside
      // OnPlay.
      boxes_->Answer(answer);
      d.OnPlay();
      EXPECT_EQ(BoxTexts(), Strings{T(IDS_REGISTER_TO_PLAY)});
      // Init comes before the question. Yes adds Register and No adds nothing, and neither list
      // contains a Play.
      EXPECT_EQ(p->log, answer == plat::IDYES ? (Strings{"Init", "Register"}) : Strings{"Init"});
    }
    // Without a player or a file Play only refreshes the panel.
    Remove(d);
    // The name has to be cleared as well as the player: with a name still set, Play would open
    // that file again and make a new player.
    d.m_strFileName.clear();
    d.OnPlay();
    EXPECT_EQ(Lines::With("CVonsalDlg::OnPlay(): pAudioPlayer == NULL").size(), 1u);
    d.m_nPlaybackOption = 0;
  }});
}

TEST_F(PlayerCommandsTest, MenuCommandsClickTheirButtonAndFollowItsEnabling) {
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    ScriptedPlayer* p = Install(d);
    // Brings the buttons in line with the player just installed. Install does not do so, and the
    // menu items follow the buttons.
    d.EnableControlPanel(0, 0);
    ASSERT_TRUE(d.m_btnPlay->enabled());
    plat::Menu* player = plat::DialogDriver::OpenMenu(d, 1);
    ASSERT_NE(player, nullptr);
    EXPECT_TRUE(player->IsEnabled(ID_PLAYER_PLAY, plat::MF_BYCOMMAND));
    ASSERT_TRUE(plat::DialogDriver::ChooseMenuItem(d, ID_PLAYER_PLAY));
    EXPECT_TRUE(p->log.empty());  // the click is posted
    plat::DialogDriver::Pump();
    EXPECT_EQ(p->log, Strings{"Play"});
    EXPECT_EQ(Lines::With("CVonsalDlg::OnPlay()").size(), 1u);

    // A disabled button's command is greyed and its click does nothing (the
    // player says so, as the control thread refreshes the buttons from it).
    p->canBack = 0;
    d.EnableControlPanel(0, 0);
    ASSERT_FALSE(d.m_btnBack->enabled());
    // The menu is opened again after each change, as its items are brought up to date when it
    // opens. Index 0 is the File menu and 1 the Player menu.
    player = plat::DialogDriver::OpenMenu(d, 1);
    EXPECT_FALSE(player->IsEnabled(ID_PLAYER_BACK, plat::MF_BYCOMMAND));
    // PressButton acts as a user's click, which a disabled button ignores. The log therefore still
    // holds only the earlier Play.
    d.PressButton(IDC_BACK);
    plat::DialogDriver::Pump();
    EXPECT_EQ(p->log, Strings{"Play"});

    // Save needs an unsaved recording, Save As a file.
    plat::Menu* file = plat::DialogDriver::OpenMenu(d, 0);
    EXPECT_FALSE(file->IsEnabled(ID_FILE_SAVE, plat::MF_BYCOMMAND));
    EXPECT_FALSE(file->IsEnabled(ID_FILE_SAVE_AS, plat::MF_BYCOMMAND));
    EXPECT_TRUE(file->IsEnabled(ID_FILE_OPEN, plat::MF_BYCOMMAND));
    d.m_bUnsavedRecording = 1;
    d.m_strFileName = "m.vbk";
    file = plat::DialogDriver::OpenMenu(d, 0);
    EXPECT_TRUE(file->IsEnabled(ID_FILE_SAVE, plat::MF_BYCOMMAND));
    EXPECT_TRUE(file->IsEnabled(ID_FILE_SAVE_AS, plat::MF_BYCOMMAND));
    // On the telephone saving needs the mail session.
    d.m_nPlaybackOption = 1;
    file = plat::DialogDriver::OpenMenu(d, 0);
    EXPECT_FALSE(file->IsEnabled(ID_FILE_SAVE, plat::MF_BYCOMMAND));
    d.m_nPlaybackOption = 0;
    // Cleared before the step ends, or the close that follows would ask about a recording that
    // does not exist.
    d.m_bUnsavedRecording = 0;
  }});
}

TEST_F(PlayerCommandsTest, TheEndOfAClosePlaybackEndsTheDialogUnlessTheUserMovedThePosition) {
  app_.m_cmdInfo.m_nFlags = VONSAL_CLOSE;
  // Moved (Back, Forward, Begin, Stop, a seek): the dialog stays.
  {
    TestDlg dlg;
    Run(dlg, {[&](TestDlg& d) {
      Install(d);
      d.OnEnd();  // no move of the user's
      EXPECT_EQ(d.m_bSkipRequested, 0);
      // Begin marks the position as moved by the user, which is what keeps the dialog open when
      // the end of playback is signalled next.
      d.OnBegin();
      d.m_pEOFEvent.Set();
      // The event is handled on the control thread. The wait pumps messages on each try, so that
      // this thread can serve the dialog meanwhile instead of blocking it.
      ASSERT_TRUE(WaitUntil([] {
        plat::DialogDriver::Pump();
        return !Lines::With("CVonsalDlg::OnAudioEOF()").empty();
      }));
      // The thread takes its events one after the other: once it is at the
      // next one, all the end of playback did is done.
      d.m_pReadEvent.Set();
      ASSERT_TRUE(WaitUntil([] {
        plat::DialogDriver::Pump();
        return !Lines::With("CVonsalDlg::OnAudioRead()").empty();
      }));
      EXPECT_FALSE(d.Ended());
    }});
  }
  Lines::Clear();
  TestDlg dlg;
  // Uses the driver directly instead of Run, because Run would add a click on the close box. Here
  // the dialog has to end by itself.
  driver_.Then([&](plat::Dialog& d) {
    auto& v = dynamic_cast<TestDlg&>(d);
    Install(v);
    v.m_pEOFEvent.Set();
    EXPECT_TRUE(WaitUntil([&] {
      plat::DialogDriver::Pump();
      return d.Ended();
    }));
  });
  dlg.DoModal();
  EXPECT_EQ(dlg.Result(), 0);
  EXPECT_EQ(dlg.m_pAudioPlayer, nullptr);
  EXPECT_EQ(dlg.m_bClosing.load(), 1);
  // A wait of 0 only looks at the event: it has to be signalled already when DoModal returns.
  EXPECT_EQ(plat::WaitOne(dlg.m_pAppShutdownEvent, 0), plat::WaitStatus::kSignaled);
}

// --- sliders ---------------------------------------------------------------

TEST_F(PlayerCommandsTest, TheSliderShowsLargeAudioScaledDownByAWholeDivisor) {
  // The rows fit a divisor of size / 1500000 + 1 in whole numbers: 1499999 gives 1, 1500000 gives
  // 2 and 3000000 gives 3. Undivided audio has a page of a quarter of the range (1499999 / 4 =
  // 374999), divided audio one of a fifth (750000 / 5 = 150000).
  const struct {
    long size;
    int max, page, scale, line;
  } cases[] = {
      {1499999, 1499999, 374999, 1, 800},
      {1500000, 750000, 150000, 2, 800},  // no line size for large audio: the last one stays
      {3000000, 1000000, 200000, 3, 800},
      {4000, 4000, 1000, 1, 800},
  };
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    Install(d);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.size);
      d.ConfigureSlider(c.size);
      EXPECT_EQ(d.m_sliderPosition->GetRangeMax(), c.max);
      EXPECT_EQ(d.m_sliderPosition->GetPageSize(), c.page);
      EXPECT_EQ(d.m_sliderPosition->ticFreq(), c.page);
      EXPECT_EQ(d.m_nSliderScale, c.scale);
      EXPECT_EQ(d.m_sliderPosition->GetLineSize(), c.line);
    }
    // Sizes of 0 or below change nothing.
    d.ConfigureSlider(0);
    // 4000 is the range left by the last row of the table.
    EXPECT_EQ(d.m_sliderPosition->GetRangeMax(), 4000);
  }});
}

TEST_F(PlayerCommandsTest, TimesReadAsHoursMinutesAndSeconds) {
  const std::string h = T(IDS_HOURS_SEPARATOR), m = T(IDS_MINUTES_SEPARATOR);
  // Hours appear only when there are some, and without a leading zero, while minutes and seconds
  // have two digits. Fractions are cut, not rounded: 3725.9 is 1 hour, 2 minutes and 5.9 seconds
  // and shows 05, and 59.99 shows 59 instead of turning into a minute.
  const struct {
    double seconds;
    std::string text;
  } cases[] = {
      {3725.9, "1" + h + "02" + m + "05"}, {65, "01" + m + "05"}, {0, "00" + m + "00"},
      {59.99, "00" + m + "59"},             {36000, "10" + h + "00" + m + "00"},
  };
  for (const auto& c : cases) EXPECT_EQ(CVonsalDlg::FormatTimeText(c.seconds), c.text) << c.seconds;
}

TEST_F(PlayerCommandsTest, ASeekGoesToAnEvenByteWithinTheAudioAndPlaysOnWhereItWasPlaying) {
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    ScriptedPlayer* p = Install(d);
    p->size = 1500000;
    d.ConfigureSlider(p->size);
    ASSERT_EQ(d.m_nSliderScale, 2);
    d.m_bSkipRequested = 0;
    // Dragged while playing on the PC: stopped at the drop, moved, played on.
    p->state = VQdc_enPlayerPlaying;
    p->location = 0;
    ASSERT_TRUE(plat::DialogDriver::DragTrackbar(d, IDC_POSITION_SLIDER, {50000, 100000}));
    // Slider positions are multiplied by the scale of 2, so the drop at 100000 seeks to byte
    // 200000. The 50000 passed on the way causes no seek of its own.
    EXPECT_EQ(p->log, (Strings{"Stop", "Seek(200000)", "Play"}));
    EXPECT_EQ(d.m_nSliderTracking.load(), 0);
    EXPECT_EQ(d.m_bSkipRequested, 1);

    // While the thumb is held, the player's position events do not move it.
    p->log.clear();
    p->state = VQdc_enPlayerStopped;
    d.m_nSliderTracking = 1;
    p->location = 640000;
    const int held = d.m_sliderPosition->GetPos();
    d.OnLocationChange();
    EXPECT_EQ(d.m_sliderPosition->GetPos(), held);
    d.m_nSliderTracking = 0;
    d.OnLocationChange();
    // 640000 bytes divided by the scale of 2 are slider position 320000, and at 16000 bytes a
    // second they are the 40 seconds shown in the edit field.
    EXPECT_EQ(d.m_sliderPosition->GetPos(), 320000);
    EXPECT_EQ(d.m_editPosition->text(), "00" + T(IDS_MINUTES_SEPARATOR) + "40 ");

    // Targets are whole samples, never past the end (of an odd size too).
    p->size = 1000001;
    // Only the player's size changed. The slider still has the range of 750000 and the scale of 2
    // from before, which is how a position can point past the end.
    d.m_sliderPosition->SetPos(333333);
    d.OnHScrollPosition(plat::TB_ENDTRACK, 0, d.m_sliderPosition);
    d.m_sliderPosition->SetPos(749999);
    d.OnHScrollPosition(plat::TB_ENDTRACK, 0, d.m_sliderPosition);
    // 333333 * 2 = 666666 is even and within the audio, so it is used as it is. 749999 * 2 =
    // 1499998 lies beyond 1000001, is held to the end and then made even: 1000000. The player is
    // stopped, so there is no Stop or Play around the seeks.
    EXPECT_EQ(p->log, (Strings{"Seek(666666)", "Seek(1000000)"}));

    // No seeking while recording.
    p->log.clear();
    p->state = VQdc_enPlayerRecording;
    ASSERT_TRUE(plat::DialogDriver::DragTrackbar(d, IDC_POSITION_SLIDER, {10}));
    EXPECT_TRUE(p->log.empty());
    // The hold on the thumb must be released even when the seek is refused, or later position
    // events would no longer move the slider.
    EXPECT_EQ(d.m_nSliderTracking.load(), 0);
  }});
}

TEST_F(PlayerCommandsTest, SpeedAndVolumeGoToThePlayerAndTheVolumeIsStoredForBothLines) {
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    ScriptedPlayer* p = Install(d);
    ASSERT_TRUE(plat::DialogDriver::DragTrackbar(d, IDC_SPEED_SLIDER, {4}));
    EXPECT_EQ(d.m_nSpeedIndex, 4);
    EXPECT_EQ(d.m_pToolTip->GetText(IDC_SPEED_SLIDER), T(IDS_TIP_SPEED) + " 166%");
    // Each notification of the drag is handled; the index in force changes nothing.
    EXPECT_EQ(p->log, Strings{"Speed(4)"});
    d.OnHScrollSpeed(plat::TB_ENDTRACK, 0, d.m_sliderSpeed);
    EXPECT_EQ(p->log, Strings{"Speed(4)"});

    // A level from 0 to 15 is repeated in each hex digit of a 32-bit value and stored as a signed
    // number. Level 1 is 0x11111111, or 286331153, and level 15 is 0xFFFFFFFF, which reads as -1.
    for (const auto& c : std::vector<std::pair<int, std::string>>{{15, "-1"}, {1, "286331153"}, {0, "0"}}) {
      d.m_sliderVolume->SetPos(c.first);
      d.OnHScrollVolume(plat::TB_ENDTRACK, 0, d.m_sliderVolume);
      EXPECT_EQ(p->get_AudioVolume(), c.first);
      EXPECT_EQ(ReadSettingString(settings::kSpeakerVolume), c.second);
      EXPECT_EQ(ReadSettingString(settings::kWaveVolume), c.second);
    }
  }});
}

TEST_F(PlayerCommandsTest, WithoutALengthFromTheReferenceOrThePlayerItIsEstimatedFromTheStoredVoice) {
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    ScriptedPlayer* p = Install(d);
    // Stored voice counts as 2340 bytes a second and a begun second is dropped, so the extra 2339
    // bytes add nothing. 7 seconds are 7000 ms, and at 16 bytes a millisecond the range becomes
    // 112000.
    p->vbkTotal = 2340 * 7 + 2339;  // 7 whole seconds
    p->progress = 40;
    d.OnProgressChange(0, 0);
    EXPECT_EQ(d.m_sliderPosition->GetRangeMax(), 7000 * 16);
    EXPECT_EQ(d.m_editLength->text(), "00" + T(IDS_MINUTES_SEPARATOR) + "07 ");
    // The selection shows how much has arrived, as a percentage of the range: 40 % of 112000 is
    // 44800.
    EXPECT_EQ(d.m_sliderPosition->GetSelEnd(), 7000 * 16 * 40 / 100);
    // Once worked out the length stays; the selection follows the progress.
    p->vbkTotal = 2340 * 100;
    // By the stored voice alone the length would now be 100 seconds. The range stays at 112000 and
    // only the selection moves, to 56000.
    p->progress = 50;
    d.OnProgressChange(0, 0);
    EXPECT_EQ(d.m_sliderPosition->GetRangeMax(), 7000 * 16);
    EXPECT_EQ(d.m_sliderPosition->GetSelEnd(), 7000 * 16 / 2);

    // A download takes the reference's length.
    d.OnFileClose();
    p = Install(d);
    d.m_bDownloadStarted = 1;
    // 2500 ms at 16 bytes each make a range of 40000. The length field cuts the half second and
    // shows 02.
    d.m_nMessageLengthMs = 2500;
    p->progress = 10;
    d.OnProgressChange(0, 0);
    EXPECT_EQ(d.m_sliderPosition->GetRangeMax(), 2500 * 16);
    EXPECT_EQ(d.m_editLength->text(), "00" + T(IDS_MINUTES_SEPARATOR) + "02 ");
    d.m_bDownloadStarted = 0;
  }});
}

// --- recording -------------------------------------------------------------

TEST_F(PlayerCommandsTest, RecordWithoutAFileNamesANewMessageAndLocksThePlaybackModeUntilSaved) {
  // With this setting on, opening a message as a user does brings up the option sheet first. It is
  // set so that the count of 0 sheets below means something.
  plat::ProfileWriteString(settings::kConfirmation, "Audio Playback", "1", kSettingsFile);
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    d.OnRecord();
    EXPECT_EQ(d.m_strFileName, T(IDS_NEW_MESSAGE));
    EXPECT_EQ(d.caption(), T(IDS_PLAYER_CAPTION) + " - " + T(IDS_NEW_MESSAGE));
    ASSERT_NE(dynamic_cast<ComputerPlayer*>(d.m_pAudioPlayer), nullptr);
    EXPECT_EQ(d.sheets, 0);  // made on the program's own account
    // The device reports the start on the player's monitor thread.
    EXPECT_TRUE(WaitUntil([&] { return d.m_pAudioPlayer->get_State() == VQdc_enPlayerRecording; }));
    EXPECT_EQ(d.m_bUnsavedRecording, 1);
    EXPECT_EQ(d.m_bCanRecord, 0);
    // Holds the playback mode the recording was made in, here 0 for the PC. After a Record that
    // failed it is -1.
    EXPECT_EQ(d.m_nRecordingMode, 0);
    EXPECT_EQ(d.FocusId(), IDC_STOP);
    d.EnableControlPanel(0, 0);
    EXPECT_FALSE(d.m_btnTelset->enabled());

    // The mode stays until the recording is saved or dropped.
    d.OnStop();
    EXPECT_EQ(d.m_bCanRecord, 1);
    // Calls the handler directly, past the disabled button, to show that the handler refuses on
    // its own: it puts the radio buttons back and leaves the stored setting untouched.
    d.OnTelset();
    EXPECT_EQ(BoxTexts(), Strings{T(IDS_MODE_LOCKED)});
    EXPECT_EQ(d.m_nPlaybackOption, 0);
    EXPECT_EQ(d.m_btnSpeaker->check(), plat::BST_CHECKED);
    EXPECT_EQ(d.m_btnTelset->check(), plat::BST_UNCHECKED);
    EXPECT_EQ(ReadSettingString(settings::kPlaybackOption), "Computer");

    // Closing the file asks; Yes with the name prompt cancelled keeps the
    // recording open, in a close of the file and in a close of the window.
    AudioPlayer* const recording = d.m_pAudioPlayer;
    // Both ways of closing have to give up entirely: same player object, still unsaved, and for
    // the window also no closing under way.
    for (const bool window : {false, true}) {
      boxes_->Clear();
      boxes_->Answer(plat::IDYES);
      files_->Cancel();
      if (window)
        d.OnClose();
      else
        EXPECT_FALSE(d.OnFileClose());
      EXPECT_EQ(BoxTexts(), Strings{T(IDS_SAVE_RECORDING)});
      EXPECT_EQ(d.m_pAudioPlayer, recording);
      EXPECT_EQ(d.m_bUnsavedRecording, 1);
      EXPECT_FALSE(d.Ended());
      EXPECT_EQ(d.m_bClosing, 0);
    }
    // Opening another file keeps it too.
    boxes_->Clear();
    boxes_->Answer(plat::IDYES);
    files_->Cancel();
    d.OnFileOpen(machine_ / "other.vbk");
    EXPECT_EQ(d.m_pAudioPlayer, recording);
    EXPECT_EQ(d.m_strFileName, T(IDS_NEW_MESSAGE));
    // No drops the recording unsaved.
    boxes_->Clear();
    boxes_->Answer(plat::IDNO);
    EXPECT_TRUE(d.OnFileClose());
    EXPECT_EQ(BoxTexts(), Strings{T(IDS_SAVE_RECORDING)});
    EXPECT_EQ(d.m_bUnsavedRecording, 0);
    // One name prompt each for the file close, the window close and the opening of another file.
    // Answering No asks for no name.
    EXPECT_EQ(files_->Count(), 3u);
  }});
}

TEST_F(PlayerCommandsTest, AFailedRecordShowsItsErrorAfterTheRefreshAndRecordIsOffWhilePlaying) {
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    ScriptedPlayer* p = Install(d);
    p->answers["Record"] = 0;
    d.OnRecord();
    EXPECT_EQ(BoxTexts(), Strings{"Record failed"});
    // The error is cleared once it has been shown. A failed Record also leaves neither an unsaved
    // recording nor a recording mode behind.
    EXPECT_EQ(p->cleared, 1);
    EXPECT_EQ(d.m_bUnsavedRecording, 0);
    EXPECT_EQ(d.m_nRecordingMode, -1);

    d.m_bCanRecord = 1;
    // Recording takes three things together: m_bCanRecord set, a player that is not playing, and
    // one that is not for playback only. The lines below break the last two one at a time.
    EXPECT_TRUE(d.IsRecordAllowed());
    p->state = VQdc_enPlayerPlaying;
    EXPECT_FALSE(d.IsRecordAllowed());
    p->state = VQdc_enPlayerStopped;
    p->playbackOnly = 1;
    EXPECT_FALSE(d.IsRecordAllowed());

    // An unregistered telephone set is asked about and nothing is recorded.
    boxes_->Clear();
    p = Install(d);
    p->unregistered = 1;
    d.m_bNoRegisterWait = 0;
    boxes_->Answer(plat::IDYES);
    d.OnRecord();
    EXPECT_EQ(BoxTexts(), Strings{T(IDS_REGISTER_TO_RECORD)});
    // Register is the only call. Record is not sent even after a Yes.
    EXPECT_EQ(p->log, Strings{"Register"});
    d.m_bNoRegisterWait = 1;
  }});
}

// --- playback mode ---------------------------------------------------------

TEST_F(PlayerCommandsTest, TheFactoryGivesLocalAudioToThePcAndMessagesToTheMode) {
  // A folder whose name ends in .wav, to check that only the file's own extension decides. M.WAV
  // checks that upper case counts too.
  const std::string wavFolder = machine_ / "x.wav";
  std::filesystem::create_directories(wavFolder);
  const std::string inWavFolder = wavFolder + "/m.vbk", upper = machine_ / "M.WAV", message = machine_ / "m.vbk";
  for (const std::string& f : {inWavFolder, upper, message}) Write(f, "x");
  // A stored number keeps the factory from asking for one, and the check for 0 boxes relies on it.
  // Both settings are written before the dialog is started, which takes its mode from them.
  plat::ProfileWriteString(settings::kAudio, "Telephone Number", "5551234", kSettingsFile);
  plat::ProfileWriteString(settings::kAudio, "Playback Option", "Telset", kSettingsFile);
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    ASSERT_EQ(d.m_nPlaybackOption, 1);
    const struct {
      std::string path;
      bool computer;
    } cases[] = {{inWavFolder, false}, {upper, true}, {message, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      // Enabled afresh for each case, so that the state checked below is the factory's doing and
      // not left over from the case before.
      d.m_btnTelset->Enable(true);
      // The factory hands the player to its caller and does not install it in the dialog, so the
      // test has to delete it.
      std::unique_ptr<AudioPlayer> p(AudioPlayerFactory(c.path, &d));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(dynamic_cast<ComputerPlayer*>(p.get()) != nullptr, c.computer);
      EXPECT_EQ(dynamic_cast<TelsetPlayer*>(p.get()) != nullptr, !c.computer);
      EXPECT_EQ(d.m_btnTelset->enabled(), !c.computer);
    }
    EXPECT_EQ(d.sheets, 0);
    EXPECT_EQ(boxes_->Count(), 0u);
  }});
}

TEST_F(PlayerCommandsTest, AModeChangedOnTheSheetSwitchesAndOpensTheFileAgainWithoutAskingTwice) {
  const std::string message = machine_ / "m.vbk";
  Write(message, "x");
  plat::ProfileWriteString(settings::kConfirmation, "Audio Playback", "1", kSettingsFile);
  plat::ProfileWriteString(settings::kAudio, "Telephone Number", "5551234", kSettingsFile);
  TestDlg dlg;
  // Stands for a user who picks the telephone on the sheet. The setting changes at once, while the
  // dialog's own mode follows only when the posted switch is handled.
  dlg.onSheet = [] { plat::ProfileWriteString(settings::kAudio, "Playback Option", "Telset", kSettingsFile); };
  Run(dlg, {[&](TestDlg& d) {
    ASSERT_EQ(d.m_nPlaybackOption, 0);
    // The local audio file asks nothing; the message shows the sheet first.
    EXPECT_EQ(AudioPlayerFactory(message, &d), nullptr);
    EXPECT_EQ(d.sheets, 1);
    EXPECT_EQ(d.m_nPlaybackOption, 0);
    // The factory was called directly, so the dialog has no file yet. The name is set before
    // pumping to give the switch a file to open again.
    d.m_strFileName = message;
    plat::DialogDriver::Pump();  // the posted switch
    EXPECT_EQ(d.m_nPlaybackOption, 1);
    EXPECT_EQ(d.m_btnTelset->check(), plat::BST_CHECKED);
    EXPECT_EQ(d.m_btnSpeaker->check(), plat::BST_UNCHECKED);
    EXPECT_FALSE(d.m_sliderVolume->enabled());
    EXPECT_FALSE(d.m_sliderSpeed->enabled());
    EXPECT_EQ(ReadSettingString(settings::kPlaybackOption), "Telset");
    // Reopened on the program's account: no second sheet, a telephone player.
    EXPECT_EQ(d.sheets, 1);
    EXPECT_NE(dynamic_cast<TelsetPlayer*>(d.m_pAudioPlayer), nullptr);
    EXPECT_EQ(Lines::With("CVonsalDlg::OnFileOpen(" + message + ")").size(), 1u);

    // The radio button of the mode in force does nothing, not even a reopen.
    d.OnTelset();
    // The count is unchanged from the check above, which shows that no second open took place.
    EXPECT_EQ(Lines::With("CVonsalDlg::OnFileOpen(" + message + ")").size(), 1u);
    d.OnFileClose();
  }});
}

TEST_F(PlayerCommandsTest, TelephoneModeWithoutANumberOffersTheSheetAndGoesOnWithWhatItLeft) {
  // The telephone is chosen but no number is written, which is the condition for the question
  // below.
  plat::ProfileWriteString(settings::kAudio, "Playback Option", "Telset", kSettingsFile);
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    // Left empty and at telephone: a telephone player with no number.
    boxes_->Clear();
    d.sheets = 0;
    // `onSheet` is still empty, so the sheet comes up and changes nothing.
    std::unique_ptr<AudioPlayer> p(AudioPlayerFactory("m.vbk", &d));
    EXPECT_EQ(BoxTexts(), Strings{T(IDS_NO_TELEPHONE_NUMBER)});
    EXPECT_EQ(d.sheets, 1);
    auto* telset = dynamic_cast<TelsetPlayer*>(p.get());
    ASSERT_NE(telset, nullptr);
    EXPECT_EQ(telset->get_DialedNumber(), "");
    p.reset();

    // Switched to the PC on the sheet: the dialog follows at once.
    d.onSheet = [] { plat::ProfileWriteString(settings::kAudio, "Playback Option", "Computer", kSettingsFile); };
    p.reset(AudioPlayerFactory("m.vbk", &d));
    EXPECT_NE(dynamic_cast<ComputerPlayer*>(p.get()), nullptr);
    EXPECT_EQ(d.m_nPlaybackOption, 0);
    EXPECT_EQ(d.m_btnSpeaker->check(), plat::BST_CHECKED);
    EXPECT_TRUE(d.m_sliderVolume->enabled());
    p.reset();
    // Here the factory applied the change itself and returned a usable player. Pumping shows that
    // it did not also post a switch, which would open the file a second time.
    plat::DialogDriver::Pump();
    EXPECT_EQ(d.m_nPlaybackOption, 0);  // no switch was left behind

    // The button: refused when the sheet leaves the PC in force.
    boxes_->Clear();
    // `onSheet` still writes "Computer", so after the sheet the telephone is no longer the chosen
    // mode and the radio button goes back.
    d.OnTelset();
    EXPECT_EQ(BoxTexts(), Strings{T(IDS_NO_TELEPHONE_NUMBER)});
    EXPECT_EQ(d.m_nPlaybackOption, 0);
    EXPECT_EQ(d.m_btnTelset->check(), plat::BST_UNCHECKED);
  }});
}

// --- saving, closing, menus ------------------------------------------------

TEST_F(PlayerCommandsTest, SaveAsksForANameOnlyWhenTheFileHasNoneAndSaveAsAlways) {
  const std::string saved = machine_ / "out/rec.wav";
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    ScriptedPlayer* p = Install(d);
    d.m_strFileName = T(IDS_NEW_MESSAGE);
    d.m_bUnsavedRecording = 1;
    files_->Choose(saved);
    d.OnFileSave();
    ASSERT_EQ(files_->Count(), 1u);
    const plat::FileDialogRequest asked = files_->Requests()[0];
    EXPECT_EQ(asked.kind, plat::FileDialogKind::kSave);
    EXPECT_EQ(asked.initialName, T(IDS_NEW_MESSAGE));
    EXPECT_EQ(asked.defaultExtension, "vbk");
    EXPECT_EQ(asked.flags, 0x806u);
    // Pairs of a description and a pattern, separated by bars and ended by two. The descriptions
    // come from the language library, the patterns are fixed.
    EXPECT_EQ(asked.filter, T(127) + " (*.vbk)|*.vbk|" + T(128) + " (*.wav)|*.wav||");
    EXPECT_EQ(p->saved, Strings{saved});
    EXPECT_EQ(d.m_strFileName, saved);
    // The caption shows the name without folder and extension.
    EXPECT_EQ(d.caption(), T(IDS_PLAYER_CAPTION) + " - rec");
    EXPECT_EQ(d.m_bUnsavedRecording, 0);
    EXPECT_EQ(ReadSettingString(settings::kLastSavePath), machine_ / "out");
    EXPECT_EQ(ReadSettingString(settings::kLastSaveExtension), "wav");

    // A named file is saved as it is; Save As asks and keeps the file's name.
    d.OnFileSave();
    EXPECT_EQ(files_->Count(), 1u);
    files_->Choose(machine_ / "copy.vbk");
    d.OnFileSaveAs();
    EXPECT_EQ(files_->Count(), 2u);
    // The folder remembered from the first save is where the next prompt starts.
    EXPECT_EQ(files_->Requests()[1].folder, machine_ / "out");
    // The first entry comes from the prompt, the second from saving the named file without one,
    // and the third from Save As, which writes a copy but leaves the dialog on the first file.
    EXPECT_EQ(p->saved, (Strings{saved, saved, machine_ / "copy.vbk"}));
    EXPECT_EQ(d.m_strFileName, saved);

    // A refused save is reported with the path; the recording stays unsaved.
    d.m_bUnsavedRecording = 1;
    p->answers["Save"] = 0;
    d.OnFileSave();
    EXPECT_EQ(BoxTexts(), Strings{T(IDS_SAVE_FAILED) + saved + T(IDS_SAVE_FAILED_END) + "\n"});
    EXPECT_EQ(d.m_bUnsavedRecording, 1);
    // A cancelled prompt saves nothing.
    files_->Cancel();
    d.OnFileSaveAs();
    // Three saves from before plus the refused one make four; the cancelled prompt adds none.
    EXPECT_EQ(p->saved.size(), 4u);
    d.m_bUnsavedRecording = 0;

    // On the telephone the dialogs offer voice blocks only.
    d.m_nPlaybackOption = 1;
    EXPECT_EQ(d.GetAudioFileFilter(), T(127) + " (*.vbk)|*.vbk||");
    d.m_nPlaybackOption = 0;
  }});
}

TEST_F(PlayerCommandsTest, SavingATelephoneRecordingClosesTheFileAndOpensTheCommandLineAgainLater) {
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    for (const bool saveAs : {false, true}) {
      SCOPED_TRACE(saveAs);
      // The trace is emptied for each pass, as the count at the end of the loop is meant for this
      // pass alone.
      Lines::Clear();
      Install(d);
      d.m_nPlaybackOption = 1;
      d.m_strFileName = machine_ / "rec.vbk";
      d.m_bUnsavedRecording = 1;
      if (saveAs) {
        files_->Choose(machine_ / "other.vbk");
        d.OnFileSaveAs();
      } else {
        d.OnFileSave();
      }
      EXPECT_EQ(d.m_pAudioPlayer, nullptr);
      EXPECT_EQ(d.m_bUnsavedRecording, 0);
      // The open is started by a timer, so the clock has to move by its delay before pumping can
      // show it. Plain Save brings the open, Save As does not.
      plat::DialogDriver::AdvanceTime(kStartFileDelayMs);
      plat::DialogDriver::Pump();
      EXPECT_EQ(Lines::With("void CVonsalDlg::OnAsyncFileOpen()").size(), saveAs ? 0u : 1u);
    }
    d.m_nPlaybackOption = 0;
  }});
}

TEST_F(PlayerCommandsTest, NewKeepsTheFileAndPlayOpensItAgain) {
  const std::string message = machine_ / "m.vbk";
  Write(message, "x");
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    Install(d);
    d.m_strFileName = message;
    d.OnFileNew();
    EXPECT_EQ(d.m_pAudioPlayer, nullptr);
    EXPECT_EQ(d.m_strFileName, message);
    // New counts as a move of the user's, like Back or Stop.
    EXPECT_EQ(d.m_bSkipRequested, 1);
    d.OnPlay();
    EXPECT_EQ(Lines::With("CVonsalDlg::OnFileOpen(" + message + ")").size(), 1u);
    EXPECT_NE(d.m_pAudioPlayer, nullptr);
    // A "play" start does not make that open play a second time.
    d.OnFileNew();
    // With this flag an opened file starts playing by itself. As OnPlay is what opens the file
    // here, the trace has to show a single OnPlay and not one nested in the other.
    d.m_cmdInfo.m_nFlags |= VONSAL_PLAY;
    d.m_bNoRegisterWait = 1;
    Lines::Clear();
    d.OnPlay();
    EXPECT_EQ(Lines::With("CVonsalDlg::OnFileOpen(" + message + ")").size(), 1u);
    EXPECT_EQ(Lines::With("CVonsalDlg::OnPlay()").size(), 1u);
    d.m_cmdInfo.m_nFlags &= ~VONSAL_PLAY;
  }});
}

TEST_F(PlayerCommandsTest, AccessoryModeGreysTheFileMenuAddsSaveAndQuitOnceAndLeavesAnEmptyFileWhenNothingWasRecorded) {
  const std::string output = machine_ / "reply.vbk";
  // The command line is filled in on the application object before the dialog is built, as the
  // dialog takes its start mode and output file from there.
  app_.m_cmdInfo.m_nFlags = VONSAL_ACCESSORY;
  app_.m_cmdInfo.shellCommand = CommandLineInfo::kFileOpen;
  app_.m_cmdInfo.fileName = output;
  TestDlg dlg;
  Run(dlg, {[&](TestDlg& d) {
    plat::Menu* file = nullptr;
    // Opened twice on purpose: the extra item is added on opening, and a second opening must not
    // add another. The 8 items of the menu plus one make the 9 below.
    for (int i = 0; i < 2; ++i) file = plat::DialogDriver::OpenMenu(d, 0);
    ASSERT_NE(file, nullptr);
    for (unsigned position = 0; position < 8; ++position)
      EXPECT_FALSE(file->IsEnabled(position, plat::MF_BYPOSITION)) << position;
    ASSERT_EQ(file->GetItemCount(), 9u);
    EXPECT_EQ(file->GetItemText(ID_RIX_SEND_QUIT, plat::MF_BYCOMMAND), T(IDS_SEND_QUIT_ITEM) + "reply.vbk");
    EXPECT_EQ(boxes_->Count(), 0u);
    // A menu short of items: one box per missing position, each time.
    file->RemoveItem(0, plat::MF_BYPOSITION);
    file->RemoveItem(0, plat::MF_BYPOSITION);
    plat::DialogDriver::OpenMenu(d, 0);
    // Removing two of the 9 items leaves 7, at positions 0 to 6. Of the 8 positions to be greyed
    // only the last is missing, hence one box.
    EXPECT_EQ(BoxTexts(), (Strings{T(IDS_MENU_ITEM_MISSING)}));
    boxes_->Clear();
  }});
  // The close sent nothing, so the output is there and empty.
  EXPECT_EQ(Lines::With("CVonsalDlg::OnRIXSendQuit()").size(), 1u);
  // The empty file is made while the dialog closes, so it can be checked only after Run has
  // returned.
  ASSERT_TRUE(FileExists(output));
  EXPECT_EQ(plat_test::ReadFile(output), "");
}

TEST_F(PlayerCommandsTest, AccessoryModeWithNothingRecordedLeavesAMessageAlreadyThereAsItIs) {
  const std::string output = machine_ / "reply.vbk";
  Write(output, "an earlier message");
  app_.m_cmdInfo.m_nFlags = VONSAL_ACCESSORY;
  app_.m_cmdInfo.shellCommand = CommandLineInfo::kFileOpen;
  app_.m_cmdInfo.fileName = output;
  TestDlg dlg;
  // The step only confirms that the existing output was not opened as a file to play. What matters
  // is the close that Run adds after it.
  Run(dlg, {[&](TestDlg& d) { EXPECT_EQ(d.m_pAudioPlayer, nullptr); }});
  EXPECT_EQ(Lines::With("CVonsalDlg::OnRIXSendQuit()").size(), 1u);
  EXPECT_EQ(plat_test::ReadFile(output), "an earlier message");
  EXPECT_TRUE(BoxTexts().empty());
}

}  // namespace
