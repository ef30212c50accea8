/*
 * Converts calendar times between UTC and local time using daylight rules worked out from the
 * system's TZ database. Arithmetic runs on 64-bit counts of 100-nanosecond units since 1601,
 * reached through day counts of the civil calendar. For a given year the code looks for the
 * moments the zone's offset changes, turns a matching pair into month-and-week rules and keeps the
 * result in a locked cache. LocalToUtc and UtcToLocal resolve those rules to dates and apply the
 * bias; when no pair fits, they fall back on mktime and localtime_r.
 */
#include "mail/message/system_time.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace mailtime {

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kUnitsPerMs = 10000;
constexpr int64_t kDaysFrom1601To1970 = 134774;

bool Leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  // Rounds down for negative years too: year -1 gives era -1, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Day of the March-based year: 1 March gives 0 and 1 January gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 1 March of year 0 and 1
  // January 1970, so that date returns 0.
  return era * 146097 + int64_t(doe) - 719468;
}
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Takes out the leap days before dividing by 365. Day 1460, the leap day closing the fourth
  // year, becomes 1459 and gives year 3; undivided by this correction it would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

// Seconds since 1970 (UTC) <-> a broken-down time of the same frame.
SYSTEMTIME FromEpochSeconds(int64_t s) {
  int64_t days = s / 86400, rest = s % 86400;
  // Division truncates towards zero, so times before 1970 borrow a day: -1 becomes day -1 with
  // 86399 seconds, 23:59:59 on 31 December 1969.
  if (rest < 0) rest += 86400, --days;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  SYSTEMTIME t;
  t.wYear = uint16_t(y);
  t.wMonth = uint16_t(m);
  t.wDay = uint16_t(d);
  // Adding 11 keeps the sum positive for days before 1970: day 0 gives 4, Thursday, and day -1
  // gives 3, Wednesday.
  t.wDayOfWeek = uint16_t(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  t.wHour = uint16_t(rest / 3600);
  t.wMinute = uint16_t(rest / 60 % 60);
  t.wSecond = uint16_t(rest % 60);
  return t;
}

// ---- The zone's rules, from the TZ database ----

struct Offset {
  long seconds;
  int dst;
  bool operator!=(const Offset& o) const { return seconds != o.seconds || dst != o.dst; }
};

Offset OffsetAt(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return Offset{tm.tm_gmtoff, tm.tm_isdst > 0 ? 1 : 0};
}

struct Change {
  time_t at;  // first second of the new offset
  Offset before, after;
};

// The zone's changes whose local time (in the offset before) falls in the
// year.
std::vector<Change> ChangesIn(int year) {
  // Two spare days at each end cover the distance between UTC and local time; the check on the
  // local year below drops changes that belong to a neighbouring year.
  const time_t from = time_t(DaysFromCivil(year, 1, 1) * 86400 - 2 * 86400);
  const time_t to = time_t(DaysFromCivil(year + 1, 1, 1) * 86400 + 2 * 86400);
  constexpr time_t kStep = 12 * 3600;  // no zone changes twice within half a day
  std::vector<Change> changes;
  Offset prev = OffsetAt(from);
  for (time_t t = from + kStep; t <= to; t += kStep) {
    const Offset cur = OffsetAt(t);
    if (cur != prev) {
      time_t lo = t - kStep, hi = t;  // prev holds at lo, cur at hi
      // Halves the interval until the two ends are one second apart, which leaves hi as the first
      // second of the new offset.
      while (hi - lo > 1) {
        const time_t mid = lo + (hi - lo) / 2;
        (OffsetAt(mid) != prev ? hi : lo) = mid;
      }
      const SYSTEMTIME local = FromEpochSeconds(int64_t(hi) + prev.seconds);
      if (local.wYear == year) changes.push_back(Change{hi, prev, cur});
    }
    prev = cur;
  }
  return changes;
}

// A change as a rule: month, week of the month (5 = the last), weekday and
// the local time in the offset before it.
SYSTEMTIME RuleOf(const Change& c) {
  SYSTEMTIME local = FromEpochSeconds(int64_t(c.at) + c.before.seconds);
  SYSTEMTIME rule = local;
  rule.wYear = 0;
  // A day less than a week from the month's end counts as the last week. In a 31-day month the
  // 25th gives 5, the 24th gives 4 and the 8th gives 2.
  rule.wDay = uint16_t(local.wDay + 7 > DaysInMonth(local.wYear, local.wMonth) ? 5 : (local.wDay - 1) / 7 + 1);
  rule.wMilliseconds = 0;
  return rule;
}

}  // namespace

