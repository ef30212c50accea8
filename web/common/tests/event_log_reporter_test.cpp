/*
 * Runs the reporter against a captured event log and checks three things: what an entry holds, how
 * excess strings are cut, and what failures return. Each test creates its capture before its
 * reporters, so their entries can be read back through Entries. The return code and GetLastError
 * are checked together, as a caller would use them.
 */
#include "common/event_log_reporter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/event_capture.h"
#include "platform/eventlog.h"

namespace {

TEST(EventLogReporterTest, WritesTheEntryUnderItsSource) {
  plat_test::CapturedEventLog log;
  EventLogReporter reporter(kWebEventSource);
  const char* strings[] = {"CClient:  text"};
  const unsigned char data[] = {7, 8};
  EXPECT_EQ(reporter.Report(plat::EVENTLOG_ERROR_TYPE, 0, kWebErrorEventId, 2, data, 1, strings), 0);
  EXPECT_EQ(reporter.ReportStrings(plat::EVENTLOG_WARNING_TYPE, 4, 17, 1, strings), 0);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "Lumivox Mirandel");
  EXPECT_EQ(entries[0].type, plat::EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(entries[0].eventId, 0xE0000001u);
  EXPECT_EQ(entries[0].strings, std::vector<std::string>{"CClient:  text"});
  EXPECT_EQ(entries[0].data, (std::vector<unsigned char>{7, 8}));
  EXPECT_EQ(entries[1].category, 4);
  // ReportStrings passes no data, so the second entry's data stays empty.
  EXPECT_TRUE(entries[1].data.empty());
  EXPECT_EQ(reporter.GetLastError(), "");
}

TEST(EventLogReporterTest, MoreThanThirtyStringsAreCutToThirty) {
  plat_test::CapturedEventLog log;
  EventLogReporter reporter(kWebEventSource);
  std::vector<std::string> texts;
  std::vector<const char*> strings;
  for (int i = 0; i < 31; ++i) texts.push_back("s" + std::to_string(i));
  for (const auto& t : texts) strings.push_back(t.c_str());
  EXPECT_EQ(reporter.ReportStrings(plat::EVENTLOG_ERROR_TYPE, 0, 1, 31, strings.data()), 0);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].strings.size(), 30u);
  // The texts run from s0 to s30; the first thirty are kept and s30 is dropped.
  EXPECT_EQ(entries[0].strings.back(), "s29");
  EXPECT_EQ(reporter.GetLastError(), "Number of strings exceeds the maximum allowed of 30. List truncated");
}

TEST(EventLogReporterTest, FailuresAnswerTheirCodeAndSayWhy) {
  plat_test::CapturedEventLog log;
  const char* strings[] = {"x"};

  // An empty name is not a valid source, so opening it again fails too and the report stops before
  // the log.
  EventLogReporter unnamed("");
  EXPECT_FALSE(unnamed.Open());
  EXPECT_EQ(unnamed.ReportStrings(plat::EVENTLOG_ERROR_TYPE, 0, 1, 1, strings), -1);
  EXPECT_EQ(unnamed.GetLastError(), "No Eventlog initialised");

  EventLogReporter closed(kWebEventSource);
  closed.Close();
  EXPECT_EQ(closed.ReportStrings(plat::EVENTLOG_ERROR_TYPE, 0, 1, 1, strings), -1);
  // Close keeps the source name, so Open can register it again for the failing write below.
  EXPECT_TRUE(closed.Open());

  log.FailWith(1502);
  EXPECT_EQ(closed.ReportStrings(plat::EVENTLOG_ERROR_TYPE, 0, kWebErrorEventId, 1, strings), 1502);
  // The event id is printed as an unsigned decimal: 0xE0000001 is 3758096385.
  EXPECT_EQ(closed.GetLastError(), "\nReportEvent (3758096385) failed - 1502\n");
  EXPECT_TRUE(log.Entries().empty());
}

}  // namespace
