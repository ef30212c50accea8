/*
 * Pins the behaviour of KZss_PwdEncrypt, which turns a password into 8 bytes, and of the
 * KZSimcrypt and KZSimdecrypt pair, which turns 16-bit text into a block of 40 units and back.
 * Password tests use Value and Hex where the result alone matters, and call the function directly
 * where buffers, the error word or the reach of its reads matter. The Simcrypt fixture wraps the
 * pair in Encrypt and Decrypt.
 */
#include "kzss_e95.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <string>

namespace {

std::string Hex(const unsigned char* v, std::size_t n) {
  std::string s;
  char buf[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", v[i]);
    s += buf;
  }
  return s;
}

// Value of a password as hex; "refused" when the call refuses it.
std::string Value(std::string password) {
  unsigned char out[8] = {};
  short error = 0;
  // The password came by value, so the call works on a copy although it takes a non-const pointer.
  // For an empty string, &password[0] still points to a NUL.
  if (KZss_PwdEncrypt(&password[0], out, &error) != 1) return "refused";
  return Hex(out, sizeof out);
}

struct Golden {
  const char* password;
  const char* value;
};

// Computed outside this library by make_vectors.py (its own DES, checked
// against openssl's, with IP and IP^-1 around it). Rerun it to recompute.
const Golden kGolden[] = {
    {"1", "10CE5AE80D442280"},
    {"A", "3FF816A82F6B55B1"},
    {"1234", "6588B5AF1832724A"},
    {"0000", "325303758885414E"},
    {"1234567", "93D46193B7A55A88"},
    {"12345678", "BE2DF757063CA6DF"},
    {"123456789", "1AE24A2FCFABBD48"},
    {"secret", "D53DCB68A3AE7D8A"},
    {"        ", "BD365B3FF71C400B"},
    {"0123456789012345678901234567890", "9405C99293852306"},
    {"01234567890123456789012345678901", "6AF59AF72EDC8A9D"},
    {"0123456789012345678901234567890123456789", "6AF59AF72EDC8A9D"},
    {"\377\376\375\374\373\372\371\370\367\366\365\364\363\362\361\360", "B6D48F3F9F1A8D3D"},
    {"\200\200\200\200zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "090E13F654D04ECC"},
    {"\001", "5F9A2973E82704C9"},
};

// The 32-digit and 40-digit rows share one value because characters past the 32nd do not count;
// the 31-digit row differs. The octal escapes cover bytes outside ASCII and a control character.
TEST(PwdEncrypt, MatchesIndependentlyComputedValues) {
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.password);
    EXPECT_EQ(Value(g.password), g.value);
  }
}

TEST(PwdEncrypt, FoldRules) {
  // Short passwords are padded with spaces to the 8-byte block.
  EXPECT_EQ(Value("A"), Value("A       "));
  EXPECT_EQ(Value("1234567"), Value("1234567 "));
  // Bytes on the same fold position add up, so exchanging them changes nothing.
  EXPECT_EQ(Value("abcdefghijklmnop"), Value("ibcdefghajklmnop"));
  // The pair above exchanges indexes 0 and 8, which share fold position 0 (8 mod 8). Here indexes
  // 0 and 1 change places, so two sums differ.
  EXPECT_NE(Value("abcdefghijklmnop"), Value("bacdefghijklmnop"));
  // Only the first 32 characters count.
  const std::string p32 = "abcdefghijklmnopqrstuvwxyz012345";
  EXPECT_EQ(Value(p32 + "6789ABCD"), Value(p32));
  EXPECT_NE(Value(p32.substr(0, 31)), Value(p32));
}

TEST(PwdEncrypt, LeavesTheCallersPasswordWhole) {
  // Longer than the 32 characters that count, so a NUL written in place at index 32 would show in
  // the comparison below.
  char password[] = "0123456789012345678901234567890123456789";  // 40 characters
  unsigned char out[8];
  short error = 0;
  ASSERT_EQ(KZss_PwdEncrypt(password, out, &error), 1);
  EXPECT_STREQ(password, "0123456789012345678901234567890123456789");
  EXPECT_EQ(Hex(out, 8), "6AF59AF72EDC8A9D");
}