// Joined as unsigned so that the low half isn't sign-extended. A count with the top bit set comes
// out negative, which FileTimeToSystemTime refuses.
int64_t ToUnits(const FILETIME& time) { return int64_t(uint64_t(time.dwHighDateTime) << 32 | time.dwLowDateTime); }

FILETIME FromUnits(int64_t units) {
  FILETIME f;
  f.dwLowDateTime = uint32_t(uint64_t(units));
  f.dwHighDateTime = uint32_t(uint64_t(units) >> 32);
  return f;
}

bool SystemTimeToFileTime(const SYSTEMTIME* t, FILETIME* out) {
  // The month is checked before DaysInMonth uses it as a table index. On failure the output stays
  // untouched; the weekday is not looked at.
  if (!t || !out || t->wYear < 1601 || t->wYear > 30827 || t->wMonth < 1 || t->wMonth > 12 || t->wDay < 1 ||
      t->wDay > DaysInMonth(t->wYear, t->wMonth) || t->wHour > 23 || t->wMinute > 59 || t->wSecond > 59 ||
      t->wMilliseconds > 999)
    return false;
  const int64_t seconds = (DaysFromCivil(t->wYear, t->wMonth, t->wDay) + kDaysFrom1601To1970) * 86400 +
                          t->wHour * 3600 + t->wMinute * 60 + t->wSecond;
  *out = FromUnits(seconds * kUnitsPerSecond + t->wMilliseconds * kUnitsPerMs);
  return true;
}

bool FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out) {
  if (!time || !out) return false;
  const int64_t units = ToUnits(*time);
  if (units < 0) return false;
  const int64_t seconds = units / kUnitsPerSecond - kDaysFrom1601To1970 * 86400;
  SYSTEMTIME t = FromEpochSeconds(seconds);
  t.wMilliseconds = uint16_t(units % kUnitsPerSecond / kUnitsPerMs);
  *out = t;
  return true;
}

namespace {

// The rules of a year, worked out afresh: whether they are a pair of
// transitions, and the zone information.
bool ComputeRules(uint16_t year, TIME_ZONE_INFORMATION* out) {
  *out = TIME_ZONE_INFORMATION();
  const std::vector<Change> changes = ChangesIn(year);
  const Change* toDaylight = nullptr;
  const Change* toStandard = nullptr;
  for (const Change& c : changes) {
    if (!c.before.dst && c.after.dst) toDaylight = &c;
    if (c.before.dst && !c.after.dst) toStandard = &c;
  }
  // One bias pair can describe the year only if the second change undoes the first, returning to
  // the same standard offset. A year with one change, or with three, takes the plain-offset path.
  if (changes.size() != 2 || !toDaylight || !toStandard ||
      toDaylight->before.seconds != toStandard->after.seconds ||
      toDaylight->after.seconds != toStandard->before.seconds) {
    // No daylight time this year, or changes no pair of rules describes:
    // the standard offset the year ends in.
    const time_t end = time_t(DaysFromCivil(year + 1, 1, 1) * 86400 - 1);
    out->Bias = int32_t(-OffsetAt(end).seconds / 60);
    return false;
  }
  const long standard = toDaylight->before.seconds, daylight = toDaylight->after.seconds;
  // A bias is what is added to local time to get UTC, hence the minus signs. With standard time at
  // +3600 seconds and daylight at +7200, Bias is -60 and DaylightBias is another -60.
  out->Bias = int32_t(-standard / 60);
  out->StandardBias = 0;
  out->DaylightBias = int32_t(-(daylight - standard) / 60);
  out->DaylightDate = RuleOf(*toDaylight);
  out->StandardDate = RuleOf(*toStandard);
  return true;
}

// Rules already worked out, by zone (the value of TZ) and year: a
// conversion needs them each time and the walk through a year is not free.
struct Known {
  bool tzSet;
  std::string tz;
  uint16_t year;
  bool rules;
  TIME_ZONE_INFORMATION info;
};
// Guards g_known, and is held through tzset and the walk of the year as well.
std::mutex g_knownLock;
std::vector<Known> g_known;
constexpr size_t kMaxKnown = 64;

}  // namespace

