/*
 * Draws in memory on a Surface: uncompressed bitmaps are decoded into one or encoded from one, and
 * a Canvas paints fills, text and copied pixels through a clip rectangle. Text is first broken
 * into measured lines, which are then aligned and painted one character at a time. Measuring and
 * painting both use the shared font metrics, which sit behind a mutex and can be swapped at run
 * time. Rectangles are half-open throughout, so right and bottom lie one past the last pixel.
 */
#include "platform/graphics.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/byteorder.h"

namespace plat {
namespace {

void Put16(std::string& s, uint16_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}

// Both limits are needed: 16384 by 16384 passes the side limit but has 268435456 pixels, four
// times the pixel limit.
constexpr int64_t kMaxSide = 16384;
constexpr int64_t kMaxPixels = 64 * 1024 * 1024;

}  // namespace

Rect Rect::Intersect(const Rect& o) const {
  Rect r(std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
         std::min(bottom, o.bottom));
  // Rectangles that don't overlap produce crossed edges here, so they are replaced by a default
  // Rect.
  if (r.IsEmpty()) return Rect();
  return r;
}

Rect Rect::Union(const Rect& o) const {
  // An empty operand is left out, otherwise its coordinates would still stretch the result.
  if (o.IsEmpty()) return *this;
  if (IsEmpty()) return o;
  return Rect(std::min(left, o.left), std::min(top, o.top), std::max(right, o.right),
              std::max(bottom, o.bottom));
}

// Negative sides become 0. The product is taken in size_t so that it can't overflow int, and
// width_ and height_ must be declared before pixels_ because its size is computed from them.
Surface::Surface(int width, int height, Color fill)
    : width_(std::max(width, 0)), height_(std::max(height, 0)),
      pixels_(size_t(width_) * size_t(height_), fill) {}

// A read outside the surface gives 0, which a caller can't tell from a stored 0.
Color Surface::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
  return pixels_[size_t(y) * size_t(width_) + size_t(x)];
}

void Surface::SetPixel(int x, int y, Color c) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  pixels_[size_t(y) * size_t(width_) + size_t(x)] = c;
}

void Surface::Fill(const Rect& r, Color c) {
  // std::fill_n does no bounds checks, so the clipping is what keeps each row's run inside
  // pixels_.
  Rect clipped = r.Intersect(Rect(0, 0, width_, height_));
  for (int y = clipped.top; y < clipped.bottom; ++y)
    std::fill_n(pixels_.begin() + ptrdiff_t(size_t(y) * size_t(width_) + size_t(clipped.left)),
                clipped.Width(), c);
}

Rect Surface::Find(Color c, const Rect& within) const {
  Rect area = within.Intersect(Rect(0, 0, width_, height_));
  Rect found;
  bool any = false;
  for (int y = area.top; y < area.bottom; ++y)
    for (int x = area.left; x < area.right; ++x) {
      if (Pixel(x, y) != c) continue;
      if (!any) {
        // The far edges are one past the pixel: matches at (2,3) and (5,3) give the rectangle 2,
        // 3, 6, 4.
        found = Rect(x, y, x + 1, y + 1);
        any = true;
      } else {
        found.left = std::min(found.left, x);
        found.right = std::max(found.right, x + 1);
        found.top = std::min(found.top, y);
        found.bottom = std::max(found.bottom, y + 1);
      }
    }
  return found;
}

bool ReadDibHeader(const uint8_t* dib, size_t size, DibHeader* h) {
  // The 40 bytes cover every field read below, the last of which ends at byte 36.
  if (!dib || size < 40) return false;
  DibHeader r;
  r.headerSize = Le32(dib);
  // BITMAPINFOHEADER, the V2/V3 variants, V4 and V5. The old 12-byte core
  // header has another layout and is not taken.
  if (r.headerSize < 40 || r.headerSize > 124 || r.headerSize > size) return false;
  r.width = int32_t(Le32(dib + 4));
  // The sign is kept, since a negative height means that rows are stored top first.
  r.height = int32_t(Le32(dib + 8));
  r.planes = Le16(dib + 12);
  r.bitCount = Le16(dib + 14);
  r.compression = Le32(dib + 16);
  r.sizeImage = Le32(dib + 20);
  r.colorsUsed = Le32(dib + 32);
  *h = r;
  return true;
}

