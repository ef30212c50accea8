// Voice for the mailbox tests: speech-like PCM, voice blocks made from it by
// the converter library, GSM WAV files read back through sox, and voice
// messages as the messaging server stores them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace voice_test {

// Deterministic speech-like 8 kHz audio: harmonics of a gliding pitch under
// a syllable envelope, with a little noise.
std::vector<int16_t> SpeechLike(size_t samples, uint32_t seed = 1);

// The voice blocks (8192-byte blocks) the converter makes of the PCM.
std::vector<uint8_t> VoiceBlocks(const std::vector<int16_t>& pcm);

// Voice blocks of about `seconds` of speech, made fast at any length: ten
// seconds coded once, their coded frames repeated, packed into blocks.
std::vector<uint8_t> LongVoiceBlocks(unsigned seconds);

// The 16-bit PCM that sox decodes from a WAV file, and what soxi says of it;
// empty / false when sox fails.
struct SoxInfo {
  bool ok = false;
  int rate = 0;
  int channels = 0;
  long long samples = 0;
  std::string encoding;  // soxi -e
};
SoxInfo Soxi(const std::string& path);
std::vector<int16_t> SoxDecode(const std::string& path);

double Rms(const std::vector<int16_t>& pcm);

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const void* data, size_t size);

// Base64 in lines of 76 characters, CR LF after each.
std::string Base64Lines(const std::vector<uint8_t>& bytes);

// Names in a folder (no "." and "..").
std::vector<std::string> FolderEntries(const std::string& path);

}  // namespace voice_test
