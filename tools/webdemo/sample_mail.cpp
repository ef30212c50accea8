// vq_sample_mail FOLDER: writes the sample mailbox's messages as files of
// CR LF lines: a short voice message (voice blocks made from a spoken-like
// sound by the converter), a fax (a small TIFF page), a text message, a
// voice message of three minutes and a fax of four full pages, each with
// its parts in a multipart body.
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

// Each three bytes become four characters, a missing byte counting as zero and showing as '='. The
// single byte "M" (0x4D) gives the indexes 19 and 16, hence "TQ==". The uint8_t casts keep bytes
// from 0x80 up from being sign-extended into the other bits of v.
std::string Base64Lines(const std::string& bytes) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t a = uint8_t(bytes[i]);
    const uint32_t b = i + 1 < bytes.size() ? uint8_t(bytes[i + 1]) : 0;
    const uint32_t c = i + 2 < bytes.size() ? uint8_t(bytes[i + 2]) : 0;
    const uint32_t v = (a << 16) | (b << 8) | c;
    line += t[(v >> 18) & 63];
    line += t[(v >> 12) & 63];
    line += i + 1 < bytes.size() ? t[(v >> 6) & 63] : '=';
    line += i + 2 < bytes.size() ? t[v & 63] : '=';
    // Lines grow by four and 76 is a multiple of four, so a full line has exactly 76 characters,
    // from 57 bytes.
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
    // The pitch glides between 80 and 160 Hz. Adding up the phase sample by sample keeps the wave
    // continuous while the frequency changes.
    phase += 2 * M_PI * (120 + 40 * std::sin(2 * M_PI * 0.7 * t)) / 8000.0;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    // The loudness swings between 0.1 and 1 three times a second. The eight harmonics add up to
    // less than 2.72, so the peak stays below 13,600 and fits int16_t.
    pcm[i] = int16_t(std::lround(v * (0.55 + 0.45 * std::sin(2 * M_PI * 3.0 * t)) * 5000));
  }
  return pcm;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool VoiceBlocks(const std::string& folder, unsigned seconds, std::string* vbk) {
  const std::string raw = folder + "/.voice.raw", wav = folder + "/.voice.wav", out = folder + "/.voice.vbk";
  const std::vector<int16_t> pcm = Speech(seconds * 8000);
  // The stream is a temporary, closed at the end of this statement, so the samples are all in the
  // file before the converter opens it. Five seconds are 40,000 samples, or 80,000 bytes.
  std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(pcm.data()), pcm.size() * 2);
  const bool ok = KZxcdIffToWav(raw.c_str(), wav.c_str()) == KZXCD_OK &&
                  KZxcdWavToVoiceblk(wav.c_str(), out.c_str(), KZXCD_NORM_NONE, 0, 1) == KZXCD_OK;
  if (ok) *vbk = ReadAll(out);
  // The working files go whether or not the conversion worked; the voice blocks have been read
  // into *vbk by now.
  unlink(raw.c_str());
  unlink(wav.c_str());
  unlink(out.c_str());
  return ok && !vbk->empty();
}

// Low byte first, as the "II" mark at the start of the TIFF file promises: 42 becomes 2A 00.
void Put16(std::string& s, uint16_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, uint16_t(v & 0xFFFF));
  Put16(s, uint16_t(v >> 16));
}

// One bilevel page, uncompressed: a frame and a bar, and for a full page
// lines of "text" (runs of ink) down the page.
struct Page {
  unsigned width, height;
  // Rows of width / 8 bytes from the top down, the leftmost dot in a byte's highest bit; a set bit
  // is ink.
  std::string pixels;
};

Page MakePage(unsigned w, unsigned h, bool lines, unsigned seed) {
  // The width has to be a multiple of 8, or the last dots of a row would fall into the next one:
  // 64 dots make 8 bytes, 1728 make 216.
  const unsigned row = w / 8;
  Page p{w, h, std::string(row * h, '\0')};
  for (unsigned y = 0; y < h; ++y) {
    // Six rows of every 24 carry text, inside a margin of 40 rows; the first such band is rows 48
    // to 53.
    const bool textLine = lines && y > 40 && y + 40 < h && (y / 6) % 4 == 0;
    for (unsigned x = 0; x < w; ++x) {
      bool ink = x == 0 || y == 0 || x == w - 1 || y == h - 1 ||
                 (y >= h * 3 / 8 && y < h / 2 && x > w / 8 && x < w * 7 / 8 && !lines);
      // Decides ink or blank for runs of 7 dots. The product wraps at 32 bits and its top four
      // bits give 0 to 15, of which the ten not divisible by 3 are ink. Adding the line number and
      // seed shifts the pattern by one run per line and per page, so the pages differ.
      if (textLine && x > 60 && x + 60 < w) ink = ((x / 7 + y / 24 + seed) * 2654435761u >> 28) % 3 != 0;
      // Dot 10 is in byte 1 of its row, under the mask 0x80 >> 2 = 0x20.
      if (ink) p.pixels[y * row + x / 8] |= char(0x80 >> (x % 8));
    }
  }
  return p;
}

