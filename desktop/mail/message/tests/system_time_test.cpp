// The time helpers against the system's time-zone data, zone by zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "mail/message/system_time.h"

using namespace mailtime;

namespace {

// Leaves wDayOfWeek unset, so a test that builds a transition rule sets the weekday itself.
// Nothing is range-checked, which lets the tests pass dates such as 30 February.
SYSTEMTIME Time(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
  SYSTEMTIME t;
  t.wYear = uint16_t(y);
  t.wMonth = uint16_t(mo);
  t.wDay = uint16_t(d);
  t.wHour = uint16_t(h);
  t.wMinute = uint16_t(mi);
  t.wSecond = uint16_t(s);
  t.wMilliseconds = uint16_t(ms);
  return t;
}

// The weekday isn't in the text, so equal strings don't prove equal weekdays; tests that care
// compare wDayOfWeek separately.
std::string Text(const SYSTEMTIME& t) {
  char s[64];
  snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond, t.wMilliseconds);
  return s;
}

// Reads wDay as a week number, since in a transition rule it isn't a day of the month.
std::string Rule(const SYSTEMTIME& r) {
  char s[64];
  snprintf(s, sizeof s, "month %d week %d weekday %d %02d:%02d", r.wMonth, r.wDay, r.wDayOfWeek, r.wHour,
           r.wMinute);
  return s;
}

// TZ for the time of a test.
class Zone {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. tzset makes the C library take up the new zone.
  explicit Zone(const char* name) {
    if (const char* old = getenv("TZ")) had_ = true, old_ = old;
    setenv("TZ", name, 1);
    tzset();
  }
  // A TZ that was absent is removed again instead of being set to empty, as the two can mean
  // different zones.
  ~Zone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // A copy would restore the environment a second time, perhaps over a later Zone.
  Zone(const Zone&) = delete;
  Zone& operator=(const Zone&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

TEST(SystemTime, AdjustMovesThroughTheFileTimeScale) {
  SYSTEMTIME t = Time(2024, 3, 1, 12, 0);
  // The minutes are subtracted: 12:00 less 330 minutes is 06:30. A negative value moves the time
  // forward, as the step over the year's end below shows.
  AdjustSystemTime(&t, 330);  // 5 h 30 min east of UTC
  EXPECT_EQ(Text(t), "2024-03-01 06:30:00.000");
  t = Time(2024, 3, 1, 1, 0, 5, 250);
  AdjustSystemTime(&t, 120);
  EXPECT_EQ(Text(t), "2024-02-29 23:00:05.250");
  // Time() never set the weekday, so this value comes from the conversion back from the file time.
  EXPECT_EQ(t.wDayOfWeek, 4);  // a Thursday
  t = Time(1999, 12, 31, 23, 0);
  AdjustSystemTime(&t, -90);
  EXPECT_EQ(Text(t), "2000-01-01 00:30:00.000");
  SYSTEMTIME bad = Time(2024, 2, 30, 0, 0);
  AdjustSystemTime(&bad, 60);
  EXPECT_EQ(Text(bad), "2024-02-30 00:00:00.000");  // left as it was
}

TEST(SystemTime, TransitionRulesResolveToTheirDay) {
  struct Case {
    // Week 5 means the last such weekday, even when the month has just four: February 2023 has
    // Thursdays on 2, 9, 16 and 23, so the result is the 23rd.
    int month, week, weekday, year;
    const char* date;
  } cases[] = {
      {4, 1, 0, 2000, "2000-04-02 02:00:00.000"},   // first Sunday of April
      {10, 5, 0, 2000, "2000-10-29 02:00:00.000"},  // last Sunday of October
      {3, 2, 0, 2024, "2024-03-10 02:00:00.000"},
      {2, 5, 4, 2024, "2024-02-29 02:00:00.000"},   // the last Thursday of a leap February
      {2, 5, 4, 2023, "2023-02-23 02:00:00.000"},
      {1, 1, 2, 1980, "1980-01-01 02:00:00.000"},
      {12, 5, 3, 2099, "2099-12-30 02:00:00.000"},
  };
  for (const Case& c : cases) {
    // Year 0 marks a recurring rule; the year to resolve it in is passed separately.
    SYSTEMTIME rule = Time(0, c.month, c.week, 2, 0);
    rule.wDayOfWeek = uint16_t(c.weekday);
    FILETIME f;
    ASSERT_TRUE(TransitionToFileTime(&rule, &f, uint16_t(c.year))) << c.date;
    // The call also rewrites the rule in place as the actual date, so the rule must be built
    // afresh for each case.
    EXPECT_EQ(Text(rule), c.date);
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&f, &back));
    EXPECT_EQ(Text(back), c.date);
    EXPECT_EQ(back.wDayOfWeek, c.weekday) << c.date;
  }
  SYSTEMTIME rule = Time(0, 13, 1, 2, 0);
  FILETIME f;
  EXPECT_FALSE(TransitionToFileTime(&rule, &f, 2000));
  // Month and week are in range here, so the year is what is under test: 2099 passes in the table,
  // 2100 is refused.
  rule = Time(0, 4, 1, 2, 0);
  EXPECT_FALSE(TransitionToFileTime(&rule, &f, 2100));
}

