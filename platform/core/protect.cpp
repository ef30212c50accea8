/*
 * Encrypts and decrypts secrets in place with AES-256-GCM, using one key file per scope that is
 * made on first use. ProtectText and UnprotectText pack seal and data into one buffer, call
 * SealInPlace or OpenInPlace on it, and carry the bytes as prefixed Base64. Those two load the
 * scope's key and hand the work to Crypt. Sealed data opens only while the same key file exists,
 * so losing or replacing that file makes it unreadable.
 */
#include "platform/protect.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/base64.h"
#include "platform/paths.h"
#include "platform/tempfile.h"

namespace plat {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The seal is the nonce followed by the tag, 12 + 16 = 28 bytes. Crypt splits it at kNonceSize, so
// a change to either size or to the order makes stored secrets unreadable.
static_assert(kNonceSize + kTagSize == kSealSize, "seal layout");
constexpr char kTextPrefix[] = "vq1:";

bool Fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

// Uses lstat, so a symbolic link in the last place is refused. Any group or other bit fails the
// test: mode 0750 & 0077 leaves 0050.
bool PrivateDir(const std::string& d) {
  struct stat st;
  return !d.empty() && lstat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 0077) == 0;
}

// Wipes its bytes when it goes out of scope, on error returns too. Copying is deleted so that no
// second copy of the key is left behind.
class Key {
 public:
  Key() = default;
  ~Key() { WipeSecret(bytes, sizeof bytes); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  unsigned char bytes[kKeySize] = {};
};

// Reads a key file that only this user can read; *missing when there is none.
bool ReadKey(const std::string& path, Key* key, bool* missing, std::string* error) {
  *missing = false;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return Fail(error, path + ": " + std::strerror(errno));
  }
  struct stat st;
  // The checks use the open descriptor, so the file judged is the one read below. A size other
  // than 32 bytes is refused.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & 0077) == 0 && st.st_size == static_cast<off_t>(kKeySize);
  std::size_t got = 0;
  while (ok && got < kKeySize) {
    ssize_t n = read(fd, key->bytes + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file became shorter after the size check, which counts as failure.
    if (n <= 0) ok = false;
    else got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (!ok) return Fail(error, path + " is not a private key file of this user");
  return true;
}

bool WriteAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The key of the scope, made on first use. A new key is written to a private
// temporary file and then linked in place, so no reader ever sees part of one
// and of two processes making one at once, the first link wins for both.
bool LoadKey(SecretScope scope, Key* key, std::string* error) {
  // RuntimeDir replaces this text with its own reason; UserKeyDir gives none, so the default is
  // reported for it.
  std::string why = "no private folder for the key";
  const std::string dir = scope == SecretScope::kSession ? RuntimeDir(&why) : UserKeyDir();
  if (dir.empty()) return Fail(error, why);
  const std::string name = scope == SecretScope::kSession ? "session.key" : "user.key";
  const std::string path = dir + "/" + name;
  // First use normally takes two passes: one finds no file and links a new key, the next reads it
  // back. The third allows for the file vanishing in between.
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool missing = false;
    if (ReadKey(path, key, &missing, error)) return true;
    // A key file that exists but fails the checks is never replaced, since a new key could not
    // open what the old one sealed.
    if (!missing) return false;
    Key fresh;
    if (RAND_bytes(fresh.bytes, static_cast<int>(kKeySize)) != 1) return Fail(error, "no random bytes");
    std::string tmp;
    int fd = CreateTempFile(dir, name + ".", &tmp);
    if (fd < 0) return Fail(error, "cannot create " + dir + "/" + name + ": " + std::strerror(errno));
    bool written = WriteAll(fd, fresh.bytes, kKeySize) && fsync(fd) == 0;
    close(fd);
    // link fails with EEXIST when the name is taken, where rename would overwrite a key another
    // process may already be using. The fsync comes first so that the final name does not point to
    // unwritten data after a crash.
    int linked = written ? link(tmp.c_str(), path.c_str()) : -1;
    // Saved now because unlink may change errno.
    int linkErrno = errno;
    unlink(tmp.c_str());
    if (!written) return Fail(error, "cannot write " + tmp);
    if (linked != 0 && linkErrno != EEXIST) return Fail(error, "cannot create " + path + ": " + std::strerror(linkErrno));
    // Linked, or someone else's key came first: read whichever is there.
  }
  return Fail(error, "key file " + path + " keeps changing");
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Encrypting fills the seal and decrypting reads it. GCM keeps the length, so data is overwritten
// in place, and a length of 0 still yields a tag to check.
bool Crypt(bool encrypt, const Key& key, unsigned char* data, std::size_t length, unsigned char* seal,
           std::string* error) {
  if (length > static_cast<std::size_t>(INT_MAX)) return Fail(error, "secret too long");
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(error, "no cipher context");
  unsigned char* nonce = seal;
  unsigned char* tag = seal + kNonceSize;
  // Each encryption needs a new nonce: repeating one under the same key breaks GCM's secrecy and
  // its tags.
  if (encrypt && RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return Fail(error, "no random bytes");
  int n = 0;
  bool ok;
  if (encrypt) {
    ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
         (length == 0 || EVP_EncryptUpdate(ctx.get(), data, &n, data, static_cast<int>(length)) == 1) &&
         EVP_EncryptFinal_ex(ctx.get(), data + length, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  } else {
    // The tag must be set before the final call, which compares it. By then data already holds
    // unverified plaintext, hence the wipe on failure below.
    ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes, nonce) == 1 &&
         (length == 0 || EVP_DecryptUpdate(ctx.get(), data, &n, data, static_cast<int>(length)) == 1) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), data + length, &n) == 1;
  }
  if (!ok) {
    WipeSecret(data, length);
    return Fail(error, encrypt ? "encryption failed" : "the secret does not open with this user's key");
  }
  return true;
}

}  // namespace

