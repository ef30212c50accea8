/*
 * Checks the ways in which PumpedWait can end, and what it leaves in the handle and in the message
 * queue. The fixture installs a main window before each test and empties the thread's queue
 * afterwards, so that a leftover message cannot end the next test's wait.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/sync.h"
#include "platform/uiqueue.h"
#include "pumped_wait.h"

namespace {

class PumpedWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = plat::CreateWindowHandle();
    plat::SetMainWindow(window);
  }
  void TearDown() override {
    plat::SetMainWindow(plat::WindowHandle());
    plat::DestroyWindowHandle(window);
    plat::Message m;
    while (plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE)) {
    }
  }
  plat::WindowHandle window;
};

// Each round tests the handle before the queue, so an event that is already set returns with the
// posted message still queued.
TEST_F(PumpedWaitTest, SignalledHandleReturnsAtOnceWithoutDraining) {
  auto e = plat::Event::Create(plat::EventReset::kManual, true);
  plat::PostMessage(window, plat::WM_USER + 1, 0, 0);
  EXPECT_EQ(PumpedWait(e, 5000), PUMPED_WAIT_SIGNALED);
  EXPECT_TRUE(plat::PeekMessage(nullptr, window, 0, 0, plat::PM_NOREMOVE));
}

// The time check comes first: with a limit of 0, an elapsed time of 0 already reaches it, and the
// auto-reset event keeps its signal.
TEST_F(PumpedWaitTest, ZeroTimeoutDoesNotLookAtTheHandle) {
  auto e = plat::Event::Create(plat::EventReset::kAuto, true);
  EXPECT_EQ(PumpedWait(e, 0), PUMPED_WAIT_TIMEOUT);
  EXPECT_EQ(plat::WaitOne(e, 0), plat::WaitStatus::kSignaled) << "the event was not consumed";
}

TEST_F(PumpedWaitTest, TimesOutAndFails) {
  auto e = plat::Event::Create(plat::EventReset::kAuto);
  // The limit is looked at only between waits of up to 50 ms, so 120 ms is noticed at about 150
  // ms.
  EXPECT_EQ(PumpedWait(e, 120), PUMPED_WAIT_TIMEOUT);
  EXPECT_EQ(PumpedWait(plat::Handle(), 1000), PUMPED_WAIT_FAILED);
}

TEST_F(PumpedWaitTest, DispatchesMessagesWhileWaitingAndSeesTheSignal) {
  auto e = plat::Event::Create(plat::EventReset::kAuto);
  int seen = 0;
  plat::SetWindowProc(window, [&](const plat::Message& m) {
    if (m.message == plat::WM_USER + 7) ++seen;
  });
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) plat::PostMessage(window, plat::WM_USER + 7, 0, 0);
    // Gives the waiting thread time to dispatch the three messages; once the handle is signalled,
    // PumpedWait returns without draining the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    e.Set();
  });
  EXPECT_EQ(PumpedWait(e, plat::INFINITE), PUMPED_WAIT_SIGNALED);
  t.join();
  EXPECT_EQ(seen, 3);
}

TEST_F(PumpedWaitTest, AbortAndQuit) {
  auto e = plat::Event::Create(plat::EventReset::kAuto);
  plat::PostMessage(window, WM_ABORTWAIT, 0, 0);
  EXPECT_EQ(PumpedWait(e, plat::INFINITE), PUMPED_WAIT_ABORTED);

  // The exit code 3 has to survive being taken out and posted again, and is read back below as
  // wParam.
  plat::PostQuitMessage(3);
  EXPECT_EQ(PumpedWait(e, plat::INFINITE), PUMPED_WAIT_ABORTED);
  plat::Message m;
  ASSERT_TRUE(plat::PeekMessage(&m, plat::WindowHandle(), 0, 0, plat::PM_REMOVE));
  EXPECT_EQ(m.message, plat::WM_QUIT) << "the quit is posted again for the application's loop";
  EXPECT_EQ(m.wParam, 3u);
}

// With a null main window PeekMessage takes messages for any window of the thread, so an abort
// posted to another window ends the wait.
TEST_F(PumpedWaitTest, WithoutMainWindowDrainsTheWholeThread) {
  plat::SetMainWindow(plat::WindowHandle());
  auto other = plat::CreateWindowHandle();
  plat::PostMessage(other, WM_ABORTWAIT, 0, 0);
  auto e = plat::Event::Create(plat::EventReset::kAuto);
  EXPECT_EQ(PumpedWait(e, 5000), PUMPED_WAIT_ABORTED);
  plat::DestroyWindowHandle(other);
}

}  // namespace
