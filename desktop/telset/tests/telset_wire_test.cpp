// The wire layer on a socket pair: the exact lines the senders write, the
// records and their base64, the arguments refused, and the receive's
// chunks, tag cut, ends and limits.
#include "telset/telset_wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/byteorder.h"
#include "platform/wait_until.h"
#include "telset_support.h"

namespace {

using telset_test::Drain;
using telset_test::InPoll;
using telset_test::WriteAll;

// Both ends start at -1, so an end that was never made, or that a test has closed and marked, is
// an invalid descriptor. Closing -1 merely fails, which lets the fixture close both ends without
// asking.
struct SocketPair {
  int channel = -1;  // the session's side, handed to the layer
  int peer = -1;     // the server's side
};

// EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failure both
// ends are still -1.
SocketPair UnixPair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {fds[0], fds[1]};
}

// A TCP connection on 127.0.0.1, for what only TCP shows.
SocketPair TcpPair() {
  SocketPair p;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, so bind lets the kernel pick a free one. getsockname then
  // writes it back into `a`, where the connect finds it.
  socklen_t len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
    close(listener);
    return p;
  }
  p.channel = socket(AF_INET, SOCK_STREAM, 0);
  // One thread can do both halves: the kernel completes the handshake into the listen queue, so
  // connect returns before accept is called.
  EXPECT_EQ(connect(p.channel, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  p.peer = accept(listener, nullptr, nullptr);
  EXPECT_GE(p.peer, 0);
  close(listener);
  return p;
}

// Bytes waiting on a socket.
int Unread(int fd) {
  // Stays 0 if the ioctl fails, so a failure reads as an empty socket.
  int n = 0;
  ioctl(fd, FIONREAD, &n);
  return n;
}

// The expected text comes from the layer's own encoder, so comparing with it checks only the line
// around the records. The byte layout and the base64 alphabet are checked against fixed values in
// the TelsetRecord and TelsetBase64 tests.
std::string Base64Of(const TelsetCommand* records, int count) {
  std::vector<unsigned char> bytes(size_t(count) * sizeof(TelsetCommand));
  vqdc_TelsetCommandBytes(records, count, bytes.data());
  unsigned length = 0;
  char* text = vqdc_Base64Encode(bytes.data(), int(bytes.size()), &length);
  std::string s(text, length);
  vqdc_Base64Free(text);
  return s;
}

// The layer keeps its connection, message and section in process-wide state, so each test starts
// from a new login on a new pair. The fixture owns both descriptors; a test that closes one itself
// must set it to -1, or TearDown could close a number that has since been reused.
class WireTest : public ::testing::Test {
 protected:
  void SetUp() override { Connect(UnixPair()); }
  void TearDown() override {
    // Before the closes, so that the layer is not left connected to a descriptor number the system
    // may hand out again.
    vqdc_IMAP_Telset_Disconnect(0);
    close(pair_.channel);
    close(pair_.peer);
  }
  // The channel login's part for the layer.
  void Connect(SocketPair p) {
    pair_ = p;
    // These two numbers reappear in the expected lines: 812 in every UID command, "812 3" in the
    // posts. With no section set, a fetch asks for one below the second number, here 3 - 1 = 2.
    vqdc_IMAP_Telset_SetMessage(812, 3);
    // Clears a section left behind by an earlier test.
    vqdc_IMAP_Telset_SetPart(nullptr);
    vqdc_IMAP_Telset_Attach(pair_.channel);
  }
  void Reconnect(SocketPair p) {
    vqdc_IMAP_Telset_Disconnect(0);
    close(pair_.channel);
    close(pair_.peer);
    Connect(p);
  }
  // Takes the bytes off the socket, so each check sees only what was written since the one before.
  std::string Sent() { return Drain(pair_.peer); }

  SocketPair pair_;
};

// --- Senders ----------------------------------------------------------------

TEST_F(WireTest, EachSenderWritesItsLine) {
  // Needed by the last case: with this at 0, a fetch of a new recording answers 1 and writes
  // nothing. The fixture does not reset it, so tests that depend on it set it themselves.
  g_TelsetNewMessage = 1;
  struct Case {
    const char* name;
    std::function<int()> send;
    std::string line;
  } cases[] = {
      {"register", [] { return vqdc_IMAP_Telset_Register("5551234", "A00000001", 0); },
       "A00000001 X_BRISKO_TELSET_REGISTER 5551234\r\n"},
      {"register with extra", [] { return vqdc_IMAP_Telset_Register("5551234", "A00000001", 7); },
       "A00000001 X_BRISKO_TELSET_REGISTER 5551234 7\r\n"},
      {"unregister", [] { return vqdc_IMAP_Telset_UnRegister("B0000000a"); },
       "B0000000a X_BRISKO_TELSET_UNREGISTER\r\n"},
      {"select", [] { return vqdc_IMAP_Telset_Select("A00000001"); }, "A00000001 SELECT \"INBOX\"\r\n"},
      {"mark read", [] { return vqdc_IMAP_Telset_MarkRead("A00000001"); },
       "A00000001 UID STORE 812 +FLAGS (\\Read)\r\n"},
      {"fetch by part", [] { return vqdc_IMAP_Telset_Fetch("A00000001", 0); },
       "A00000001 UID FETCH 812 (BODY.PEEK[2])\r\n"},
      {"fetch of a new recording", [] { return vqdc_IMAP_Telset_Fetch("A00000001", 1); },
       "A00000001 UID FETCH 812 (BODY.PEEK[2])\r\n"},
  };
  // Draining after each send pins a line to its sender; stray extra bytes would fail that case at
  // once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(), 0);
    EXPECT_EQ(Sent(), c.line);
  }
}

