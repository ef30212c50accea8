/*
 * Tests MultimediaHeader against file bytes that are put together by hand. The helpers have byte
 * order and check sum code of their own, so an error in the class is not repeated in the expected
 * values. StreamingReference builds a complete good file, and the tests compare written headers
 * with it, read it back, cut it short or damage single fields. Much of the rest pins what a failed
 * read leaves behind: no old or half-read header that could be queried or written.
 */
#include "multimedia_header.h"

#include "platform/base64.h"
#include "platform/isolated_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Overwrites four bytes that must already exist, while PutLe below appends to the end.
void PutBe(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

uint32_t GetBe(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

void PutLe(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The twelve words of a file's fixed header as the check sees them: magic
// and type read little-endian, the numbers big-endian.
uint32_t WordSum(const Bytes& b) {
  uint32_t sum = 0;
  for (size_t at = 0; at < 48; at += 4) {
    // The magic takes bytes 0 to 15 and the type bytes 20 to 23; the version lies between them at
    // 16 and is a number.
    bool text = at < 16 || at == 20;
    sum += text ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                      uint32_t(b[at + 3]) << 24
                : GetBe(b, at);
  }
  return sum;
}

// Rewrites the check word of file bytes so that only the field under test
// is wrong.
void FixCheck(Bytes& b) {
  // The old check value must be zeroed first, or it would be part of the sum it is meant to
  // balance.
  PutBe(b, 40, 0);
  PutBe(b, 40, 0u - WordSum(b));
}

// The buffer is larger than the 1000 bytes a header may take. The filler 0xEE makes a byte that
// Write left out differ from an expected 0, and a refused Write gives an empty result, since the
// length is then 0.
Bytes Written(MultimediaHeader& h) {
  Bytes out(1100, 0xEE);
  int length = -1;
  EXPECT_TRUE(h.Write(out.data(), unsigned(out.size()), &length));
  out.resize(length < 0 ? 0 : size_t(length));
  return out;
}

// The reference file a streaming delivery makes for mailbox 1234, UID 77,
// absolute part 3, section "2", server 10.1.2.3: every byte spelled out.
struct Reference {
  Bytes record;
  std::string base64;
  Bytes file;
};

Reference StreamingReference() {
  Reference r;
  const std::string mailbox = "1234", section = "2";
  // The record's numbers are little-endian and its two strings follow without padding or
  // terminator: 20 bytes, 4 for the mailbox, 12, 1 for the section and 12 make 49.
  PutLe(r.record, 12);
  PutLe(r.record, 0);
  PutLe(r.record, 0);
  PutLe(r.record, uint32_t(section.size()));
  PutLe(r.record, uint32_t(mailbox.size()));
  r.record.insert(r.record.end(), mailbox.begin(), mailbox.end());
  PutLe(r.record, 0);
  PutLe(r.record, 77);
  PutLe(r.record, 3);
  r.record.insert(r.record.end(), section.begin(), section.end());
  PutLe(r.record, 0);
  PutLe(r.record, 0);
  PutLe(r.record, 0);
  r.base64 = plat::Base64Encode(r.record.data(), r.record.size(), 60);
  const uint32_t n = uint32_t(r.base64.size());

  // 48 fixed bytes and the six words make 72; fields not set below stay 0. With n = 72 characters
  // of text the data offset is 144 and the optional length 96.
  r.file.assign(72, 0);
  std::memcpy(r.file.data(), "BriskoMultimedia", 16);
  PutBe(r.file, 16, 2);
  std::memcpy(r.file.data() + 20, "vbk ", 4);
  PutBe(r.file, 28, 72 + n);
  PutBe(r.file, 44, 24 + n);
  r.file[48] = 3;  // 10.1.2.3, octets reversed
  r.file[49] = 2;
  r.file[50] = 1;
  r.file[51] = 10;
  PutBe(r.file, 68, n);
  r.file.insert(r.file.end(), r.base64.begin(), r.base64.end());
  // Comes last, because the check value covers the data offset and optional length set above.
  FixCheck(r.file);
  return r;
}

// The optional part as a caller hands it to set_OptionalHeader.
Bytes OptionalBlock(uint32_t address, uint32_t port, uint32_t ssl, uint32_t ms, const std::string& text) {
  // The words stay in host order here, since turning them round is the work of Write. The last one
  // is the length of the text that follows.
  VQM_OptionalHeader words{address, port, ssl, ms, 0, uint32_t(text.size())};
  Bytes block(sizeof words + text.size());
  std::memcpy(block.data(), &words, sizeof words);
  std::copy(text.begin(), text.end(), block.begin() + sizeof words);
  return block;
}

class MultimediaHeaderFile : public ::testing::Test {
 protected:
  std::string File(const Bytes& content) {
    // The name comes from the number of files made so far, so each call in a test gets a file of
    // its own and earlier ones stay as they were.
    std::string path = dir_ + "/f" + std::to_string(files_.size());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    if (!content.empty()) {
      EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    }
    close(fd);
    files_.push_back(path);
    return path;
  }
  // Must be declared before dir_, whose initializer asks it for the path.
  plat_test::IsolatedMachine machine_{plat_test::IsolatedMachine::Resources::kMissing};
  std::string dir_ = machine_.path();
  std::vector<std::string> files_;
};

TEST(MultimediaHeader, FreshHeaderGoldenBytes) {
  MultimediaHeader h;
  EXPECT_TRUE(h.Validate(false));
  // The four magic words add up to 0xB789BA7E, the type adds 0x206B6276 and the data offset 48,
  // which makes 0xD7F51D24. The check value is its negative, 0x280AE2DC.
  EXPECT_EQ(h.ComputeCheck(), 0x280AE2DCu);
  EXPECT_EQ(h.get_ValidHeaderLength(), 48u);
  EXPECT_EQ(h.get_Type(), VQM_TYPE_VBK);
  EXPECT_EQ(h.get_Version(), 0u);
  EXPECT_EQ(h.get_DataSize(), 0u);

  const Bytes golden = {
      'B', 'r', 'i', 's', 'k', 'o', 'M', 'u', 'l', 't', 'i', 'm', 'e', 'd', 'i', 'a',
      0, 0, 0, 0,  'v', 'b', 'k', ' ',  0, 0, 0, 0,  0, 0, 0, 48,
      0, 0, 0, 0,  0, 0, 0, 0,  0x28, 0x0A, 0xE2, 0xDC,  0, 0, 0, 0};
  Bytes out = Written(h);
  EXPECT_EQ(out, golden);
  // The check word is part of this sum, so a good header gives exactly 0.
  EXPECT_EQ(WordSum(out), 0u);
}

TEST(MultimediaHeader, ChangesAndTheCheckValue) {
  MultimediaHeader h;
  const uint32_t fresh = h.ComputeCheck();

  h.set_Type(VQM_TYPE_SBC);
  EXPECT_NE(h.ComputeCheck(), fresh);
  EXPECT_TRUE(h.Validate(false));
  Bytes sbc = Written(h);
  EXPECT_EQ(std::string(sbc.begin() + 20, sbc.begin() + 24), "sbc ");
  EXPECT_EQ(WordSum(sbc), 0u);

  h.set_Type(VQM_TYPE_VBK);
  h.set_DataSize(0x100000002ull);
  EXPECT_EQ(h.get_DataSize(), 0x100000002ull);
  Bytes sized = Written(h);
  // The low word comes before the high one, though each is big-endian in itself.
  EXPECT_EQ(Bytes(sized.begin() + 32, sized.begin() + 40), (Bytes{0, 0, 0, 2, 0, 0, 0, 1}));
  EXPECT_EQ(WordSum(sized), 0u);
  MultimediaHeader back;
  ASSERT_TRUE(back.ReadBuffer(sized.data(), unsigned(sized.size())));
  EXPECT_EQ(back.get_DataSize(), 0x100000002ull);

  // The version is not covered until Finalize: such a header is not written,
  // and a file whose version changed under its check value is refused.
  h.set_Version(2);
  EXPECT_EQ(h.get_Version(), 2u);
  EXPECT_FALSE(h.Validate(false));
  int length = -1;
  Bytes out(100);
  EXPECT_FALSE(h.Write(out.data(), unsigned(out.size()), &length));
  EXPECT_EQ(length, 0);
  // Only the version is changed, without FixCheck, so the check value is now 2 off. The object
  // read this file well a moment ago, and the valid length of 0 shows that the earlier header is
  // gone.
  PutBe(sized, 16, 2);
  EXPECT_FALSE(back.ReadBuffer(sized.data(), unsigned(sized.size())));
  EXPECT_EQ(back.get_ValidHeaderLength(), 0u);
  // Renews the check value over the new version, after which the header can be written.
  EXPECT_TRUE(h.Finalize());
  EXPECT_EQ(GetBe(Written(h), 16), 2u);
}

TEST(MultimediaHeader, DamagedFixedHeadersAreRefused) {
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    bool fixCheck;
  };
  // PutBe stores a value's high byte first, so 0x62726973 reads "bris", with a small b, and
  // 0x77617620 reads "wav ". The check value case is the fresh header's value plus one and must
  // not be repaired, or nothing would be wrong with it.
  const Case cases[] = {
      {"magic", 0, 0x62726973, true},       {"reserved word", 24, 1, true},
      {"unknown type", 20, 0x77617620, true}, {"data offset 1001", 28, 1001, true},
      {"data offset below 48", 28, 44, true}, {"check value", 40, 0x280AE2DD, false},
      {"optional part shorter than its words", 44, 10, true},
      {"huge optional length", 44, 0xFFFFFFF0u, true},
  };
  MultimediaHeader fresh;
  const Bytes good = Written(fresh);
  for (const auto& c : cases) {
    Bytes b = good;
    PutBe(b, c.at, c.value);
    // Moves the data offset along with the optional length, so that the length itself is what
    // fails. For 0xFFFFFFF0 the offset wraps to 32, which would match a sum made in 32 bits.
    if (c.at == 44) PutBe(b, 28, uint32_t(48 + c.value));
    if (c.fixCheck) FixCheck(b);
    b.resize(1100, 0);  // room for any optional part, so only the field decides
    MultimediaHeader h;
    EXPECT_FALSE(h.ReadBuffer(b.data(), unsigned(b.size()))) << c.what;
    EXPECT_EQ(h.get_ValidHeaderLength(), 0u) << c.what;
    int length = -1;
    char opt[1024];
    EXPECT_FALSE(h.get_OptionalHeader(opt, sizeof opt, &length)) << c.what;
    EXPECT_EQ(length, 0) << c.what;
  }
}

TEST(MultimediaHeader, LargestOptionalPartFillsTheDataOffsetLimit) {
  MultimediaHeader h;
  // 952 bytes of optional part behind the 48 fixed ones end at 1000, the largest data offset
  // accepted; 24 of them are the six words.
  std::string text(952 - 24, 'A');
  Bytes block = OptionalBlock(0, 143, 0, 0, text);
  h.set_OptionalHeader(block.data(), int(block.size()));
  EXPECT_TRUE(h.Validate(false));
  EXPECT_EQ(h.get_ValidHeaderLength(), 1000u);
  Bytes file = Written(h);
  ASSERT_EQ(file.size(), 1000u);
  EXPECT_EQ(GetBe(file, 28), 1000u);
  MultimediaHeader back;
  EXPECT_TRUE(back.ReadBuffer(file.data(), unsigned(file.size())));

  text.push_back('A');  // one byte more passes the limit
  block = OptionalBlock(0, 143, 0, 0, text);
  // The setter takes the part all the same; it is validation that refuses the data offset of 1001.
  h.set_OptionalHeader(block.data(), int(block.size()));
  EXPECT_FALSE(h.Validate(false));
  EXPECT_EQ(h.get_ValidHeaderLength(), 0u);
  int length = -1;
  EXPECT_FALSE(h.Write(file.data(), 1100, &length));
}

TEST(MultimediaHeader, StreamingReferenceGoldenBytesAndReadBack) {
  const Reference ref = StreamingReference();
  ASSERT_EQ(ref.base64.size(), 72u);  // 49 bytes: lines of 60 and 8, each with CR LF

  MultimediaHeader h;
  // The version is set first, so that the Finalize inside set_OptionalHeader brings it under the
  // check value.
  h.set_Version(2);
  Bytes block = OptionalBlock(VQM_AddressWord(10, 1, 2, 3), 0, 0, 0, ref.base64);
  h.set_OptionalHeader(block.data(), int(block.size()));
  EXPECT_EQ(Written(h), ref.file);

  MultimediaHeader back;
  ASSERT_TRUE(back.ReadBuffer(ref.file.data(), unsigned(ref.file.size())));
  EXPECT_EQ(back.get_Version(), 2u);
  EXPECT_EQ(back.get_OptionalHeaderLength(), 24 + ref.base64.size());
  EXPECT_EQ(back.get_ValidHeaderLength(), ref.file.size());

  unsigned char opt[1024];
  int length = 0;
  ASSERT_TRUE(back.get_OptionalHeader(opt, sizeof opt, &length));
  ASSERT_EQ(length, int(block.size()));
  VQM_OptionalHeader words;
  // The part comes back in host order, so it can be copied straight into the struct.
  std::memcpy(&words, opt, sizeof words);
  uint8_t octets[4];
  VQM_AddressOctets(words.serverAddress, octets);
  EXPECT_EQ(Bytes(octets, octets + 4), (Bytes{10, 1, 2, 3}));
  EXPECT_EQ(words.base64Length, ref.base64.size());
  std::vector<unsigned char> record;
  ASSERT_TRUE(plat::Base64Decode(reinterpret_cast<const char*>(opt + 24), words.base64Length, &record));
  EXPECT_EQ(record, ref.record);

  // One byte too little room: the part is not copied in a shortened form, and the length drops to
  // 0.
  EXPECT_FALSE(back.get_OptionalHeader(opt, length - 1, &length));
  EXPECT_EQ(length, 0);
}

TEST(MultimediaHeader, OptionalPartSetting) {
  MultimediaHeader h;
  // Neither call may touch the header: one has no data, the other no length.
  h.set_OptionalHeader(nullptr, 30);
  h.set_OptionalHeader("abc", 0);
  EXPECT_EQ(h.get_OptionalHeaderLength(), 0u);
  EXPECT_TRUE(h.Validate(false));

  Bytes block = OptionalBlock(VQM_AddressWord(192, 168, 0, 9), 143, 1, 4500, "QUJD");
  h.set_OptionalHeader(block.data(), int(block.size()));
  Bytes file = Written(h);
  // 24 bytes of words and 4 of text behind the fixed header.
  ASSERT_EQ(file.size(), 48u + 28);
  // The address shows its octets reversed and the other words are plain big-endian: 143 is 0x8F in
  // the last byte and 4500 is 0x1194. The final 4 is the text length.
  EXPECT_EQ(Bytes(file.begin() + 48, file.begin() + 72),
            (Bytes{9, 0, 168, 192, 0, 0, 0, 143, 0, 0, 0, 1, 0, 0, 0x11, 0x94, 0, 0, 0, 0, 0, 0, 0, 4}));
  EXPECT_EQ(std::string(file.begin() + 72, file.end()), "QUJD");

  // Too short to hold the six words: kept out of any written file.
  h.set_OptionalHeader("0123456789", 10);
  EXPECT_FALSE(h.Validate(false));
  int length = -1;
  EXPECT_FALSE(h.Write(file.data(), unsigned(file.size()), &length));
  EXPECT_EQ(length, 0);

  MultimediaHeader small;
  // One byte less than the smallest header needs.
  EXPECT_FALSE(small.Write(file.data(), 47, &length));
  EXPECT_FALSE(small.Write(nullptr, 100, &length));
  EXPECT_EQ(length, 0);
}

TEST(MultimediaHeader, TextLengthBeyondTheOptionalPartIsRefused) {
  Reference ref = StreamingReference();
  // Promises 73 characters where 72 are there. The check value needs no repair, because it does
  // not cover the content of the optional part.
  PutBe(ref.file, 68, uint32_t(ref.base64.size() + 1));
  MultimediaHeader h;
  EXPECT_FALSE(h.ReadBuffer(ref.file.data(), unsigned(ref.file.size())));
  int length = -1;
  unsigned char opt[1024];
  EXPECT_FALSE(h.get_OptionalHeader(opt, sizeof opt, &length));
  EXPECT_EQ(h.get_ValidHeaderLength(), 0u);
}

// A 167-byte file whose check value fits the fixed header as it would be
// with its optional part dropped (optional length 0, data offset 48), and
// whose optional part promises more text than it holds.
Bytes CheckFitsWithoutOptionalPart() {
  MultimediaHeader fresh;
  Bytes b = Written(fresh);
  PutBe(b, 16, 2);
  // The check value is made while the optional length is still 0 and the data offset 48; the
  // changes below leave it as it is.
  FixCheck(b);
  // 48 + 119 = 167, so both lengths agree with the file and the fixed header passes. Behind the
  // six words there is room for 95 characters, yet the last word promises 200. If a failed read
  // dropped only the optional part and a caller then finalized the rest, a header from a refused
  // file could be written.
  PutBe(b, 28, 167);
  PutBe(b, 44, 119);
  b.resize(167, 'A');
  for (size_t at = 48; at < 72; at += 4) PutBe(b, at, 0);
  PutBe(b, 68, 200);
  return b;
}

void ExpectNoHeader(MultimediaHeader& h, const std::string& what) {
  EXPECT_FALSE(h.Validate(false)) << what;
  // Without the check value the fields alone would decide, so this shows that there is no header
  // at all and not just a wrong sum.
  EXPECT_FALSE(h.Validate(true)) << what;
  EXPECT_EQ(h.get_ValidHeaderLength(), 0u) << what;
  EXPECT_EQ(h.get_OptionalHeaderLength(), 0u) << what;
  EXPECT_EQ(h.get_DataSize(), 0u) << what;
  Bytes out(1100);
  int length = -1;
  EXPECT_FALSE(h.Write(out.data(), unsigned(out.size()), &length)) << what;
  EXPECT_EQ(length, 0) << what;
  // Finalize must not turn the cleared fields into a good header, which is why Write is tried
  // again after it.
  EXPECT_FALSE(h.Finalize()) << what;
  EXPECT_FALSE(h.Write(out.data(), unsigned(out.size()), &length)) << what;
}

TEST_F(MultimediaHeaderFile, AFailedReadLeavesNoHeaderToWrite) {
  const Bytes crafted = CheckFitsWithoutOptionalPart();
  ASSERT_EQ(crafted.size(), 167u);
  Bytes truncated = crafted;
  // Keeps the fixed header and 52 of the 119 optional bytes, so the read fails between ParseFixed
  // and FinishRead.
  truncated.resize(100);
  MultimediaHeader fresh;
  Bytes badCheck = Written(fresh);
  PutBe(badCheck, 40, GetBe(badCheck, 40) + 1);
  // Its check value is off as well, but the type is refused earlier, while the fixed header is
  // being parsed.
  Bytes badType = badCheck;
  std::memcpy(badType.data() + 20, "wav ", 4);

  const Reference ref = StreamingReference();
  struct Case {
    const char* what;
    const Bytes& bytes;
  };
  const Case cases[] = {{"text beyond the part", crafted},
                        {"optional part cut short", truncated},
                        {"check value", badCheck},
                        {"type", badType}};
  for (const auto& c : cases) {
    // Each object held a good header before, so nothing of it may stay.
    MultimediaHeader fromBuffer, fromFile;
    ASSERT_TRUE(fromBuffer.ReadBuffer(ref.file.data(), unsigned(ref.file.size())));
    // Reading from a file and from a buffer share the parsing but not the checks for missing
    // bytes, so each case goes through both.
    ASSERT_TRUE(fromFile.ReadFile(File(ref.file).c_str()));
    EXPECT_FALSE(fromBuffer.ReadBuffer(c.bytes.data(), unsigned(c.bytes.size()))) << c.what;
    EXPECT_FALSE(fromFile.ReadFile(File(c.bytes).c_str())) << c.what;
    ExpectNoHeader(fromBuffer, std::string("buffer: ") + c.what);
    ExpectNoHeader(fromFile, std::string("file: ") + c.what);
  }

  // A good read or a new set-up gives the object a header again.
  MultimediaHeader h;
  ASSERT_FALSE(h.ReadBuffer(crafted.data(), unsigned(crafted.size())));
  ASSERT_TRUE(h.ReadBuffer(ref.file.data(), unsigned(ref.file.size())));
  EXPECT_EQ(Written(h), ref.file);

  ASSERT_FALSE(h.ReadFile(File(crafted).c_str()));
  Bytes block = OptionalBlock(VQM_AddressWord(10, 1, 2, 3), 0, 0, 0, ref.base64);
  // After the failed read this starts a new header, and set_OptionalHeader then finalizes it, so
  // the object needs no other reset.
  h.set_Version(2);
  h.set_OptionalHeader(block.data(), int(block.size()));
  EXPECT_EQ(Written(h), ref.file);

  ASSERT_FALSE(h.ReadFile(File(crafted).c_str()));
  // The refused file had version 2. The result must equal that of a new object, with version 0, so
  // nothing may have been carried over.
  h.set_DataSize(5);
  MultimediaHeader expected;
  expected.set_DataSize(5);
  EXPECT_EQ(Written(h), Written(expected));
}

TEST_F(MultimediaHeaderFile, EveryTruncationIsRefusedAndLeavesNothingStale) {
  const Reference ref = StreamingReference();
  // Lengths 0 to 47 cut the fixed header and 48 to 143 the optional part; the whole file has 144
  // bytes.
  for (size_t n = 0; n < ref.file.size(); ++n) {
    Bytes cut(ref.file.begin(), ref.file.begin() + long(n));
    MultimediaHeader fromBuffer, fromFile;
    // Both objects start with a good header, since a stale one could not be noticed in a new
    // object.
    ASSERT_TRUE(fromBuffer.ReadBuffer(ref.file.data(), unsigned(ref.file.size())));
    ASSERT_TRUE(fromFile.ReadBuffer(ref.file.data(), unsigned(ref.file.size())));
    EXPECT_FALSE(fromBuffer.ReadBuffer(cut.data(), unsigned(n))) << n;
    EXPECT_FALSE(fromFile.ReadFile(File(cut).c_str())) << n;
    for (MultimediaHeader* h : {&fromBuffer, &fromFile}) {
      EXPECT_EQ(h->get_ValidHeaderLength(), 0u) << n;
      int length = -1;
      unsigned char opt[1024];
      EXPECT_FALSE(h->get_OptionalHeader(opt, sizeof opt, &length)) << n;
      EXPECT_FALSE(h->Validate(false)) << n;
    }
  }
}

TEST_F(MultimediaHeaderFile, DescriptorReadStopsBehindTheHeader) {
  const Reference ref = StreamingReference();
  Bytes content = {'x', 'y'};  // bytes before the header
  content.insert(content.end(), ref.file.begin(), ref.file.end());
  content.insert(content.end(), {'A', 'B', 'C'});
  int fd = open(File(content).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The header is read from where the descriptor stands, not from the start of the file, so the
  // two leading bytes are passed over first.
  ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
  MultimediaHeader h;
  EXPECT_TRUE(h.ReadDescriptor(fd));
  char rest[4] = {};
  // Asks for one byte more than is left, so a result of 3 shows that the header read took neither
  // too much nor too little. The fourth byte stays 0 and ends the string for the comparison.
  EXPECT_EQ(read(fd, rest, sizeof rest), 3);
  EXPECT_STREQ(rest, "ABC");
  // At the end of the file there is no header to read.
  EXPECT_FALSE(h.ReadDescriptor(fd));
  EXPECT_EQ(h.get_ValidHeaderLength(), 0u);
  close(fd);

  EXPECT_FALSE(h.ReadDescriptor(-1));
  EXPECT_FALSE(h.ReadFile((dir_ + "/missing").c_str()));
  EXPECT_FALSE(h.ReadFile(nullptr));
  // The same object reads a good file after several failures, so a failed read does not spoil it
  // for later use.
  EXPECT_TRUE(h.ReadFile(File(ref.file).c_str()));
  EXPECT_EQ(h.get_ValidHeaderLength(), ref.file.size());
}

TEST_F(MultimediaHeaderFile, GarbageIsNotTakenForAHeader) {
  Bytes garbage(200);
  // A fixed pattern keeps the test repeatable. Its first byte is 11, not 'B', so the magic already
  // fails.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
  int fd = open(File(garbage).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  MultimediaHeader h;
  EXPECT_FALSE(h.ReadDescriptor(fd));
  EXPECT_FALSE(h.Validate(false));
  EXPECT_EQ(h.get_ValidHeaderLength(), 0u);
  close(fd);
}

}  // namespace
