#include "platform/uiqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace plat;

namespace {

// Each test runs on the main thread, whose queue lives on: start empty.
class UiQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { Drain(); }
  void TearDown() override {
    Drain();
    SetMainWindow(WindowHandle());
    for (WindowHandle w : windows_) DestroyWindowHandle(w);
  }
  static void Drain() {
    Message m;
    while (PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE)) {
    }
  }
  WindowHandle NewWindow() {
    windows_.push_back(CreateWindowHandle());
    return windows_.back();
  }
  std::vector<WindowHandle> windows_;
};

TEST_F(UiQueueTest, PeekFindsMessagesInOrderByWindowAndRange) {
  WindowHandle a = NewWindow(), b = NewWindow();
  ASSERT_TRUE(a && b && a != b);
  ASSERT_TRUE(PostMessage(a, WM_USER + 1, 10, -10));
  ASSERT_TRUE(PostMessage(b, WM_TIMER, 20, 0));
  ASSERT_TRUE(PostMessage(a, WM_USER + 130, 30, 0));
  ASSERT_TRUE(PostMessage(WindowHandle(), WM_USER + 2, 40, 0));  // to the thread

  Message m;
  ASSERT_TRUE(PeekMessage(&m, WindowHandle(), 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_USER + 1u);
  EXPECT_EQ(m.window, a);
  EXPECT_EQ(m.wParam, 10u);
  EXPECT_EQ(m.lParam, -10);
  ASSERT_TRUE(PeekMessage(&m, b, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_TIMER);
  EXPECT_FALSE(PeekMessage(&m, b, 0, 0, PM_REMOVE));
  ASSERT_TRUE(PeekMessage(&m, a, WM_USER + 100, WM_USER + 200, PM_REMOVE));
  EXPECT_EQ(m.wParam, 30u);
  ASSERT_TRUE(PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE));
  EXPECT_EQ(m.wParam, 10u);
  ASSERT_TRUE(PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE));
  EXPECT_FALSE(m.window);
  EXPECT_EQ(m.wParam, 40u);
  EXPECT_FALSE(PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE));
}

TEST_F(UiQueueTest, QuitComesAfterPostedMessagesWhateverTheFilter) {
  WindowHandle w = NewWindow();
  PostQuitMessage(3);
  ASSERT_TRUE(PostMessage(w, WM_USER, 1, 0));
  Message m;
  ASSERT_TRUE(PeekMessage(&m, w, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER);
  // Filtered to a window and to a range that excludes it, a peek still
  // answers the quit; without PM_REMOVE it stays.
  ASSERT_TRUE(PeekMessage(&m, w, WM_USER, WM_USER + 500, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_FALSE(m.window);
  ASSERT_TRUE(PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_FALSE(PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE));
  // Posting it again (as a wait that saw it does) brings it back.
  PostQuitMessage(int(m.wParam));
  EXPECT_TRUE(WaitMessage(0));
  ASSERT_TRUE(PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE));
  EXPECT_EQ(m.wParam, 3u);
}

TEST_F(UiQueueTest, OtherThreadsPostAndWakeAWaitingQueue) {
  WindowHandle w = NewWindow();
  EXPECT_FALSE(WaitMessage(20));  // nothing there: times out
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([w, t] {
      for (int i = 0; i < kEach; ++i) PostMessage(w, WM_USER, uintptr_t(t), i);
    });
  int got = 0;
  std::vector<int> last(kThreads, -1);
  while (got < kThreads * kEach) {
    ASSERT_TRUE(WaitMessage(30000));
    Message m;
    while (PeekMessage(&m, w, 0, 0, PM_REMOVE)) {
      // Each sender's messages arrive in the order it posted them.
      EXPECT_EQ(m.lParam, last[m.wParam] + 1);
      last[m.wParam] = int(m.lParam);
      ++got;
    }
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(got, kThreads * kEach);
}

TEST_F(UiQueueTest, MainWindowAndItsQueue) {
  EXPECT_FALSE(MainWindow());
  EXPECT_EQ(MainWindowQueue(), nullptr);
  // A main window made on another thread: its queue is that thread's, so
  // this thread sees nothing of it, but its queue can be asked directly.
  std::atomic<bool> done{false};
  WindowHandle main;
  std::thread ui([&] {
    main = CreateWindowHandle();
    SetMainWindow(main);
    PostMessage(main, WM_USER + 130, 0, 0);
    done = true;
    // Until the test posts WM_CLOSE, leaving the other message alone.
    Message m;
    for (int i = 0; i < 6000 && !PeekMessage(&m, main, WM_CLOSE, WM_CLOSE, PM_REMOVE); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!done) std::this_thread::yield();
  EXPECT_EQ(MainWindow(), main);
  std::shared_ptr<MessageQueue> q = MainWindowQueue();
  EXPECT_NE(q, nullptr);
  EXPECT_NE(q, ThreadQueue());
  Message m;
  EXPECT_FALSE(PeekMessage(&m, main, 0, 0, PM_NOREMOVE));
  EXPECT_TRUE(q && q->Peek(&m, main, WM_USER, WM_USER + 200, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 130u);
  q.reset();
  PostMessage(main, WM_CLOSE, 0, 0);
  ui.join();
  // The thread and its queue are gone: the handle is dead.
  EXPECT_FALSE(IsWindowHandle(main));
  EXPECT_FALSE(PostMessage(main, WM_USER, 0, 0));
  EXPECT_FALSE(MainWindow());
  DestroyWindowHandle(main);
}

TEST_F(UiQueueTest, DestroyedWindowsDropTheirMessagesAndRefusePosts) {
  WindowHandle w = NewWindow(), other = NewWindow();
  SetMainWindow(w);
  PostMessage(w, WM_USER, 1, 0);
  PostMessage(other, WM_USER, 2, 0);
  EXPECT_TRUE(DestroyWindowHandle(w));
  EXPECT_FALSE(DestroyWindowHandle(w));
  EXPECT_FALSE(MainWindow());
  EXPECT_FALSE(PostMessage(w, WM_USER, 3, 0));
  Message m;
  ASSERT_TRUE(PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE));
  EXPECT_EQ(m.window, other);
  EXPECT_FALSE(PeekMessage(&m, WindowHandle(), 0, 0, PM_REMOVE));
  // A new window never takes the old handle.
  EXPECT_NE(NewWindow(), w);
}

}  // namespace