TEST_F(WireTest, FetchAsksForTheSectionBelowThePartOrTheSectionText) {
  // No section is set, so the fetch derives it from the part: 2 - 1 = 1.
  vqdc_IMAP_Telset_SetMessage(77, 2);
  ASSERT_EQ(vqdc_IMAP_Telset_Fetch("X0", 0), 0);
  EXPECT_EQ(Sent(), "X0 UID FETCH 77 (BODY.PEEK[1])\r\n");

  // 31 characters is the longest section taken; the 32 tried below are already too many.
  const std::string longest(31, '1');
  vqdc_IMAP_Telset_SetPart(longest.c_str());
  ASSERT_EQ(vqdc_IMAP_Telset_Fetch("X0", 0), 0);
  EXPECT_EQ(Sent(), "X0 UID FETCH 77 (BODY.PEEK[" + longest + "])\r\n");

  // Too long, or with a line break: ignored, the section stays.
  vqdc_IMAP_Telset_SetPart(std::string(32, '2').c_str());
  // Written as it stands, this would end the fetch early and make "X1 LOGOUT" a command of its
  // own.
  vqdc_IMAP_Telset_SetPart("2\r\nX1 LOGOUT");
  ASSERT_EQ(vqdc_IMAP_Telset_Fetch("X0", 0), 0);
  EXPECT_EQ(Sent(), "X0 UID FETCH 77 (BODY.PEEK[" + longest + "])\r\n");

  // Null drops the explicit section, and the fetch goes back to the one derived from part 2.
  vqdc_IMAP_Telset_SetPart(nullptr);
  ASSERT_EQ(vqdc_IMAP_Telset_Fetch("X0", 0), 0);
  EXPECT_EQ(Sent(), "X0 UID FETCH 77 (BODY.PEEK[1])\r\n");
}

TEST_F(WireTest, AFetchOfANewRecordingWaitsForTheServersNews) {
  // The channel is connected here, so the answer 1 comes from this flag alone, although it is the
  // same number a sender gives when not connected.
  g_TelsetNewMessage = 0;
  EXPECT_EQ(vqdc_IMAP_Telset_Fetch("X0", 1), 1);
  EXPECT_EQ(Sent(), "");
}

