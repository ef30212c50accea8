// The page threads of the web host: a bounded pool that runs each
// session's requests in turn and shares its threads among the client
// addresses, the requests before a login and the login posts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace plat {
namespace web {

// Threads that run jobs, started as jobs need them up to a bound; a thread
// idle for a while ends. The jobs of one lane run one at a time, in order,
// and wait for their turn without a thread; the client addresses take
// turns, each within its share of the threads, and the anonymous jobs all
// together within theirs.
class PagePool {
 public:
  struct Shares {
    unsigned perAddress = 0;  // 0: no bound
    unsigned anonymous = 0;   // 0: no bound
    unsigned logins = 0;      // 0: no bound; each address's one at a time
    unsigned laneQueue = 8;   // jobs waiting in one lane
  };
  struct Job {
    // True: the lane stays held after the job, until ReleaseLane.
    std::function<bool()> run;
    std::string address, lane;
    bool anonymous = false;
    bool login = false;
  };
  enum class Taken { kQueued, kBusy, kStopping };

  explicit PagePool(unsigned maxThreads = 1) : max_(maxThreads ? maxThreads : 1) {}
  ~PagePool() { Stop(); }
  // Takes jobs again, with at most `maxThreads` threads.
  void Open(unsigned maxThreads, Shares shares);
  void Open(unsigned maxThreads) { Open(maxThreads, Shares()); }
  // kBusy: the job's lane has as many waiting as it may.
  Taken Submit(Job job);
  // False once the pool is stopping: the job is not run.
  bool Submit(std::function<void()> job);
  // The lane's next job may run.
  void ReleaseLane(const std::string& lane);
  // Runs the jobs taken, then waits for every thread to end.
  void Stop();
  unsigned Threads() const;

 private:
  struct Address {
    unsigned running = 0, loginsRunning = 0;
    std::deque<Job> ready, anonymous, logins;
    bool inTurn = false;
  };
  void Work();
  // Under the lock.
  bool Take(Job* job);
  void Ready(Job job);
  void EndLane(const std::string& lane);
  bool Wake();
  size_t Runnable() const;
  // The queue of `a` whose front job may run now; null when none.
  std::deque<Job>* RunnableQueue(Address& a);
  mutable std::mutex lock_;
  std::condition_variable wake_, ended_;
  Shares shares_;
  struct Lane {
    std::deque<Job> waiting;
    // Its job runs; a release that comes meanwhile ends the lane with it.
    bool running = false, released = false;
  };
  // A lane is here while one of its jobs is ready, runs or holds it.
  std::map<std::string, Lane> lanes_;
  std::map<std::string, Address> addresses_;
  std::deque<std::string> turns_;  // the addresses with ready jobs
  size_t pending_ = 0;             // jobs ready or waiting in a lane
  unsigned max_, threads_ = 0, idle_ = 0, signalled_ = 0, starting_ = 0, anonymousRunning_ = 0, loginsRunning_ = 0;
  bool stopping_ = false;
};

}  // namespace web
}  // namespace plat