// The rules belong to the requested year, but the choice between the daylight and standard result
// reflects the present moment. The unknown result means that no pair of rules fits; Bias is still
// filled in.
uint32_t GetTimeZoneInformationForYear(uint16_t year, TIME_ZONE_INFORMATION* out) {
  const char* tz = getenv("TZ");
  const std::string zone = tz ? tz : "";
  std::lock_guard<std::mutex> hold(g_knownLock);
  // localtime_r need not reread TZ by itself, so a changed value has to be taken up before any
  // offset is asked for.
  tzset();
  bool rules = false;
  bool found = false;
  for (const Known& k : g_known) {
    if (k.tzSet == (tz != nullptr) && k.tz == zone && k.year == year) {
      *out = k.info;
      rules = k.rules;
      found = true;
      break;
    }
  }
  if (!found) {
    rules = ComputeRules(year, out);
    // A full cache is emptied as a whole before the new entry goes in.
    if (g_known.size() >= kMaxKnown) g_known.clear();
    g_known.push_back(Known{tz != nullptr, zone, year, rules, *out});
  }
  if (!rules) return TIME_ZONE_ID_UNKNOWN;
  return OffsetAt(time(nullptr)).dst ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

}  // namespace mailtime

using namespace mailtime;

void AdjustSystemTime(SYSTEMTIME* time, int offsetMinutes) {
  FILETIME f;
  if (!SystemTimeToFileTime(time, &f)) return;
  // The offset is subtracted: 10:30 with an offset of 120 becomes 08:30. If the result falls
  // before 1601, the time keeps its old value.
  f = FromUnits(ToUnits(f) - int64_t(offsetMinutes) * kUnitsPerMinute);
  FileTimeToSystemTime(&f, time);
}

// Overwrites a yearless rule with the actual date, so callers that still need the rule must pass a
// copy. A rule that already has a year is converted as a plain date. Failure shows as a zero file
// time.
bool TransitionToFileTime(SYSTEMTIME* rule, FILETIME* out, uint16_t year) {
  // From 1980 to 2099 every year divisible by 4 is a leap year, which the simple tests below rely
  // on. Yearless rules for other years fail in the conversion.
  if (rule->wYear == 0 && rule->wDay >= 1 && rule->wMonth >= 1 && rule->wMonth <= 12 && rule->wDayOfWeek <= 6 &&
      year >= 1980 && year < 2100) {
    // 1 January 1980 was a Tuesday; every year after a year divisible by
    // 4 starts two weekdays later, any other one.
    static const int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int weekday = 2;
    for (int y = 1980; y < year; ++y) weekday += y % 4 == 0 ? 2 : 1;
    auto monthDays = [&](int m) { return m == 2 && year % 4 == 0 ? 29 : kMonthDays[m - 1]; };
    for (int m = 1; m < rule->wMonth; ++m) weekday += monthDays(m);
    weekday %= 7;
    // First matching weekday of the month. March 2024 starts on a Friday (5), so Sunday (0) gives
    // day 3; week 2 then leads to the 10th and week 5 to the 31st.
    int day = 1 + (rule->wDayOfWeek - weekday + 7) % 7;
    for (int week = 1; week < rule->wDay && day + 7 <= monthDays(rule->wMonth); ++week) day += 7;
    rule->wDay = uint16_t(day);
    rule->wYear = year;
  }
  *out = FILETIME();
  SystemTimeToFileTime(rule, out);
  return ToUnits(*out) != 0;
}

