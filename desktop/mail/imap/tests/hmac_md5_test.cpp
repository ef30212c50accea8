/*
 * Checks the MD5, HMAC-MD5 and hex routines of mailauth against published vectors and against each
 * other. Digests are turned into upper-case hex before they are compared, so a mismatch prints as
 * readable text. The last test asks the dynamic linker which library owns the plain C name
 * hmac_md5, since the mail library brings a function of that name into the same process.
 */
#include "mail/imap/hmac_md5.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string Hex(const unsigned char* d, int n) {
  // Room for 64 bytes: two digits each make 128 characters, and the terminator takes the last
  // place.
  char out[129];
  mailauth::hex_encode(d, n, out);
  return out;
}

std::string Md5Hex(const std::string& text) {
  mailauth::Md5Context ctx;
  unsigned char digest[16];
  mailauth::Md5Init(&ctx);
  mailauth::Md5Update(&ctx, text.data(), text.size());
  mailauth::Md5Final(&ctx, digest);
  return Hex(digest, 16);
}

TEST(Md5, MeetsTheRfc1321Vectors) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.text), c.digest) << c.text;
}

TEST(Md5, UpdatesInPiecesGiveTheSameDigest) {
  std::string text(1000, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  // The steps lie on both sides of MD5's 64-byte block, so pieces leave the buffer part full,
  // exactly full or spilling into the next block. With 333 the last piece is a single byte, 1000 -
  // 3 * 333, which is why the length is cut with min.
  for (size_t step : {1u, 7u, 63u, 64u, 65u, 333u}) {
    mailauth::Md5Context ctx;
    mailauth::Md5Init(&ctx);
    for (size_t at = 0; at < text.size(); at += step)
      mailauth::Md5Update(&ctx, text.data() + at, std::min(step, text.size() - at));
    unsigned char digest[16];
    mailauth::Md5Final(&ctx, digest);
    EXPECT_EQ(Hex(digest, 16), Md5Hex(text)) << step;
  }
}

TEST(HmacMd5, MeetsTheRfc2202Vectors) {
  // k6 is longer than the 64-byte block, so HMAC must hash it down to 16 bytes first; the shorter
  // keys are padded as they stand.
  const std::string k1(16, '\x0b'), k3(16, '\xaa'), k5(16, '\x0c'), k6(80, '\xaa');
  std::string k4;
  for (int i = 1; i <= 25; ++i) k4 += char(i);
  const struct {
    std::string key, data;
    const char* digest;
  } cases[] = {
      {k1, "Hi There", "9294727A3638BB1C13F48EF8158BFC9D"},
      {"Jefe", "what do ya want for nothing?", "750C783E6AB0B503EAA86E310A5DB738"},
      {k3, std::string(50, '\xdd'), "56BE34521D144C88DBB8C733F0E8B3F6"},
      {k4, std::string(50, '\xcd'), "697EAF0ACA3A3AEA3A75164746FFAA79"},
      {k5, "Test With Truncation", "56461EF2342EDC00F9BAB995690EFD4C"},
      {k6, "Test Using Larger Than Block-Size Key - Hash Key First", "6B1AB7FE4BD7BF8F0B62E6CE61B9D0CD"},
      {k6, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6F630FAD67CDA0EE1FB1F562DB3AA53E"},
  };
  for (const auto& c : cases) {
    unsigned char digest[16];
    mailauth::hmac_md5(c.data.data(), int(c.data.size()), c.key.data(), int(c.key.size()), digest);
    EXPECT_EQ(Hex(digest, 16), c.digest) << c.data;
  }
}

TEST(HexHelpers, EncodeDecodeAndChallenge) {
  const unsigned char bytes[] = {0x0A, 0xFF};
  EXPECT_EQ(Hex(bytes, 2), "0AFF");
  EXPECT_EQ(Hex(bytes, 0), "");
  char out[8];
  mailauth::hex_decode("0aFf41", 6, out);
  // Comparing four bytes for three decoded ones also demands a terminator after them. The literal
  // is split so that A isn't read as one more hex digit.
  EXPECT_EQ(0, memcmp(out, "\x0a\xff" "A", 4));

  char challenge[mailauth::kChallengeSize];
  mailauth::make_challenge(challenge, "host.example.com", 0x1F, 0x2A);
  EXPECT_STREQ(challenge, "<1f.2a@host.example.com>");
  std::string longHost(400, 'h');
  mailauth::make_challenge(challenge, longHost.c_str(), 1, 2);
  // A host too long for the buffer is cut: the text must fill it exactly up to the terminator.
  EXPECT_EQ(strlen(challenge), mailauth::kChallengeSize - 1);

  char a[33], b[33];
  // The one-step form must give the same digits as hashing the finished challenge text.
  mailauth::hmac_md5_challenge_hex(a, "key", 3, 0x1F, 0x2A, "host.example.com");
  mailauth::hmac_md5_hex(b, "key", 3, "<1f.2a@host.example.com>");
  EXPECT_STREQ(a, b);
  EXPECT_EQ(strlen(a), 32u);
}

// Our routines sit in a namespace: the library's C symbol stays its own.
TEST(HmacMd5, LeavesTheLibrarysSymbolAlone) {
  void* sym = dlsym(RTLD_DEFAULT, "hmac_md5");
  ASSERT_NE(sym, nullptr);
  Dl_info info{};
  ASSERT_NE(dladdr(sym, &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("c-client"), std::string::npos) << info.dli_fname;
}

}  // namespace
