#include "platform/window_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/dialog.h"
#include "platform/dialog_driver.h"
#include "platform/process_resources.h"
#include "platform/test_dirs.h"
#include "layout_library.h"

using namespace plat;

namespace {

const char kLayouts[] = R"(dialog 600 120 60 "Life"
  edit 10 5 5 100 20
  check 11 5 30 80 16 "Check"
  default 1 10 40 40 16 "OK"
end
)";

class WindowHostTest : public LayoutLibraryTest {
 protected:
  WindowHostTest() : LayoutLibraryTest(kLayouts) {}
};

class NameDialog : public Dialog {
 public:
  NameDialog() : Dialog(600, WindowHandle()) {}
  std::string name = "hi";

 protected:
  void DoDataExchange(DataExchange& dx) override { dx.Text(10, name); }
};

TEST_F(WindowHostTest, TheHostHearsADialogsLifeInOrder) {
  DialogDriver driver;
  RecordingWindowHost host;
  NameDialog dlg;
  driver.Then([](Dialog& d) {
    DialogDriver::Type(d, 10, "x");
    DialogDriver::Click(d, 11);
    d.ItemAs<CheckBox>(11)->SetCheck(BST_CHECKED);  // no change: nothing to tell
    d.Item(1)->Enable(false);
    d.Item(1)->Enable(true);
    d.SetCaption("Life!");
    d.MoveWindow(Rect(10, 10, 200, 120));
    DialogDriver::PressEnter(d);
  });
  EXPECT_EQ(dlg.DoModal(), IDOK);
  const std::vector<std::string> want = {
      "created 600",  "text 600:10",   "focus 600:0->10", "invalidated 600", "shown 600",
      "text 600:10",  "focus 600:10->11", "state 600:11", "state 600:1",  "state 600:1",
      "caption 600",  "moved 600",     "invalidated 600", "hidden 600",   "destroyed 600",
  };
  EXPECT_EQ(host.events(), want);
  EXPECT_EQ(dlg.name, "xhi");  // typed at the caret, which the filled text left at the start
}

TEST_F(WindowHostTest, ProgrammaticChangesAreToldAndHeldBackWithoutRedraw) {
  DialogDriver driver;
  RecordingWindowHost host;
  NameDialog dlg;
  driver.Then([&](Dialog& d) {
    host.Clear();
    Edit* e = d.ItemAs<Edit>(10);
    e->SetSel(0, -1);
    e->SetRedraw(false);
    e->SetText("a");
    e->Show(false);
    EXPECT_EQ(host.events(), std::vector<std::string>{"selection 600:10"});
    e->SetRedraw(true);  // one report for what was held back
    EXPECT_EQ(host.events(), (std::vector<std::string>{"selection 600:10", "state 600:10"}));
    d.EndDialog(3);
  });
  EXPECT_EQ(dlg.DoModal(), 3);
}

// A front end with a pipe for its events: each byte is one event.
class PipeHost : public WindowHost {
 public:
  explicit PipeHost(int fd) : fd_(fd) {}
  int EventFd() override { return fd_; }
  void ProcessEvents() override {
    char c;
    if (read(fd_, &c, 1) == 1) {
      ++events;
      if (onEvent) onEvent(c);
    }
  }
  void WindowCreated(Window& w) override {
    if (auto* d = dynamic_cast<Dialog*>(&w)) controlsAtCreation = d->Controls().size();
  }
  void WindowShown(Window& w, bool visible) override {
    if (onShown && visible) onShown(w);
  }

  int events = 0;
  size_t controlsAtCreation = 0;
  std::function<void(char)> onEvent;
  std::function<void(Window&)> onShown;

 private:
  int fd_;
};

struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
  void Put(char c) { ASSERT_EQ(write(fd[1], &c, 1), 1); }
  int fd[2] = {-1, -1};
};

TEST(FrontEndFdTest, AReadableDescriptorEndsTheWaitAndRunsTheHost) {
  Pipe p;
  PipeHost host(p.fd[0]);
  WindowHost* previous = SetThreadWindowHost(&host);
  EXPECT_EQ(previous, nullptr);
  EXPECT_EQ(&ThreadWindowHost(), &host);

  EXPECT_FALSE(WaitMessage(20));  // nothing readable, nothing posted
  std::thread writer([&] { p.Put('a'); });
  EXPECT_TRUE(WaitMessage(30000));
  writer.join();
  EXPECT_EQ(host.events, 1);

  // A post from another thread still wakes a wait that watches a descriptor.
  WindowHandle w = CreateWindowHandle();
  std::thread poster([w] { PostMessage(w, WM_USER + 1, 0, 0); });
  EXPECT_TRUE(WaitMessage(30000));
  poster.join();
  Message m;
  ASSERT_TRUE(PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 1);
  EXPECT_EQ(host.events, 1);

  // A peek alone serves the front end too (loops that poll the queue).
  p.Put('b');
  EXPECT_FALSE(PeekMessage(&m, WindowHandle(), 0, 0, PM_NOREMOVE));
  EXPECT_EQ(host.events, 2);

  // Back to the headless host: the descriptor is no longer watched.
  EXPECT_EQ(SetThreadWindowHost(previous), &host);
  EXPECT_EQ(&ThreadWindowHost(), &HeadlessWindowHost());
  p.Put('c');
  EXPECT_FALSE(PeekMessage(&m, WindowHandle(), 0, 0, PM_NOREMOVE));
  EXPECT_EQ(host.events, 2);
  DestroyWindowHandle(w);
}

TEST_F(WindowHostTest, AFrontEndFeedsInputToAModalDialogByPosting) {
  // No driver: the modal loop really waits, and only the front end's event
  // (Esc, posted to the dialog) can end it.
  Pipe p;
  PipeHost host(p.fd[0]);
  WindowHandle shown;
  host.onShown = [&](Window& w) {
    shown = w.handle();
    p.Put('\x1b');
  };
  host.onEvent = [&](char c) { PostMessage(shown, WM_KEYDOWN, uintptr_t(static_cast<unsigned char>(c)), 0); };
  WindowHost* previous = SetThreadWindowHost(&host);
  NameDialog dlg;
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_EQ(host.events, 1);
  EXPECT_EQ(host.controlsAtCreation, 3u);  // the window came with its controls
  SetThreadWindowHost(previous);
}

}  // namespace