TEST_F(WireTest, NothingIsSentWhileNotConnected) {
  // The peer descriptor stays open until TearDown, so the last check can still read it and show
  // that nothing was written.
  vqdc_IMAP_Telset_Disconnect(0);
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
  const TelsetCommand record = vqdc_MakeTelsetCommand(TELSET_CMD_PLAY, 0);
  EXPECT_EQ(vqdc_IMAP_Telset_Register("5551234", "A00000001", 0), 1);
  EXPECT_EQ(vqdc_IMAP_Telset_UnRegister("A00000001"), 1);
  EXPECT_EQ(vqdc_IMAP_Telset_Select("A00000001"), 1);
  EXPECT_EQ(vqdc_IMAP_Telset_MarkDeleted("A00000001"), 1);
  EXPECT_EQ(vqdc_IMAP_Telset_MarkRead("A00000001"), 1);
  EXPECT_EQ(vqdc_IMAP_Telset_Fetch("A00000001", 0), 1);
  EXPECT_EQ(vqdc_IMAP_Telset_PostCmds(&record, 1, "A00000001"), 1);
  EXPECT_EQ(vqdc_IMAP_Telset_PostCommand("X0"), 1);
  char buffer[64];
  // Starts at -1 so that the 0 expected below proves the count is set even when the call gives up
  // at once.
  int received = -1, more = 0;
  char tag[10] = "";
  EXPECT_EQ(get_IMAP_message(buffer, sizeof buffer, &received, &more, tag), TELSET_WIRE_NOT_CONNECTED);
  EXPECT_EQ(received, 0);
  EXPECT_EQ(Sent(), "");
}

TEST_F(WireTest, ArgumentsThatWouldBreakTheLineAreRefused) {
  g_TelsetNewMessage = 1;
  const TelsetCommand record = vqdc_MakeTelsetCommand(TELSET_CMD_STOP, 0);
  struct Case {
    const char* name;
    std::function<int()> send;
  } cases[] = {
      {"number with CR LF", [] { return vqdc_IMAP_Telset_Register("555\r\nA1 LOGOUT", "A00000001", 0); }},
      {"number with LF", [] { return vqdc_IMAP_Telset_Register("555\nA1 LOGOUT", "A00000001", 0); }},
      {"number with a tab", [] { return vqdc_IMAP_Telset_Register("555\t1", "A00000001", 0); }},
      {"number with DEL", [] { return vqdc_IMAP_Telset_Register("555\x7f", "A00000001", 0); }},
      {"tag with CR", [] { return vqdc_IMAP_Telset_UnRegister("A1\r"); }},
      {"no tag", [] { return vqdc_IMAP_Telset_Select(nullptr); }},
      {"empty tag", [] { return vqdc_IMAP_Telset_MarkRead(""); }},
      {"post without records", [] { return vqdc_IMAP_Telset_PostCmds(nullptr, 1, "A00000001"); }},
      {"post of no records", [&] { return vqdc_IMAP_Telset_PostCmds(&record, 0, "A00000001"); }},
      {"section written with a line break",
       [] {
         // Written straight into the global, past SetPart, which would have ignored it. The fetch
         // therefore has to check the section again when it builds the line. The bad value stays
         // until the next login clears it.
         std::strcpy(g_TelsetSection, "1\nA1 LOGOUT");
         g_TelsetSectionSet = 1;
         return vqdc_IMAP_Telset_Fetch("A00000001", 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(), TELSET_WIRE_BAD_ARGUMENT);
    // A refused argument leaves the login usable, unlike a send error, which disconnects.
    EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 1);
  }
  EXPECT_EQ(Sent(), "");
}

TEST_F(WireTest, ALineThatDoesNotFitIsNotSent) {
  // The digits are all acceptable characters, so the answer 2 is about length alone. The line is
  // dropped whole, not cut, and the connection stays.
  const std::string number(1100, '5');
  EXPECT_EQ(vqdc_IMAP_Telset_Register(number.c_str(), "A00000001", 0), 2);
  EXPECT_EQ(Sent(), "");
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 1);
}