std::string UserKeyDir() {
  std::string d = Env("VQ_KEY_DIR");
  if (d.empty()) {
    std::string x = Env("XDG_DATA_HOME");
    if (x.empty()) {
      std::string home = Env("HOME");
      if (home.empty()) return std::string();
      x = home + "/.local/share";
    }
    d = x + "/vqdc/keys";
  }
  // An existing folder with wider permissions is refused, not tightened. The empty result makes
  // LoadKey fail.
  if (!MakeDirs(d, 0700) || !PrivateDir(d)) return std::string();
  return d;
}

bool SealInPlace(SecretScope scope, unsigned char* data, std::size_t length, unsigned char seal[kSealSize],
                 std::string* error) {
  if ((!data && length) || !seal) return Fail(error, "no buffer");
  Key key;
  if (!LoadKey(scope, &key, error)) return false;
  return Crypt(true, key, data, length, seal, error);
}

bool OpenInPlace(SecretScope scope, unsigned char* data, std::size_t length, const unsigned char seal[kSealSize],
                 std::string* error) {
  if ((!data && length) || !seal) return Fail(error, "no buffer");
  Key key;
  if (!LoadKey(scope, &key, error)) {
    // Callers get zeros, not ciphertext they might take for the opened secret.
    WipeSecret(data, length);
    return false;
  }
  // Crypt takes a writable seal because encryption fills it, so the caller's const seal is copied.
  unsigned char copy[kSealSize];
  std::memcpy(copy, seal, kSealSize);
  return Crypt(false, key, data, length, copy, error);
}

bool IsProtectedText(const std::string& text) {
  // sizeof counts the closing zero byte, so the prefix length is 5 - 1 = 4. Texts shorter than
  // that compare unequal.
  return text.compare(0, sizeof kTextPrefix - 1, kTextPrefix) == 0;
}

bool ProtectText(SecretScope scope, const std::string& plain, std::string* out, std::string* error) {
  if (!out) return Fail(error, "no output");
  // The seal comes first: a 5-byte secret takes 28 + 5 = 33 bytes. *out is left alone on failure.
  std::vector<unsigned char> buf(kSealSize + plain.size());
  std::memcpy(buf.data() + kSealSize, plain.data(), plain.size());
  bool ok = SealInPlace(scope, buf.data() + kSealSize, plain.size(), buf.data(), error);
  if (ok) *out = kTextPrefix + Base64Encode(buf.data(), buf.size());
  WipeSecret(buf.data(), buf.size());
  return ok;
}

bool UnprotectText(SecretScope scope, const std::string& text, std::string* plain, std::string* error) {
  if (!plain) return Fail(error, "no output");
  if (!IsProtectedText(text)) return Fail(error, "not a protected text");
  const std::size_t at = sizeof kTextPrefix - 1;
  std::vector<unsigned char> buf;
  // Exactly 28 bytes is valid and stands for an empty secret; fewer would make the length below
  // wrap around.
  if (!Base64Decode(text.data() + at, text.size() - at, &buf) || buf.size() < kSealSize)
    return Fail(error, "damaged protected text");
  bool ok = OpenInPlace(scope, buf.data() + kSealSize, buf.size() - kSealSize, buf.data(), error);
  if (ok) plain->assign(reinterpret_cast<const char*>(buf.data()) + kSealSize, buf.size() - kSealSize);
  WipeSecret(buf.data(), buf.size());
  return ok;
}

// OPENSSL_cleanse is used because a compiler may drop a memset on memory that is not read again.
void WipeSecret(void* data, std::size_t length) {
  if (data && length) OPENSSL_cleanse(data, length);
}

void WipeSecret(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
  text.clear();
}

}  // namespace plat
