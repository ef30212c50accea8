// The server's own logon mechanism X_BRISKO_HMAC_MD5: CRAM-MD5 (RFC 2195)
// keyed with the 8-byte password value instead of the password, digest in
// upper-case hexadecimal.
#include <climits>
#include <cstring>
#include <string>

#include "hmac_md5.h"
#include "kzss_e95.h"
#include "mail/imap/mail_callbacks.h"
#include "platform/protect.h"
#include "vqtrace.h"

#include <c-client/c-client.h>

namespace {

constexpr size_t kMaxUserAndSpace = 68;  // the reply stays within 100 characters

long auth_hmac_md5_client(authchallenge_t challenger, authrespond_t responder, char*, NETMBX* mb,
                          void* stream, unsigned long* trial, char* user) {
  mailimap::Trace("imap: CRAM-MD5 Authentication", kTraceBlack);
  char password[MAILTMPLEN] = {0};
  mm_login(mb, user, password, *trial);
  // An empty password has no value; the all-zero key gets the logon refused
  // by the server rather than not asked at all.
  unsigned char key[KZSS_PWD_VALUE_SIZE] = {0};
  short error = 0;
  if (!KZss_PwdEncrypt(password, key, &error)) memset(key, 0, sizeof key);
  plat::WipeSecret(password, sizeof password);

  unsigned long length = 0;
  void* challenge = (*challenger)(stream, &length);
  if (!challenge) {
    plat::WipeSecret(key, sizeof key);
    ++*trial;
    return 1;  // the server's tagged reply decides
  }
  unsigned char digest[16];
  mailauth::hmac_md5(static_cast<const char*>(challenge), length > INT_MAX ? INT_MAX : int(length),
                     reinterpret_cast<const char*>(key), sizeof key, digest);
  plat::WipeSecret(key, sizeof key);
  fs_give(&challenge);

  size_t userLength = strlen(user);
  if (userLength + 1 > kMaxUserAndSpace) {
    plat::WipeSecret(digest, sizeof digest);
    (*responder)(stream, nullptr, 0);
    *trial = 0;
    return 1;
  }
  char reply[kMaxUserAndSpace + 33];
  memcpy(reply, user, userLength);
  reply[userLength] = ' ';
  mailauth::hex_encode(digest, 16, reply + userLength + 1);
  plat::WipeSecret(digest, sizeof digest);
  (*responder)(stream, reply, userLength + 33);
  plat::WipeSecret(reply, sizeof reply);

  if ((challenge = (*challenger)(stream, &length))) {
    fs_give(&challenge);
    *trial = 0;  // a second challenge: no retry
    return 0;
  }
  ++*trial;
  return 1;
}

}  // namespace

AUTHENTICATOR g_hmacAuthenticator = {
    AU_SECURE, const_cast<char*>("X_BRISKO_HMAC_MD5"), nullptr, auth_hmac_md5_client, nullptr,
    nullptr};