TEST_F(WireTest, PostCmdsSendsUpToFiveRecordsInOneLine) {
  TelsetCommand records[6];
  // Each record gets its own command and value, -1, -1001 and so on to -4001, so swapped records
  // show. The negative values also check that the sign survives the four-byte field.
  for (int i = 0; i < 6; ++i) records[i] = vqdc_MakeTelsetCommand(uint16_t(TELSET_CMD_OPEN + i), -1000 * i - 1);
  ASSERT_EQ(vqdc_IMAP_Telset_PostCmds(records, 5, "A00000001"), 0);
  const std::string line = Sent();
  const std::string head = "A00000001 X_BRISKO_TELSET_POST_CMDS 812 3 5 ";
  ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
  // Five records of 136 bytes are 680 bytes, which is 226 groups of three and two bytes over. That
  // makes 227 groups of four characters, 908 in all, and the 2 is the CR LF.
  ASSERT_EQ(line.size(), head.size() + 908 + 2);
  EXPECT_EQ(line.substr(line.size() - 2), "\r\n");

  int n = 0;
  char* bytes = rfc822_base64_1(line.c_str() + head.size(), 908, &n);
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(n, 5 * 136);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // In each 136-byte record the command takes bytes 0 and 1, low byte first, bytes 2 to 131 are
    // zero here, and the value takes bytes 132 to 135.
    const auto* r = reinterpret_cast<const unsigned char*>(bytes) + 136 * i;
    EXPECT_EQ(plat::Le16(r), TELSET_CMD_OPEN + i);
    for (int b = 2; b < 132; ++b) ASSERT_EQ(r[b], 0) << "byte " << b;
    EXPECT_EQ(int32_t(plat::Le32(r + 132)), -1000 * i - 1);
  }
  vqdc_Base64Free(bytes);

  // A sixth record refuses the whole post; the first five are not sent on their own.
  EXPECT_EQ(vqdc_IMAP_Telset_PostCmds(records, 6, "A00000001"), 2);
  EXPECT_EQ(Sent(), "");
}

TEST_F(WireTest, MarkDeletedStoresTheFlagAndThenTellsTheServerUnderItsOwnTags) {
  const TelsetCommand deleted = vqdc_MakeTelsetCommand(TELSET_CMD_DELETED, 0);
  // Everything after the tag, since only the tag differs between the posts below.
  const std::string post = " X_BRISKO_TELSET_POST_CMDS 812 3 1 " + Base64Of(&deleted, 1) + "\r\n";
  ASSERT_EQ(vqdc_IMAP_Telset_MarkDeleted("A00000001"), 0);
  // One call writes two lines in this order: the store under the caller's tag, then the post under
  // a tag from the layer's own counter. The second call therefore moves on to X1 while the
  // caller's tag stays the same.
  EXPECT_EQ(Sent(), "A00000001 UID STORE 812 +FLAGS (\\Deleted)\r\nX0" + post);
  ASSERT_EQ(vqdc_IMAP_Telset_MarkDeleted("A00000001"), 0);
  EXPECT_EQ(Sent(), "A00000001 UID STORE 812 +FLAGS (\\Deleted)\r\nX1" + post);

  // A new login counts from X0 again.
  Reconnect(UnixPair());
  ASSERT_EQ(vqdc_IMAP_Telset_MarkDeleted("A00000001"), 0);
  EXPECT_EQ(Sent(), "A00000001 UID STORE 812 +FLAGS (\\Deleted)\r\nX0" + post);
}

TEST_F(WireTest, TheHangUpRecordGoesUnderTheCallersTag) {
  const TelsetCommand hangUp = vqdc_MakeTelsetCommand(TELSET_CMD_HANGUP, 0);
  // The caller gives only the tag; the record is built inside, and the message numbers are those
  // set at login.
  ASSERT_EQ(vqdc_IMAP_Telset_PostCommand("X0"), 0);
  EXPECT_EQ(Sent(), "X0 X_BRISKO_TELSET_POST_CMDS 812 3 1 " + Base64Of(&hangUp, 1) + "\r\n");
}

