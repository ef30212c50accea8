/*
 * Checks that event entries reach the capturing sink unchanged, that bad source names are refused
 * before the sink, and how an entry is laid out as a text line. The first two tests install their
 * own capture object, while the last formats entries without writing them.
 */
#include "platform/eventlog.h"

#include <gtest/gtest.h>

#include "platform/event_capture.h"

namespace {

TEST(EventLogTest, EntriesReachTheInstalledSinkWhole) {
  plat_test::CapturedEventLog log;
  plat::EventEntry e;
  e.source = "Some Source";
  e.type = plat::EVENTLOG_WARNING_TYPE;
  e.category = 3;
  e.eventId = 0xE0000001u;
  e.strings = {"one", "two"};
  e.data = {1, 2, 3};
  EXPECT_EQ(plat::WriteEvent(e), 0);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].source, "Some Source");
  EXPECT_EQ(entries[0].type, plat::EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(entries[0].category, 3);
  EXPECT_EQ(entries[0].eventId, 0xE0000001u);
  EXPECT_EQ(entries[0].strings, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(entries[0].data.size(), 3u);

  // The sink's error code comes back from WriteEvent, and the refused entry is not added to the
  // captured ones.
  log.FailWith(5);
  EXPECT_EQ(plat::WriteEvent(e), 5);
  EXPECT_EQ(log.Entries().size(), 1u);
}

TEST(EventLogTest, SourcesMustBeNamedWithoutControlCharacters) {
  plat_test::CapturedEventLog log;
  for (const char* bad : {"", "a\nb", "tab\there"}) {
    plat::EventEntry e;
    e.source = bad;
    EXPECT_EQ(plat::WriteEvent(e), plat::ERROR_INVALID_PARAMETER) << bad;
  }
  EXPECT_TRUE(log.Entries().empty());
  EXPECT_TRUE(plat::ValidEventSource("Lumivox Mirandel"));
}

TEST(EventLogTest, TheSyslogLineNamesSourceIdStringsAndShowsDataInHex) {
  plat::EventEntry e;
  e.source = "Src";
  e.eventId = 0x10;
  e.strings = {"text"};
  e.data = {0xab, 0x01};
  // Type 1 and category 0 are the defaults of an entry that sets neither.
  EXPECT_EQ(plat::EventLine(e), "Src [type 1 category 0 id 0x00000010] text data ab01");
  // 300 bytes would need 600 hex digits, so the dump is cut and marked.
  e.data.assign(300, 0);
  const std::string line = plat::EventLine(e);
  EXPECT_EQ(line.substr(line.size() - 4), " ...");
}

}  // namespace
