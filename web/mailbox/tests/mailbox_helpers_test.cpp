// The MailBox helpers that need no server: header texts decoded to the
// machine's code page, the UTF-8 reader, the part number parameter and the
// reference file's check value.
#include <gtest/gtest.h>

#include <cstring>

#include "lvwmimap/mailbox.h"
#include "mailbox/mailbox_internal.h"
#include "mailbox_peer.h"
#include "multimedia_header.h"
#include "web_imap_fixture.h"

#include <c-client/c-client.h>

namespace {

class MailBoxHelpersTest : public lvwm_test::WebImapTest {};

TEST_F(MailBoxHelpersTest, HeaderTextsAreDecodedToTheMachinesCodePage) {
  MailBox box;
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  plain subject \t", "plain subject"},
      {"", ""},
      {"=?UTF-8?B?R3LDvMOfZQ==?=", "Gr\xFC\xDF" "e"},
      {"=?ISO-8859-1?Q?caf=E9?= au lait", "caf\xE9 au lait"},
      {"price \xE2\x82\xAC 5", "price \x80 5"},            // UTF-8 euro sign to code page 1252
      {"=?UTF-8?Q?=E2=82=AC?=", "\x80"},
      {"smile \xF0\x9F\x98\x80", "smile \xF0\x9F\x98\x80"},  // four-byte UTF-8: left as it was
      {"caf\xE9", "caf\xE9"},                             // not UTF-8 at all: left as it was
      {"\xE4\xB8\xAD", "?"},                                // outside the code page
  };
  for (const Case& c : cases) EXPECT_EQ(MailBoxTestPeer::Decoded(box, c.in), c.out) << c.in;

  // An encoded word the library cannot decode is cut off with what follows.
  const std::string undecodable = MailBoxTestPeer::Decoded(box, "Re: =?X-NO-SUCH-CHARSET?Q?abc?= tail");
  EXPECT_EQ(undecodable.find("=?"), std::string::npos) << undecodable;
  EXPECT_EQ(undecodable.rfind("Re:", 0), 0u) << undecodable;
}

TEST_F(MailBoxHelpersTest, TheUtf8ReaderCountsOrWritesAndRefusesWhatItCannotEndOn) {
  MailBox box;
  short out[8];
  struct Case {
    std::string utf8;
    unsigned long count;
    std::vector<short> chars;
  } cases[] = {
      {"ab", 2, {'a', 'b'}},
      {"\xC3\xA9x", 2, {0xE9, 'x'}},
      {"\xE2\x82\xAC", 1, {short(0x20AC)}},
      {"a\xC3", 0, {}},              // a sequence cut at the end
      {"\xE2\x82", 0, {}},
      {"\x80", 0, {}},               // a continuation byte as lead
      {"\xF0\x9F\x98\x80", 0, {}},   // four bytes are not read
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MailBoxTestPeer::Utf8ToWide(box, c.utf8, nullptr, 0), c.count) << c.utf8;
    out[0] = 99;
    EXPECT_EQ(MailBoxTestPeer::Utf8ToWide(box, c.utf8, out, 8), c.count) << c.utf8;
    for (size_t i = 0; i < c.chars.size(); ++i) EXPECT_EQ(out[i], c.chars[i]) << c.utf8;
    if (c.count == 0 && !c.utf8.empty()) {
      EXPECT_EQ(out[0], 0) << c.utf8;
    }
  }
  // Never more than the room given.
  memset(out, 0x55, sizeof out);
  EXPECT_EQ(MailBoxTestPeer::Utf8ToWide(box, "abcdef", out, 3), 0u);
  EXPECT_EQ(out[3], 0x5555);
}

TEST_F(MailBoxHelpersTest, ThePartNumberIsTheNumberBetweenTheFirstTwoUnderscores) {
  MailBox box;
  struct Case {
    const char* attribute;
    const char* value;
    unsigned long part;
  } cases[] = {
      {"X-BRISKO-MSG-PART", "vm_3_1", 3},
      {"x-brisko-msg-part", "a_12_b_c", 12},
      {"X-BRISKO-MSG-PART", "vm_3", 0},        // only one "_"
      {"X-BRISKO-MSG-PART", "vm__1", 0},
      {"X-BRISKO-MSG-PART", "vm_x7_1", 0},
      {"X-BRISKO-MSG-PART", "vm_99999999999_1", 0},
      {"X-BRISKO-MSG-PART", "vm_-4_1", 0},
      {"X-OTHER", "vm_3_1", 0},
  };
  for (const Case& c : cases) {
    PARAMETER first{}, second{};
    first.attribute = const_cast<char*>("CHARSET");
    first.value = const_cast<char*>("us-ascii");
    first.next = &second;
    second.attribute = const_cast<char*>(c.attribute);
    second.value = const_cast<char*>(c.value);
    BODY body{};
    body.parameter = &first;
    EXPECT_EQ(MailBoxTestPeer::AbsolutePart(box, &body), c.part) << c.value;
  }
  // The first matching parameter counts.
  PARAMETER later{const_cast<char*>("X-BRISKO-MSG-PART"), const_cast<char*>("b_9_"), nullptr};
  PARAMETER first{const_cast<char*>("X-BRISKO-MSG-PART"), const_cast<char*>("a_5_"), &later};
  BODY body{};
  body.parameter = &first;
  EXPECT_EQ(MailBoxTestPeer::AbsolutePart(box, &body), 5u);
  BODY none{};
  EXPECT_EQ(MailBoxTestPeer::AbsolutePart(box, &none), 0u);
}

// The part icons' texts name KB: what the part holds, rounded up, never
// the bytes the server counts.
TEST(PartSize, IsInWholeKilobytesOfWhatThePartHolds) {
  struct Case {
    unsigned long sent;
    bool base64;
    unsigned long kb;
  } cases[] = {
      {0, false, 0},
      {37, false, 1},
      {1024, false, 1},
      {1025, false, 2},
      {0, true, 0},
      {78 * 18, true, 2},      // 18 lines of 57 bytes: 1026 bytes
      {78 * 7185, true, 400},  // 409545 bytes
      {11212, true, 8},        // 8192 bytes, the last line short
      {594138, true, 424},     // a voice message of 434175 bytes
      {0xFFFFFFFFul, false, 4194304},
  };
  for (const Case& c : cases) EXPECT_EQ(mailbox_detail::PartSizeKb(c.sent, c.base64), c.kb) << c.sent;
}

// Mailbox 1234, section 2: a record of 49 bytes, base64 of 72 characters,
// a file of 144 bytes.
TEST_F(MailBoxHelpersTest, TheCheckValueMakesTheHeaderWordsSumToZero) {
  MailBox box;
  VQM_FixedHeader header{};
  memcpy(header.magic, "BriskoMultimedia", 16);
  header.version = 2;
  header.type = VQM_TYPE_VBK;
  header.dataOffset = 144;
  header.optionalLength = 96;
  EXPECT_EQ(MailBoxTestPeer::Check(box, &header), 0x280AE21Au);
  EXPECT_EQ(MailBoxTestPeer::Check(box, nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(MailBoxTestPeer::Reversed(box, 0x0100007Fu), 0x7F000001u);
}

}  // namespace
