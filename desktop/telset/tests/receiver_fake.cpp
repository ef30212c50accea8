/*
 * Stands in for the channel's receiver thread: it stores each reply under a lock until a receive
 * fails, then reports its end through counters, events and global flags. Tests and thread meet in
 * one shared Receiver.
 */
#include "receiver_fake.h"

#include "telset/telset.h"
#include "telset/telset_receiver_api.h"
#include "telset/telset_wire.h"

namespace receiver_fake {

Receiver& receiver() {
  // Never deleted, so a thread still running at process exit finds it intact.
  static Receiver* r = new Receiver;
  return *r;
}

std::vector<Reply> Receiver::Replies() {
  std::lock_guard<std::mutex> lock(mu_);
  return replies_;
}

void Receiver::Keep(const char* tag, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_.push_back({tag, text});
}

void Receiver::Reset() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    replies_.clear();
  }
  // `running` stays as it is, since a live receiver will still decrement it.
  started = 0;
  ended = 0;
  startedWith = nullptr;
  lastRc = 0;
  hold = false;
  release.Reset();
}

}  // namespace receiver_fake

uint32_t TelsetClientInterface(void* telset) {
  receiver_fake::Receiver& r = receiver_fake::receiver();
  r.startedWith = telset;
  ++r.started;
  ++r.launched;
  ++r.running;
  char buffer[TELSET_WIRE_RECEIVE_MAX + 1];
  int more = 0;
  for (;;) {
    int received = 0;
    char tag[10] = "";
    const int rc = get_IMAP_message(buffer, TELSET_WIRE_RECEIVE_MAX, &received, &more, tag);
    if (rc != 0) {
      r.lastRc = rc;
      break;
    }
    r.Keep(tag, std::string(buffer, size_t(received)));
  }
  if (r.hold) plat::WaitOne(r.release, 60000);
  CloseTelsetReplyMutex();
  // Counted before the stop event goes: whoever waited for it sees the end.
  ++r.ended;
  --r.running;
  TelsetRPCInterfaceStopped.Set();
  TelsetAgentDisconnect.Set();
  TelsetRegisterFailed.Set();
  g_TelsetLoaded = 0;
  g_TelsetTARegistered = 0;
  g_TelsetRegistered = 0;
  // Last of all: once `exited` equals `launched`, no receiver started so far will touch the events
  // or flags again.
  ++r.exited;
  return 0;
}
