// Items and views that count how many of them are alive, to show who frees what.
#pragma once

#include <utility>

inline int& AliveCount() {
  static int alive = 0;
  return alive;
}

template <class T>
struct Counted : T {
  template <class... Args>
  explicit Counted(Args&&... args) : T(std::forward<Args>(args)...) {
    ++AliveCount();
  }
  ~Counted() override { --AliveCount(); }
};
