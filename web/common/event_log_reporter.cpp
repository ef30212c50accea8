/*
 * Builds one event log entry per call and hands it to the platform log, provided the source was
 * accepted. The constructor opens the source, and Close or a failed Open makes later reports
 * return -1 until Open succeeds again. Failures and truncation leave their text in lastError,
 * which a successful call does not clear.
 */
#include "common/event_log_reporter.h"

#include <cstdio>

#include "platform/eventlog.h"

EventLogReporter::EventLogReporter(const char* source) : sourceName(source ? source : "") { Open(); }

EventLogReporter::~EventLogReporter() { Close(); }

bool EventLogReporter::Open() {
  registered_ = plat::ValidEventSource(sourceName);
  return registered_;
}

void EventLogReporter::Close() { registered_ = false; }

int EventLogReporter::Report(uint16_t type, uint16_t category, uint32_t eventId, uint32_t dataSize,
                             const void* data, uint16_t stringCount, const char** strings) {
  if (!registered_) {
    lastError = "No Eventlog initialised";
    return -1;
  }
  if (stringCount > kMaxStrings) {
    char text[96];
    snprintf(text, sizeof text, "Number of strings exceeds the maximum allowed of %d. List truncated",
             int(kMaxStrings));
    lastError = text;
    // The entry is still written after the cut: 31 strings become 30 and the result can be 0, with
    // lastError telling of the loss.
    stringCount = kMaxStrings;
  }
  plat::EventEntry entry;
  entry.source = sourceName;
  entry.type = type;
  entry.category = category;
  entry.eventId = eventId;
  // A null string becomes an empty one, so the strings after it keep their positions.
  for (uint16_t i = 0; strings && i < stringCount; ++i) entry.strings.emplace_back(strings[i] ? strings[i] : "");
  if (data && dataSize) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    entry.data.assign(bytes, bytes + dataSize);
  }
  const int error = plat::WriteEvent(entry);
  if (error) {
    char text[96];
    snprintf(text, sizeof text, "\nReportEvent (%u) failed - %u\n", unsigned(eventId), unsigned(error));
    lastError = text;
  }
  return error;
}

int EventLogReporter::ReportStrings(uint16_t type, uint16_t category, uint32_t eventId,
                                    uint16_t stringCount, const char** strings) {
  return Report(type, category, eventId, 0, nullptr, stringCount, strings);
}
