// Failed logins slow the next ones of their address and of their mailbox.
#include <algorithm>

#include "host_parts.h"

namespace plat {
namespace web {

namespace {

constexpr int64_t kForgetMs = 15 * 60 * 1000;  // failures older than this are forgotten
constexpr unsigned kFreeFailures = 3;          // failures before any delay
constexpr int64_t kMostAddressDelayMs = 30 * 1000;
constexpr int64_t kMailboxGapMs = 1000;  // between attempts at a mailbox that fails
constexpr int64_t kLongestWaitMs = 10 * 1000;
constexpr size_t kMostKept = 100000;

}  // namespace

LoginThrottle::Verdict LoginThrottle::Admit(const std::string& mailbox, const std::string& address, int64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  Verdict v;
  Record& a = addresses_[address];
  if (now - a.lastFailure > kForgetMs) a = Record();
  if (a.failures >= kFreeFailures) {
    const int64_t delay = std::min<int64_t>(kMostAddressDelayMs, 1000LL << std::min(a.failures - kFreeFailures, 5u));
    v.waitMs = std::max<int64_t>(0, a.lastFailure + delay - now);
  }
  auto m = mailboxes_.find(mailbox);
  if (m != mailboxes_.end() && now - m->second.lastFailure > kForgetMs) {
    mailboxes_.erase(m);
    m = mailboxes_.end();
  }
  int64_t* slot = nullptr;
  if (m != mailboxes_.end() && m->second.failures >= kFreeFailures) {
    // The addresses that have failed share one turn a second at the mailbox;
    // those that have not (its owner, at another desk) another.
    Mailbox& box = m->second;
    slot = a.failures > 0 ? &box.nextSuspect : &box.nextClean;
    v.waitMs = std::max(v.waitMs, *slot - now);
  }
  if (v.waitMs > kLongestWaitMs) {
    v.refused = true;
    v.waitMs = 0;
    return v;
  }
  v.waitMs = std::max<int64_t>(0, v.waitMs);
  if (slot) *slot = now + v.waitMs + kMailboxGapMs;
  return v;
}

void LoginThrottle::Result(const std::string& mailbox, const std::string& address, bool loggedIn, int64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  if (loggedIn) {
    addresses_.erase(address);
    mailboxes_.erase(mailbox);
    return;
  }
  // A flood of addresses and names costs a bounded table.
  if (addresses_.size() > kMostKept) addresses_.clear();
  if (mailboxes_.size() > kMostKept) mailboxes_.clear();
  Record& a = addresses_[address];
  ++a.failures;
  a.lastFailure = now;
  Mailbox& m = mailboxes_[mailbox];
  ++m.failures;
  m.lastFailure = now;
}

}  // namespace web
}  // namespace plat
