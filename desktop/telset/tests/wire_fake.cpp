/*
 * Replaces the channel's C calls with one shared Wire, which answers with preset values and keeps
 * the tags marked deleted, under a lock, for tests to read back.
 */
#include "fakes.h"
#include "telset/telset_wire_api.h"

namespace telset_fake {

Wire& wire() {
  // Not deleted, so calls made during static destruction still find it.
  static Wire* w = new Wire;
  return *w;
}

std::vector<std::string> Wire::MarkDeletedTags() {
  std::lock_guard<std::mutex> lock(mu_);
  return tags_;
}

void Wire::RecordMarkDeleted(const char* tag) {
  std::lock_guard<std::mutex> lock(mu_);
  // A std::string cannot be built from null.
  tags_.push_back(tag ? tag : "(null)");
}

void Wire::ClearMarkDeleted() {
  std::lock_guard<std::mutex> lock(mu_);
  tags_.clear();
}

}  // namespace telset_fake

int vqdc_IMAP_Telset_IsConnected() { return telset_fake::wire().connected.load(); }

int vqdc_IMAP_Telset_MarkDeleted(const char* tag) {
  telset_fake::Wire& w = telset_fake::wire();
  w.RecordMarkDeleted(tag);
  // Runs with the lock released, so the hook may read the tags, this one included.
  if (w.onMarkDeleted) w.onMarkDeleted(tag);
  return w.markDeletedResult.load();
}