uint32_t DibColorCount(const DibHeader& h) {
  // With colorsUsed at 0, 8 bits per pixel give 256 entries and 24 bits give none. A nonzero
  // colorsUsed wins at any depth and comes unchecked from the header, so callers must compare the
  // table's size with the data.
  uint32_t count = h.bitCount > 8 ? 0 : (1u << h.bitCount);
  if (h.colorsUsed != 0) count = h.colorsUsed;
  return count;
}

std::optional<Palette> CreateDIBPalette(const uint8_t* dib, size_t size, uint32_t* count) {
  if (count) *count = 0;
  DibHeader h;
  if (!ReadDibHeader(dib, size, &h)) return std::nullopt;
  const uint32_t n = DibColorCount(h);
  // Set before the table is checked, so count can be nonzero even though no palette is returned.
  if (count) *count = n;
  if (n == 0) return std::nullopt;
  // The table follows the header as the header's own size says.
  if (uint64_t(h.headerSize) + uint64_t(n) * 4 > size) return std::nullopt;
  Palette pal;
  pal.version = 0x300;
  pal.entries.resize(n);
  const uint8_t* table = dib + h.headerSize;
  for (uint32_t i = 0; i < n; ++i) {
    // Table entries are four bytes in the order blue, green, red, unused.
    pal.entries[i].blue = table[4 * i];
    pal.entries[i].green = table[4 * i + 1];
    pal.entries[i].red = table[4 * i + 2];
    pal.entries[i].flags = 0;
  }
  return pal;
}

