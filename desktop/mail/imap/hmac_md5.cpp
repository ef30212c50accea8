/*
 * Computes MD5 and HMAC-MD5 and converts between bytes and hexadecimal text. Data flows through
 * Md5Init, any number of Md5Update calls and one Md5Final, with Md5Context carrying the state and
 * the unfinished block between them. hmac_md5 runs that sequence twice, and the _hex functions
 * wrap it for text challenges. Key material and intermediate digests are wiped before hmac_md5
 * returns.
 */
#include "hmac_md5.h"

#include <cstdio>
#include <cstring>

#include "platform/protect.h"

namespace mailauth {
namespace {

// Indexed by the step number in Transform, as is kShift; the order of both tables is part of the
// algorithm.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};
constexpr unsigned kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// n must be 1 to 31, since a shift by 32 is undefined for a 32-bit value; kShift stays within 4 to
// 23.
uint32_t Rotate(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

void Transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Words are built byte by byte, lowest first, so the result does not depend on the machine's
    // byte order or on the alignment of block.
    m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
           uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (unsigned i = 0; i < 64; ++i) {
    uint32_t f;
    unsigned g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // Each group of 16 steps visits all 16 words in its own order: here 1, 6, 11 and so on, in
      // the next group 5, 8, 11, in the last 0, 7, 14.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    // d is saved first because the shifts below overwrite it before it becomes the new a. The new
    // b still needs the old a, so a is assigned last.
    uint32_t next = d;
    d = c;
    c = b;
    b = b + Rotate(a + f + kSine[i] + m[g], kShift[i]);
    a = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  memset(m, 0, sizeof m);
}

void Md5(const void* data, size_t length, unsigned char digest[16]) {
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, data, length);
  Md5Final(&ctx, digest);
}

}  // namespace

void Md5Init(Md5Context* ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->bytes = 0;
}

void Md5Update(Md5Context* ctx, const void* data, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // The fill level of block is not stored but derived from the total, so it must be read before
  // bytes grows.
  size_t used = ctx->bytes % 64;
  ctx->bytes += length;
  if (used) {
    // Tops up a partial block first. With 60 bytes waiting and 10 new ones, 4 complete the block
    // and the other 6 are stored at its start by the last line.
    size_t take = 64 - used < length ? 64 - used : length;
    memcpy(ctx->block + used, p, take);
    p += take;
    length -= take;
    if (used + take < 64) return;
    Transform(ctx->state, ctx->block);
  }
  // Whole blocks are hashed straight from the caller's memory without passing through ctx->block.
  for (; length >= 64; p += 64, length -= 64) Transform(ctx->state, p);
  if (length) memcpy(ctx->block, p, length);
}

void Md5Final(Md5Context* ctx, unsigned char digest[16]) {
  // Taken before padding, because Md5Update counts the padding bytes too.
  uint64_t bits = ctx->bytes * 8;
  unsigned char pad[72] = {0x80};
  size_t used = ctx->bytes % 64;
  // Padding ends 8 bytes short of a block boundary to leave room for the length. With 3 bytes used
  // it adds 53; with 60 used there is no room left, so 60 more run into a second block. The
  // longest case is 64, at 56 used.
  size_t padLength = used < 56 ? 56 - used : 120 - used;
  Md5Update(ctx, pad, padLength);
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (8 * i));
  Md5Update(ctx, length, 8);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(ctx->state[i] >> (8 * j));
  plat::WipeSecret(ctx, sizeof *ctx);
}

void hmac_md5(const char* text, int textLength, const char* key, int keyLength,
              unsigned char digest[16]) {
  unsigned char k[64] = {0};
  size_t kl = keyLength > 0 ? size_t(keyLength) : 0;
  size_t tl = textLength > 0 ? size_t(textLength) : 0;
  // A digest fills only the first 16 bytes of k; the rest stays zero, as HMAC requires of a short
  // key. A key of exactly 64 bytes is copied as it is.
  if (kl > 64) Md5(key, kl, k);
  else if (kl) memcpy(k, key, kl);
  unsigned char pad[64];
  Md5Context ctx;
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  Md5Init(&ctx);
  Md5Update(&ctx, pad, 64);
  if (tl) Md5Update(&ctx, text, tl);
  unsigned char inner[16];
  Md5Final(&ctx, inner);
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  // The context was wiped by Md5Final, so it has to be initialised again for the outer pass.
  Md5Init(&ctx);
  Md5Update(&ctx, pad, 64);
  Md5Update(&ctx, inner, 16);
  Md5Final(&ctx, digest);
  plat::WipeSecret(k, sizeof k);
  plat::WipeSecret(pad, sizeof pad);
  plat::WipeSecret(inner, sizeof inner);
}

void hex_encode(const unsigned char* data, int count, char* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < count; ++i) {
    *out++ = kDigits[data[i] >> 4];
    *out++ = kDigits[data[i] & 15];
  }
  *out = 0;
}

void hex_decode(const char* text, int count, char* out) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An odd last character is ignored: "abc" with count 3 gives the single byte 0xAB.
  for (int i = 0; i + 1 < count; i += 2) {
    // One bad digit spoils its whole pair, so "4g" gives 0 and the following pairs keep their
    // positions.
    int hi = value(text[i]), lo = value(text[i + 1]);
    *out++ = static_cast<char>(hi < 0 || lo < 0 ? 0 : hi * 16 + lo);
  }
  *out = 0;
}

void make_challenge(char out[kChallengeSize], const char* host, unsigned a, unsigned b) {
  // A null host is written as empty. A long one is cut at the buffer's end, which also drops the
  // closing "@...>" bracket; 255, 16 and "h" give "<ff.10@h>".
  snprintf(out, kChallengeSize, "<%x.%x@%s>", a, b, host ? host : "");
}

void hmac_md5_challenge_hex(char* out, const char* key, int keyLength, unsigned a, unsigned b,
                            const char* host) {
  char challenge[kChallengeSize];
  make_challenge(challenge, host, a, b);
  hmac_md5_hex(out, key, keyLength, challenge);
}

void hmac_md5_hex(char* out, const char* key, int keyLength, const char* text) {
  unsigned char digest[16];
  // The text ends at its first zero byte, while the key has an explicit length and may contain
  // zeros. Note that hmac_md5 takes the text before the key, the reverse of this function.
  hmac_md5(text, static_cast<int>(strlen(text)), key, keyLength, digest);
  hex_encode(digest, 16, out);
}

}  // namespace mailauth