TEST(SystemTime, ZoneRulesComeFromTheTimeZoneData) {
  struct Case {
    const char* zone;
    int year;
    uint32_t id;  // TIME_ZONE_ID_UNKNOWN, else rules
    // Minutes to add to local time to get UTC. The daylight bias comes on top: New York in summer
    // is 300 - 60 = 240.
    int bias, daylightBias;
    // Each rule's hour is on the clock in force before the change, so Berlin leaves daylight time
    // at 03:00, not 02:00.
    const char *daylight, *standard;
  } cases[] = {
      {"America/New_York", 2000, 1, 300, -60, "month 4 week 1 weekday 0 02:00", "month 10 week 5 weekday 0 02:00"},
      {"America/New_York", 2024, 1, 300, -60, "month 3 week 2 weekday 0 02:00", "month 11 week 1 weekday 0 02:00"},
      {"Europe/Berlin", 2024, 1, -60, -60, "month 3 week 5 weekday 0 02:00", "month 10 week 5 weekday 0 03:00"},
      // Southern: back to standard time in April, daylight from October.
      {"Australia/Sydney", 2024, 1, -600, -60, "month 10 week 1 weekday 0 02:00", "month 4 week 1 weekday 0 03:00"},
      {"UTC", 2024, 0, 0, 0, "", ""},
      {"Asia/Kolkata", 2024, 0, -330, 0, "", ""},
  };
  for (const Case& c : cases) {
    Zone zone(c.zone);
    TIME_ZONE_INFORMATION tz;
    const uint32_t id = GetTimeZoneInformationForYear(uint16_t(c.year), &tz);
    // Whichever id says that rules exist is folded to 1, so the result doesn't depend on which one
    // is returned.
    EXPECT_EQ(id == TIME_ZONE_ID_UNKNOWN ? 0u : 1u, c.id) << c.zone;
    EXPECT_EQ(tz.Bias, c.bias) << c.zone;
    EXPECT_EQ(tz.StandardBias, 0) << c.zone;
    EXPECT_EQ(tz.DaylightBias, c.daylightBias) << c.zone;
    if (c.id) {
      EXPECT_EQ(Rule(tz.DaylightDate), c.daylight) << c.zone << " " << c.year;
      EXPECT_EQ(Rule(tz.StandardDate), c.standard) << c.zone << " " << c.year;
    } else {
      // Month 0 marks a date with no transition.
      EXPECT_EQ(tz.DaylightDate.wMonth, 0) << c.zone;
      EXPECT_EQ(tz.StandardDate.wMonth, 0) << c.zone;
    }
  }
}

TEST(SystemTime, LocalAndUtcByTheZonesRules) {
  struct Case {
    const char* zone;
    SYSTEMTIME local;
    const char* utc;
  } cases[] = {
      {"America/New_York", Time(2024, 7, 1, 12, 0), "2024-07-01 16:00:00.000"},
      {"America/New_York", Time(2024, 1, 15, 12, 0, 1, 500), "2024-01-15 17:00:01.500"},
      {"America/New_York", Time(2024, 3, 10, 1, 59), "2024-03-10 06:59:00.000"},
      {"America/New_York", Time(2024, 3, 10, 3, 0), "2024-03-10 07:00:00.000"},
      {"Europe/Berlin", Time(2024, 3, 31, 1, 59), "2024-03-31 00:59:00.000"},
      {"Europe/Berlin", Time(2024, 3, 31, 3, 0), "2024-03-31 01:00:00.000"},
      // The hour that comes twice counts as daylight time.
      {"Europe/Berlin", Time(2024, 10, 27, 2, 30), "2024-10-27 00:30:00.000"},
      {"Europe/Berlin", Time(2024, 10, 27, 3, 0), "2024-10-27 02:00:00.000"},
      {"Australia/Sydney", Time(2024, 1, 15, 12, 0), "2024-01-15 01:00:00.000"},
      {"Australia/Sydney", Time(2024, 7, 15, 12, 0), "2024-07-15 02:00:00.000"},
      {"Australia/Sydney", Time(2024, 12, 31, 23, 0), "2024-12-31 12:00:00.000"},
      {"Asia/Kolkata", Time(2024, 3, 1, 12, 0), "2024-03-01 06:30:00.000"},
      {"UTC", Time(2024, 3, 1, 12, 0), "2024-03-01 12:00:00.000"},
  };
  for (const Case& c : cases) {
    Zone zone(c.zone);
    // The conversion overwrites its argument, and the table entry is still needed for the message.
    SYSTEMTIME t = c.local;
    ASSERT_TRUE(LocalToUtc(&t)) << c.zone;
    EXPECT_EQ(Text(t), c.utc) << c.zone << " " << Text(c.local);
  }
  // From UTC the repeated hour comes out once in each frame.
  Zone berlin("Europe/Berlin");
  // Berlin changes at 01:00 UTC, so 00:30 plus two hours and 01:30 plus one hour both read 02:30.
  SYSTEMTIME first = Time(2024, 10, 27, 0, 30), second = Time(2024, 10, 27, 1, 30);
  ASSERT_TRUE(UtcToLocal(&first));
  ASSERT_TRUE(UtcToLocal(&second));
  EXPECT_EQ(Text(first), "2024-10-27 02:30:00.000");
  EXPECT_EQ(Text(second), "2024-10-27 02:30:00.000");
  SYSTEMTIME bad = Time(2024, 13, 1, 0, 0);
  EXPECT_FALSE(LocalToUtc(&bad));
  EXPECT_FALSE(UtcToLocal(&bad));
}

