#include "platform/base64.h"

#include <cstdint>

namespace plat {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(const void* data, size_t length, size_t lineLength) {
  std::string text;
  if (data == nullptr || length == 0) return text;
  const auto* p = static_cast<const unsigned char*>(data);
  size_t chars = 4 * ((length + 2) / 3);
  size_t lines = lineLength > 0 ? (chars + lineLength - 1) / lineLength : 0;
  text.reserve(chars + 2 * lines);

  size_t column = 0;
  auto put = [&](char c) {
    text.push_back(c);
    if (lineLength > 0 && ++column == lineLength) {
      text += "\r\n";
      column = 0;
    }
  };
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  if (length - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put('=');
    put('=');
  } else if (length - i == 2) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    put(kAlphabet[v >> 18]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put('=');
  }
  if (column > 0) text += "\r\n";
  return text;
}

bool Base64Decode(const char* text, size_t length, std::vector<unsigned char>* out) {
  if (out == nullptr) return false;
  out->clear();
  if (text == nullptr) return length == 0;
  out->reserve(length / 4 * 3 + 3);

  uint32_t bits = 0;  // pending bits, most significant first
  int position = 0;   // place of the next character in its group of four
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '=') {
      // A line break may fall between the two "=" of a group cut into
      // lines of a length that is no multiple of four.
      size_t next = i + 1;
      while (next < length && (text[next] == '\r' || text[next] == '\n')) ++next;
      if (position == 3) {
        position = 0;
      } else if (position == 2 && next < length && text[next] == '=') {
        i = next;
        position = 0;
      } else {
        out->clear();
        return false;
      }
      bits = 0;
      continue;
    }
    int v = Value(c);
    if (v < 0) continue;
    bits = bits << 6 | uint32_t(v);
    // After the second, third and fourth character of a group a whole byte
    // is complete.
    if (position > 0) out->push_back(static_cast<unsigned char>(bits >> (6 - 2 * position)));
    position = (position + 1) & 3;
  }
  return true;
}

}  // namespace plat
