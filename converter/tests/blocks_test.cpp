// Voice blocks: the worked layouts, size queries, round trips and damaged
// input.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kzxcd.h"

namespace {

// Checks packing of coder words into voice blocks and unpacking them again, where one unit is 18
// words. Pack and Unpack follow the order a caller uses: a call with a null output and capacity 0
// asks for the size, then a second call fills a buffer whose guard values lie past that size.
// Layout and size tests compare against bytes and totals worked out by hand, and round trips feed
// Pack's result to Unpack. Block and DataRecord assemble blocks directly, which lets the tests
// offer silence records, absent trailers and wrong lengths.
std::vector<int16_t> Words(size_t n, int seed = 1) {
  std::vector<int16_t> w(n);
  w.reserve(1);  // a real pointer even for no words
  // Both multipliers are odd, so 65536 consecutive words have distinct values and a lost, repeated
  // or swapped unit shows up in a comparison. The seed only shifts the sequence.
  for (size_t i = 0; i < n; ++i) w[i] = int16_t(uint16_t(i * 2654435761u + unsigned(seed) * 40503u));
  return w;
}

std::vector<uint8_t> Pack(const std::vector<int16_t>& w, int padded, int* rc = nullptr) {
  // Capacity 0 together with a null output makes the first call a size query.
  unsigned n = 0;
  int r = KZxcdSbcToVoiceblk(w.data(), unsigned(w.size()), nullptr, &n, padded);
  std::vector<uint8_t> out(n + 64, 0xEE);
  // The second call gets exactly the queried size, so a query that is too small fails here instead
  // of being hidden by the 64 guard bytes.
  unsigned cap = n;
  if (r == 0 && n) r = KZxcdSbcToVoiceblk(w.data(), unsigned(w.size()), out.data(), &cap, padded);
  if (rc) *rc = r;
  for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << "wrote past the size query";
  out.resize(r == 0 && n ? cap : 0);
  EXPECT_EQ(out.size(), r == 0 ? n : 0u);
  return out;
}

struct Unpacked {
  int rc;
  // Word count from the size query; it may exceed words.size(), because a partly filled data
  // record is counted as full.
  unsigned query;
  std::vector<int16_t> words;
};

Unpacked Unpack(const std::vector<uint8_t>& b, int padded) {
  Unpacked u{};
  const uint8_t dummy = 0;
  // data() of an empty vector may be null, and null is an error of its own, so an empty input gets
  // the address of a dummy byte with length 0.
  const void* p = b.empty() ? &dummy : b.data();
  u.rc = KZxcdVoiceblkToSbc(p, unsigned(b.size()), nullptr, &u.query, padded);
  if (u.rc || u.query == 0) return u;
  u.words.assign(u.query + 64, 0x1111);
  unsigned n = u.query;
  u.rc = KZxcdVoiceblkToSbc(p, unsigned(b.size()), u.words.data(), &n, padded);
  for (size_t i = u.query; i < u.words.size(); ++i) EXPECT_EQ(u.words[i], 0x1111) << "wrote past the size query";
  // The second call lowers n to the words really decoded, which cuts off both the guard words and
  // the unused part of the query.
  u.words.resize(n);
  return u;
}

TEST(VoiceBlocks, OneUnitLayout) {
  std::vector<int16_t> w = Words(18);
  // A first word with two different known bytes makes both the byte order and the pair exchange
  // visible in the checks below.
  w[0] = 0x1234;
  const auto b = Pack(w, 0);
  ASSERT_EQ(b.size(), 118u);
  // The payload before the pair exchange: one full sub-unit, three empty.
  std::vector<uint8_t> d = {37};
  // Words enter the payload high byte first.
  for (int16_t v : w) d.push_back(uint8_t(uint16_t(v) >> 8)), d.push_back(uint8_t(v));
  // A sub-unit's length byte counts itself, so an empty one is the single byte 1 and a full one
  // starts with 37 = 1 + 36.
  d.insert(d.end(), {1, 1, 1});
  // The used length 118 (0x76) is stored low byte first, then four zero bytes, then the record's
  // type 0 and its length 42 = 2 + 37 + 3.
  std::vector<uint8_t> expect = {0x76, 0x00, 0, 0, 0, 0, 0x00, 0x2A};
  // Bytes are exchanged in pairs across the whole payload, so the length 37 (0x25) lands behind
  // the 0x12 of the first word. The payload has 40 bytes, so the last pair is complete.
  for (size_t i = 0; i < d.size(); i += 2) expect.push_back(d[i + 1]), expect.push_back(d[i]);
  expect.insert(expect.end(), {0xAD, 0xDE, 0xEF, 0xBE});
  // 6 header bytes, 42 of record and 4 of marker make 52; another 66 zero bytes complete the 118.
  expect.resize(118, 0);
  EXPECT_EQ(b, expect);
  EXPECT_EQ(b[8], 0x12);
  EXPECT_EQ(b[9], 0x25);
  EXPECT_EQ(b[10], uint8_t(uint16_t(w[1]) >> 8));
  EXPECT_EQ(b[11], 0x34);

  const auto padded = Pack(w, 1);
  ASSERT_EQ(padded.size(), 8192u);
  EXPECT_TRUE(std::equal(expect.begin(), expect.end(), padded.begin()));
  for (size_t i = 118; i < padded.size(); ++i) ASSERT_EQ(padded[i], 0);
}

TEST(VoiceBlocks, PackedSizes) {
  // A full record holds four units in 2 + 4 * 37 = 150 bytes, and header plus trailer add 76. Four
  // units give 226 bytes; a fifth opens a new record of 42 bytes, giving 268. 54 full records, or
  // 216 units, give 8176, and unit 217 starts another block. Padding rounds each block up to 8192.
  // The last case shows that a padded value of 7 gives the unpadded size.
  const struct {
    size_t units;
    int padded;
    size_t bytes;
  } cases[] = {{1, 0, 118},   {2, 0, 154},          {3, 0, 190},        {4, 0, 226}, {5, 0, 268},
               {216, 0, 8176}, {217, 0, 8176 + 118}, {432, 0, 2 * 8176}, {1, 1, 8192}, {216, 1, 8192},
               {217, 1, 16384}, {0, 0, 0},           {0, 1, 0},          {3, 7, 190}};
  for (auto c : cases) {
    const auto w = Words(18 * c.units);
    unsigned q = 0;
    ASSERT_EQ(KZxcdSbcToVoiceblk(w.data(), unsigned(w.size()), nullptr, &q, c.padded), 0);
    EXPECT_EQ(q, c.bytes) << c.units << " units";
    EXPECT_EQ(Pack(w, c.padded).size(), c.bytes) << c.units << " units";
  }
}

TEST(VoiceBlocks, PackErrors) {
  const auto w = Words(36);
  unsigned n = 0;
  // 17 words are not a whole number of 18-word units.
  EXPECT_EQ(KZxcdSbcToVoiceblk(w.data(), 17, nullptr, &n, 1), KZXCD_ERR_BAD_LENGTH);
  EXPECT_EQ(KZxcdSbcToVoiceblk(nullptr, 36, nullptr, &n, 1), KZXCD_ERR_NULL_POINTER);
  EXPECT_EQ(KZxcdSbcToVoiceblk(w.data(), 36, nullptr, nullptr, 1), KZXCD_ERR_NULL_POINTER);
  std::vector<uint8_t> out(8192);
  n = 8191;
  EXPECT_EQ(KZxcdSbcToVoiceblk(w.data(), 36, out.data(), &n, 1), KZXCD_ERR_BUFFER_TOO_SMALL);
  // A null output counts as a size query only with capacity 0; with a nonzero capacity it is an
  // error.
  n = 8192;
  EXPECT_EQ(KZxcdSbcToVoiceblk(w.data(), 36, nullptr, &n, 1), KZXCD_ERR_NULL_POINTER);
}

TEST(VoiceBlocks, RoundTrips) {
  for (int padded : {0, 1})
    for (size_t units : {1u, 3u, 4u, 5u, 216u, 217u, 1000u}) {
      const auto w = Words(18 * units, int(units));
      // For 5 units the query says 144 words (two records of four units) while 90 are decoded, so
      // the query and the words are checked separately.
      const auto u = Unpack(Pack(w, padded), padded);
      ASSERT_EQ(u.rc, 0);
      // Sizing counts four units for every record; the last may hold fewer.
      EXPECT_EQ(u.query, 18 * 4 * ((units % 216 + 3) / 4 + units / 216 * 54));
      EXPECT_EQ(u.words, w) << units << " units, padded " << padded;
    }
}

// A block by hand: records, then optionally the trailer.
std::vector<uint8_t> Block(const std::vector<std::vector<uint8_t>>& records, bool trailer = true) {
  // The header is six bytes; the first two are filled in at the end, once the total length is
  // known.
  std::vector<uint8_t> b(6, 0);
  for (auto& r : records) b.insert(b.end(), r.begin(), r.end());
  if (trailer) {
    b.insert(b.end(), {0xAD, 0xDE, 0xEF, 0xBE});
    // Marker and zeros make a trailer of 70 bytes, which the used length includes.
    b.resize(b.size() + 66, 0);
  }
  b[0] = uint8_t(b.size());
  b[1] = uint8_t(b.size() >> 8);
  return b;
}

std::vector<uint8_t> DataRecord(uint8_t fill, unsigned units = 1) {
  std::vector<uint8_t> d;
  for (unsigned s = 0; s < 4; ++s) {
    if (s < units) {
      d.push_back(37);
      d.insert(d.end(), 36, fill);
    } else {
      d.push_back(1);
    }
  }
  // The payload is 36 * units + 4 bytes, an even number for 0 to 4 units, so the pair exchange
  // below stays in range.
  std::vector<uint8_t> r = {0x00, uint8_t(d.size() + 2)};
  for (size_t i = 0; i < d.size(); i += 2) r.push_back(d[i + 1]), r.push_back(d[i]);
  return r;
}

TEST(VoiceBlocks, ReadsBlocksWithoutTrailerAndSilence) {
  // Both bytes of a word are equal, so the expected value does not depend on the byte order.
  auto u = Unpack(Block({DataRecord(0x22)}, false), 0);
  ASSERT_EQ(u.rc, 0);
  EXPECT_EQ(u.words, std::vector<int16_t>(18, 0x2222));

  // A silence record has type 0xFF, length 4 and a unit count stored low byte first: 3 units
  // become 54 zero words.
  u = Unpack(Block({{0xFF, 4, 3, 0}, DataRecord(0x01)}), 0);
  ASSERT_EQ(u.rc, 0);
  std::vector<int16_t> expect(54, 0);
  expect.insert(expect.end(), 18, 0x0101);
  EXPECT_EQ(u.words, expect);
  // Silence is counted exactly, while the data record with one unit is counted as four.
  EXPECT_EQ(u.query, 18u * (3 + 4));
}

TEST(VoiceBlocks, DamagedInput) {
  auto good = Block({DataRecord(1)});
  auto record = [](uint8_t type, uint8_t len) {
    std::vector<uint8_t> r = {type, len};
    // A record length includes its type and length bytes. Those two are present even when the
    // length claims less, so the reader meets the bad value itself.
    r.resize(len < 2 ? 2 : len, 1);
    return r;
  };
  auto withUsed = [&](uint16_t used) {
    auto b = good;
    b[0] = uint8_t(used), b[1] = uint8_t(used >> 8);
    return b;
  };
  auto twoBlocks = [&](std::vector<uint8_t> second) {
    auto b = good;
    b.insert(b.end(), second.begin(), second.end());
    return b;
  };
  std::vector<uint8_t> overrun = Block({}, true);
  {
    // A record of length 150 with only 100 bytes left in the records area.
    std::vector<uint8_t> r = {0x00, 150};
    // The block uses 6 + 100 + 70 = 176 bytes, so a record of 150 starting at offset 6 would end
    // at 156, still inside the used length. It is an overrun because it reaches into the trailer.
    r.resize(100, 1);
    overrun = Block({r}, true);
  }
  auto subUnit = [](uint8_t len) {
    std::vector<uint8_t> d = {len};
    // The payload keeps its regular 40 bytes and the record length is consistent, so only the
    // sub-unit's length byte can cause the refusal.
    d.resize(40, 1);
    std::vector<uint8_t> r = {0x00, 42};
    for (size_t i = 0; i < d.size(); i += 2) r.push_back(d[i + 1]), r.push_back(d[i]);
    return r;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    int rc;
  } cases[] = {
      {"data record of length 152", Block({record(0x00, 152)}), KZXCD_ERR_VBK_RECORD_LENGTH},
      {"data record of length 5", Block({record(0x00, 5)}), KZXCD_ERR_VBK_RECORD_LENGTH},
      {"silence record of length 6", Block({record(0xFF, 6)}), KZXCD_ERR_VBK_SILENCE_RECORD},
      {"record past its block", overrun, KZXCD_ERR_VBK_OVERRUN},
      {"damaged second block", twoBlocks(Block({record(0xFF, 2)})), KZXCD_ERR_VBK_SILENCE_RECORD},
      {"other record type of length 0", Block({record(0x07, 0)}), KZXCD_ERR_VBK_RECORD_LENGTH},
      {"used length 0", withUsed(0), KZXCD_ERR_VBK_OVERRUN},
      {"used length above a block", withUsed(8193), KZXCD_ERR_VBK_OVERRUN},
      {"input ends inside the block", std::vector<uint8_t>(good.begin(), good.end() - 1), KZXCD_ERR_VBK_OVERRUN},
      {"a lone trailing byte", twoBlocks({0x05}), KZXCD_ERR_VBK_OVERRUN},
      {"sub-unit length 0", Block({subUnit(0)}), KZXCD_ERR_VBK_RECORD_LENGTH},
      {"sub-unit length 38", Block({subUnit(38)}), KZXCD_ERR_VBK_RECORD_LENGTH},
      {"sub-unit with half a word", Block({subUnit(36)}), KZXCD_ERR_VBK_RECORD_LENGTH},
  };
  for (const auto& c : cases) {
    unsigned n = 0;
    // The size query has to refuse damaged input with the same code as the decoding call, since
    // callers allocate from its answer.
    EXPECT_EQ(KZxcdVoiceblkToSbc(c.bytes.data(), unsigned(c.bytes.size()), nullptr, &n, 0), c.rc) << c.what;
    // The output is far larger than these inputs need, so a capacity error cannot take the place
    // of the expected code.
    std::vector<int16_t> out(1 << 16);
    n = unsigned(out.size());
    EXPECT_EQ(KZxcdVoiceblkToSbc(c.bytes.data(), unsigned(c.bytes.size()), out.data(), &n, 0), c.rc) << c.what;
  }
}

TEST(VoiceBlocks, SilenceThatCannotBeCountedIsRefused) {
  // 2000 silence records of 65535 units each claim 2.4e9 words from 8 KiB.
  std::vector<std::vector<uint8_t>> recs(2000, std::vector<uint8_t>{0xFF, 4, 0xFF, 0xFF});
  auto block = Block(recs, false);
  std::vector<uint8_t> input;
  // One block claims 2,359,260,000 words, which still fits in 32 bits; two claim 4,718,520,000,
  // which does not. Wrapped around, the query would report only 423,552,704.
  for (int i = 0; i < 2; ++i) input.insert(input.end(), block.begin(), block.end());
  unsigned n = 0;
  EXPECT_EQ(KZxcdVoiceblkToSbc(input.data(), unsigned(input.size()), nullptr, &n, 0), KZXCD_ERR_VBK_OVERRUN);
}

TEST(VoiceBlocks, UnpackErrors) {
  const auto b = Pack(Words(36), 1);
  unsigned n = 0;
  EXPECT_EQ(KZxcdVoiceblkToSbc(nullptr, 8192, nullptr, &n, 1), KZXCD_ERR_NULL_POINTER);
  EXPECT_EQ(KZxcdVoiceblkToSbc(b.data(), 8192, nullptr, nullptr, 1), KZXCD_ERR_NULL_POINTER);
  ASSERT_EQ(KZxcdVoiceblkToSbc(b.data(), 8192, nullptr, &n, 1), 0);
  // The 36 words are two units in one record, counted as four units: 72. Capacity 71 is therefore
  // refused, although only 36 words would be written.
  EXPECT_EQ(n, 72u);
  std::vector<int16_t> out(72);
  n = 71;
  EXPECT_EQ(KZxcdVoiceblkToSbc(b.data(), 8192, out.data(), &n, 1), KZXCD_ERR_BUFFER_TOO_SMALL);
  n = 72;
  EXPECT_EQ(KZxcdVoiceblkToSbc(b.data(), 8192, nullptr, &n, 1), KZXCD_ERR_NULL_POINTER);
  n = 0;
  // An empty input is a valid stream without words, not an error.
  EXPECT_EQ(KZxcdVoiceblkToSbc(b.data(), 0, nullptr, &n, 1), 0);
  EXPECT_EQ(n, 0u);
}

}  // namespace
