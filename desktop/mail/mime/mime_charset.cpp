#include "mail/mime/mime_charset.h"

#include <cstring>
#include <vector>

#include "codepage/ansi_codepage.h"
#include "charset_runs.h"
#include "platform/base64.h"
#include "platform/file.h"
#include "platform/tempfile.h"
#include "platform/text.h"
#include "vqtrace.h"

#include <c-client/c-client.h>

using namespace mailmime;

namespace {

constexpr size_t kBlockBytes = 10240;
constexpr unsigned kUtf8CodePage = 65001;
// A full block is cut before the first character that starts less than
// this many bytes before its end.
constexpr size_t kCutTail = 10;
// An encoded word is at most 75 characters: "=?", the charset, "?B?", the
// base64 text and "?=". The data of one word is what fits, never more than
// 45 bytes (60 base64 characters).
constexpr size_t kWordLimit = 75;
constexpr size_t kWordDataBytes = 45;
constexpr size_t kLeastWordDataBytes = 12;  // room for any character and its escapes

size_t WordDataBytes(const std::string& charset) {
  const size_t frame = 7 + charset.size();
  const size_t bytes = frame < kWordLimit ? (kWordLimit - frame) / 4 * 3 : 0;
  return bytes > kWordDataBytes ? kWordDataBytes : bytes < kLeastWordDataBytes ? kLeastWordDataBytes : bytes;
}

void TraceFailure(const std::string& text) { TraceWrite(text.c_str(), kTraceRed); }

// A value for one header line: each run of CR and LF, with the blanks that
// follow it, becomes one blank (unfolding, and no way to start a line).
std::string SingleLine(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    if (value[i] != '\r' && value[i] != '\n') {
      out += value[i++];
      continue;
    }
    while (i < value.size() && (value[i] == '\r' || value[i] == '\n' || value[i] == ' ' || value[i] == '\t')) ++i;
    out += ' ';
  }
  return out;
}

// ---- Encoded words ----

enum class Form { kSingle, kDouble, kShiftJis, kEucJp, kGb18030, kUtf8, kIso2022 };

Form FormOf(const std::string& charset) {
  std::string c;
  for (char ch : charset) c += char(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
  if (c.compare(0, 8, "ISO-2022") == 0) return Form::kIso2022;
  if (c == "UTF-8" || c == "UTF8") return Form::kUtf8;
  if (c == "EUC-JP") return Form::kEucJp;
  if (c == "SHIFT_JIS" || c == "SJIS" || c == "CP932" || c == "WINDOWS-31J") return Form::kShiftJis;
  if (c == "GB18030") return Form::kGb18030;
  static const char* const kDouble[] = {"GB2312", "EUC-KR", "BIG5", "BIG5-HKSCS", "GBK", "CP936", "CP949",
                                        "CP950", "UHC", "KS_C_5601-1987", "EUC-CN"};
  for (const char* d : kDouble)
    if (c == d) return Form::kDouble;
  return Form::kSingle;
}

// Bytes of the character at p in a charset without shift states.
size_t CharLength(Form form, const unsigned char* p, size_t left) {
  const unsigned char b = p[0];
  size_t n = 1;
  switch (form) {
    case Form::kDouble: n = b >= 0x81 && b != 0xFF ? 2 : 1; break;
    case Form::kShiftJis: n = (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC) ? 2 : 1; break;
    case Form::kEucJp: n = b == 0x8F ? 3 : b >= 0x8E ? 2 : 1; break;
    case Form::kGb18030:
      n = b >= 0x81 && b != 0xFF ? (left > 1 && p[1] >= 0x30 && p[1] <= 0x39 ? 4 : 2) : 1;
      break;
    case Form::kUtf8:
      if (b >= 0xC0) {
        n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        for (size_t k = 1; k < n; ++k)
          if (k >= left || (p[k] & 0xC0) != 0x80) return k;  // a broken sequence ends where it breaks
      }
      break;
    default: break;
  }
  return n < left ? n : left;
}

// Cuts data into word texts of at most `most` bytes, each ending on a
// character boundary.
std::vector<std::string> PlainWords(const unsigned char* data, size_t length, Form form, size_t most) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < length;) {
    const size_t n = CharLength(form, data + i, length - i);
    if (!word.empty() && word.size() + n > most) words.push_back(std::move(word)), word.clear();
    word.append(reinterpret_cast<const char*>(data + i), n);
    i += n;
  }
  words.push_back(word);
  return words;
}

// The same for an ISO 2022 charset: a word that ends inside a non-ASCII
// run is closed back to ASCII and the next one opens the run again, so
// every word stands alone.
struct Iso2022State {
  std::string g0;  // the designation in force for G0; empty for ASCII
  std::string g1;  // the one for G1; empty for none
  size_t g0Width = 1, g1Width = 1;
  bool shifted = false;