// Over two years, every few hours, UtcToLocal agrees with the system's
// local time and LocalToUtc takes it back (but in the hour that comes
// twice, where it takes the daylight one).
TEST(SystemTime, ConversionsAgreeWithTheSystemAllYear) {
  for (const char* name : {"America/New_York", "Europe/Berlin", "Australia/Sydney", "Europe/Dublin", "UTC"}) {
    Zone zone(name);
    for (int year : {2000, 2024}) {
      struct tm start {};
      start.tm_year = year - 1900;
      start.tm_mday = 1;
      // timegm reads the fields as UTC whatever TZ says. Month 0 is January, but the day must be
      // 1, since day 0 would be 31 December.
      const time_t from = timegm(&start);
      // Both years are leap years, so 366 days cover them exactly. The odd 17 minutes shift the
      // time of day from sample to sample.
      for (time_t t = from; t < from + 366 * 86400; t += 5 * 3600 + 17 * 60) {
        struct tm u {}, l {};
        gmtime_r(&t, &u);
        localtime_r(&t, &l);
        SYSTEMTIME utc = Time(u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour, u.tm_min, u.tm_sec);
        SYSTEMTIME local = Time(l.tm_year + 1900, l.tm_mon + 1, l.tm_mday, l.tm_hour, l.tm_min, l.tm_sec);
        SYSTEMTIME toLocal = utc;
        ASSERT_TRUE(UtcToLocal(&toLocal));
        // Checked before the skip below, so samples near a change count too. Near New Year the
        // local year can differ from the UTC one.
        ASSERT_EQ(Text(toLocal), Text(local)) << name << " " << Text(utc);
        const time_t hourLater = t + 3600, hourEarlier = t - 3600;
        struct tm a {}, b {};
        localtime_r(&hourLater, &a);
        localtime_r(&hourEarlier, &b);
        // Flags are just compared with each other, so it doesn't matter which season a zone marks
        // as daylight time.
        if (a.tm_isdst != l.tm_isdst || b.tm_isdst != l.tm_isdst) continue;  // near a change
        SYSTEMTIME toUtc = local;
        ASSERT_TRUE(LocalToUtc(&toUtc));
        ASSERT_EQ(Text(toUtc), Text(utc)) << name << " " << Text(local);
      }
    }
  }
}

TEST(SystemTime, FileTimesCountFrom1601) {
  FILETIME f;
  SYSTEMTIME t = Time(1601, 1, 1, 0, 0);
  ASSERT_TRUE(SystemTimeToFileTime(&t, &f));
  EXPECT_EQ(ToUnits(f), 0);
  t = Time(1970, 1, 1, 0, 0, 0, 1);
  ASSERT_TRUE(SystemTimeToFileTime(&t, &f));
  // One unit is 100 nanoseconds, so the extra millisecond adds 10000.
  EXPECT_EQ(ToUnits(f), 116444736000000000LL + 10000);
  // Each entry breaks one limit: before 1601, no leap day in 2023, hour 24, minute 60, millisecond
  // 1000.
  for (SYSTEMTIME bad : {Time(1600, 12, 31, 0, 0), Time(2023, 2, 29, 0, 0), Time(2024, 1, 1, 24, 0),
                         Time(2024, 1, 1, 0, 60), Time(2024, 1, 1, 0, 0, 0, 1000)})
    EXPECT_FALSE(SystemTimeToFileTime(&bad, &f)) << Text(bad);
}

}  // namespace
