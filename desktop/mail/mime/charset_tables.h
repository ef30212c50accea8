// The national character tables of the reverse lookup: for every row and
// column of a charset, the Unicode value (16 bits) of that code position, 0
// where there is none. Made once per process from iconv's mappings, with
// the positions where the editions this mail system follows differ from
// today's put back (see charset_tables.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace mailmime {

enum class Table {
  kTis620,     // upper half, bytes 0x80-0xFF
  kIso8859_3,
  kIso8859_5,
  kIso8859_6,
  kIso8859_7,
  kIso8859_8,
  kIso8859_13,
  kJis0208,    // 84 rows x 94 from 0x21, 0x21
  kJis0212,    // 76 rows x 94 from 0x22, 0x21
  kGb2312,     // 87 rows x 94 from 0x21, 0x21
  kKsc949,     // 125 rows from 0x81 x 190 columns from 0x41
  kBig5,       // 89 rows from 0xA1; columns 0x40-0x7E, 0xA1-0xFE
};

struct CharsetTable {
  unsigned firstRow = 0;                // 0 for the single-byte tables
  std::vector<unsigned char> columns;   // the column bytes, in order
  std::vector<char16_t> values;         // rows x columns, row by row
  // The first position (row-major index) of each value that occurs.
  std::unordered_map<char16_t, uint32_t> first;

  size_t rows() const { return columns.empty() ? 0 : values.size() / columns.size(); }
  char16_t At(unsigned row, unsigned char column) const;  // by code bytes; 0 outside
};

// Made on first use (thread-safe); empty when iconv lacks the charset.
const CharsetTable& GetTable(Table table);

// The first code position, in row order, that holds `c`: its row byte (0
// for a single-byte table) and column byte. False when none does; 0 and
// U+FFFD mark empty positions and are never found.
bool FindInTable(Table table, char16_t c, unsigned char* row, unsigned char* column);
bool FindInBig5Table(char16_t c, unsigned char* row, unsigned char* column);

}  // namespace mailmime