TEST(PwdEncrypt, ReadsNoFurtherThan32Characters) {
  // Exactly 32 bytes and no terminator: AddressSanitizer catches a read past.
  std::unique_ptr<char[]> password(new char[32]);
  std::memcpy(password.get(), "01234567890123456789012345678901", 32);
  unsigned char out[8];
  short error = 0;
  ASSERT_EQ(KZss_PwdEncrypt(password.get(), out, &error), 1);
  EXPECT_EQ(Hex(out, 8), "6AF59AF72EDC8A9D");
}

// A refusal returns 0, sets the error to 1 if a place for it was given, and leaves the output
// untouched. The last row makes sure an empty password is not reported through a null error
// pointer.
TEST(PwdEncrypt, RefusesMissingArgumentsAndEmptyPasswords) {
  char password[] = "1234";
  char empty[] = "";
  struct Case {
    const char* name;
    char* password;
    bool withOut;
    bool withError;
  };
  const Case cases[] = {
      {"null password", nullptr, true, true},
      {"null out", password, false, true},
      {"empty password", empty, true, true},
      {"null error", password, true, false},
      {"null error, empty password", empty, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char out[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    short error = 0;
    EXPECT_EQ(KZss_PwdEncrypt(c.password, c.withOut ? out : nullptr,
                              c.withError ? &error : nullptr),
              0);
    EXPECT_EQ(error, c.withError ? 1 : 0);
    EXPECT_EQ(Hex(out, 8), "AAAAAAAAAAAAAAAA");
  }
}

TEST(PwdEncrypt, SuccessLeavesErrorAlone) {
  char password[] = "1234";
  unsigned char out[8];
  short error = 77;
  ASSERT_EQ(KZss_PwdEncrypt(password, out, &error), 1);
  EXPECT_EQ(error, 77);
}

// ---------------------------------------------------------------------------

class Simcrypt : public ::testing::Test {
 protected:
  // A key inherited from the environment, or left by a test that stopped at a failed ASSERT, would
  // otherwise replace the default one.
  void SetUp() override { unsetenv("VQ_SIMCRYPT_KEY"); }
  void TearDown() override { unsetenv("VQ_SIMCRYPT_KEY"); }

  // Encrypts a copy of text; returns the 40 cipher units.
  static std::u16string Encrypt(const std::u16string& text, int* rc = nullptr) {
    // KZSimcrypt zeroes the text it encrypts, so it gets a copy and the caller can still compare
    // against the original.
    std::u16string plain = text;
    char16_t out[KZSS_SIM_CIPHER_UNITS + 4];
    std::fill(std::begin(out), std::end(out), u'#');
    const int r = KZSimcrypt(&plain[0], out);
    if (rc != nullptr) *rc = r;
    if (r != 0) return std::u16string();
    EXPECT_EQ(out[KZSS_SIM_CIPHER_UNITS - 1], 0);
    EXPECT_EQ(out[KZSS_SIM_CIPHER_UNITS], u'#') << "wrote past 40 units";
    // The explicit length keeps the zero unit at index 39 and would keep one inside the cipher
    // too.
    return std::u16string(out, KZSS_SIM_CIPHER_UNITS);
  }

  // cipher must be a full block as Encrypt returns it: KZSimdecrypt gets a pointer without a
  // length and cannot tell a short one.
  static std::u16string Decrypt(const std::u16string& cipher) {
    char16_t out[KZSS_SIM_CIPHER_UNITS];
    EXPECT_EQ(KZSimdecrypt(cipher.data(), out), 0);
    return std::u16string(out);
  }
};

TEST_F(Simcrypt, RoundTrips) {
  const std::u16string texts[] = {
      u"a",
      u"Tno~/d?S%U$7e5wV;8zHNO+.FEAK#`",  // 30 characters of the alphabet
      u"Pa55-w0rd!",
      u"caf\u00e9\u4e2d\uffff",  // outside the alphabet, codes above its length
  };
  for (const std::u16string& t : texts) EXPECT_EQ(Decrypt(Encrypt(t)), t);
}

TEST_F(Simcrypt, StarEndsTheText) { EXPECT_EQ(Decrypt(Encrypt(u"ab*cd")), u"ab"); }

TEST_F(Simcrypt, WipesThePlainText) {
  char16_t plain[] = u"secret";
  char16_t out[KZSS_SIM_CIPHER_UNITS];
  ASSERT_EQ(KZSimcrypt(plain, out), 0);
  for (char16_t ch : plain) EXPECT_EQ(ch, 0);
}

// One text gives varying ciphers, and each must still decrypt. Repeats are allowed, so two
// different results among the 16 are enough.
TEST_F(Simcrypt, StartValueVaries) {
  std::set<std::u16string> ciphers;
  for (int i = 0; i < 16; ++i) {
    const std::u16string c = Encrypt(u"same-text");
    EXPECT_EQ(Decrypt(c), u"same-text");
    ciphers.insert(c);
  }
  EXPECT_GT(ciphers.size(), 1u);
}

TEST_F(Simcrypt, Refusals) {
  int rc = 0;
  Encrypt(u"", &rc);
  EXPECT_EQ(rc, KZSS_SIM_ERROR);
  Encrypt(std::u16string(31, u'a'), &rc);
  EXPECT_EQ(rc, KZSS_SIM_ERROR);
  Encrypt(std::u16string(30, u'a'), &rc);
  EXPECT_EQ(rc, 0);

  char16_t plain[] = u"abc";
  char16_t out[KZSS_SIM_CIPHER_UNITS] = {};
  EXPECT_EQ(KZSimcrypt(nullptr, out), KZSS_SIM_ERROR);
  EXPECT_EQ(KZSimcrypt(plain, nullptr), KZSS_SIM_ERROR);
  EXPECT_EQ(std::u16string(plain), u"abc") << "a refused text stays";
  EXPECT_EQ(KZSimdecrypt(nullptr, out), KZSS_SIM_ERROR);
  EXPECT_EQ(KZSimdecrypt(out, nullptr), KZSS_SIM_ERROR);
}

// Thirty units is the longest text accepted, so a 31st that does not end the text settles the
// refusal. The array stops there, and AddressSanitizer would report a read of a 32nd.
TEST_F(Simcrypt, ReadsOnlyThirtyOneUnitsOfAnUnterminatedText) {
  std::unique_ptr<char16_t[]> plain(new char16_t[31]);
  std::fill(plain.get(), plain.get() + 31, u'x');
  char16_t out[KZSS_SIM_CIPHER_UNITS];
  EXPECT_EQ(KZSimcrypt(plain.get(), out), KZSS_SIM_ERROR);
}

TEST_F(Simcrypt, GarbageDecryptsToATerminatedText) {
  for (unsigned seed = 0; seed < 8; ++seed) {
    char16_t in[KZSS_SIM_CIPHER_UNITS];
    // Unsigned arithmetic wraps, so these blocks come out the same in each run and a failure can
    // be repeated.
    for (unsigned i = 0; i < KZSS_SIM_CIPHER_UNITS; ++i)
      in[i] = static_cast<char16_t>((i * 7919u + seed * 104729u) * 2654435761u >> 16);
    char16_t out[KZSS_SIM_CIPHER_UNITS];
    ASSERT_EQ(KZSimdecrypt(in, out), 0);
    // Building the string needs a NUL inside out; the bound puts it at index 38 at the latest.
    EXPECT_LE(std::u16string(out).size(), 38u);
  }
}

TEST_F(Simcrypt, KeyComesFromTheSetting) {
  const std::u16string t = u"hello";
  const std::u16string underDefault = Encrypt(t);

  setenv("VQ_SIMCRYPT_KEY", "abcdefghijklmnopqrstuvwxyzabcdefghijklmn", 1);
  const std::u16string underOther = Encrypt(t);
  EXPECT_EQ(Decrypt(underOther), t);
  // A wrong but well-formed key is not reported: decryption succeeds and yields a different text.
  EXPECT_NE(Decrypt(underDefault), t);

  setenv("VQ_SIMCRYPT_KEY", "tooshort", 1);
  int rc = 0;
  Encrypt(t, &rc);
  EXPECT_EQ(rc, KZSS_SIM_ERROR);
  char16_t out[KZSS_SIM_CIPHER_UNITS];
  EXPECT_EQ(KZSimdecrypt(underDefault.data(), out), KZSS_SIM_ERROR);
  // As long as the lower-case key above, 40 letters, but in capitals: this one is refused with an
  // error.
  setenv("VQ_SIMCRYPT_KEY", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMN", 1);
  EXPECT_EQ(KZSimdecrypt(underDefault.data(), out), KZSS_SIM_ERROR);

  unsetenv("VQ_SIMCRYPT_KEY");
  EXPECT_EQ(Decrypt(underDefault), t);
}

}  // namespace