  std::string Opening() const { return g1 + (shifted ? "\x0E" : "") + g0; }
  std::string Closing() const { return std::string(shifted ? "\x0F" : "") + (g0.empty() ? "" : "\x1B(B"); }
};

// Length of the token at p (an escape sequence, a shift or a character)
// and its effect on the state.
size_t Iso2022Token(const unsigned char* p, size_t left, Iso2022State& s) {
  const unsigned char b = p[0];
  if (b == 0x0E) return s.shifted = true, 1;
  if (b == 0x0F) return s.shifted = false, 1;
  if (b != 0x1B) {
    const size_t width = b >= 0x21 && b <= 0x7E ? (s.shifted ? s.g1Width : s.g0Width) : 1;
    return width < left ? width : left;
  }
  if (left < 2) return left;
  const unsigned char i1 = p[1];
  auto designator = [](unsigned char c) { return c == '(' || c == ')' || c == '*' || c == '+'; };
  const bool wide = i1 == '$';
  size_t n = 2;
  if (wide) n = left > 2 && designator(p[2]) ? 4 : 3;
  else if (designator(i1) || i1 == ',' || i1 == '-' || i1 == '.' || i1 == '/') n = 3;
  if (n > left) return left;
  // ESC $ F designates G0 as ESC $ ( F does.
  const unsigned char which = wide ? (n == 4 ? p[2] : '(') : (n == 3 ? i1 : 0);
  const std::string seq(reinterpret_cast<const char*>(p), n);
  if (which == '(') {
    s.g0 = !wide && p[2] == 'B' ? "" : seq;
    s.g0Width = wide ? 2 : 1;
  } else if (which == ')' || which == '-') {
    s.g1 = seq;
    s.g1Width = wide ? 2 : 1;
  }
  return n;
}

std::vector<std::string> Iso2022Words(const unsigned char* data, size_t length, size_t most) {
  std::vector<std::string> words;
  Iso2022State state;
  std::string word;
  bool hasToken = false;
  for (size_t i = 0; i < length;) {
    Iso2022State after = state;
    const size_t n = Iso2022Token(data + i, length - i, after);
    if (hasToken && word.size() + n + after.Closing().size() > most) {
      words.push_back(word + state.Closing());
      word = state.Opening();
    }
    word.append(reinterpret_cast<const char*>(data + i), n);
    hasToken = true;
    state = after;
    i += n;
  }
  words.push_back(word + state.Closing());
  return words;
}

// ---- Conversion of a text file ----

bool WriteOut(plat::File& file, const std::string& bytes) { return bytes.empty() || file.WriteAll(bytes.data(), bytes.size()); }

// Reads until `buffer` holds `want` bytes or the file ends; false on an
// error.
bool Fill(plat::File& file, std::string& buffer, size_t want) {
  const size_t have = buffer.size();
  if (have >= want) return true;
  buffer.resize(want);
  const long long got = file.ReadAll(&buffer[have], want - have);
  if (got < 0) {
    buffer.resize(have);
    return false;
  }
  buffer.resize(have + size_t(got));
  return true;
}

// The "cmx" step: the ANSI text in the MIME charset (or in UTF-8).
bool ConvertToCharset(plat::File& in, plat::File& out, RunState& state, std::string& charset, std::string& encoding) {
  const unsigned codePage = state.codePage;
  std::string block, carry, converted;
  std::u16string wide;
  for (;;) {
    block.swap(carry);
    carry.clear();
    if (!Fill(in, block, kBlockBytes)) {
      TraceFailure("imap: Unable to read text file");
      return false;
    }
    if (block.empty()) return true;
    const bool full = block.size() == kBlockBytes;
    if (full) {
      const size_t cut = CharacterStartFrom(codePage, block.data(), block.size(), block.size() - kCutTail + 1);
      if (cut > 0) {
        carry.assign(block, cut, std::string::npos);
        block.resize(cut);
      }
    }
    if (!MultiByteToUtf16(codePage, block.data(), block.size(), &wide)) {
      TraceFailure("imap: Unable to convert text from MULTIBYTE to UNICODE");
      return false;
    }
    // Each block begins and ends in ASCII; the line position carries on.
    state.Fresh();
    ConvertRuns(state, wide.data(), wide.size(), converted, charset, encoding, true);
    if (!WriteOut(out, converted)) {
      TraceFailure("imap: Unable to write converted text");
      return false;
    }
    if (!full) return true;
  }
}

