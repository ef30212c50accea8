// The web demo's sample voice messages as the tests use them: the whole
// sample mailbox in the demo's order (so the voice messages keep the demo's
// UIDs), a message's voice part as the server stores it (bare voice blocks),
// and the converter's own decode of that part.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kzxcd.h"
#include "platform/base64.h"
#include "platform/test_dirs.h"

namespace sample_voice {

// The demo's voice messages: the short one and the one of three minutes.
struct VoiceMessage {
  const char* name;
  uint32_t uid;  // in the sample mailbox as the demo appends it
  uint32_t lengthMs;
};
inline const VoiceMessage kShort{"short", 1, 5000};
inline const VoiceMessage kLong{"long", 4, 180000};

// The messages (files of CR LF lines) the build made, in name order.
inline std::vector<std::string> Mailbox() {
  std::vector<std::string> names, messages;
  std::error_code e;
  for (const auto& f : std::filesystem::directory_iterator(VQ_SAMPLE_MAIL_DIR, e))
    if (f.path().extension() == ".eml") names.push_back(f.path().string());
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) messages.push_back(plat_test::ReadFile(n));
  return messages;
}

// The bytes of the message's voice part (its base64 body decoded): what a
// fetch of BODY[2] delivers.
inline std::string VoicePart(const std::string& message) {
  const size_t type = message.find("Content-Type: audio/");
  const std::string start = "\r\n\r\n";
  const size_t body = type == std::string::npos ? type : message.find(start, type);
  const size_t end = body == std::string::npos ? body : message.find("\r\n--", body + start.size());
  if (end == std::string::npos) return std::string();
  const std::string text = message.substr(body + start.size(), end + 2 - body - start.size());
  std::vector<unsigned char> bytes;
  if (!plat::Base64Decode(text.data(), text.size(), &bytes)) return std::string();
  return std::string(bytes.begin(), bytes.end());
}

// What the converter's own file function makes of the part: the samples of
// its WAV file's data chunk.
inline std::string ConverterDecode(const std::string& part, const std::string& folder) {
  const std::string blocks = folder + "/part.vbk", wav = folder + "/part.wav";
  plat_test::WriteFile(blocks, part);
  if (KZxcdVoiceblkToWav(blocks.c_str(), wav.c_str(), 1) != KZXCD_OK) return std::string();
  const std::string file = plat_test::ReadFile(wav);
  for (size_t at = 12; at + 8 <= file.size();) {
    uint32_t size = 0;
    std::memcpy(&size, file.data() + at + 4, 4);
    if (file.compare(at, 4, "data") == 0) return file.substr(at + 8, size);
    at += 8 + size + (size & 1);
  }
  return std::string();
}

}  // namespace sample_voice
