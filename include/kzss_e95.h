/* Password encryption library kzss_e95.
 *
 * KZss_PwdEncrypt derives the 8-byte value of a mailbox password that the
 * client and the messaging server both compute: it keys the HMAC-MD5 logon
 * and carries old and new password in the password change.
 *
 * KZSimcrypt / KZSimdecrypt are a reversible text cipher over 16-bit code
 * units (Windows wide characters; char16_t here so the cipher text keeps its
 * 40-unit, 80-byte form). Plain functions with C linkage, no state; callable
 * from any thread. */
#ifndef KZSS_E95_H
#define KZSS_E95_H

#if defined(KZSS_E95_BUILDING)
#define KZSS_E95_API __attribute__((visibility("default")))
#else
#define KZSS_E95_API
#endif

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

enum {
  KZSS_PWD_VALUE_SIZE = 8,   /* bytes written by KZss_PwdEncrypt */
  KZSS_PWD_MAX_LENGTH = 32,  /* password characters that count */
  KZSS_SIM_CIPHER_UNITS = 40, /* code units of a KZSimcrypt cipher text */
  KZSS_SIM_MAX_PLAIN = 30,   /* longest plain text KZSimcrypt takes */
  KZSS_SIM_ERROR = 40800
};

/* Writes the 8 raw bytes of the password's value to out and returns 1.
 * Returns 0 and sets *error to 1 (when error is not null) when password, out
 * or error is null or the password is empty; *error is left alone on
 * success. Only the first 32 characters count; the password is read up to
 * its terminator or 32 characters, whichever comes first, and is never
 * written. */
KZSS_E95_API int KZss_PwdEncrypt(char* password, unsigned char out[8], short* error);

/* Encrypts a plain text of 1 to 30 code units into 40 code units at out
 * (38 cipher units, the final carry, a terminating 0), then overwrites the
 * plain text with zeros. Returns 0, or KZSS_SIM_ERROR for a null argument, an
 * empty or over-long plain text, or a malformed key setting.
 *
 * The key comes from the environment variable VQ_SIMCRYPT_KEY (40 lower-case
 * letters) when it is set, else from the library's default. */
KZSS_E95_API int KZSimcrypt(char16_t* plain, char16_t* out);

/* Decrypts 40 code units from in into out (room for at least 40 units): the
 * plain text, cut at its first '*' and zero-terminated. Returns 0, or
 * KZSS_SIM_ERROR for a null argument or a malformed key setting. */
KZSS_E95_API int KZSimdecrypt(const char16_t* in, char16_t* out);

#ifdef __cplusplus
}
#endif

#endif /* KZSS_E95_H */
