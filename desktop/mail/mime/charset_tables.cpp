/*
 * Builds reverse lookup tables from Unicode to national charsets by decoding each code position
 * with iconv. GetTable builds a table on its first use: Build decodes the positions that kLayouts
 * describes, PutBackOlderEdition overwrites some of them, and the index of first positions is made
 * last. FindInTable then turns an index back into row and column bytes. Finished tables are only
 * read, so threads share them without a lock.
 */
#include "charset_tables.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <string>

#include "platform/byteorder.h"

namespace mailmime {

namespace {

// How the bytes of a code position are put together: the prefix if there is one, the row byte
// unless the table is single-byte, then the column byte.
struct Layout {
  const char* charset;
  unsigned firstRow, rows;
  unsigned char prefix;  // a byte before row and column (0 for none)
  bool high;             // row and column bytes get the high bit (EUC form)
  enum Columns { kUpperHalf, k94, k190, kBig5 } columns;
};

// Indexed by the value of Table, so the order must be that of the enum.
const Layout kLayouts[] = {
    {"TIS-620", 0, 1, 0, false, Layout::kUpperHalf},
    {"ISO-8859-3", 0, 1, 0, false, Layout::kUpperHalf},
    {"ISO-8859-5", 0, 1, 0, false, Layout::kUpperHalf},
    {"ISO-8859-6", 0, 1, 0, false, Layout::kUpperHalf},
    {"ISO-8859-7", 0, 1, 0, false, Layout::kUpperHalf},
    {"ISO-8859-8", 0, 1, 0, false, Layout::kUpperHalf},
    {"ISO-8859-13", 0, 1, 0, false, Layout::kUpperHalf},
    {"EUC-JP", 0x21, 84, 0, true, Layout::k94},
    {"EUC-JP", 0x22, 76, 0x8F, true, Layout::k94},
    {"GB2312", 0x21, 87, 0, true, Layout::k94},
    {"CP949", 0x81, 125, 0, false, Layout::k190},
    {"BIG5", 0xA1, 89, 0, false, Layout::kBig5},
};

std::vector<unsigned char> Columns(Layout::Columns kind) {
  std::vector<unsigned char> c;
  auto add = [&](unsigned from, unsigned to) {
    // The counter is wider than a byte, as one of byte size could never pass 0xFF and end the
    // loop.
    for (unsigned b = from; b <= to; ++b) c.push_back(static_cast<unsigned char>(b));
  };
  switch (kind) {
    case Layout::kUpperHalf: add(0x80, 0xFF); break;
    case Layout::k94: add(0x21, 0x7E); break;
    // The range has gaps in the charset; Decode gives 0 for positions that iconv rejects.
    case Layout::k190: add(0x41, 0xFE); break;
    case Layout::kBig5: add(0x40, 0x7E), add(0xA1, 0xFE); break;
  }
  return c;
}

// The one BMP character that `bytes` stand for in the charset, else 0.
char16_t Decode(iconv_t cd, const unsigned char* bytes, size_t n) {
  // Puts the descriptor back in its initial state, so that a sequence refused before cannot affect
  // this one.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* in = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes));
  size_t inLeft = n;
  unsigned char out[8];
  char* o = reinterpret_cast<char*>(out);
  size_t oLeft = sizeof out;
  // Exactly one UCS-4 unit must come out. Input that is invalid or left over, or that makes two
  // characters, counts as an empty position.
  if (iconv(cd, &in, &inLeft, &o, &oLeft) == size_t(-1) || inLeft != 0 || sizeof out - oLeft != 4) return 0;
  const uint32_t v = plat::Le32(out);
  return v <= 0xFFFF ? char16_t(v) : 0;
}

// The row must lie within the table, as it is not checked; a column the table lacks changes
// nothing. In an upper-half table, column 0xAF is index 47 of row 0.
void Put(CharsetTable& t, unsigned row, unsigned char column, char16_t value) {
  const size_t width = t.columns.size();
  for (size_t c = 0; c < width; ++c)
    if (t.columns[c] == column) t.values[(row - t.firstRow) * width + c] = value;
}

// Where the editions of the late 1990s differ from iconv's mappings.
void PutBackOlderEdition(Table which, CharsetTable& t) {
  switch (which) {
    case Table::kIso8859_7:
      Put(t, 0, 0xA1, 0x02BD);  // later editions: quotation marks U+2018, U+2019
      Put(t, 0, 0xA2, 0x02BC);
      Put(t, 0, 0xA4, 0);  // the euro, drachma and ypogegrammeni came in 2003
      Put(t, 0, 0xA5, 0);
      Put(t, 0, 0xAA, 0);
      break;
    case Table::kIso8859_8: Put(t, 0, 0xAF, 0x203E); break;  // later: U+00AF
    case Table::kGb2312: Put(t, 0x21, 0x2C, 0x2225); break;  // later: U+2016
    case Table::kJis0208: Put(t, 0x21, 0x40, 0x005C); break;  // later: U+FF3C
    case Table::kJis0212:
      // Columns 0x77 to 0x7A become U+30F7 to U+30FA in turn.
      for (unsigned char c = 0x77; c <= 0x7A; ++c) Put(t, 0x25, c, char16_t(0x30F7 + (c - 0x77)));
      break;
    case Table::kKsc949:
      Put(t, 0xA2, 0xE6, 0);  // euro and registered sign, added in 1998
      Put(t, 0xA2, 0xE7, 0);
      break;
    case Table::kBig5: {
      // The core Big5 set only: iconv's table adds the ETEN extensions, the
      // euro and private-use positions that the older tables leave empty.
      const size_t width = t.columns.size();
      for (size_t r = 0; r < t.rows(); ++r) {
        const unsigned row = t.firstRow + unsigned(r);
        for (size_t c = 0; c < width; ++c) {
          const unsigned col = t.columns[c];
          // Rows 0xC7 and 0xC8 drop out whole, while 0xA3, 0xC6 and 0xF9 are kept up to a last
          // column: 0xA3 0xBF stays and 0xA3 0xC0 is emptied.
          const bool core = (row <= 0xA2) || (row == 0xA3 && col <= 0xBF) || (row >= 0xA4 && row <= 0xC5) ||
                            (row == 0xC6 && col <= 0x7E) || (row >= 0xC9 && row <= 0xF8) ||
                            (row == 0xF9 && col <= 0xD5);
          if (!core) t.values[r * width + c] = 0xFFFD;
        }
      }
      break;
    }
    default: break;
  }
}

CharsetTable Build(Table which) {
  const Layout& s = kLayouts[static_cast<int>(which)];
  CharsetTable t;
  t.firstRow = s.firstRow;
  t.columns = Columns(s.columns);
  t.values.assign(size_t(s.rows) * t.columns.size(), 0);
  iconv_t cd = iconv_open("UCS-4LE", s.charset);
  // With no values rows() is 0 and the index stays empty, so lookups find nothing and
  // CharToCharset falls back to its last resort.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    t.values.clear();
    return t;
  }
  for (unsigned r = 0; r < s.rows; ++r) {
    for (size_t c = 0; c < t.columns.size(); ++c) {
      // Three bytes are the longest form: in JIS X 0212, row 0x22 and column 0x2F are sent to
      // iconv as 8F A2 AF.
      unsigned char bytes[3];
      size_t n = 0;
      if (s.prefix) bytes[n++] = s.prefix;
      if (s.columns != Layout::kUpperHalf) {
        bytes[n++] = static_cast<unsigned char>((s.firstRow + r) | (s.high ? 0x80 : 0));
      }
      bytes[n++] = static_cast<unsigned char>(t.columns[c] | (s.high ? 0x80 : 0));
      t.values[r * t.columns.size() + c] = Decode(cd, bytes, n);
    }
  }
  iconv_close(cd);
  // This must precede the index, or lookups would still find the replaced values.
  PutBackOlderEdition(which, t);
  for (uint32_t i = 0; i < t.values.size(); ++i) {
    const char16_t v = t.values[i];
    // emplace does not overwrite, so a character that occurs twice keeps its lowest position.
    if (v != 0 && v != 0xFFFD) t.first.emplace(v, i);  // keeps the first
  }
  return t;
}

constexpr size_t kTables = sizeof kLayouts / sizeof kLayouts[0];

}  // namespace