// The checks run before the surface is allocated, and the pixel loop relies on them because it
// reads the bits without bounds tests. A failure returns null and puts the reason in error, if
// given.
std::shared_ptr<Surface> DecodeDib(const uint8_t* dib, size_t size, std::string* error) {
  auto fail = [&](const char* why) -> std::shared_ptr<Surface> {
    if (error) *error = why;
    return nullptr;
  };
  DibHeader h;
  if (!ReadDibHeader(dib, size, &h)) return fail("not a bitmap header");
  if (h.compression != BI_RGB) return fail("compressed bitmaps are not supported");
  if (h.planes != 1) return fail("bitmap plane count is not 1");
  switch (h.bitCount) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return fail("unsupported bits per pixel");
  }
  const int64_t width = h.width;
  // Widened before negating, because the lowest 32-bit value has no positive counterpart in 32
  // bits.
  const int64_t height = h.height < 0 ? -int64_t(h.height) : int64_t(h.height);
  if (width <= 0 || height <= 0) return fail("bitmap has no pixels");
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels)
    return fail("bitmap too large");
  const uint32_t colors = DibColorCount(h);
  // 64-bit arithmetic keeps a huge colorsUsed from wrapping round to a small table size.
  const uint64_t tableEnd = uint64_t(h.headerSize) + uint64_t(colors) * 4;
  if (tableEnd > size) return fail("colour table does not fit in the bitmap");
  // Rows are padded to whole 32-bit units: 5 pixels of 24 bits are 120 bits, which round up to
  // 128, or 16 bytes.
  const uint64_t stride = ((uint64_t(width) * h.bitCount + 31) / 32) * 4;
  // The subtraction can't wrap, since tableEnd was just shown not to exceed size.
  if (stride * uint64_t(height) > size - tableEnd) return fail("pixel data does not fit in the bitmap");
  const uint8_t* table = dib + h.headerSize;
  const uint8_t* bits = dib + tableEnd;

  auto surface = std::make_shared<Surface>(int(width), int(height));
  auto fromTable = [&](uint32_t index) -> Color {
    // A table may be shorter than the depth allows: with 4 entries at 8 bits per pixel, index 7
    // gives 0 and reads nothing past the table.
    if (index >= colors) return 0;
    return Rgb(table[4 * index + 2], table[4 * index + 1], table[4 * index]);
  };
  for (int64_t row = 0; row < height; ++row) {
    const uint8_t* line = bits + stride * uint64_t(row);
    // With a positive height the bottom row comes first: of 3 rows, stored row 0 goes to y = 2.
    const int y = int(h.height < 0 ? row : height - 1 - row);
    for (int64_t x = 0; x < width; ++x) {
      Color c = 0;
      switch (h.bitCount) {
        // The leftmost pixel is in the highest bit: x = 0 shifts by 7 and x = 7 by 0. In the 4-bit
        // case the even x takes the high half of the byte.
        case 1: c = fromTable((line[x / 8] >> (7 - x % 8)) & 1); break;
        case 4: c = fromTable((line[x / 2] >> (x % 2 ? 0 : 4)) & 0xF); break;
        case 8: c = fromTable(line[x]); break;
        case 16: {
          uint16_t v = Le16(line + 2 * x);
          // Copying the top bits into the low ones spreads 0..31 over the full 0..255: 31 becomes
          // 248 | 7 = 255, and 16 becomes 128 | 4 = 132.
          auto expand = [](unsigned five) { return (five << 3) | (five >> 2); };
          c = Rgb(expand((v >> 10) & 31), expand((v >> 5) & 31), expand(v & 31));
          break;
        }
        case 24: c = Rgb(line[3 * x + 2], line[3 * x + 1], line[3 * x]); break;
        // The fourth byte of each pixel is ignored.
        case 32: c = Rgb(line[4 * x + 2], line[4 * x + 1], line[4 * x]); break;
      }
      surface->SetPixel(int(x), y, c);
    }
  }
  return surface;
}