TEST_F(WireTest, ASendErrorAnswersTheErrorAndDisconnects) {
  // With the other end gone, the next write on the channel fails with EPIPE. By default such a
  // write would also raise SIGPIPE and end the process.
  close(pair_.peer);
  pair_.peer = -1;
  // No SIGPIPE: the process lives to see the result.
  EXPECT_EQ(vqdc_IMAP_Telset_Select("A00000001"), EPIPE);
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
  // The second try answers 1 and not EPIPE: the layer now counts as disconnected and does not
  // reach the socket.
  EXPECT_EQ(vqdc_IMAP_Telset_Select("A00000001"), 1);
}

// --- Records and base64 -------------------------------------------------------

TEST(TelsetRecord, OneRecordIs184Base64CharactersEndingInTwoPads) {
  const TelsetCommand record = vqdc_MakeTelsetCommand(TELSET_CMD_PLAY, 51230);
  // 136 bytes are 45 groups of three and one byte over, so 46 groups of four characters, 184 in
  // all. The last group carries a single byte, hence its two pads.
  std::vector<unsigned char> bytes(136);
  vqdc_TelsetCommandBytes(&record, 1, bytes.data());
  const unsigned char want[] = {31, 0};
  EXPECT_EQ(std::memcmp(bytes.data(), want, 2), 0);
  EXPECT_EQ(plat::Le32(bytes.data() + 132), 51230u);
  unsigned length = 0;
  char* text = vqdc_Base64Encode(bytes.data(), 136, &length);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(length, 184u);
  // The length is reported without the terminating null, and the text must have one to be usable
  // as a C string.
  EXPECT_EQ(std::strlen(text), 184u);
  EXPECT_EQ(std::string(text + 182), "==");
  vqdc_Base64Free(text);
}

TEST(TelsetBase64, EncodesTheStandardAlphabetWithPadding) {
  // The last input is the bits 111110 111111 111111 111110, values 62, 63, 63 and 62, which covers
  // both signs of the alphabet. Empty input gives an empty string, not null, and it is freed like
  // the others.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+"},
  };
  for (const auto& c : cases) {
    unsigned length = 99;
    char* text = vqdc_Base64Encode(c.first.data(), int(c.first.size()), &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), c.second) << c.first;
    EXPECT_EQ(length, c.second.size());
    vqdc_Base64Free(text);
  }
  unsigned length = 99;
  // A negative size is answered with null, and the length is still set, here from 99 to 0.
  EXPECT_EQ(vqdc_Base64Encode("x", -1, &length), nullptr);
  EXPECT_EQ(length, 0u);
}

TEST(TelsetBase64, DecodesLenientlyButRefusesAMisplacedPad) {
  // Characters outside the alphabet are skipped wherever they stand, while a pad is accepted only
  // as the third and fourth character of a group or as the fourth alone. In "Zg==", Z is 25 and g
  // is 32, so the one byte is 25 * 4 + 32 / 16 = 102, "f".
  struct Case {
    std::string text;
    unsigned length;  // 0: the whole text
    bool ok;
    std::string bytes;
  } cases[] = {
      {"Zm9v\r\nYmFy\r\n", 0, true, "foobar"},
      {"Zm 9v!*", 0, true, "foo"},
      {"Zg==", 0, true, "f"},
      {"Zm8=", 0, true, "fo"},
      {"Zg==Zm8=", 0, true, "ffo"},  // data after the pads are further groups
      {"Zm9vYmFy", 4, true, "foo"},  // only `length` characters
      {"Zg=x", 0, false, ""},        // a single "=" in the third place
      {"Zg=", 0, false, ""},         // ... with nothing after it
      {"Zg==", 3, false, ""},        // the second "=" lies outside the text
      {"Z===", 0, false, ""},        // "=" in the second place
      {"=AAA", 0, false, ""},        // "=" in the first place
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int n = -1;
    char* out = rfc822_base64_1(c.text.data(), c.length ? c.length : unsigned(c.text.size()), &n);
    if (!c.ok) {
      // A refused text yields no partial bytes: the result is null, the count is 0 and there is
      // nothing to free.
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(n, 0);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out, size_t(n)), c.bytes);
    vqdc_Base64Free(out);
  }
}

// --- Cutting ------------------------------------------------------------------

