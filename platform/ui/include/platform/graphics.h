// Drawing for the dialog host: rectangles, an off-screen RGB surface, device
// independent bitmaps (DIBs) and their palettes, the font-metrics service and
// a canvas that draws text, fills and copies onto a surface.
//
// Colours are 0x00BBGGRR as the system stores them (Rgb(r, g, b)).
//
// The font-metrics service measures and draws the two stock fonts. The one
// installed by default is the fixed metric of the headless host:
//   default GUI font: every character 7 px wide, lines 13 px high;
//   system font:      every character 8 px wide, lines 16 px high;
// and it draws a character other than a blank as a solid block inside its
// cell (1 px in from the left, 1 px in from the right, rows 2 to 10 of a
// 13 px line, rows 2 to 12 of a 16 px line), so a test can find drawn text by
// its colour. A front end installs metrics of real fonts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/winconst.h"

namespace plat {

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point& o) const { return x == o.x && y == o.y; }
};

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;

  constexpr Rect() = default;
  constexpr Rect(int l, int t, int r, int b) : left(l), top(t), right(r), bottom(b) {}
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool Contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  void Offset(int dx, int dy) { left += dx, right += dx, top += dy, bottom += dy; }
  Rect Intersect(const Rect& o) const;
  // The smallest rectangle holding both; an empty one adds nothing.
  Rect Union(const Rect& o) const;
  bool operator==(const Rect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
  bool operator!=(const Rect& o) const { return !(*this == o); }
};

