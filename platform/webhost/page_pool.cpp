/*
 * Runs submitted jobs on detached threads, sharing them among client addresses and keeping the
 * jobs of one lane in turn. Submit parks a job behind the one that holds its lane, or readies it
 * under its address and wakes or starts a thread. Each thread loops in Work: Take picks the next
 * address in turns_ with a job that may run, the job runs without lock_, and EndLane readies the
 * lane's next. lock_ guards all the queues and counts. After Stop, jobs are refused until Open is
 * called.
 */
#include "page_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

namespace plat {
namespace web {

void PagePool::Open(unsigned maxThreads, Shares shares) {
  std::lock_guard<std::mutex> g(lock_);
  max_ = maxThreads ? maxThreads : 1;
  shares_ = shares;
  stopping_ = false;
}

bool PagePool::Submit(std::function<void()> job) {
  Job j;
  j.run = [job = std::move(job)] {
    job();
    return false;
  };
  return Submit(std::move(j)) == Taken::kQueued;
}

PagePool::Taken PagePool::Submit(Job job) {
  std::lock_guard<std::mutex> g(lock_);
  if (stopping_) return Taken::kStopping;
  if (!job.lane.empty()) {
    auto lane = lanes_.find(job.lane);
    if (lane != lanes_.end()) {
      // Its turn comes when the lane's running job ends: no thread waits for it.
      if (lane->second.waiting.size() >= shares_.laneQueue) return Taken::kBusy;
      lane->second.waiting.push_back(std::move(job));
      ++pending_;
      return Taken::kQueued;
    }
    // The lane is held from now on, before its job runs, so a second job submitted meanwhile
    // queues behind it.
    lanes_.emplace(job.lane, Lane());
  }
  const std::string address = job.address, lane = job.lane;
  const bool anonymous = job.anonymous, login = job.login;
  ++pending_;
  Ready(std::move(job));
  if (!Wake()) {
    // No thread now and none to be had: the job is not run.
    Address& a = addresses_[address];
    (login ? a.logins : anonymous ? a.anonymous : a.ready).pop_back();
    --pending_;
    if (!lane.empty()) lanes_.erase(lane);
    return Taken::kStopping;
  }
  return Taken::kQueued;
}

void PagePool::Ready(Job job) {
  Address& a = addresses_[job.address];
  // An address stands in turns_ at most once, however many jobs it has; twice would give it two
  // turns a round.
  if (!a.inTurn) {
    a.inTurn = true;
    turns_.push_back(job.address);
  }
  (job.login ? a.logins : job.anonymous ? a.anonymous : a.ready).push_back(std::move(job));
}

// Counts the jobs that could start now, so that Wake starts no thread for one held back by a
// share. With perAddress 4, one job running, two ready and five anonymous, the room is 3: two
// ready and one anonymous count, and no login.
size_t PagePool::Runnable() const {
  size_t named = 0, anonymous = 0, logins = 0;
  for (const std::string& name : turns_) {
    const auto it = addresses_.find(name);
    if (it == addresses_.end()) continue;
    const Address& a = it->second;
    size_t room =
        stopping_ || !shares_.perAddress ? SIZE_MAX : shares_.perAddress - std::min(shares_.perAddress, a.running);
    const size_t n = std::min(room, a.ready.size());
    named += n;
    const size_t m = std::min(room - n, a.anonymous.size());
    anonymous += m;
    const size_t one = stopping_ || !shares_.logins ? a.logins.size() : a.loginsRunning ? 0 : 1;
    logins += std::min({room - n - m, a.logins.size(), one});
  }
  if (!stopping_ && shares_.logins)
    logins = std::min<size_t>(logins, shares_.logins - std::min(shares_.logins, loginsRunning_));
  if (!stopping_ && shares_.anonymous)
    anonymous = std::min<size_t>(anonymous, shares_.anonymous - std::min(shares_.anonymous, anonymousRunning_));
  return named + anonymous + logins;
}

// False means that the pool has no thread at all; true may also mean that a busy thread will take
// the job later.
bool PagePool::Wake() {
  // A sleeper already signalled but not yet awake is spoken for: with one asleep, the second of
  // two quick jobs goes on to the test for a new thread.
  if (idle_ > signalled_) {
    ++signalled_;
    wake_.notify_one();
    return true;
  }
  // A thread is started only for a job that may run now.
  if (threads_ >= max_ || (threads_ > 0 && Runnable() <= starting_)) return true;
  try {
    std::thread([this] { Work(); }).detach();
    ++threads_;
    // The new thread first waits for lock_, which the caller holds, so it cannot lower starting_
    // before it is raised here.
    ++starting_;
  } catch (const std::exception&) {
    // A running thread takes the job when it is done.
  }
  return threads_ > 0;
}

std::deque<PagePool::Job>* PagePool::RunnableQueue(Address& a) {
  // Stopping, every job runs as soon as a thread is free.
  if (!stopping_ && shares_.perAddress && a.running >= shares_.perAddress) return nullptr;
  if (!a.ready.empty()) return &a.ready;
  if (!a.anonymous.empty() && (stopping_ || !shares_.anonymous || anonymousRunning_ < shares_.anonymous))
    return &a.anonymous;
  if (!a.logins.empty() && (stopping_ || !shares_.logins || (loginsRunning_ < shares_.logins && a.loginsRunning == 0)))
    return &a.logins;
  return nullptr;
}

bool PagePool::Take(Job* job) {
  // One round at most: an address with nothing runnable goes to the back, and the fixed count ends
  // the loop when all are held back.
  for (size_t n = turns_.size(); n > 0; --n) {
    std::string name = std::move(turns_.front());
    turns_.pop_front();
    Address& a = addresses_[name];
    std::deque<Job>* from = RunnableQueue(a);
    if (!from) {
      turns_.push_back(std::move(name));
      continue;
    }
    *job = std::move(from->front());
    from->pop_front();
    ++a.running;
    if (job->anonymous) ++anonymousRunning_;
    if (job->login) ++a.loginsRunning, ++loginsRunning_;
    --pending_;
    if (!job->lane.empty()) {
      const auto lane = lanes_.find(job->lane);
      if (lane != lanes_.end()) lane->second.running = true;
    }
    if (!a.ready.empty() || !a.anonymous.empty() || !a.logins.empty())
      turns_.push_back(std::move(name));
    else
      a.inTurn = false;
    return true;
  }
  return false;
}

void PagePool::EndLane(const std::string& name) {
  auto lane = lanes_.find(name);
  if (lane == lanes_.end()) return;
  if (lane->second.waiting.empty()) {
    lanes_.erase(lane);
    return;
  }
  // A release meant for the job that ended must not also end the lane of the next one. pending_
  // stays as it is, since a waiting job was counted when it was submitted.
  lane->second.released = false;
  Job next = std::move(lane->second.waiting.front());
  lane->second.waiting.pop_front();
  Ready(std::move(next));
  Wake();
}

void PagePool::ReleaseLane(const std::string& lane) {
  std::lock_guard<std::mutex> g(lock_);
  // The job that holds it may not have returned yet (its answer was sent
  // first): the next job waits until it has.
  auto it = lanes_.find(lane);
  if (it != lanes_.end() && it->second.running) {
    it->second.released = true;
    return;
  }
  EndLane(lane);
  if (stopping_) wake_.notify_all();
}

void PagePool::Work() {
  std::unique_lock<std::mutex> g(lock_);
  --starting_;
  bool timedOut = false;
  for (;;) {
    Job job;
    if (Take(&job)) {
      g.unlock();
      bool keep = false;
      try {
        keep = job.run();
      } catch (const std::exception&) {
      }
      // What the job captured is destroyed while the lock is off, as a destructor that calls the
      // pool would otherwise wait for itself.
      job.run = nullptr;
      g.lock();
      auto a = addresses_.find(job.address);
      if (a != addresses_.end()) {
        --a->second.running;
        if (job.login) --a->second.loginsRunning;
        if (a->second.running == 0 && !a->second.inTurn) addresses_.erase(a);
      }
      if (job.anonymous) --anonymousRunning_;
      if (job.login) --loginsRunning_;
      if (!job.lane.empty()) {
        auto lane = lanes_.find(job.lane);
        if (lane != lanes_.end()) {
          lane->second.running = false;
          if (!keep || lane->second.released) EndLane(job.lane);
        }
      }
      if (stopping_) wake_.notify_all();
      timedOut = false;
      continue;
    }
    if (stopping_ ? pending_ == 0 : timedOut) break;
    ++idle_;
    timedOut = wake_.wait_for(g, std::chrono::seconds(30)) == std::cv_status::timeout;
    --idle_;
    if (signalled_ > 0) --signalled_;
  }
  --threads_;
  // Told under the lock: Stop cannot return, and the pool be destroyed, before the notification is
  // done.
  ended_.notify_all();
}

// Setting stopping_ lifts the shares; then what waits in lanes is readied and the call blocks
// until no thread is left. Called from a job, it would wait for that job's own thread without end.
void PagePool::Stop() {
  std::unique_lock<std::mutex> g(lock_);
  stopping_ = true;
  // The jobs waiting for their lane run now: their connections must be let go.
  for (auto& lane : lanes_) {
    while (!lane.second.waiting.empty()) {
      Ready(std::move(lane.second.waiting.front()));
      lane.second.waiting.pop_front();
    }
  }
  if (pending_ > 0 && threads_ == 0) Wake();
  wake_.notify_all();
  ended_.wait(g, [&] { return threads_ == 0; });
}

unsigned PagePool::Threads() const {
  std::lock_guard<std::mutex> g(lock_);
  return threads_;
}

}  // namespace web
}  // namespace plat