TEST(TelsetCut, TheTagIsCutAtTheFirstBlankAndKeptToNineCharacters) {
  // At most nine characters are copied, and the blank is one of them if it fits: "X0 OK" gives "X0
  // " with its blank, "A00000001 OK" gives the nine characters without it. The answer starts after
  // the blank even when the tag was shortened, so "ABCDEFGHIJK rest" goes on at 12. Without a
  // blank nothing is cut and the tag buffer is left alone.
  struct Case {
    std::string data;
    unsigned length;  // 0: the whole data
    std::string tag;  // "?" when untouched
    long rest;        // offset of the answer
  } cases[] = {
      {"A00000001 OK X\r\n", 0, "A00000001", 10},
      {"X0 OK\r\n", 0, "X0 ", 3},
      {"* 3 EXISTS\r\n", 0, "* ", 2},
      {"ABCDEFGHIJK rest", 0, "ABCDEFGHI", 12},
      {"NOBLANK\r\n", 0, "?", 0},
      {"AB CD", 2, "?", 0},  // the blank lies past the length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    char tag[10] = "?";
    const unsigned given = c.length ? c.length : unsigned(c.data.size());
    // Goes in as the size of the data and comes back as the size of what follows the tag.
    unsigned length = given;
    const char* rest = split_IMAP_tag(c.data.data(), &length, tag);
    EXPECT_EQ(rest - c.data.data(), c.rest);
    EXPECT_EQ(length, given - unsigned(c.rest));
    EXPECT_EQ(std::string(tag), c.tag);
  }
  unsigned length = 5;
  // Null data gives null back, here with no tag buffer either.
  EXPECT_EQ(split_IMAP_tag(nullptr, &length, nullptr), nullptr);
}

TEST(TelsetCut, TheNextLineFollowsTheFirstLineFeedWithinTheLength) {
  const std::string data = "a\r\nbc\r\n";
  unsigned length = unsigned(data.size());
  // The first line is "a", CR and LF, so the next begins at 3 and 7 - 3 = 4 bytes remain.
  const char* p = next_IMAP_line(data.data(), &length);
  EXPECT_EQ(p, data.data() + 3);
  EXPECT_EQ(length, 4u);
  p = next_IMAP_line(p, &length);
  // A line feed that ends the data still gives a pointer, one past the last byte, with length 0.
  // Callers must look at the length before reading.
  EXPECT_EQ(p, data.data() + data.size());
  EXPECT_EQ(length, 0u);
  // Only "a" and CR are within the length now. The line feed outside it does not count, so the
  // answer is null and the length keeps its value.
  length = 2;
  EXPECT_EQ(next_IMAP_line(data.data(), &length), nullptr);
  EXPECT_EQ(length, 2u);
}

// --- Receiving ------------------------------------------------------------------

class ReceiveTest : public WireTest {
 protected:
  struct Received {
    int rc = -99;
    std::string data;
    int more = 0;
    std::string tag;
  };
  // One call; *more goes in as `more`.
  Received Receive(int more = 0, unsigned size = TELSET_WIRE_RECEIVE_MAX,
                   long replyMs = TELSET_WAIT_SESSION_TIMEOUT, long idleMs = TELSET_WAIT_NO_LIMIT) {
    // Filled with 'x' so that a byte the receive failed to clear stands out. The check below stops
    // at 6600, the most one receive takes, even when the buffer is larger.
    std::vector<char> buffer(size, 'x');
    int received = -1;
    // A "?" that survives the call shows that no tag was cut.
    char tag[10] = "?";
    Received r;
    r.more = more;
    r.rc = get_IMAP_message(buffer.data(), size, &received, &r.more, tag, replyMs, idleMs);
    EXPECT_GE(received, 0);
    EXPECT_LE(size_t(received), buffer.size());
    if (received > 0) r.data.assign(buffer.data(), size_t(received));
    // The rest of the buffer is zero, once the receive began.
    if (r.rc != TELSET_WIRE_NOT_CONNECTED && r.rc != TELSET_WIRE_NO_BUFFER)
    for (size_t i = size_t(received > 0 ? received : 0); i < std::min<size_t>(size, 6600); ++i)
      if (buffer[i] != 0) {
        ADD_FAILURE() << "byte " << i << " not cleared";
        break;
      }
    r.tag = tag;
    return r;
  }
};

