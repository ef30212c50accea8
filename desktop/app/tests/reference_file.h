// A message reference as the mail system sends it: a header without audio
// whose optional part names the server (127.0.0.1:143) and holds the record
// of the message's voice part in base64.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/base64.h"
#include "multimedia_header.h"

namespace reference_test {

inline void PutLe32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(char(v >> (8 * i)));
}

// Trailing length, two reserved words, section length, the mailbox with its
// length, an empty second text, UID, part, the section, then the playback
// option, the VPIM address and the telephone number.
inline std::string ReferenceRecord(const std::string& mailbox, uint32_t uid, uint32_t part,
                                   const std::string& section, uint32_t option, const std::string& vpim,
                                   const std::string& number) {
  std::string trailing;
  PutLe32(&trailing, option);
  PutLe32(&trailing, uint32_t(vpim.size()));
  trailing += vpim;
  PutLe32(&trailing, uint32_t(number.size()));
  trailing += number;
  std::string r;
  PutLe32(&r, uint32_t(trailing.size()));
  PutLe32(&r, 0);
  PutLe32(&r, 0);
  PutLe32(&r, uint32_t(section.size()));
  PutLe32(&r, uint32_t(mailbox.size()));
  r += mailbox;
  PutLe32(&r, 0);
  PutLe32(&r, uid);
  PutLe32(&r, part);
  r += section;
  return r + trailing;
}

// `server`: the server's IPv4 address (host order).
inline std::string ReferenceFile(const std::string& record, uint32_t lengthMs, uint32_t server = 0x7f000001) {
  const std::string text = plat::Base64Encode(record.data(), record.size());
  VQM_OptionalHeader words{VQM_AddressWord(server >> 24, (server >> 16) & 0xff, (server >> 8) & 0xff, server & 0xff),
                           143,
                           0,
                           lengthMs,
                           0,
                           uint32_t(text.size())};
  std::string part(reinterpret_cast<const char*>(&words), sizeof words);
  part += text;
  MultimediaHeader h;
  h.set_Version(2);
  h.set_OptionalHeader(part.data(), int(part.size()));
  EXPECT_TRUE(h.Finalize());
  unsigned char out[1024];
  int n = 0;
  EXPECT_TRUE(h.Write(out, sizeof out, &n));
  return std::string(reinterpret_cast<const char*>(out), size_t(n));
}

}  // namespace reference_test