// The "cmq" step: quoted-printable, block by block through the library's
// encoder. Blocks end after a line where they can, so the encoder's line
// count starts where a line does; a block that must end inside a line
// gets a soft line break.
bool EncodeQuotedPrintable(plat::File& in, plat::File& out) {
  std::string block, carry;
  for (;;) {
    block.swap(carry);
    carry.clear();
    if (!Fill(in, block, kBlockBytes)) return false;
    if (block.empty()) return true;
    const bool full = block.size() == kBlockBytes;
    bool midLine = false;
    if (full) {
      size_t cut = block.rfind('\n');
      if (cut != std::string::npos) {
        ++cut;
      } else {
        cut = block.size();
        if (block[cut - 1] == '\r') --cut;  // keep CR LF together
        midLine = true;
      }
      carry.assign(block, cut, std::string::npos);
      block.resize(cut);
    }
    // The encoder looks one byte past the block for an LF after a CR.
    block.push_back('\0');
    unsigned long length = 0;
    unsigned char* encoded =
        rfc822_8bit(reinterpret_cast<unsigned char*>(&block[0]), block.size() - 1, &length);
    if (!encoded) return false;
    bool written = out.WriteAll(encoded, length);
    fs_give(reinterpret_cast<void**>(&encoded));
    if (written && midLine) written = out.WriteAll("=\r\n", 3);
    if (!written) return false;
    if (!full) return true;
  }
}

}  // namespace

bool mime_convert_text_file(const std::string& path, std::string& outPath, std::string& charset,
                            std::string& encoding) {
  charset.clear();
  encoding.clear();
  plat::TempFile converted = plat::TempFile::CreateIn("TMP", "cmx");
  outPath = path;
  if (!converted.ok()) {
    TraceFailure("imap: Unable to create a temporary file");
    return false;
  }
  plat::File input;
  RunState state(AnsiCodePage());
  if (!input.Open(path, plat::File::Access::kRead, plat::File::kCreate | plat::File::kNoDirectory, 0600) ||
      !ConvertToCharset(input, converted.file(), state, charset, encoding)) {
    if (!input.IsOpen()) TraceFailure("imap: Unable to open text file");
    charset.clear();
    encoding.clear();
    return false;  // the "cmx" file goes with `converted`
  }
  if (state.strayed) {
    // The charset lacks some of the characters: the whole text in UTF-8.
    RunState utf8(state.codePage);
    utf8.utf8 = true;
    converted = plat::TempFile::CreateIn("TMP", "cmx");
    plat::File again;
    if (!converted.ok() || !again.Open(path, plat::File::Access::kRead, plat::File::kNoDirectory) ||
        !ConvertToCharset(again, converted.file(), utf8, charset, encoding)) {
      TraceFailure("imap: Unable to convert text to UTF-8");
      charset.clear();
      encoding.clear();
      return false;
    }
    charset = "UTF-8";
    encoding = "quoted-printable";
  }
  if (encoding.empty()) encoding = "7bit";
  if (charset.empty()) charset = "US-ASCII";
  if (encoding != "quoted-printable") {
    converted.Keep();
    outPath = converted.path();
    return true;
  }
  plat::TempFile quoted = plat::TempFile::CreateIn("TMP", "cmq");
  plat::File reread;
  if (!quoted.ok() || !reread.Open(converted.path(), plat::File::Access::kRead) ||
      !EncodeQuotedPrintable(reread, quoted.file())) {
    TraceFailure("imap: Unable to recode text as quoted-printable");
    return false;  // both files go
  }
  quoted.Keep();
  outPath = quoted.path();
  return true;
}

void mime_encode_header(std::string& value) {
  if (value.empty()) return;
  std::string line = SingleLine(value);
  const unsigned codePage = AnsiCodePage();
  std::u16string wide;
  std::string bytes, charset, encoding;
  if (!MultiByteToUtf16(codePage, line.data(), line.size(), &wide)) {
    TraceFailure("imap: Unable to convert string to <" + charset + ">");
    value = line;
    return;
  }
  RunState state(codePage);
  ConvertRuns(state, wide.data(), wide.size(), bytes, charset, encoding, false);
  // Characters the code page's charset cannot label truly go as UTF-8.
  if (state.strayed && Utf16ToMultiByte(kUtf8CodePage, wide.data(), wide.size(), &bytes)) charset = "UTF-8";
  if (bytes.empty() || charset.empty()) {
    value = line;
    return;
  }
  unsigned long length = 0;
  char* encoded = rfc822_binary2047(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                    charset.c_str(), &length);
  if (!encoded) {
    TraceFailure("imap: Unable to encode string via RFC2047");
    value = line;
    return;
  }
  value.assign(encoded, length);
  fs_give(reinterpret_cast<void**>(&encoded));
}