TEST_F(ReceiveTest, AReplyInSeveralChunksIsStoredWholeWithOneTagCut) {
  const std::vector<std::string> pieces = {"A00000001 OK_TA X_BRIS", "KO_STATUS 4 ", "51230\r\n"};
  // Receive blocks this thread until the reply is complete, so the pieces have to come from
  // another one.
  std::thread peer([&] {
    for (const std::string& p : pieces) {
      // Each piece only once the last was taken: separate receives.
      ASSERT_TRUE(plat_test::WaitUntil([&] { return Unread(pair_.channel) == 0; }));
      WriteAll(pair_.peer, p);
    }
  });
  const Received r = Receive();
  peer.join();
  EXPECT_EQ(r.rc, 0);
  // The pieces break inside a word, so they must be joined with nothing added or lost; only the
  // leading tag and its blank are gone.
  EXPECT_EQ(r.data, "OK_TA X_BRISKO_STATUS 4 51230\r\n");
  EXPECT_EQ(r.tag, "A00000001");
  EXPECT_EQ(r.more, 0);
}

TEST_F(ReceiveTest, AReplyLongerThanOneReceiveGoesOnWithoutAnotherTagCut) {
  // 13400 bytes: receives of 6600, 6600 and 200, the last ending the line.
  std::string reply = "A00000001 ";
  while (reply.size() < 6600) reply += "abc ";
  // Cut to exactly one receive, and not ending in CR LF, so the call has to report that the reply
  // goes on.
  reply.resize(6600);
  std::string second = "B0000002 ";  // looks like a tag, but continues the line
  while (second.size() < 6600) second += "def ";
  second.resize(6600);
  std::string third(198, 'g');
  third += "\r\n";
  WriteAll(pair_.peer, reply + second + third);

  Received r = Receive(0, 10000);  // capped to one receive
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.tag, "A00000001");
  // 6590 bytes: the 6600 received less the nine tag characters and the blank.
  EXPECT_EQ(r.data, reply.substr(10));
  EXPECT_EQ(r.more, 1);

  // Handing `more` back in marks this call as a continuation. With 0 instead, "B0000002 " would be
  // taken for a tag and lost from the data.
  r = Receive(r.more);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.tag, "?");
  EXPECT_EQ(r.data, second);
  EXPECT_EQ(r.more, 1);

  r = Receive(r.more);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.tag, "?");
  EXPECT_EQ(r.data, third);
  // The last 200 bytes end in CR LF, which closes the reply, and the next call may look for a tag
  // again.
  EXPECT_EQ(r.more, 0);
}

TEST_F(ReceiveTest, ACrLfSplitBetweenReceivesStillEndsTheReply) {
  // The second piece is a lone line feed, so the end can only be recognised from the bytes stored
  // so far, not from the newest piece by itself.
  std::thread peer([&] {
    WriteAll(pair_.peer, "X0 OK done\r");
    ASSERT_TRUE(plat_test::WaitUntil([&] { return Unread(pair_.channel) == 0; }));
    WriteAll(pair_.peer, "\n");
  });
  const Received r = Receive();
  peer.join();
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.data, "OK done\r\n");
  EXPECT_EQ(r.tag, "X0 ");
  EXPECT_EQ(r.more, 0);
}

TEST_F(ReceiveTest, APeerCloseAnswers3AndLeavesTheChannelDisconnected) {
  WriteAll(pair_.peer, "A00000001 OK_TA X_BRISKO");  // a reply cut short
  close(pair_.peer);
  pair_.peer = -1;
  const Received r = Receive();
  // An orderly close has its own answer, 3, apart from the errno values a failed connection gives.
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
  EXPECT_EQ(vqdc_IMAP_Telset_Select("A00000001"), 1);
  EXPECT_EQ(Receive().rc, TELSET_WIRE_NOT_CONNECTED);
}

