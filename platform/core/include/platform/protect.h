// Secrets that only this user can read back: AES-256-GCM under a random key
// kept in a key file of this user (mode 0600, in a folder of mode 0700 that
// the user owns). Two keys, by how long a sealed secret must last:
//
//   kSession  RuntimeDir()/session.key: goes with the logon session's
//             runtime folder; for secrets shared by the running processes.
//   kUser     UserKeyDir()/user.key: stays across logons; for secrets kept
//             in files.
//
// A key is made on first use. Each seal draws a fresh nonce, so sealing the
// same secret twice gives different bytes; opening checks the tag, so a
// damaged or foreign seal (or a key that has changed since) is refused.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

enum class SecretScope { kSession, kUser };

// Nonce (12 bytes) followed by the tag (16 bytes).
constexpr std::size_t kSealSize = 28;

// VQ_KEY_DIR, else $XDG_DATA_HOME/vqdc/keys, else ~/.local/share/vqdc/keys;
// created with mode 0700. Empty when it cannot be made or is not a private
// folder of this user.
std::string UserKeyDir();

// Encrypts data[length] in place (the length stays) and writes the seal.
bool SealInPlace(SecretScope scope, unsigned char* data, std::size_t length,
                 unsigned char seal[kSealSize], std::string* error = nullptr);
// Decrypts in place. False, with data wiped, when the seal does not match.
bool OpenInPlace(SecretScope scope, unsigned char* data, std::size_t length,
                 const unsigned char seal[kSealSize], std::string* error = nullptr);

// Text form for settings files: "vq1:" and the base64 text of seal and
// cipher text; one line, no blanks.
bool ProtectText(SecretScope scope, const std::string& plain, std::string* out,
                 std::string* error = nullptr);
// False when `text` is not in that form or does not open.
bool UnprotectText(SecretScope scope, const std::string& text, std::string* plain,
                   std::string* error = nullptr);
// Whether `text` has the form ProtectText writes (it may still not open).
bool IsProtectedText(const std::string& text);

// Overwrites memory that held a secret, in a way the compiler keeps.
void WipeSecret(void* data, std::size_t length);
void WipeSecret(std::string& text);

}  // namespace plat