char16_t CharsetTable::At(unsigned row, unsigned char column) const {
  // The first test also keeps the unsigned subtraction from wrapping round.
  if (row < firstRow || row - firstRow >= rows()) return 0;
  for (size_t c = 0; c < columns.size(); ++c)
    if (columns[c] == column) return values[(row - firstRow) * columns.size() + c];
  return 0;
}

// Each table has its own flag, so building one does not hold up users of another, while callers of
// the same one wait until it is done. The reference stays valid until the process ends.
const CharsetTable& GetTable(Table table) {
  static std::array<std::once_flag, kTables> once;
  static std::array<CharsetTable, kTables> tables;
  const size_t i = static_cast<size_t>(table);
  std::call_once(once[i], [&] { tables[i] = Build(table); });
  return tables[i];
}

// Row and column are left untouched when the answer is false.
bool FindInTable(Table table, char16_t c, unsigned char* row, unsigned char* column) {
  const CharsetTable& t = GetTable(table);
  auto it = t.first.find(c);
  if (it == t.first.end()) return false;
  // Positions count row by row: in the JIS X 0208 table, index 283 with 94 columns is row 0x21 + 3
  // = 0x24 and column index 1, byte 0x22.
  const size_t width = t.columns.size();
  *row = static_cast<unsigned char>(t.firstRow + it->second / width);
  *column = t.columns[it->second % width];
  return true;
}

bool FindInBig5Table(char16_t c, unsigned char* row, unsigned char* column) {
  return FindInTable(Table::kBig5, c, row, column);
}

}  // namespace mailmime
