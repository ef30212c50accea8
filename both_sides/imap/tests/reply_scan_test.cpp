// Where whole replies end in bytes as they arrive, whatever the pieces.
#include "imap/reply_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/net_limits.h"

namespace {

using imapnet::ReplyScanner;
using imapnet::ScanStatus;

// Feeds `data` in pieces of `piece` bytes; answers the complete prefix after
// each piece.
std::vector<size_t> Feed(const std::string& data, size_t piece, ScanStatus* last = nullptr) {
  ReplyScanner s;
  std::vector<size_t> out;
  ScanStatus status = ScanStatus::kOk;
  for (size_t at = 0; at < data.size() && status == ScanStatus::kOk;) {
    at = std::min(data.size(), at + piece);
    status = s.Scan(data.data(), at);
    out.push_back(s.complete());
  }
  if (last) *last = status;
  return out;
}

TEST(ReplyScanTest, WholeRepliesEndAtTheirLastLineWhateverThePieces) {
  const struct {
    std::string data;
    size_t complete;  // after everything was fed
  } cases[] = {
      {"* 1 EXISTS\r\n", 12},
      {"* 1 EXI", 0},
      {"* 1 EXISTS\r\n* 2 EXI", 12},
      {"\r\n", 2},                                    // a blank line is a reply too
      {"* 1 FETCH (BODY[] {5}\r\nab\r\nc)\r\n", 31},  // CR LF inside a literal
      {"* 1 FETCH (BODY[] {5}\r\nab\r\n", 0},
      {"* 1 FETCH (BODY[] {5}\r\nab\r\nc", 0},        // literal done, line not
      {"* 1 FETCH (A {0}\r\n B {2+}\r\nxy)\r\n", 32},
      {"* OK bare\nLF only\r\n", 19},                 // a lone LF does not end a line
      {"a\rb\r\n", 5},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1), size_t(3), c.data.size()}) {
      ScanStatus status;
      std::vector<size_t> seen = Feed(c.data, piece, &status);
      EXPECT_EQ(status, ScanStatus::kOk) << c.data;
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), c.complete) << c.data << " in pieces of " << piece;
      for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1], seen[i]);
    }
  }
}

TEST(ReplyScanTest, RefusesOversizedLinesAndLiteralsBeforeTheyArrive) {
  ScanStatus status;
  std::string longLine(imapnet::kMaxLineBytes + 10, 'x');
  Feed(longLine, 65536, &status);
  EXPECT_EQ(status, ScanStatus::kLineTooLong);

  // Refused as soon as the claim is seen, with no literal byte sent.
  for (const char* claim : {"{67108865}", "{4294967295}", "{99999999999999}",
                            "{999999999999999999999999999}"}) {
    ReplyScanner s;
    const std::string line = std::string("* 1 FETCH (BODY[] ") + claim + "\r\n";
    EXPECT_EQ(s.Scan(line.data(), line.size()), ScanStatus::kLiteralTooLarge) << claim;
  }
  ReplyScanner s;
  const std::string atLimit = "* 1 FETCH (BODY[] {67108864}\r\n";
  EXPECT_EQ(s.Scan(atLimit.data(), atLimit.size()), ScanStatus::kOk);
}

TEST(ReplyScanTest, ReadsLiteralClaimsAndMessageCounts) {
  uint64_t v = 0;
  EXPECT_TRUE(imapnet::LiteralAtEnd("x {12}", 6, &v));
  EXPECT_EQ(v, 12u);
  EXPECT_TRUE(imapnet::LiteralAtEnd("{7+}", 4, &v));
  EXPECT_EQ(v, 7u);
  EXPECT_FALSE(imapnet::LiteralAtEnd("x {}", 4, &v));
  EXPECT_FALSE(imapnet::LiteralAtEnd("x {1a}", 6, &v));
  EXPECT_FALSE(imapnet::LiteralAtEnd("12}", 3, &v));
  EXPECT_TRUE(imapnet::LiteralAtEnd("{99999999999999999999999}", 25, &v));
  EXPECT_EQ(v, UINT64_MAX);

  EXPECT_TRUE(imapnet::ExistsCount("* 1000000 exists", 16, &v));
  EXPECT_EQ(v, 1000000u);
  EXPECT_FALSE(imapnet::ExistsCount("* 3 RECENT", 10, &v));
  EXPECT_FALSE(imapnet::ExistsCount("* EXISTS", 8, &v));
  EXPECT_FALSE(imapnet::ExistsCount("a1 5 EXISTS", 11, &v));
}

}  // namespace
