// What the receiver's tests put in place of the Telset members that the
// call control and the play thread define.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

class Telset;

namespace receiver_fake {

struct Members {
  // States the objects were in when Unregister was called.
  std::vector<int> UnregisterStates();
  void RecordUnregister(int state);
  // Runs inside Unregister (on the receiver thread).
  std::function<void(Telset*)> onUnregister;
  void Clear();

 private:
  std::mutex mu_;
  std::vector<int> unregisterStates_;
};
Members& members();

}  // namespace receiver_fake