// A TIFF file of the pages, one image file directory each.
std::string Tiff(const std::vector<Page>& pages) {
  std::string t = "II";
  Put16(t, 42);
  Put32(t, 8);
  constexpr uint32_t kEntries = 9;
  // An entry count, nine entries of 12 bytes and the next directory's offset: 114 bytes. The
  // pixels therefore start at 122 for one page and at 464 for four.
  constexpr uint32_t kDirectory = 2 + kEntries * 12 + 4;
  uint32_t at = 8 + uint32_t(pages.size()) * kDirectory;  // the pixels follow the directories
  for (size_t i = 0; i < pages.size(); ++i) {
    const Page& p = pages[i];
    // TIFF wants the entries in ascending tag order. Each page is a single strip, so 278 holds the
    // full height and 273 and 279 give that strip's offset and size. The 0 under 262 means that
    // zero bits are white, matching MakePage's ink bits. A new entry also needs kEntries raised.
    const struct {
      uint16_t tag, type;
      uint32_t value;
    } entries[kEntries] = {{256, 3, p.width}, {257, 3, p.height}, {258, 3, 1}, {259, 3, 1}, {262, 3, 0},
                           {273, 4, at}, {277, 3, 1}, {278, 3, p.height}, {279, 4, uint32_t(p.pixels.size())}};
    Put16(t, uint16_t(kEntries));
    for (const auto& e : entries) {
      Put16(t, e.tag);
      Put16(t, e.type);
      Put32(t, 1);
      // Type 3 is a 16-bit number, which stands in the first half of the four-byte value field;
      // the other half is filled with zeros.
      if (e.type == 3) {
        Put16(t, uint16_t(e.value));
        Put16(t, 0);
      } else {
        Put32(t, e.value);
      }
    }
    // With four pages the offsets written are 122, 236, 350 and then 0, which ends the chain.
    Put32(t, i + 1 < pages.size() ? uint32_t(8 + (i + 1) * kDirectory) : 0);
    at += uint32_t(p.pixels.size());
  }
  // Same page order as the offsets counted in at; a full fax page adds 246,888 bytes.
  for (const Page& p : pages) t += p.pixels;
  return t;
}

std::string TiffPage() { return Tiff({MakePage(64, 32, false, 0)}); }

// Four pages at fax width (1728 dots) and standard resolution (1143 lines).
std::string FaxPages() {
  std::vector<Page> pages;
  for (unsigned i = 0; i < 4; ++i) pages.push_back(MakePage(1728, 1143, true, i));
  return Tiff(pages);
}

// Leaves out the blank line that ends the headers, so that the caller can add Content-Type; the
// multipart string in main brings it.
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
  std::string vbk, longVbk;
  // Both recordings are made before any message is written, so a failing converter leaves no .eml
  // files behind. The folder must already exist.
  if (!VoiceBlocks(folder, 5, &vbk) || !VoiceBlocks(folder, 180, &longVbk)) {
    std::fprintf(stderr, "vq_sample_mail: the converter made no voice blocks\n");
    return 1;
  }
  // Base64 text has no '-', so no encoded line can look like a "--" boundary line. The '=' signs
  // are why the header has to quote it.
  const std::string b = "=sample=";
  const std::string multipart = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n";
  // Base64Lines ends its last line with CR LF, which puts the closing boundary at the start of a
  // line.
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
  const std::string longVoice =
      Headers("Caller 555 0102 <5550102@example.com>", "Voice message from 555 0102",
              "Tue, 15 Dec 2026 09:10:00 +0000") +
      multipart + "--" + b + "\r\nContent-Type: text/plain\r\n\r\nA voice message of three minutes.\r\n--" + b +
      "\r\nContent-Type: audio/X-BRISKO-VBK; X-BRISKO-MSG-PART=vm_3_1\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      Base64Lines(longVbk) + "--" + b + "--\r\n";
  const std::string longFax = Headers("Fax 555 0103 <5550103@example.com>", "Fax of four pages from 555 0103",
                                      "Tue, 15 Dec 2026 09:20:00 +0000") +
                              multipart + "--" + b + "\r\nContent-Type: text/plain\r\n\r\nA fax of four pages.\r\n--" +
                              b + "\r\nContent-Type: image/tiff\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                              Base64Lines(FaxPages()) + "--" + b + "--\r\n";
  // The leading digits fix the order in which a sort by name returns the messages. Writing stops
  // at the first failure; files already written stay.
  if (!Write(folder + "/1-voice.eml", voice) || !Write(folder + "/2-fax.eml", fax) ||
      !Write(folder + "/3-text.eml", text) || !Write(folder + "/4-long-voice.eml", longVoice) ||
      !Write(folder + "/5-long-fax.eml", longFax)) {
    std::fprintf(stderr, "vq_sample_mail: cannot write to %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
