// The on-screen front end under a virtual display, driven as a person
// would: xdotool's keys and clicks on the real windows, the close request a
// window manager sends, and the screen read back.
#include "platform/qt_front_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "layout_library.h"
#include "platform/dialog.h"
#include "platform/filedlg.h"
#include "platform/msgbox.h"
#include "platform/property_sheet.h"
#include "platform/scripted_file_dialog.h"
#include "platform/test_dirs.h"
#include "platform/wait_until.h"
#include "platform/xvfb_display.h"

using namespace plat;
using plat_test::RunTool;
using plat_test::WaitForWindow;
using plat_test::WaitUntil;

namespace {

const char kLayouts[] = R"(dialog 800 260 120 "Front end keys"
  static -1 10 13 60 13 "&Name:"
  edit 10 80 10 170 20
  check 11 80 36 170 16 "Remember"
  trackbar 20 10 58 240 26 autoticks
  default 1 90 90 70 24 "OK"
  button 2 170 90 70 24 "Cancel"
end
dialog 801 200 60 "Front end timed"
  static 706 10 10 180 13 "Goes by itself"
  default 1 65 30 70 24 "OK"
end
dialog 820 260 150 "Front end fields"
  edit 10 10 10 200 20
  edit 11 10 40 200 20
  combo 13 10 70 200 100
  edit 14 10 100 200 20 readonly
  default 1 220 120 35 24 "OK"
end
dialog 810 150 60 "&One"
  edit 10 5 5 100 20
end
dialog 811 150 60 "&Two"
  edit 12 5 5 100 20
end
)";

constexpr uintptr_t kWatchdog = 99;
constexpr uint32_t kWatchdogMs = 60000;

