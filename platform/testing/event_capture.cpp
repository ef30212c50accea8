/*
 * Swaps in an event sink that stores entries under a mutex, and puts the previous sink back on
 * destruction.
 */
#include "platform/event_capture.h"

namespace plat_test {

CapturedEventLog::CapturedEventLog() {
  previous_ = plat::SetEventSink([this](const plat::EventEntry& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before storing, so a failed write leaves no entry; FailWith(0) lets entries in
    // again.
    if (error_) return error_;
    entries_.push_back(e);
    return 0;
  });
}

CapturedEventLog::~CapturedEventLog() { plat::SetEventSink(std::move(previous_)); }

std::vector<plat::EventEntry> CapturedEventLog::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

void CapturedEventLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

void CapturedEventLog::FailWith(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  error_ = error;
}

}  // namespace plat_test
