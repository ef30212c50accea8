// MD5 (RFC 1321), HMAC-MD5 (RFC 2104) and the hexadecimal helpers of the
// server's HMAC-MD5 logon. Kept in a namespace: the IMAP library exports C
// functions of similar names (md5_*, hmac_md5) that these must not replace.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mailauth {

struct Md5Context {
  uint32_t state[4];
  uint64_t bytes;  // message length so far
  unsigned char block[64];
};

void Md5Init(Md5Context* ctx);
void Md5Update(Md5Context* ctx, const void* data, size_t length);
// Writes the digest and wipes the context.
void Md5Final(Md5Context* ctx, unsigned char digest[16]);

// HMAC-MD5 of text under key; a key longer than 64 bytes is replaced by its
// MD5 digest first. Negative lengths count as 0.
void hmac_md5(const char* text, int textLength, const char* key, int keyLength,
              unsigned char digest[16]);

// 2 * count upper-case hexadecimal digits and a terminating zero.
void hex_encode(const unsigned char* data, int count, char* out);
// Pairs of hexadecimal digits (either case) of a text of count characters to
// count / 2 bytes followed by a zero byte. A pair that is not hexadecimal
// gives the byte 0.
void hex_decode(const char* text, int count, char* out);

constexpr size_t kChallengeSize = 260;
// "<%x.%x@%s>", at most 259 characters, always terminated.
void make_challenge(char out[kChallengeSize], const char* host, unsigned a, unsigned b);
// 32 upper-case hexadecimal digits and a zero (out needs 33 bytes).
void hmac_md5_challenge_hex(char* out, const char* key, int keyLength, unsigned a, unsigned b,
                            const char* host);
void hmac_md5_hex(char* out, const char* key, int keyLength, const char* text);

}  // namespace mailauth
