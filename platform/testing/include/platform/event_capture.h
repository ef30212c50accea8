// Captures the event log for one test: while the object lives, entries go
// to it instead of syslog. It can also make every write fail with a code.
#pragma once

#include <mutex>
#include <vector>

#include "platform/eventlog.h"

namespace plat_test {

class CapturedEventLog {
 public:
  CapturedEventLog();
  ~CapturedEventLog();
  CapturedEventLog(const CapturedEventLog&) = delete;
  CapturedEventLog& operator=(const CapturedEventLog&) = delete;

  // A copy of what was written so far.
  std::vector<plat::EventEntry> Entries() const;
  void Clear();
  // Later writes answer this code (0: they succeed again) and are not kept.
  void FailWith(int error);

 private:
  mutable std::mutex mutex_;
  std::vector<plat::EventEntry> entries_;
  int error_ = 0;
  plat::EventSink previous_;
};

}  // namespace plat_test
