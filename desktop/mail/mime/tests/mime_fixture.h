// Tests of the MIME charsets: a machine of their own (its ANSI code page is
// the registry setting), the trace captured, and text helpers.
#pragma once

#include <gtest/gtest.h>

#include <iconv.h>

#include <string>
#include <utility>
#include <vector>

#include "codepage/ansi_codepage.h"
#include "platform/isolated_machine.h"
#include "platform/test_dirs.h"
#include "platform/registry.h"
#include "vqtrace.h"

namespace mimetest {

inline std::vector<std::pair<std::string, int>>& Lines() {
  static std::vector<std::pair<std::string, int>> lines;
  return lines;
}
inline void Capture(const char* text, int colour) { Lines().emplace_back(text, colour); }

inline bool Traced(const std::string& text, int colour) {
  for (const auto& l : Lines())
    if (l.first == text && l.second == colour) return true;
  return false;
}

// Bytes shown with escapes, for failure messages.
inline std::string Shown(const std::string& s) {
  std::string out;
  static const char hex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '\\') out += char(c);
    else out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
  }
  return out;
}

// iconv's conversion of whole bytes; false when it refuses any of them.
inline bool Iconv(const std::string& from, const std::string& to, const std::string& in, std::string* out) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out->assign(in.size() * 4 + 16, '\0');
  char* i = const_cast<char*>(in.data());
  size_t il = in.size();
  char* o = &(*out)[0];
  size_t ol = out->size();
  bool ok = iconv(cd, &i, &il, &o, &ol) != size_t(-1) && iconv(cd, nullptr, nullptr, &o, &ol) != size_t(-1);
  out->resize(out->size() - ol);
  iconv_close(cd);
  return ok;
}

using plat_test::ReadFile;

// A quoted-printable body decoded, soft line breaks dropped.
inline std::string DecodeQuotedPrintable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else {
      out += char(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

inline std::string Utf8ToAnsi(unsigned codePage, const std::string& utf8) {
  std::string out;
  EXPECT_TRUE(Iconv("UTF-8", mailmime::CodePageCharset(codePage), utf8, &out)) << utf8;
  return out;
}

class MimeTest : public plat_test::IsolatedMachineTest {
 protected:
  void SetUp() override {
    oldSink_ = SetTraceSinkForTesting(&Capture);
    Lines().clear();
  }
  void TearDown() override {
    if (HasFailure()) {
      const size_t n = Lines().size(), from = n > 30 ? n - 30 : 0;
      for (size_t i = from; i < n; ++i) std::fprintf(stderr, "  trace: %s\n", Shown(Lines()[i].first).c_str());
    }
    SetTraceSinkForTesting(oldSink_);
  }
  // The machine's ANSI code page, as Windows keeps it: a decimal string.
  static void UseCodePage(unsigned codePage) {
    auto key = plat::RegKey::Create(plat::Hive::kLocalMachine, mailmime::kCodePageKey);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->SetString(mailmime::kCodePageValue, std::to_string(codePage)));
  }

  TraceSink oldSink_ = nullptr;
};

}  // namespace mimetest