class QtFrontEndTest : public LayoutLibraryTest {
 protected:
  QtFrontEndTest() : LayoutLibraryTest(kLayouts) {}
  void SetUp() override {
    LayoutLibraryTest::SetUp();
    if (!x_.ok()) GTEST_SKIP() << x_.why();
    if (!plat_test::HaveTool("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    queue_ = ThreadQueue();
    previousHook_ = SetModalIdleHook(&hook_);
    std::string why;
    fe_ = QtFrontEnd::Open(&why);
    ASSERT_TRUE(fe_) << why;
  }
  void TearDown() override {
    if (person_.joinable()) Ended();
    fe_.reset();
    SetModalIdleHook(previousHook_);
    LayoutLibraryTest::TearDown();
  }
  // What the person does, on a thread of its own while the dialog runs. A
  // dialog still running a while after the acts is ended with -1, so a lost
  // input fails the test instead of hanging it.
  void Meanwhile(std::function<void()> acts) {
    done_ = false;
    person_ = std::thread([this, acts] {
      acts();
      if (WaitUntil([this] { return done_.load(); })) return;
      hook_.gaveUp = true;
      // Windows that come up late are closed as they come, until it ends.
      WaitUntil([this] {
        plat_test::RequestCloseAll();
        queue_->Post(Message{});
        return done_.load();
      }, std::chrono::seconds(60));
    });
  }
  void Ended() {
    done_ = true;
    person_.join();
  }

  class GiveUpHook : public ModalIdleHook {
   public:
    bool OnModalIdle(Dialog& modal) override {
      if (!gaveUp) return false;
      modal.EndDialog(-1);
      return true;
    }
    std::atomic<bool> gaveUp{false};
  };

  const plat_test::XvfbDisplay& x_ = plat_test::XvfbDisplay::Shared();
  std::unique_ptr<QtFrontEnd> fe_;
  std::thread person_;
  std::atomic<bool> done_{false};
  GiveUpHook hook_;
  ModalIdleHook* previousHook_ = nullptr;
  std::shared_ptr<MessageQueue> queue_;
};

// Records what reached the dialog; ends itself with -1 if nobody does.
class Recorder : public Dialog {
 public:
  explicit Recorder(unsigned id) : Dialog(id, WindowHandle()) {}
  std::string name;
  int remember = 0;
  std::vector<std::pair<int, unsigned>> commands;
  std::vector<unsigned> scrolls;
  std::function<void(Recorder&)> onInit;
  std::function<void(Recorder&, uintptr_t)> onTimer;

 protected:
  bool OnInitDialog() override {
    SetTimer(kWatchdog, kWatchdogMs);
    if (auto* t = ItemAs<Trackbar>(20)) {
      t->SetRange(0, 100);
      t->SetPageSize(10);
      t->SetTicFreq(10);
    }
    if (onInit) onInit(*this);
    return Dialog::OnInitDialog();
  }
  void DoDataExchange(DataExchange& dx) override {
    dx.Text(10, name);
    dx.Check(11, remember);
  }
  bool OnCommand(int id, unsigned code) override {
    commands.push_back({id, code});
    return false;
  }
  void OnHScroll(unsigned code, unsigned, Control*) override { scrolls.push_back(code); }
  void OnTimer(uintptr_t id) override {
    if (id == kWatchdog) EndDialog(-1);
    if (onTimer) onTimer(*this, id);
  }
};

bool Has(const std::vector<unsigned>& v, unsigned x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST_F(QtFrontEndTest, TypedKeysClicksAndASliderDragReachTheDialog) {
  Recorder dlg(800);
  std::atomic<uint64_t> shown{0};
  plat_test::WindowGeometry g;
  Meanwhile([&] {
    const uint64_t w = WaitForWindow("Front end keys");
    shown = w;
    if (!w) return;
    plat_test::GetWindowGeometry(w, &g);
    const std::string id = std::to_string(w);
    plat_test::ClickAt(w, 100, 20);  // the edit
    RunTool({"xdotool", "type", "--delay", "20", "abc"});
    RunTool({"xdotool", "key", "BackSpace"});
    RunTool({"xdotool", "type", "--delay", "20", "d"});
    plat_test::ClickAt(w, 86, 44);  // the check box
    // The slider's thumb starts at the left end: drag it to the middle.
    RunTool({"xdotool", "mousemove", "--window", id, "16", "66", "mousedown", "1"});
    for (int x = 30; x <= 130; x += 20) RunTool({"xdotool", "mousemove", "--window", id, std::to_string(x), "66"});
    RunTool({"xdotool", "mouseup", "1"});
    // A click in the channel right of the thumb: a page.
    plat_test::ClickAt(w, 245, 66);
    // Tab from the slider to OK, and Enter presses it.
    RunTool({"xdotool", "key", "Tab"});
    RunTool({"xdotool", "key", "Return"});
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  Ended();
  ASSERT_NE(shown.load(), 0u) << "the window never appeared";
  // The display's window is the layout's client area, centred on the screen.
  EXPECT_EQ(g.width, 260);
  EXPECT_EQ(g.height, 120);
  EXPECT_EQ(g.x, (1024 - 260 - 2 * kFrameBorder) / 2 + kFrameBorder);
  EXPECT_EQ(dlg.name, "abd");
  EXPECT_EQ(dlg.remember, BST_CHECKED);
  EXPECT_NE(std::find(dlg.commands.begin(), dlg.commands.end(), std::make_pair(11, BN_CLICKED)), dlg.commands.end());
  // The drag: thumb tracks, the release, the end; then the page.
  EXPECT_TRUE(Has(dlg.scrolls, TB_THUMBTRACK));
  EXPECT_TRUE(Has(dlg.scrolls, TB_THUMBPOSITION));
  EXPECT_TRUE(Has(dlg.scrolls, TB_PAGEDOWN));
  ASSERT_FALSE(dlg.scrolls.empty());
  EXPECT_EQ(dlg.scrolls.back(), TB_ENDTRACK);
}

TEST_F(QtFrontEndTest, AWindowThatEndsItselfGoesAndTheCloseBoxCancels) {
  // The first ends itself after a moment, as a timed message does.
  {
    // Seen on the screen while it is up, gone once it has ended.
    Recorder dlg(801);
    std::atomic<uint64_t> shown{0};
    // It ends once the test has seen it (a loaded machine can take seconds
    // to find a window), and after 20 s whatever happened.
    int ticks = 0;
    dlg.onInit = [](Recorder& d) { d.SetTimer(1, 500); };
    dlg.onTimer = [&](Recorder& d, uintptr_t id) {
      if (id == 1 && (shown.load() != 0 || ++ticks >= 40)) d.EndDialog(IDOK);
    };
    Meanwhile([&] { shown = WaitForWindow("Front end timed"); });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    Ended();
    ASSERT_NE(shown.load(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return !plat_test::WindowMapped(shown); }));
  }
  // The second is closed by the person: WM_CLOSE presses Cancel. Its
  // picture is kept for a look.
  Recorder dlg(800);
  const std::string shot = std::string(VQ_TEST_OUTPUT_DIR) + "/front_end_dialog.png";
  std::remove(shot.c_str());
  Meanwhile([&] {
    const uint64_t w = WaitForWindow("Front end keys");
    if (!w) return;
    if (plat_test::HaveTool("import")) RunTool({"import", "-window", std::to_string(w), shot});
    plat_test::RequestClose(w);
  });
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  Ended();
  if (plat_test::HaveTool("identify")) {
    std::string size;
    EXPECT_TRUE(RunTool({"identify", "-format", "%wx%h", shot}, &size));
    EXPECT_EQ(size, "260x120");
  }
}

TEST_F(QtFrontEndTest, AMessageBoxOnTheDisplayAnswersTheButtonPressed) {
  int answer = 0;
  // The box comes from a handler while the dialog runs, owned by it.
  struct Boxing : Recorder {
    using Recorder::Recorder;
    int* answer = nullptr;
    intptr_t WindowProc(unsigned m, uintptr_t w, intptr_t l) override {
      if (m == WM_USER + 5) {
        *answer = ShowMessageBox("Keep the message?", "Front end box", MB_YESNO | MB_DEFBUTTON2, handle());
        EndDialog(IDOK);
        return 0;
      }
      return Recorder::WindowProc(m, w, l);
    }
  } boxing(801);
  boxing.answer = &answer;
  boxing.onInit = [](Recorder& d) { d.Post(WM_USER + 5); };
  Meanwhile([&] {
    const uint64_t w = WaitForWindow("Front end box");
    if (!w) return;
    // Enter takes the default button, No.
    RunTool({"xdotool", "windowfocus", std::to_string(w)});
    RunTool({"xdotool", "key", "Return"});
  });
  EXPECT_EQ(boxing.DoModal(), IDOK);
  Ended();
  EXPECT_EQ(answer, IDNO);
}

TEST_F(QtFrontEndTest, TheFileDialogsAreTheToolkitsStartInTheirFolderAndTakeATypedName) {
  // Another thread keeps the service the front end replaced.
  fe_.reset();
  auto scripted = std::make_shared<ScriptedFileDialog>();
  const std::shared_ptr<FileDialogService> before = SetFileDialogService(scripted);
  std::string why;
  fe_ = QtFrontEnd::Open(&why);
  ASSERT_TRUE(fe_) << why;
  const std::string folder = dir_.path() + "/voice";
  std::filesystem::create_directories(folder);
  plat_test::WriteFile(folder + "/old.vbk", "x");
  FileDialogRequest save;
  save.kind = FileDialogKind::kSave;
  save.title = "Front end save";
  save.filter = "Voice (*.vbk)|*.vbk|Sound (*.wav)|*.wav||";
  save.folder = folder;
  save.defaultExtension = "vbk";
  save.initialName = "/elsewhere/old.vbk";  // only its name is offered
  save.flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST;
  FileDialogRequest open = save;
  open.kind = FileDialogKind::kOpen;
  open.title = "Front end open";
  open.initialName.clear();
  open.flags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;

  struct Asking : Recorder {
    using Recorder::Recorder;
    std::function<void()> ask;
    intptr_t WindowProc(unsigned m, uintptr_t w, intptr_t l) override {
      if (m == WM_USER + 6) {
        ask();
        EndDialog(IDOK);
        return 0;
      }
      return Recorder::WindowProc(m, w, l);
    }
  } asking(801);
  bool saved = false, opened = true, elsewhere = false;
  std::string savedPath, openedPath = "unchanged", elsewherePath;
  asking.ask = [&] {
    save.owner = asking.handle();
    saved = ShowFileDialog(save, &savedPath);
    opened = ShowFileDialog(open, &openedPath);
    scripted->Choose("/from/the/script.vbk");
    std::thread([&] { elsewhere = ShowFileDialog(save, &elsewherePath); }).join();
  };
  asking.onInit = [](Recorder& d) { d.Post(WM_USER + 6); };
  Meanwhile([&] {
    // A name without its extension, typed where the dialog starts.
    uint64_t w = WaitForWindow("Front end save");
    if (!w) return;
    plat_test::ActUntilGone(w, [] {
      RunTool({"xdotool", "key", "ctrl+a", "BackSpace"});
      RunTool({"xdotool", "type", "--delay", "20", "new"});
      RunTool({"xdotool", "key", "Return"});
    });
    // The open dialog is cancelled with Esc.
    w = WaitForWindow("Front end open");
    if (!w) return;
    plat_test::ActUntilGone(w, [] { RunTool({"xdotool", "key", "Escape"}); });
  });
  EXPECT_EQ(asking.DoModal(), IDOK);
  Ended();
  EXPECT_TRUE(saved);
  EXPECT_EQ(savedPath, folder + "/new.vbk");
  EXPECT_FALSE(opened);
  EXPECT_EQ(openedPath, "");
  EXPECT_TRUE(elsewhere);
  EXPECT_EQ(elsewherePath, "/from/the/script.vbk");
  ASSERT_EQ(scripted->Count(), 1u);
  fe_.reset();
  EXPECT_EQ(GetFileDialogService(), scripted);
  SetFileDialogService(before);
}

// A dialog of text fields whose texts the person's thread can read, and
// which a posted message gives a fresh text.
class Fields : public Recorder {
 public:
  static constexpr unsigned kReset = WM_USER + 7;
  using Recorder::Recorder;
  std::string Text(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_[id];
  }
  int MaxTexts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxTexts_;
  }
  std::atomic<int> resets{0};

 protected:
  bool OnInitDialog() override {
    if (auto* e = ItemAs<Edit>(11)) e->LimitText(5);
    return Recorder::OnInitDialog();
  }
  bool OnCommand(int id, unsigned code) override {
    if (code == EN_CHANGE || code == CBN_EDITCHANGE) Publish(id);
    if (code == EN_MAXTEXT) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++maxTexts_;
    }
    return Recorder::OnCommand(id, code);
  }
  intptr_t WindowProc(unsigned m, uintptr_t w, intptr_t l) override {
    if (m != kReset) return Recorder::WindowProc(m, w, l);
    // The text comes from code, as a dialog sets its fields.
    const int id = int(w);
    SetItemText(id, *reinterpret_cast<const std::string*>(l));
    SetFocus(id);
    Publish(id);
    ++resets;
    return 0;
  }

 private:
  void Publish(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_[id] = Item(id)->text();
  }
  std::mutex mutex_;
  std::map<int, std::string> texts_;
  int maxTexts_ = 0;
};

// What a person does to a text field, step by step.
struct Step {
  enum Kind { kClick, kDoubleClick, kTripleClick, kKeys, kType, kExpect, kClipboard, kSetClipboard, kShot } kind;
  std::string what;
  int x = 0;
  int y = 0;  // 0: the case's field
};

struct FieldCase {
  const char* name;
  int field;
  std::string start;
  std::vector<Step> steps;
  std::string text;  // the model's text at the end
  bool clipboard = false;
};

TEST_F(QtFrontEndTest, TextFieldsEditAsTheToolkitsDoAndTheDialogHearsEachChange) {
  const bool xclip = plat_test::HaveTool("xclip");
  using S = Step;
  const int right = 200, left = 18;  // the far end of a field; its first word
  const std::vector<FieldCase> cases = {
      {"click at the end, type", 10, "143", {{S::kClick, "", right}, {S::kType, "0"}}, "1430"},
      {"Home", 10, "143", {{S::kClick, "", right}, {S::kKeys, "Home"}, {S::kType, "2"}}, "2143"},
      {"End", 10, "143", {{S::kClick, "", right}, {S::kKeys, "Home End"}, {S::kType, "9"}}, "1439"},
      {"Delete", 10, "143", {{S::kClick, "", right}, {S::kKeys, "Home Delete"}}, "43"},
      {"Ctrl+A replaces all", 10, "143", {{S::kClick, "", right}, {S::kKeys, "ctrl+a"}, {S::kType, "23143"}}, "23143"},
      {"Shift+Left",
       10,
       "abcdef",
       {{S::kClick, "", right},
        {S::kKeys, "shift+Left shift+Left"},
        {S::kShot, "front_end_field_selection.png"},
        {S::kType, "X"}},
       "abcdX"},
      {"Shift+Right",
       10,
       "abcdef",
       {{S::kClick, "", right}, {S::kKeys, "Home shift+Right shift+Right"}, {S::kType, "X"}},
       "Xcdef"},
      {"double click takes a word", 10, "alpha beta", {{S::kDoubleClick, "", left}, {S::kType, "X"}}, "X beta"},
      {"triple click takes the line", 10, "alpha beta", {{S::kTripleClick, "", left}, {S::kType, "X"}}, "X"},
      {"Ctrl+Z undoes",
       10,
       "143",
       {{S::kClick, "", right}, {S::kType, "9"}, {S::kExpect, "1439"}, {S::kKeys, "ctrl+z"}},
       "143"},
      {"Ctrl+X then Ctrl+V",
       10,
       "alpha beta",
       {{S::kClick, "", right},
        {S::kKeys, "Home shift+Right shift+Right shift+Right shift+Right shift+Right ctrl+x"},
        {S::kClipboard, "alpha"},
        {S::kExpect, " beta"},
        {S::kKeys, "End ctrl+v"}},
       " betaalpha",
       true},
      {"Ctrl+C then Ctrl+V",
       10,
       "abc",
       {{S::kClick, "", right}, {S::kKeys, "ctrl+a ctrl+c"}, {S::kClipboard, "abc"}, {S::kKeys, "End ctrl+v"}},
       "abcabc",
       true},
      {"a paste from another program",
       10,
       "143",
       {{S::kSetClipboard, "23143"}, {S::kClick, "", right}, {S::kKeys, "ctrl+a ctrl+v"}},
       "23143",
       true},
      {"the limit cuts a paste",
       11,
       "12",
       {{S::kSetClipboard, "3456789"}, {S::kClick, "", right}, {S::kKeys, "ctrl+v"}},
       "12345",
       true},
      {"the limit refuses a key",
       11,
       "12345",
       {{S::kClick, "", right}, {S::kType, "6"}, {S::kKeys, "Home Delete"}},
       "2345"},
      {"Tab takes the next field's whole text",
       11,
       "143",
       {{S::kClick, "", right, 20}, {S::kKeys, "Tab"}, {S::kType, "9"}},
       "9"},
      {"a combo box's field",
       13,
       "143",
       {{S::kClick, "", 150}, {S::kKeys, "Home"}, {S::kType, "2"}, {S::kKeys, "End BackSpace"}},
       "214"},
      {"a read-only field copies and keeps its text",
       14,
       "fixed",
       {{S::kClick, "", right},
        {S::kKeys, "ctrl+a ctrl+c"},
        {S::kType, "x"},
        {S::kKeys, "Delete"},
        {S::kClipboard, "fixed"}},
       "fixed",
       true},
  };
  const int rowY[] = {20, 50, 0, 81, 110};  // by field id - 10
  Fields dlg(820);
  std::mutex failMutex;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(failMutex);
    failures.push_back(what);
  };
  std::vector<std::string> starts;
  for (const FieldCase& c : cases) starts.push_back(c.start);
  Meanwhile([&] {
    const uint64_t w = WaitForWindow("Front end fields");
    if (!w) return fail("the window never appeared");
    const std::string id = std::to_string(w);
    for (size_t i = 0; i < cases.size(); ++i) {
      const FieldCase& c = cases[i];
      if (c.clipboard && !xclip) continue;
      const int y = rowY[c.field - 10];
      const int before = dlg.resets.load();
      PostMessage(dlg.handle(), Fields::kReset, uintptr_t(c.field), reinterpret_cast<intptr_t>(&starts[i]));
      if (!WaitUntil([&] { return dlg.resets.load() > before; })) return fail(std::string(c.name) + ": no reset");
      // A click beside the fields first: the last case's click at the same
      // point would make this one's a double click.
      plat_test::ClickAt(w, 235, 60);
      for (const Step& s : c.steps) {
        const std::string x = std::to_string(s.x), at = std::to_string(y);
        switch (s.kind) {
          case Step::kClick: plat_test::ClickAt(w, s.x, s.y ? s.y : y); break;
          case Step::kDoubleClick:
          case Step::kTripleClick:
            RunTool({"xdotool", "mousemove", "--window", id, x, at, "click", "--repeat",
                     s.kind == Step::kDoubleClick ? "2" : "3", "--delay", "60", "1"});
            break;
          case Step::kKeys: {
            std::vector<std::string> argv = {"xdotool", "key", "--delay", "20"};
            std::string key;
            for (std::istringstream in(s.what); in >> key;) argv.push_back(key);
            RunTool(argv);
            break;
          }
          case Step::kType: RunTool({"xdotool", "type", "--delay", "20", s.what}); break;
          case Step::kExpect:
            if (!WaitUntil([&] { return dlg.Text(c.field) == s.what; }))
              fail(std::string(c.name) + ": midway \"" + dlg.Text(c.field) + "\", not \"" + s.what + "\"");
            break;
          case Step::kClipboard: {
            std::string got;
            if (!WaitUntil([&] {
                  return RunTool({"xclip", "-selection", "clipboard", "-o"}, &got, 5000) && got == s.what;
                }))
              fail(std::string(c.name) + ": the clipboard holds \"" + got + "\"");
            break;
          }
          case Step::kSetClipboard:
            // xclip stays to serve the clipboard: nothing of it is waited for.
            RunTool({"sh", "-c", "printf %s \"$0\" | xclip -selection clipboard >/dev/null 2>&1", s.what});
            break;
          case Step::kShot:
            if (plat_test::HaveTool("import"))
              RunTool({"import", "-window", id, std::string(VQ_TEST_OUTPUT_DIR) + "/" + s.what});
            break;
        }
      }
      if (!WaitUntil([&] { return dlg.Text(c.field) == c.text; }))
        fail(std::string(c.name) + ": \"" + dlg.Text(c.field) + "\", not \"" + c.text + "\"");
    }
    if (plat_test::HaveTool("import"))
      RunTool({"import", "-window", id, std::string(VQ_TEST_OUTPUT_DIR) + "/front_end_fields.png"});
    // Enter in a field still presses the dialog's default button.
    RunTool({"xdotool", "key", "Return"});
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  Ended();
  for (const std::string& f : failures) ADD_FAILURE() << f;
  if (!xclip)
    std::printf("xclip is not installed: the clipboard cases were left out\n");
  else
    EXPECT_GE(dlg.MaxTexts(), 2);  // the cut paste, the refused key
}

// A property sheet: one window, its pages inside it under their tabs.
class NamePage : public PropertyPage {
 public:
  NamePage(unsigned layout, int edit) : PropertyPage(layout), edit_(edit) {}
  std::string text;

 protected:
  void DoDataExchange(DataExchange& dx) override { dx.Text(edit_, text); }

 private:
  int edit_;
};

TEST_F(QtFrontEndTest, APropertySheetShowsItsPageInsideAndTheKeysReachIt) {
  NamePage one(810, 10), two(811, 12);
  PropertySheet sheet("Front end sheet", WindowHandle());
  sheet.AddPage(&one);
  sheet.AddPage(&two);
  plat_test::WindowGeometry g;
  Meanwhile([&] {
    const uint64_t w = WaitForWindow("Front end sheet");
    if (!w) return;
    plat_test::GetWindowGeometry(w, &g);
    // The page's edit, below the tabs; Enter on the page presses the
    // sheet's OK.
    plat_test::ClickAt(w, PropertySheet::kMargin + 50, PropertySheet::kMargin + PropertySheet::kTabHeight + 15);
    RunTool({"xdotool", "type", "--delay", "20", "hey"});
    RunTool({"xdotool", "key", "Return"});
  });
  EXPECT_EQ(sheet.DoModal(), IDOK);
  Ended();
  EXPECT_EQ(one.text, "hey");
  // One window: the sheet's, sized for the largest page and its buttons.
  EXPECT_EQ(g.width, 251);
  EXPECT_EQ(g.height, 125);
}

}  // namespace
