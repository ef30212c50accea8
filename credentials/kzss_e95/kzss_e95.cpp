// Password value (fold + DES without IP/IP^-1) and the wide-text cipher.
#include "kzss_e95.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

namespace {

// ---------------------------------------------------------------------------
// DES tables, FIPS 46 bit numbering (bit 1 = most significant).

constexpr std::uint8_t kPC1[56] = {
    57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
    35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
    46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

// Picks 48 of the 56 bits of the joined halves C and D, so entries 1 to 28 come from C and 29 to
// 56 from D.
constexpr std::uint8_t kPC2[48] = {
    14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
    26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
    51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The sixteen shifts add up to 28, the width of each key half, so C and D are back at their
// starting values after the last round.
constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

constexpr std::uint8_t kE[48] = {
    32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
    12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
    22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};

constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// Each box is four rows of 16 values, read as row * 16 + col. The line breaks here do not fall on
// row ends, so count entries rather than lines when checking a value.
constexpr std::uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7,  0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6, 13},
    {15, 1,  8,  14, 6,  11, 3, 4,  9,  7,  2,  13, 12, 0, 5,  10, 3, 13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6, 9,  11, 5,  0,  14, 7,  11, 10, 4, 13, 1,  5, 8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4,  2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7,  0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8, 11, 5, 6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4, 7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9, 12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2, 7,  12,
     9,  5,  6,  1,  13, 14, 0, 11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0, 4,  10,
     1,  13, 11, 6,  4,  3,  2, 12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9, 7,  5,  10, 6, 1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2, 15, 8,  6,  1, 4,  11, 13, 12, 3, 7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8, 1,  4,  10, 7, 9,  5,  0,  15, 14, 2, 3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3,  14, 5,  0, 12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5, 6,  11, 0,  14, 9,  2,  7,  11, 4,  1, 9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8, 2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9, 0,  3,  5,  6,  11}};

// Output bit i (1-based from the top of an n-bit field) = input bit table[i]
// of an inBits-wide field.
template <std::size_t N>
std::uint64_t Permute(std::uint64_t in, unsigned inBits, const std::uint8_t (&table)[N]) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < N; ++i) {
    // Table entry 1 means the top bit of the inBits-wide field, hence the shift by inBits -
    // table[i]. With inBits 32, entry 32 shifts by 0 and takes the lowest bit. A wrong inBits
    // would silently select other bits.
    out = (out << 1) | ((in >> (inBits - table[i])) & 1u);
  }
  return out;
}

std::uint32_t Feistel(std::uint32_t r, std::uint64_t subkey) {
  const std::uint64_t x = Permute(r, 32, kE) ^ subkey;
  std::uint32_t s = 0;
  for (int i = 0; i < 8; ++i) {
    // Takes the 48 bits in groups of six from the top, with shifts 42, 36 and so on down to 0.
    const unsigned six = static_cast<unsigned>(x >> (42 - 6 * i)) & 0x3Fu;
    // The outer two bits of the group choose the row and the inner four the column. For 011011
    // that is row 1, column 13, entry 29, which in the first box is 5.
    const unsigned row = ((six >> 4) & 2u) | (six & 1u);
    const unsigned col = (six >> 1) & 0xFu;
    s = (s << 4) | kS[i][row * 16 + col];
  }
  return static_cast<std::uint32_t>(Permute(s, 32, kP));
}

// DES rounds on a block that goes straight into L0/R0 and comes out as R16 L16.
std::uint64_t DesNoPermutation(std::uint64_t block, std::uint64_t key) {
  // kPC1 contains no multiple of 8, so the lowest bit of each key byte has no effect on the
  // subkeys.
  const std::uint64_t cd = Permute(key, 64, kPC1);
  std::uint32_t c = static_cast<std::uint32_t>(cd >> 28) & 0x0FFFFFFFu;
  std::uint32_t d = static_cast<std::uint32_t>(cd) & 0x0FFFFFFFu;
  std::uint32_t l = static_cast<std::uint32_t>(block >> 32);
  std::uint32_t r = static_cast<std::uint32_t>(block);
  for (unsigned shift : kShifts) {
    // Rotates within 28 bits; the mask drops what the left shift pushes above them. The rotation
    // builds on the previous round's halves, so the rounds must run in order.
    c = ((c << shift) | (c >> (28 - shift))) & 0x0FFFFFFFu;
    d = ((d << shift) | (d >> (28 - shift))) & 0x0FFFFFFFu;
    const std::uint64_t subkey = Permute((static_cast<std::uint64_t>(c) << 28) | d, 56, kPC2);
    const std::uint32_t next = l ^ Feistel(r, subkey);
    l = r;
    r = next;
  }
  // After the loop r holds R16 and l holds L16. R16 goes on top because the halves are exchanged
  // at the end.
  return (static_cast<std::uint64_t>(r) << 32) | l;
}