bool BmpFileToDib(const std::string& file, std::string* dib, std::string* error) {
  if (file.size() < 14 + 40 || file[0] != 'B' || file[1] != 'M') {
    if (error) *error = "not a bitmap file";
    return false;
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(file.data());
  const uint32_t offBits = Le32(p + 10);
  DibHeader h;
  if (!ReadDibHeader(p + 14, file.size() - 14, &h)) {
    if (error) *error = "not a bitmap header";
    return false;
  }
  // The packed form puts the bits straight after the colour table; a file
  // whose bits start elsewhere is repacked.
  const uint64_t tableEnd = 14 + uint64_t(h.headerSize) + uint64_t(DibColorCount(h)) * 4;
  // The bits may start after the table but not inside it. With a 40-byte header and no colours
  // tableEnd is 54, so for an offset of 60 the six bytes between are dropped.
  if (offBits < tableEnd || offBits > file.size() || tableEnd > file.size()) {
    if (error) *error = "bitmap file offsets do not fit";
    return false;
  }
  *dib = file.substr(14, size_t(tableEnd - 14)) + file.substr(offBits);
  return true;
}

std::string EncodeBmp24(const Surface& s) {
  // Rounds the row up to a multiple of 4: a width of 5 needs 15 bytes and gets 16.
  const uint32_t stride = (uint32_t(s.Width()) * 3 + 3) & ~3u;
  const uint32_t bitsSize = stride * uint32_t(s.Height());
  std::string out;
  out += "BM";
  Put32(out, 14 + 40 + bitsSize);
  Put32(out, 0);
  Put32(out, 14 + 40);
  Put32(out, 40);
  Put32(out, uint32_t(s.Width()));
  Put32(out, uint32_t(s.Height()));
  Put16(out, 1);
  Put16(out, 24);
  Put32(out, BI_RGB);
  Put32(out, bitsSize);
  Put32(out, 2835);
  Put32(out, 2835);
  Put32(out, 0);
  Put32(out, 0);
  // The header carries a positive height, so the bottom row must be written first.
  for (int y = s.Height() - 1; y >= 0; --y) {
    std::string line;
    for (int x = 0; x < s.Width(); ++x) {
      Color c = s.Pixel(x, y);
      line += char(BlueOf(c));
      line += char(GreenOf(c));
      line += char(RedOf(c));
    }
    line.resize(stride, '\0');
    out += line;
  }
  return out;
}

int FixedFontMetrics::CharWidth(StockFont font, unsigned char) const {
  return font == StockFont::kSystem ? 8 : 7;
}

int FixedFontMetrics::LineHeight(StockFont font) const {
  return font == StockFont::kSystem ? 16 : 13;
}

void FixedFontMetrics::DrawChar(Surface& s, StockFont font, int x, int y, unsigned char c,
                                Color color, const Rect& clip) const {
  // Blanks and tabs paint nothing; the caller still advances by their width.
  if (c == ' ' || c == '\t') return;
  const int w = CharWidth(font, c), lineH = LineHeight(font);
  // Characters are drawn as solid blocks, inset to leave gaps between neighbours and lines. A
  // kSystem cell of 8 by 16 at (0,0) fills 1, 2, 7, 14.
  Rect block(x + 1, y + 2, x + w - 1, y + lineH - 2);
  Rect r = block.Intersect(clip);
  for (int yy = r.top; yy < r.bottom; ++yy)
    for (int xx = r.left; xx < r.right; ++xx) s.SetPixel(xx, yy, color);
}

namespace {
std::mutex g_metricsMutex;
// Callers must hold g_metricsMutex while they use the returned reference.
std::shared_ptr<const FontMetrics>& MetricsSlot() {
  static std::shared_ptr<const FontMetrics> m = std::make_shared<FixedFontMetrics>();
  return m;
}

int TextWidth(const FontMetrics& fm, StockFont font, const std::string& s) {
  int w = 0;
  for (unsigned char c : s) w += fm.CharWidth(font, c);
  return w;
}
}  // namespace

std::shared_ptr<const FontMetrics> GetFontMetrics() {
  std::lock_guard<std::mutex> lock(g_metricsMutex);
  return MetricsSlot();
}

std::shared_ptr<const FontMetrics> SetFontMetrics(std::shared_ptr<const FontMetrics> metrics) {
  std::lock_guard<std::mutex> lock(g_metricsMutex);
  // Null restores the built-in metrics, so the slot is never empty and layout can use it without a
  // test.
  if (!metrics) metrics = std::make_shared<FixedFontMetrics>();
  // After the swap the parameter holds the previous metrics, which are handed back to the caller.
  std::swap(metrics, MetricsSlot());
  return metrics;
}

namespace {

int RangeWidth(const FontMetrics& fm, StockFont font, const std::string& s, size_t from, size_t to) {
  int w = 0;
  for (size_t i = from; i < to; ++i) w += fm.CharWidth(font, (unsigned char)s[i]);
  return w;
}

// One paragraph text[from, to) broken into lines. The line is always one
// range of the text (words are parted by single blanks; extra blanks are
// empty words), so it grows by moving its end and its width is kept as it
// goes: every character is measured a bounded number of times.
void WrapParagraph(const FontMetrics& fm, StockFont font, const std::string& text, size_t from,
                   size_t to, int maxW, bool breakWords, std::vector<TextLine>* lines) {
  auto add = [&](size_t b, size_t e, int w) { lines->push_back({text.substr(b, e - b), w}); };
  const int blankW = fm.CharWidth(font, ' ');
  // These are offsets into text, and lineW must match the range between them at each step.
  size_t lineFrom = from, lineTo = from;  // empty while lineFrom == lineTo
  int lineW = 0;
  bool any = false;
  size_t i = from;
  // With 7-pixel characters and maxW 35, "ab cde f" gives "ab" (14), as adding " cde" would make
  // 42, then "cde f" at exactly 35. The blank at a break belongs to neither line.
  while (i < to) {
    const size_t j = size_t(std::find(text.begin() + i, text.begin() + to, ' ') - text.begin());
    const int wordW = RangeWidth(fm, font, text, i, j);
    // An empty line takes the next word whatever its width. Since leading blanks are empty words,
    // the line's start moves past them.
    if (lineFrom == lineTo) {
      lineFrom = i;
      lineTo = j;
      lineW = wordW;
    } else if (lineW + blankW + wordW <= maxW) {
      lineTo = j;
      lineW += blankW + wordW;
    } else {
      add(lineFrom, lineTo, lineW);
      lineFrom = i;
      lineTo = j;
      lineW = wordW;
    }
    // A word wider than the rectangle breaks inside with DT_EDITCONTROL.
    while (breakWords && lineW > maxW && lineTo - lineFrom > 1) {
      // Only a line holding a single word can be too wide here. With 7-pixel characters and maxW
      // 20, "abcdef" gives off "ab" and "cd", and "ef" stays open for the words that follow.
      size_t fit = lineFrom;
      int w = 0;
      while (fit < lineTo && w + fm.CharWidth(font, (unsigned char)text[fit]) <= maxW)
        w += fm.CharWidth(font, (unsigned char)text[fit++]);
      // At least one character is taken even if it is too wide, otherwise fit would not move and
      // the loop would not end.
      if (fit == lineFrom) w = fm.CharWidth(font, (unsigned char)text[fit++]);
      add(lineFrom, fit, w);
      lineFrom = fit;
      lineW -= w;
    }
    any = true;
    i = j < to ? j + 1 : to;
  }
  // A paragraph without characters never enters the loop, so any stays false and one empty line is
  // added to keep its height.
  if (lineTo > lineFrom || !any) add(lineFrom, lineTo, lineW);
}

}  // namespace

std::vector<TextLine> LayoutText(const std::string& text, const Rect& rect, unsigned format,
                                 StockFont font) {
  auto fm = GetFontMetrics();
  std::vector<TextLine> lines;
  if (format & DT_SINGLELINE) {
    std::string one;
    one.reserve(text.size());
    // Line breaks are removed, not turned into blanks, so "a\r\nb" becomes "ab".
    for (char c : text)
      if (c != '\r' && c != '\n') one += c;
    lines.push_back({one, TextWidth(*fm, font, one)});
    return lines;
  }
  const bool wrap = (format & DT_WORDBREAK) != 0;
  size_t start = 0;
  // A newline at the end opens one more, empty paragraph: without wrapping, "a\r\nb\n" gives "a",
  // "b" and "".
  for (;;) {
    const size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    if (end > start && text[end - 1] == '\r') --end;
    if (wrap)
      WrapParagraph(*fm, font, text, start, end, rect.Width(), (format & DT_EDITCONTROL) != 0, &lines);
    else
      lines.push_back({text.substr(start, end - start), RangeWidth(*fm, font, text, start, end)});
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The width of rect is the wrapping limit on input. With DT_CALCRECT its right and bottom are then
// overwritten with the measured size, while left and top stay.
int MeasureText(const std::string& text, Rect* rect, unsigned format, StockFont font) {
  auto lines = LayoutText(text, *rect, format, font);
  const int height = int(lines.size()) * GetFontMetrics()->LineHeight(font);
  if (format & DT_CALCRECT) {
    int widest = 0;
    for (const auto& l : lines) widest = std::max(widest, l.width);
    rect->right = rect->left + widest;
    rect->bottom = rect->top + height;
  }
  return height;
}

// The surface is held by plain pointer and must outlive its use here. A null surface gives an
// empty clip, and the drawing calls then do nothing.
Canvas::Canvas(Surface* surface)
    : surface_(surface), clip_(0, 0, surface ? surface->Width() : 0, surface ? surface->Height() : 0) {}

StockFont Canvas::SelectFont(StockFont font) {
  // The setters swap and return the previous value, so a caller can put it back afterwards.
  std::swap(font, font_);
  return font;
}

Color Canvas::SetTextColor(Color c) {
  std::swap(c, text_);
  return c;
}

Color Canvas::SetBkColor(Color c) {
  std::swap(c, bk_);
  return c;
}

bool Canvas::SetBkTransparent(bool transparent) {
  std::swap(transparent, transparent_);
  return transparent;
}

// Only the pointer is stored, so the palette must stay alive while selected.
const Palette* Canvas::SelectPalette(const Palette* palette, bool) {
  std::swap(palette, palette_);
  return palette;
}

int Canvas::RealizePalette() { return palette_ ? int(palette_->entries.size()) : 0; }

// Replaces the previous clip instead of narrowing it, but never reaches outside the surface.
void Canvas::SetClip(const Rect& clip) {
  clip_ = surface_ ? clip.Intersect(Rect(0, 0, surface_->Width(), surface_->Height())) : Rect();
}

int Canvas::DrawText(const std::string& text, Rect* rect, unsigned format) {
  // Measuring comes before the surface test, so it also works on a canvas without one.
  if (format & DT_CALCRECT) return MeasureText(text, rect, format, font_);
  if (!surface_) return 0;
  auto fm = GetFontMetrics();
  auto lines = LayoutText(text, *rect, format, font_);
  const int lineH = fm->LineHeight(font_);
  const int height = int(lines.size()) * lineH;
  int y = rect->top;
  // Vertical alignment applies to single-line text only, and DT_BOTTOM wins over DT_VCENTER. A
  // 16-pixel line centred in a height of 30 starts 7 below the top.
  if (format & DT_SINGLELINE) {
    if (format & DT_BOTTOM)
      y = rect->bottom - height;
    else if (format & DT_VCENTER)
      y = rect->top + (rect->Height() - height) / 2;
  }
  // DT_NOCLIP lets text leave rect, but the canvas clip still holds.
  Rect clip = (format & DT_NOCLIP) ? clip_ : clip_.Intersect(*rect);
  for (const TextLine& line : lines) {
    int x = rect->left;
    if (format & DT_CENTER)
      x = rect->left + (rect->Width() - line.width) / 2;
    else if (format & DT_RIGHT)
      x = rect->right - line.width;
    // The background covers just the line's own width and must be painted before the characters.
    if (!transparent_) FillRect(Rect(x, y, x + line.width, y + lineH).Intersect(clip), bk_);
    for (unsigned char c : line.text) {
      fm->DrawChar(*surface_, font_, x, y, c, text_, clip);
      x += fm->CharWidth(font_, c);
    }
    y += lineH;
  }
  return height;
}

void Canvas::FillRect(const Rect& r, Color c) {
  if (surface_) surface_->Fill(r.Intersect(clip_), c);
}

void Canvas::BitBlt(int x, int y, int w, int h, const Surface& src, int sx, int sy) {
  if (!surface_) return;
  Rect target = Rect(x, y, x + w, y + h).Intersect(clip_);
  for (int yy = target.top; yy < target.bottom; ++yy)
    for (int xx = target.left; xx < target.right; ++xx) {
      // Offsets count from the unclipped x and y, so clipping doesn't shift the image: with x = -3
      // and the clip starting at 0, the first column read is sx + 3.
      const int px = sx + (xx - x), py = sy + (yy - y);
      // Positions outside the source leave the target as it was; Pixel would give 0 there and
      // overwrite it.
      if (px < 0 || py < 0 || px >= src.Width() || py >= src.Height()) continue;
      surface_->SetPixel(xx, yy, src.Pixel(px, py));
    }
}

}  // namespace plat