TEST_F(ReceiveTest, NoBufferAnswers555) {
  int received = -1, more = 0;
  char tag[10];
  EXPECT_EQ(get_IMAP_message(nullptr, 100, &received, &more, tag), TELSET_WIRE_NO_BUFFER);
  EXPECT_EQ(received, 0);
  // A missing buffer is the caller's error, so the login stays up.
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 1);
}

TEST_F(ReceiveTest, ASilentPeerInsideAReplyEndsAtTheDeadline) {
  struct Case {
    const char* name;
    // In the second case nothing is sent, but `more` says a reply is under way. The reply limit
    // then applies from the start, and not the idle limit, which is unlimited here.
    std::string sent;  // before the silence
    int more;
  } cases[] = {
      {"a line begun", "A00000001 OK_TA X_BRISKO", 0},
      {"a reply going on from the last call", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The timeout of the case before has disconnected the layer.
    Reconnect(UnixPair());
    if (!c.sent.empty()) WriteAll(pair_.peer, c.sent);
    const auto start = std::chrono::steady_clock::now();
    const Received r = Receive(c.more, TELSET_WIRE_RECEIVE_MAX, 200);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.rc, ETIMEDOUT);
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    // Deliberately loose, so a slow machine passes while a wait that ignored the 200 ms still
    // fails.
    EXPECT_LT(waited, std::chrono::seconds(20));
    EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
  }
}

TEST_F(ReceiveTest, AnIdleLimitEndsTheWaitForAReplyToBegin) {
  // No byte arrives and `more` is 0, so no reply has begun and the 100 ms idle limit is the one
  // that counts.
  const Received r = Receive(0, TELSET_WIRE_RECEIVE_MAX, TELSET_WAIT_SESSION_TIMEOUT, 100);
  EXPECT_EQ(r.rc, ETIMEDOUT);
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
}

TEST_F(ReceiveTest, ADisconnectWakesAReceiverWaitingForTheServer) {
  // Both ways of disconnecting must wake the receiver, and each needs a connection of its own.
  for (int abort : {0, 1}) {
    SCOPED_TRACE(abort);
    Reconnect(TcpPair());
    std::atomic<int> rc{-99};
    std::atomic<pid_t> tid{0};
    std::thread receiver([&] {
      // InPoll needs the kernel's thread number, which std::thread does not give. With it the
      // disconnect is held back until the receiver really is blocked; an earlier one would only
      // test the check for a connection.
      tid = pid_t(syscall(SYS_gettid));
      rc = Receive().rc;
    });
    // The receiver waits in the kernel (no limit by default).
    ASSERT_TRUE(plat_test::WaitUntil([&] { return tid != 0 && InPoll(tid); }));
    vqdc_IMAP_Telset_Disconnect(abort);
    ASSERT_TRUE(plat_test::WaitUntil([&] { return rc != -99; }));
    receiver.join();
    // The same answer as for a close by the peer.
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
  }
}

TEST_F(ReceiveTest, AResetConnectionAnswersItsErrorNumber) {
  Reconnect(TcpPair());
  // Lingering switched on with a time of zero makes close drop the connection with a reset instead
  // of the orderly end that answers 3.
  linger hard{1, 0};  // close with a reset
  ASSERT_EQ(setsockopt(pair_.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  close(pair_.peer);
  pair_.peer = -1;
  EXPECT_EQ(Receive().rc, ECONNRESET);
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
}

TEST_F(WireTest, ASecondDisconnectOfOneLoginDoesNothing) {
  vqdc_IMAP_Telset_Disconnect(0);
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 0);
  // Marked connected by hand: no lock is ready, so nothing touches it.
  g_TelsetConnected = 1;
  vqdc_IMAP_Telset_Disconnect(0);
  // Still 1, so the second call returned before it changed anything.
  EXPECT_EQ(vqdc_IMAP_Telset_IsConnected(), 1);
  // Undone by hand, because the disconnect in TearDown would do nothing as well and leave the
  // layer marked connected.
  g_TelsetConnected = 0;
}

}  // namespace
