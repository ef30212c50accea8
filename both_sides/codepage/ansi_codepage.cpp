/*
 * Reads the machine's ANSI code page and converts text between a code page and UTF-16 through
 * iconv. A code page number first becomes a charset name, which opens a converter that lives for
 * one call, so calls share no conversion state. Both conversions loop over iconv, empty a stack
 * buffer into the output after each round, and step by hand over input that iconv refuses.
 * CharacterStartFrom walks the same way, but with room for a single character, to find where
 * characters begin.
 */
#include "codepage/ansi_codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/registry.h"

namespace mailmime {

namespace {

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// The byte order is spelled out so that the units match char16_t in memory and no byte order mark
// is involved.
constexpr char kUtf16[] = "UTF-16LE";
#else
constexpr char kUtf16[] = "UTF-16BE";
#endif

class Converter {
 public:
  Converter(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  // A copy would close the same descriptor twice.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open reports failure as -1, not null, and such a value must not reach iconv_close.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace

unsigned AnsiCodePage() {
  std::optional<plat::RegKey> key = plat::RegKey::Open(plat::Hive::kLocalMachine, kCodePageKey);
  if (!key) return kDefaultAnsiCodePage;
  if (std::optional<uint32_t> n = key->QueryDword(kCodePageValue)) return *n ? *n : kDefaultAnsiCodePage;
  if (std::optional<std::string> s = key->QueryString(kCodePageValue)) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(s->c_str(), &end, 10);
    // Digits must run to the end of the string: "1251" is taken, while "", "1251x" and "0" fall
    // through to the default.
    if (end != s->c_str() && *end == 0 && n > 0 && n < 100000) return unsigned(n);
  }
  return kDefaultAnsiCodePage;
}

std::string CodePageCharset(unsigned codePage) {
  switch (codePage) {
    case 65001: return "UTF-8";
    case 20127: return "ASCII";
    case 20932:
    case 51932: return "EUC-JP";
    case 51949: return "EUC-KR";
    case 54936: return "GB18030";
    case 20866: return "KOI8-R";
    case 21866: return "KOI8-U";
    default: break;
  }
  // 28591 gives ISO-8859-1 and 28605 gives ISO-8859-15.
  if (codePage >= 28591 && codePage <= 28606) return "ISO-8859-" + std::to_string(codePage - 28590);
  return "CP" + std::to_string(codePage);
}

bool MultiByteToUtf16(unsigned codePage, const char* data, size_t length, std::u16string* out) {
  // Emptied before the converter is opened, so a failed call leaves no old text behind.
  out->clear();
  Converter cd(kUtf16, CodePageCharset(codePage));
  if (!cd.ok()) return false;
  char* in = const_cast<char*>(data);
  size_t inLeft = length;
  char16_t buffer[1024];
  // Code pages with combining marks (1255, 1258) hold a character back
  // until they see what follows it: make iconv write it out.
  const auto flush = [&] {
    char* o = reinterpret_cast<char*>(buffer);
    size_t oLeft = sizeof buffer;
    iconv(cd.get(), nullptr, nullptr, &o, &oLeft);
    out->append(buffer, (sizeof buffer - oLeft) / sizeof(char16_t));
  };
  while (inLeft > 0) {
    char* o = reinterpret_cast<char*>(buffer);
    size_t oLeft = sizeof buffer;
    const size_t r = iconv(cd.get(), &in, &inLeft, &o, &oLeft);
    // Saved at once, since the append may allocate and change errno.
    const int err = errno;
    out->append(buffer, (sizeof buffer - oLeft) / sizeof(char16_t));
    // E2BIG only means the buffer is full: `in` and `inLeft` have moved on, and the next round
    // takes the rest.
    if (r != size_t(-1) || err == E2BIG) continue;
    // A character still held back belongs before the replacement, so it is written first.
    flush();
    // An undefined byte, or an incomplete character at the end.
    const unsigned char b = static_cast<unsigned char>(*in);
    const bool c1 = codePage == 1252 && (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D);
    out->push_back(c1 ? char16_t(b) : u'\xFFFD');
    // One U+FFFD stands for the whole unfinished sequence, however many bytes it has.
    if (err == EINVAL) break;
    ++in;
    --inLeft;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  flush();
  return true;
}

bool Utf16ToMultiByte(unsigned codePage, const char16_t* data, size_t length, std::string* out) {
  out->clear();
  Converter cd(CodePageCharset(codePage), kUtf16);
  if (!cd.ok()) return false;
  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(data));
  size_t inLeft = length * sizeof(char16_t);
  char buffer[4096];
  while (inLeft >= sizeof(char16_t)) {
    char* o = buffer;
    size_t oLeft = sizeof buffer;
    const size_t r = iconv(cd.get(), &in, &inLeft, &o, &oLeft);
    const int err = errno;
    out->append(buffer, sizeof buffer - oLeft);
    if (r != size_t(-1) || err == E2BIG) continue;
    out->push_back('?');
    if (err == EINVAL) break;  // a high surrogate at the end
    // Skip the character: a whole surrogate pair when it is one.
    char16_t u;
    __builtin_memcpy(&u, in, sizeof u);
    size_t skip = sizeof(char16_t);
    // U+1F600 is D83D DE00, so four bytes are skipped for one '?'. In D83D 0041 only the first
    // unit is skipped and the 'A' is still converted. The length check keeps the read of `low`
    // inside the input.
    if (u >= 0xD800 && u <= 0xDBFF && inLeft >= 2 * sizeof(char16_t)) {
      char16_t low;
      __builtin_memcpy(&low, in + sizeof u, sizeof low);
      if (low >= 0xDC00 && low <= 0xDFFF) skip *= 2;
    }
    in += skip;
    inLeft -= skip;
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  // Whatever the converter still holds, and the return to its initial state.
  char* o = buffer;
  size_t oLeft = sizeof buffer;
  iconv(cd.get(), nullptr, nullptr, &o, &oLeft);
  out->append(buffer, sizeof buffer - oLeft);
  return true;
}

size_t CharacterStartFrom(unsigned codePage, const char* data, size_t length, size_t from) {
  // From here on `from` is below `length`, so the loop has input left whenever `at` is below
  // `from`.
  if (from >= length) return length;
  Converter cd("UCS-4LE", CodePageCharset(codePage));
  if (!cd.ok()) return from;
  char* in = const_cast<char*>(data);
  size_t inLeft = length;
  size_t at = 0;
  while (at < from) {
    char unit[4];
    char* o = unit;
    size_t oLeft = sizeof unit;
    // Room for one character: iconv stops after it.
    const size_t r = iconv(cd.get(), &in, &inLeft, &o, &oLeft);
    const size_t now = size_t(in - data);
    // Progress counts, not the result: E2BIG is usual here once one character is out. For UTF-8
    // bytes C3 A9 41 and `from` 1, the first round moves `at` from 0 to 2, which is returned.
    if (now > at) {
      at = now;
      continue;
    }
    if (r == size_t(-1) && errno == EINVAL) return at;  // the rest is one unfinished character
    // Nothing consumed: an undefined byte, taken as a character of its own.
    ++in;
    --inLeft;
    at = size_t(in - data);
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
  }
  return at;
}

}  // namespace mailmime
