// What a server's words may cost this client. Every piece that talks to a
// server (the mail session, the telephone-set channel, the web mailbox)
// uses these limits and deadlines, so a slow or hostile peer gets the same
// clear errors everywhere instead of a frozen, spinning or bloated client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace imapnet {

// One reply line (the part between literals). A SEARCH answer for a large
// mailbox stays well below this.
constexpr size_t kMaxLineBytes = 1u << 20;
// One literal: a voice message with its attachments fits many times over.
constexpr uint64_t kMaxLiteralBytes = 64ull << 20;
// A capability list is a few hundred bytes in practice.
constexpr size_t kMaxCapabilityBytes = 16u << 10;
// Message numbers a mailbox may claim (the library keeps a slot for each).
constexpr uint64_t kMaxMessages = 1000000;

// A point in time that an exchange must finish by.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  static Deadline After(long milliseconds) {
    return Deadline(Clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds));
  }
  static Deadline After(std::chrono::microseconds wait) {
    return Deadline(Clock::now() + (wait.count() < 0 ? std::chrono::microseconds(0) : wait));
  }
  explicit Deadline(Clock::time_point at) : at_(at) {}
  Clock::time_point at() const { return at_; }
  bool Passed() const { return Clock::now() >= at_; }
  // Milliseconds left, rounded up so a wait never ends early; 0 once passed.
  long RemainingMs() const {
    auto left = at_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    return long(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  }
  // The time left for ppoll, to the nanosecond; zero once passed.
  timespec Remaining() const {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(at_ - Clock::now());
    if (left.count() <= 0) return timespec{0, 0};
    return timespec{time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
  }

 private:
  Clock::time_point at_;
};

}  // namespace imapnet