using Color = uint32_t;
constexpr Color Rgb(unsigned r, unsigned g, unsigned b) {
  return Color((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr unsigned RedOf(Color c) { return c & 0xFF; }
constexpr unsigned GreenOf(Color c) { return (c >> 8) & 0xFF; }
constexpr unsigned BlueOf(Color c) { return (c >> 16) & 0xFF; }

// An RGB picture in memory, rows top to bottom.
class Surface {
 public:
  Surface() = default;
  Surface(int width, int height, Color fill = 0);
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Outside the surface: 0 (reads) or nothing (writes).
  Color Pixel(int x, int y) const;
  void SetPixel(int x, int y, Color c);
  void Fill(const Rect& r, Color c);
  // The bounding box of every pixel of colour `c` within `within`; empty
  // when there is none.
  Rect Find(Color c, const Rect& within) const;
  Rect Find(Color c) const { return Find(c, Rect(0, 0, width_, height_)); }

 private:
  int width_ = 0, height_ = 0;
  std::vector<Color> pixels_;
};

// A logical palette (LOGPALETTE): the version and one entry per colour.
struct PaletteEntry {
  uint8_t red = 0, green = 0, blue = 0, flags = 0;
};
struct Palette {
  uint16_t version = 0x300;
  std::vector<PaletteEntry> entries;
};

// The fields of a DIB's info header (BITMAPINFOHEADER and the larger
// versions, whose extra fields are skipped).
struct DibHeader {
  uint32_t headerSize = 0;
  int32_t width = 0;
  int32_t height = 0;  // negative: rows top to bottom
  uint16_t planes = 0;
  uint16_t bitCount = 0;
  uint32_t compression = 0;
  uint32_t sizeImage = 0;
  uint32_t colorsUsed = 0;
};
constexpr uint32_t BI_RGB = 0;

// Reads the info header at the start of a packed DIB (header, colour table,
// bits). False when the block is too short or the header size is unknown.
bool ReadDibHeader(const uint8_t* dib, size_t size, DibHeader* header);

// The colour count of a DIB: 2^bitCount for 8 bits and fewer, else 0; a
// non-zero colours-used field replaces it.
uint32_t DibColorCount(const DibHeader& header);

// The palette of a packed DIB built from the colour table that follows its
// header (each entry's red, green and blue from the table's blue, green, red,
// reserved quadruple; flags 0). Nothing when the count is 0 or the table does
// not fit in `size`. *count (when given) gets the colour count.
std::optional<Palette> CreateDIBPalette(const uint8_t* dib, size_t size, uint32_t* count);

// Decodes a packed DIB: uncompressed 1, 4, 8, 16 (5-5-5), 24 and 32 bits per
// pixel, bits at header size + 4 x colour count. Every read stays inside
// `size`; a damaged block (sizes that do not fit, unknown compression, a
// picture larger than 16384 x 16384 or 64 M pixels) answers null with the
// reason in *error. A colour index beyond the table reads as black.
std::shared_ptr<Surface> DecodeDib(const uint8_t* dib, size_t size, std::string* error = nullptr);

// A BMP file's content as a packed DIB (its 14-byte file header checked and
// dropped). False with the reason when it is not a bitmap file.
bool BmpFileToDib(const std::string& file, std::string* dib, std::string* error = nullptr);

// A 24-bit BMP file of the surface (for tools and tests).
std::string EncodeBmp24(const Surface& s);

// The stock fonts a canvas can select.
enum class StockFont { kDefaultGui, kSystem };

class FontMetrics {
 public:
  virtual ~FontMetrics() = default;
  virtual int CharWidth(StockFont font, unsigned char c) const = 0;
  virtual int LineHeight(StockFont font) const = 0;
  // Draws one character with its cell's top-left corner at (x, y), clipped
  // to `clip`.
  virtual void DrawChar(Surface& s, StockFont font, int x, int y, unsigned char c, Color color,
                        const Rect& clip) const = 0;
};

// The fixed metric of the headless host (see the top of this file).
class FixedFontMetrics : public FontMetrics {
 public:
  int CharWidth(StockFont font, unsigned char c) const override;
  int LineHeight(StockFont font) const override;
  void DrawChar(Surface& s, StockFont font, int x, int y, unsigned char c, Color color,
                const Rect& clip) const override;
};

// The installed service; the fixed metric until something else is installed.
std::shared_ptr<const FontMetrics> GetFontMetrics();
std::shared_ptr<const FontMetrics> SetFontMetrics(std::shared_ptr<const FontMetrics> metrics);

// Text laid out in a rectangle by DT_* options: lines end at "\n" (a "\r"
// before it is dropped) unless DT_SINGLELINE; with DT_WORDBREAK lines also
// break between words where the next word would pass the right edge, and
// with DT_EDITCONTROL as well inside a word wider than the rectangle.
struct TextLine {
  std::string text;
  int width = 0;
};
std::vector<TextLine> LayoutText(const std::string& text, const Rect& rect, unsigned format,
                                 StockFont font);
// The height of the laid-out text; with DT_CALCRECT *rect becomes its extent
// (right at left + the widest line, bottom at top + the height).
int MeasureText(const std::string& text, Rect* rect, unsigned format, StockFont font);

// A device context over a surface: the selected font, text colour, a
// transparent or opaque text background, palettes, and a clip rectangle.
class Canvas {
 public:
  explicit Canvas(Surface* surface);
  Surface* surface() const { return surface_; }

  StockFont SelectFont(StockFont font);
  StockFont font() const { return font_; }
  Color SetTextColor(Color c);
  Color SetBkColor(Color c);
  // True: text leaves the background as it is (TRANSPARENT).
  bool SetBkTransparent(bool transparent);
  // Answers the one selected before (null when none).
  const Palette* SelectPalette(const Palette* palette, bool background);
  // The number of entries mapped.
  int RealizePalette();
  const Palette* palette() const { return palette_; }

  // Everything drawn stays inside it (and the surface).
  void SetClip(const Rect& clip);
  const Rect& clip() const { return clip_; }

  // Draws (or with DT_CALCRECT only measures, see MeasureText) the text in
  // *rect, aligned by DT_LEFT/DT_CENTER/DT_RIGHT, and with DT_SINGLELINE by
  // DT_VCENTER/DT_BOTTOM; clipped to the rectangle unless DT_NOCLIP.
  // Answers the text's height.
  int DrawText(const std::string& text, Rect* rect, unsigned format);
  void FillRect(const Rect& r, Color c);
  // Copies `w` x `h` pixels of `src` at (sx, sy) to (x, y).
  void BitBlt(int x, int y, int w, int h, const Surface& src, int sx, int sy);

 private:
  Surface* surface_;
  StockFont font_ = StockFont::kSystem;
  Color text_ = 0, bk_ = Rgb(255, 255, 255);
  bool transparent_ = false;
  const Palette* palette_ = nullptr;
  Rect clip_;
};

}  // namespace plat
