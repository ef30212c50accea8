/*
 * Checks the Base64 encoder and decoder against published vectors, against each other over many
 * lengths and line widths, and against damaged input. Nearly all decoding goes through one helper
 * that turns the output bytes into a string, so a refused text is expected to come back as ""
 * together with a false result. The tests share no state beyond the constant vector table.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The output starts with three stale bytes, so a decoder that appended, or left them there on
// failure, would be caught. The result is dropped unless the caller passes ok.
std::string Decode(const std::string& text, bool* ok = nullptr) {
  std::vector<unsigned char> out{1, 2, 3};  // must be replaced
  bool result = plat::Base64Decode(text.data(), text.size(), &out);
  if (ok) *ok = result;
  return std::string(out.begin(), out.end());
}

struct Vector {
  const char* plain;
  const char* coded;
};

// RFC 4648, section 10.
const Vector kRfcVectors[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, RfcVectorsBothWays) {
  for (const auto& v : kRfcVectors) {
    std::string plain = v.plain;
    EXPECT_EQ(plat::Base64Encode(plain.data(), plain.size()), v.coded) << plain;
    bool ok = false;
    EXPECT_EQ(Decode(v.coded, &ok), plain) << v.coded;
    EXPECT_TRUE(ok) << v.coded;
  }
}

TEST(Base64, EveryByteValueRoundTripsAtEveryTailLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  // The lengths leave remainders 1, 2, 0 and 1 when divided by 3, which covers both kinds of
  // padding and none. For 253 bytes the size is 4 * (255 / 3) = 340.
  for (size_t n : {253u, 254u, 255u, 256u}) {
    std::string text = plat::Base64Encode(all.data(), n);
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
    EXPECT_EQ(Decode(text), all.substr(0, n));
  }
  // The bits 111110 111111 1111 give indexes 62, 63 and, filled with two zero bits, 60: the two
  // symbols of the alphabet and '8'.
  EXPECT_EQ(plat::Base64Encode("\xfb\xff", 2), "+/8=");
}

TEST(Base64, LinesOfSixtyEndedByCrLf) {
  std::string data(46, 'x');
  // 45 bytes make exactly 60 characters, so the full line gets one break and no empty line
  // follows. One byte more adds a second line of four characters.
  std::string one = plat::Base64Encode(data.data(), 45, 60);
  ASSERT_EQ(one.size(), 62u);
  EXPECT_EQ(one.substr(60), "\r\n");
  EXPECT_EQ(one.substr(0, 60), plat::Base64Encode(data.data(), 45));

  std::string two = plat::Base64Encode(data.data(), 46, 60);
  ASSERT_EQ(two.size(), 60u + 2 + 4 + 2);
  EXPECT_EQ(two.substr(60, 2), "\r\n");
  EXPECT_EQ(two.substr(62), "eA==\r\n");
  EXPECT_EQ(Decode(two), data);
  EXPECT_EQ(plat::Base64Encode(data.data(), 0, 60), "");
}

TEST(Base64, DecoderSkipsCharactersOutsideTheAlphabet) {
  EXPECT_EQ(Decode("Zm9v\r\nYm\tFy \r\n"), "foobar");
  EXPECT_EQ(Decode("Z*m-9.v"), "foo");
  // Padding ends a group; what follows is decoded as further groups.
  EXPECT_EQ(Decode("Zg==Zm8="), "ffo");
  // An unfinished group keeps its whole bytes only.
  EXPECT_EQ(Decode("Zm9vYg"), "foob");
  // A lone fifth character carries six bits, too few for a byte, so it adds nothing.
  EXPECT_EQ(Decode("Zm9vY"), "foo");
}

TEST(Base64, LineBreaksMayStandInsidePadding) {
  EXPECT_EQ(Decode("Zg=\r\n="), "f");
  EXPECT_EQ(Decode("Zg=\n=\r\n"), "f");
  EXPECT_EQ(Decode("Zg=\r\n\r\n=Zm8="), "ffo");
}

// Every line length cuts the text somewhere else, padding included; the
// decoder takes back whatever the encoder made.
TEST(Base64, EveryLineLengthRoundTrips) {
  std::string data;
  for (int i = 0; i < 100; ++i) data.push_back(char(i * 89 + 7));
  for (size_t line = 1; line <= 80; ++line) {
    for (size_t n = 0; n <= data.size(); ++n) {
      const std::string text = plat::Base64Encode(data.data(), n, line);
      const std::string flat = plat::Base64Encode(data.data(), n);
      // Lines of `line` characters, the last one possibly shorter, each
      // ended by CR LF.
      std::string joined;
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << line << " " << n;
        ASSERT_LE(end - at, line) << line << " " << n;
        if (end + 2 < text.size()) {
          // Only the last line may be short; any earlier one must be filled completely.
          ASSERT_EQ(end - at, line) << line << " " << n;
        }
        joined += text.substr(at, end - at);
        at = end + 2;
      }
      EXPECT_EQ(joined, flat) << line << " " << n;
      bool ok = false;
      EXPECT_EQ(Decode(text, &ok), data.substr(0, n)) << line << " " << n;
      EXPECT_TRUE(ok) << line << " " << n;
    }
  }
}

TEST(Base64, MisplacedPaddingIsRefused) {
  // Padding is refused before two characters of a group, after a complete group, or when a needed
  // second '=' is missing. Between two '=' only line breaks may stand, so "Zg=*=" and "Zg= =" fail
  // too.
  for (const char* text : {"=", "Zm9v=", "Z=", "Zg=", "Zg=A", "Zm9=Zg=x", "Zg=\r\n", "Zg=\r\nA",
                           "Zg=\r\n\r\nx=", "Zg=*=", "Zg= ="}) {
    bool ok = true;
    EXPECT_EQ(Decode(text, &ok), "") << text;
    EXPECT_FALSE(ok) << text;
  }
}

TEST(Base64, NullArguments) {
  std::vector<unsigned char> out;
  EXPECT_TRUE(plat::Base64Decode(nullptr, 0, &out));
  EXPECT_FALSE(plat::Base64Decode("Zg==", 4, nullptr));
  // A null pointer with a nonzero length encodes to nothing instead of being read.
  EXPECT_EQ(plat::Base64Encode(nullptr, 3), "");
}

}  // namespace