// ---------------------------------------------------------------------------
// Wide-text cipher constants. Any key of alphabet characters and any order of
// the alphabet work, so long as both directions use the same.

constexpr char16_t kAlphabet[] =
    u"Tno~/d?S%U$7e5wV;8zHNO+.FEAK#`,)mjG[IX=1Rf:y@L6-Q0{Prvk4x(]Y|Bct>M9s_&Wg3i^<bu2hpDaZlq!*C}J";
constexpr unsigned kAlphabetLength = sizeof(kAlphabet) / sizeof(kAlphabet[0]) - 1;
// The length is also the limit by which decryption tells an alphabet position from a raw character
// code.
static_assert(kAlphabetLength == 91, "alphabet of 91 characters");

constexpr char kDefaultKey[] = "olcgmzrhluwfzjgizqlfickwwtcbjmmkyhbaagpp";
constexpr unsigned kKeyLength = 40;
static_assert(sizeof(kDefaultKey) - 1 == kKeyLength, "key of 40 characters");

// Must not exceed kKeyLength, since each text unit uses the key position with its own index.
constexpr unsigned kTextUnits = 38;  // padded text, before the carry and the 0
constexpr char16_t kPad = u'*';

int AlphabetIndex(char16_t ch) {
  for (unsigned i = 0; i < kAlphabetLength; ++i) {
    if (kAlphabet[i] == ch) return static_cast<int>(i);
  }
  return -1;
}

// Alphabet positions of the key characters; false when the key setting is
// there but is not 40 lower-case letters.
bool KeyPositions(std::uint16_t (&pos)[kKeyLength]) {
  const char* key = std::getenv("VQ_SIMCRYPT_KEY");
  // The default stands in just for an unset variable. A set but empty or malformed one makes both
  // cipher functions return KZSS_SIM_ERROR. The variable is read on each call, so it must stay the
  // same between encrypting and decrypting.
  if (key == nullptr) key = kDefaultKey;
  if (std::strlen(key) != kKeyLength) return false;
  for (unsigned i = 0; i < kKeyLength; ++i) {
    if (key[i] < 'a' || key[i] > 'z') return false;
    // The range check above leaves a to z, all of which are in the alphabet, so -1 cannot be
    // stored here. A changed alphabet must keep all 26 letters.
    pos[i] = static_cast<std::uint16_t>(AlphabetIndex(static_cast<char16_t>(key[i])));
  }
  return true;
}

// Start carry in 0..32767. Own generator, so the host program's rand()
// sequence is left alone.
std::uint16_t StartCarry() {
  static std::mutex lock;
  static std::minstd_rand gen{std::random_device{}()};
  // Each draw changes the generator's state, so concurrent callers take turns.
  std::lock_guard<std::mutex> hold(lock);
  return static_cast<std::uint16_t>(gen() & 0x7FFFu);
}

}  // namespace

