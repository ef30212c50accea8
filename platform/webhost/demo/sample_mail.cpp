// vq_sample_mail FOLDER: writes the sample mailbox's messages as files of
// CR LF lines: a voice message (voice blocks made from a spoken-like sound
// by the converter), a fax (a small TIFF page) and a text message, each
// with its parts in a multipart body.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kzxcd.h"

namespace {

// Takes three bytes at a time into a 24-bit number and writes four characters of six bits, with
// '=' where the input has run out: the single byte 'M' (77) gives 19, 16 and two pads, "TQ==".
// Empty input gives an empty text.
std::string Base64Lines(const std::string& bytes) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // uint8_t first: a negative char would otherwise set the upper bits of v.
    const uint32_t a = uint8_t(bytes[i]);
    const uint32_t b = i + 1 < bytes.size() ? uint8_t(bytes[i + 1]) : 0;
    const uint32_t c = i + 2 < bytes.size() ? uint8_t(bytes[i + 2]) : 0;
    const uint32_t v = (a << 16) | (b << 8) | c;
    line += t[(v >> 18) & 63];
    line += t[(v >> 12) & 63];
    line += i + 1 < bytes.size() ? t[(v >> 6) & 63] : '=';
    line += i + 2 < bytes.size() ? t[v & 63] : '=';
    // A line grows by four, so it stops at exactly 76, the MIME limit; that is 57 input bytes.
    if (line.size() >= 76) {
      out += line + "\r\n";
      line.clear();
    }
  }
  if (!line.empty()) out += line + "\r\n";
  return out;
}

// A voiced sound with a gliding pitch and syllables, 8 kHz.
std::vector<int16_t> Speech(size_t samples) {
  std::vector<int16_t> pcm(samples);
  double phase = 0;
  for (size_t i = 0; i < samples; ++i) {
    const double t = double(i) / 8000.0;
    // The phase is summed step by step, since the pitch glides between 80 and 160 Hz; multiplying
    // the current pitch by t would distort the glide.
    phase += 2 * M_PI * (120 + 40 * std::sin(2 * M_PI * 0.7 * t)) / 8000.0;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    // Eight harmonics add up to less than 2.72 and the loudness factor is at most 1, so the value
    // stays below 13600 and fits int16_t.
    pcm[i] = int16_t(std::lround(v * (0.55 + 0.45 * std::sin(2 * M_PI * 3.0 * t)) * 5000));
  }
  return pcm;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool VoiceBlocks(const std::string& folder, std::string* vbk) {
  const std::string raw = folder + "/.voice.raw", wav = folder + "/.voice.wav", out = folder + "/.voice.vbk";
  const std::vector<int16_t> pcm = Speech(5 * 8000);
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before the converter opens it.
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
  const bool ok = KZxcdIffToWav(raw.c_str(), wav.c_str()) == KZXCD_OK &&
                  KZxcdWavToVoiceblk(wav.c_str(), out.c_str(), KZXCD_NORM_NONE, 0, 1) == KZXCD_OK;
  if (ok) *vbk = ReadAll(out);
  unlink(raw.c_str());
  unlink(wav.c_str());
  unlink(out.c_str());
  return ok && !vbk->empty();
}

// Low byte first, as the "II" mark of the TIFF header promises: 42 becomes 2A 00.
void Put16(std::string& s, uint16_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, uint16_t(v & 0xFFFF));
  Put16(s, uint16_t(v >> 16));
}

