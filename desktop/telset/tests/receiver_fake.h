// What the channel tests put in place of the receiver thread: it reads the
// channel's socket as the real one does, keeps each reply, and ends as the
// real one ends, marking the interface stopped.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync.h"

namespace receiver_fake {

struct Reply {
  std::string tag, text;
};

struct Receiver {
  std::atomic<int> running{0};
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  // Never reset: every receiver ever started, and those past their last
  // step (the stop event and flags).
  std::atomic<int> launched{0};
  std::atomic<int> exited{0};
  std::atomic<void*> startedWith{nullptr};  // the Telset that started the latest
  std::atomic<int> lastRc{0};               // of the receive that ended it
  // While set, a receiver whose channel went down waits (at most 60 s) for
  // `release` before it ends, as one held in a message box would.
  std::atomic<bool> hold{false};
  const plat::Event release = plat::Event::Create(plat::EventReset::kManual);

  std::vector<Reply> Replies();
  void Keep(const char* tag, const std::string& text);
  void Reset();

 private:
  std::mutex mu_;
  std::vector<Reply> replies_;
};
Receiver& receiver();

}  // namespace receiver_fake