namespace {

// The zone's rules for a year resolved to file times of that year: the
// daylight and the standard transition, each in the local frame its rule
// is given in.
struct Resolved {
  TIME_ZONE_INFORMATION zone;
  int64_t toDaylight = 0, toStandard = 0;
};

bool Resolve(uint16_t year, Resolved* r) {
  const uint32_t id = GetTimeZoneInformationForYear(year, &r->zone);
  if ((id != TIME_ZONE_ID_STANDARD && id != TIME_ZONE_ID_DAYLIGHT) || !r->zone.StandardDate.wMonth ||
      !r->zone.DaylightDate.wMonth)
    return false;
  SYSTEMTIME daylight = r->zone.DaylightDate, standard = r->zone.StandardDate;
  FILETIME d, s;
  if (!TransitionToFileTime(&daylight, &d, year) || !TransitionToFileTime(&standard, &s, year)) return false;
  r->toDaylight = ToUnits(d);
  r->toStandard = ToUnits(s);
  return true;
}

// The start counts as daylight and the end does not. Where standard time returns earlier in the
// year than daylight begins, as in the southern hemisphere, daylight covers both ends of the year.
bool InDaylight(int64_t t, int64_t toDaylight, int64_t toStandard) {
  return toDaylight < toStandard ? t >= toDaylight && t < toStandard : t < toStandard || t >= toDaylight;
}

bool Store(int64_t units, SYSTEMTIME* time) {
  const FILETIME f = FromUnits(units);
  return FileTimeToSystemTime(&f, time);
}

}  // namespace

bool LocalToUtc(SYSTEMTIME* time) {
  FILETIME f;
  if (!SystemTimeToFileTime(time, &f)) return false;
  const int64_t local = ToUnits(f);
  Resolved r;
  if (Resolve(time->wYear, &r)) {
    // The local time is compared with both transitions as they stand. If daylight runs from 02:00
    // to 03:00 local time, 02:30 counts as daylight on either changeover day, whether that hour is
    // skipped or repeated.
    const bool daylight = InDaylight(local, r.toDaylight, r.toStandard);
    const int64_t bias = r.zone.Bias + (daylight ? r.zone.DaylightBias : r.zone.StandardBias);
    return Store(local + bias * kUnitsPerMinute, time);
  }
  // The system's own conversion.
  struct tm tm {};
  tm.tm_year = time->wYear - 1900;
  tm.tm_mon = time->wMonth - 1;
  tm.tm_mday = time->wDay;
  tm.tm_hour = time->wHour;
  tm.tm_min = time->wMinute;
  tm.tm_sec = time->wSecond;
  // A negative flag lets mktime decide whether daylight time applies.
  tm.tm_isdst = -1;
  const time_t utc = mktime(&tm);
  if (utc == time_t(-1)) return false;
  // mktime counts whole seconds from 1970, so the count is moved to 1601 and the milliseconds are
  // put back.
  return Store((int64_t(utc) + kDaysFrom1601To1970 * 86400) * 10000000 + time->wMilliseconds * 10000LL, time);
}

bool UtcToLocal(SYSTEMTIME* time) {
  FILETIME f;
  if (!SystemTimeToFileTime(time, &f)) return false;
  const int64_t utc = ToUnits(f);
  Resolved r;
  if (Resolve(time->wYear, &r)) {
    // Brings each transition to UTC with the bias in force just before it. With Bias and
    // DaylightBias both -60, a start at 02:00 standard and an end at 03:00 daylight both become
    // 01:00 UTC.
    const int64_t toDaylight = r.toDaylight + (r.zone.Bias + r.zone.StandardBias) * kUnitsPerMinute;
    const int64_t toStandard = r.toStandard + (r.zone.Bias + r.zone.DaylightBias) * kUnitsPerMinute;
    const bool daylight = InDaylight(utc, toDaylight, toStandard);
    const int64_t bias = daylight ? r.zone.DaylightBias : r.zone.StandardBias;
    return Store(utc - (bias + r.zone.Bias) * kUnitsPerMinute, time);
  }
  const int64_t seconds = utc / 10000000 - kDaysFrom1601To1970 * 86400;
  const time_t t = time_t(seconds);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return false;
  SYSTEMTIME local;
  local.wYear = uint16_t(tm.tm_year + 1900);
  local.wMonth = uint16_t(tm.tm_mon + 1);
  local.wDay = uint16_t(tm.tm_mday);
  local.wDayOfWeek = uint16_t(tm.tm_wday);
  local.wHour = uint16_t(tm.tm_hour);
  local.wMinute = uint16_t(tm.tm_min);
  local.wSecond = uint16_t(tm.tm_sec);
  // The broken-down time has no milliseconds, so they carry over from the input.
  local.wMilliseconds = time->wMilliseconds;
  *time = local;
  return true;
}