extern "C" {

// Returns 1 on success and 0 on bad arguments, whereas the two wide-text functions return 0 on
// success. *error is set to 1 on failure and left untouched on success, so the caller must clear
// it beforehand.
KZSS_E95_API int KZss_PwdEncrypt(char* password, unsigned char out[8], short* error) {
  if (password == nullptr || out == nullptr || error == nullptr || password[0] == '\0') {
    if (error != nullptr) *error = 1;
    return 0;
  }
  // Only the first 32 characters count. The caller's buffer is read, not cut:
  // callers keep using their password after this call.
  const std::size_t length = strnlen(password, KZSS_PWD_MAX_LENGTH);

  unsigned char folded[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  for (std::size_t j = 0; j < 8 && j < length; ++j) {
    unsigned sum = 0;
    // Adds up every eighth character, modulo 256. For "abcdefghi" the first byte is 'a' + 'i' = 97
    // + 105 = 202 and the second is just 'b'. Places past the end of a short password keep their
    // space.
    for (std::size_t i = j; i < length; i += 8) sum += static_cast<unsigned char>(password[i]);
    folded[j] = static_cast<unsigned char>(sum & 0xFFu);
  }

  std::uint64_t block = 0;
  for (unsigned char b : folded) block = (block << 8) | b;
  // The folded password serves as both the data block and the key.
  const std::uint64_t value = DesNoPermutation(block, block);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (56 - 8 * i));
  return 1;
}

// On success the text in plain is overwritten with zeros; on error it is left as it was. The
// buffers must not overlap, because that wipe comes after the result is written. out needs room
// for KZSS_SIM_CIPHER_UNITS units.
KZSS_E95_API int KZSimcrypt(char16_t* plain, char16_t* out) {
  if (plain == nullptr || out == nullptr) return KZSS_SIM_ERROR;
  unsigned length = 0;
  while (length <= KZSS_SIM_MAX_PLAIN && plain[length] != 0) ++length;
  if (length == 0 || length > KZSS_SIM_MAX_PLAIN) return KZSS_SIM_ERROR;
  std::uint16_t key[kKeyLength];
  if (!KeyPositions(key)) return KZSS_SIM_ERROR;

  char16_t cipher[KZSS_SIM_CIPHER_UNITS];
  std::uint16_t carry = StartCarry();
  for (unsigned i = 0; i < kTextUnits; ++i) {
    const char16_t ch = i < length ? plain[i] : kPad;
    const int index = AlphabetIndex(ch);
    const std::uint16_t c = index >= 0 ? static_cast<std::uint16_t>(index) : ch;
    // The carry takes in the key and the character before it is added to the character again, all
    // modulo 65536. With key position 2, c = 87 and carry 100, the new carry is 189 and the cipher
    // unit 276.
    carry = static_cast<std::uint16_t>(key[i] + c + carry);
    cipher[i] = static_cast<char16_t>(static_cast<std::uint16_t>(c + carry));
  }
  // The final carry travels with the text because decryption starts from it; the random start
  // carry is not needed there.
  cipher[kTextUnits] = carry;
  cipher[kTextUnits + 1] = 0;
  std::memcpy(out, cipher, sizeof cipher);
  std::memset(plain, 0, length * sizeof(char16_t));
  return 0;
}

KZSS_E95_API int KZSimdecrypt(const char16_t* in, char16_t* out) {
  if (in == nullptr || out == nullptr) return KZSS_SIM_ERROR;
  std::uint16_t key[kKeyLength];
  if (!KeyPositions(key)) return KZSS_SIM_ERROR;

  char16_t text[kTextUnits + 1];
  // Read from its fixed place, not by searching for the closing 0.
  std::uint16_t carry = in[kTextUnits];
  // Runs from the last unit to the first, since each step recovers the carry that the unit before
  // it needs.
  for (unsigned n = kTextUnits; n-- > 0;) {
    const std::uint16_t c = static_cast<std::uint16_t>(in[n] - carry);
    // Values from 91 up cannot be alphabet positions, so they are taken as the character code
    // itself.
    text[n] = c < kAlphabetLength ? kAlphabet[c] : c;
    // Undoes one encryption step: 276 - 189 gives c = 87, then 189 - 87 - 2 gives back the earlier
    // carry 100.
    carry = static_cast<std::uint16_t>(carry - c - key[n]);
  }
  unsigned end = 0;
  while (end < kTextUnits && text[end] != kPad) ++end;
  // The first pad character ends the text. Without one, end is 38, which is why text has one unit
  // more than kTextUnits.
  text[end] = 0;
  std::memcpy(out, text, (end + 1) * sizeof(char16_t));
  return 0;
}

}  // extern "C"
