// Entries in the system event log under one event source (plat event log).
#pragma once

#include <cstdint>
#include <string>

class EventLogReporter {
 public:
  explicit EventLogReporter(const char* source);
  ~EventLogReporter();
  EventLogReporter(const EventLogReporter&) = delete;
  EventLogReporter& operator=(const EventLogReporter&) = delete;

  // Registers the source; true when it can be written to.
  bool Open();
  void Close();

  // 0 when written, -1 when the source is not registered, else the system's
  // error code. At most kMaxStrings strings are written.
  int Report(uint16_t type, uint16_t category, uint32_t eventId, uint32_t dataSize, const void* data,
             uint16_t stringCount, const char** strings);
  int ReportStrings(uint16_t type, uint16_t category, uint32_t eventId, uint16_t stringCount,
                    const char** strings);

  // The text of the last failure; empty at first.
  const std::string& GetLastError() const { return lastError; }

  static constexpr uint16_t kMaxStrings = 30;

 private:
  bool registered_ = false;
  std::string sourceName;
  std::string lastError;
};

// What the web side writes for its failures.
constexpr const char kWebEventSource[] = "Lumivox Mirandel";
constexpr uint32_t kWebErrorEventId = 0xE0000001u;
