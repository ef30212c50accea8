/*
 * Supplies the state that players share. The constructor joins the prefix to each suffix in a
 * table and creates or opens the named event, so the dialog and the player meet through names
 * alone. The error and status texts pass through one mutex, and readers get a copy, so one thread
 * may replace a text while another reads it.
 */
#include "player/audio_player.h"

namespace {

struct EventSpec {
  const char* suffix;
  plat::EventReset reset;
};

// The rows must stand in the order of EventIndex, because the index alone picks the suffix and the
// reset kind.
const EventSpec kEvents[AudioPlayer::kEventCount] = {
    {"Shutdown", plat::EventReset::kManual},   {"AppShutdown", plat::EventReset::kManual},
    {"LocationChange", plat::EventReset::kAuto}, {"SizeChange", plat::EventReset::kAuto},
    {"EOF", plat::EventReset::kManual},        {"READ", plat::EventReset::kManual},
    {"READEOF", plat::EventReset::kAuto},      {"CLOSEFILE", plat::EventReset::kAuto},
    {"ProgressChange", plat::EventReset::kAuto},
};

}  // namespace

const char* AudioPlayer::EventSuffix(EventIndex i) { return kEvents[i].suffix; }

AudioPlayer::AudioPlayer(const std::string& prefix) : prefix_(prefix) {
  // A name that already exists (the dialog made them first) keeps the kind
  // its creator gave it; nothing here relies on the reset kind.
  for (int i = 0; i < kEventCount; ++i)
    events_[i] = plat::Event::CreateNamed(prefix_ + kEvents[i].suffix, kEvents[i].reset);
}

AudioPlayer::~AudioPlayer() = default;

bool AudioPlayer::EventsMade() const {
  for (const auto& e : events_)
    if (!e) return false;
  return true;
}

std::string AudioPlayer::get_ErrorText() {
  std::lock_guard<std::mutex> lock(textMutex_);
  return errorText_;
}

std::string AudioPlayer::get_StatusText() {
  std::lock_guard<std::mutex> lock(textMutex_);
  return statusText_;
}

void AudioPlayer::ClearError() {
  std::lock_guard<std::mutex> lock(textMutex_);
  errorText_.clear();
  flags_ &= ~kFlagError;
}

// Changes the text only; the caller raises kFlagError with a separate SetFlags call.
void AudioPlayer::SetError(const std::string& text) {
  std::lock_guard<std::mutex> lock(textMutex_);
  errorText_ = text;
}

void AudioPlayer::SetStatus(const std::string& text) {
  std::lock_guard<std::mutex> lock(textMutex_);
  statusText_ = text;
}
