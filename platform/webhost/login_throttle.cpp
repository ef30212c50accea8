// Failed logins slow the next ones of their address and of their mailbox.
#include <algorithm>
#include <utility>

#include "host_parts.h"

namespace plat {
namespace web {

namespace {

constexpr int64_t kForgetMs = 15 * 60 * 1000;  // failures older than this are forgotten
constexpr unsigned kFreeFailures = 3;          // failures before any delay
constexpr int64_t kMostAddressDelayMs = 30 * 1000;
constexpr int64_t kMailboxGapMs = 1000;  // between attempts at a mailbox that fails
// Between those from addresses that have not failed: each such address gets
// one before it fails too, so a shorter gap lets an attacker no more, and
// the owner no longer waits behind a second per address an attack began from.
constexpr int64_t kCleanGapMs = 500;
// A new address finds its turn at most this far off, else it is refused: the
// owner then waits behind no more than two others, however many come.
constexpr int64_t kLongestCleanWaitMs = 1000;
constexpr int64_t kLongestWaitMs = 10 * 1000;
constexpr int64_t kEarlyMs = 100;
// An address that has logged in to a mailbox is remembered for it this long
// after its last login; a mailbox keeps the last few such addresses.
constexpr int64_t kKnownForgetMs = 30LL * 24 * 60 * 60 * 1000;
constexpr size_t kKnownPerMailbox = 4;
// A longer name is kept by its beginning: a mailbox name that long is made up.
constexpr size_t kLongestName = 128;

std::string NameOf(const std::string& name) { return name.substr(0, kLongestName); }
std::string PairOf(const std::string& mailbox, const std::string& address) {
  return NameOf(address) + '\n' + NameOf(mailbox);
}

}  // namespace

LoginThrottle::Record* LoginThrottle::Table::Find(const std::string& name, int64_t now) {
  auto it = records_.find(NameOf(name));
  if (it == records_.end()) return nullptr;
  if (now - it->second.record.lastFailure > kForgetMs) {
    order_.erase(it->second.order);
    records_.erase(it);
    return nullptr;
  }
  return &it->second.record;
}

LoginThrottle::Record& LoginThrottle::Table::Failed(const std::string& name, int64_t now) {
  const std::string key = NameOf(name);
  auto it = records_.find(key);
  // The forgotten go first, then, when a new one finds the table full, the
  // one that failed longest ago.
  while (!order_.empty()) {
    auto oldest = records_.find(order_.front());
    const bool full = it == records_.end() && records_.size() >= most_;
    if (!full && now - oldest->second.record.lastFailure <= kForgetMs) break;
    if (oldest == it) it = records_.end();
    records_.erase(oldest);
    order_.pop_front();
  }
  if (it == records_.end()) {
    order_.push_back(key);
    it = records_.emplace(key, Slot{Record(), std::prev(order_.end())}).first;
  } else {
    order_.splice(order_.end(), order_, it->second.order);
  }
  it->second.record.lastFailure = now;
  return it->second.record;
}

void LoginThrottle::Table::Erase(const std::string& name) {
  auto it = records_.find(NameOf(name));
  if (it == records_.end()) return;
  order_.erase(it->second.order);
  records_.erase(it);
}

LoginThrottle::Verdict LoginThrottle::Admit(const std::string& mailbox, const std::string& address, int64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  Verdict v;
  const Record* a = addresses_.Find(address, now);
  const unsigned addressFailures = a ? a->failures : 0;
  v.waitMs = AddressDue(a) - now;
  const std::string pair = PairOf(mailbox, address);
  Record* p = pairs_.Find(pair, now);
  if (p && p->failures == 0) {
    // Refused for now and never failed here: back after the wait it was
    // told, it is a new address again; back sooner, its wait starts again.
    if (now - p->lastFailure >= kRetryAfterSeconds * 1000) {
      pairs_.Erase(pair);
      p = nullptr;
    } else {
      p = &pairs_.Failed(pair, now);
    }
  }
  const bool suspect = addressFailures > 0 || pendingAddresses_.count(NameOf(address)) > 0 || p != nullptr;
  auto pm = pendingMailboxes_.find(NameOf(mailbox));
  Record* m = mailboxes_.Find(mailbox, now);
  const unsigned mailboxFailures = (m ? m->failures : 0) + (pm == pendingMailboxes_.end() ? 0 : pm->second);
  int64_t* slot = nullptr;
  // An address that has logged in to the mailbox before waits for no turn
  // of its mailbox, only for its own failures.
  if (mailboxFailures >= kFreeFailures && !Known(mailbox, address, now)) {
    // The addresses that have failed share one turn a second at the mailbox;
    // those that have not (its owner, at another desk) another.
    if (!m) m = &mailboxes_.Failed(mailbox, now);
    slot = suspect ? &m->nextSuspect : &m->nextClean;
    if (!suspect && *slot - now > kLongestCleanWaitMs) {
      // Many new addresses at once: this one has had its turn, refused, so
      // that they cannot keep the owner's turn queued.
      pairs_.Failed(pair, now);
      v.refused = true;
      v.waitMs = 0;
      return v;
    }
    v.waitMs = std::max(v.waitMs, *slot - now);
  }
  if (v.waitMs > kLongestWaitMs) {
    v.refused = true;
    v.waitMs = 0;
    return v;
  }
  v.waitMs = std::max<int64_t>(0, v.waitMs);
  if (slot) *slot = now + v.waitMs + (slot == &m->nextClean ? kCleanGapMs : kMailboxGapMs);
  ++pendingMailboxes_[NameOf(mailbox)];
  ++pendingAddresses_[NameOf(address)];
  v.attempt = std::shared_ptr<void>(nullptr, [this, mailbox, address](void*) { Ended(mailbox, address); });
  return v;
}

void LoginThrottle::Ended(const std::string& mailbox, const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  auto m = pendingMailboxes_.find(NameOf(mailbox));
  if (m != pendingMailboxes_.end() && --m->second == 0) pendingMailboxes_.erase(m);
  auto a = pendingAddresses_.find(NameOf(address));
  if (a != pendingAddresses_.end() && --a->second == 0) pendingAddresses_.erase(a);
}

int64_t LoginThrottle::AddressDue(const Record* a) {
  if (!a || a->failures < kFreeFailures) return 0;
  const int64_t delay = std::min<int64_t>(kMostAddressDelayMs, 1000LL << std::min(a->failures - kFreeFailures, 5u));
  return a->lastFailure + delay;
}

bool LoginThrottle::Due(const std::string& address, int64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  // A timer may fire a little early.
  return AddressDue(addresses_.Find(address, now)) <= now + kEarlyMs;
}

void LoginThrottle::Result(const std::string& mailbox, const std::string& address, bool loggedIn, int64_t now) {
  std::lock_guard<std::mutex> g(lock_);
  const std::string pair = PairOf(mailbox, address);
  if (loggedIn) {
    // The owner's own typing at this mailbox is forgiven, not what the
    // address failed at other mailboxes. The mailbox's failures are its
    // owner's typing too, but the suspects' turns stay taken: the attempts
    // already waiting for theirs still come one a second. The owner's own
    // turn is free again.
    if (Record* p = pairs_.Find(pair, now)) {
      if (Record* a = addresses_.Find(address, now)) {
        a->failures -= std::min(a->failures, p->failures);
        if (a->failures == 0) addresses_.Erase(address);
      }
      pairs_.Erase(pair);
    }
    if (Record* m = mailboxes_.Find(mailbox, now)) {
      m->failures = 0;
      m->nextClean = std::min(m->nextClean, now);
    }
    Remember(mailbox, address, now);
    return;
  }
  ++addresses_.Failed(address, now).failures;
  ++mailboxes_.Failed(mailbox, now).failures;
  ++pairs_.Failed(pair, now).failures;
}

bool LoginThrottle::Known(const std::string& mailbox, const std::string& address, int64_t now) {
  auto it = known_.find(NameOf(mailbox));
  if (it == known_.end()) return false;
  for (const auto& k : it->second.addresses) {
    if (k.first == NameOf(address) && now - k.second <= kKnownForgetMs) return true;
  }
  return false;
}

void LoginThrottle::Remember(const std::string& mailbox, const std::string& address, int64_t now) {
  const std::string key = NameOf(mailbox);
  auto it = known_.find(key);
  if (it == known_.end()) {
    // Full: the mailbox logged in to longest ago goes.
    if (known_.size() >= most_ && !knownOrder_.empty()) {
      known_.erase(knownOrder_.front());
      knownOrder_.pop_front();
    }
    knownOrder_.push_back(key);
    it = known_.emplace(key, KnownAddresses{{}, std::prev(knownOrder_.end())}).first;
  } else {
    knownOrder_.splice(knownOrder_.end(), knownOrder_, it->second.order);
  }
  auto& list = it->second.addresses;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& k) { return k.first == NameOf(address); }),
             list.end());
  if (list.size() >= kKnownPerMailbox) list.erase(list.begin());  // the one that logged in longest ago
  list.emplace_back(NameOf(address), now);
}

size_t LoginThrottle::Kept() {
  std::lock_guard<std::mutex> g(lock_);
  return addresses_.size() + mailboxes_.size() + pairs_.size() + pendingMailboxes_.size() + pendingAddresses_.size() +
         known_.size();
}

}  // namespace web
}  // namespace plat