// A 64 x 32 bilevel page, uncompressed, with a frame and a bar.
std::string TiffPage() {
  const unsigned w = 64, h = 32, row = w / 8;
  std::string pixels(row * h, '\0');
  for (unsigned y = 0; y < h; ++y) {
    for (unsigned x = 0; x < w; ++x) {
      const bool ink = x == 0 || y == 0 || x == w - 1 || y == h - 1 || (y >= 12 && y < 16 && x > 8 && x < 56);
      // The highest bit is the leftmost pixel: x = 9 sets 0x40 in byte 1 of its row.
      if (ink) pixels[y * row + x / 8] |= char(0x80 >> (x % 8));
    }
  }
  std::string t = "II";
  Put16(t, 42);
  Put32(t, 8);
  // TIFF wants the entries in ascending order of tag. The value for tag 273, the offset of the
  // pixels, depends on the number of entries and is filled in by the loop below.
  const struct {
    uint16_t tag, type;
    uint32_t value;
  } entries[] = {{256, 3, w}, {257, 3, h}, {258, 3, 1}, {259, 3, 1}, {262, 3, 0},
                 {273, 4, 0}, {277, 3, 1}, {278, 3, h}, {279, 4, uint32_t(pixels.size())}};
  const uint32_t count = sizeof entries / sizeof entries[0];
  // Header 8, count 2, nine entries of 12 and the closing 4 bytes: the pixels start at 122. An
  // added entry moves this through count.
  const uint32_t dataAt = 8 + 2 + count * 12 + 4;
  Put16(t, uint16_t(count));
  for (const auto& e : entries) {
    Put16(t, e.tag);
    Put16(t, e.type);
    Put32(t, 1);
    const uint32_t v = e.tag == 273 ? dataAt : e.value;
    // A 16-bit value sits in the first half of the 4-byte value field, so the padding comes after
    // it.
    if (e.type == 3) {
      Put16(t, uint16_t(v));
      Put16(t, 0);
    } else {
      Put32(t, v);
    }
  }
  Put32(t, 0);
  return t + pixels;
}

std::string Headers(const std::string& from, const std::string& subject, const std::string& date) {
  return "From: " + from + "\r\nTo: Mailbox 1234 <1234@example.com>\r\nCc: Desk <desk@example.com>\r\n" +
         "Subject: " + subject + "\r\nDate: " + date + "\r\nMIME-Version: 1.0\r\n";
}

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vq_sample_mail FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::string vbk;
  if (!VoiceBlocks(folder, &vbk)) {
    std::fprintf(stderr, "vq_sample_mail: the converter made no voice blocks\n");
    return 1;
  }
  const std::string b = "=sample=";
  // Ends with the blank line that closes the headers, so it has to come directly after Headers(),
  // which leaves them open.
  const std::string multipart = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n";
  // Base64 has no '-', so no encoded line can be taken for a boundary, and Base64Lines ends with
  // CR LF, so the closing "--=sample=--" starts its own line.
  const std::string voice =
      Headers("Caller 555 0100 <5550100@example.com>", "Voice message from 555 0100",
              "Mon, 14 Dec 2026 09:30:00 +0000") +
      multipart + "--" + b + "\r\nContent-Type: text/plain\r\n\r\nA voice message.\r\n--" + b +
      "\r\nContent-Type: audio/X-BRISKO-VBK; X-BRISKO-MSG-PART=vm_3_1\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      Base64Lines(vbk) + "--" + b + "--\r\n";
  const std::string fax = Headers("Fax 555 0101 <5550101@example.com>", "Fax from 555 0101",
                                  "Mon, 14 Dec 2026 10:15:00 +0000") +
                          multipart + "--" + b + "\r\nContent-Type: text/plain\r\n\r\nA fax of one page.\r\n--" + b +
                          "\r\nContent-Type: image/tiff\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                          Base64Lines(TiffPage()) + "--" + b + "--\r\n";
  // Its text is a part of its own, so that the open message shows (and opens) it.
  const std::string text = Headers("Ann Other <ann@example.com>", "Meeting at ten", "Tue, 15 Dec 2026 08:05:00 +0000") +
                           multipart + "--" + b + "\r\nContent-Type: text/plain\r\n\r\n" +
                           "The meeting is at ten in room 4.\r\nAnn\r\n--" + b + "--\r\n";
  // Stops at the first write that fails; files written before it stay in the folder.
  if (!Write(folder + "/1-voice.eml", voice) || !Write(folder + "/2-fax.eml", fax) ||
      !Write(folder + "/3-text.eml", text)) {
    std::fprintf(stderr, "vq_sample_mail: cannot write to %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
