// Calendar times of the mail model in the desktop's form: a broken-down
// time, a count of 100-nanosecond units since 1601 (UTC), and the local
// zone's rules as the desktop reports them: a bias in minutes (UTC = local
// + bias), and the two transitions of a year as "month, week of the month
// (5 = the last), day of the week, time of day". The rules are computed
// from the system's time-zone data (the TZ database, as TZ selects it) for
// the year asked.
#pragma once

#include <cstdint>

struct SYSTEMTIME {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;      // 1 January
  uint16_t wDayOfWeek = 0;  // 0 Sunday
  uint16_t wDay = 0;        // in a rule: the week of the month
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
};

struct FILETIME {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
};

struct TIME_ZONE_INFORMATION {
  int32_t Bias = 0;  // minutes
  SYSTEMTIME StandardDate;  // month 0: the zone keeps no daylight time
  int32_t StandardBias = 0;
  SYSTEMTIME DaylightDate;
  int32_t DaylightBias = 0;
};

namespace mailtime {

enum : uint32_t {
  TIME_ZONE_ID_UNKNOWN = 0,  // no daylight time (or no rule of two transitions)
  TIME_ZONE_ID_STANDARD = 1,
  TIME_ZONE_ID_DAYLIGHT = 2,
};

constexpr int64_t kUnitsPerMinute = 60LL * 10000000LL;

bool SystemTimeToFileTime(const SYSTEMTIME* time, FILETIME* out);  // false for an invalid time
bool FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out);  // sets the day of the week
int64_t ToUnits(const FILETIME& time);
FILETIME FromUnits(int64_t units);

// The zone's rules for a year: STANDARD or DAYLIGHT when the year has one
// change to daylight time and one back (DAYLIGHT when it is daylight time
// now), UNKNOWN otherwise (transition months 0).
uint32_t GetTimeZoneInformationForYear(uint16_t year, TIME_ZONE_INFORMATION* out);

}  // namespace mailtime

// The time minus offsetMinutes, in place.
void AdjustSystemTime(SYSTEMTIME* time, int offsetMinutes);
// A rule of the day-of-week form resolved to its date in `year` (the rule
// gets that day and year), then out; TRUE when out is not 0.
bool TransitionToFileTime(SYSTEMTIME* rule, FILETIME* out, uint16_t year);
// In place, by the zone's rules for the time's year; by the system's
// conversion where the year has no such rules. False for an invalid time.
bool LocalToUtc(SYSTEMTIME* time);
bool UtcToLocal(SYSTEMTIME* time);
