// The system event log: entries of a named source with a type, a category,
// an event ID, text strings and optional binary data. They go to syslog
// (facility user, priority from the type) unless a sink is installed;
// tests install one to capture what was written.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat {

// Entry types, with the values the callers store and compare.
constexpr uint16_t EVENTLOG_SUCCESS = 0x0000;
constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

// Error codes a write can answer.
constexpr int ERROR_INVALID_PARAMETER = 87;

struct EventEntry {
  std::string source;
  uint16_t type = EVENTLOG_ERROR_TYPE;
  uint16_t category = 0;
  uint32_t eventId = 0;
  std::vector<std::string> strings;
  std::vector<unsigned char> data;
};

// Whether `name` can name an event source: not empty, no control characters.
bool ValidEventSource(const std::string& name);

// Writes one entry: 0 when written, else an error code (an invalid source
// gives ERROR_INVALID_PARAMETER). Any thread.
int WriteEvent(const EventEntry& entry);

// Where entries go instead of syslog: the sink answers 0 or an error code.
// An empty sink restores syslog. Answers the sink installed before.
using EventSink = std::function<int(const EventEntry&)>;
EventSink SetEventSink(EventSink sink);

// The line an entry becomes in syslog (without the priority).
std::string EventLine(const EventEntry& entry);

}  // namespace plat