std::string mime_extended_parameter(const std::string& value) {
  std::u16string wide;
  std::string utf8;
  if (!MultiByteToUtf16(AnsiCodePage(), value.data(), value.size(), &wide) ||
      !Utf16ToMultiByte(kUtf8CodePage, wide.data(), wide.size(), &utf8))
    return std::string();
  std::string out = "UTF-8''";
  for (char ch : utf8) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c && strchr("!#$&+-.^_`|~", c))) {
      out += ch;
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void mime_decode_header(std::string& value) {
  plat::TrimBlanks(value);
  SIZEDTEXT source{reinterpret_cast<unsigned char*>(&value[0]), value.size()};
  SIZEDTEXT decoded{nullptr, 0};
  if (value.empty() || !utf8_mime2text(&source, &decoded, 0)) return;
  const std::string utf8(reinterpret_cast<const char*>(decoded.data), decoded.size);
  if (decoded.data && decoded.data != source.data) fs_give(reinterpret_cast<void**>(&decoded.data));

  const std::u16string wide = utf8_text_to_utf16(utf8);
  if (wide.empty() && !utf8.empty()) TraceFailure("imap: Unable to convert string to UNICODE");
  std::string ansi;
  if (!Utf16ToMultiByte(AnsiCodePage(), wide.data(), wide.size(), &ansi)) {
    TraceFailure("imap: Unable to convert string to MULTIBYTE");
    return;
  }
  value = SingleLine(ansi);
}

namespace {

// The well-formed UTF-8 sequence at p: its length (0 for none) and value.
size_t Utf8Sequence(const unsigned char* p, size_t left, char32_t* value) {
  const unsigned char b = p[0];
  size_t n;
  char32_t v, least;
  if (b < 0x80) return *value = b, 1;
  if (b >= 0xC2 && b <= 0xDF) n = 2, v = b & 0x1F, least = 0x80;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, v = b & 0x0F, least = 0x800;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, v = b & 0x07, least = 0x10000;
  else return 0;
  if (left < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    v = v << 6 | (p[k] & 0x3F);
  }
  if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *value = v;
  return n;
}

// Where a sequence cut short by the end of the data begins (a lead byte
// followed only by continuation bytes, fewer than it calls for); length
// when the data ends on a whole character or a broken byte.
size_t CutShortTail(const unsigned char* data, size_t length) {
  for (size_t back = 1; back <= 3 && back <= length; ++back) {
    const unsigned char b = data[length - back];
    if ((b & 0xC0) == 0x80) continue;
    const size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
    return n > back ? length - back : length;
  }
  return length;
}

}  // namespace

unsigned utf8_to_unicode(const unsigned char* data, unsigned length, char16_t* out, unsigned count) {
  if (CutShortTail(data, length) != length) {
    if (out && count) out[0] = 0;
    return 0;
  }
  bool invalidTraced = false, unsupportedTraced = false;
  size_t used = 0;
  unsigned units = 0;
  while (used < length) {
    char32_t c;
    size_t n = Utf8Sequence(data + used, length - used, &c);
    if (!n) {
      const bool unsupported = data[used] >= 0xF5;
      bool& traced = unsupported ? unsupportedTraced : invalidTraced;
      if (!traced) {
        TraceWrite(unsupported ? "imap: Unsupported UTF-8 sequence" : "imap: Invalid UTF-8 sequence",
                   unsupported ? kTraceRed : kTraceOrange);
        traced = true;
      }
      c = data[used];
      n = 1;
    }
    const unsigned need = c > 0xFFFF ? 2 : 1;
    if (out) {
      if (units + need > count) break;
      if (need == 2) {
        out[units] = char16_t(0xD800 + ((c - 0x10000) >> 10));
        out[units + 1] = char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
        out[units] = char16_t(c);
      }
    }
    units += need;
    used += n;
  }
  if (used == length) return units;
  if (out && count) out[0] = 0;
  return 0;
}

std::u16string utf8_text_to_utf16(const std::string& utf8) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  const size_t whole = CutShortTail(bytes, utf8.size());
  std::u16string wide;
  const unsigned count = utf8_to_unicode(bytes, unsigned(whole), nullptr, 0);
  if (count) {
    wide.assign(count, u'\0');
    if (utf8_to_unicode(bytes, unsigned(whole), &wide[0], count) != count) wide.clear();
  }
  for (size_t i = whole; i < utf8.size(); ++i) wide += char16_t(bytes[i]);
  return wide;
}

char* rfc822_binary2047(const unsigned char* data, unsigned long length, const char* charset,
                        unsigned long* outLength) {
  const std::string name = charset ? charset : "";
  const Form form = FormOf(name);
  const size_t most = WordDataBytes(name);
  const std::vector<std::string> words =
      form == Form::kIso2022 ? Iso2022Words(data, length, most) : PlainWords(data, length, form, most);
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) text += "\r\n";
    text += " =?" + name + "?B?" + plat::Base64Encode(words[i].data(), words[i].size()) + "?=";
  }
  char* result = static_cast<char*>(fs_get(text.size() + 1));
  memcpy(result, text.c_str(), text.size() + 1);
  if (outLength) *outLength = text.size();
  return result;
}
