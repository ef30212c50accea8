/*
 * Checks an event entry's source, then hands the entry to the installed sink or formats it as one
 * line for syslog. The sink is a shared pointer guarded by a mutex: WriteEvent copies the pointer
 * under the lock and calls the sink after releasing it.
 */
#include "platform/eventlog.h"

#include <syslog.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace plat {
namespace {

std::mutex g_mutex;
std::shared_ptr<EventSink> g_sink;

// Binary data is shown in hexadecimal, at most this many bytes of it.
constexpr size_t kMaxDataShown = 256;

int Priority(uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
      return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
      return LOG_WARNING;
    default:
      return LOG_INFO;
  }
}

}  // namespace

bool ValidEventSource(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string EventLine(const EventEntry& entry) {
  // The longest head is 41 characters, so it fits.
  char head[96];
  snprintf(head, sizeof head, "[type %u category %u id 0x%08x]", unsigned(entry.type),
           unsigned(entry.category), unsigned(entry.eventId));
  std::string line = entry.source + " " + head;
  for (const std::string& s : entry.strings) line += " " + s;
  if (!entry.data.empty()) {
    line += " data";
    const size_t shown = entry.data.size() < kMaxDataShown ? entry.data.size() : kMaxDataShown;
    char hex[4];
    for (size_t i = 0; i < shown; ++i) {
      // A space precedes every sixteenth byte. With 300 bytes of data, 256 are shown and " ..."
      // follows.
      snprintf(hex, sizeof hex, "%s%02x", i % 16 ? "" : " ", entry.data[i]);
      line += hex;
    }
    if (shown < entry.data.size()) line += " ...";
  }
  return line;
}

int WriteEvent(const EventEntry& entry) {
  if (!ValidEventSource(entry.source)) return ERROR_INVALID_PARAMETER;
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The copy keeps the sink alive if another thread replaces it meanwhile, so a replaced sink
    // may still finish a call. Calling it unlocked lets a sink use SetEventSink itself.
    sink = g_sink;
  }
  if (sink) return (*sink)(entry);
  // The "%s" keeps percent signs in the entry from being read as formats.
  syslog(LOG_USER | Priority(entry.type), "%s", EventLine(entry).c_str());
  return 0;
}

EventSink SetEventSink(EventSink sink) {
  std::shared_ptr<EventSink> next = sink ? std::make_shared<EventSink>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::shared_ptr<EventSink> old = std::move(g_sink);
  g_sink = std::move(next);
  return old ? *old : EventSink();
}

}  // namespace plat
